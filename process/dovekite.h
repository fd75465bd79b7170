// dovekite: one file from one host to another over one TLS 1.2 connection.
//
// What every room shares: the process-wide state record, the mode flags,
// console output and the one way a run ends early.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

#include "../platform/win32.h"

// The three independent choices of the mode argument; a clear bit means
// TCP client, TLS client and receive.
using ModeFlags = std::uint8_t;
constexpr ModeFlags MODE_TCP_SERVER = 0x1;
constexpr ModeFlags MODE_TLS_SERVER = 0x2;
constexpr ModeFlags MODE_SEND = 0x4;

// A call on the link that timed out: the peer stopped acknowledging what was
// sent, or stopped reading it (its receive window stayed closed), or which
// of them cannot be told here.
enum class LinkSilence : std::uint8_t { None, NotAnswering, NotReading, NotAnsweringOrReading };

// What identifies a regular file's state: which file it is (its volume and
// its index there), its length, and the times of its last write and of its
// last change of any kind.
struct FileState {
    unsigned long volume;
    unsigned long long index;
    unsigned long long size;
    long long write_time;
    long long change_time;
};

// How many of a host name's addresses are kept and tried.
constexpr int MAX_PEER_ADDRESSES = 16;

struct TransferState {
    // TLS session (tls/)
    gnutls_certificate_credentials_t credentials; // own certificate and key, the one trusted peer certificate
    gnutls_session_t session;                     // the session over `link`
    bool resume_agreed;     // both ends agreed in the handshake to resume (a sender always can)
    unsigned char resume_version; // and the version of the exchange they named (0: none)
    bool peer_authenticated; // the peer's certificate was checked against the pinned one
    bool heartbeats_agreed;  // both ends run with --retry: the sender sends signs of life, the receiver bounds silence

    // TCP link (net/)
    SOCKET link;            // the connected socket
    LinkSilence link_silence; // why a call on it timed out, if one did
    std::uint16_t port;     // host order
    std::uint32_t peer_ip;  // network order, as inet_addr gives it (0: not an IPv4 address)
    // The peer's addresses, in the order a TCP client tries them: the one
    // address given, or those of the host name given (ports unset).
    sockaddr_storage peers[MAX_PEER_ADDRESSES];
    int peer_count;

    // File transfer (transfer/)
    HANDLE file;            // source (sending) or destination (receiving)
    LARGE_INTEGER length;   // file length; also the 8-byte size header while it is in flight
    FileState source_state; // a regular source as it was when opened: it must stay so while it is sent

    // Command line and console (app/)
    ModeFlags mode;
    bool resume_requested;  // --resume: a receiver keeps what it verifies of an existing file
    bool verify_requested;  // --verify: a receiver reads its copy back past the cache before success
    unsigned retry_seconds; // --retry: how long attempts may go on without progress (0: one attempt)
    bool attempting;        // an attempt of several runs: a failure ends it, not the process
    DWORD accept_deadline_ms; // a TCP server waits this long for its peer (0: until stopped)
    unsigned long long rate_limit; // --limit: bytes per second at the most (0: no limit)
    HANDLE std_out;         // standard-output handle for console_write
    DWORD written;          // receives each console write's count; never read
    // The names the run was given, as given, for the words of its failures
    // (null until read).
    const char* file_name;
    const char* peer_name;
    const char* port_name;
    const char* server_base;
    const char* client_base;
    const char* bind_name;  // --bind: the local address (null: any)
    sockaddr_storage bind_address; // --bind, its port unset (family 0: none given)
};

extern TransferState g_state;

// The status of every failure the TLS library reports, of a transfer that is
// not whole, and of every other failure that has no Windows code of its own.
constexpr unsigned int FAILURE_STATUS = 1;

// Writes a fixed text to standard output, byte for byte; the result is not examined.
void console_write(std::string_view text);

// Text that came from the peer, made fit for a console line: printable
// ASCII stays, every other byte (control bytes, CR and LF, anything past 7
// bits) and the backslash are written as \xHH, and past PEER_TEXT_MAX bytes
// it is cut, ending in "...". Nothing a peer sends reaches the console
// otherwise.
constexpr std::size_t PEER_TEXT_MAX = 256;
std::string peer_text(std::string_view raw);

// A text of this program's making that holds a name the user gave (a
// file, an address, a base name), made fit for a console line: control
// bytes (below 0x20, and 0x7F) are written as \xHH; everything else stays,
// so a UTF-8 name reads as itself.
std::string name_text(std::string_view raw);

// What every early end must do before its line, registered by the room that
// knows what: the receiver, that its destination keeps exactly the bytes
// that arrived (or goes when none did). One routine; registering again
// replaces it, and none is registered until then.
using EarlyEndRoutine = void (*)();
void on_early_end(EarlyEndRoutine routine);

// What a run that was stopped or cut says of what it did, on standard
// error, once its failure's lines are written: the receiver, what it kept;
// the sender, what was sent. Registered by the room that knows; runs once,
// when the run (not an attempt of it) ends early, and at a console control
// signal (the room's own routine calls it there).
using StopReport = void (*)();
void on_stop(StopReport report);
void report_stop();

// A failed attempt of a run with --retry: what the process would have ended
// with, and whether another attempt may cure it.
struct AttemptFailed {
    unsigned long status;
    bool retryable;
};

// The one way a run ends early: a line on standard output, then the process
// ends with the status (with --retry, the attempt ends: AttemptFailed is
// thrown to the run's loop, which decides). On the way out the progress
// meter's line is ended and the early-end routine runs (on_early_end).
// Each form is one of the three ways the console is written to.
//
// printf form: `format` with its values.
[[noreturn]] void fail(unsigned long status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A fixed text, written as it is.
[[noreturn]] void fail_with_text(unsigned long status, std::string_view text);
// A text without a line end, written with puts (which adds one); status 1.
[[noreturn]] void fail_with_puts(const char* text);
// `format` with the GetLastError code, which is also the status.
[[noreturn]] void fail_with_last_error(const char* format);
// `format` with the WSAGetLastError code, which is also the status.
[[noreturn]] void fail_with_socket_error(const char* format);
// The same for a Winsock `code` the program found itself (a wait it bounds).
[[noreturn]] void fail_with_socket_code(int code, const char* format);
// `format` with the name of the TLS library's `result`; status 1. When a
// call on the link timed out, a second line says why (see LinkSilence).
// Another attempt may cure a session that ended, broke or timed out.
[[noreturn]] void fail_with_tls_error(const char* format, long result);
// The same, where the caller knows better whether another attempt may cure
// it (a handshake that a stranger may have failed).
[[noreturn]] void fail_with_tls_code(const char* format, long result, bool retryable);
// Ends the run, or with --retry the attempt, after its lines were written:
// `retryable` says whether another attempt may cure it.
[[noreturn]] void end_run(unsigned long status, bool retryable);
