// A stand-in for the other end of a transfer, on GnuTLS directly, for tests
// of the stream against an implementation that is not dovekite's.
//
// It connects to 127.0.0.1:PORT as TCP client and TLS client (own credentials
// CLI, trusting SRV), then:
//   peer PORT SRV CLI send ANNOUNCE COUNT RECORD ENDING [split]
//     announces ANNOUNCE, sends the first COUNT bytes of pattern(COUNT) in
//     records of RECORD bytes ("split": the header goes as 3 + 5 bytes;
//     "header3": only 3 header bytes go, then the ending);
//   peer PORT SRV CLI recv OUTFILE ENDING
//     reads the header and the announced length into OUTFILE, and tells the
//     sizes of the records that carried it, runs of equal ones as SIZExCOUNT;
//   peer PORT SRV CLI refuse TEXT
//     reads the header and, as a receiver that resumes would, refuses with
//     TEXT (any bytes) in place of its answer, then closes;
//   peer PORT SRV CLI stall KEPT TAGS
//     reads the header, answers as a receiver that resumes would, with KEPT
//     bytes, sends TAGS tags (of zeros) of the tags that KEPT needs, then
//     says nothing more until the other end goes (at most 150 s).
// ENDING: bye (our alert, then wait for theirs; for recv: theirs, then ours),
//         fin (close the connection without an alert), rst (reset it),
//         hold (create the file named by PEER_READY_FILE, wait until the
//         other end closes or 30 s pass, PEER_HOLD_MS if given, then fin).
// Prints one line "result ..." on standard output; exits 0 when it got as far
// as the scenario goes, 3 when the other end failed it.
// PEER_PRIORITY in the environment replaces its priority string;
// PEER_NO_CERT set: it presents no certificate.
// PEER_MAX_RECORD asks the other end for records of at most that many bytes.
// PEER_ALPN names an application protocol to offer in the handshake; with
// PEER_RESTART as well, a sender takes the receiver's resume answer after
// the header (the mark and a length P, then a 16-byte tag per started
// MiB of P), sends PEER_RESTART as its restart offset, then goes on as usual.
// With PEER_PIPE_LIE instead, a sender takes a receiver's answer for its
// pipe (the marks and P, then its epochs) and says "go on at P" without
// showing a byte: zeros for every segment's tag.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "pattern.h"

namespace {

constexpr const char* kPriority =
    "NONE:+VERS-TLS1.2:+AES-256-GCM:+DHE-RSA:+ECDHE-RSA:+SHA384:+AEAD:+CTYPE-SRV-X509:+SIGN-RSA-SHA512:+COMP-"
    "NULL:+GROUP-ALL";

[[noreturn]] void die(const char* what, int code)
{
    std::printf("result error %s %s\n", what, code ? gnutls_strerror_name(code) : "");
    std::exit(3);
}

int sock = -1;
gnutls_session_t session;

void connect_tls(int port, const std::string& srv, const std::string& cli)
{
    sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("connect", 0);
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    if (std::getenv("PEER_NO_CERT") == nullptr &&
        gnutls_certificate_set_x509_key_file(cred, (cli + ".pem").c_str(), (cli + ".key").c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0)
        die("key", 0);
    if (gnutls_certificate_set_x509_trust_file(cred, (srv + ".pem").c_str(), GNUTLS_X509_FMT_PEM) != 1)
        die("trust", 0);
    gnutls_init(&session, GNUTLS_CLIENT);
    const char* priority = std::getenv("PEER_PRIORITY");
    if (gnutls_priority_set_direct(session, priority ? priority : kPriority, nullptr) != 0)
        die("priority", 0);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    if (const char* most = std::getenv("PEER_MAX_RECORD"))
        if (gnutls_record_set_max_size(session, std::strtoul(most, nullptr, 10)) < 0)
            die("max-record", 0);
    gnutls_session_set_verify_cert(session, nullptr, GNUTLS_VERIFY_DISABLE_CA_SIGN);
    if (const char* alpn = std::getenv("PEER_ALPN")) {
        gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)),
                                static_cast<unsigned>(std::strlen(alpn))};
        gnutls_alpn_set_protocols(session, &protocol, 1, 0);
    }
    gnutls_transport_set_int(session, sock);
    int r;
    do
        r = gnutls_handshake(session);
    while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
    if (r < 0)
        die("handshake", r);
}

void send_all(const char* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = gnutls_record_send(session, data + done, n - done);
        if (r < 0)
            die("send", static_cast<int>(r));
        done += static_cast<size_t>(r);
    }
}

// Exactly `n` bytes, however many records they come in; `what` names them
// when they do not come.
void recv_all(void* data, size_t n, const char* what)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = gnutls_record_recv(session, static_cast<char*>(data) + got, n - got);
        if (r <= 0)
            die(what, static_cast<int>(r));
        got += static_cast<size_t>(r);
    }
}

// The stream's 8-byte numbers: big-endian.
void to_big_endian(unsigned char (&wire)[8], unsigned long long value)
{
    for (int i = 0; i < 8; ++i)
        wire[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

unsigned long long from_big_endian(const unsigned char (&wire)[8])
{
    unsigned long long value = 0;
    for (unsigned char b : wire)
        value = (value << 8) | b;
    return value;
}

// The resume exchange of a sender, restarting where PEER_RESTART says.
void restart_at(unsigned long long restart)
{
    unsigned char wire[8];
    recv_all(wire, 8, "resume-answer");
    const unsigned long long prefix = from_big_endian(wire) & ~(1ull << 63);
    for (unsigned long long at = 0; at < prefix; at += 1 << 20) {
        char tag[16];
        recv_all(tag, sizeof tag, "resume-answer");
    }
    to_big_endian(wire, restart);
    send_all(reinterpret_cast<char*>(wire), 8);
}

// The segments of the bytes from `start` to `end`: the part of each MiB
// inside them.
unsigned long long segments_of(unsigned long long start, unsigned long long end)
{
    unsigned long long count = 0;
    for (unsigned long long at = start; at < end; ++count) {
        const unsigned long long next = (at / (1 << 20) + 1) * (1 << 20);
        at = next < end ? next : end;
    }
    return count;
}

// A sender's answer to a receiver's pipe that shows nothing and restarts
// where the pipe stopped.
void lie_into_pipe()
{
    unsigned char wire[8];
    recv_all(wire, 8, "resume-answer");
    const unsigned long long answer = from_big_endian(wire);
    if (answer == ~0ull)
        die("refused", 0);
    const unsigned long long prefix = answer & ~(3ull << 62);
    if (prefix > 0) {
        recv_all(wire, 8, "epochs");
        const unsigned long long count = from_big_endian(wire);
        unsigned long long segments = 0, start = 0;
        for (unsigned long long i = 0; i < count && i < 1000; ++i) {
            recv_all(wire, 8, "epochs");
            const unsigned long long end = from_big_endian(wire);
            char key_and_session[32];
            recv_all(key_and_session, sizeof key_and_session, "epochs");
            segments += segments_of(start, end);
            start = end;
        }
        // Each segment's kind (0: under its epoch's key) and a tag of zeros.
        const std::string zeros(17 * segments, '\0');
        send_all(zeros.data(), zeros.size());
    }
    to_big_endian(wire, prefix);
    send_all(reinterpret_cast<char*>(wire), 8);
}

void reset_connection()
{
    const linger l{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(sock);
}

// Reads until the other end's alert; returns what came before it.
unsigned long long drain()
{
    char buf[16384];
    unsigned long long extra = 0;
    for (;;) {
        const ssize_t r = gnutls_record_recv(session, buf, sizeof buf);
        if (r == 0)
            return extra;
        if (r < 0)
            die("await-alert", static_cast<int>(r));
        extra += static_cast<unsigned long long>(r);
    }
}

void end(const std::string& ending, bool sending)
{
    if (ending == "hold") {
        if (const char* ready = std::getenv("PEER_READY_FILE"))
            std::fclose(std::fopen(ready, "w"));
        // Until the other end goes (at most 30 s): however slow it is to
        // take in what was sent, it has all the time it needs.
        // What it sends meanwhile is read and left unanswered.
        const char* hold = std::getenv("PEER_HOLD_MS");
        const long long most_ms = hold != nullptr ? std::atoll(hold) : 30000;
        timespec from{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &from);
        for (long long waited = 0; waited < most_ms;) {
            pollfd gone{sock, POLLIN, 0};
            char byte[4096];
            if (poll(&gone, 1, static_cast<int>(most_ms - waited)) != 1 || recv(sock, byte, sizeof byte, 0) <= 0)
                break;
            clock_gettime(CLOCK_MONOTONIC, &now);
            waited = (now.tv_sec - from.tv_sec) * 1000LL + (now.tv_nsec - from.tv_nsec) / 1000000;
        }
        close(sock);
    } else if (ending == "fin") {
        close(sock);
    } else if (ending == "rst") {
        reset_connection();
    } else if (sending) {
        if (gnutls_bye(session, GNUTLS_SHUT_WR) != 0)
            die("bye", 0);
        drain();
        close(sock);
    } else {
        drain();
        if (gnutls_bye(session, GNUTLS_SHUT_WR) != 0)
            die("bye", 0);
        close(sock);
    }
}

int do_send(unsigned long long announce, size_t count, size_t record, const std::string& ending,
            const std::string& shape)
{
    unsigned char header[8];
    to_big_endian(header, announce);
    if (shape == "header3") {
        send_all(reinterpret_cast<char*>(header), 3);
        end(ending, true);
        std::printf("result sent header3\n");
        return 0;
    }
    if (shape == "split") {
        send_all(reinterpret_cast<char*>(header), 3);
        send_all(reinterpret_cast<char*>(header) + 3, 5);
    } else {
        send_all(reinterpret_cast<char*>(header), 8);
    }
    if (std::getenv("PEER_PIPE_LIE") != nullptr)
        lie_into_pipe();
    else if (const char* restart = std::getenv("PEER_RESTART"))
        restart_at(std::strtoull(restart, nullptr, 10));
    const std::string data = testing_support::pattern(count);
    for (size_t off = 0; off < count; off += record)
        send_all(data.data() + off, count - off < record ? count - off : record);
    end(ending, true);
    std::printf("result sent %zu\n", count);
    return 0;
}

int do_recv(const std::string& outfile, const std::string& ending)
{
    unsigned char header[8];
    recv_all(header, 8, "header");
    const unsigned long long length = from_big_endian(header);
    FILE* out = std::fopen(outfile.c_str(), "wb");
    unsigned long long received = 0;
    char buf[16384]; // a whole record of any size: one record per call
    std::string records;
    ssize_t run_size = 0;
    unsigned long run_count = 0;
    auto end_run = [&] {
        if (run_count > 0)
            records += " " + std::to_string(run_size) + (run_count > 1 ? "x" + std::to_string(run_count) : "");
    };
    while (length == 0 || received < length) {
        const ssize_t r = gnutls_record_recv(session, buf, sizeof buf);
        if (r < 0)
            die("content", static_cast<int>(r));
        if (r == 0)
            break;
        std::fwrite(buf, 1, static_cast<size_t>(r), out);
        received += static_cast<unsigned long long>(r);
        if (r != run_size) {
            end_run();
            run_size = r;
            run_count = 0;
        }
        ++run_count;
    }
    end_run();
    std::fclose(out);
    if (length == 0 || received < length) {
        // The sender's alert has come already.
        if (ending == "bye" && gnutls_bye(session, GNUTLS_SHUT_WR) != 0)
            die("bye", 0);
        if (ending == "rst")
            reset_connection();
        else
            close(sock);
    } else {
        end(ending, false);
    }
    std::printf("result header %llu received %llu records%s\n", length, received, records.c_str());
    return 0;
}

int do_refuse(const std::string& text)
{
    unsigned char wire[8];
    recv_all(wire, 8, "header");
    to_big_endian(wire, ~0ull);
    send_all(reinterpret_cast<char*>(wire), 8);
    to_big_endian(wire, text.size());
    send_all(reinterpret_cast<char*>(wire), 8);
    send_all(text.data(), text.size());
    gnutls_bye(session, GNUTLS_SHUT_WR);
    close(sock);
    std::printf("result refused\n");
    return 0;
}

int do_stall(unsigned long long kept, unsigned long long tags)
{
    unsigned char wire[8];
    recv_all(wire, 8, "header");
    to_big_endian(wire, kept | (1ull << 63));
    send_all(reinterpret_cast<char*>(wire), 8);
    const std::string zeros(16 * tags, '\0');
    send_all(zeros.data(), zeros.size());
    pollfd gone{sock, POLLIN, 0};
    char byte;
    while (poll(&gone, 1, 150000) == 1 && recv(sock, &byte, 1, 0) > 0) {
    }
    close(sock);
    std::printf("result stalled\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A write to a connection the other end has given up reports an error
    // (and exit status 3) instead of ending this process by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 6)
        return 2;
    const int port = std::atoi(argv[1]);
    const std::string mode = argv[4];
    connect_tls(port, argv[2], argv[3]);
    if (mode == "send" && argc >= 9)
        return do_send(std::strtoull(argv[5], nullptr, 10), std::strtoull(argv[6], nullptr, 10),
                       std::strtoull(argv[7], nullptr, 10), argv[8], argc > 9 ? argv[9] : "");
    if (mode == "recv" && argc >= 7)
        return do_recv(argv[5], argv[6]);
    if (mode == "refuse")
        return do_refuse(argv[5]);
    if (mode == "stall" && argc >= 7)
        return do_stall(std::strtoull(argv[5], nullptr, 10), std::strtoull(argv[6], nullptr, 10));
    return 2;
}
