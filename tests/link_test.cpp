// The TCP link's socket options, seen from outside while a handshake waits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

// The socket's type-of-service byte as ss reports it, for the connection
// whose other end is 127.0.0.1:`port` ("dst") or whose own end is ("src").
std::string tos_of(const char* side, int port)
{
    const Outcome o = run({"/bin/sh", "-c",
                           std::string("ss -Htn --tos ") + side + " 127.0.0.1:" + std::to_string(port) +
                               " | grep -o 'tos:0x[0-9a-f]*'"});
    return o.out;
}

TEST(Link, BothRolesMarkTheirPacketsWithTypeOfService4)
{
    // A TCP client: the test listens; dovekite connects and waits in the handshake.
    int client_port = 0;
    const int listener = listen_loopback(client_port);
    TempDir dir;
    write_file(dir / "src", "x");
    Process client = spawn(dovekite_command("ccs", client_port, dir / "src"));
    pollfd pfd{listener, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_EQ(tos_of("dst", client_port), "tos:0x4\n");
    kill(client.pid, SIGKILL);
    finish(client);
    close(accepted);
    close(listener);

    // A TCP server: the accepted socket has it too.
    const int server_port = free_port();
    Process server = spawn(dovekite_command("ssr", server_port, dir / "dst"));
    ASSERT_TRUE(wait_listening(server_port, server.pid));
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server_port));
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Until dovekite has accepted, the kernel's own queue holds the connection.
    std::string tos;
    for (int i = 0; i < 200 && tos.empty(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        tos = tos_of("src", server_port);
    }
    EXPECT_EQ(tos, "tos:0x4\n");
    kill(server.pid, SIGKILL);
    finish(server);
    close(peer);
}

// The non-zero marks ss shows for the accepted connection on `port`.
std::string marks_of(int port)
{
    return run({"/bin/sh", "-c", "ss -Htn --tos state established 'sport = :" + std::to_string(port) +
                                     "' | grep -o 't[a-z]*:0x[0-9a-f]*'"})
        .out;
}

TEST(Link, IPv6AndIPv4MappedConnectionsAreMarkedToo)
{
    // A listener for an IPv6 peer, and one for a name of both families
    // (from a hosts file of its own) that an IPv4 peer reaches IPv4-mapped:
    // IPv6 traffic carries the traffic class, IPv4 the type of service.
    TempDir dir;
    write_file(dir / "hosts", "::1 bothways\n127.0.0.1 bothways\n");
    struct Row {
        const char* peer;
        int family;
        const char* marks;
    } rows[] = {{"::1", AF_INET6, "tclass:0x4\n"}, {"bothways", AF_INET, "tos:0x4\ntclass:0x4\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.peer);
        const int port = free_port();
        Command listener = dovekite_command("ssr", port, dir / "dst");
        listener[4] = row.peer;
        std::string line = "mount --bind '" + dir / "hosts" + "' /etc/hosts && exec";
        for (const auto& arg : listener)
            line += " '" + arg + "'";
        Process server = spawn({"/usr/bin/unshare", "-m", "/bin/sh", "-c", line});
        ASSERT_TRUE(wait_listening(port, server.pid));
        const int peer = socket(row.family, SOCK_STREAM, 0);
        sockaddr_in6 to6{};
        to6.sin6_family = AF_INET6;
        to6.sin6_addr = in6addr_loopback;
        to6.sin6_port = htons(static_cast<uint16_t>(port));
        sockaddr_in to4{};
        to4.sin_family = AF_INET;
        to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to4.sin_port = htons(static_cast<uint16_t>(port));
        const bool v6 = row.family == AF_INET6;
        ASSERT_EQ(connect(peer, v6 ? reinterpret_cast<sockaddr*>(&to6) : reinterpret_cast<sockaddr*>(&to4),
                          v6 ? sizeof to6 : sizeof to4),
                  0);
        std::string marks;
        for (int i = 0; i < 200 && marks.empty(); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            marks = marks_of(port);
        }
        EXPECT_EQ(marks, row.marks);
        kill(server.pid, SIGKILL);
        finish(server);
        close(peer);
    }
}

} // namespace
