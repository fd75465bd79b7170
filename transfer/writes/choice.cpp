// Choosing the way a file is written (choice.h).
#include "choice.h"

#include <algorithm>

namespace {

constexpr unsigned long long MiB = 1ull << 20;
// What a trial of a way is measured over once it has settled: long enough
// that the network's and the disk's jitter average out, short enough that a
// trial of the slower way costs little. The chosen way is measured over
// longer stretches, whose figure must fall well behind the other's before
// that is tried again.
constexpr unsigned long long MEASURED = 16 * MiB;
constexpr unsigned long long MEASURED_CHOSEN = 32 * MiB;
// How long a way runs before it is measured: until its writes are as far
// ahead of the disk as they will stay. Before that the way takes what
// comes without waiting for the disk, and a figure that counted it would
// make the way look faster than it is (here a trial past the cache that
// counted its first writes won by a quarter and then ran slower than the
// cache). Past the cache, two writes in flight (8 MiB); through it, the
// window being filled and the one written back before it (16 MiB). The
// content's first 24 MiB always go past the cache.
constexpr unsigned long long SETTLE_PAST = 8 * MiB;
constexpr unsigned long long SETTLE_THROUGH = 16 * MiB;
// The first trial takes the faster way (past the cache when they are
// alike). Each later change of way costs (the writes in flight end before
// the other way takes over, and the first writes of either share the disk
// with the last of the other), so a later trial changes the way only when
// it is this much faster.
constexpr double CHANGE_WHEN_FASTER_BY = 1.10;
// The other way is tried at once when the chosen one, measured as it goes,
// falls this far behind what the other was last measured at: a disk whose
// host takes the first writes of a run fast and then slows, or that other
// writers start to share.
constexpr double FALLEN_BEHIND = 1.5;
// How long the chosen way is kept before the other is tried again, doubled
// each time the chosen way wins.
constexpr unsigned long long STAY_FIRST = 512 * MiB;
// After a way was left because it fell behind, it is tried again this soon.
constexpr unsigned long long STAY_SHORT = 64 * MiB;
// The first comparison rests on one stretch of each way, and a hiccup of
// the host in either decides it (here, a trial through the cache met one
// and the whole copy went the slower way past it): the way that lost is
// tried once more this soon after.
constexpr unsigned long long STAY_CONFIRM = 64 * MiB;
constexpr unsigned long long STAY_MOST = 4096 * MiB;
// The cache is tried only once the writes past it kept the receiver waiting
// for this share of its time (smoothed as the rate is). Below it the disk
// keeps up with the network, and both ways measure the network: here a
// comparison of the two then went either way on the network's jitter, and
// each change of way and each stretch through the cache cost (the copy
// went a tenth slower than always past the cache, with more CPU).
constexpr double HELD_BACK = 0.1;

int index(WritePath path) { return path == WritePath::past_the_cache ? 0 : 1; }

// How far a way runs after a change before it is measured.
unsigned long long settling(WritePath path) { return path == WritePath::past_the_cache ? SETTLE_PAST : SETTLE_THROUGH; }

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
    const double margin = choice.compared ? CHANGE_WHEN_FASTER_BY : 1.0;
    const bool tried_faster = choice.rate[index(tried)] > choice.rate[index(choice.chosen)] * margin;
    const bool first = !choice.compared;
    choice.compared = true;
    if (first) {
        if (tried_faster)
            choice.chosen = tried;
        choice.stay = STAY_CONFIRM;
        choice.next_trial = at + choice.stay;
    } else if (tried_faster) {
        // Won against a figure that had just fallen: that way may have met
        // a hiccup the trial did not, so it is tried again soon.
        choice.chosen = tried;
        choice.stay = choice.early ? STAY_SHORT : STAY_FIRST;
        choice.next_trial = at + choice.stay;
    } else if (!choice.early) {
        choice.stay = std::min(std::max(choice.stay * 2, STAY_FIRST), STAY_MOST);
        choice.next_trial = at + choice.stay;
    }
    // A way that won a trial keeps the content only if its first stretch
    // after the change holds up against the other's figure.
    choice.on_probation = tried_faster;
    choice.trying_other = false;
    choice.path = choice.chosen;
    // Measured all along, so that a way that falls behind is noticed.
    measure_next(choice, at, choice.path == tried ? 0 : settling(choice.path), MEASURED_CHOSEN);
}

void start_trial(PathChoice& choice, unsigned long long at, double now, double waited, bool early)
{
    choice.trying_other = true;
    choice.trial_from = at;
    choice.trial_from_time = now;
    choice.trial_from_waited = waited;
    choice.early = early;
    choice.path = other(choice.chosen);
    measure_next(choice, at, settling(choice.path), MEASURED);
}

} // namespace

void choice_start(PathChoice& choice, unsigned long long at)
{
    choice = PathChoice{};
    choice.path = choice.chosen = WritePath::past_the_cache;
    choice.next_trial = at;
    measure_next(choice, at, SETTLE_PAST, MEASURED);
}

WritePath choice_progress(PathChoice& choice, unsigned long long at, double now, double waited)
{
    // A trial ends as soon as it has taken longer than the chosen way
    // would for all of it, settling included: it cannot win, and each
    // megabyte of it costs.
    const double chosen_rate = choice.rate[index(choice.chosen)];
    const bool lost = choice.trying_other && chosen_rate > 0 &&
                      (now - choice.trial_from_time) * chosen_rate >
                          static_cast<double>(choice.measure_to - choice.trial_from);
    if (!choice.measuring && !lost) {
        if (at >= choice.measure_from) {
            choice.measuring = true;
            choice.measure_from = at;
            choice.from_time = now;
            choice.from_waited = waited;
        }
        return choice.path;
    }
    if (at < choice.measure_to && !lost)
        return choice.path;
    if (!choice.measuring) {
        // lost while it settled: its figure is what it took so far
        choice.measure_from = choice.trial_from;
        choice.from_time = choice.trial_from_time;
        choice.from_waited = choice.trial_from_waited;
    }
    const double elapsed = now - choice.from_time;
    const double bytes = static_cast<double>(at - choice.measure_from);
    const double measured = elapsed > 0 ? bytes / elapsed : 1e18;
    const double measured_held = elapsed > 0 ? std::min(1.0, (waited - choice.from_waited) / elapsed) : 0;
    double& rate = choice.rate[index(choice.path)];
    double& held = choice.held[index(choice.path)];
    if (choice.trying_other) {
        rate = measured;
        held = measured_held;
        end_trial(choice, at);
        return choice.path;
    }
    // The chosen way's figures follow it smoothly, so that one slow stretch
    // neither loses it a trial nor starts one: each switch costs (the
    // writes in flight end before the other way takes over). When the
    // rate falls well behind the other way's, a trial starts at once.
    const bool first = rate == 0;
    held = first ? measured_held : (held + measured_held) / 2;
    rate = first ? measured : (rate + measured) / 2;
    // A trial is short, and either way ran faster in its first stretch
    // after a change than it went on to (here a trial past the cache won
    // by a tenth, then ran a fifth slower than the cache for 512 MiB): the
    // winner's first stretch of its own must also beat the loser's figure,
    // or the content goes back to the loser at once, for as long as after
    // a trial it won.
    if (choice.on_probation) {
        choice.on_probation = false;
        if (measured < choice.rate[index(other(choice.path))]) {
            choice.chosen = choice.path = other(choice.path);
            choice.stay = STAY_FIRST;
            choice.next_trial = at + choice.stay;
            measure_next(choice, at, settling(choice.path), MEASURED_CHOSEN);
            return choice.path;
        }
    }
    // A trial of the cache is worth its cost only while the disk holds the
    // writes past it back; the way past the cache is tried on schedule.
    const bool fallen = rate * FALLEN_BEHIND < choice.rate[index(other(choice.path))];
    const bool worth_a_trial = choice.path == WritePath::through_the_cache || held >= HELD_BACK;
    if ((at >= choice.next_trial || fallen) && worth_a_trial)
        start_trial(choice, at, now, waited, at < choice.next_trial);
    else
        measure_next(choice, at, 0, MEASURED_CHOSEN);
    return choice.path;
}
