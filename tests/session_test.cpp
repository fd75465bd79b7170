// The TCP link and the TLS handshake between two instances over 127.0.0.1.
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

const std::string kConnected = "Connecting socket... done!\r\nTLS handshake...";

struct HandshakeRow {
    const char* name;
    // Base names given to each instance: server base, client base.
    std::string listener_server, listener_client, connector_server, connector_client;
    std::string want_listener_out, want_connector_out; // prefixes, when set
    int want_listener, want_connector;
};

// The listener is TCP server, TLS server and receiver; the connector sends.
TEST(Handshake, PinnedCertificatesDecide)
{
    const std::string verify_failed = kConnected + "handshake failed GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR\r\n";
    const HandshakeRow rows[] = {
        {"mutual authentication", "srv", "cli", "srv", "cli", "", "", 0, 0},
        {"no client authentication", "srv", "-", "srv", "-", "", "", 0, 0},
        // The server names no client; the client's credentials load but are never asked for.
        {"client credentials unused", "srv", "-", "srv", "cli", "", "", 0, 0},
        // A certificate signed by the pinned one passes, though its signer is no CA.
        {"server presents a child of the pinned", "child", "cli", "srv", "cli", "", "", 0, 0},
        {"server demands a certificate the client lacks", "srv", "cli", "srv", "-",
         kConnected + "handshake failed GNUTLS_E_NO_CERTIFICATE_FOUND\r\n", kConnected + "handshake failed ", 1, 1},
        {"client pins another server", "srv", "cli", "other", "cli", "", verify_failed, 1, 1},
        {"server pins another client", "srv", "other", "srv", "cli", verify_failed, "", 1, 1},
        {"trust file with two certificates", "srv", "two", "srv", "cli",
         kConnected + "gnutls_certificate_set_x509_trust_file() failed\n", "", 1, 1},
        {"missing key file", "srv", "cli", "srv", "missing",
         "", kConnected + "gnutls_certificate_set_x509_key_file() failed\n", 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "src", "hello");
        auto base = [&](const std::string& name) {
            return name == "-" ? name : name == "missing" ? dir / "missing" : cert_base(name);
        };
        const int port = free_port();
        const PairOutcome o = run_pair(
            {dovekite_path(), "ssr", base(row.listener_server), base(row.listener_client), "127.0.0.1",
             std::to_string(port), dir / "dst"},
            {dovekite_path(), "ccs", base(row.connector_server), base(row.connector_client), "127.0.0.1",
             std::to_string(port), dir / "src"},
            port);
        EXPECT_EQ(o.listener.status, row.want_listener) << o.listener.out;
        EXPECT_EQ(o.connector.status, row.want_connector) << o.connector.out;
        EXPECT_EQ(o.listener.out.rfind(row.want_listener_out, 0), 0u) << o.listener.out;
        EXPECT_EQ(o.connector.out.rfind(row.want_connector_out, 0), 0u) << o.connector.out;
        EXPECT_EQ(file_exists(dir / "dst"), row.want_listener == 0);
        if (row.want_connector_out == verify_failed || row.want_listener_out == verify_failed) {
            // The library's report follows: one line of its fixed phrases.
            const std::string& out = row.want_connector_out == verify_failed ? o.connector.out : o.listener.out;
            EXPECT_NE(out.find("The certificate is NOT trusted.", verify_failed.size()), std::string::npos) << out;
            EXPECT_EQ(out.back(), '\n');
        }
    }
}

TEST(Link, ConnectionFromAnotherAddressIsRefusedAndThePeerStillGetsThrough)
{
    TempDir dir;
    const std::string data = pattern(1000);
    write_file(dir / "src", data);
    const int port = free_port();
    Process listener = spawn(dovekite_command("ssr", port, dir / "dst"));
    ASSERT_TRUE(wait_listening(port, listener.pid));

    // A stranger at 127.0.0.2 is accepted by TCP, then closed at once.
    const int stranger = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    pollfd pfd{stranger, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    char byte;
    EXPECT_LE(recv(stranger, &byte, 1, 0), 0); // closed, nothing sent
    close(stranger);

    const Outcome sender = run(dovekite_command("ccs", port, dir / "src"));
    const Outcome receiver = finish(listener);
    EXPECT_EQ(sender.status, 0) << sender.out;
    EXPECT_EQ(receiver.status, 0);
    EXPECT_EQ(receiver.out, "Connecting socket...\r\ngot connection from non-peer!\r\n done!\r\nTLS handshake... "
                            "done!\r\n\r\nExpecting 1000 bytes...\r\nCompleted recieving the file, got all 1000 "
                            "bytes\r\n");
    EXPECT_EQ(read_file(dir / "dst"), data);
}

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
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int client_port = ntohs(a.sin_port);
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
