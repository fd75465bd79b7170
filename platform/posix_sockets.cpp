// The POSIX stand-ins for Winsock's calls, and the socket options Windows
// sets by other names (keep-alive, traffic class, the bound on
// unacknowledged data).
#include "posix_internal.h"

#include <cerrno>

#include <unistd.h>

using namespace posix_layer;

int WSAStartup(WORD /*version*/, LPWSADATA data)
{
    (void)process_prepared;
    if (data) {
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
    }
    return 0;
}

// Reads errno, not last_error, so call it straight after the failed socket call, before anything
// else can change errno.
int WSAGetLastError() { return winsock_error_from_errno(errno); }

int closesocket(SOCKET s) { return close(s) == 0 ? 0 : SOCKET_ERROR; }

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, void* overlapped, void* completion)
{
    constexpr DWORD MAX_BUFFERS = 64;
    if (overlapped != nullptr || completion != nullptr || count > MAX_BUFFERS) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    // The array lives on the stack, which is why count is capped first. Entries are copied one by
    // one because WSABUF puts the length before the pointer and iovec the reverse.
    iovec parts[MAX_BUFFERS];
    for (DWORD i = 0; i < count; ++i)
        parts[i] = {buffers[i].buf, buffers[i].len};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // Windows raises no signal for a connection the peer has closed.
    const ssize_t n = sendmsg(s, &message, static_cast<int>(flags) | MSG_NOSIGNAL);
    if (n < 0)
        return SOCKET_ERROR;
    // The send may be partial: 0 is returned even when n is less than the buffers' total, so the
    // caller must go on from this count.
    if (sent)
        *sent = static_cast<DWORD>(n);
    return 0;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout)
{
    int n;
    // A signal does not end the wait; each retry starts with the full timeout again.
    do
        n = poll(fds, count, timeout);
    while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : n;
}


int set_keepalive(SOCKET s, DWORD idle_seconds, DWORD interval_seconds)
{
    const int on = 1, idle = static_cast<int>(idle_seconds), interval = static_cast<int>(interval_seconds),
              probes = KEEPALIVE_PROBES;
    // The chain stops at the first refusal, leaving its errno for WSAGetLastError and the earlier
    // options set. With idle 60, interval 5 and 10 probes, a silent peer is given up after 60 + 10
    // * 5 = 110 seconds.
    return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                   setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                   setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                   setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0
               ? 0
               : SOCKET_ERROR;
}

int set_traffic_class(SOCKET s, int value)
{
    return setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) == 0 ? 0 : SOCKET_ERROR;
}

int set_unacknowledged_limit(SOCKET s, DWORD seconds)
{
    // TCP_USER_TIMEOUT counts milliseconds, so 60 seconds becomes 60000; 0 leaves the system's
    // default in force.
    const unsigned int ms = static_cast<unsigned int>(seconds) * 1000;
    return setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0 ? 0 : SOCKET_ERROR;
}

