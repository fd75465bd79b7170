// What travels inside the TLS session, and the close both ends share.
#include <cstdio>
#include <cstring>

#include "transfer.h"
#include "../net/link.h"
#include "../tls/records.h"
#include "../tls/session.h"

void length_to_big_endian(unsigned char (&wire)[8], unsigned long long length)
{
    for (int i = 0; i < 8; ++i)
        wire[i] = static_cast<unsigned char>(length >> (56 - 8 * i));
}

unsigned long long length_from_big_endian(const unsigned char (&wire)[8])
{
    unsigned long long length = 0;
    for (unsigned char byte : wire)
        length = (length << 8) | byte;
    return length;
}

void my_send_waitall(gnutls_session_t session, const void* buffer, std::size_t count)
{
    auto bytes = static_cast<const char*>(buffer);
    std::size_t sent = 0;
    while (sent < count) {
        const ssize_t result = gnutls_record_send(session, bytes + sent, count - sent);
        if (result < 0)
            fail_with_tls_error("my_send_waitall(): %s\r\n", result);
        sent += static_cast<std::size_t>(result);
    }
}

ssize_t receive_record(gnutls_session_t session, void* buffer, std::size_t size)
{
    ssize_t result;
    do
        result = receive_content_record(session, buffer, size);
    while (result == GNUTLS_E_HEARTBEAT_PING_RECEIVED);
    return result;
}

void my_recv_waitall(gnutls_session_t session, void* buffer, std::size_t count)
{
    auto bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t result = receive_record(session, bytes + got, count - got);
        if (result < 0)
            fail_with_tls_error("my_recv_waitall(): %s\r\n", result);
        // The peer's closure before the whole: nothing more will come.
        if (result == 0)
            fail(FAILURE_STATUS, "my_recv_waitall(): the peer closed the session after %lu of %lu bytes\r\n",
                 static_cast<unsigned long>(got), static_cast<unsigned long>(count));
        got += static_cast<std::size_t>(result);
    }
}

// The length field itself is the header buffer: big-endian only while in flight.
void send_size_header()
{
    unsigned char wire[8];
    length_to_big_endian(wire, static_cast<unsigned long long>(g_state.length.QuadPart));
    std::memcpy(&g_state.length, wire, sizeof wire);
    my_send_waitall(g_state.session, &g_state.length, sizeof wire);
    g_state.length.QuadPart = static_cast<long long>(length_from_big_endian(wire));
}

void receive_size_header()
{
    unsigned char wire[8];
    my_recv_waitall(g_state.session, &g_state.length, sizeof wire);
    std::memcpy(wire, &g_state.length, sizeof wire);
    g_state.length.QuadPart = static_cast<long long>(length_from_big_endian(wire));
}

namespace {

void send_closure_alert()
{
    int result;
    do
        result = gnutls_bye(g_state.session, GNUTLS_SHUT_WR);
    while (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED);
    if (result != 0)
        fail_with_tls_error("gnutls_bye(): %s\r\n", result);
}

// A receiver sends nothing but its closure alert, or, when it can resume,
// its refusal in its place (it failed to make the file durable, say). Any
// other data means the other end sends too: neither end received
// anything, and nothing may pass for success. A receiver that can show it
// is alive (heartbeats) is given up after SILENCE_LIMIT_MS of nothing,
// however long its flush and read-back (--verify) take; one that cannot is
// waited for as long as the link stands.
void await_receiver_closure()
{
    unsigned char first[8];
    gnutls_record_set_timeout(g_state.session, g_state.heartbeats_agreed ? SILENCE_LIMIT_MS : 0);
    const ssize_t result = receive_record(g_state.session, first, sizeof first);
    if (result > 0)
        report_data_from_receiver(first, static_cast<std::size_t>(result));
    if (result == GNUTLS_E_TIMEDOUT)
        g_state.link_silence = LinkSilence::NotAnswering;
    if (result < 0)
        fail_with_tls_error("gnutls_bye(): %s\r\n", result);
}

} // namespace

void await_peer_closure(void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t result = receive_record(g_state.session, buffer, size);
        if (result == 0)
            return;
        // Named "gnutls_bye()" although the failing call is a receive: this
        // wait is the second half of the closing exchange, and callers know
        // a failed close by that name.
        if (result < 0)
            fail_with_tls_error("gnutls_bye(): %s\r\n", result);
    }
}

// Success needs the whole closing exchange, in a fixed order: the sender's
// alert goes first and the sender waits for the receiver's; the receiver
// sends its alert only once it holds the sender's (see receive_file). So a
// sender's success means the receiver had the whole file.
void close_transfer(End end)
{
    send_at_once();
    send_closure_alert();
    if (end == End::Sender)
        await_receiver_closure();
    closesocket(g_state.link);
    // Closed once: an attempt that still fails after it (a receiver that
    // found the content cut short) must not close the number again, which
    // may name another file by then.
    g_state.link = INVALID_SOCKET;
}

bool try_set_file_position(HANDLE file, unsigned long long position)
{
    LONG high = static_cast<LONG>(position >> 32);
    // The failure value is also a valid low half; the last error tells them apart.
    return SetFilePointer(file, static_cast<LONG>(position & 0xFFFFFFFFu), &high, FILE_BEGIN) !=
               INVALID_SET_FILE_POINTER ||
           GetLastError() == 0;
}
