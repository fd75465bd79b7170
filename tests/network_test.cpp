// A path that dies in the middle: two hosts in network namespaces of their
// own, joined through a third that routes between them. Turning forwarding
// off in the router makes packets vanish with no error coming back, as a
// host losing power, a cut cable or a dropped VPN do. Both ends must notice
// within two minutes. Needs root (to make namespaces); skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

// The bound both ends must keep, and a little room for the test's own waits.
constexpr auto kNoticeBound = std::chrono::seconds(120);
constexpr milliseconds kRunLimit{150000};

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Host a (10.77.1.2) -- router r -- host b (10.77.2.2), names unique to this process.
class DeadPath : public ::testing::Test {
protected:
    std::string a, r, b;
    const std::string a_ip = "10.77.1.2", b_ip = "10.77.2.2";

    void SetUp() override
    {
        const std::string tag = "dk" + std::to_string(getpid());
        a = tag + "a";
        r = tag + "r";
        b = tag + "b";
        const bool made =
            sh("ip netns add " + a) && sh("ip netns add " + r) && sh("ip netns add " + b) &&
            sh("ip -n " + a + " link add eth0 type veth peer name toa netns " + r) &&
            sh("ip -n " + b + " link add eth0 type veth peer name tob netns " + r) &&
            sh("ip -n " + a + " addr add " + a_ip + "/24 dev eth0") &&
            sh("ip -n " + b + " addr add " + b_ip + "/24 dev eth0") &&
            sh("ip -n " + r + " addr add 10.77.1.1/24 dev toa") && sh("ip -n " + r + " addr add 10.77.2.1/24 dev tob") &&
            sh("ip -n " + a + " link set eth0 up") && sh("ip -n " + b + " link set eth0 up") &&
            sh("ip -n " + r + " link set toa up") && sh("ip -n " + r + " link set tob up") &&
            sh("ip -n " + a + " link set lo up") && sh("ip -n " + b + " link set lo up") &&
            sh("ip -n " + a + " route add default via 10.77.1.1") &&
            sh("ip -n " + b + " route add default via 10.77.2.1") && forward(true);
        if (!made)
            GTEST_SKIP() << "network namespaces cannot be made here (they need root and iproute2)";
    }

    void TearDown() override
    {
        // Deleting a namespace deletes its ends of the veth pairs too.
        for (const auto& ns : {a, r, b})
            sh("ip netns del " + ns);
    }

    bool forward(bool on) { return sh("ip netns exec " + r + " sysctl -w net.ipv4.ip_forward=" + (on ? "1" : "0")); }

    // dovekite in namespace `ns`, talking to `peer_ip` (see dovekite_cmd).
    Command in(const std::string& ns, const std::string& mode, const std::string& peer_ip, const std::string& file)
    {
        Command c{"ip", "netns", "exec", ns};
        const Command run = dovekite_cmd(mode, file, "srv", "cli", peer_ip);
        c.insert(c.end(), run.begin(), run.end());
        return c;
    }
};

const std::string kStoppedAnswering = "The peer stopped answering 0x274c\r\n";
constexpr long long kSize = 4ll << 30; // of the large file

TEST_F(DeadPath, WhileReceivingAStreamTheReceiverGivesUp)
{
    // The sender's host vanishes mid-stream: the path goes, then the sender
    // (its goodbye cannot cross the dead path). It streams a pipe that this
    // test writes 100000 bytes into and then keeps open.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    Scenario s;
    s.name = "dead_path_stream";
    s.listener = in(a, "ssr", b_ip, "dst");
    s.connector = in(b, "ccs", a_ip, "/dev/stdin");
    s.connector_options.stdin_fd = feed[0];
    s.timeout = kRunLimit;
    std::chrono::steady_clock::time_point cut;
    s.while_running = [&](const std::string& dir, int, pid_t listener, pid_t connector) {
        close(feed[0]);
        const std::string data = pattern(100000);
        ASSERT_EQ(write(feed[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // The bytes wait in the receiver's batch until the end: the file
        // shows only that the header came. Then they cross.
        ASSERT_TRUE(wait_for_file(dir + "/dst", 0));
        ASSERT_TRUE(wait_drained(feed[1]));
        ASSERT_TRUE(wait_caught_up(listener, connector));
        ASSERT_TRUE(forward(false));
        cut = std::chrono::steady_clock::now();
        kill(connector, SIGKILL);
    };
    s.want_listener = {1, kPreamble + "Receiving a file of unknown size...\r\ngnutls_record_recv(): "
                                      "GNUTLS_E_PULL_ERROR\r\n" + kStoppedAnswering};
    s.want_connector.signal = SIGKILL;
    s.want_connector.out = kPreamble;
    s.want_file = holds_pattern(100000); // all that arrived, and nothing else
    const PairOutcome o = run_scenario(s);
    close(feed[1]);
    expect_scenario(s, o);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, kNoticeBound);
}

TEST_F(DeadPath, WhileSendingALargeFileBothEndsGiveUp)
{
    // A large regular file: sparse, with a mark at the start of every MiB of
    // its first 512 MiB, so that what the receiver keeps can be compared.
    Scenario s;
    s.name = "dead_path_file";
    s.prepare = [](const std::string& dir) {
        const int fd = open((dir + "/src").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const std::string mark = pattern(4096);
        for (long long at = 0; at < (512ll << 20); at += 1 << 20)
            ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), 4096);
        ASSERT_EQ(ftruncate(fd, kSize), 0);
        close(fd);
    };
    s.listener = in(a, "ssr", b_ip, "dst");
    s.connector = in(b, "ccs", a_ip, "src");
    s.timeout = kRunLimit;
    std::chrono::steady_clock::time_point cut;
    s.while_running = [&](const std::string& dir, int, pid_t, pid_t) {
        ASSERT_TRUE(wait_for_file(dir + "/dst", 1 << 20)); // under way
        ASSERT_TRUE(forward(false));
        cut = std::chrono::steady_clock::now();
    };
    s.inspect = [](const std::string& dir) {
        // A prefix of the source, and short of it.
        const std::string kept = read_file(dir + "/dst");
        EXPECT_GE(kept.size(), 1u << 20);
        EXPECT_LT(static_cast<long long>(kept.size()), kSize);
        const int fd = open((dir + "/src").c_str(), O_RDONLY);
        std::string same(kept.size(), '\0');
        EXPECT_EQ(pread(fd, same.data(), same.size(), 0), static_cast<ssize_t>(same.size()));
        close(fd);
        EXPECT_TRUE(kept == same) << "the receiver's file is not a prefix of the source";
    };
    s.file = "none";
    s.want_listener = {1, kPreamble + "Expecting 4294967296 bytes...\r\ngnutls_record_recv(): "
                                      "GNUTLS_E_PULL_ERROR\r\n" + kStoppedAnswering};
    s.want_connector = {1, kPreamble + "gnutls_record_send_file(): GNUTLS_E_PUSH_ERROR\r\n" + kStoppedAnswering};
    const PairOutcome o = run_scenario(s);
    expect_scenario(s, o);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, kNoticeBound);
}

} // namespace
