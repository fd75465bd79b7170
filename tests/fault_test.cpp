// A relay of the tests' own between two instances that cuts the connection
// or flips a byte at points spread over the stream. Whatever happens, the
// outcomes must stay honest: nothing hangs or dies by a signal, and since
// every fault lands before the sender's closure alert is whole, neither end
// may report success.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

struct RunResult {
    PairOutcome ends;
    std::size_t forwarded = 0;
    bool applied = false;
};

// A receiver (ssr) and a sender (ccs) of pattern(200000), the sender
// connecting through the relay.
RunResult relay_transfer(Fault fault, std::size_t at)
{
    int relay_port = 0;
    const int relay_listener = listen_loopback(relay_port);
    Scenario s;
    s.name = "relayed";
    s.port = free_port();
    s.listener = dovekite_cmd("ssr", "dst");
    s.connector = dovekite_cmd("ccs", "src");
    s.connector[5] = std::to_string(relay_port);
    s.source_size = 200000;
    RunResult result;
    std::thread relay(relay_once, relay_listener, s.port, fault, at, &result.forwarded, &result.applied);
    result.ends = run_scenario(s);
    relay.join();
    close(relay_listener);
    return result;
}

TEST(Faults, CutsAndFlippedBytesNeverGiveAFalseSuccess)
{
    const std::string data = pattern(200000);
    // An untouched run measures the sender's direction: handshake, header,
    // 13 records of content, then the closure alert (the last 31 bytes). The
    // handshake's length can differ by a byte or two from run to run.
    const RunResult clean = relay_transfer(Fault::Flip, ~std::size_t{0});
    ASSERT_EQ(clean.ends.connector.status, 0) << clean.ends.connector.out;
    ASSERT_EQ(clean.ends.listener.status, 0) << clean.ends.listener.out;
    const std::size_t total = clean.forwarded;
    ASSERT_GT(total, data.size());
    const std::size_t points[] = {10,          300,         1500,       2500,       total / 4, total / 2,
                                  total - 400, total - 32,  total - 31, total - 10, total - 1};
    for (Fault fault : {Fault::Fin, Fault::Reset, Fault::Flip}) {
        for (std::size_t at : points) {
            SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at " + std::to_string(at) + " of " +
                         std::to_string(total));
            const RunResult r = relay_transfer(fault, at);
            const Outcome& sender = r.ends.connector;
            const Outcome& receiver = r.ends.listener;
            EXPECT_FALSE(sender.timed_out || receiver.timed_out);
            EXPECT_EQ(sender.signal, 0);
            EXPECT_EQ(receiver.signal, 0);
            if (r.applied) {
                // Every one of these faults lands before the sender's alert is
                // whole: both ends fail the session, and the receiver keeps
                // only what arrived.
                EXPECT_EQ(receiver.status, 1) << receiver.out;
                EXPECT_EQ(sender.status, 1) << sender.out;
                EXPECT_LE(r.ends.file.size(), data.size());
                EXPECT_TRUE(data.compare(0, r.ends.file.size(), r.ends.file) == 0) << "not a prefix";
            } else {
                // This run's stream ended before the point: an untouched transfer.
                EXPECT_EQ(receiver.status, 0) << receiver.out;
                EXPECT_EQ(sender.status, 0) << sender.out;
                EXPECT_TRUE(r.ends.file == data);
            }
        }
    }
}

} // namespace
