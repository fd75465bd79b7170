// The TLS session's reads and writes on the link.
//
// GnuTLS reads each record in two steps, its 5-byte header and then its
// body; served from a read-ahead buffer, a record costs two copies out of
// memory instead of two recv calls. Sends go out as GnuTLS gathers them, in
// one call, and whole. Every failed socket call is looked at for the one cause that
// needs saying: the peer stopped answering.
#include "link.h"

#include <cstring>

#include "dovekite.h"

namespace {

// Each recv asks for this much: many records at a time on a fast link.
constexpr int READ_AHEAD_SIZE = 256 * 1024;
// More parts than GnuTLS ever gathers into one send; more would go in the next call.
constexpr int MAX_SEND_PARTS = 16;

char read_ahead[READ_AHEAD_SIZE];
int ahead_start = 0; // the bytes read but not yet handed out
int ahead_end = 0;

// Read right after the failing call, before anything can change the code.
void note_socket_failure()
{
    if (WSAGetLastError() == WSAETIMEDOUT)
        g_state.link_timed_out = true;
}

} // namespace

ssize_t link_pull(gnutls_transport_ptr_t, void* data, size_t size)
{
    if (ahead_start == ahead_end) {
        const int got = recv(g_state.link, read_ahead, READ_AHEAD_SIZE, 0);
        if (got <= 0) {
            if (got < 0)
                note_socket_failure();
            return got; // 0: the peer closed the connection
        }
        ahead_start = 0;
        ahead_end = got;
    }
    const size_t available = static_cast<size_t>(ahead_end - ahead_start);
    const size_t n = size < available ? size : available;
    std::memcpy(data, read_ahead + ahead_start, n);
    ahead_start += static_cast<int>(n);
    return static_cast<ssize_t>(n);
}

int link_pull_timeout(gnutls_transport_ptr_t, unsigned int ms)
{
    if (ahead_start != ahead_end)
        return 1;
    WSAPOLLFD readable{};
    readable.fd = g_state.link;
    readable.events = POLLIN;
    const int n = WSAPoll(&readable, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
    if (n < 0)
        note_socket_failure();
    return n;
}

ssize_t link_push(gnutls_transport_ptr_t, const giovec_t* parts, int count)
{
    WSABUF buffers[MAX_SEND_PARTS];
    const int used = count < MAX_SEND_PARTS ? count : MAX_SEND_PARTS;
    size_t total = 0;
    for (int i = 0; i < used; ++i) {
        buffers[i].buf = static_cast<char*>(parts[i].iov_base);
        buffers[i].len = static_cast<ULONG>(parts[i].iov_len);
        total += parts[i].iov_len;
    }
    // All of it, as a blocking send means to: GnuTLS takes a short send for
    // a socket that would block, and reports GNUTLS_E_AGAIN. A send cut
    // short by an error reports the error, which is what ended the link.
    WSABUF* rest = buffers;
    DWORD rest_count = static_cast<DWORD>(used);
    size_t done = 0;
    while (done < total) {
        DWORD sent = 0;
        if (WSASend(g_state.link, rest, rest_count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
            note_socket_failure();
            return -1;
        }
        done += sent;
        while (rest_count > 0 && sent >= rest->len) {
            sent -= rest->len;
            ++rest;
            --rest_count;
        }
        if (rest_count > 0) {
            rest->buf += sent;
            rest->len -= sent;
        }
    }
    return static_cast<ssize_t>(done);
}
