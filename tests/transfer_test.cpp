// Whole transfers: between two instances, and against a GnuTLS peer of the
// tests' own that speaks the stream format and misbehaves on purpose.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace testing_support;

const std::string kPreamble = "Connecting socket... done!\r\nTLS handshake... done!\r\n\r\n";

std::string sent_text(unsigned long long n)
{
    return kPreamble + "Completed sending the file, sent all " + std::to_string(n) + " bytes\r\n";
}

std::string received_text(unsigned long long n)
{
    if (n == 0)
        return kPreamble + "Receiving a file of unknown size...\r\nGot EOF from peer. Received 0 bytes total\r\n";
    return kPreamble + "Expecting " + std::to_string(n) + " bytes...\r\nCompleted recieving the file, got all " +
           std::to_string(n) + " bytes\r\n";
}

struct TransferRow {
    const char* listener_mode; // the connector takes the other letter of each pair
    const char* client_base;   // "cli", or "-" for no client authentication
    std::size_t size;
};

std::string complement(const std::string& mode)
{
    std::string other = mode;
    other[0] = mode[0] == 's' ? 'c' : 's';
    other[1] = mode[1] == 's' ? 'c' : 's';
    other[2] = mode[2] == 's' ? 'r' : 's';
    return other;
}

// The TCP role, the TLS role and the direction are independent; sizes around
// the chunk of 16383 bytes and the empty file ride along.
TEST(Transfer, CompleteBetweenTwoInstances)
{
    const TransferRow rows[] = {
        {"ssr", "cli", 16384},  {"sss", "cli", 16383},  {"scr", "cli", 1},
        {"scs", "cli", 16385},  {"ssr", "-", 0},        {"sss", "-", 3 * 1024 * 1024 + 7},
        {"scr", "-", 100000},   {"scs", "-", 0},
    };
    for (const auto& row : rows) {
        const std::string connector_mode = complement(row.listener_mode);
        SCOPED_TRACE(std::string(row.listener_mode) + "/" + connector_mode + " " + row.client_base + " " +
                     std::to_string(row.size));
        TempDir dir;
        const std::string data = pattern(row.size);
        write_file(dir / "src", data);
        const bool listener_sends = row.listener_mode[2] == 's';
        const std::string client = row.client_base == std::string("-") ? "-" : cert_base("cli");
        const int port = free_port();
        auto args = [&](const std::string& mode, bool sends) {
            return std::vector<std::string>{dovekite_path(), mode, cert_base("srv"), client, "127.0.0.1",
                                            std::to_string(port), sends ? dir / "src" : dir / "dst"};
        };
        const PairOutcome o =
            run_pair(args(row.listener_mode, listener_sends), args(connector_mode, !listener_sends), port);
        const Outcome& sender = listener_sends ? o.listener : o.connector;
        const Outcome& receiver = listener_sends ? o.connector : o.listener;
        EXPECT_EQ(sender.status, 0) << sender.out;
        EXPECT_EQ(receiver.status, 0) << receiver.out;
        EXPECT_EQ(sender.out, sent_text(row.size));
        EXPECT_EQ(receiver.out, received_text(row.size));
        EXPECT_TRUE(read_file(dir / "dst") == data) << "copy differs";
        EXPECT_EQ(sender.err + receiver.err, "");
    }
}

TEST(Transfer, ExistingDestinationIsNeverTouched)
{
    TempDir dir;
    write_file(dir / "src", pattern(200000));
    write_file(dir / "dst", "precious");
    const int port = free_port();
    const PairOutcome o = run_pair(
        dovekite_command("ssr", port, dir / "dst"),
        dovekite_command("ccs", port, dir / "src"),
        port);
    EXPECT_EQ(o.listener.out, kPreamble + "Expecting 200000 bytes...\r\nCreateFile() failed ecode 0x50\r\n");
    EXPECT_EQ(o.listener.status, 80);
    EXPECT_NE(o.connector.status, 0) << o.connector.out;
    EXPECT_EQ(o.connector.signal, 0);
    EXPECT_EQ(read_file(dir / "dst"), "precious");
}

TEST(Transfer, WithoutStandardOutputTextsGoNowhereElse)
{
    // Started with standard output closed, the receiver's texts must not end
    // up in its socket or its file.
    TempDir dir;
    const std::string data = pattern(40000);
    write_file(dir / "src", data);
    const int port = free_port();
    SpawnOptions no_stdout;
    no_stdout.close_stdout = true;
    const PairOutcome o = run_pair(
        dovekite_command("ssr", port, dir / "dst"),
        dovekite_command("ccs", port, dir / "src"),
        port, no_stdout);
    EXPECT_EQ(o.listener.status, 0);
    EXPECT_EQ(o.connector.status, 0) << o.connector.out;
    EXPECT_TRUE(read_file(dir / "dst") == data);
}

// dovekite receives (TCP and TLS server) from the test peer.
struct PeerSendRow {
    const char* name;
    std::vector<std::string> peer_args; // ANNOUNCE COUNT RECORD ENDING [split]
    std::string want_out;               // after the preamble; a prefix when `prefix_only`
    bool prefix_only;
    int want_status;
    std::size_t want_file;              // bytes of the peer's content the file must hold (unless prefix_only)
    bool want_peer_ok;                  // the peer saw dovekite's closure alert
};

TEST(Stream, ReceiverAgainstAnIndependentSender)
{
    const PeerSendRow rows[] = {
        {"header split over two records", {"100000", "100000", "16384", "bye", "split"},
         "Expecting 100000 bytes...\r\nCompleted recieving the file, got all 100000 bytes\r\n", false, 0, 100000, true},
        {"unknown length: everything up to the closure", {"0", "50000", "1000", "bye"},
         "Receiving a file of unknown size...\r\nGot EOF from peer. Received 50000 bytes total\r\n", false, 0, 50000,
         true},
        // A sender that stops early fails the transfer; the file keeps exactly what came.
        {"closure before the announced length", {"100000", "40000", "16384", "bye"},
         "Expecting 100000 bytes...\r\nGot EOF from peer. Received 40000 bytes total\r\n"
         "Incomplete transfer: received 40000 of 100000 bytes\r\n",
         false, 1, 40000, true},
        {"closure right after the header", {"5", "0", "1", "bye"},
         "Expecting 5 bytes...\r\nGot EOF from peer. Received 0 bytes total\r\n"
         "Incomplete transfer: received 0 of 5 bytes\r\n",
         false, 1, 0, true},
        // Nothing past the announced length is written, whether a record ends on it or crosses it.
        {"more than announced, record ends on the length", {"32768", "65536", "16384", "bye"},
         "Expecting 32768 bytes...\r\nCompleted recieving the file, got all 32768 bytes\r\n", false, 0, 32768, true},
        {"more than announced, record crosses the length", {"20000", "65536", "16384", "bye"},
         "Expecting 20000 bytes...\r\nCompleted recieving the file, got all 20000 bytes\r\n", false, 0, 20000, true},
        // Without the sender's closure alert the transfer is not known to be whole.
        {"all bytes, then a plain close", {"30000", "30000", "16384", "fin"},
         "Expecting 30000 bytes...\r\nCompleted recieving the file, got all 30000 bytes\r\n"
         "gnutls_bye(): GNUTLS_E_PREMATURE_TERMINATION\r\n",
         false, 1, 30000, false},
        {"plain close between records", {"100000", "32768", "16384", "fin"},
         "Expecting 100000 bytes...\r\ngnutls_record_recv(): GNUTLS_E_PREMATURE_TERMINATION\r\n", false, 1, 32768,
         false},
        // A broken transfer keeps only what arrived.
        {"reset inside the content", {"1000000", "300000", "16384", "rst"},
         "Expecting 1000000 bytes...\r\ngnutls_record_recv(): GNUTLS_E_", true, 1, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const int port = free_port();
        Process receiver = spawn(dovekite_command("ssr", port, dir / "dst"));
        ASSERT_TRUE(wait_listening(port, receiver.pid));
        std::vector<std::string> args{peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"), "send"};
        args.insert(args.end(), row.peer_args.begin(), row.peer_args.end());
        const Outcome peer = run(args);
        const Outcome got = finish(receiver);
        EXPECT_EQ(got.status, row.want_status) << got.out;
        const std::string want = kPreamble + row.want_out;
        if (row.prefix_only) {
            EXPECT_EQ(got.out.rfind(want, 0), 0u) << got.out;
        } else {
            EXPECT_EQ(got.out, want);
        }
        const std::string file = read_file(dir / "dst");
        const std::string content = pattern(std::stoull(row.peer_args[1]));
        if (row.prefix_only) { // cut at an unknown point: some prefix, never the announced length
            EXPECT_LT(file.size(), std::stoull(row.peer_args[0]));
            EXPECT_TRUE(content.compare(0, file.size(), file) == 0) << "file is not a prefix of what was sent";
        } else {
            EXPECT_TRUE(file == content.substr(0, row.want_file)) << "file content differs";
        }
        if (row.want_peer_ok) {
            EXPECT_EQ(peer.status, 0) << peer.out;
        }
    }
}

TEST(Stream, HeaderCutShortEndsAtOnce)
{
    TempDir dir;
    const int port = free_port();
    Process receiver = spawn(dovekite_command("ssr", port, dir / "dst"));
    ASSERT_TRUE(wait_listening(port, receiver.pid));
    run({peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"), "send", "0", "0", "1", "bye",
         "header3"});
    const Outcome got = finish(receiver);
    EXPECT_EQ(got.out, kPreamble + "my_recv_waitall(): the peer closed the session after 3 of 8 bytes\r\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_FALSE(file_exists(dir / "dst"));
}

// dovekite sends (TCP and TLS server) to the test peer.
TEST(Stream, SenderSucceedsOnlyWhenTheReceiverClosesInOrder)
{
    struct Row {
        const char* ending;
        int want_status;
        std::string want_tail;
    } rows[] = {
        {"bye", 0, "Completed sending the file, sent all 70000 bytes\r\n"},
        // A plain close or a reset, depending on whether our alert was still unread there.
        {"fin", 1, "Completed sending the file, sent all 70000 bytes\r\ngnutls_bye(): GNUTLS_E_"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ending);
        TempDir dir;
        const std::string data = pattern(70000);
        write_file(dir / "src", data);
        const int port = free_port();
        Process sender = spawn(dovekite_command("sss", port, dir / "src"));
        ASSERT_TRUE(wait_listening(port, sender.pid));
        const Outcome peer =
            run({peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"), "recv", dir / "got", row.ending});
        const Outcome got = finish(sender);
        EXPECT_EQ(peer.out, "result header 70000 received 70000\n");
        EXPECT_TRUE(read_file(dir / "got") == data);
        EXPECT_EQ(got.status, row.want_status);
        EXPECT_EQ(got.out.rfind(kPreamble + row.want_tail, 0), 0u) << got.out;
        EXPECT_EQ(got.out.back(), '\n');
    }
}

TEST(Stream, SourceThatShrinksIsNotSentAsComplete)
{
    TempDir dir;
    write_file(dir / "src", pattern(100000));
    const int port = free_port();
    // The sender opens and measures its source, then waits for the peer.
    Process sender = spawn(dovekite_command("sss", port, dir / "src"));
    ASSERT_TRUE(wait_listening(port, sender.pid));
    ASSERT_EQ(truncate((dir / "src").c_str(), 50000), 0);
    const Outcome peer =
        run({peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"), "recv", dir / "got", "bye"});
    const Outcome got = finish(sender);
    EXPECT_EQ(got.out, kPreamble + "ReadFile() gave 851 of 16383 bytes at offset 49149 of 100000: the source "
                                   "changed\r\n");
    EXPECT_EQ(got.status, 38); // ERROR_HANDLE_EOF
    EXPECT_EQ(peer.status, 3) << peer.out; // the peer saw a broken stream, not an end
}

TEST(Stream, WriteFailureOnTheReceiverIsReportedAndTheSenderFails)
{
    struct Row {
        const char* name;
        const char* announce;
        std::string want_tail;
    } rows[] = {
        // Sized up front: the space is claimed before any data arrives.
        {"sized", "300000", "Expecting 300000 bytes...\r\nSetEndOfFile() failed ecode 0xdf\r\n"},
        {"unknown size", "0", "Receiving a file of unknown size...\r\nWriteFile() failed ecode 0xdf\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const int port = free_port();
        SpawnOptions limited;
        limited.file_size_limit = 100000;
        Process receiver = spawn(dovekite_command("ssr", port, dir / "dst"), limited);
        ASSERT_TRUE(wait_listening(port, receiver.pid));
        const Outcome peer = run({peer_path(), std::to_string(port), cert_base("srv"), cert_base("cli"), "send",
                                  row.announce, "300000", "16384", "bye"});
        const Outcome got = finish(receiver);
        EXPECT_EQ(got.out, kPreamble + row.want_tail);
        EXPECT_EQ(got.status, 223); // ERROR_FILE_TOO_LARGE
        EXPECT_NE(peer.status, 0) << peer.out;
    }
}

} // namespace
