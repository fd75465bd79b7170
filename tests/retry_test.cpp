// --retry: a transfer that goes on across a path that breaks, and stops at
// once on what no other attempt can mend. The path is the tests' relay,
// which resets the first connections through it after a number of bytes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

void reset(int s)
{
    const linger now{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(s);
}

// Relays the connections that reach `listener` to `target_port` on
// 127.0.0.1, one at a time, until `stop` (or two minutes). The i-th
// connection is reset in both directions once `cuts[i]` bytes have crossed
// it; later ones are left whole. `crossed` counts the bytes of all of them,
// both ways.
void relay_with_cuts(int listener, int target_port, std::vector<std::size_t> cuts, const std::atomic<bool>* stop,
                     std::atomic<std::size_t>* crossed)
{
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    for (std::size_t index = 0; !*stop && Clock::now() < deadline;) {
        int a = -1, b = -1;
        if (!accept_relayed(listener, target_port, milliseconds(100), a, b))
            continue;
        const std::size_t cut = index < cuts.size() ? cuts[index] : ~std::size_t{0};
        ++index;
        std::size_t here = 0;
        bool a_open = true, b_open = true, was_cut = false;
        char buf[65536];
        while ((a_open || b_open) && !was_cut && Clock::now() < deadline) {
            pollfd p[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
            if (poll(p, 2, 200) <= 0)
                continue;
            for (int i = 0; i < 2 && !was_cut; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = i == 0 ? a : b, to_fd = i == 0 ? b : a;
                const ssize_t n = recv(from, buf, sizeof buf, 0);
                if (n <= 0) {
                    shutdown(to_fd, SHUT_WR);
                    (i == 0 ? a_open : b_open) = false;
                    continue;
                }
                std::size_t pass = static_cast<std::size_t>(n);
                if (here + pass >= cut) {
                    pass = cut - here;
                    was_cut = true;
                }
                send(to_fd, buf, pass, MSG_NOSIGNAL);
                here += pass;
                *crossed += pass;
            }
        }
        if (was_cut) {
            reset(a);
            reset(b);
        } else {
            close(a);
            close(b);
        }
    }
}

struct Relayed {
    PairOutcome ends;
    std::size_t crossed = 0;
};

// `s` with its connector going through a relay that makes `cuts`: the
// connector's {port}, wherever it stands, is the relay's.
Relayed through_relay(Scenario s, std::vector<std::size_t> cuts)
{
    int relay_port = 0;
    const int relay_listener = listen_loopback(relay_port);
    s.port = free_port();
    for (auto& arg : s.connector)
        for (auto at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}", at))
            arg.replace(at, 6, std::to_string(relay_port));
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> crossed{0};
    std::thread relay(relay_with_cuts, relay_listener, s.port, std::move(cuts), &stop, &crossed);
    Relayed result;
    result.ends = run_scenario(s);
    stop = true;
    relay.join();
    close(relay_listener);
    result.crossed = crossed;
    return result;
}

// Both ends with --retry, each with `seconds` to make progress.
Scenario retrying(Scenario s, const std::string& seconds = "30")
{
    s.listener = with_option(s.listener, {"--retry", seconds});
    s.connector = with_option(s.connector, {"--retry", seconds});
    return s;
}

constexpr std::size_t kMiB = 1 << 20;

// Reset three times on the way, in both TCP roles: both ends go on, the copy
// is exact, and what crosses is the file, plus for each cut no more than
// what was on its way (socket buffers) and a few handshakes, not the file
// again.
TEST(Retry, APathResetSeveralTimesEndsWithAnExactCopy)
{
    constexpr std::size_t kSize = 48 * kMiB + 4321;
    const std::vector<std::size_t> cuts{12 * kMiB, 24 * kMiB, 36 * kMiB};
    for (const char* mode : {"ssr", "sss"}) {
        SCOPED_TRACE(mode);
        Scenario s = retrying(transfer(mode, "cli", kSize));
        s.timeout = milliseconds(120000);
        // Each end fails three times, tries again as often, and succeeds.
        s.want_listener.prefix = s.want_connector.prefix = true;
        s.want_listener.out = s.want_connector.out = "Connecting socket... done!\r\n";
        const Relayed r = through_relay(s, cuts);
        expect_scenario(s, r.ends);
        const bool listener_sends = mode[2] == 's';
        const Outcome& sender = listener_sends ? r.ends.listener : r.ends.connector;
        const Outcome& receiver = listener_sends ? r.ends.connector : r.ends.listener;
        EXPECT_NE(sender.out.find("Trying again"), std::string::npos) << sender.out;
        EXPECT_NE(receiver.out.find("Trying again"), std::string::npos) << receiver.out;
        EXPECT_NE(sender.out.find(sending_done_text(kSize)), std::string::npos) << sender.out;
        EXPECT_NE(receiver.out.find(receiving_done_text(kSize)), std::string::npos) << receiver.out;
        EXPECT_GE(r.crossed, kSize);
        EXPECT_LE(r.crossed, kSize + kSize / 16383 * 29 + cuts.size() * 8 * kMiB + kMiB)
            << "more crossed than the file and what was on its way at each cut";
    }
}

// A TCP client started before its server keeps trying until the server is
// there.
TEST(Retry, AClientStartedBeforeItsServerConnectsOnceItIsThere)
{
    TempDir dir;
    write_file(dir / "src", pattern(300000));
    const int port = free_port();
    Process sender = spawn(with_option(dovekite_command("ccs", port, dir / "src"), {"--retry", "30"}));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (read_file(sender.out_path).find("Trying again") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    const Outcome receiver = run(with_option(dovekite_command("ssr", port, dir / "dst"), {"--retry", "30"}));
    const Outcome sent = finish(sender);
    EXPECT_EQ(receiver.status, 0) << receiver.out;
    EXPECT_EQ(receiver.out, received_text(300000));
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_EQ(sent.out.rfind("Connecting socket...connect() 0x274d\r\nTrying again in 1 s (attempt 2)\r\n", 0), 0u)
        << sent.out;
    EXPECT_NE(sent.out.find(sent_text(300000)), std::string::npos) << sent.out;
    EXPECT_TRUE(read_file(dir / "dst") == pattern(300000));
}

// Nobody listens: a client with a small budget tries a few times and gives
// up with the status of its last attempt.
TEST(Retry, AClientWithNobodyToReachGivesUp)
{
    TempDir dir;
    write_file(dir / "src", "data");
    const Outcome o = run(with_option(dovekite_command("ccs", free_port(), dir / "src"), {"--retry", "3"}),
                          {}, milliseconds(30000));
    EXPECT_EQ(o.status, 77) << o.out;
    EXPECT_EQ(o.out.rfind("Connecting socket...connect() 0x274d\r\nTrying again in 1 s (attempt 2)\r\n", 0), 0u)
        << o.out;
    const std::string last = "connect() 0x274d\r\nGiving up: nothing moved on for 3 s\r\n";
    ASSERT_GE(o.out.size(), last.size());
    EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last) << o.out;
}

// A listener nobody reaches waits no longer than its budget.
TEST(Retry, AListenerNobodyReachesGivesUp)
{
    TempDir dir;
    const Outcome o = run(with_option(dovekite_command("ssr", free_port(), dir / "dst"), {"--retry", "2"}), {},
                          milliseconds(30000));
    EXPECT_EQ(o.status, 76) << o.out;
    EXPECT_EQ(o.out, "Connecting socket...accept() 0x274c\r\nGiving up: nothing moved on for 2 s\r\n");
    EXPECT_FALSE(file_exists(dir / "dst"));
}

// What no other attempt can mend ends both ends at once, each saying why:
// a destination longer than the source (the receiver tells the sender), and
// a certificate the sender does not trust (it tells the receiver, with a
// TLS alert).
TEST(Retry, ARefusalEndsBothEndsAtOnce)
{
    {
        Scenario s = retrying(transfer("ssr", "cli", 300000));
        s.prepare = [](const std::string& dir) { write_file(dir + "/dst", pattern(300000) + "more"); };
        const std::string refusal = "The destination holds 300004 bytes, more than the 300000 announced: it is left "
                                    "as it is";
        s.want_listener = {1, kPreamble + expecting_text(300000) + refusal + "\r\n"};
        s.want_connector = {1, kPreamble + "The receiver refused: " + refusal + "\r\n"};
        s.want_file = holds_text(pattern(300000) + "more");
        expect_scenario(s, run_scenario(s));
    }
    {
        Scenario s = retrying(transfer("ssr", "cli", 300000));
        s.connector = with_option(dovekite_cmd("ccs", "src", "other", "cli"), {"--retry", "30"});
        // The alert comes where the receiver waits for the sender's own
        // certificate; GnuTLS names it as it sees fit there.
        s.want_listener = {1, "Connecting socket... done!\r\nTLS handshake...handshake failed GNUTLS_E_", true};
        s.want_connector = {1, "Connecting socket... done!\r\nTLS handshake...handshake failed "
                               "GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR\r\nThe certificate is NOT trusted.",
                            true};
        s.want_file = absent();
        const PairOutcome o = run_scenario(s);
        expect_scenario(s, o);
        EXPECT_EQ(o.listener.out.find("Trying again"), std::string::npos) << o.listener.out;
        EXPECT_EQ(o.listener.out.find("PREMATURE_TERMINATION"), std::string::npos) << "no alert came";
    }
}

// A pipe cannot be read again: the sender keeps what it may have to send
// again, and a cut stream ends as an exact copy.
TEST(Retry, AStreamAcrossACutEndsWithAnExactCopy)
{
    constexpr std::size_t kSize = 24 * kMiB + 77;
    Scenario s = retrying(transfer("ssr", "cli", kSize));
    s.connector = {"/bin/sh", "-c",
                   "cat {dir}/src | exec {dovekite} --retry 30 ccs {certs}/srv {certs}/cli 127.0.0.1 {port} "
                   "/dev/stdin"};
    s.timeout = milliseconds(120000);
    s.want_listener = {0, "Connecting socket... done!\r\n", true};
    s.want_connector = {0, "Connecting socket... done!\r\n", true};
    const PairOutcome o = through_relay(s, {10 * kMiB}).ends;
    expect_scenario(s, o);
    EXPECT_NE(o.listener.out.find("Got EOF from peer. Received " + std::to_string(kSize) + " bytes total\r\n"),
              std::string::npos)
        << o.listener.out;
    EXPECT_NE(o.connector.out.find("Trying again"), std::string::npos) << o.connector.out;
}

} // namespace

namespace {

// The receiver loses more of a stream than the sender still keeps (here
// its file is cut back between two attempts): both ends stop, saying so,
// and the file is never continued with later bytes of the stream.
TEST(Retry, AStreamTheSenderNoLongerKeepsIsNotSentAgain)
{
    TempDir dir;
    constexpr std::size_t kSize = 64 * kMiB;
    const std::string data = pattern(kSize);
    write_file(dir / "src", data);
    int relay_port = 0;
    const int relay_listener = listen_loopback(relay_port);
    const int port = free_port();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> crossed{0};
    std::thread relay(relay_with_cuts, relay_listener, port, std::vector<std::size_t>{40 * kMiB}, &stop, &crossed);

    Process receiver = spawn(with_option(dovekite_command("ssr", port, dir / "dst"), {"--retry", "30"}));
    ASSERT_TRUE(wait_listening(port, receiver.pid));
    Command sender_line = dovekite_command("ccs", relay_port, "/dev/stdin");
    std::string line = "cat '" + dir / "src" + "' | exec";
    for (const auto& word : with_option(sender_line, {"--retry", "30"}))
        line += " '" + word + "'";
    Process sender = spawn({"/bin/sh", "-c", line});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (read_file(receiver.out_path).find("Trying again") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(truncate((dir / "dst").c_str(), static_cast<off_t>(kMiB)), 0);

    const Outcome sent = finish(sender, milliseconds(60000));
    const Outcome received = finish(receiver, milliseconds(60000));
    stop = true;
    relay.join();
    close(relay_listener);
    EXPECT_EQ(sent.status, 1) << sent.out;
    EXPECT_NE(sent.out.find("The receiver holds 1048576 bytes of the stream, but only bytes from "),
              std::string::npos)
        << sent.out;
    EXPECT_EQ(received.status, 1) << received.out;
    EXPECT_NE(received.out.find("The sender cannot go on from where the destination ends: it is left as it is\r\n"),
              std::string::npos)
        << received.out;
    EXPECT_TRUE(read_file(dir / "dst") == data.substr(0, kMiB)) << "the file was continued";
}

} // namespace
