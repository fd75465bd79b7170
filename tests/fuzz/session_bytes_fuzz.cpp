// Fuzzes the bytes a peer puts on the wire, below the record calls that
// peer_bytes_fuzz replaces: the link's read-ahead and gathering
// (net/transport.cpp), the content's own records (tls/records.cpp) and
// GnuTLS's record layer, with the keys of a real TLS 1.2 AES-256-GCM
// session. For each attempt two sessions complete a handshake in memory
// (with a pre-shared key: the key exchange is not what is fuzzed, and it is
// the quickest); one becomes g_state.session with the program's own
// transport, as tls/session.cpp sets it, and the other, the peer, seals
// what the input says into the bytes that the link then reads. They reach
// the link through recv and poll as defined here (this executable's
// definitions come before the C library's): at most as many bytes a call
// as the input says, a silence where it says, then the connection's end or
// a reset. What this end sends (sendmsg, defined here too) is read by the
// peer session afterwards, and every record of it must open there. Nothing
// waits: a silence is a wait that timed out.
//
// Failures end the attempt (as with --retry), which this harness catches;
// with --retry an input may go on with another attempt over a new session
// pair, as the run's loop (app/main.cpp) would. The sanitizers catch the
// rest.
//
// The TLS exporter is replaced by a value that each attempt's session has
// alone but every run gives alike, so that resume tags in the seeds (made
// with it) match. Each input is a run of its own: its end lets the pipe and
// the tags of what was sent or delivered go (end_transfer_run).
//
// Input: five bytes of settings, then the peer's steps.
//   settings[0] bit 0: this end sends (else it receives)
//     bit 1: both ends agreed to resume; bit 2: the peer is authenticated
//     bit 3: both ends agreed on heartbeats (each allows the other's)
//     bit 4: the receiver's destination exists, with pattern(length)
//     bit 5: the receiver writes into a pipe (/dev/zero)
//     bit 6: --retry (a pipe's content is tagged; another attempt may come)
//     bit 7: no --resume
//   settings[1] bits 0-3: the most bytes one recv gives (READ_SPLITS)
//     bits 4-6: the bytes this end's sends take before they fail (SEND_ROOMS)
//     bit 7: one send call takes at most SHORT_SEND bytes
//   settings[2..3]: big-endian, times 33: the length of the sender's
//     source or of the receiver's existing destination
//   settings[4] bit 0: the resume exchange agreed is the older one (1)
//     bit 1: --verify (a receiver into a file)
// Each step is a byte whose low three bits say what the peer does:
//   0: a record of content: a byte N, then its N bytes
//   1: records of filler: bytes S and C, then C+1 records of (S+1)*64
//      bytes, or of S+1 bytes with bit 3
//   2: raw bytes: a byte N, then N bytes put on the wire as they are
//   3: a spoilt record: bytes M and P, then as step 0; with M odd, the
//      record's byte P (modulo its size) is xored with M, else the record
//      is cut after P bytes (modulo its size)
//   4: a heartbeat request: a byte, its size less 17 (heartbeats agreed
//      only)
//   5: the closure alert; with bit 3 an alert, fatal with bit 4, whose
//      description is the next byte
//   6: the connection ends, with a reset with bit 3; with bit 4 and
//      --retry another attempt follows, with the steps after this one
//   7: with bit 3 a silence; else a byte: from here on the most bytes one
//      recv gives (READ_SPLITS, its low four bits)
// The end of the input ends the connection.
//
// DOVEKITE_FUZZ_SEEDS=FOLDER writes the seed corpus there and exits;
// DOVEKITE_FUZZ_SHOW=1 leaves the program's lines on standard output.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "pattern.h"
#include "../../net/link.h"
#include "../../tls/records.h"
#include "../../tls/session.h"
#include "../../transfer/transfer.h"

namespace {

constexpr std::uint8_t SENDS = 1, RESUME = 2, AUTHENTICATED = 4, HEARTBEATS = 8, EXISTS = 16, INTO_A_PIPE = 32,
                       RETRY = 64, NO_RESUME = 128;
constexpr std::uint8_t OLDER_EXCHANGE = 1, VERIFY = 2;
constexpr std::size_t SETTINGS_SIZE = 5;
constexpr std::size_t UNLIMITED = SIZE_MAX;
constexpr std::size_t READ_SPLITS[16] = {UNLIMITED, 1, 2, 3, 5, 7, 8, 13, 29, 64, 100, 1000, 4096, 16384, 16413, 40000};
constexpr std::size_t SEND_ROOMS[8] = {UNLIMITED, 0, 8, 29, 100, 1000, 20000, 300000};
constexpr std::size_t SHORT_SEND = 1000;
constexpr unsigned LENGTH_UNIT = 33;
constexpr int MOST_ATTEMPTS = 4;
// What the peer may put on the wire for one input, over all its attempts.
constexpr std::size_t WIRE_MOST = 8 << 20;
// Not /dev/null: that is standard output here, which a receiver takes
// over when it is its destination.
constexpr char PIPE_NAME[] = "/dev/zero";

enum Step : std::uint8_t { CONTENT, FILLER, RAW, SPOILT, HEARTBEAT, ALERT, END, LINK };
constexpr std::uint8_t STEP_FLAG = 8, STEP_FLAG2 = 16;

// What the link reads, in order: bytes (at most `most` a recv), a silence,
// a reset. After the last piece the connection has ended.
enum class Piece { Bytes, Silence, Reset };
struct WirePiece {
    Piece kind;
    std::size_t most;
    std::string bytes;
};

struct Wire {
    std::vector<WirePiece> pieces;
    std::size_t at;     // the piece being read
    std::size_t offset; // how far into it
    std::size_t total;  // bytes put on the wire over the input
};
Wire wire{};

// This end's socket, while an attempt runs: recv, poll and sendmsg on it
// are the wire's.
int link_socket = -1;
bool link_reset = false; // the link read the reset: sends fail from then on

// What this end sent, and how much more its sends take.
std::string wire_back;
std::size_t wire_back_read = 0;
std::size_t send_room = UNLIMITED;
std::size_t send_most = UNLIMITED;
bool send_failed = false;

// Which attempt of the input is running (the exporter's secrets are its).
int exporter_attempt = 0;

// Where the harness says what it found: standard error as the process got
// it, which libFuzzer's -close_fd_mask=2 closes to silence the program.
int report_fd = STDERR_FILENO;

void skip_spent()
{
    while (wire.at < wire.pieces.size() && wire.pieces[wire.at].kind == Piece::Bytes &&
           wire.offset == wire.pieces[wire.at].bytes.size()) {
        ++wire.at;
        wire.offset = 0;
    }
}

ssize_t wire_recv(void* data, std::size_t size, int flags)
{
    skip_spent();
    // A read that waits outlasts a silence.
    if (wire.at < wire.pieces.size() && wire.pieces[wire.at].kind == Piece::Silence) {
        ++wire.at;
        skip_spent();
    }
    if (wire.at == wire.pieces.size())
        return 0;
    const WirePiece& piece = wire.pieces[wire.at];
    if (piece.kind == Piece::Reset) {
        // Told once, peeked at or not, as the system tells it.
        ++wire.at;
        link_reset = true;
        errno = ECONNRESET;
        return -1;
    }
    const std::size_t n = std::min({size, piece.most, piece.bytes.size() - wire.offset});
    std::memcpy(data, piece.bytes.data() + wire.offset, n);
    if (!(flags & MSG_PEEK))
        wire.offset += n;
    return static_cast<ssize_t>(n);
}

int wire_poll(pollfd& link)
{
    skip_spent();
    link.revents = 0;
    if (wire.at < wire.pieces.size() && wire.pieces[wire.at].kind == Piece::Silence) {
        ++wire.at;
        return 0; // however long it was asked to wait
    }
    link.revents = POLLIN; // bytes, the end or the reset
    return 1;
}

ssize_t link_sendmsg(const msghdr* message)
{
    if (link_reset || (send_room != UNLIMITED && wire_back.size() >= send_room)) {
        send_failed = true;
        errno = link_reset ? EPIPE : ECONNRESET;
        return -1;
    }
    std::size_t budget = send_room == UNLIMITED ? UNLIMITED : send_room - wire_back.size();
    budget = std::min(budget, send_most);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < message->msg_iovlen && taken < budget; ++i) {
        const iovec& part = message->msg_iov[i];
        const std::size_t n = std::min(part.iov_len, budget - taken);
        wire_back.append(static_cast<const char*>(part.iov_base), n);
        taken += n;
    }
    return static_cast<ssize_t>(taken);
}

template <typename Function> Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t recv(int fd, void* data, size_t size, int flags)
{
    static const auto system_recv = real<ssize_t (*)(int, void*, size_t, int)>("recv");
    return fd == link_socket && fd >= 0 ? wire_recv(data, size, flags) : system_recv(fd, data, size, flags);
}

int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto system_poll = real<int (*)(pollfd*, nfds_t, int)>("poll");
    return count == 1 && fds[0].fd == link_socket && link_socket >= 0 ? wire_poll(fds[0])
                                                                      : system_poll(fds, count, timeout);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    static const auto system_sendmsg = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    return fd == link_socket && fd >= 0 ? link_sendmsg(message) : system_sendmsg(fd, message, flags);
}

// The TLS exporter: a value of its label and context, and of the attempt
// whose session is asked, so that each session has its own secrets (as
// every handshake gives) and the seeds know them.
int gnutls_prf_rfc5705(gnutls_session_t, size_t label_size, const char* label, size_t context_size,
                       const char* context, size_t out_size, char* out)
{
    const std::string asked = std::string(label, label_size) + '\0' +
                              (context_size != 0 ? std::string(context, context_size) : std::string()) + '\0' +
                              static_cast<char>(exporter_attempt);
    for (std::size_t done = 0; done < out_size;) {
        unsigned char digest[32];
        const std::string part = asked + static_cast<char>(done / sizeof digest);
        if (gnutls_hash_fast(GNUTLS_DIG_SHA256, part.data(), part.size(), digest) != 0)
            return GNUTLS_E_INTERNAL_ERROR;
        const std::size_t n = std::min(sizeof digest, out_size - done);
        std::memcpy(out + done, digest, n);
        done += n;
    }
    return 0;
}

} // extern "C"

namespace {

// The two sessions of an attempt, and the memory they shake hands over.
gnutls_psk_client_credentials_t client_key = nullptr;
gnutls_psk_server_credentials_t server_key = nullptr;
gnutls_priority_t priority = nullptr;
const unsigned char PSK[32] = {0x64, 0x6f, 0x76, 0x65, 0x6b, 0x69, 0x74, 0x65};

struct Mailbox {
    std::string bytes;
    std::size_t read;
};
Mailbox to_end{}, to_peer{};

ssize_t mailbox_push(gnutls_transport_ptr_t box, const void* data, size_t size)
{
    static_cast<Mailbox*>(box)->bytes.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

ssize_t mailbox_pull(gnutls_transport_ptr_t box, void* data, size_t size)
{
    Mailbox& mailbox = *static_cast<Mailbox*>(box);
    if (mailbox.read == mailbox.bytes.size()) {
        errno = EAGAIN;
        return -1;
    }
    const std::size_t n = std::min(size, mailbox.bytes.size() - mailbox.read);
    std::memcpy(data, mailbox.bytes.data() + mailbox.read, n);
    mailbox.read += n;
    return static_cast<ssize_t>(n);
}

int mailbox_pull_timeout(gnutls_transport_ptr_t box, unsigned int)
{
    const Mailbox& mailbox = *static_cast<Mailbox*>(box);
    return mailbox.read < mailbox.bytes.size() ? 1 : 0;
}

int server_psk(gnutls_session_t, const char*, gnutls_datum_t* key)
{
    key->data = static_cast<unsigned char*>(gnutls_malloc(sizeof PSK));
    if (key->data == nullptr)
        return -1;
    std::memcpy(key->data, PSK, sizeof PSK);
    key->size = sizeof PSK;
    return 0;
}

// The peer's records go on the wire.
std::size_t read_most = UNLIMITED;
bool peer_sent_fatal = false;

void put_on_wire(const void* data, std::size_t size)
{
    if (wire.pieces.empty() || wire.pieces.back().kind != Piece::Bytes)
        wire.pieces.push_back({Piece::Bytes, read_most, {}});
    wire.pieces.back().bytes.append(static_cast<const char*>(data), size);
    wire.total += size;
}

ssize_t peer_push(gnutls_transport_ptr_t, const void* data, size_t size)
{
    put_on_wire(data, size);
    return static_cast<ssize_t>(size);
}

// Afterwards the peer reads what this end sent; its end is the connection's.
ssize_t peer_pull(gnutls_transport_ptr_t, void* data, size_t size)
{
    const std::size_t n = std::min(size, wire_back.size() - wire_back_read);
    std::memcpy(data, wire_back.data() + wire_back_read, n);
    wire_back_read += n;
    return static_cast<ssize_t>(n);
}

int peer_pull_timeout(gnutls_transport_ptr_t, unsigned int) { return 1; }

gnutls_session_t new_session(unsigned flags, bool heartbeats)
{
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, flags | GNUTLS_NO_TICKETS) != 0 || gnutls_priority_set(session, priority) != 0)
        std::abort();
    if (flags & GNUTLS_SERVER)
        gnutls_credentials_set(session, GNUTLS_CRD_PSK, server_key);
    else
        gnutls_credentials_set(session, GNUTLS_CRD_PSK, client_key);
    if (heartbeats)
        gnutls_heartbeat_enable(session, GNUTLS_HB_PEER_ALLOWED_TO_SEND);
    gnutls_transport_set_push_function(session, mailbox_push);
    gnutls_transport_set_pull_function(session, mailbox_pull);
    gnutls_transport_set_pull_timeout_function(session, mailbox_pull_timeout);
    return session;
}

// A session pair after its handshake: this end's (a TLS client when it
// sends) and the peer's.
void shake_hands(bool sends, bool heartbeats, gnutls_session_t& end, gnutls_session_t& peer)
{
    to_end = Mailbox{};
    to_peer = Mailbox{};
    end = new_session(sends ? GNUTLS_CLIENT : GNUTLS_SERVER, heartbeats);
    peer = new_session(sends ? GNUTLS_SERVER : GNUTLS_CLIENT, heartbeats);
    gnutls_transport_set_ptr2(end, &to_end, &to_peer);
    gnutls_transport_set_ptr2(peer, &to_peer, &to_end);
    int end_result = GNUTLS_E_AGAIN, peer_result = GNUTLS_E_AGAIN;
    for (int round = 0; round < 20 && (end_result != 0 || peer_result != 0); ++round) {
        if (end_result != 0)
            end_result = gnutls_handshake(end);
        if (peer_result != 0)
            peer_result = gnutls_handshake(peer);
        if ((end_result < 0 && end_result != GNUTLS_E_AGAIN) || (peer_result < 0 && peer_result != GNUTLS_E_AGAIN))
            break;
    }
    if (end_result != 0 || peer_result != 0 || to_end.read != to_end.bytes.size()) {
        dprintf(report_fd, "the harness's handshake failed: %s, %s\n", gnutls_strerror_name(end_result),
                gnutls_strerror_name(peer_result));
        std::abort();
    }
    gnutls_transport_set_push_function(peer, peer_push);
    gnutls_transport_set_pull_function(peer, peer_pull);
    gnutls_transport_set_pull_timeout_function(peer, peer_pull_timeout);
}

// The input, read a byte at a time; past its end, zeros.
struct Reader {
    const std::uint8_t* at;
    std::size_t left;
};

std::uint8_t next_byte(Reader& input)
{
    if (input.left == 0)
        return 0;
    --input.left;
    return *input.at++;
}

std::string next_bytes(Reader& input, std::size_t count)
{
    count = std::min(count, input.left);
    std::string bytes(reinterpret_cast<const char*>(input.at), count);
    input.at += count;
    input.left -= count;
    return bytes;
}

const std::string& filler()
{
    static const std::string bytes = testing_support::pattern(RECORD_CONTENT_MAX);
    return bytes;
}

void seal(gnutls_session_t peer, const char* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t result = gnutls_record_send(peer, data + done, size - done);
        if (result <= 0)
            return; // after its closure, say: what it cannot send is not sent
        done += static_cast<std::size_t>(result);
    }
}

// The peer's steps of one attempt, onto the wire; whether another attempt
// follows.
bool peer_steps(Reader& input, gnutls_session_t peer)
{
    while (input.left > 0 && wire.total < WIRE_MOST) {
        const std::uint8_t step = next_byte(input);
        switch (step & 7) {
        case CONTENT: {
            const std::string content = next_bytes(input, next_byte(input));
            seal(peer, content.data(), content.size());
            break;
        }
        case FILLER: {
            const std::size_t size = (step & STEP_FLAG) ? next_byte(input) + 1u : (next_byte(input) + 1u) * 64;
            const unsigned count = next_byte(input) + 1u;
            for (unsigned i = 0; i < count && wire.total < WIRE_MOST; ++i)
                seal(peer, filler().data(), size);
            break;
        }
        case RAW: {
            const std::string bytes = next_bytes(input, next_byte(input));
            put_on_wire(bytes.data(), bytes.size());
            break;
        }
        case SPOILT: {
            const std::uint8_t how = next_byte(input), where = next_byte(input);
            const std::string content = next_bytes(input, next_byte(input));
            put_on_wire("", 0); // the record starts in this piece
            std::string& bytes = wire.pieces.back().bytes;
            const std::size_t start = bytes.size();
            seal(peer, content.data(), content.size());
            const std::size_t size = bytes.size() - start;
            if (size == 0)
                break;
            if (how & 1)
                bytes[start + where % size] = static_cast<char>(bytes[start + where % size] ^ how);
            else
                bytes.resize(start + where % size);
            break;
        }
        case HEARTBEAT: {
            // More than GnuTLS's 16 bytes of padding: it cannot make a
            // request without a payload (its buffer for none fails an
            // assertion).
            const unsigned size = next_byte(input) + 17u;
            if (gnutls_heartbeat_allowed(peer, GNUTLS_HB_LOCAL_ALLOWED_TO_SEND))
                gnutls_heartbeat_ping(peer, size, 1, 0);
            break;
        }
        case ALERT:
            if (step & STEP_FLAG) {
                peer_sent_fatal = peer_sent_fatal || (step & STEP_FLAG2);
                gnutls_alert_send(peer, (step & STEP_FLAG2) ? GNUTLS_AL_FATAL : GNUTLS_AL_WARNING,
                                  static_cast<gnutls_alert_description_t>(next_byte(input)));
            } else {
                gnutls_bye(peer, GNUTLS_SHUT_WR);
            }
            break;
        case END:
            if (step & STEP_FLAG)
                wire.pieces.push_back({Piece::Reset, 0, {}});
            return (step & STEP_FLAG2) != 0;
        case LINK:
            if (step & STEP_FLAG) {
                wire.pieces.push_back({Piece::Silence, 0, {}});
            } else {
                read_most = READ_SPLITS[next_byte(input) & 15];
                wire.pieces.push_back({Piece::Bytes, read_most, {}});
            }
            break;
        }
    }
    return false;
}

// Every record this end sent opens for the peer, in order, up to this
// end's closure alert or the connection's end; only sends that failed may
// have cut the last one short.
void check_what_was_sent(gnutls_session_t peer)
{
    static char content[RECORD_CONTENT_MAX + 2048];
    for (;;) {
        const ssize_t result = gnutls_record_recv(peer, content, sizeof content);
        if (result > 0 || result == GNUTLS_E_HEARTBEAT_PING_RECEIVED || result == GNUTLS_E_HEARTBEAT_PONG_RECEIVED)
            continue;
        if (result == 0 || result == GNUTLS_E_PREMATURE_TERMINATION)
            return;
        // A peer that sent a fatal alert itself may read no more.
        if (result == GNUTLS_E_INVALID_SESSION && peer_sent_fatal)
            return;
        if (send_failed && (result == GNUTLS_E_AGAIN || result == GNUTLS_E_UNEXPECTED_PACKET_LENGTH))
            return;
        dprintf(report_fd, "the peer cannot read what this end sent: %s after %zu of its %zu bytes\n",
                gnutls_strerror_name(static_cast<int>(result)), wire_back_read, wire_back.size());
        std::abort();
    }
}

std::string folder;
std::string source_name, destination_name;
std::size_t source_written = UNLIMITED; // the source's length as last written

void write_file(const std::string& name, std::size_t length)
{
    const std::string bytes = testing_support::pattern(length);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    close(fd);
}

struct Settings {
    std::uint8_t flags;
    std::uint8_t more;
    std::size_t read_most;
    std::size_t send_room;
    std::size_t send_most;
    std::size_t length;
};

// One attempt, over a new session pair, with the peer's next steps; whether
// the run goes on with another one (the attempt failed in a way another
// may cure, and the input asks for one).
bool attempt(const Settings& settings, Reader& input, bool& sent_whole)
{
    gnutls_session_t end = nullptr, peer = nullptr;
    shake_hands(settings.flags & SENDS, settings.flags & HEARTBEATS, end, peer);

    wire.pieces.clear();
    wire.at = wire.offset = 0;
    read_most = settings.read_most;
    peer_sent_fatal = false;
    const bool again = peer_steps(input, peer);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        std::abort();
    close(pair[1]);
    link_socket = pair[0];
    link_reset = false;
    wire_back.clear();
    wire_back_read = 0;
    send_room = settings.send_room;
    send_most = settings.send_most;
    send_failed = false;

    // As start_tls_session leaves it.
    g_state.link = link_socket;
    g_state.session = end;
    gnutls_transport_set_int2(end, g_state.link, g_state.link);
    gnutls_transport_set_pull_function(end, link_pull);
    gnutls_transport_set_pull_timeout_function(end, link_pull_timeout);
    gnutls_transport_set_vec_push_function(end, link_push);
    g_state.resume_agreed = settings.flags & RESUME;
    g_state.resume_version = !g_state.resume_agreed ? 0 : (settings.more & OLDER_EXCHANGE) ? 1 : 2;
    g_state.peer_authenticated = settings.flags & AUTHENTICATED;
    g_state.heartbeats_agreed =
        (settings.flags & HEARTBEATS) && gnutls_heartbeat_allowed(end, GNUTLS_HB_LOCAL_ALLOWED_TO_SEND);
    start_own_records();

    g_state.attempting = true;
    AttemptFailed failure{FAILURE_STATUS, false};
    bool done = false;
    try {
        if (settings.flags & SENDS) {
            send_file();
            sent_whole = true;
        } else {
            receive_file((settings.flags & INTO_A_PIPE) ? PIPE_NAME : destination_name.c_str());
        }
        done = true;
    } catch (const AttemptFailed& failed) {
        failure = failed;
    }
    check_what_was_sent(peer);

    // As the run's loop ends an attempt. The link's socket may have been
    // closed by the close (a receiver that found the content cut closes in
    // order, then fails).
    g_state.attempting = false;
    if (fcntl(link_socket, F_GETFD) < 0)
        g_state.link = INVALID_SOCKET;
    link_socket = -1;
    close_tls_session();
    close_tcp_link();
    gnutls_deinit(peer);
    if (sent_whole)
        g_state.file = INVALID_HANDLE_VALUE; // the sender closed it
    end_transfer_attempt();
    return !done && failure.retryable && (settings.flags & RETRY) && again;
}

[[noreturn]] void write_seeds(const char* where);

} // namespace

extern "C" {

int LLVMFuzzerInitialize(int*, char***)
{
    const char* priority_string = "NONE:+VERS-TLS1.2:+AES-256-GCM:+PSK:+AEAD:+COMP-NULL:+SIGN-ALL:+GROUP-ALL";
    if (gnutls_global_init() != 0 || gnutls_priority_init(&priority, priority_string, nullptr) != 0 ||
        gnutls_psk_allocate_client_credentials(&client_key) != 0 ||
        gnutls_psk_allocate_server_credentials(&server_key) != 0)
        std::abort();
    const gnutls_datum_t key{const_cast<unsigned char*>(PSK), sizeof PSK};
    gnutls_psk_set_client_credentials(client_key, "fuzz", &key, GNUTLS_PSK_KEY_RAW);
    gnutls_psk_set_server_credentials_function(server_key, server_psk);
    if (const char* seeds = std::getenv("DOVEKITE_FUZZ_SEEDS"))
        write_seeds(seeds);
    report_fd = dup(STDERR_FILENO);

    // The program's lines are not the fuzzer's to show (but for a look at
    // what an input does, with DOVEKITE_FUZZ_SHOW set).
    if (std::getenv("DOVEKITE_FUZZ_SHOW") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    // No file past 16 MiB: an announced length beyond is refused at once,
    // instead of space being reserved for it on the disk.
    const rlimit small{16 << 20, 16 << 20};
    setrlimit(RLIMIT_FSIZE, &small);
    // In memory where there is room, so that a receiver's flush costs nothing.
    char where[] = "/dev/shm/dovekite-fuzz-XXXXXX";
    char elsewhere[] = "/tmp/dovekite-fuzz-XXXXXX";
    const char* made = mkdtemp(where);
    folder = made != nullptr ? made : mkdtemp(elsewhere);
    source_name = folder + "/source";
    destination_name = folder + "/destination";
    std::atexit([] {
        unlink(source_name.c_str());
        unlink(destination_name.c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < SETTINGS_SIZE)
        return 0;
    Settings settings{};
    settings.flags = data[0];
    settings.more = data[4];
    settings.read_most = READ_SPLITS[data[1] & 15];
    settings.send_room = SEND_ROOMS[(data[1] >> 4) & 7];
    settings.send_most = (data[1] & 128) ? SHORT_SEND : UNLIMITED;
    settings.length = static_cast<std::size_t>(data[2] << 8 | data[3]) * LENGTH_UNIT;
    Reader input{data + SETTINGS_SIZE, size - SETTINGS_SIZE};
    const bool sends = settings.flags & SENDS;
    const bool into_pipe = !sends && (settings.flags & INTO_A_PIPE);

    wire.total = 0;
    g_state.session = nullptr;
    g_state.link = INVALID_SOCKET;
    g_state.resume_requested = !(settings.flags & NO_RESUME);
    // As the command line allows it: never for a pipe.
    g_state.verify_requested = !sends && !into_pipe && (settings.more & VERIFY);
    g_state.retry_seconds = (settings.flags & RETRY) ? 60 : 0;
    g_state.mode = sends ? MODE_SEND : 0;
    g_state.std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    g_state.file = INVALID_HANDLE_VALUE;
    if (sends) {
        if (source_written != settings.length)
            write_file(source_name, settings.length);
        source_written = settings.length;
        g_state.file = CreateFileA(source_name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (g_state.file == INVALID_HANDLE_VALUE || !GetFileSizeEx(g_state.file, &g_state.length))
            std::abort();
        note_source_state();
    } else {
        unlink(destination_name.c_str());
        if (settings.flags & EXISTS)
            write_file(destination_name, settings.length);
        if (into_pipe && !open_pipe_destination(PIPE_NAME))
            std::abort();
    }

    bool sent_whole = false;
    for (exporter_attempt = 0; exporter_attempt < MOST_ATTEMPTS && attempt(settings, input, sent_whole);
         ++exporter_attempt) {
    }
    end_transfer_run();
    if (sends && !sent_whole)
        CloseHandle(g_state.file);
    return 0;
}

} // extern "C"

namespace {

// The seeds: the steps above, written out.
struct Seed {
    std::string bytes;
    unsigned long long content = 0; // how much content the steps carry
};

Seed settings_of(std::uint8_t flags, std::uint8_t link = 0, unsigned length = 0, std::uint8_t more = 0)
{
    Seed seed;
    seed.bytes = {static_cast<char>(flags), static_cast<char>(link), static_cast<char>(length >> 8),
                  static_cast<char>(length), static_cast<char>(more)};
    return seed;
}

void content(Seed& seed, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(255, bytes.size() - done);
        seed.bytes += static_cast<char>(CONTENT);
        seed.bytes += static_cast<char>(n);
        seed.bytes += bytes.substr(done, n);
        done += n;
    }
}

std::string number(unsigned long long value)
{
    unsigned char wire_bytes[8];
    length_to_big_endian(wire_bytes, value);
    return std::string(reinterpret_cast<const char*>(wire_bytes), sizeof wire_bytes);
}

// `count` records of `size` bytes: (S+1)*64 or, small, S+1.
void filler_records(Seed& seed, std::size_t size, unsigned count)
{
    const bool small = size <= 256;
    if (!small && size % 64 != 0)
        std::abort();
    for (; count > 0;) {
        const unsigned now = std::min(count, 256u);
        seed.bytes += static_cast<char>(FILLER | (small ? STEP_FLAG : 0));
        seed.bytes += static_cast<char>(small ? size - 1 : size / 64 - 1);
        seed.bytes += static_cast<char>(now - 1);
        count -= now;
        seed.content += now * size;
    }
}

// `total` bytes of filler in records of at most 16 KiB.
void filler_bytes(Seed& seed, unsigned long long total)
{
    const unsigned long long whole = total / RECORD_CONTENT_MAX;
    if (whole > 0)
        filler_records(seed, RECORD_CONTENT_MAX, static_cast<unsigned>(whole));
    total -= whole * RECORD_CONTENT_MAX;
    if (total / 64 > 0)
        filler_records(seed, total / 64 * 64, 1);
    if (total % 64 > 0)
        filler_records(seed, total % 64, 1);
}

void split(Seed& seed, unsigned index)
{
    seed.bytes += static_cast<char>(LINK);
    seed.bytes += static_cast<char>(index);
}

void silence(Seed& seed) { seed.bytes += static_cast<char>(LINK | STEP_FLAG); }
void closure(Seed& seed) { seed.bytes += static_cast<char>(ALERT); }
void connection_end(Seed& seed, bool reset, bool again)
{
    seed.bytes += static_cast<char>(END | (reset ? STEP_FLAG : 0) | (again ? STEP_FLAG2 : 0));
}

void heartbeat(Seed& seed, std::uint8_t size)
{
    seed.bytes += static_cast<char>(HEARTBEAT);
    seed.bytes += static_cast<char>(size);
}

// The resume tag of each block of `bytes` under `key`.
std::string tags(const std::string& bytes, const unsigned char (&key)[16])
{
    std::string all;
    for (std::size_t offset = 0; offset < bytes.size(); offset += RESUME_BLOCK) {
        gnutls_hmac_hd_t mac = nullptr;
        unsigned char nonce[8], tag[16];
        length_to_big_endian(nonce, offset / RESUME_BLOCK);
        if (gnutls_hmac_init(&mac, GNUTLS_MAC_UMAC_128, key, sizeof key) != 0)
            std::abort();
        gnutls_hmac_set_nonce(mac, nonce, sizeof nonce);
        gnutls_hmac(mac, bytes.data() + offset, std::min<std::size_t>(RESUME_BLOCK, bytes.size() - offset));
        gnutls_hmac_deinit(mac, tag);
        all.append(reinterpret_cast<const char*>(tag), sizeof tag);
    }
    return all;
}

// The tags of the whole blocks of `bytes` as a receiver into a pipe makes
// them under its first session's key, each after its kind (1: under the
// session's key), as a sender shows them: each block's nonce is its index,
// then where it starts and ends inside it.
std::string segment_tags(const std::string& bytes, const char* label)
{
    unsigned char key[16];
    exporter_attempt = 0;
    gnutls_prf_rfc5705(nullptr, std::strlen(label), label, 0, nullptr, sizeof key, reinterpret_cast<char*>(key));
    std::string all;
    for (std::size_t offset = 0; offset + RESUME_BLOCK <= bytes.size(); offset += RESUME_BLOCK) {
        gnutls_hmac_hd_t mac = nullptr;
        unsigned char nonce[16] = {}, tag[16];
        length_to_big_endian(*reinterpret_cast<unsigned char(*)[8]>(nonce), offset / RESUME_BLOCK);
        for (int i = 0; i < 4; ++i) // it starts at 0 inside the block, and ends at its end
            nonce[12 + i] = static_cast<unsigned char>(RESUME_BLOCK >> (24 - 8 * i));
        if (gnutls_hmac_init(&mac, GNUTLS_MAC_UMAC_128, key, sizeof key) != 0)
            std::abort();
        gnutls_hmac_set_nonce(mac, nonce, sizeof nonce);
        gnutls_hmac(mac, bytes.data() + offset, RESUME_BLOCK);
        gnutls_hmac_deinit(mac, tag);
        all += '\1';
        all.append(reinterpret_cast<const char*>(tag), sizeof tag);
    }
    return all;
}

void refusal(Seed& seed, const std::string& reason)
{
    content(seed, number(RESUME_REFUSAL) + number(reason.size()) + reason);
}

void write_seed(const std::string& where, const char* name, const Seed& seed)
{
    const std::string path = where + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), file) != seed.bytes.size())
        std::abort();
    std::fclose(file);
}

// A receiver's stream: the size header of what the steps in `rest` carry,
// then those steps.
Seed with_header(Seed head, const Seed& rest, unsigned long long announced = 0)
{
    content(head, number(announced != 0 ? announced : rest.content));
    head.bytes += rest.bytes.substr(SETTINGS_SIZE);
    return head;
}

void write_seeds(const char* where)
{
    // The resume key of a first attempt's session.
    unsigned char exporter_key[16];
    const char label[] = "EXPORTER-dovekite-resume";
    exporter_attempt = 0;
    gnutls_prf_rfc5705(nullptr, sizeof label - 1, label, 0, nullptr, sizeof exporter_key,
                       reinterpret_cast<char*>(exporter_key));
    {
        // A whole file in many records, read in odd splits: one byte a recv
        // for the header, then several records and parts of them a recv.
        Seed rest = settings_of(0);
        split(rest, 8); // 29
        filler_records(rest, 213, 100);
        split(rest, 14); // 16413
        filler_records(rest, 6400, 4);
        split(rest, 0);
        filler_records(rest, RECORD_CONTENT_MAX, 2);
        split(rest, 4); // 5
        filler_records(rest, 1, 40);
        closure(rest);
        Seed seed = settings_of(0, 1);
        write_seed(where, "receiver_odd_splits", with_header(seed, rest));
    }
    {
        // The size header in three records.
        Seed seed = settings_of(0, 0);
        const std::string header = number(70001);
        content(seed, header.substr(0, 3));
        content(seed, header.substr(3, 1));
        content(seed, header.substr(4));
        filler_bytes(seed, 70001);
        closure(seed);
        write_seed(where, "receiver_header_in_records", seed);
    }
    {
        // A sender of 1,584,000 bytes whose receiver holds its first block:
        // the tags match, and the content goes on from there.
        const unsigned length = 48000;
        const std::string source = testing_support::pattern(length * LENGTH_UNIT);
        Seed seed = settings_of(SENDS | RESUME | AUTHENTICATED, 0, length);
        content(seed, number(RESUME_ANSWER_MARK | RESUME_BLOCK) + tags(source.substr(0, RESUME_BLOCK), exporter_key));
        silence(seed);
        closure(seed);
        write_seed(where, "sender_resume_tags", seed);
        // The same into a pipe: the receiver's epoch (one) and its key;
        // the sender tags its source under it.
        const unsigned char epoch_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        seed = settings_of(SENDS | RESUME | AUTHENTICATED | RETRY | HEARTBEATS, 0, length);
        content(seed, number(RESUME_ANSWER_MARK | PIPE_ANSWER_MARK | RESUME_BLOCK) + number(1) +
                          number(RESUME_BLOCK) + std::string(reinterpret_cast<const char*>(epoch_key), 16) +
                          std::string(16, 's'));
        silence(seed);
        closure(seed);
        write_seed(where, "sender_resume_pipe_epoch", seed);
        // A receiver that holds the whole length, whose last block differs.
        seed = settings_of(SENDS | RESUME | AUTHENTICATED, 0, length);
        std::string held = source;
        held.back() = static_cast<char>(held.back() ^ 1);
        content(seed, number(RESUME_ANSWER_MARK | held.size()) + tags(held, exporter_key));
        silence(seed);
        closure(seed);
        write_seed(where, "sender_resume_last_block_differs", seed);
    }
    {
        // A refusal that comes while the content goes: looked for before
        // the second block (the first look finds a silence), and after
        // sends that failed.
        Seed seed = settings_of(SENDS | RESUME | AUTHENTICATED, 0, 36000);
        content(seed, number(RESUME_ANSWER_MARK));
        silence(seed);
        refusal(seed, "WriteFile() failed ecode 0x70");
        connection_end(seed, false, false);
        write_seed(where, "sender_refused_between_blocks", seed);
        seed = settings_of(SENDS | RESUME | AUTHENTICATED, 6 << 4, 3000);
        content(seed, number(RESUME_ANSWER_MARK));
        silence(seed);
        refusal(seed, "WriteFile() failed ecode 0x70");
        connection_end(seed, true, false);
        write_seed(where, "sender_refused_when_sends_fail", seed);
    }
    {
        // Into a pipe with --retry: the first attempt is cut after 2 MiB,
        // the second goes on exactly there, once the pipe has checked the
        // tags of what it got, made under the first session's key.
        const std::uint8_t flags = INTO_A_PIPE | RETRY | RESUME | AUTHENTICATED | HEARTBEATS;
        const unsigned long long length = 3000000, first = 2 * RESUME_BLOCK;
        Seed seed = settings_of(flags);
        content(seed, number(length) + number(0));
        filler_bytes(seed, first);
        connection_end(seed, true, true);
        content(seed, number(length));
        std::string delivered;
        while (delivered.size() < first)
            delivered += testing_support::pattern(RECORD_CONTENT_MAX);
        content(seed,
                segment_tags(delivered, "EXPORTER-dovekite-sent") + number(first));
        filler_bytes(seed, length - first);
        closure(seed);
        write_seed(where, "receiver_pipe_retry", seed);
    }
    {
        // A byte of a record flipped; heartbeat requests between records.
        Seed seed = settings_of(0);
        content(seed, number(4000));
        filler_records(seed, 960, 2);
        seed.bytes += static_cast<char>(SPOILT);
        seed.bytes += static_cast<char>(0x41);
        seed.bytes += static_cast<char>(30);
        seed.bytes += static_cast<char>(40);
        seed.bytes += std::string(40, 'x');
        filler_records(seed, 960, 2);
        closure(seed);
        write_seed(where, "receiver_flipped_byte", seed);

        seed = settings_of(HEARTBEATS | RETRY);
        content(seed, number(50000));
        heartbeat(seed, 40);
        filler_records(seed, 10000 / 64 * 64, 2);
        heartbeat(seed, 200);
        heartbeat(seed, 0);
        filler_bytes(seed, 50000 - 2 * (10000 / 64 * 64));
        heartbeat(seed, 64);
        closure(seed);
        write_seed(where, "receiver_heartbeats", seed);
        // A silence longer than a receiver with heartbeats takes.
        seed = settings_of(HEARTBEATS | RETRY);
        content(seed, number(50000));
        filler_records(seed, 640, 3);
        silence(seed);
        filler_bytes(seed, 50000 - 3 * 640);
        closure(seed);
        write_seed(where, "receiver_silence", seed);
    }
    {
        // An existing destination of 1,320,000 bytes: its first block is
        // offered, and the content goes on after it.
        const unsigned long long length = 2000000;
        Seed seed = settings_of(EXISTS | RESUME | AUTHENTICATED, 0, 40000);
        content(seed, number(length));
        content(seed, number(RESUME_BLOCK));
        filler_bytes(seed, length - RESUME_BLOCK);
        closure(seed);
        write_seed(where, "receiver_resume_existing", seed);
        // The same, the copy read back before success (--verify).
        seed.bytes[4] = static_cast<char>(VERIFY);
        write_seed(where, "receiver_resume_existing_verify", seed);
    }
    {
        // A plain sender whose content goes in gathered records of its own,
        // a send call taking 1000 bytes at a time.
        Seed seed = settings_of(SENDS, 0x80, 6000);
        closure(seed);
        write_seed(where, "sender_plain_short_sends", seed);
        // Raw bytes where a record belongs, and a fatal alert.
        seed = settings_of(0);
        content(seed, number(1000));
        seed.bytes += static_cast<char>(RAW);
        seed.bytes += static_cast<char>(9);
        seed.bytes += std::string("\x17\x03\x03\x00\x04zzzz", 9);
        write_seed(where, "receiver_raw_record", seed);
        seed = settings_of(0);
        content(seed, number(1000));
        filler_records(seed, 100, 1);
        seed.bytes += static_cast<char>(ALERT | STEP_FLAG | STEP_FLAG2);
        seed.bytes += static_cast<char>(20);
        write_seed(where, "receiver_fatal_alert", seed);
    }
    std::exit(0);
}

} // namespace
