// What surrounds a transfer: dovekite-keygen's pairs and the progress meter.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

TEST(Keygen, PairsWorkWithThePinnedHandshake)
{
    TempDir dir;
    const Outcome a = run({keygen_path(), dir / "alice", "2"});
    const Outcome b = run({keygen_path(), dir / "bob"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    struct stat st {};
    ASSERT_EQ(stat((dir / "alice.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The fingerprint it prints is the certificate's SHA-256 digest.
    const Outcome fp = run({"/bin/sh", "-c", "openssl x509 -noout -fingerprint -sha256 -in '" + dir / "alice.pem" +
                                                 "' | cut -d= -f2"});
    ASSERT_EQ(fp.status, 0);
    EXPECT_NE(a.out.find(fp.out.substr(0, 95)), std::string::npos) << a.out << " vs " << fp.out;
    EXPECT_NE(a.out.find("CN=alice"), std::string::npos);

    const std::string data = pattern(70000);
    write_file(dir / "src", data);
    const int port = free_port();
    const PairOutcome o = run_pair(
        {dovekite_path(), "ssr", dir / "alice", dir / "bob", "127.0.0.1", std::to_string(port), dir / "dst"},
        {dovekite_path(), "ccs", dir / "alice", dir / "bob", "127.0.0.1", std::to_string(port), dir / "src"}, port);
    EXPECT_EQ(o.listener.status, 0) << o.listener.out;
    EXPECT_EQ(o.connector.status, 0) << o.connector.out;
    EXPECT_TRUE(read_file(dir / "dst") == data);
}

TEST(Keygen, NeverOverwritesAndWritesNeitherFile)
{
    TempDir dir;
    struct Row {
        const char* existing;
        const char* absent;
    } rows[] = {{"x.pem", "x.key"}, {"y.key", "y.pem"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.existing);
        write_file(dir / row.existing, "mine");
        const std::string name = std::string(row.existing).substr(0, 1);
        const Outcome o = run({keygen_path(), dir / name});
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find("exists"), std::string::npos) << o.err;
        EXPECT_EQ(read_file(dir / row.existing), "mine");
        EXPECT_FALSE(file_exists(dir / row.absent));
    }
    EXPECT_NE(run({keygen_path()}).status, 0);
    EXPECT_NE(run({keygen_path(), dir / "z", "ten"}).status, 0);
    EXPECT_FALSE(file_exists(dir / "z.key"));
}

// Reads everything written to the pty until every writer has closed it.
std::string read_pty(int master)
{
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO: the last writer has gone
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(Progress, DrawnOnATerminalOnly)
{
    TempDir dir;
    const std::string data = pattern(4 * 1024 * 1024);
    write_file(dir / "src", data);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string meter;
    std::thread reader([&] { meter = read_pty(master); });
    const int port = free_port();
    SpawnOptions on_terminal;
    on_terminal.stderr_fd = slave;
    Process receiver = spawn({dovekite_path(), "ssr", cert_base("srv"), cert_base("cli"), "127.0.0.1",
                              std::to_string(port), dir / "dst"});
    ASSERT_TRUE(wait_listening(port, milliseconds(10000), receiver.pid));
    Process sender = spawn({dovekite_path(), "ccs", cert_base("srv"), cert_base("cli"), "127.0.0.1",
                            std::to_string(port), dir / "src"},
                           on_terminal);
    close(slave);
    const Outcome s = finish(sender);
    const Outcome r = finish(receiver);
    reader.join();
    close(master);

    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(r.status, 0);
    // The terminal's end: redrawn in place, then one closing line with the total.
    EXPECT_EQ(meter.rfind("\r", 0), 0u) << meter;
    EXPECT_NE(meter.find("4.0 MiB / 4.0 MiB  100.0%"), std::string::npos) << meter;
    EXPECT_NE(meter.find("4.0 MiB (4194304 bytes) in "), std::string::npos) << meter;
    EXPECT_NE(meter.find("average"), std::string::npos) << meter;
    EXPECT_EQ(meter.back(), '\n');
    // Standard output is exactly what it is without a terminal; the other
    // end, whose standard error is a file, wrote nothing there.
    EXPECT_EQ(s.out, "Connecting socket... done!\r\nTLS handshake... done!\r\n\r\nCompleted sending the file, sent "
                     "all 4194304 bytes\r\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
