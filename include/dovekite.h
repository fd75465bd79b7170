// dovekite: one file from one host to another over one TLS 1.2 connection.
//
// The process-wide state record and the operations every subsystem shares.
#pragma once

#include <cstdint>
#include <string_view>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "../platform/win32.h"

// The three independent choices of the mode argument; a clear bit means
// TCP client, TLS client and receive.
using ModeFlags = std::uint8_t;
constexpr ModeFlags MODE_TCP_SERVER = 0x1;
constexpr ModeFlags MODE_TLS_SERVER = 0x2;
constexpr ModeFlags MODE_SEND = 0x4;

struct TransferState {
    // TLS session (tls/)
    gnutls_certificate_credentials_t credentials; // own certificate and key, the one trusted peer certificate
    gnutls_session_t session;                     // the session over `link`

    // TCP link (net/)
    SOCKET link;            // the connected socket
    std::uint16_t port;     // host order
    std::uint32_t peer_ip;  // network order, as inet_addr gives it

    // File transfer (transfer/)
    HANDLE file;            // source (sending) or destination (receiving)
    LARGE_INTEGER length;   // file length; also the 8-byte size header while it is in flight

    // Command line and console (app/)
    ModeFlags mode;
    HANDLE std_out;         // standard-output handle for console_write
    DWORD written;          // receives each console write's count; never read
};

extern TransferState g_state;

// The chunk the sender reads and sends at once: one byte under the TLS record limit.
constexpr DWORD SEND_CHUNK_MAX = 16383;
// The receiver's buffer, offered whole to every receive call.
constexpr SIZE_T RECV_BUFFER_SIZE = 40960000;

// Writes a fixed text to standard output, byte for byte; the result is not examined.
void console_write(std::string_view text);
// Ends the process with the status of every command-line error (87).
[[noreturn]] void exit_with_usage_status();
// Moves `file` to the absolute `position`; ends the process on failure.
void set_file_position(HANDLE file, unsigned long long position);
// The same, reporting failure (with GetLastError set) instead of ending.
bool move_file_position(HANDLE file, unsigned long long position);
// Prints a failure line and ends the process with `code`.
[[noreturn]] void fail(unsigned long code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints `format` with the GetLastError code and ends the process with that code.
[[noreturn]] void fail_with_last_error(const char* format);

// The usage text, written for every malformed command line.
extern const std::string_view USAGE_TEXT;

// The run sequence.
void open_tcp_link();
void start_tls_session(const char* server_base, const char* client_base);
void send_file();
void receive_file(const char* destination_name);

// The stream shared by both directions.
void my_send_waitall(gnutls_session_t session, const void* buffer, std::size_t count);
void my_recv_waitall(gnutls_session_t session, void* buffer, std::size_t count);
void close_transfer();
