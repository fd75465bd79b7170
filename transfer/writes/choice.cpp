// Choosing the way a file is written (choice.h).
#include "choice.h"

#include <algorithm>

namespace {

constexpr unsigned long long MiB = 1ull << 20;
// What a way is measured over once it has settled: long enough that the
// network's and the disk's jitter average out, short enough that a trial of
// the slower way costs little.
constexpr unsigned long long MEASURED = 16 * MiB;
constexpr unsigned long long MEASURED_TRIAL_PAST = 8 * MiB;
// How long a way runs before it is measured. The first stretch through the
// cache waits for no earlier writeback and would look faster than that way
// is; the first writes past the cache share the disk with the cache's last
// windows. The content's first 24 MiB always go past the cache.
constexpr unsigned long long SETTLE_FIRST = 8 * MiB;
constexpr unsigned long long SETTLE_THROUGH = 8 * MiB;
constexpr unsigned long long SETTLE_PAST = 4 * MiB;
// Through the cache only when it is this much faster: past the cache costs
// the machine less.
constexpr double CACHE_MUST_WIN_BY = 1.05;
// The other way is tried at once when the chosen one, measured as it goes,
// falls this far behind what the other was last measured at: a disk whose
// host takes the first writes of a run fast and then slows, or that other
// writers start to share.
constexpr double FALLEN_BEHIND = 1.25;
// How long the chosen way is kept before the other is tried again, doubled
// each time the chosen way wins.
constexpr unsigned long long STAY_FIRST = 256 * MiB;
constexpr unsigned long long STAY_MOST = 4096 * MiB;

int index(WritePath path) { return path == WritePath::past_the_cache ? 0 : 1; }

WritePath other(WritePath path)
{
    return path == WritePath::past_the_cache ? WritePath::through_the_cache : WritePath::past_the_cache;
}

// The next measured stretch: `length` bytes after the first `settle` from `at`.
void measure_next(PathChoice& choice, unsigned long long at, unsigned long long settle, unsigned long long length)
{
    choice.measuring = false;
    choice.measure_from = at + settle;
    choice.measure_to = choice.measure_from + length;
}

// A trial of the other way has been measured: the faster way is chosen.
void end_trial(PathChoice& choice, unsigned long long at)
{
    const WritePath tried = choice.path;
    const bool through_faster = choice.rate[1] > choice.rate[0] * CACHE_MUST_WIN_BY;
    const WritePath winner = through_faster ? WritePath::through_the_cache : WritePath::past_the_cache;
    if (winner == tried) {
        choice.chosen = tried;
        choice.stay = STAY_FIRST;
    } else {
        choice.stay = std::min(choice.stay * 2, STAY_MOST);
    }
    choice.trying_other = false;
    choice.next_trial = at + choice.stay;
    choice.path = choice.chosen;
    // Measured all along, so that a way that falls behind is noticed.
    const unsigned long long settle =
        choice.path == tried ? 0 : choice.path == WritePath::past_the_cache ? SETTLE_PAST : SETTLE_THROUGH;
    measure_next(choice, at, settle, MEASURED);
}

void start_trial(PathChoice& choice, unsigned long long at)
{
    choice.trying_other = true;
    choice.path = other(choice.chosen);
    if (choice.path == WritePath::through_the_cache)
        measure_next(choice, at, SETTLE_THROUGH, MEASURED);
    else
        measure_next(choice, at, SETTLE_PAST, MEASURED_TRIAL_PAST);
}

} // namespace

void choice_start(PathChoice& choice, unsigned long long at)
{
    choice = PathChoice{};
    choice.path = choice.chosen = WritePath::past_the_cache;
    choice.stay = STAY_FIRST;
    choice.next_trial = at;
    measure_next(choice, at, SETTLE_FIRST, MEASURED);
}

WritePath choice_progress(PathChoice& choice, unsigned long long at, double now)
{
    if (!choice.measuring) {
        if (at >= choice.measure_from) {
            choice.measuring = true;
            choice.measure_from = at;
            choice.from_time = now;
        }
        return choice.path;
    }
    if (at < choice.measure_to)
        return choice.path;
    const double elapsed = now - choice.from_time;
    const double bytes = static_cast<double>(at - choice.measure_from);
    choice.rate[index(choice.path)] = elapsed > 0 ? bytes / elapsed : 1e18;
    const double chosen = choice.rate[index(choice.path)], other_rate = choice.rate[index(other(choice.path))];
    if (choice.trying_other)
        end_trial(choice, at);
    else if (at >= choice.next_trial || chosen * FALLEN_BEHIND < other_rate)
        start_trial(choice, at);
    else
        measure_next(choice, at, 0, MEASURED);
    return choice.path;
}
