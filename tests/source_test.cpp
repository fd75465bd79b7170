// Sources of unknown length (pipes, FIFOs) are streamed up to their end;
// a regular file keeps its real length however it is named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

// Both ends print exactly this before any line about the file, and the tests compare whole
// outputs, so one extra or missing line fails them.
const std::string kPreamble = "Connecting socket... done!\r\nTLS handshake... done!\r\n\r\n";

struct Streamed {
    Outcome sender, receiver;
    std::string copy;
};

// A receiver listening, a sender of `source` connecting, with `options` for the sender.
Streamed transfer(const TempDir& dir, const std::string& source, const SpawnOptions& options,
                  const std::function<void()>& feed = {})
{
    const int port = free_port();
    // The receiver has to be listening before the sender starts, because the sender is the side
    // that connects.
    Process receiver = spawn(dovekite_command("ssr", port, dir / "dst"));
    Streamed s;
    if (!wait_listening(port, receiver.pid)) {
        s.receiver = finish(receiver, milliseconds(0));
        ADD_FAILURE() << "receiver did not listen: " << s.receiver.out;
        return s;
    }
    Process sender = spawn(dovekite_command("ccs", port, source), options);
    std::thread feeder;
    // The feed needs its own thread: opening a FIFO for writing blocks until a reader opens it,
    // and writing to a full pipe blocks until the sender drains it. It starts after the spawn, so
    // it may close descriptors the sender was given.
    if (feed)
        feeder = std::thread(feed);
    s.sender = finish(sender);
    s.receiver = finish(receiver);
    if (feeder.joinable())
        feeder.join();
    s.copy = read_file(dir / "dst");
    return s;
}

void expect_streamed(const Streamed& s, const std::string& data)
{
    // The expected count comes from the data itself: 3 * 1024 * 1024 + 11 bytes must be reported
    // as 3145739 by both ends.
    const std::string n = std::to_string(data.size());
    EXPECT_EQ(s.sender.status, 0) << s.sender.out;
    EXPECT_EQ(s.receiver.status, 0) << s.receiver.out;
    EXPECT_EQ(s.sender.out, kPreamble + "Completed sending the file, sent all " + n + " bytes\r\n");
    EXPECT_EQ(s.receiver.out, kPreamble + "Receiving a file of unknown size...\r\nGot EOF from peer. Received " + n +
                                  " bytes total\r\n");
    // Comparing inside EXPECT_TRUE keeps megabytes of data out of the failure message.
    EXPECT_TRUE(s.copy == data) << "copy differs: " << s.copy.size() << " bytes";
}

void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so each round resumes at `done`. An error ends
        // the loop early, and the short copy then fails the caller's comparison.
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

TEST(StreamSource, PipeOnStandardInput)
{
    TempDir dir;
    const std::string data = pattern(3 * 1024 * 1024 + 11);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SpawnOptions options;
    options.stdin_fd = fds[0];
    const Streamed s = transfer(dir, "/dev/stdin", options, [&] {
        close(fds[0]);
        write_all(fds[1], data);
        // A pipe's reader sees the end only once its write ends are closed; left open, this one
        // would keep the sender waiting.
        close(fds[1]);
    });
    expect_streamed(s, data);
}

TEST(StreamSource, NamedFifo)
{
    TempDir dir;
    const std::string data = pattern(1024 * 1024 + 3);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const Streamed s = transfer(dir, dir / "fifo", {}, [&] {
        const int fd = open((dir / "fifo").c_str(), O_WRONLY);
        write_all(fd, data);
        close(fd);
    });
    expect_streamed(s, data);
}

TEST(StreamSource, WriterKilledMidStreamEndsTheInput)
{
    // The pipe just ends: what was written before the writer died arrives.
    TempDir dir;
    const std::string data = pattern(300000);
    write_file(dir / "part", data);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The shell kills itself only after cat has written all 300000 bytes, so the full data is
    // still expected.
    Process writer = spawn({"/bin/sh", "-c", "cat '" + dir / "part" + "' > '" + dir / "fifo" + "'; kill -KILL $$"});
    const Streamed s = transfer(dir, dir / "fifo", {});
    const Outcome w = finish(writer);
    EXPECT_EQ(w.signal, SIGKILL);
    expect_streamed(s, data);
}

TEST(StreamSource, RegularFileOnStandardInputKeepsItsLength)
{
    TempDir dir;
    const std::string data = pattern(50000);
    write_file(dir / "src", data);
    SpawnOptions options;
    options.stdin_path = dir / "src";
    const Streamed s = transfer(dir, "/dev/stdin", options);
    EXPECT_EQ(s.sender.status, 0);
    EXPECT_EQ(s.receiver.status, 0);
    // The name is /dev/stdin as in the pipe test, yet the receiver must announce 50000 bytes up
    // front, so expect_streamed does not fit here.
    EXPECT_EQ(s.receiver.out,
              kPreamble + "Expecting 50000 bytes...\r\nCompleted recieving the file, got all 50000 bytes\r\n");
    EXPECT_TRUE(s.copy == data);
}

} // namespace
