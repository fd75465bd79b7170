// --retry: a transfer that goes on across a path that breaks, and stops at
// once on what no other attempt can mend. The path is the tests' relay,
// which resets the first connections through it after a number of bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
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

// What the relay does to one connection once its cut is reached: resets
// both ends, or stops forwarding and keeps both open (a middlebox that
// went silent) until the relay stops.
enum class Cut { Reset, Silence };

// Relays the connections that reach `listener` to `target_port` on
// 127.0.0.1, one at a time, until `stop` (or four minutes). The i-th
// connection is cut once `cuts[i]` bytes have crossed it; later ones are
// left whole. After the first cut the next connection is taken only once
// `gate` (when given) is open. `crossed` counts the bytes of all of them,
// both ways.
void relay_with_cuts(int listener, int target_port, std::vector<std::size_t> cuts, const std::atomic<bool>* stop,
                     std::atomic<std::size_t>* crossed, const std::atomic<bool>* gate, Cut how)
{
    const auto deadline = Clock::now() + std::chrono::minutes(4);
    std::vector<int> silent;
    for (std::size_t index = 0; !*stop && Clock::now() < deadline;) {
        if (index > 0 && gate != nullptr && !*gate) {
            std::this_thread::sleep_for(milliseconds(10));
            continue;
        }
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
        if (was_cut && how == Cut::Silence) {
            silent.push_back(a);
            silent.push_back(b);
        } else if (was_cut) {
            reset(a);
            reset(b);
        } else {
            close(a);
            close(b);
        }
    }
    for (const int fd : silent)
        close(fd);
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
    std::thread relay(relay_with_cuts, relay_listener, s.port, std::move(cuts), &stop, &crossed, nullptr, Cut::Reset);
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
    EXPECT_TRUE(wait_for_text(sender.out_path, "Trying again", std::chrono::seconds(20)))
        << read_file(sender.out_path);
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
    const auto started = Clock::now();
    const Outcome o = run(with_option(dovekite_command("ccs", free_port(), dir / "src"), {"--retry", "3"}),
                          {}, milliseconds(30000));
    // Not before the 3 s have passed: the last wait is cut short to them,
    // and one more attempt made there.
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(o.status, 77) << o.out;
    EXPECT_EQ(o.out.rfind("Connecting socket...connect() 0x274d\r\nTrying again in 1 s (attempt 2)\r\n"
                          "Connecting socket...connect() 0x274d\r\nTrying again in 2 s (attempt 3)\r\n"
                          "Connecting socket...connect() 0x274d\r\nGiving up: nothing moved on for 3 s\r\n",
                          0),
              0u)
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

// The receiver loses more of a stream than the sender still keeps (here a
// new receiver, started with --resume on what was left of the file once
// the first was killed and its file cut back): both ends stop, saying so,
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
    std::atomic<bool> stop{false}, gate{false};
    std::atomic<std::size_t> crossed{0};
    std::thread relay(relay_with_cuts, relay_listener, port, std::vector<std::size_t>{40 * kMiB}, &stop, &crossed,
                      &gate, Cut::Reset);

    Process first = spawn(with_option(dovekite_command("ssr", port, dir / "dst"), {"--retry", "30"}));
    ASSERT_TRUE(wait_listening(port, first.pid));
    Command sender_line = dovekite_command("ccs", relay_port, "/dev/stdin");
    std::string line = "cat '" + dir / "src" + "' | exec";
    for (const auto& word : with_option(sender_line, {"--retry", "30"}))
        line += " '" + word + "'";
    Process sender = spawn({"/bin/sh", "-c", line});
    EXPECT_TRUE(wait_for_text(first.out_path, "Trying again", std::chrono::seconds(30))) << read_file(first.out_path);
    kill(first.pid, SIGKILL);
    finish(first);
    ASSERT_EQ(truncate((dir / "dst").c_str(), static_cast<off_t>(kMiB)), 0);
    Process receiver = spawn(with_option(dovekite_command("ssr", port, dir / "dst"), {"--retry", "30"}));
    ASSERT_TRUE(wait_listening(port, receiver.pid));
    gate = true;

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

namespace {

// dovekite with --retry 30 and the test certificates ("-": no client
// authentication), at `port` on 127.0.0.1 (a number, or {port}).
Command retrying_command(const std::string& mode, const std::string& port, const std::string& file,
                         const std::string& client = "cli")
{
    return {dovekite_path(), "--retry", "30", mode, cert_base("srv"), client == "-" ? "-" : cert_base("cli"),
            "127.0.0.1", port, file};
}

// `command` run by a shell with {dir}/src piped into it.
Command fed_from_pipe(const std::string& dir, const Command& command)
{
    std::string line = "cat '" + dir + "/src' | exec";
    for (const auto& word : command)
        line += " '" + word + "'";
    return {"/bin/sh", "-c", line};
}

struct Ends {
    Outcome receiver, sender;
};

// Both ends with --retry, the receiver listening ({dir}/dst) and the sender
// of {dir}/src (through a pipe when `piped`) connecting through a relay
// that resets its first connection after `cut` bytes. `in_the_gap` runs
// while the receiver waits between its attempts; only then does the relay
// take the sender's next connection. It is given the receiver's port.
Ends across_a_gap(const TempDir& dir, std::size_t cut, bool piped, const std::function<void(int)>& in_the_gap,
                  const std::string& client = "cli")
{
    int relay_port = 0;
    const int relay_listener = listen_loopback(relay_port);
    const int port = free_port();
    std::atomic<bool> stop{false}, gate{false};
    std::atomic<std::size_t> crossed{0};
    std::thread relay(relay_with_cuts, relay_listener, port, std::vector<std::size_t>{cut}, &stop, &crossed, &gate,
                      Cut::Reset);
    Ends ends;
    Process receiver = spawn(retrying_command("ssr", std::to_string(port), dir / "dst", client));
    if (wait_listening(port, receiver.pid)) {
        const Command sender_line =
            retrying_command("ccs", std::to_string(relay_port), piped ? "/dev/stdin" : dir / "src", client);
        Process sender = spawn(piped ? fed_from_pipe(dir.path, sender_line) : sender_line);
        EXPECT_TRUE(wait_for_text(receiver.out_path, "Trying again", std::chrono::seconds(60)))
            << read_file(receiver.out_path);
        in_the_gap(port);
        gate = true;
        ends.sender = finish(sender, milliseconds(90000));
    } else {
        ADD_FAILURE() << "the receiver never listened";
    }
    ends.receiver = finish(receiver, milliseconds(90000));
    stop = true;
    relay.join();
    close(relay_listener);
    return ends;
}

// Between two attempts the receiver holds its file as it does during
// them: another receiver of it (here with --resume, fed another file)
// fails at once and changes nothing, and the transfer goes on to an exact
// copy. A stream's sender trusts its bytes that are no longer kept only
// because of that.
TEST(Gap, AnotherReceiverOfTheFileFailsAtOnce)
{
    TempDir dir;
    constexpr std::size_t kSize = 40 * kMiB + 99;
    write_file(dir / "src", pattern(kSize));
    write_file(dir / "other", std::string(4 * kMiB, 'x'));
    const Ends ends = across_a_gap(dir, 24 * kMiB, true, [&](int) {
        const int port = free_port();
        Process second = spawn(with_option(dovekite_command("ssr", port, dir / "dst"), {"--resume"}));
        ASSERT_TRUE(wait_listening(port, second.pid));
        const Outcome other_sender = run(dovekite_command("ccs", port, dir / "other"));
        const Outcome other = finish(second);
        EXPECT_EQ(other.status, 32) << other.out;
        EXPECT_EQ(other.out, kPreamble + expecting_text(4 * kMiB) + "CreateFile() failed ecode 0x20\r\n");
        EXPECT_EQ(other_sender.status, 1) << other_sender.out;
        EXPECT_NE(other_sender.out.find("The receiver refused: CreateFile() failed ecode 0x20\r\n"), std::string::npos)
            << other_sender.out;
    });
    EXPECT_EQ(ends.receiver.status, 0) << ends.receiver.out;
    EXPECT_EQ(ends.sender.status, 0) << ends.sender.out;
    EXPECT_TRUE(read_file(dir / "dst") == pattern(kSize)) << "the copy differs from the source";
}

// What changed between two attempts is never continued: the next attempt
// refuses on both ends, each with the receiver's line, and leaves the file
// as it is. The receiver holds its file against every dovekite, not
// against other programs; their changes are seen by the file's length and
// last change, or by its name naming another file.
TEST(Gap, ChangesBetweenAttemptsAreRefusedOnBothEnds)
{
    constexpr std::size_t kSize = 48 * kMiB;
    const std::string changed = "The destination changed while it was verified: it is left as it is\r\n";
    struct Row {
        const char* name;
        std::function<void(const std::string& dir)> change;
        std::string line; // the receiver's refusal
        bool then_a_stranger; // a stranger's handshake ends the receiver's next attempt first
    };
    // What `dd conv=notrunc` would do: one byte written in place.
    const auto write_a_byte = [](const std::string& dir) {
        const int fd = open((dir + "/dst").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "#", 1, 4096), 1);
        close(fd);
    };
    const std::vector<Row> rows{
        {"a byte written into the file", write_a_byte, changed, false},
        {"a byte written into the file, then a stranger", write_a_byte, changed, true},
        {"the file renamed away and another put in its place",
         [](const std::string& dir) {
             ASSERT_EQ(rename((dir + "/dst").c_str(), (dir + "/dst.old").c_str()), 0);
             write_file(dir + "/dst", "another file");
         },
         changed, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "src", pattern(kSize));
        std::string kept;
        const Ends ends = across_a_gap(dir, 20 * kMiB, false, [&](int port) {
            kept = read_file(dir / "dst");
            row.change(dir.path);
            if (row.then_a_stranger) {
                // The next attempt ends before it takes the file: the change
                // is still the change that the one after it finds. The
                // receiver listens again a moment after it says it tries
                // again; a stranger refused before that ends nothing.
                ASSERT_TRUE(wait_listening(port));
                SpawnOptions no_certificate;
                no_certificate.env = {"PEER_NO_CERT=1"};
                const Outcome stranger = run({peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"),
                                              "send", "5", "5", "5", "bye"},
                                             no_certificate);
                EXPECT_EQ(stranger.status, 3) << stranger.out;
                EXPECT_NE(stranger.out.find("result error handshake "), std::string::npos) << stranger.out;
            }
        });
        EXPECT_EQ(ends.receiver.status, 1) << ends.receiver.out;
        EXPECT_EQ(ends.sender.status, 1) << ends.sender.out;
        const std::size_t at = ends.receiver.out.rfind(row.line);
        ASSERT_NE(at, std::string::npos) << ends.receiver.out;
        const std::string line = ends.receiver.out.substr(at);
        EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "the refusal is the last line: " << ends.receiver.out;
        EXPECT_EQ(line, row.line);
        const std::string told = "The receiver refused: " + line;
        ASSERT_GE(ends.sender.out.size(), told.size());
        EXPECT_EQ(ends.sender.out.substr(ends.sender.out.size() - told.size()), told) << ends.sender.out;
        if (!row.then_a_stranger) {
            EXPECT_EQ(ends.sender.out.find("Trying again", ends.sender.out.find("Trying again") + 1),
                      std::string::npos)
                << "tried again after the refusal: " << ends.sender.out;
        }
        // Left as it is: the changed file, or what the first attempt kept.
        ASSERT_GT(kept.size(), 10 * kMiB);
        EXPECT_TRUE(pattern(kSize).compare(0, kept.size(), kept) == 0) << "the first attempt kept no prefix";
        if (std::string(row.name).find("renamed") != std::string::npos) {
            EXPECT_EQ(read_file(dir / "dst"), "another file");
            EXPECT_TRUE(read_file(dir / "dst.old") == kept);
        } else if (std::string(row.name).find("byte") != std::string::npos) {
            EXPECT_TRUE(read_file(dir / "dst") == std::string(kept).replace(4096, 1, "#"));
        }
    }
}

// A source that another program writes while it is sent is never sent as
// whole: the sender stops before the last of it leaves, with its line and
// status 38, and makes no other attempt (a live log would be sent for
// ever); the receiver, told by the cut, keeps a prefix of the source as it
// was. Written while its bytes leave, or between two attempts.
TEST(Source, AChangedSourceIsNeverSentAsWhole)
{
    constexpr std::size_t kSize = 16 * kMiB;
    const std::string changed =
        "The source changed while it was read: its length or last change is not what it was when it was opened\r\n";
    const auto write_at = [](const std::string& path, off_t at, const std::string& bytes) {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        close(fd);
    };
    struct Row {
        const char* name;
        std::function<void(const std::string& src)> change;
        bool in_the_gap; // else while the content goes
    };
    const std::vector<Row> rows{
        {"rewritten in place", [&](const std::string& src) { write_at(src, 12 * kMiB, "new!"); }, false},
        {"grown past its end", [&](const std::string& src) { write_at(src, kSize, "more"); }, false},
        // What a reader of a view of its pages could have read as zeros.
        {"cut short for a moment and written back",
         [&](const std::string& src) {
             ASSERT_EQ(truncate(src.c_str(), 12 * kMiB + 100), 0);
             write_at(src, 12 * kMiB + 100, pattern(kSize).substr(12 * kMiB + 100));
         },
         false},
        // Bytes read from a file cut short may already be the new ones.
        {"cut short and written again with other bytes",
         [&](const std::string& src) {
             ASSERT_EQ(truncate(src.c_str(), 5 * kMiB), 0);
             write_at(src, 5 * kMiB, std::string(8 * kMiB, 'x'));
         },
         false},
        {"rewritten in place between attempts", [&](const std::string& src) { write_at(src, kMiB, "new!"); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string data = pattern(kSize);
        write_file(dir / "src", data);
        int relay_port = 0;
        const int relay_listener = listen_loopback(relay_port);
        const int port = free_port();
        std::atomic<bool> stop{false}, gate{!row.in_the_gap};
        std::atomic<std::size_t> crossed{0};
        std::thread relay(relay_with_cuts, relay_listener, port,
                          std::vector<std::size_t>{row.in_the_gap ? 6 * kMiB : ~std::size_t{0}}, &stop, &crossed,
                          &gate, Cut::Reset);
        // Without --retry the receiver ends at the cut; between attempts it
        // waits for the next one, and is stopped once the sender has ended.
        Command receiver_line = dovekite_command("ssr", port, dir / "dst");
        if (row.in_the_gap)
            receiver_line = with_option(receiver_line, {"--retry", "30"});
        Process receiver = spawn(receiver_line);
        ASSERT_TRUE(wait_listening(port, receiver.pid));
        Process sender = spawn(
            with_option(dovekite_command("ccs", relay_port, dir / "src"), {"--retry", "30", "--limit", "4M"}));
        if (row.in_the_gap) {
            EXPECT_TRUE(wait_for_text(receiver.out_path, "Trying again", std::chrono::seconds(60)));
            row.change(dir / "src");
            gate = true;
        } else {
            EXPECT_TRUE(wait_for_file(dir / "dst", 4 * kMiB));
            row.change(dir / "src");
        }
        const Outcome sent = finish(sender, milliseconds(60000));
        if (row.in_the_gap)
            kill(receiver.pid, SIGTERM);
        const Outcome received = finish(receiver, milliseconds(60000));
        stop = true;
        relay.join();
        close(relay_listener);
        EXPECT_EQ(sent.status, 38) << sent.out;
        EXPECT_NE(sent.out.find(changed), std::string::npos) << sent.out;
        EXPECT_EQ(sent.out.find("Completed sending"), std::string::npos) << sent.out;
        EXPECT_EQ(sent.out.find("Trying again", sent.out.find("Trying again") + 1), std::string::npos)
            << "tried again after the change: " << sent.out;
        EXPECT_NE(sent.err.find("dovekite: the source " + dir / "src" + " changed while it was sent; send a copy"),
                  std::string::npos)
            << sent.err;
        if (row.in_the_gap)
            EXPECT_EQ(received.signal, SIGTERM) << received.out;
        else
            EXPECT_EQ(received.status, 1) << received.out;
        EXPECT_EQ(received.out.find("Completed recieving"), std::string::npos) << received.out;
        const std::string kept = read_file(dir / "dst");
        EXPECT_LT(kept.size(), kSize);
        EXPECT_TRUE(data.compare(0, kept.size(), kept) == 0) << "the copy kept is no prefix of the source as it was";
    }
}

// Without client authentication a receiver continues no file that was
// there before the run, but its own, made in this run, it does.
TEST(Gap, AReceiverWithoutClientAuthenticationGoesOnWithItsOwnFile)
{
    TempDir dir;
    constexpr std::size_t kSize = 24 * kMiB + 5;
    write_file(dir / "src", pattern(kSize));
    const Ends ends = across_a_gap(dir, 10 * kMiB, false, [](int) {}, "-");
    EXPECT_EQ(ends.receiver.status, 0) << ends.receiver.out;
    EXPECT_EQ(ends.sender.status, 0) << ends.sender.out;
    EXPECT_TRUE(read_file(dir / "dst") == pattern(kSize)) << "the copy differs from the source";
}

// Strangers at the peer's address cannot end a listener that retries: a
// client that speaks only TLS 1.3, one without a certificate, and one that
// sends no TLS at all each end an attempt, and the peer still gets through.
TEST(Retry, StrayHandshakesDoNotEndAListener)
{
    Scenario s = retrying(transfer("ssr", "cli", 300000));
    s.after_listening = [](const std::string&, int port, pid_t listener) {
        const std::vector<std::vector<std::string>> strangers{
            {"PEER_PRIORITY=NORMAL:-VERS-ALL:+VERS-TLS1.3"},
            {"PEER_NO_CERT=1"},
        };
        for (const auto& env : strangers) {
            SpawnOptions options;
            options.env = env;
            const Outcome stranger = run({peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"),
                                          "send", "5", "5", "5", "bye"},
                                         options);
            EXPECT_EQ(stranger.status, 3) << stranger.out;
            ASSERT_TRUE(wait_listening(port, listener));
        }
        // Not TLS at all: the listener hangs up.
        const int raw = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(send(raw, "HELLO\r\n\r\n", 9, MSG_NOSIGNAL), 9);
        pollfd gone{raw, POLLIN, 0};
        ASSERT_EQ(poll(&gone, 1, 20000), 1);
        close(raw);
        ASSERT_TRUE(wait_listening(port, listener));
    };
    s.want_listener = {0, "Connecting socket... done!\r\nTLS handshake...handshake failed GNUTLS_E_", true};
    s.want_connector = {0, "Connecting socket... done!\r\n", true};
    const PairOutcome o = run_scenario(s);
    expect_scenario(s, o);
    EXPECT_EQ(o.listener.out.find("Giving up"), std::string::npos) << o.listener.out;
    EXPECT_NE(o.listener.out.find(receiving_done_text(300000)), std::string::npos) << o.listener.out;
}

// A path that stops forwarding but keeps both sockets open: the receiver,
// which sends nothing, hears nothing from the sender (whose signs of life
// are lost too) within the silence limit, ends the attempt and listens
// again; the sender gives up its stalled attempt, and the next one ends
// with an exact copy.
TEST(Retry, ASilentPathEndsTheAttemptOnBothEnds)
{
    // More than the kernel's buffers on the way can take in, so the sender
    // is still sending when the path goes silent.
    constexpr std::size_t kSize = 200 * kMiB;
    Scenario s = retrying(transfer("ssr", "cli", kSize), "200");
    s.timeout = milliseconds(240000);
    s.want_listener = {0, "Connecting socket... done!\r\n", true};
    s.want_connector = {0, "Connecting socket... done!\r\n", true};
    int relay_port = 0;
    const int relay_listener = listen_loopback(relay_port);
    s.port = free_port();
    for (auto& arg : s.connector)
        if (arg == "{port}")
            arg = std::to_string(relay_port);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> crossed{0};
    std::thread relay(relay_with_cuts, relay_listener, s.port, std::vector<std::size_t>{5 * kMiB}, &stop, &crossed,
                      nullptr, Cut::Silence);
    const PairOutcome o = run_scenario(s);
    stop = true;
    relay.join();
    close(relay_listener);
    expect_scenario(s, o);
    EXPECT_NE(o.listener.out.find("gnutls_record_recv(): GNUTLS_E_TIMEDOUT\r\nThe peer stopped answering 0x274c\r\n"),
              std::string::npos)
        << o.listener.out;
    EXPECT_NE(o.listener.out.find(receiving_done_text(kSize)), std::string::npos) << o.listener.out;
}

// A sender that is alive but quiet (its pipe says nothing for longer than
// the receiver's silence limit) keeps the receiver waiting with its signs
// of life: one attempt, no silence taken for a dead path.
TEST(Retry, AQuietSenderIsNotTakenForASilentPath)
{
    Scenario s = retrying(transfer("ssr", "cli", 2000));
    s.connector = {"/bin/sh", "-c",
                   "(head -c 1000 {dir}/src; sleep 75; tail -c 1000 {dir}/src) | exec {dovekite} --retry 30 ccs "
                   "{certs}/srv {certs}/cli 127.0.0.1 {port} /dev/stdin"};
    s.timeout = milliseconds(150000);
    s.want_listener = {0, kPreamble + "Receiving a file of unknown size...\r\nGot EOF from peer. Received 2000 bytes "
                             "total\r\n"};
    s.want_connector = {0, sent_text(2000)};
    expect_scenario(s, run_scenario(s));
}

// A receiver whose disk fails mid-way tells the sender, which stops at once
// with the receiver's line instead of trying again against nothing.
TEST(Retry, ADiskErrorMidContentIsToldToTheSender)
{
    // A stream, whose length is not known: no space is reserved, and the
    // limit is met by a write.
    Scenario s = retrying(transfer("ssr", "cli", 20 * kMiB));
    s.connector = fed_from_pipe("{dir}", retrying_command("ccs", "{port}", "/dev/stdin"));
    s.listener_options.file_size_limit = 5 * kMiB;
    s.want_listener = {223, kPreamble + "Receiving a file of unknown size...\r\nWriteFile() failed ecode 0xdf\r\n"};
    s.want_connector = {1, kPreamble, true};
    s.want_file = holds_start_of_pattern(5 * kMiB, 20 * kMiB);
    const PairOutcome o = run_scenario(s);
    expect_scenario(s, o);
    const std::string told = "The receiver refused: WriteFile() failed ecode 0xdf\r\n";
    ASSERT_GE(o.connector.out.size(), told.size());
    EXPECT_EQ(o.connector.out.substr(o.connector.out.size() - told.size()), told) << o.connector.out;
    EXPECT_EQ(o.connector.out.find("Trying again"), std::string::npos) << o.connector.out;
}

} // namespace

namespace {

// Into a pipe (here the receiver's standard output, read by cat into
// {dir}/got): a cut goes on at the exact byte where the pipe stopped, so
// the reader gets the content once, whole, with no gap; from a regular
// file, which the sender reads again to show it, and from a stream, which
// it still keeps; and from a stream cut twice, the second time more than
// it keeps after the first, whose bytes it shows by the tags it showed or
// made before.
TEST(Retry, IntoAPipeACutGoesOnAtTheExactByte)
{
    struct Row {
        const char* name;
        bool stream;
        std::size_t size;
        std::vector<std::size_t> cuts;
    };
    const std::vector<Row> rows{
        {"PipeFile", false, 20 * kMiB + 999, {6 * kMiB}},
        {"PipeStream", true, 20 * kMiB + 999, {6 * kMiB}},
        {"PipeStreamCutTwice", true, 48 * kMiB + 999, {6 * kMiB, 30 * kMiB}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scenario s = retrying(transfer("ssr", "cli", row.size));
        s.name = row.name;
        s.listener = {"/bin/bash", "-c",
                      "set -o pipefail; {dovekite} --retry 30 ssr {certs}/srv {certs}/cli 127.0.0.1 {port} "
                      "/dev/stdout | cat > {dir}/got"};
        if (row.stream)
            s.connector = {"/bin/sh", "-c",
                           "cat {dir}/src | exec {dovekite} --retry 30 ccs {certs}/srv {certs}/cli 127.0.0.1 {port} "
                           "/dev/stdin"};
        s.timeout = milliseconds(120000);
        s.file = "got";
        s.want_listener = {0, ""};
        s.want_listener.err_has = "Resuming after ";
        s.want_listener.err_ignored = true; // its lines are there
        s.want_connector = {0, "Connecting socket... done!\r\n", true};
        const PairOutcome o = through_relay(s, row.cuts).ends;
        expect_scenario(s, o);
        std::size_t tries = 0;
        for (std::size_t at = 0; (at = o.listener.err.find("Trying again", at)) != std::string::npos; ++at)
            ++tries;
        EXPECT_EQ(tries, row.cuts.size()) << o.listener.err;
    }
}

// After a cut, a new sender process goes on into the pipe only with the
// bytes the pipe got, which the receiver checks itself: the same file goes
// on; another file, a sender that says "go on" without showing its bytes,
// and a sender that speaks only the first version of the exchange (which
// left the check to the sender) are refused, and the pipe gets nothing
// more. (The first sender streams 2 MiB and is killed once the pipe's
// reader has them all.)
TEST(Retry, IntoAPipeANewSenderMustHoldTheBytesDelivered)
{
    constexpr std::size_t kSize = 12 * kMiB + 5;
    constexpr std::size_t kFirst = 2 * kMiB;
    const std::string cannot_show =
        "The sender cannot show that its bytes are the ones the pipe got: the pipe gets nothing more\r\n";
    std::string other = pattern(kSize);
    other[kMiB / 2] ^= 1; // one bit in the first block
    struct Row {
        const char* name;
        std::string file;              // the second sender's source, for dovekite
        std::vector<std::string> lie;  // or the test peer's environment
        bool goes_on;
    };
    const std::vector<Row> rows{
        {"the same file", pattern(kSize), {}, true},
        {"another file", other, {}, false},
        {"a sender that shows nothing", "", {"PEER_ALPN=dovekite-resume/2", "PEER_PIPE_LIE=1"}, false},
        {"a sender of the first version", "", {"PEER_ALPN=dovekite-resume/1", "PEER_RESTART=2097152"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "other", row.file);
        const int port = free_port();
        Process receiver = spawn({"/bin/bash", "-c",
                                  "set -o pipefail; '" + dovekite_path() + "' --retry 30 ssr '" + cert_base("srv") +
                                      "' '" + cert_base("cli") + "' 127.0.0.1 " + std::to_string(port) +
                                      " /dev/stdout | cat > '" + dir / "got" + "'"});
        ASSERT_TRUE(wait_listening(port, receiver.pid));
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        SpawnOptions fed;
        fed.stdin_fd = feed[0];
        Process first = spawn({dovekite_path(), "ccs", cert_base("srv"), cert_base("cli"), "127.0.0.1",
                               std::to_string(port), "/dev/stdin"},
                              fed);
        close(feed[0]);
        const std::string start = pattern(kSize).substr(0, kFirst);
        EXPECT_EQ(write(feed[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
        EXPECT_TRUE(wait_for_file(dir / "got", kFirst));
        kill(first.pid, SIGKILL);
        finish(first);
        close(feed[1]);
        EXPECT_TRUE(wait_for_text(receiver.err_path, "Trying again", std::chrono::seconds(60)));
        // It says so a moment before it listens again.
        EXPECT_TRUE(wait_listening(port));
        Outcome second;
        if (row.lie.empty()) {
            second = run({dovekite_path(), "ccs", cert_base("srv"), cert_base("cli"), "127.0.0.1",
                          std::to_string(port), dir / "other"},
                         {}, milliseconds(60000));
        } else {
            SpawnOptions lying;
            lying.env = row.lie;
            second = run({peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"), "send",
                          std::to_string(kSize), std::to_string(kSize), "16384", "bye"},
                         lying, milliseconds(60000));
        }
        const Outcome received = finish(receiver, milliseconds(60000));
        const std::string got = read_file(dir / "got");
        if (row.goes_on) {
            EXPECT_EQ(second.status, 0) << second.out;
            EXPECT_EQ(received.status, 0) << received.err;
            EXPECT_NE(second.out.find("Resuming after 2097152 verified bytes"), std::string::npos) << second.out;
            EXPECT_TRUE(got == pattern(kSize)) << "the pipe got " << got.size() << " bytes, not the file";
            continue;
        }
        EXPECT_NE(second.status, 0) << second.out;
        if (row.lie.empty()) {
            EXPECT_NE(second.out.find("The receiver refused: " + cannot_show), std::string::npos) << second.out;
        }
        EXPECT_EQ(received.status, 1);
        EXPECT_NE(received.err.find(cannot_show), std::string::npos) << received.err;
        EXPECT_NE(received.err.find("dovekite: Stopped: 2097152 bytes were written into /dev/stdout\n"),
                  std::string::npos)
            << received.err;
        EXPECT_EQ(received.err.find("Completed"), std::string::npos) << received.err;
        EXPECT_TRUE(got == start) << "the pipe got " << got.size() << " bytes";
    }
}

} // namespace
