// Which way a file's next part is written: past the page cache or through
// it. Past the cache costs the machine less CPU and leaves the cache to
// others, but a file grows by one unbuffered write at a time (a later one
// must not land before an earlier one, or the length would run ahead of the
// data), and some disks take such writes slower than the cache's writeback,
// which has many megabytes in flight. So the way is chosen by measurement:
// the content starts past the cache, a stretch then goes through it, and
// the faster way takes the next stretch (the loser is tried once more soon
// after: one stretch each may have met a hiccup of the host), longer each
// time the same way wins, the other tried again at its end, or at once
// when the chosen way falls well behind what the other was last measured
// at. A later trial changes the way only when it is clearly faster: each
// change costs. A way that won a trial keeps the content only if its first
// stretch after the change also beats the loser's figure; if not, the
// loser takes it back. Each way is measured once its writes are as far
// ahead of the disk as they stay, and a trial ends as soon as it cannot
// win. The cache is tried only while the writes past it hold the receiver
// back: when the disk keeps up with the network, both ways go as fast as
// the network and the one that costs less stays.
//
// Pure bookkeeping, with the time given: file.cpp measures and switches.
#pragma once

enum class WritePath { past_the_cache, through_the_cache };

struct PathChoice {
    WritePath path;                 // the way the writes take now
    WritePath chosen;               // the way taken between trials
    bool trying_other;              // the stretch being measured is a trial of the other way
    bool early;                     // started because the chosen way fell behind, not on schedule
    bool compared;                  // a trial has been decided
    bool on_probation;              // the chosen way won the last trial and has not yet been measured on its own
    unsigned long long measure_from; // where the measured stretch starts
    unsigned long long measure_to;   // and ends
    bool measuring;                 // measure_from was reached: the clock runs
    double from_time;               // the clock at measure_from
    double from_waited;             // and the time waited for the disk by then
    unsigned long long trial_from;  // where the trial of the other way started
    double trial_from_time;         // and the clock then
    double trial_from_waited;       // and the time waited for the disk by then
    double rate[2];                 // bytes per second each way was last measured at; 0: never
    double held[2];                 // the share of its time each way waited for the disk, as `rate`
    unsigned long long stay;        // how long the chosen way is kept before the next trial
    unsigned long long next_trial;  // no trial of the other way starts before this byte
};

// A new attempt whose content goes on at byte `at`: past the cache first.
void choice_start(PathChoice& choice, unsigned long long at);

// The writes have taken the content up to byte `at` by the way they take
// now, at time `now` (seconds, any origin), the receiver having waited
// `waited` seconds in all for its writes to end (the same origin for every
// call). Returns the way for what comes next.
WritePath choice_progress(PathChoice& choice, unsigned long long at, double now, double waited);
