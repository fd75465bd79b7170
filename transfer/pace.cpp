// The rate limit (--limit): a bucket of tokens, one a byte, that fills at
// the rate and holds a tenth of a second of it at the most (one record at
// the least), starting empty, so even a small rate holds from the first
// byte. A sender paces what it sends; a receiver paces what it reads, and
// TCP then slows the sender.
#include <chrono>

#include "transfer.h"

namespace {

using Clock = std::chrono::steady_clock;

// What may go at once after a pause: a tenth of a second at the rate, so
// no second carries much more than the rate allows, but never less than a
// record, which leaves in one piece.
constexpr double BURST_SECONDS = 0.1;
constexpr double RECORD_BYTES = 16384.0;

struct Bucket {
    bool started;
    double tokens;
    Clock::time_point last;
};

Bucket bucket{};

} // namespace

void pace(unsigned long long bytes)
{
    if (const DWORD wait = pace_delay(bytes))
        Sleep(wait);
}

DWORD pace_delay(unsigned long long bytes)
{
    const double rate = static_cast<double>(g_state.rate_limit);
    if (rate == 0)
        return 0;
    const double burst = rate * BURST_SECONDS > RECORD_BYTES ? rate * BURST_SECONDS : RECORD_BYTES;
    const Clock::time_point now = Clock::now();
    if (!bucket.started)
        bucket = {true, 0, now};
    bucket.tokens += std::chrono::duration<double>(now - bucket.last).count() * rate;
    if (bucket.tokens > burst)
        bucket.tokens = burst;
    bucket.last = now;
    bucket.tokens -= static_cast<double>(bytes);
    // In debt: wait until it is paid. A sleep that overshoots is credited
    // at the next call, so the average keeps to the rate.
    return bucket.tokens < 0 ? static_cast<DWORD>(-bucket.tokens / rate * 1000.0) + 1 : 0;
}
