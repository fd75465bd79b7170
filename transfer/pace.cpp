// The rate limit (--limit): a bucket of tokens, one a byte, that fills at
// the rate and holds a few records at the most. A sender paces what it
// sends; a receiver paces what it reads, and TCP then slows the sender.
#include "transfer.h"

namespace {

// What may go at once after a pause: a few records, so no second carries
// more than the rate allows.
constexpr double BURST_BYTES = 4 * 16384.0;

struct Bucket {
    bool started;
    double tokens;
    double ticks_per_second;
    LARGE_INTEGER last;
};

Bucket bucket{};

double seconds_since_last(const LARGE_INTEGER& now)
{
    return static_cast<double>(now.QuadPart - bucket.last.QuadPart) / bucket.ticks_per_second;
}

} // namespace

void pace(unsigned long long bytes)
{
    const double rate = static_cast<double>(g_state.rate_limit);
    if (rate == 0)
        return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (!bucket.started) {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        bucket = {true, BURST_BYTES, static_cast<double>(frequency.QuadPart), now};
    }
    bucket.tokens += seconds_since_last(now) * rate;
    if (bucket.tokens > BURST_BYTES)
        bucket.tokens = BURST_BYTES;
    bucket.last = now;
    bucket.tokens -= static_cast<double>(bytes);
    // In debt: wait until it is paid. A sleep that overshoots is credited
    // at the next call, so the average keeps to the rate.
    if (bucket.tokens < 0)
        Sleep(static_cast<DWORD>(-bucket.tokens / rate * 1000.0) + 1);
}
