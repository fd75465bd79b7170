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

} // namespace
