// The command line, checked against the built command: texts byte for byte
// and exit statuses, before any network activity.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace testing_support;

const std::string kUsage =
    "USAGE:\r\n"
    "\tdovekite ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT {FILE|-} [cmd [args [...]]]\r\n"
    "\r\n"
    "\tABC\r\n"
    "\t\tA = tcp socket \"s\"erver or \"c\"lient\r\n"
    "\t\tB = tls handshake  \"s\"erver or \"c\"lient\r\n"
    "\t\tC = \"s\"end or \"r\"ecieve\r\n"
    "\r\n"
    "\tSERVER_CERT_KEY\r\n"
    "\t\t the certificate/key file for the TLS server instance e.g potato = \"potato.key\" (private key) and "
    "\"potato.pem\" public certificate, only the TLS server needs private key\r\n"
    "\r\n"
    "\tCLIENT_CERT_KEY\r\n"
    "\t\tthe certicate/key of the TLS client e.g. garlic = \"garlic.pem\", only the TLS client needs private key "
    "if you do not want client authentication this can be replaced with a dash \"-\" (no quotes) to not use "
    "client certificates for this transfer (dash must be given on both server and client)\r\n"
    "\r\n"
    "\tIf - is given as a file name, it will execute cmd and read it as a pipe IT WILL NOT READ FROM STDIN LIKE "
    "MANY OTHER PROGRAMS RUN WITH \"-\"!\r\n";

// --help: the usage text with the options in its synopsis and FILE's
// forms in place of the paragraph on "-", then the options.
std::string help_text()
{
    std::string help = kUsage;
    help.replace(0, help.find("\r\n\r\n"),
                 "USAGE:\r\n\tdovekite [OPTION...] ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT FILE");
    help.erase(help.find("\tIf - is given"));
    return help +
           "\tFILE\r\n"
           "\t\tsending: the file to send; a pipe is sent as /dev/stdin (or a named pipe), its length unknown; "
           "\"-\" is refused here, and no command is ever run\r\n"
           "\t\treceiving: the new file to create, or a pipe to write into (a FIFO, /dev/null, /dev/stdout as a pipe)\r\n"
           "\r\n"
           "OPTIONS, before ABC:\r\n"
           "\t--resume\treceiving: continue an existing FILE from the part verified equal to the source\r\n"
           "\t--limit RATE\tat most RATE bytes (not bits) per second; K, M, G: times 1024, 1024^2, 1024^3; "
           "decimals allowed (1.5M); 0: no limit\r\n"
           "\t--bind ADDRESS\tlisten on, or connect from, this address of this host only\r\n"
           "\t--verify\treceiving: before success, read the copy back past the cache and compare it with what "
           "arrived\r\n"
           "\t--retry SECONDS\tafter a failure another attempt may cure (a broken or refused connection, a "
           "timeout), start again, resuming, until SECONDS pass in which nothing moved; a receiver resumes\r\n"
           "\t--help\t\tthis text\r\n"
           "\t--version\tthe version\r\n";
}

// An option refused with one line naming it, then the usage text.
std::string refused_option(const std::string& line) { return "dovekite: " + line + "\r\n" + kUsage; }

const std::string kBadAddress = "Failed to parse ipv4 address\r\n";
const std::string kBadPort = "bad port number!\r\n";
const std::string kTooMany = "you have given too many arguments!\r\n";

struct Row {
    const char* name;
    std::vector<std::string> args; // after the command itself
    std::string want_out;
    int want_status;
};

// A receiver with one argument too many gets past the address and port checks
// and stops at the argument count: so that text shows a port was accepted.
std::vector<std::string> receiver_with_port(const std::string& port)
{
    return {"ssr", "srv", "cli", "127.0.0.1", port, "out", "extra"};
}

std::vector<std::string> receiver_with_port_and_peer(const std::string& port, const std::string& peer)
{
    std::vector<std::string> args = receiver_with_port(port);
    args[3] = peer;
    return args;
}

TEST(CommandLine, TextsAndStatuses)
{
    TempDir dir;
    write_file(dir / "src", "data");
    const Row rows[] = {
        {"no arguments", {}, kUsage, 87},
        {"five arguments", {"ssr", "a", "b", "127.0.0.1", "1"}, kUsage, 87},
        {"capital mode", {"SSR", "a", "b", "127.0.0.1", "1", "f"}, kUsage, 87},
        {"two letters", {"ss", "a", "b", "127.0.0.1", "1", "f"}, kUsage, 87},
        {"four letters", {"sssr", "a", "b", "127.0.0.1", "1", "f"}, kUsage, 87},
        {"bad first letter", {"xsr", "a", "b", "127.0.0.1", "1", "f"}, kUsage, 87},
        {"bad second letter", {"srr", "a", "b", "127.0.0.1", "1", "f"}, kUsage, 87},
        {"bad third letter", {"ssc", "a", "b", "127.0.0.1", "1", "f"}, kUsage, 87},
        // A bad mode hides a bad address.
        {"bad mode and address", {"ssx", "a", "b", "nowhere", "1", "f"}, kUsage, 87},
        {"address 0.0.0.0", {"ssr", "a", "b", "0.0.0.0", "1", "f"}, kBadAddress, 87},
        {"broadcast address", {"ssr", "a", "b", "255.255.255.255", "1", "f"}, kBadAddress, 87},
        {"address text", {"ssr", "a", "b", "peer.example", "1", "f"}, kBadAddress, 87},
        {"empty address", {"ssr", "a", "b", "", "1", "f"}, kBadAddress, 87},
        // A bad address hides a bad port, and both hide too many arguments.
        {"bad address and port", {"ssr", "a", "b", "nowhere", "x", "f", "g"}, kBadAddress, 87},
        {"port 65536", {"ssr", "a", "b", "127.0.0.1", "65536", "f", "g"}, kBadPort, 87},
        {"port 80x", {"ssr", "a", "b", "127.0.0.1", "80x", "f"}, kBadPort, 87},
        {"port -1", {"ssr", "a", "b", "127.0.0.1", "-1", "f"}, kBadPort, 87},
        {"port 0x10000", {"ssr", "a", "b", "127.0.0.1", "0x10000", "f"}, kBadPort, 87},
        {"port 0", receiver_with_port("0"), kTooMany, 87},
        {"empty port", receiver_with_port(""), kTooMany, 87},
        {"port 65535", receiver_with_port("65535"), kTooMany, 87},
        {"port 0xffff", receiver_with_port("0xffff"), kTooMany, 87},
        {"octal port", receiver_with_port("010"), kTooMany, 87},
        {"port with blank", receiver_with_port(" 8"), kTooMany, 87},
        {"port with plus", receiver_with_port("+8"), kTooMany, 87},
        {"port -0", receiver_with_port("-0"), kTooMany, 87},
        {"pipe source", {"ccs", "a", "b", "127.0.0.1", "1", "-", "cmd", "arg"},
         "Pipe sources are not implemented on Windows\r\n", 120},
        // A port check failure comes before the pipe-source refusal.
        {"pipe source, bad port", {"ccs", "a", "b", "127.0.0.1", "x", "-"}, kBadPort, 87},
        {"missing source", {"ccs", "a", "b", "127.0.0.1", "1", dir / "none"}, "CreateFile() failed ecode 0x2\r\n", 2},
        {"source in a missing folder", {"ccs", "a", "b", "127.0.0.1", "1", dir / "no/none"},
         "CreateFile() failed ecode 0x3\r\n", 3},
        {"source is a folder", {"ccs", "a", "b", "127.0.0.1", "1", dir.path}, "CreateFile() failed ecode 0x5\r\n", 5},
        // A sender given more than its file (several files, say) refuses them
        // as a receiver does, once the source is open.
        {"sender with two files", {"ccs", "a", "b", "127.0.0.1", "1", dir / "src", dir / "src"}, kTooMany, 87},
        {"sender with a missing file and another", {"ccs", "a", "b", "127.0.0.1", "1", dir / "none", dir / "src"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        // Options come before the mode; one that is not known is a usage error.
        {"unknown option", {"--resum", "ssr", "a", "b", "127.0.0.1", "1", "f"}, refused_option("unknown option --resum"),
         87},
        // After it, "--resume" is an ordinary argument: here the server's base name.
        {"option after the mode", {"ssr", "--resume", "a", "b", "1", "f"}, kBadAddress, 87},
        {"options alone", {"--resume"}, kUsage, 87},
        {"resume, then the usual checks", {"--resume", "ssr", "a", "b", "nowhere", "1", "f"}, kBadAddress, 87},
        {"resume, receiver", {"--resume", "ssr", "a", "b", "127.0.0.1", "1", "f", "g"}, kTooMany, 87},
        {"resume, sender", {"--resume", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        // A pipe has nothing to read back; a sender leaves it to the receiver.
        {"verify into a pipe", {"--verify", "ssr", "a", "b", "127.0.0.1", "1", "/dev/null"},
         refused_option("--verify: /dev/null is a pipe, which has nothing to read back"), 87},
        {"verify, sender", {"--verify", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        // Addresses: IPv4 as inet_addr reads it, IPv6, or a host name.
        {"unspecified IPv6", {"ssr", "a", "b", "::", "1", "f"}, kBadAddress, 87},
        {"IPv6 text", {"ssr", "a", "b", "1::2::3", "1", "f"}, kBadAddress, 87},
        {"numbers too large", {"ssr", "a", "b", "256.0.0.1", "1", "f"}, kBadAddress, 87},
        {"five numbers", {"ssr", "a", "b", "1.2.3.4.5", "1", "f"}, kBadAddress, 87},
        {"name that does not resolve", {"ssr", "a", "b", "nowhere.invalid", "1", "f"}, kBadAddress, 87},
        {"IPv6 address", receiver_with_port_and_peer("1", "::1"), kTooMany, 87},
        {"IPv4 in odd form", receiver_with_port_and_peer("1", "0x7f.1"), kTooMany, 87},
        {"host name", receiver_with_port_and_peer("1", "localhost"), kTooMany, 87},
        // The rate limit, in bytes per second.
        {"limit", {"--limit", "20M", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        {"limit with =", {"--limit=512k", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        {"limit 0", {"--limit", "0", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        {"limit with decimals", {"--limit", "1.5M", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        {"limit in bits", {"--limit", "20Mbit", "ccs", "a", "b", "127.0.0.1", "1", "f"},
         refused_option("--limit: not a rate: 20Mbit"), 87},
        {"limit in MB", {"--limit=5MB", "ccs", "a", "b", "127.0.0.1", "1", "f"},
         refused_option("--limit: not a rate: 5MB"), 87},
        {"negative limit", {"--limit", "-1", "ccs", "a", "b", "127.0.0.1", "1", "f"},
         refused_option("--limit: not a rate: -1"), 87},
        {"limit without decimals after the point", {"--limit", "1.M", "ccs", "a", "b", "127.0.0.1", "1", "f"},
         refused_option("--limit: not a rate: 1.M"), 87},
        {"limit too large", {"--limit", "99999999999G", "ccs", "a", "b", "127.0.0.1", "1", "f"},
         refused_option("--limit: not a rate: 99999999999G"), 87},
        {"limit without a rate", {"--limit"}, refused_option("--limit: no rate given"), 87},
        // Retrying: whole seconds.
        {"retry", {"--retry", "60", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        {"retry with =", {"--retry=0", "ccs", "a", "b", "127.0.0.1", "1", dir / "none"},
         "CreateFile() failed ecode 0x2\r\n", 2},
        {"retry in minutes", {"--retry", "5m", "ccs", "a", "b", "127.0.0.1", "1", "f"},
         refused_option("--retry: not a number of seconds: 5m"), 87},
        {"retry without seconds", {"--retry"}, refused_option("--retry: no number of seconds given"), 87},
        // Finding the options.
        {"help", {"--help"}, help_text(), 0},
        {"version", {"--version"}, "dovekite 0.1.0\r\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{dovekite_path()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome o = run(args);
        EXPECT_EQ(o.out, row.want_out);
        EXPECT_EQ(o.status, row.want_status);
        // A refusal is explained, on a line of its own; help and version say nothing there.
        if (row.want_status == 0)
            EXPECT_EQ(o.err, "");
        else
            EXPECT_TRUE(o.err.rfind("dovekite: ", 0) == 0 && only_own_lines(o.err)) << o.err;
    }
    EXPECT_EQ(kUsage.size(), 869u);
}

TEST(CommandLine, ValidModesReachTheNetwork)
{
    // Every combination of the letters is valid; a TCP client with no server
    // is refused at once (WSAECONNREFUSED, 10061, exit status 77).
    TempDir dir;
    write_file(dir / "src", "data");
    const int port = free_port();
    for (const char* mode : {"ccs", "ccr", "csr", "css"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{dovekite_path(), mode, "a", "b", "127.0.0.1", std::to_string(port),
                                      dir / "src"};
        const Outcome o = run(args);
        EXPECT_EQ(o.out, "Connecting socket...connect() 0x274d\r\n");
        EXPECT_EQ(o.status, 77);
    }
}

TEST(CommandLine, RunsAtIdlePriority)
{
    TempDir dir;
    const int port = free_port();
    Process p = spawn({dovekite_path(), "ssr", "a", "b", "127.0.0.1", std::to_string(port), dir / "out"});
    ASSERT_TRUE(wait_listening(port, p.pid));
    const std::string stat = read_file("/proc/" + std::to_string(p.pid) + "/stat");
    kill(p.pid, SIGTERM);
    finish(p);
    // Field 19 of /proc/PID/stat is the nice value; the command name (field 2) has no blanks here.
    std::istringstream fields(stat);
    std::string field;
    for (int i = 0; i < 19; ++i)
        fields >> field;
    EXPECT_EQ(field, "19");
}

} // namespace
