// A transfer cut on the way, then resumed: the file ends equal to the source,
// and what crosses the second time is about the missing tail alone. The
// sender connects through the tests' relay, which counts the bytes of its
// direction and, the first time, cuts the connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

constexpr std::size_t kSize = 8 * 1024 * 1024 + 123;

struct Relayed {
    PairOutcome ends;
    std::size_t forwarded = 0;
};

// A receiver (ssr, with --resume) in `dir` and a sender (ccs) of pattern(kSize),
// the sender through the relay.
Relayed relayed_run(const std::string& dir, Fault fault, std::size_t at)
{
    int relay_port = 0;
    const int relay_listener = listen_loopback(relay_port);
    Scenario s;
    s.name = "resumed";
    s.port = free_port();
    s.listener = with_option(dovekite_cmd("ssr", dir + "/dst"), {"--resume"});
    s.connector = dovekite_cmd("ccs", dir + "/src");
    s.connector[5] = std::to_string(relay_port);
    s.file = dir + "/dst";
    Relayed result;
    bool applied = false;
    std::thread relay(relay_once, relay_listener, s.port, fault, at, &result.forwarded, &applied);
    result.ends = run_scenario(s);
    relay.join();
    close(relay_listener);
    return result;
}

TEST(Resume, ACutTransferResumesAndSendsOnlyWhatIsMissing)
{
    TempDir dir;
    const std::string data = pattern(kSize);
    write_file(dir / "src", data);

    // Cut about 60% of the way: both ends fail, the file keeps what arrived.
    const Relayed cut = relayed_run(dir.path, Fault::Fin, kSize * 6 / 10);
    ASSERT_EQ(cut.ends.listener.status, 1) << cut.ends.listener.out;
    ASSERT_EQ(cut.ends.connector.status, 1) << cut.ends.connector.out;
    const std::string kept = read_file(dir / "dst");
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), kSize);
    ASSERT_EQ(data.compare(0, kept.size(), kept), 0) << "not a prefix";

    // Whole blocks of what was kept are verified; the content starts where
    // the first block not whole starts.
    const std::size_t verified = kept.size() - kept.size() % (1 << 20);
    const Relayed resumed = relayed_run(dir.path, Fault::Flip, ~std::size_t{0});
    EXPECT_EQ(resumed.ends.listener.status, 0) << resumed.ends.listener.out;
    EXPECT_EQ(resumed.ends.connector.status, 0) << resumed.ends.connector.out;
    EXPECT_NE(resumed.ends.listener.out.find("Resuming after " + std::to_string(verified) + " verified bytes\r\n"),
              std::string::npos)
        << resumed.ends.listener.out;
    EXPECT_TRUE(read_file(dir / "dst") == data) << "the resumed file differs from the source";

    // The missing tail, its records' framing (29 bytes a record of at most
    // 16383), the handshake and the small numbers of the exchange; nothing
    // that was verified.
    const std::size_t missing = kSize - verified;
    EXPECT_GE(resumed.forwarded, missing);
    EXPECT_LE(resumed.forwarded, missing + missing / 16383 * 29 + 64 * 1024)
        << "more than the missing " << missing << " bytes crossed";

    // Complete now: a third run verifies and sends no content at all.
    const Relayed again = relayed_run(dir.path, Fault::Flip, ~std::size_t{0});
    EXPECT_EQ(again.ends.listener.status, 0) << again.ends.listener.out;
    EXPECT_EQ(again.ends.connector.status, 0) << again.ends.connector.out;
    EXPECT_LE(again.forwarded, 64u * 1024);
    EXPECT_TRUE(read_file(dir / "dst") == data);
}

} // namespace
