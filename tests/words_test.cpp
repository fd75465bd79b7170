// The words on standard error: each failure explained in plain words after
// its line, warnings before a listener waits, where it listens, --bind.
// Standard output stays byte for byte what it always was.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace testing_support;

struct Failure {
    const char* name;
    std::string mode;
    std::string server, client;
    bool plain_listener;            // a plain socket listens at the port (it never speaks TLS)
    std::string peer = "127.0.0.1";
    std::string want_out;           // standard output, whole ({port} filled in)
    int want_status;
    std::vector<std::string> want_err; // each in the one explaining line
};

std::string filled(std::string text, int port, const std::string& dir)
{
    for (std::size_t at = 0; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(port));
    for (std::size_t at = 0; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, dir);
    return text;
}

TEST(Words, EachFailureIsExplainedOnStandardError)
{
    const std::string srv = cert_base("srv"), cli = cert_base("cli");
    const std::string connected = "Connecting socket... done!\r\nTLS handshake...";
    const Failure rows[] = {
        {"refused", "ccr", srv, cli, false, "127.0.0.1", "Connecting socket...connect() 0x274d\r\n", 77,
         {"could not connect to 127.0.0.1 port {port}", "refused", "nobody listens there yet: start the other end"}},
        {"port in use", "ssr", srv, cli, true, "127.0.0.1", "Connecting socket...bind() 0x2740\r\n", 64,
         {"could not listen on port {port}", "in use", "another program uses that port"}},
        {"missing key", "csr", "{dir}/nosuch", cli, true, "127.0.0.1",
         connected + "gnutls_certificate_set_x509_key_file() failed\n", 1, {"{dir}/nosuch.key does not exist"}},
        {"key of another certificate", "csr", "{dir}/mixed", cli, true, "127.0.0.1",
         connected + "gnutls_certificate_set_x509_key_file() failed\n", 1,
         {"{dir}/mixed.pem and {dir}/mixed.key are not a certificate and its own private key"}},
        {"missing peer certificate", "ccr", "{dir}/nosuch", cli, true, "127.0.0.1",
         connected + "gnutls_certificate_set_x509_trust_file() failed\n", 1, {"{dir}/nosuch.pem does not exist"}},
        {"name that does not resolve", "ccr", srv, cli, false, "no-such-host.invalid",
         "Failed to parse ipv4 address\r\n", 87, {"no-such-host.invalid is not an IPv4 or IPv6 address"}},
    };
    for (const Failure& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // A certificate with the key of another one.
        try_shell("cp " + srv + ".pem " + dir / "mixed.pem" + " && cp " + cli + ".key " + dir / "mixed.key");
        int port = free_port();
        int plain = -1;
        if (row.plain_listener)
            plain = listen_loopback(port);
        const Outcome o = run({dovekite_path(), row.mode, filled(row.server, port, dir.path),
                               filled(row.client, port, dir.path), row.peer, std::to_string(port), dir / "f"});
        if (plain >= 0)
            close(plain);
        EXPECT_EQ(o.out, filled(row.want_out, port, dir.path));
        EXPECT_EQ(o.status, row.want_status);
        // One line says it all (a listener that could not listen says nothing of where).
        ASSERT_TRUE(only_own_lines(o.err)) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        for (const std::string& want : row.want_err)
            EXPECT_NE(o.err.find(filled(want, port, dir.path)), std::string::npos) << o.err;
    }
}

// A listener with something that will fail once its peer connects says so
// before it waits, and where it listens; then it waits as ever.
TEST(Words, AListenerWarnsBeforeItWaits)
{
    const std::string srv = cert_base("srv"), cli = cert_base("cli");
    struct Row {
        const char* name;
        std::string server;
        std::string file;
        std::vector<std::string> options;
        std::string want; // in the warning
    };
    const Row rows[] = {
        {"existing destination", srv, "{dir}/there", {}, "{dir}/there: the file exists; it exists: add --resume"},
        {"missing key", "{dir}/nosuch", "{dir}/f", {}, "{dir}/nosuch.key does not exist"},
        {"missing folder", srv, "{dir}/nofolder/f", {}, "the folder {dir}/nofolder does not exist"},
        // A name is the user's, and is shown without its control bytes.
        {"missing folder named with control bytes", srv, "{dir}/no\x1b[2Jfolder/f", {},
         "the folder {dir}/no\\x1b[2Jfolder does not exist"},
        {"read-only file system", srv, "{dir}/ro/f", {}, "read-only"},
        // What --resume allows is no failure.
        {"existing destination with --resume", srv, "{dir}/there", {"--resume"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "there", "precious");
        mkdir((dir / "ro").c_str(), 0755);
        const bool mounted = mount("none", (dir / "ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
        const int port = free_port();
        Command command{dovekite_path()};
        command.insert(command.end(), row.options.begin(), row.options.end());
        for (const std::string& arg : {std::string("ssr"), filled(row.server, port, dir.path), cli,
                                       std::string("127.0.0.1"), std::to_string(port),
                                       filled(row.file, port, dir.path)})
            command.push_back(arg);
        Process p = spawn(command);
        const bool listening = wait_listening(port, p.pid);
        // Where it listens is said once it listens, a moment after the port
        // is seen listening, and any warning before it: err is read once
        // that line is there (whether it came is checked below).
        const std::string where = "dovekite: Listening on 0.0.0.0:" + std::to_string(port) + " for 127.0.0.1\n";
        if (listening)
            wait_for_text(p.err_path, where, milliseconds(10000));
        const std::string err = read_file(p.err_path);
        kill(p.pid, SIGTERM);
        const Outcome o = finish(p);
        if (mounted)
            umount((dir / "ro").c_str());
        ASSERT_TRUE(listening);
        EXPECT_EQ(o.out, "Connecting socket...");
        EXPECT_EQ(o.signal, SIGTERM);
        EXPECT_EQ(read_file(dir / "there"), "precious");
        EXPECT_NE(err.find(where), std::string::npos) << err;
        EXPECT_TRUE(only_own_lines(err)) << err;
        const std::size_t warning = err.find("dovekite: warning: this run will fail once the peer connects: ");
        if (row.want.empty()) {
            EXPECT_EQ(warning, std::string::npos) << err;
            continue;
        }
        if (!mounted && std::string(row.name) == "read-only file system")
            continue; // no mount here: nothing to tell
        EXPECT_LT(warning, err.find(where)) << err;
        EXPECT_NE(err.find(filled(row.want, port, dir.path)), std::string::npos) << err;
    }
}

// --bind: the listener listens on that address alone, and the connector
// connects from its own; a listener that takes only 127.0.0.2 as its peer
// takes the connector bound there.
TEST(Words, BindChoosesTheLocalAddress)
{
    Scenario s = transfer("ssr", "cli", 100000);
    s.name = "Bind";
    s.listener = with_option(dovekite_cmd("ssr", "dst", "srv", "cli", "127.0.0.2"), {"--bind", "127.0.0.1"});
    s.connector = with_option(s.connector, {"--bind=127.0.0.2"});
    s.want_listener.err_has = "dovekite: Listening on 127.0.0.1:";
    s.after_listening = [](const std::string&, int port, pid_t) {
        // Not on every address: 127.0.0.3 is not listened on.
        sockaddr_in other{};
        other.sin_family = AF_INET;
        other.sin_port = htons(static_cast<std::uint16_t>(port));
        other.sin_addr.s_addr = htonl(0x7F000003);
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(connect(probe, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
        close(probe);
    };
    const PairOutcome o = run_scenario(s);
    expect_scenario(s, o);
    EXPECT_NE(o.listener.err.find("for 127.0.0.2\n"), std::string::npos) << o.listener.err;

    // An address that is not one, and one that is not this host's.
    const int port = free_port();
    const Outcome bad = run(with_option(dovekite_command("ssr", port, "/nonexistent/f"), {"--bind", "not-an-address"}));
    EXPECT_EQ(bad.status, 87);
    EXPECT_EQ(bad.out.rfind("dovekite: --bind: not an address: not-an-address\r\nUSAGE:", 0), 0u) << bad.out;
    const Outcome foreign = run(with_option(dovekite_command("ssr", port, "/nonexistent/f"), {"--bind", "192.0.2.1"}));
    EXPECT_EQ(foreign.out, "Connecting socket...bind() 0x2741\r\n");
    EXPECT_NE(foreign.err.find("give --bind an address of this host"), std::string::npos) << foreign.err;
}

// A sender stopped with Ctrl-C mid-stream: it says how far it came, and
// the receiver, cut off, what it kept and how to go on.
TEST(Words, BothEndsOfAStoppedTransferSayWhatTheyDid)
{
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    Scenario s;
    s.name = "stopped";
    s.listener = dovekite_cmd("ssr", "dst");
    s.connector = dovekite_cmd("ccs", "/dev/stdin");
    s.connector_options.stdin_fd = feed[0];
    s.while_running = [&](const std::string& dir, int, pid_t listener, pid_t connector) {
        close(feed[0]);
        const std::string data = pattern(100000);
        ASSERT_EQ(write(feed[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(wait_for_file(dir + "/dst", 0));
        ASSERT_TRUE(wait_drained(feed[1]));
        ASSERT_TRUE(wait_caught_up(listener, connector));
        kill(connector, SIGINT);
    };
    s.want_connector = {0, kPreamble};
    s.want_connector.signal = SIGINT;
    s.want_connector.err_has = "dovekite: Stopped after 100000 bytes were sent; the receiver keeps what it confirmed\n";
    s.want_listener = {1, kPreamble + "Receiving a file of unknown size...\r\ngnutls_record_recv(): "
                                      "GNUTLS_E_PREMATURE_TERMINATION\r\n"};
    s.want_listener.err_has = "bytes kept in ";
    s.want_file = holds_pattern(100000);
    const PairOutcome o = run_scenario(s);
    close(feed[1]);
    expect_scenario(s, o);
    EXPECT_NE(o.listener.err.find("dovekite: Stopped: 100000 bytes kept in "), std::string::npos) << o.listener.err;
    EXPECT_NE(o.listener.err.find("/dst; run the same command with --resume to go on\n"), std::string::npos)
        << o.listener.err;
}

} // namespace
