// The end-to-end table: two processes over 127.0.0.1 per row, each row with
// both command lines, each end's wanted status and output, and the wanted
// state of the file. The listener starts first; the connector once it listens.
//
// Each end is the built dovekite (see dovekite_cmd), the tests' own GnuTLS
// peer (tests/peer.cpp), which speaks the stream format and misbehaves on
// purpose, or another program a user might meet (openssl s_server, a shell).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using namespace testing_support;

const std::string kConnected = "Connecting socket... done!\r\nTLS handshake...";
const std::string kVerifyFailed = kConnected + "handshake failed GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR\r\n"
                                               "The certificate is NOT trusted. ";

// Priority strings for the test peer: a client that lists DHE first, and
// one that offers nothing else.
const std::string kDheFirst = "NONE:+VERS-TLS1.2:+AES-256-GCM:+DHE-RSA:+ECDHE-RSA:+SHA384:+AEAD:+CTYPE-SRV-X509:"
                              "+SIGN-RSA-SHA512:+COMP-NULL:";
const std::string kDheOnly = "NONE:+VERS-TLS1.2:+AES-256-GCM:+DHE-RSA:+SHA384:+AEAD:+CTYPE-SRV-X509:"
                             "+SIGN-RSA-SHA512:+COMP-NULL:";

// What the receiver of a stream of `n` bytes prints; `resumed`: its line
// about the verified bytes, when it resumed.
std::string streamed_text(unsigned long long n, const std::string& resumed = "")
{
    return kPreamble + "Receiving a file of unknown size...\r\n" + resumed + "Got EOF from peer. Received " +
           std::to_string(n) + " bytes total\r\n";
}

// The test peer as TCP and TLS client, sending: ANNOUNCE COUNT RECORD ENDING [shape].
Command peer_send(const std::string& announce, const std::string& count, const std::string& record,
                  const std::string& ending, const std::string& shape = "")
{
    Command c{"{peer}", "{port}", "{certs}/srv", "{certs}/cli", "send", announce, count, record, ending};
    if (!shape.empty())
        c.push_back(shape);
    return c;
}

// The test peer receiving into {dir}/got, then ENDING.
Command peer_recv(const std::string& ending)
{
    return {"{peer}", "{port}", "{certs}/srv", "{certs}/cli", "recv", "{dir}/got", ending};
}

// A shell that feeds a dovekite sender: `setup` runs first, then the sender
// takes its place with `source` as its file.
Command fed_sender(const std::string& setup, const std::string& source)
{
    return {"/bin/sh", "-c",
            setup + " exec {dovekite} ccs {certs}/srv {certs}/cli 127.0.0.1 {port} " + source};
}

// dovekite receiving (ssr) from the test peer.
Scenario from_peer(const std::string& name, const Command& peer, Want want_receiver, FileWant file,
                   std::string peer_out)
{
    Scenario s;
    s.name = name;
    s.listener = dovekite_cmd("ssr", "dst");
    s.connector = peer;
    s.want_listener = std::move(want_receiver);
    s.want_connector = {0, std::move(peer_out)};
    s.want_file = std::move(file);
    return s;
}

// dovekite sending (sss) pattern(size) to the test peer, which receives into {dir}/got.
Scenario to_peer(const std::string& name, const std::string& ending, long long size)
{
    Scenario s;
    s.name = name;
    s.listener = dovekite_cmd("sss", "src");
    s.connector = peer_recv(ending);
    s.source_size = size;
    s.file = "got";
    return s;
}

// A handshake between a receiver (ssr) and a sender (ccs) given these base names.
Scenario handshake(const std::string& name, const std::string& listener_server, const std::string& listener_client,
                   const std::string& connector_server, const std::string& connector_client, Want want_listener,
                   Want want_connector)
{
    Scenario s;
    s.name = name;
    s.listener = dovekite_cmd("ssr", "dst", listener_server, listener_client);
    s.connector = dovekite_cmd("ccs", "src", connector_server, connector_client);
    s.source_size = 5;
    s.want_listener = std::move(want_listener);
    s.want_connector = std::move(want_connector);
    s.want_file = s.want_listener.status == 0 ? holds_pattern(5) : absent();
    return s;
}

// A stranger at 127.0.0.2 is accepted by TCP, then closed at once, nothing sent.
void stranger_is_turned_away(const std::string&, int port, pid_t)
{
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
    EXPECT_LE(recv(stranger, &byte, 1, 0), 0);
    close(stranger);
}

// Waits until the holding peer has sent all it will and the receiver has
// read and taken in all of it.
void wait_until_held(const std::string& dir, pid_t receiver, pid_t peer)
{
    ASSERT_TRUE(wait_for_file(dir + "/held", 0));
    ASSERT_TRUE(wait_delivered(peer));
    ASSERT_TRUE(wait_caught_up(receiver));
}

long long allocated_bytes(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

// A receiver that resumes into a file holding the first `kept` bytes of the
// source (pattern(size)), as a cut transfer leaves it, with `change` applied.
// The listener is in `mode`; the receiver always has --resume.
Scenario resumed(const std::string& name, const std::string& mode, std::size_t size, std::size_t kept,
                 std::function<void(std::string&)> change = nullptr, const std::string& client = "cli")
{
    Scenario s = transfer(mode, client, size);
    s.name = name;
    Command& receiver = mode[2] == 'r' ? s.listener : s.connector;
    receiver = with_option(receiver, {"--resume"});
    s.prepare = [size, kept, change](const std::string& dir) {
        std::string held = pattern(size).substr(0, kept);
        if (change)
            change(held);
        write_file(dir + "/dst", held);
    };
    return s;
}

// Makes `path` a sparse file of `size` bytes.
int truncate_to(const std::string& path, long long size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const int result = fd < 0 ? -1 : ftruncate(fd, size);
    if (fd >= 0)
        close(fd);
    return result;
}

// Waits, at most `limit`, until the process `pid` has ended, without reaping it.
void wait_for_exit(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return;
        std::this_thread::sleep_for(milliseconds(50));
    }
}


std::vector<Scenario> scenarios()
{
    std::vector<Scenario> rows;

    // The TCP role, the TLS role and the direction are independent; sizes
    // around the chunk of 16383 bytes and the empty file ride along.
    rows.push_back(transfer("ssr", "cli", 16384));
    rows.push_back(transfer("sss", "cli", 16383));
    rows.push_back(transfer("scr", "cli", 1));
    rows.push_back(transfer("scs", "cli", 16385));
    rows.push_back(transfer("ssr", "-", 0));
    rows.push_back(transfer("sss", "-", 3 * 1024 * 1024 + 7));
    rows.push_back(transfer("scr", "-", 100000));
    rows.push_back(transfer("scs", "-", 0));

    {
        Scenario s = transfer("ssr", "cli", 200000);
        s.name = "ExistingDestinationIsNeverTouched";
        s.existing_dst = "precious";
        s.want_listener = {80, kPreamble + "Expecting 200000 bytes...\r\nCreateFile() failed ecode 0x50\r\n"};
        s.want_listener.err_has = "dst: the file exists; it exists: add --resume to go on with it, or remove it\n";
        s.want_connector = {1, kPreamble, true};
        s.want_file = holds_text("precious");
        rows.push_back(s);
    }
    {
        // Started without standard output, the receiver's texts must not end
        // up in its socket or its file.
        Scenario s = transfer("ssr", "cli", 40000);
        s.name = "ReceiverWithoutStandardOutput";
        s.listener_options.close_stdout = true;
        s.want_listener.out = "";
        rows.push_back(s);
    }
    {
        Scenario s = transfer("ssr", "cli", 1000);
        s.name = "ConnectionFromAnotherAddressIsTurnedAway";
        s.after_listening = stranger_is_turned_away;
        s.want_listener.out = "Connecting socket...\r\ngot connection from non-peer!\r\n done!\r\nTLS handshake... "
                              "done!\r\n\r\n" + expecting_text(1000) + receiving_done_text(1000);
        rows.push_back(s);
    }

    // Two senders: the first to finish takes the other's header for data and
    // fails; the other fails then too, in its sending or its closing.
    // Neither may pass for a success, whatever the sizes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{100000}}) {
        Scenario s;
        s.name = "BothEndsSend_" + std::to_string(size);
        s.listener = dovekite_cmd("sss", "src");
        s.connector = dovekite_cmd("ccs", "src");
        s.source_size = static_cast<long long>(size);
        s.want_listener = s.want_connector = {1, kPreamble, true};
        s.file = "src";
        s.want_file = holds_pattern(size);
        rows.push_back(s);
    }

    // The key exchange: ECDHE between two ends of ours (GnuTLS's own log
    // names what was chosen), finite-field DHE only with 3072 bits or more.
    {
        Scenario s = transfer("ssr", "cli", 1000);
        s.name = "TwoEndsAgreeOnEcdhe";
        s.listener_options.env = {"GNUTLS_DEBUG_LEVEL=4"};
        s.want_listener.err_has = "Selected cipher suite: GNUTLS_ECDHE_RSA_AES_256_GCM_SHA384";
        s.want_listener.err_ignored = true; // the library's debugging lines are there too
        rows.push_back(s);
        // The server's order decides, whatever the client lists first.
        s.name = "AServerOfOursChoosesEcdhe";
        s.connector = peer_send("1000", "1000", "1000", "bye");
        s.connector_options.env = {"PEER_PRIORITY=" + kDheFirst + "+GROUP-ALL"};
        s.want_connector = {0, "result sent 1000\n"};
        rows.push_back(s);
    }
    for (const char* group : {"FFDHE3072", "FFDHE2048"}) {
        const bool strong = group == std::string("FFDHE3072");
        Scenario s = from_peer(std::string("ClientOfferingOnlyDhe_") + group, peer_send("1000", "1000", "1000", "bye"),
                               strong ? Want{0, received_text(1000)}
                                      : Want{1, kConnected + "handshake failed GNUTLS_E_NO_CIPHER_SUITES\r\n"},
                               strong ? holds_pattern(1000) : absent(), "result sent 1000\n");
        s.connector_options.env = {"PEER_PRIORITY=" + kDheOnly + "+GROUP-" + group};
        if (!strong)
            s.want_connector = {3, "result error handshake ", true};
        rows.push_back(s);
    }
    for (const char* bits : {"3072", "2048"}) {
        // A server that sends a DHE group of its own choosing.
        const bool strong = bits == std::string("3072");
        Scenario s;
        s.name = std::string("ServerSendingItsOwnDheGroup_") + bits;
        s.prepare = [bits](const std::string& dir) {
            ASSERT_EQ(std::system(("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe" + std::string(bits) +
                                   " -out " + dir + "/dh.pem 2>/dev/null")
                                      .c_str()),
                      0);
        };
        s.listener = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:{port}", "-naccept", "1", "-quiet",
                      "-cert", "{certs}/srv.pem", "-key", "{certs}/srv.key", "-tls1_2", "-cipher",
                      "DHE-RSA-AES256-GCM-SHA384", "-dhparam", "{dir}/dh.pem"};
        s.connector = dovekite_cmd("ccs", "src", "srv", "-");
        s.source_size = 1000;
        s.want_listener = {0, "", true, "", true};
        s.want_connector = strong ? Want{0, sent_text(1000)}
                                  : Want{1, kConnected + "handshake failed GNUTLS_E_DH_PRIME_UNACCEPTABLE\r\n"};
        rows.push_back(s);
    }

    // Pinned certificates decide the handshake.
    const Want ok_received{0, received_text(5)}, ok_sent{0, sent_text(5)};
    rows.push_back(handshake("MutualAuthentication", "srv", "cli", "srv", "cli", ok_received, ok_sent));
    rows.push_back(handshake("NoClientAuthentication", "srv", "-", "srv", "-", ok_received, ok_sent));
    // The server names no client; the client's credentials load but are never asked for.
    rows.push_back(handshake("ClientCredentialsUnused", "srv", "-", "srv", "cli", ok_received, ok_sent));
    // A certificate signed by the pinned one passes, though its signer is no CA.
    rows.push_back(handshake("ServerPresentsAChildOfThePinned", "child", "cli", "srv", "cli", ok_received, ok_sent));
    rows.push_back(handshake("ServerPresentsAChildOfAPinnedLeaf", "leafchild", "cli", "leaf", "cli", ok_received,
                             ok_sent));
    // Pinning is one step deep: the pinned certificate, or one its key signed.
    rows.push_back(handshake("ServerPresentsAGrandchildOfThePinned", "grand", "cli", "srv", "cli",
                             {1, kConnected + "handshake failed ", true},
                             {1, kVerifyFailed + "The certificate issuer is unknown. \n"}));
    // Every certificate a peer presents holds an RSA key of 2048 bits or more.
    rows.push_back(handshake("ServerPresentsAChildWithA1024BitKey", "weak", "cli", "srv", "cli",
                             {1, kConnected + "handshake failed ", true},
                             {1, kVerifyFailed + "The certificate chain uses insecure algorithm. \n"}));
    rows.push_back(handshake("ClientPresentsAChildWithA1024BitKey", "srv", "srv", "srv", "weak",
                             {1, kVerifyFailed + "The certificate chain uses insecure algorithm. \n"},
                             {1, kConnected + "handshake failed ", true}));
    rows.push_back(handshake("ServerDemandsACertificateTheClientLacks", "srv", "cli", "srv", "-",
                             {1, kConnected + "handshake failed GNUTLS_E_NO_CERTIFICATE_FOUND\r\n"},
                             {1, kConnected + "handshake failed ", true}));
    rows.push_back(handshake("ClientPinsAnotherServer", "srv", "cli", "other", "cli",
                             {1, kConnected + "handshake failed ", true}, {1, kVerifyFailed, true}));
    rows.back().want_connector.err_has = "dovekite: the peer's certificate is not trusted; it must be ";
    rows.push_back(handshake("ServerPinsAnotherClient", "srv", "other", "srv", "cli", {1, kVerifyFailed, true},
                             {1, kConnected + "handshake failed ", true}));
    rows.push_back(handshake("TrustFileWithTwoCertificates", "srv", "two", "srv", "cli",
                             {1, kConnected + "gnutls_certificate_set_x509_trust_file() failed\n"},
                             {1, kConnected + "handshake failed ", true}));
    rows.back().want_listener.err_has = "two.pem does not hold exactly one certificate in PEM";
    rows.push_back(handshake("MissingKeyFile", "srv", "cli", "srv", "{dir}/missing",
                             {1, kConnected + "handshake failed ", true},
                             {1, kConnected + "gnutls_certificate_set_x509_key_file() failed\n"}));

    // The stream against an independent sender.
    rows.push_back(from_peer("HeaderSplitOverTwoRecords", peer_send("100000", "100000", "16384", "bye", "split"),
                             {0, received_text(100000)}, holds_pattern(100000), "result sent 100000\n"));
    rows.push_back(from_peer("UnknownLengthTakesEverythingUpToTheClosure", peer_send("0", "50000", "1000", "bye"),
                             {0, streamed_text(50000)}, holds_pattern(50000), "result sent 50000\n"));
    // A sender that stops early fails the transfer; the file keeps exactly what came.
    rows.push_back(from_peer("ClosureBeforeTheAnnouncedLength", peer_send("100000", "40000", "16384", "bye"),
                             {1, kPreamble + "Expecting 100000 bytes...\r\nGot EOF from peer. Received 40000 bytes "
                                             "total\r\nIncomplete transfer: received 40000 of 100000 bytes\r\n"},
                             holds_pattern(40000), "result sent 40000\n"));
    rows.push_back(from_peer("ClosureRightAfterTheHeader", peer_send("5", "0", "1", "bye"),
                             {1, kPreamble + "Expecting 5 bytes...\r\nGot EOF from peer. Received 0 bytes total\r\n"
                                             "Incomplete transfer: received 0 of 5 bytes\r\n"},
                             absent(), "result sent 0\n")); // nothing arrived: no file
    // Nothing past the announced length is written, whether a record ends on it or crosses it.
    rows.push_back(from_peer("MoreThanAnnouncedRecordEndsOnTheLength", peer_send("32768", "65536", "16384", "bye"),
                             {0, received_text(32768)}, holds_start_of_pattern(32768, 65536), "result sent 65536\n"));
    rows.push_back(from_peer("MoreThanAnnouncedRecordCrossesTheLength", peer_send("20000", "65536", "16384", "bye"),
                             {0, received_text(20000)}, holds_start_of_pattern(20000, 65536), "result sent 65536\n"));
    // Without the sender's closure alert the transfer is not known to be whole.
    rows.push_back(from_peer("AllBytesThenAPlainClose", peer_send("30000", "30000", "16384", "fin"),
                             {1, received_text(30000) + "gnutls_bye(): GNUTLS_E_PREMATURE_TERMINATION\r\n"},
                             holds_pattern(30000), "result sent 30000\n"));
    rows.push_back(from_peer("PlainCloseBetweenRecords", peer_send("100000", "32768", "16384", "fin"),
                             {1, kPreamble + "Expecting 100000 bytes...\r\ngnutls_record_recv(): "
                                             "GNUTLS_E_PREMATURE_TERMINATION\r\n"},
                             holds_pattern(32768), "result sent 32768\n"));
    // A broken transfer keeps only what arrived.
    rows.push_back(from_peer("ResetInsideTheContent", peer_send("1000000", "300000", "16384", "rst"),
                             {1, kPreamble + "Expecting 1000000 bytes...\r\ngnutls_record_recv(): GNUTLS_E_", true},
                             holds_pattern_prefix(300000), "result sent 300000\n"));
    {
        // The receiver ends at once, without its alert, which the peer waits for in vain.
        Scenario s = from_peer("HeaderCutShortEndsAtOnce", peer_send("0", "0", "1", "bye", "header3"),
                               {1, kPreamble + "my_recv_waitall(): the peer closed the session after 3 of 8 "
                                               "bytes\r\n"},
                               absent(), "");
        s.want_connector = {3, "result error await-alert ", true};
        rows.push_back(s);
    }

    // dovekite sending (sss) to the test peer: success only when the receiver closes in order.
    {
        // However a file is read and its records handed to the link, each
        // record carries a chunk of 16383 bytes and the last one the rest.
        Scenario s = to_peer("SenderRecordsAreChunksAcrossReadBlocks", "bye", 2200000);
        s.want_listener = {0, sent_text(2200000)};
        s.want_connector = {0, "result header 2200000 received 2200000 records 16383x134 4678\n"};
        s.want_file = holds_pattern(2200000);
        rows.push_back(s);
    }
    {
        Scenario s = to_peer("SenderSucceedsWhenTheReceiverClosesInOrder", "bye", 70000);
        s.want_listener = {0, sent_text(70000)};
        s.want_connector = {0, "result header 70000 received 70000 records 16383x4 4468\n"};
        s.want_file = holds_pattern(70000);
        rows.push_back(s);
        // A receiver that asks for smaller records gets them, all the way.
        s.name = "SenderKeepsToTheRecordSizeTheReceiverAsksFor";
        s.connector_options.env = {"PEER_MAX_RECORD=1000"};
        s.want_connector = {0, "result header 70000 received 70000 records 1000x16 383 1000x16 383 1000x16 383 "
                               "1000x16 383 1000x4 468\n"};
        rows.push_back(s);
        s.connector_options.env = {};
        s.want_connector = {0, "result header 70000 received 70000 records 16383x4 4468\n"};
        // A plain close or a reset, depending on whether the sender's alert was still unread there.
        s.name = "SenderFailsWhenTheReceiverJustCloses";
        s.connector = peer_recv("fin");
        s.want_listener = {1, sent_text(70000) + "gnutls_bye(): GNUTLS_E_", true};
        rows.push_back(s);
    }
    {
        // The sender opens and measures its source, then the source shrinks:
        // nothing of it goes out as content, not even the size header.
        Scenario s = to_peer("SourceThatShrinksIsNotSentAsComplete", "bye", 100000);
        s.after_listening = [](const std::string& dir, int, pid_t) {
            ASSERT_EQ(truncate((dir + "/src").c_str(), 50000), 0);
        };
        s.want_listener = {38, kPreamble + "The source changed while it was read: its length or last change is not "
                                           "what it was when it was opened\r\n"};
        s.want_connector = {3, "result error ", true}; // a broken stream, not an end
        rows.push_back(s);
    }
    {
        // A write that fails on the receiver (RLIMIT_FSIZE, 223) fails the sender too.
        Scenario s = from_peer("WriteFailureOfAnUnknownLength", peer_send("0", "300000", "16384", "bye"),
                               {223, kPreamble + "Receiving a file of unknown size...\r\nWriteFile() failed ecode "
                                                 "0xdf\r\n"},
                               holds_start_of_pattern(100000, 300000), "");
        s.listener_options.file_size_limit = 100000;
        s.want_connector = {3, "result error ", true};
        rows.push_back(s);
        // Sized up front: the space is claimed before any data arrives.
        s.name = "WriteFailureOfAKnownLength";
        s.connector = peer_send("300000", "300000", "16384", "bye");
        s.want_listener.out = kPreamble + "Expecting 300000 bytes...\r\nSetEndOfFile() failed ecode 0xdf\r\n";
        s.want_file = absent(); // nothing arrived: a retry can start over
        rows.push_back(s);
        // Through the cache by the writer thread (a file system without
        // writes past it), slowly, so that later writes wait behind the one
        // that fails: the file keeps what was written before the limit,
        // nothing after it.
        s = from_peer("WriteFailureWithWritesThroughTheCacheInFlight", peer_send("0", "20000000", "16384", "bye"),
                      {223, kPreamble + "Receiving a file of unknown size...\r\nWriteFile() failed ecode 0xdf\r\n"},
                      holds_start_of_pattern(5000000, 20000000), "");
        s.listener_options.file_size_limit = 5000000;
        s.listener_options.env = preloaded_disk_env({"NO_DIRECT=1", "CACHED_DELAY_MS=200"});
        s.want_connector = {3, "result error ", true};
        rows.push_back(s);
    }

    // The received file: its length never runs ahead of what arrived, and
    // whatever ends the receiver, it keeps exactly the bytes that arrived,
    // in order, with no space reserved past them.
    struct Stop {
        const char* name;
        int signal;
        const char* announce;
        bool handled; // SIGKILL cannot be: the batch not yet written is lost
    };
    for (const Stop stop : {Stop{"SIGINT", SIGINT, "10000000", true}, Stop{"SIGTERM", SIGTERM, "0", true},
                            Stop{"SIGHUP", SIGHUP, "10000000", true}, Stop{"SIGKILL", SIGKILL, "10000000", false}}) {
        const bool known = stop.announce != std::string("0");
        Scenario s = from_peer(std::string("ReceiverStoppedBy") + stop.name, peer_send(stop.announce, "300000", "16384", "hold"),
                               {0, kPreamble + (known ? "Expecting 10000000 bytes...\r\n"
                                                      : "Receiving a file of unknown size...\r\n")},
                               stop.handled ? holds_pattern(300000) : holds_pattern_prefix(300000),
                               "result sent 300000\n");
        s.want_listener.signal = stop.signal;
        // It says what it kept, and how to go on.
        if (stop.handled)
            s.want_listener.err_has = std::string("dovekite: Stopped: 300000 ") + (known ? "of 10000000 " : "") +
                                      "bytes kept in ";
        s.connector_options.env = {"PEER_READY_FILE={dir}/held"};
        s.while_running = [stop](const std::string& dir, int, pid_t listener, pid_t peer) {
            wait_until_held(dir, listener, peer);
            struct stat st {};
            if (stat((dir + "/dst").c_str(), &st) == 0) {
                EXPECT_LE(st.st_size, 300000) << "the length runs ahead of what arrived";
            }
            kill(listener, stop.signal);
        };
        if (stop.handled)
            s.inspect = [](const std::string& dir) {
                EXPECT_LT(allocated_bytes(dir + "/dst"), 300000 + (1 << 20)) << "the reserved space was kept";
            };
        rows.push_back(s);
    }
    // Stopped while writes are in flight (a slow disk), past the cache or
    // through it by the writer thread (a file system without writes past
    // it): each ends and counts, then the records gathered since are
    // written. Killed, the receiver leaves a prefix of what arrived.
    struct Way {
        const char* name;
        const char* setting; // of the preloaded disk
        const char* slow;    // what it notes of each write
    };
    for (const Way way : {Way{"PastTheCache", "DIRECT_DELAY_MS=1500", "slow write\n"},
                          Way{"ThroughTheCache", "NO_DIRECT=1", "slow cached write\n"}}) {
        for (const int signal : {SIGTERM, SIGKILL}) {
            Scenario s = from_peer(std::string("ReceiverStoppedWithWritesInFlight") + way.name +
                                       (signal == SIGKILL ? "_SIGKILL" : ""),
                                   peer_send("20000000", "9000000", "16384", "hold"),
                                   {0, kPreamble + "Expecting 20000000 bytes...\r\n"},
                                   signal == SIGKILL ? holds_pattern_prefix(9000000) : holds_pattern(9000000),
                                   "result sent 9000000\n");
            s.want_listener.signal = signal;
            s.listener_options.env =
                preloaded_disk_env({way.setting, "CACHED_DELAY_MS=1500", "DIRECT_LOG={dir}/direct.log"});
            s.connector_options.env = {"PEER_READY_FILE={dir}/held"};
            s.while_running = [signal](const std::string& dir, int, pid_t listener, pid_t peer) {
                wait_until_held(dir, listener, peer);
                kill(listener, signal);
            };
            s.inspect = [way](const std::string& dir) {
                EXPECT_NE(read_file(dir + "/direct.log").find(way.slow), std::string::npos)
                    << "no write was in flight";
            };
            rows.push_back(s);
        }
    }
    // A failure with records gathered but not yet written: they are written.
    rows.push_back(from_peer("PlainCloseWithRecordsNotYetWritten", peer_send("3000000", "1600000", "16384", "fin"),
                             {1, kPreamble + "Expecting 3000000 bytes...\r\ngnutls_record_recv(): "
                                             "GNUTLS_E_PREMATURE_TERMINATION\r\n"},
                             holds_pattern(1600000), "result sent 1600000\n"));
    // Without client authentication whoever completes the handshake is the
    // receiver: what it says is shown as text, on one line, and no line of
    // its making can pass for one of the sender's.
    {
        Scenario s;
        s.name = "AReceiversRefusalIsShownAsText";
        s.listener = dovekite_cmd("sss", "src", "srv", "-");
        s.connector = {"{peer}", "{port}", "{certs}/srv", "{certs}/cli", "refuse",
                       "\x1b]0;owned\x07\r\nFAKE: Completed sending the file, sent all 1 bytes"};
        s.connector_options.env = {"PEER_ALPN=dovekite-resume/1"};
        s.source_size = 1000;
        s.want_listener = {1, kPreamble + "The receiver refused: \\x1b]0;owned\\x07\\x0d\\x0aFAKE: Completed sending "
                                          "the file, sent all 1 bytes\r\n"};
        s.want_connector = {0, "result refused\n"};
        s.file = "src";
        s.want_file = holds_pattern(1000);
        rows.push_back(s);
        // The longest reason shown, every byte of it written as \xHH: the
        // line is whole, its cut marked.
        s.name = "AReceiversLongestRefusalIsShownWhole";
        s.connector.back() = std::string(300, '\x01');
        std::string escaped;
        for (int i = 0; i < 256; ++i)
            escaped += "\\x01";
        s.want_listener = {1, kPreamble + "The receiver refused: " + escaped + "...\r\n"};
        rows.push_back(s);
    }
    // No file can be this long: refused before any file is made.
    for (const char* announce : {"9223372036854775808", "18446744073709551615"}) {
        Scenario s = from_peer(std::string("ImpossibleLength_") + announce, peer_send(announce, "0", "1", "bye"),
                               {1, kPreamble + "The announced length of " + announce +
                                       " bytes is more than a file can hold\r\n"},
                               absent(), "");
        s.want_connector = {3, "result error await-alert ", true};
        rows.push_back(s);
    }
    {
        // Success is durable: the data and the folder entry reach the disk
        // before the receiver's closure alert tells the sender.
        Scenario s = transfer("ssr", "cli", 100000);
        s.name = "SuccessIsOnTheDiskBeforeTheAlert";
        Command traced{"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=fdatasync,fsync,sendmsg,sendto,write",
                       "-o", "{dir}/trace"};
        traced.insert(traced.end(), s.listener.begin(), s.listener.end());
        s.listener = traced;
        s.listener_options.env = {untraceable_checks_off()};
        s.inspect = [](const std::string& dir) {
            const std::string trace = read_file(dir + "/trace");
            const auto data = trace.find("fdatasync(");
            const auto folder = trace.find("fsync(", data == std::string::npos ? 0 : data);
            const auto alert = trace.rfind("sendmsg(");
            ASSERT_NE(data, std::string::npos) << trace;
            ASSERT_NE(folder, std::string::npos) << trace;
            ASSERT_NE(alert, std::string::npos) << trace;
            EXPECT_LT(data, alert) << trace;
            EXPECT_LT(folder, alert) << trace;
            const std::string call = trace.substr(folder, trace.find('\n', folder) - folder);
            EXPECT_NE(call.find("<" + dir + ">"), std::string::npos) << "not the folder: " << call;
        };
        rows.push_back(s);
    }

    // Nothing waits for ever: a connection that never speaks, two TLS
    // servers, or two receivers end within a minute of their deadline.
    {
        Scenario s;
        s.name = "SilentConnectionEndsTheHandshake";
        s.listener = dovekite_cmd("ssr", "dst");
        // Connects from the peer's address, then only waits for the other end to close.
        s.connector = {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/{port} && exec cat <&3 >/dev/null"};
        s.timeout = milliseconds(100000);
        s.want_listener = {1, kConnected + "handshake failed GNUTLS_E_TIMEDOUT\r\n"};
        s.want_connector = {0, ""};
        s.want_file = absent();
        rows.push_back(s);

        // The first to reach its deadline ends; the other may then see the
        // connection close a moment before its own.
        s.name = "TwoTlsServersGiveUp";
        s.connector = dovekite_cmd("css", "src");
        s.source_size = 1000;
        s.want_listener = s.want_connector = {1, kConnected + "handshake failed GNUTLS_E_", true};
        rows.push_back(s);

        s.name = "TwoReceiversGiveUp";
        s.connector = dovekite_cmd("ccr", "dst2");
        s.want_listener = s.want_connector = {1, kPreamble + "my_recv_waitall(): ", true};
        rows.push_back(s);
    }
    {
        // A live peer that has nothing to say for longer than the keep-alive
        // time is not dead: its kernel answers the probes.
        Scenario s = transfer("ssr", "cli", 200000);
        s.name = "PipeSilentForLongerThanTheKeepAliveTime";
        s.connector = fed_sender("(head -c 100000 {dir}/src; sleep 45; tail -c +100001 {dir}/src) |", "/dev/stdin");
        s.want_listener.out = streamed_text(200000);
        s.timeout = milliseconds(100000);
        rows.push_back(s);
    }

    {
        // A receiver paused (Ctrl-Z) stops reading: after the 60 s bound the
        // sender gives up, and says that the peer stopped reading, not that
        // it stopped answering. The receiver goes on once the sender is gone.
        Scenario s;
        s.name = "APausedReceiverIsTakenForOneThatStoppedReading";
        s.prepare = [](const std::string& dir) { ASSERT_EQ(truncate_to(dir + "/src", 1ll << 30), 0); };
        s.listener = dovekite_cmd("ssr", "dst");
        s.connector = dovekite_cmd("ccs", "src");
        s.timeout = milliseconds(150000);
        s.while_running = [](const std::string& dir, int, pid_t listener, pid_t connector) {
            ASSERT_TRUE(wait_for_file(dir + "/dst", 2 << 20));
            kill(listener, SIGSTOP);
            wait_for_exit(connector, std::chrono::seconds(140));
            kill(listener, SIGCONT);
        };
        s.want_connector = {1, kPreamble + "gnutls_record_send_file(): GNUTLS_E_PUSH_ERROR\r\n"
                                           "The peer stopped reading 0x274c\r\n"};
        s.want_listener = {1, kPreamble + "Expecting 1073741824 bytes...\r\ngnutls_record_recv(): GNUTLS_E_", true};
        rows.push_back(s);
    }

    // Peers named by IPv6 addresses and by host names, in both TCP roles.
    {
        const auto with_peer = [](Scenario s, const std::string& name, const std::string& listener_peer,
                                  const std::string& connector_peer) {
            s.name = name;
            s.listener[4] = listener_peer;
            s.connector[4] = connector_peer;
            return s;
        };
        rows.push_back(with_peer(transfer("ssr", "cli", 100000), "Ipv6_ReceiverListens", "::1", "::1"));
        rows.push_back(with_peer(transfer("sss", "cli", 100000), "Ipv6_SenderListens", "::1", "::1"));
        rows.push_back(with_peer(transfer("ssr", "cli", 100000), "HostName_ReceiverListens", "localhost", "localhost"));
        rows.push_back(with_peer(transfer("sss", "cli", 100000), "HostName_SenderListens", "localhost", "localhost"));

        // A name with addresses of both families: the listener takes either
        // (an IPv4 peer arrives IPv4-mapped on its one socket), and the
        // connector tries them in the resolver's order. The name lives in a
        // hosts file of the run's own, in a mount namespace of its own.
        const auto in_hosts = [](const Command& command) {
            std::string line = "mount --bind {dir}/hosts /etc/hosts && exec";
            for (const auto& arg : command)
                line += " '" + arg + "'";
            return Command{"/usr/bin/unshare", "-m", "/bin/sh", "-c", line};
        };
        Scenario s = with_peer(transfer("ssr", "cli", 100000), "DualStackName_PeerConnectsOverIpv4", "bothways",
                               "127.0.0.1");
        s.prepare = [](const std::string& dir) { write_file(dir + "/hosts", "::1 bothways\n127.0.0.1 bothways\n"); };
        s.listener = in_hosts(s.listener);
        rows.push_back(s);
        s.name = "DualStackName_PeerConnectsByName";
        s.connector = in_hosts(with_peer(transfer("ssr", "cli", 100000), "", "", "bothways").connector);
        rows.push_back(s);

        // An IPv6 listener turns away every other address: here it waits
        // for ::2 and ::1 comes; it is stopped once it has said so.
        s = transfer("ssr", "cli", 0);
        s.name = "Ipv6ListenerTurnsAwayAnotherAddress";
        s.listener[4] = "::2";
        s.connector = {"/bin/bash", "-c", "exec 3<>/dev/tcp/::1/{port} && exec cat <&3"};
        s.while_running = [](const std::string&, int, pid_t listener, pid_t connector) {
            wait_for_exit(connector, std::chrono::seconds(20));
            kill(listener, SIGTERM);
        };
        s.want_listener = {0, "Connecting socket...\r\ngot connection from non-peer!\r\n"};
        s.want_listener.signal = SIGTERM;
        s.want_connector = {0, ""};
        s.want_file = absent();
        rows.push_back(s);
    }

    // The receiving host's edges.
    {
        // Started by nohup, or as a shell's background job: the hang-up and
        // the interrupt meant for the terminal are ignored, and stay so.
        Scenario s = transfer("ssr", "cli", 300000);
        s.name = "ReceiverStartedWithHangupAndInterruptIgnored";
        s.prepare = [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0); };
        s.connector = fed_sender("", "{dir}/fifo");
        s.listener_options.ignored_signals = {SIGHUP, SIGINT};
        s.while_running = [](const std::string& dir, int, pid_t listener, pid_t) {
            const int fifo = open((dir + "/fifo").c_str(), O_WRONLY);
            ASSERT_GE(fifo, 0);
            const std::string data = pattern(300000);
            ASSERT_EQ(write(fifo, data.data(), 100000), 100000);
            // The destination is made once the receiver watches for signals.
            EXPECT_TRUE(wait_for_file(dir + "/dst", 0));
            kill(listener, SIGHUP);
            kill(listener, SIGINT);
            EXPECT_EQ(write(fifo, data.data() + 100000, 200000), 200000);
            close(fifo);
        };
        s.want_listener.out = streamed_text(300000);
        rows.push_back(s);
    }
    {
        // A drop box: a folder the receiver may write but not read. Its entry
        // cannot be flushed there, and that does not fail a whole transfer.
        Scenario s = transfer("ssr", "cli", 100000);
        s.name = "ReceiverIntoADropBoxFolder";
        s.prepare = [](const std::string& dir) {
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir + "/box").c_str(), 0733), 0);
            ASSERT_EQ(chmod((dir + "/box").c_str(), 0733), 0); // past the umask
            ASSERT_EQ(mkdir((dir + "/creds").c_str(), 0755), 0);
            for (const char* file : {"srv.pem", "srv.key", "cli.pem"}) {
                const std::string to = dir + "/creds/" + file;
                write_file(to, read_file(expand(std::string("{certs}/") + file, dir, 0)));
                ASSERT_EQ(chmod(to.c_str(), 0644), 0);
            }
        };
        s.listener = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "{dovekite}",
                      "ssr", "{dir}/creds/srv", "{dir}/creds/cli", "127.0.0.1", "{port}", "{dir}/box/dst"};
        s.file = "box/dst";
        rows.push_back(s);
    }
    {
        // The disk fails to write back the second window: the file keeps
        // only the first, the part known to be on the disk.
        Scenario s = from_peer("WritebackErrorKeepsOnlyWhatIsOnTheDisk",
                               peer_send("31457280", "31457280", "16384", "bye"),
                               {93, kPreamble + "Expecting 31457280 bytes...\r\nFlushFileBuffers() failed ecode "
                                                "0x45d\r\n"},
                               holds_start_of_pattern(8 << 20, 31457280), "");
        s.listener_options.env = failing_disk_env(1);
        s.want_connector = {3, "result error ", true};
        rows.push_back(s);
        // The last flush fails: nothing is known to be there but what the
        // windows before it wrote back.
        s = from_peer("FlushErrorKeepsOnlyWhatIsOnTheDisk", peer_send("3000000", "3000000", "16384", "bye"),
                      {93, received_text(3000000) + "FlushFileBuffers() failed ecode 0x45d\r\n"},
                      absent(), "");
        s.listener_options.env = failing_disk_env(0);
        s.want_connector = {3, "result error ", true};
        rows.push_back(s);
        // A write past the cache fails with others in flight behind it (a
        // slow disk): it is done again through the cache, whose writeback
        // then fails too. The file keeps the window known to be on the
        // disk, nothing written after the failure.
        s = from_peer("DirectWriteErrorKeepsOnlyWhatIsOnTheDisk", peer_send("31457280", "31457280", "16384", "bye"),
                      {93, kPreamble + "Expecting 31457280 bytes...\r\nFlushFileBuffers() failed ecode 0x45d\r\n"},
                      holds_start_of_pattern(8 << 20, 31457280), "");
        s.listener_options.env = preloaded_disk_env(
            {"FAIL_AFTER=1", "DIRECT_FAIL_AFTER=12582912", "DIRECT_DELAY_MS=20", "DIRECT_LOG={dir}/direct.log"});
        s.want_connector = {3, "result error ", true};
        s.inspect = [](const std::string& dir) {
            EXPECT_NE(read_file(dir + "/direct.log").find("write failed\n"), std::string::npos)
                << "no write past the cache failed";
        };
        rows.push_back(s);

        // The disk lost a write past the cache without a word, and its
        // flush fails at the end: what is kept is read back, and the file
        // keeps the windows of 8 MiB that hold what was written, up to the
        // first that does not. (Only the flush fails: how many waits for
        // writeback come before it depends on the ways the writes take.)
        s = from_peer("ALostWriteIsFoundByReadingBack", peer_send("41943040", "41943040", "16384", "bye"),
                      {93, kPreamble + "Expecting 41943040 bytes...\r\n" + receiving_done_text(41943040) +
                               "FlushFileBuffers() failed ecode 0x45d\r\n"},
                      holds_start_of_pattern(16 << 20, 41943040), "");
        s.listener_options.env =
            preloaded_disk_env({"FAIL_FLUSH=1", "DIRECT_ZEROS_AT=18874368", "DIRECT_LOG={dir}/direct.log"});
        s.want_connector = {3, "result error ", true};
        s.inspect = [](const std::string& dir) {
            EXPECT_NE(read_file(dir + "/direct.log").find("write lost\n"), std::string::npos) << "no write was lost";
        };
        rows.push_back(s);

        // The same lost write without any error: with --verify the copy is
        // read back past the cache before success, found to differ, and cut
        // back to the last window that holds what arrived. (This sender
        // cannot be told: it did not agree to resume.)
        s = from_peer("VerifyFindsALostWrite", peer_send("41943040", "41943040", "16384", "bye"),
                      {23, kPreamble + "Expecting 41943040 bytes...\r\n" + receiving_done_text(41943040) +
                               "The copy read back differs from what arrived, from byte 16777216 on: it is cut "
                               "back to there\r\n"},
                      holds_start_of_pattern(16 << 20, 41943040), "");
        s.listener = with_option(s.listener, {"--verify"});
        s.listener_options.env = preloaded_disk_env({"DIRECT_ZEROS_AT=18874368", "DIRECT_LOG={dir}/direct.log"});
        s.want_connector = {3, "result error ", true};
        rows.push_back(s);

        // One write past the cache fails while later ones wait behind it (a
        // slow disk), and the receiver is killed while it does that write
        // again through the cache: the later writes never land past the
        // gap, so what is left is a prefix of the source, never zeros.
        s = from_peer("AFailedDirectWriteLeavesNoGap", peer_send("31457280", "31457280", "16384", "bye"),
                      {0, kPreamble + "Expecting 31457280 bytes...\r\n"}, holds_pattern_prefix(31457280), "");
        s.want_listener.signal = SIGKILL;
        s.listener_options.env =
            preloaded_disk_env({"DIRECT_FAIL_ONCE_AT=5000000", "DIRECT_DELAY_MS=300", "KILL_IN_REDO_MS=1500",
                                "DIRECT_LOG={dir}/direct.log"});
        s.want_connector = {3, "result error ", true};
        s.inspect = [](const std::string& dir) {
            const std::string log = read_file(dir + "/direct.log");
            EXPECT_NE(log.find("write failed\n"), std::string::npos) << log;
            EXPECT_NE(log.find("redo killed\n"), std::string::npos) << log;
        };
        rows.push_back(s);

        // A disk that takes writes past the cache slowly (1 s each, so that
        // the cache wins its trial under a sanitizer on a busy machine): the
        // content's first 24 MiB go past the cache, then the receiver tries
        // the cache, finds it faster and writes the rest through it. The
        // copy is exact; killed while it writes through the cache, the
        // receiver leaves a prefix of the source; a writeback that fails
        // there leaves the windows known to be on the disk.
        constexpr unsigned long long slow_size = 64ull << 20;
        const std::string slow = std::to_string(slow_size);
        const auto slow_disk = [](std::initializer_list<std::string> more) {
            std::vector<std::string> env = preloaded_disk_env({"DIRECT_DELAY_MS=1000", "DIRECT_LOG={dir}/direct.log"});
            env.insert(env.end(), more.begin(), more.end());
            return env;
        };
        // Six writes of 4 MiB past the cache, and none after the cache won.
        const auto wrote_24_mib_past_the_cache = [](const std::string& dir) {
            const std::string log = read_file(dir + "/direct.log");
            std::size_t writes = 0;
            for (std::size_t at = 0; (at = log.find("slow write\n", at)) != std::string::npos; ++at)
                ++writes;
            EXPECT_EQ(writes, 6u) << log;
        };
        s = from_peer("ASlowDiskGetsTheRestThroughTheCache", peer_send(slow, slow, "16384", "bye"),
                      {0, received_text(slow_size)}, holds_pattern(slow_size), "result sent " + slow + "\n");
        s.listener_options.env = slow_disk({});
        s.inspect = wrote_24_mib_past_the_cache;
        rows.push_back(s);

        s = from_peer("KilledWhileItWritesThroughTheCache", peer_send(slow, slow, "16384", "bye"),
                      {0, kPreamble + "Expecting " + slow + " bytes...\r\n"}, holds_pattern_prefix(slow_size), "");
        s.listener_options.env = slow_disk({});
        s.want_listener.signal = SIGKILL;
        s.want_connector = {3, "result error ", true};
        s.while_running = [](const std::string& dir, int, pid_t listener, pid_t) {
            EXPECT_TRUE(wait_for_file(dir + "/dst", 40 << 20));
            kill(listener, SIGKILL);
        };
        s.inspect = [](const std::string& dir) {
            struct stat st {};
            ASSERT_EQ(stat((dir + "/dst").c_str(), &st), 0);
            EXPECT_GE(st.st_size, 40 << 20);
        };
        rows.push_back(s);

        s = from_peer("AFailedWritebackThroughTheCacheKeepsWhatIsOnTheDisk", peer_send(slow, slow, "16384", "bye"),
                      {93, kPreamble + "Expecting " + slow + " bytes...\r\nFlushFileBuffers() failed ecode 0x45d\r\n"},
                      holds_start_of_pattern(32 << 20, slow_size), "");
        // The fifth wait for a window's writeback (of 32 to 40 MiB) fails.
        s.listener_options.env = slow_disk({"FAIL_AFTER=4"});
        s.want_connector = {3, "result error ", true};
        s.inspect = wrote_24_mib_past_the_cache;
        rows.push_back(s);
    }

    // Sources of unknown length are streamed up to their end; a regular file
    // keeps its real length however it is named.
    {
        Scenario s = transfer("ssr", "cli", 3 * 1024 * 1024 + 11);
        s.name = "PipeOnStandardInput";
        s.connector = fed_sender("cat {dir}/src |", "/dev/stdin");
        s.want_listener.out = streamed_text(3 * 1024 * 1024 + 11);
        rows.push_back(s);

        s = transfer("ssr", "cli", 1024 * 1024 + 3);
        s.name = "NamedFifo";
        s.prepare = [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0); };
        s.connector = fed_sender("cat {dir}/src > {dir}/fifo &", "{dir}/fifo");
        s.want_listener.out = streamed_text(1024 * 1024 + 3);
        rows.push_back(s);

        // The pipe just ends: what was written before the writer died arrives.
        s = transfer("ssr", "cli", 300000);
        s.name = "WriterKilledMidStreamEndsTheInput";
        s.prepare = [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0); };
        s.connector = fed_sender("/bin/sh -c 'cat {dir}/src > {dir}/fifo; kill -KILL $$' &", "{dir}/fifo");
        s.want_listener.out = streamed_text(300000);
        rows.push_back(s);

        s = transfer("ssr", "cli", 50000);
        s.name = "RegularFileOnStandardInputKeepsItsLength";
        s.connector = dovekite_cmd("ccs", "/dev/stdin");
        s.connector_options.stdin_path = "{dir}/src";
        rows.push_back(s);
    }

    // Resuming: the receiver keeps the longest prefix of its file that is
    // verified equal to the source, whoever plays which role.
    constexpr std::size_t kMiB = 1 << 20;
    {
        // A file cut inside a block offers its whole blocks: the content
        // starts where a block does.
        Scenario s = resumed("ResumeIntoAFileCutShort_ReceiverIsTlsServer", "ssr", 3 * kMiB + 5, kMiB + kMiB / 2 + 3);
        want_resumed(s, 3 * kMiB + 5, kMiB);
        rows.push_back(s);
        // --resume on a sender changes nothing.
        s = resumed("ResumeIntoAFileCutShort_ReceiverIsTlsClient", "sss", 3 * kMiB + 5, 2 * kMiB);
        s.listener = with_option(s.listener, {"--resume"});
        want_resumed(s, 3 * kMiB + 5, 2 * kMiB);
        rows.push_back(s);
        // What differs is sent again from the start of its block; the file
        // ends equal to the source as it is now.
        s = resumed("ResumeAfterTheSourceChanged", "ssr", 3 * kMiB, 2 * kMiB + 700,
                    [](std::string& held) { held[kMiB + 100] ^= 1; });
        want_resumed(s, 3 * kMiB, kMiB);
        rows.push_back(s);
        s = resumed("ResumeAFileAlreadyComplete", "ssr", kMiB + 1, kMiB + 1);
        want_resumed(s, kMiB + 1, kMiB + 1);
        rows.push_back(s);
        // A garbage tail costs the blocks it touches, no more.
        s = resumed("ResumeAFileWithAGarbageTail", "ssr", 2 * kMiB + 9, 2 * kMiB + 9,
                    [](std::string& held) { held.replace(held.size() - 4, 4, "junk"); });
        want_resumed(s, 2 * kMiB + 9, 2 * kMiB);
        rows.push_back(s);
        // --verify reads back the verified prefix too, and checks it with
        // the tags the sender confirmed: a disk that gives back other bytes
        // there fails the run on both ends (the sender is told), and the
        // file is cut back to the last block that held what was verified.
        s = resumed("VerifyReadsBackAResumedCopy", "ssr", 3 * kMiB + 5, 2 * kMiB);
        want_resumed(s, 3 * kMiB + 5, 2 * kMiB);
        s.listener = with_option(s.listener, {"--verify"});
        rows.push_back(s);
        s.name = "VerifyFindsAPrefixTheDiskNoLongerHolds";
        s.listener_options.env = preloaded_disk_env({"DIRECT_READ_ZEROS_AT=1500000", "DIRECT_LOG={dir}/direct.log"});
        {
            const std::string differs =
                "The copy read back differs from what arrived, from byte 1048576 on: it is cut back to there\r\n";
            s.want_listener.status = 23;
            s.want_listener.out += differs;
            s.want_connector.status = 1;
            s.want_connector.out += "The receiver refused: " + differs;
        }
        s.want_file = holds_start_of_pattern(kMiB, 3 * kMiB + 5);
        rows.push_back(s);
        // A resumed stream goes on at the end of what the file held, not at
        // a block's start: its read-back starts there too.
        s = resumed("VerifyReadsBackAResumedStream", "ssr", 2 * kMiB + 77, kMiB + 500);
        s.connector = fed_sender("cat {dir}/src |", "/dev/stdin");
        s.listener = with_option(s.listener, {"--verify"});
        s.want_listener.out = streamed_text(2 * kMiB + 77, resuming_text(kMiB + 500));
        s.want_connector.out = kPreamble + resuming_text(kMiB + 500) + sending_done_text(2 * kMiB + 77);
        rows.push_back(s);
        // A disk that takes 75 s to flush the copy, longer than the sender
        // waits on a silent receiver: the receiver shows it is alive while
        // it flushes and reads back, and both succeed.
        s = transfer("ssr", "cli", 5 * kMiB);
        s.name = "ASlowFlushKeepsTheSenderWaiting";
        s.listener = with_option(s.listener, {"--verify", "--resume"});
        s.listener_options.env = preloaded_disk_env({"FLUSH_DELAY_MS=75000"});
        s.timeout = milliseconds(200000);
        rows.push_back(s);
        // No file yet: an ordinary transfer.
        s = transfer("ssr", "cli", 100000);
        s.name = "ResumeWithoutAFileYet";
        s.listener = with_option(s.listener, {"--resume"});
        rows.push_back(s);
    }
    {
        // A stream is read and compared, never rewound.
        Scenario s = resumed("ResumeFromAPipe", "ssr", 2 * kMiB + 77, kMiB + 500);
        s.connector = fed_sender("cat {dir}/src |", "/dev/stdin");
        s.want_listener.out = streamed_text(2 * kMiB + 77, resuming_text(kMiB + 500));
        s.want_connector.out = kPreamble + resuming_text(kMiB + 500) + sending_done_text(2 * kMiB + 77);
        rows.push_back(s);
        // The stream now differs inside the block that was cut.
        s = resumed("ResumeFromAPipeThatChanged", "ssr", 2 * kMiB + 77, kMiB + 500,
                    [](std::string& held) { held[kMiB + 2] ^= 1; });
        s.connector = fed_sender("cat {dir}/src |", "/dev/stdin");
        s.want_listener.out = streamed_text(2 * kMiB + 77, resuming_text(kMiB));
        s.want_connector.out = kPreamble + resuming_text(kMiB) + sending_done_text(2 * kMiB + 77);
        rows.push_back(s);
    }
    {
        // Refused, and the file stays exactly as it was.
        const std::size_t size = 300000;
        Scenario s = resumed("ResumeRefusesAFileLongerThanTheSource", "ssr", size, size,
                             [](std::string& held) { held += "more"; });
        s.want_listener = {1, kPreamble + "Expecting 300000 bytes...\r\nThe destination holds 300004 bytes, more "
                                          "than the 300000 announced: it is left as it is\r\n"};
        s.want_connector = {1, kPreamble, true};
        s.want_file = holds_text(pattern(size) + "more");
        rows.push_back(s);

        s = from_peer("ResumeRefusesAPeerThatCannotResume", peer_send("300000", "300000", "16384", "bye"),
                      {1, kPreamble + "Expecting 300000 bytes...\r\nThe peer cannot resume, and the destination "
                                      "exists: it is left as it is\r\n"},
                      holds_text("cut short"), "");
        s.listener = with_option(s.listener, {"--resume"});
        s.existing_dst = "cut short";
        s.want_connector = {3, "result error ", true};
        rows.push_back(s);

        // (A FIFO is a pipe to write into, --resume or not.)
        for (const char* kind : {"Symlink", "SymlinkWithATrailingSlash", "Folder"}) {
            s = resumed(std::string("ResumeRefusesA") + kind, "ssr", size, 0);
            if (kind == std::string("SymlinkWithATrailingSlash"))
                s.listener.back() += "/";
            s.prepare = [kind](const std::string& dir) {
                write_file(dir + "/target", "untouched");
                const std::string dst = dir + "/dst";
                if (std::string(kind).rfind("Symlink", 0) == 0)
                    ASSERT_EQ(symlink((dir + "/target").c_str(), dst.c_str()), 0);
                else
                    ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
            };
            s.want_listener = {1, kPreamble + "Expecting 300000 bytes...\r\nThe destination is not a regular file: "
                                              "it is left as it is\r\n"};
            s.want_connector = {1, kPreamble, true};
            s.file = "target";
            s.want_file = holds_text("untouched");
            rows.push_back(s);
        }

        // A source shorter than the file, which the receiver cannot see from
        // the header: an empty file (its 0 is also a stream's unknown
        // length) and a pipe that ends inside the file's bytes. The sender
        // finds it while it compares, and both ends refuse.
        const auto longer = [](std::size_t held, std::size_t source) {
            return "The destination holds " + std::to_string(held) + " bytes, more than the " +
                   std::to_string(source) + " of the source: it is left as it is\r\n";
        };
        s = resumed("ResumeRefusesAnEmptySource", "ssr", 0, 0, [](std::string& held) { held = pattern(5000); });
        s.want_listener = {1, kPreamble + "Receiving a file of unknown size...\r\n" + longer(5000, 0)};
        s.want_connector = {1, kPreamble + longer(5000, 0)};
        s.want_file = holds_text(pattern(5000));
        rows.push_back(s);
        const std::size_t piped = 2 * kMiB + 77;
        s = resumed("ResumeRefusesAPipeThatEndsInsideTheFile", "ssr", piped, piped,
                    [](std::string& held) { held += std::string(kMiB, 'x'); });
        s.connector = fed_sender("cat {dir}/src |", "/dev/stdin");
        s.want_listener = {1, kPreamble + "Receiving a file of unknown size...\r\n" + longer(piped + kMiB, piped)};
        s.want_connector = {1, kPreamble + longer(piped + kMiB, piped)};
        s.want_file = holds_text(pattern(piped) + std::string(kMiB, 'x'));
        rows.push_back(s);

        // A receiver that does not authenticate its sender never lets it
        // replace a file or see its tags; as a TLS client it checks the
        // sender, and resumes.
        s = resumed("ResumeRefusesAnUnauthenticatedSender", "ssr", size, 1000, nullptr, "-");
        s.want_listener = {1, kPreamble + "Expecting 300000 bytes...\r\nThe sender is not authenticated, and the "
                                          "destination exists: it is left as it is\r\n"};
        s.want_connector = {1, kPreamble, true};
        s.want_file = holds_start_of_pattern(1000, size);
        rows.push_back(s);
        s = resumed("ResumeWithoutClientAuthWhenTheReceiverIsTlsClient", "sss", 3 * kMiB + 5, 2 * kMiB, nullptr, "-");
        want_resumed(s, 3 * kMiB + 5, 2 * kMiB);
        rows.push_back(s);

        // Another program changes the file while the receiver waits for the
        // restart offset (the sender is slow to read its pipe): it is not
        // continued, and stays as that program left it.
        const std::size_t fed = 3 * kMiB;
        const auto changed_while_waiting = [fed](const std::string& name, std::function<void(int fd)> change) {
            Scenario c = resumed(name, "ssr", fed, 2 * kMiB);
            c.prepare = [fed](const std::string& dir) {
                write_file(dir + "/dst", pattern(fed).substr(0, 2 * kMiB));
                ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
            };
            c.connector = fed_sender("", "{dir}/fifo");
            c.while_running = [fed, change](const std::string& dir, int, pid_t listener, pid_t) {
                const int fifo = open((dir + "/fifo").c_str(), O_WRONLY);
                ASSERT_GE(fifo, 0);
                ASSERT_TRUE(wait_answered(listener, dir + "/dst"));
                const int fd = open((dir + "/dst").c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                change(fd);
                close(fd);
                // The sender reads what it compares, then ends with the
                // receiver: the rest may find the pipe closed.
                const std::string data = pattern(fed);
                const auto before = std::signal(SIGPIPE, SIG_IGN);
                EXPECT_GE(write(fifo, data.data(), data.size()), static_cast<ssize_t>(2 * kMiB));
                close(fifo);
                std::signal(SIGPIPE, before);
            };
            c.want_listener = {1, kPreamble + "Receiving a file of unknown size...\r\nThe destination changed while "
                                              "it was verified: it is left as it is\r\n"};
            c.want_connector = {1, kPreamble + resuming_text(2 * kMiB), true};
            return c;
        };
        s = changed_while_waiting("ResumeRefusesAFileCutWhileItWasVerified",
                                  [](int fd) { ASSERT_EQ(ftruncate(fd, kMiB), 0); });
        s.want_file = holds_start_of_pattern(kMiB, fed);
        rows.push_back(s);
        s = changed_while_waiting("ResumeRefusesAFileRewrittenWhileItWasVerified",
                                  [](int fd) { ASSERT_EQ(pwrite(fd, "XXXXXXXX", 8, 500000), 8); });
        s.want_file = holds_text(pattern(fed).substr(0, 2 * kMiB).replace(500000, 8, "XXXXXXXX"));
        rows.push_back(s);

        // Until the restart offset has come, the file is not touched: not
        // when the sender vanishes, not when the offset was never verified.
        const Command resume_peer = peer_send("3000000", "0", "16384", "fin");
        s = from_peer("ResumeKeepsTheFileWhenTheSenderVanishes", resume_peer,
                      {1, kPreamble + "Expecting 3000000 bytes...\r\n", true},
                      holds_start_of_pattern(2500000, 3000000), "result sent 0\n");
        s.listener = with_option(s.listener, {"--resume"});
        s.prepare = [](const std::string& dir) { write_file(dir + "/dst", pattern(3000000).substr(0, 2500000)); };
        s.connector_options.env = {"PEER_ALPN=dovekite-resume/1"};
        rows.push_back(s);

        // A sender that announces the file and then says nothing, not even
        // the restart offset: the receiver waits no longer than the answer
        // deadline, and the file stays as it was.
        s.name = "ResumeGivesUpOnASilentSender";
        s.connector = peer_send("3000000", "0", "16384", "hold");
        s.connector_options.env = {"PEER_ALPN=dovekite-resume/2", "PEER_HOLD_MS=120000"};
        s.want_listener = {1, kPreamble + "Expecting 3000000 bytes...\r\nmy_recv_waitall(): GNUTLS_E_TIMEDOUT\r\n"};
        s.want_connector = {0, "result sent 0\n"};
        s.timeout = milliseconds(150000);
        rows.push_back(s);
        s.timeout = kRunTimeout;
        s.connector = resume_peer;
        s.want_connector = {0, "result sent 0\n"};
        s.name = "ResumeRefusesARestartThatWasNotVerified";
        s.connector_options.env = {"PEER_ALPN=dovekite-resume/1", "PEER_RESTART=12345"};
        s.want_listener = {1, kPreamble + "Expecting 3000000 bytes...\r\nThe peer asked to restart at byte 12345, "
                                          "which was not verified: the destination is left as it is\r\n"};
        rows.push_back(s);

        // A receiver that says it keeps 8 MiB, sends the tag of one block
        // and then nothing: the sender waits no longer than the answer
        // deadline for the next, and says how far it compared.
        s = to_peer("ASenderGivesUpOnASilentComparison", "", 64 * kMiB);
        s.connector = {"{peer}", "{port}", "{certs}/srv", "{certs}/cli", "stall", std::to_string(8 * kMiB), "1"};
        s.connector_options.env = {"PEER_ALPN=dovekite-resume/2"};
        s.want_listener = {1, kPreamble + "my_recv_waitall(): GNUTLS_E_TIMEDOUT\r\n"};
        s.want_listener.err_has =
            "dovekite: Stopped after comparing 1048576 of the 8388608 bytes the receiver holds; the receiver keeps "
            "what it had\n";
        s.want_connector = {0, "result stalled\n"};
        s.want_file = FileWant{};
        s.timeout = milliseconds(150000);
        rows.push_back(s);
    }
    {
        // Without --resume an existing file is refused as ever, even by a
        // sender that could resume (ExistingDestinationIsNeverTouched), and
        // two senders that agree on resuming still fail at once.
        for (const std::size_t size : {std::size_t{0}, std::size_t{100000}}) {
            Scenario s;
            s.name = "BothEndsSendWithResume_" + std::to_string(size);
            s.listener = with_option(dovekite_cmd("sss", "src"), {"--resume"});
            s.connector = with_option(dovekite_cmd("ccs", "src"), {"--resume"});
            s.source_size = static_cast<long long>(size);
            s.want_listener = s.want_connector = {1, kPreamble, true};
            s.file = "src";
            s.want_file = holds_pattern(size);
            rows.push_back(s);
        }
    }
    return rows;
}

class Scenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, EndAsWanted)
{
    const Scenario& s = GetParam();
    expect_scenario(s, run_scenario(s));
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Scenarios, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

} // namespace

namespace {

// A file system of its own, removed when the test ends however it ends.
struct SmallFileSystem {
    TempDir where;
    bool mounted = false;
    explicit SmallFileSystem(const char* size, const char* type = "tmpfs")
    {
        mounted = std::system(("mount -t " + std::string(type) + " -o size=" + std::string(size) + " dovekite-test '" +
                               where.path + "' 2>/dev/null")
                                  .c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            try_shell("umount '" + where.path + "'");
    }
};

// Where the file system reserves the space, and where it cannot and the
// free space is compared instead (fallocate refused, as on ext2 or FUSE).
TEST(ReceivedFile, ADiskTooSmallFailsAtOnceAndKeepsNothing)
{
    for (const bool reserves : {true, false}) {
        SCOPED_TRACE(reserves ? "reserving" : "without reservations");
        SmallFileSystem disk("4m");
        if (!disk.mounted)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        Scenario s =
            from_peer("disk_too_small", peer_send("100000000", "0", "1", "bye"),
                      {112, kPreamble + "Expecting 100000000 bytes...\r\nSetEndOfFile() failed ecode 0x70\r\n"}, {},
                      "");
        s.listener = dovekite_cmd("ssr", disk.where / "dst");
        if (!reserves) {
            s.listener_options.env = failing_disk_env(1000);
            s.listener_options.env.push_back("NO_FALLOCATE=1");
        }
        s.want_connector = {3, "result error await-alert ", true};
        expect_scenario(s, run_scenario(s));
        // No file is left, and its space is given back: a retry can start over.
        EXPECT_FALSE(file_exists(disk.where / "dst"));
        struct statvfs fs {};
        ASSERT_EQ(statvfs(disk.where.path.c_str(), &fs), 0);
        EXPECT_EQ(fs.f_bfree, fs.f_blocks) << "blocks still in use";
    }
    // Without reservations, a file that fits is received whole.
    SmallFileSystem disk("4m");
    Scenario s = transfer("ssr", "cli", 3000000);
    s.listener = dovekite_cmd("ssr", disk.where / "dst");
    s.listener_options.env = failing_disk_env(1000);
    s.listener_options.env.push_back("NO_FALLOCATE=1");
    s.want_file = {};
    expect_scenario(s, run_scenario(s));
    EXPECT_TRUE(read_file(disk.where / "dst") == pattern(3000000)) << "the copy differs from the source";
}

// A file system that reports no size at all (ramfs: memory, for as long as
// it lasts) has no free space to compare the length with: the file is
// received.
TEST(ReceivedFile, OnAFileSystemWithoutASizeTheFileIsReceived)
{
    SmallFileSystem disk("4m", "ramfs");
    if (!disk.mounted)
        GTEST_SKIP() << "mounting a ramfs needs root";
    Scenario s = transfer("ssr", "cli", 3000000);
    s.listener = dovekite_cmd("ssr", disk.where / "dst");
    s.want_file = {};
    expect_scenario(s, run_scenario(s));
    EXPECT_TRUE(read_file(disk.where / "dst") == pattern(3000000)) << "the copy differs from the source";
}

// Two receivers of one file: the second, even with --resume, fails at once
// and changes nothing, and the first completes an exact copy. A sender
// cannot read a file that is being received either.
TEST(ReceivedFile, ASecondReceiverOfTheSameFileFailsAtOnce)
{
    TempDir dir;
    constexpr std::size_t kSize = 3 << 20;
    const std::string data = pattern(kSize);
    write_file(dir / "src", data);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    const int port = free_port();
    Process receiver = spawn(dovekite_command("ssr", port, dir / "dst"));
    ASSERT_TRUE(wait_listening(port, receiver.pid));
    Process sender = spawn(dovekite_command("ccs", port, dir / "fifo"));
    int fifo = -1;
    for (int i = 0; i < 2000 && fifo < 0; ++i) {
        fifo = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (fifo < 0)
            std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GE(fifo, 0) << "the sender never opened its pipe";
    ASSERT_EQ(fcntl(fifo, F_SETFL, 0), 0);
    ASSERT_EQ(write(fifo, data.data(), kSize / 3), static_cast<ssize_t>(kSize / 3));
    ASSERT_TRUE(wait_for_file(dir / "dst", 0));

    const int other_port = free_port();
    Process other_sender = spawn(dovekite_command("sss", other_port, dir / "src"));
    ASSERT_TRUE(wait_listening(other_port, other_sender.pid));
    const Outcome second = run(with_option(dovekite_command("ccr", other_port, dir / "dst"), {"--resume"}));
    EXPECT_EQ(second.status, 32) << second.out;
    EXPECT_EQ(second.out, kPreamble + expecting_text(kSize) + "CreateFile() failed ecode 0x20\r\n");
    EXPECT_EQ(finish(other_sender).status, 1);

    const Outcome reader = run(dovekite_command("ccs", free_port(), dir / "dst"));
    EXPECT_EQ(reader.status, 32) << reader.out;
    EXPECT_EQ(reader.out, "CreateFile() failed ecode 0x20\r\n");

    ASSERT_EQ(write(fifo, data.data() + kSize / 3, kSize - kSize / 3), static_cast<ssize_t>(kSize - kSize / 3));
    close(fifo);
    const Outcome first_sender = finish(sender);
    const Outcome first = finish(receiver);
    EXPECT_EQ(first_sender.status, 0) << first_sender.out;
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_TRUE(read_file(dir / "dst") == data) << "the copy differs from the source";
}

// Storage that fails under a FUSE file system: ntfs-3g on a loop device
// whose 512 MiB image lies on a tmpfs of 120 MiB, so writing it back fails
// once the tmpfs is full. Everything is undone however the test ends.
struct ThinStorage {
    TempDir where;
    std::string loop;
    bool ready = false;
    std::string why;
    ThinStorage()
    {
        const std::string t = where / "t", m = where / "m";
        if (mkdir(t.c_str(), 0700) != 0 || mkdir(m.c_str(), 0700) != 0 ||
            std::system(("mount -t tmpfs -o size=120m dovekite-thin '" + t + "' 2>/dev/null").c_str()) != 0) {
            why = "mounting a tmpfs needs root";
            return;
        }
        tmpfs_mounted = true;
        if (std::system(("truncate -s 512M '" + t + "/img' && mkfs.ntfs -q -F -f '" + t + "/img' >/dev/null 2>&1")
                            .c_str()) != 0) {
            why = "mkfs.ntfs (ntfs-3g) is missing";
            return;
        }
        FILE* out = popen(("losetup -f --show '" + t + "/img' 2>/dev/null").c_str(), "r");
        char line[256] = {};
        if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) {
            if (out)
                pclose(out);
            why = "no loop device";
            return;
        }
        pclose(out);
        loop = line;
        loop.erase(loop.find_last_not_of("\n") + 1);
        if (std::system(("ntfs-3g '" + loop + "' '" + m + "' 2>/dev/null").c_str()) != 0) {
            why = "ntfs-3g cannot mount";
            return;
        }
        ntfs_mounted = ready = true;
    }
    ~ThinStorage()
    {
        if (ntfs_mounted)
            try_shell("umount '" + where / "m" + "'");
        if (!loop.empty())
            try_shell("losetup -d '" + loop + "'");
        // The loop device lets go of its image a moment after it is
        // detached; until then the tmpfs is busy. Lazily, at the last.
        if (tmpfs_mounted) {
            const std::string t = where / "t";
            bool unmounted = false;
            for (int attempt = 0; attempt < 50 && !unmounted; ++attempt) {
                unmounted = std::system(("umount '" + t + "' 2>/dev/null").c_str()) == 0;
                if (!unmounted)
                    std::this_thread::sleep_for(milliseconds(100));
            }
            if (!unmounted)
                try_shell("umount -l '" + t + "'");
        }
    }
    std::string file() const { return where / "m/dst"; }
    // What the storage holds, past the file's page cache and the device's.
    std::string stored() const
    {
        const int fd = open(file().c_str(), O_RDONLY);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
        try_shell("blockdev --flushbufs '" + loop + "'");
        return read_file(file());
    }
    // Gives the volume room again. What the volume wrote back of its own
    // while the disk was full, after the receiver had ended, failed too, and
    // that failure is reported to the volume's next flush, whoever asks:
    // a probe asks first, as a check after the repair would, so that the
    // next transfer meets the storage as it now is.
    bool grow() const
    {
        if (std::system(("mount -o remount,size=700m '" + where / "t" + "'").c_str()) != 0)
            return false;
        const std::string probe = where / "m/probe";
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const bool written = write(fd, "x", 1) == 1;
        fsync(fd);
        const bool flushed = fsync(fd) == 0;
        close(fd);
        unlink(probe.c_str());
        return written && flushed;
    }

private:
    bool tmpfs_mounted = false;
    bool ntfs_mounted = false;
};

// The storage fails: the receiver keeps only what the storage confirmed,
// and a resumed receiver, once there is room, verifies what the storage
// holds and ends with an exact copy on it.
TEST(ReceivedFile, OnStorageThatFailsOnlyWhatItConfirmedIsKept)
{
    ThinStorage storage;
    if (!storage.ready)
        GTEST_SKIP() << storage.why;
    constexpr std::size_t kSize = 200 << 20;
    Scenario s = transfer("ssr", "cli", kSize);
    s.listener = dovekite_cmd("ssr", storage.file());
    s.want_listener = {93, kPreamble + expecting_text(kSize), true};
    s.want_connector = {1, kPreamble, true};
    s.want_file = {};
    s.timeout = milliseconds(120000);
    expect_scenario(s, run_scenario(s));
    const std::string data = pattern(kSize);
    const std::string kept = storage.stored();
    ASSERT_GT(kept.size(), 0u) << "nothing was confirmed: the storage failed too early to show anything";
    EXPECT_LT(kept.size(), kSize);
    EXPECT_TRUE(data.compare(0, kept.size(), kept) == 0)
        << "the storage holds something else than the " << kept.size() << " bytes kept";

    ASSERT_TRUE(storage.grow());
    s.listener = with_option(s.listener, {"--resume"});
    want_resumed(s, kSize, kept.size() - kept.size() % (1 << 20));
    expect_scenario(s, run_scenario(s));
    EXPECT_TRUE(storage.stored() == data) << "the storage does not hold the source";
}

} // namespace
