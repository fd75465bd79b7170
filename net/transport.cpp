// The TLS session's reads and writes on the link.
//
// GnuTLS reads each record in two steps, its 5-byte header and then its
// body; served from a read-ahead buffer, a record costs two copies out of
// memory instead of two recv calls. The content's records are mostly opened
// where they lie in that buffer (tls/records), without either copy. Sends
// go out whole, as GnuTLS gathers them, or, while a file's blocks are sent,
// a few records together, sealed in place or copied there from GnuTLS.
// Every failed socket call is looked at for the one cause that needs
// saying: the peer stopped answering, or reading.
#include "link.h"

#include <chrono>
#include <cstring>

#include "dovekite.h"

namespace {

// Each recv asks for this much: many records at a time on a fast link.
constexpr int READ_AHEAD_SIZE = 256 * 1024;
// The parts one send call takes; GnuTLS seldom gathers more than a few.
constexpr int MAX_SEND_PARTS = 16;
// Records gathered into one send: eight whole ones of 16 KiB with their
// headers and tags. One send call per record was the sender's largest cost
// after the cipher; copying them together costs far less, and sixteen
// saved nothing more.
constexpr size_t GATHER_SIZE = 8 * (16 * 1024 + 64);

char read_ahead[READ_AHEAD_SIZE];
int ahead_start = 0; // the bytes read but not yet handed out
int ahead_end = 0;
bool ended = false;  // a read found the connection's end

// Read right after the failing call, before anything can change the code.
void note_socket_failure()
{
    if (WSAGetLastError() != WSAETIMEDOUT || g_state.link_silence != LinkSilence::None)
        return;
    // Unacknowledged data and a closed receive window time out alike.
    const int closed = peer_window_closed(g_state.link);
    g_state.link_silence = closed < 0    ? LinkSilence::NotAnsweringOrReading
                           : closed > 0 ? LinkSilence::NotReading
                                        : LinkSilence::NotAnswering;
}

} // namespace

ssize_t link_pull(gnutls_transport_ptr_t, void* data, size_t size)
{
    if (ahead_start == ahead_end) {
        const int got = recv(g_state.link, read_ahead, READ_AHEAD_SIZE, 0);
        if (got <= 0) {
            if (got < 0)
                note_socket_failure();
            ended = got == 0;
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

bool link_ended() { return ended; }

bool link_readable(int wait_ms)
{
    if (ahead_start != ahead_end)
        return true;
    WSAPOLLFD readable{};
    readable.fd = g_state.link;
    readable.events = POLLIN;
    if (WSAPoll(&readable, 1, wait_ms) <= 0)
        return false;
    char byte;
    return recv(g_state.link, &byte, 1, MSG_PEEK) == 1;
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

namespace {

unsigned long long last_sent_ms = 0;

unsigned long long now_ms()
{
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
}

// Sends all of `count` buffers, however many calls that takes; false on an
// error, which is what ended the link.
bool send_all(WSABUF* buffers, DWORD count)
{
    last_sent_ms = now_ms();
    while (count > 0) {
        DWORD sent = 0;
        if (WSASend(g_state.link, buffers, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
            note_socket_failure();
            return false;
        }
        while (count > 0 && sent >= buffers->len) {
            sent -= buffers->len;
            ++buffers;
            --count;
        }
        if (count > 0) {
            buffers->buf += sent;
            buffers->len -= sent;
        }
    }
    return true;
}

// What is gathered while link_gather holds.
char gathered[GATHER_SIZE];
size_t gathered_size = 0;
bool gathering = false;

bool send_gathered()
{
    WSABUF all{static_cast<ULONG>(gathered_size), gathered};
    gathered_size = 0;
    return all.len == 0 || send_all(&all, 1);
}

} // namespace

unsigned long long link_quiet_ms() { return now_ms() - last_sent_ms; }

void link_gather() { gathering = true; }

bool link_release()
{
    gathering = false;
    return send_gathered();
}

int link_gather_room(std::size_t size, char** room)
{
    if (!gathering)
        return 0;
    // What is too large to gather still goes after what was gathered.
    if (gathered_size + size > GATHER_SIZE && !send_gathered())
        return -1;
    if (size > GATHER_SIZE)
        return 0;
    *room = gathered + gathered_size;
    return 1;
}

void link_gathered(std::size_t size) { gathered_size += size; }

std::size_t link_read_ahead(const unsigned char** bytes)
{
    *bytes = reinterpret_cast<const unsigned char*>(read_ahead + ahead_start);
    return static_cast<std::size_t>(ahead_end - ahead_start);
}

void link_take(std::size_t size) { ahead_start += static_cast<int>(size); }

ssize_t link_push(gnutls_transport_ptr_t, const giovec_t* parts, int count)
{
    size_t size = 0;
    for (int i = 0; i < count; ++i)
        size += parts[i].iov_len;
    char* room = nullptr;
    const int gathered_here = link_gather_room(size, &room);
    if (gathered_here < 0)
        return -1;
    if (gathered_here > 0) {
        for (int i = 0; i < count; ++i) {
            std::memcpy(room, parts[i].iov_base, parts[i].iov_len);
            room += parts[i].iov_len;
        }
        link_gathered(size);
        return static_cast<ssize_t>(size);
    }
    // All of it, as a blocking send means to: GnuTLS takes a short send for
    // a socket that would block, and reports GNUTLS_E_AGAIN.
    size_t total = 0;
    for (int first = 0; first < count; first += MAX_SEND_PARTS) {
        WSABUF buffers[MAX_SEND_PARTS];
        const int used = count - first < MAX_SEND_PARTS ? count - first : MAX_SEND_PARTS;
        for (int i = 0; i < used; ++i) {
            buffers[i].buf = static_cast<char*>(parts[first + i].iov_base);
            buffers[i].len = static_cast<ULONG>(parts[first + i].iov_len);
            total += parts[first + i].iov_len;
        }
        if (!send_all(buffers, static_cast<DWORD>(used)))
            return -1;
    }
    return static_cast<ssize_t>(total);
}

void forget_read_ahead()
{
    ahead_start = ahead_end = 0;
    ended = false;
    gathering = false;
    gathered_size = 0;
    g_state.link_silence = LinkSilence::None;
}
