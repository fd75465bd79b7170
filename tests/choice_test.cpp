// Which way the receiver writes a file's next part: past the page cache or
// through it, chosen by how fast each way went. Driven here by a model of
// a disk and a network whose speeds the rows set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "../transfer/writes/choice.h"

namespace {

constexpr unsigned long long MiB = 1ull << 20;
constexpr unsigned long long STEP = 1280 << 10; // one write past the cache

// How fast the disk takes the content by a way, at a place in it, in MB/s.
using Model = std::function<double(WritePath, unsigned long long at)>;

// How fast the network brings the content, in MB/s; 0: faster than any
// disk, so that the receiver always waits for its writes.
constexpr double NO_LIMIT = 0;

// Writes handed over without waiting for the disk: after each change of
// way, the first `past` bytes past the cache (the writes put in flight)
// and the first `through` bytes through it (the windows not yet waited
// for) go at once.
struct Handover {
    unsigned long long past, through;
};

// The way each step of `total` bytes took, the content going on at `from`
// and coming at `network` MB/s. A step takes as long as the slower of the
// disk and the network; the receiver waits for the disk as long as it is
// the slower.
std::vector<WritePath> run(const Model& model, unsigned long long total, unsigned long long from = 0,
                           Handover handover = {0, 0}, double network = NO_LIMIT)
{
    PathChoice choice;
    choice_start(choice, from);
    std::vector<WritePath> ways;
    WritePath way = choice.path;
    unsigned long long since_change = 0;
    double now = 100;
    double waited = 7;
    for (unsigned long long at = from; at < from + total; at += STEP) {
        if (!ways.empty() && way != ways.back())
            since_change = 0;
        ways.push_back(way);
        const unsigned long long at_once = way == WritePath::past_the_cache ? handover.past : handover.through;
        if (since_change >= at_once) {
            const double disk = STEP / (model(way, at) * 1e6);
            const double arrival = network == NO_LIMIT ? 0 : STEP / (network * 1e6);
            now += std::max(disk, arrival);
            waited += std::max(0.0, disk - arrival);
        }
        since_change += STEP;
        way = choice_progress(choice, at + STEP, now, waited);
    }
    return ways;
}

// The share of the steps from `from` to `to` that went past the cache.
double share_past(const std::vector<WritePath>& ways, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    to = std::min(to, ways.size());
    std::size_t past = 0;
    for (std::size_t i = from; i < to; ++i)
        past += ways[i] == WritePath::past_the_cache;
    return static_cast<double>(past) / static_cast<double>(to - from);
}

// How many times the writes changed their way.
int changes(const std::vector<WritePath>& ways)
{
    int n = 0;
    for (std::size_t i = 1; i < ways.size(); ++i)
        n += ways[i] != ways[i - 1];
    return n;
}

Model fixed(double past, double through)
{
    return [=](WritePath way, unsigned long long) { return way == WritePath::past_the_cache ? past : through; };
}

// Through the cache always at `through`; past it at `first` up to byte
// `change`, then at `then`.
Model past_changes(double through, unsigned long long change, double first, double then)
{
    return [=](WritePath way, unsigned long long at) {
        if (way == WritePath::through_the_cache)
            return through;
        return at < change ? first : then;
    };
}

TEST(WritePathChoice, TheFasterWayTakesTheContent)
{
    struct Row {
        const char* name;
        double past, through;
        bool goes_through;  // most of the content goes through the cache
        double most_past;   // and then at most this share past it
        double network = NO_LIMIT;
    } rows[] = {
        // The disk takes writes past the cache one at a time, slower than
        // it takes the cache's writeback.
        {"the cache is faster", 400, 700, true, 0.08},
        // Far slower past the cache: its trials stop as soon as they lose.
        {"the cache is far faster", 100, 700, true, 0.05},
        {"the cache is hardly faster", 400, 410, true, 0.08},
        {"the cache is slower", 900, 600, false, 1},
        // Past the cache the disk is slower than the network, and the
        // cache's writeback keeps up with it.
        {"the disk holds the writes past the cache back", 500, 900, true, 0.08, 700},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto ways = run(fixed(row.past, row.through), 1024 * MiB, 0, {0, 0}, row.network);
        // The content's first 24 MiB always go past the cache.
        for (std::size_t i = 0; i < 24 * MiB / STEP; ++i)
            ASSERT_EQ(ways[i], WritePath::past_the_cache) << "step " << i;
        if (row.goes_through) {
            EXPECT_LT(share_past(ways), row.most_past);
            // and the way past the cache is tried again, less often each time
            EXPECT_GE(changes(ways), 3);
            EXPECT_LE(changes(ways), 8);
        } else {
            // (the cache tried twice in the first 200 MiB, then after 512)
            EXPECT_GT(share_past(ways), 0.9);
        }
    }
}

TEST(WritePathChoice, WhileTheDiskKeepsUpTheWritesStayPastTheCache)
{
    // The network is the limit: both ways would go as fast as it, the
    // cache's writeback however much faster the disk takes it, and the cache
    // is never tried. Nor for a disk that keeps up all but a few per cent of
    // the time.
    const struct {
        const char* name;
        double past, through, network;
    } rows[] = {
        {"both ways faster than the network", 1500, 2000, 800},
        {"the cache's writeback far faster", 900, 3000, 700},
        {"past the cache a little slower than the network", 660, 2000, 700},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto ways = run(fixed(row.past, row.through), 2048 * MiB, 0, {8 * MiB, 16 * MiB}, row.network);
        EXPECT_EQ(changes(ways), 0);
    }

    // A disk that starts to hold the writes back later is noticed then.
    const auto later = run(past_changes(900, 512 * MiB, 1500, 400), 2048 * MiB, 0, {0, 0}, 700);
    EXPECT_EQ(share_past(later, 0, 512 * MiB / STEP), 1);
    EXPECT_LT(share_past(later, 640 * MiB / STEP), 0.1);
}

TEST(WritePathChoice, FollowsADiskThatChanges)
{
    // The disk is slow past the cache for the first 512 MiB, then fast.
    const auto ways = run(past_changes(700, 512 * MiB, 400, 900), 2048 * MiB);
    EXPECT_LT(share_past(ways, 0), 0.85);
    // Back past the cache once a trial finds it faster, the cache tried now
    // and then.
    EXPECT_EQ(ways.back(), WritePath::past_the_cache);
    EXPECT_GT(share_past(ways, 1024 * MiB / STEP), 0.9);

    // And the other way round: fast first, then held back.
    const auto later = run(past_changes(700, 512 * MiB, 900, 300), 2048 * MiB);
    EXPECT_GT(share_past(later, 0, 512 * MiB / STEP), 0.85);
    EXPECT_LT(share_past(later, 1024 * MiB / STEP), 0.1);
}

TEST(WritePathChoice, AWayThatFallsBehindIsLeft)
{
    // A disk whose host takes the run's first writes fast, then slows: past
    // the cache wins the first comparison, and loses the next stretch.
    const auto ways = run(past_changes(500, 24 * MiB, 900, 300), 1024 * MiB);
    EXPECT_LT(share_past(ways, 256 * MiB / STEP), 0.1);

    // A hiccup of the host slows the way taken for a stretch: it stays
    // taken.
    const Model hiccup = [](WritePath way, unsigned long long at) {
        const double slowed = at >= 400 * MiB && at < 440 * MiB ? 0.3 : 1.0;
        return way == WritePath::through_the_cache ? 600.0 * slowed : 400.0;
    };
    const auto steady = run(hiccup, 1024 * MiB);
    EXPECT_LT(share_past(steady, 64 * MiB / STEP, 512 * MiB / STEP), 0.07);
    EXPECT_LT(share_past(steady, 64 * MiB / STEP), 0.05);
}

TEST(WritePathChoice, AFirstComparisonThatMetAHiccupIsCorrectedSoon)
{
    // The first trial of the cache meets a hiccup of the host and loses;
    // the cache is tried again soon and takes the rest.
    const Model through_hiccup = [](WritePath way, unsigned long long at) {
        if (way == WritePath::past_the_cache)
            return 400.0;
        return at >= 24 * MiB && at < 48 * MiB ? 150.0 : 700.0;
    };
    const auto ways = run(through_hiccup, 1024 * MiB);
    EXPECT_EQ(ways[60 * MiB / STEP], WritePath::past_the_cache) << "the cache lost the first comparison";
    EXPECT_LT(share_past(ways, 160 * MiB / STEP), 0.05);

    // And the other way round: the first writes past the cache meet it.
    const Model past_hiccup = [](WritePath way, unsigned long long at) {
        if (way == WritePath::through_the_cache)
            return 600.0;
        return at < 24 * MiB ? 200.0 : 900.0;
    };
    const auto later = run(past_hiccup, 1024 * MiB);
    EXPECT_EQ(later[60 * MiB / STEP], WritePath::through_the_cache) << "the cache won the first comparison";
    EXPECT_GT(share_past(later, 160 * MiB / STEP), 0.95);
}

TEST(WritePathChoice, WritesHandedOverWithoutWaitingDoNotCount)
{
    // The disk takes writes past the cache a little slower than the
    // cache's writeback; each way takes its first writes at once.
    const auto ways = run(fixed(450, 520), 1024 * MiB, 0, {8 * MiB, 16 * MiB});
    EXPECT_LT(share_past(ways, 64 * MiB / STEP), 0.1);
    // and the other way round
    const auto faster_past = run(fixed(520, 450), 1024 * MiB, 0, {8 * MiB, 16 * MiB});
    EXPECT_GT(share_past(faster_past), 0.85);
}

TEST(WritePathChoice, AWinnerThatDoesNotHoldUpIsLeftAtOnce)
{
    // Past the cache the disk takes the writes slower than the cache's
    // writeback, but after the first 100 MiB it takes the first 24 MiB
    // after each change fast: its trials win.
    WritePath last = WritePath::past_the_cache;
    unsigned long long since_change = 0;
    const Model fast_at_first = [&](WritePath way, unsigned long long at) {
        if (way != last)
            since_change = 0;
        last = way;
        since_change += STEP;
        if (way == WritePath::through_the_cache)
            return 500.0;
        return at > 100 * MiB && since_change <= 24 * MiB ? 900.0 : 350.0;
    };
    const auto ways = run(fast_at_first, 2048 * MiB);
    EXPECT_LT(share_past(ways, 256 * MiB / STEP), 0.1);
}

TEST(WritePathChoice, AResumedFileChoosesFromWhereItGoesOn)
{
    const auto ways = run(fixed(300, 800), 256 * MiB, 5000 * MiB);
    for (std::size_t i = 0; i < 24 * MiB / STEP; ++i)
        ASSERT_EQ(ways[i], WritePath::past_the_cache) << "step " << i;
    EXPECT_EQ(ways.back(), WritePath::through_the_cache);
}

} // namespace
