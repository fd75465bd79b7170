// A relay of the tests' own between two instances that cuts the connection
// or flips a byte at points spread over the stream. Whatever happens, the
// outcomes must stay honest: nothing hangs or dies by a signal, and since
// every fault lands before the sender's closure alert is whole, neither end
// may report success.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

enum class Fault { Fin, Reset, Flip };

struct Relay {
    int listener = -1;
    int port = 0;
    std::thread thread;
};

int listen_loopback(int& port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

void reset(int s)
{
    const linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(s);
}

// Forwards between the connector and the listener at `target_port`; at byte
// `at` of the connector's direction it applies `fault`. Gives up after 20 s.
// Counts the bytes it forwarded in the connector's direction, and tells
// whether the stream was long enough for the fault to happen.
void relay_once(int listener, int target_port, Fault fault, std::size_t at, std::size_t* forwarded_out,
                bool* applied)
{
    pollfd lp{listener, POLLIN, 0};
    if (poll(&lp, 1, 20000) != 1)
        return;
    const int a = accept(listener, nullptr, nullptr);
    const int b = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(target_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (a < 0 || connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(a);
        close(b);
        return;
    }
    std::size_t& forwarded = *forwarded_out;
    forwarded = 0;
    bool flipped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[65536];
    bool a_open = true, b_open = true;
    while ((a_open || b_open) && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? a : b, to_fd = i == 0 ? b : a;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                shutdown(to_fd, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
                continue;
            }
            if (i == 0 && forwarded + static_cast<std::size_t>(n) > at) {
                const std::size_t keep = at - forwarded;
                if (fault == Fault::Flip && !flipped) {
                    buf[keep] ^= 0x20;
                    flipped = true;
                    *applied = true;
                } else if (fault != Fault::Flip) {
                    *applied = true;
                    send(to_fd, buf, keep, MSG_NOSIGNAL);
                    if (fault == Fault::Fin) {
                        close(a);
                        close(b);
                    } else {
                        reset(a);
                        reset(b);
                    }
                    return;
                }
            }
            if (i == 0)
                forwarded += static_cast<std::size_t>(n);
            send(to_fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    }
    close(a);
    close(b);
}

struct RunResult {
    Outcome sender, receiver;
    std::size_t forwarded = 0;
    bool applied = false;
};

RunResult relay_transfer(const TempDir& dir, Fault fault, std::size_t at)
{
    const int target = free_port();
    int relay_port = 0;
    const int relay_listener = listen_loopback(relay_port);
    RunResult result;
    Process receiver = spawn(dovekite_command("ssr", target, dir / "dst"));
    if (!wait_listening(target, receiver.pid)) {
        close(relay_listener);
        result.receiver = finish(receiver, milliseconds(0));
        ADD_FAILURE() << "receiver did not listen";
        return result;
    }
    std::thread relay(relay_once, relay_listener, target, fault, at, &result.forwarded, &result.applied);
    Process sender = spawn(dovekite_command("ccs", relay_port, dir / "src"));
    result.sender = finish(sender);
    result.receiver = finish(receiver);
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
    std::size_t total = 0;
    {
        TempDir dir;
        write_file(dir / "src", data);
        const RunResult clean = relay_transfer(dir, Fault::Flip, ~std::size_t{0});
        ASSERT_EQ(clean.sender.status, 0) << clean.sender.out;
        ASSERT_EQ(clean.receiver.status, 0) << clean.receiver.out;
        total = clean.forwarded;
        ASSERT_GT(total, data.size());
    }
    const std::size_t points[] = {10,          300,         1500,       2500,       total / 4, total / 2,
                                  total - 400, total - 32,  total - 31, total - 10, total - 1};
    for (Fault fault : {Fault::Fin, Fault::Reset, Fault::Flip}) {
        for (std::size_t at : points) {
            SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at " + std::to_string(at) + " of " +
                         std::to_string(total));
            TempDir dir;
            write_file(dir / "src", data);
            const RunResult r = relay_transfer(dir, fault, at);
            EXPECT_FALSE(r.sender.timed_out || r.receiver.timed_out);
            EXPECT_EQ(r.sender.signal, 0);
            EXPECT_EQ(r.receiver.signal, 0);
            if (r.applied) {
                // Every one of these faults lands before the sender's alert is whole.
                EXPECT_NE(r.receiver.status, 0) << r.receiver.out;
                EXPECT_NE(r.sender.status, 0) << r.sender.out;
            } else {
                // This run's stream ended before the point: an untouched transfer.
                EXPECT_EQ(r.receiver.status, 0) << r.receiver.out;
                EXPECT_EQ(r.sender.status, 0) << r.sender.out;
                EXPECT_TRUE(read_file(dir / "dst") == data);
            }
        }
    }
}

} // namespace
