// The TCP link: one connected socket to the peer, over IPv4 or IPv6, made by
// listening or by connecting, with type-of-service 4 on its packets.
#include "link.h"

#include <chrono>
#include <cstring>
#include <string>

#include "dovekite.h"
#include "explain.h"

namespace {

// Room for any socket address (a sockaddr_storage).
constexpr int SOCKADDR_BUFFER_SIZE = 128;
// Type-of-service 4 is DSCP 1 in the upper six bits: the low-priority class
// of bulk traffic, which network gear may serve behind interactive traffic.
constexpr int TOS_VALUE = 4;
// Connections from other addresses can queue while one is turned away; the
// kernel caps the value at its own limit.
constexpr int LISTEN_BACKLOG = 1024;
// A dead path (a host powered off, a cable or a VPN gone: no error comes
// back) is noticed within two minutes. An idle link is probed after 30 s,
// then every 8 s: ten unanswered probes end it after 110 s at the most.
// Data left unacknowledged for 60 s ends it too (on Linux this bound also
// ends unanswered probes after about 70 s). A live peer answers probes from
// its kernel however long it has nothing to say, so silence alone never
// ends a transfer.
constexpr DWORD KEEPALIVE_IDLE_SECONDS = 30;
constexpr DWORD KEEPALIVE_INTERVAL_SECONDS = 8;
constexpr DWORD UNACKNOWLEDGED_LIMIT_SECONDS = 60;

WSADATA wsadata;
// The listening socket, while it waits for the peer.
SOCKET listening = INVALID_SOCKET;

void keep_link_alive(SOCKET s)
{
    if (set_keepalive(s, KEEPALIVE_IDLE_SECONDS, KEEPALIVE_INTERVAL_SECONDS) == SOCKET_ERROR)
        fail_with_socket_error("SO_KEEPALIVE setsockopt() failed 0x%x\r\n");
    if (set_unacknowledged_limit(s, UNACKNOWLEDGED_LIMIT_SECONDS) == SOCKET_ERROR)
        fail_with_socket_error("TCP_MAXRT setsockopt() failed 0x%x\r\n");
}

// A socket of `family` whose packets carry type-of-service 4: IP_TOS for
// IPv4, the traffic class for IPv6, and both on a dual-stack socket, whose
// IPv4 connections leave by IP_TOS.
SOCKET open_socket(int family, bool dual_stack)
{
    const SOCKET s = socket(family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        fail_with_socket_error("socket() 0x%x\r\n");
    const char* tos = reinterpret_cast<const char*>(&TOS_VALUE);
    if (family == AF_INET || dual_stack)
        if (setsockopt(s, IPPROTO_IP, IP_TOS, tos, sizeof TOS_VALUE) == SOCKET_ERROR)
            fail_with_socket_error("IP_TOS (DSCP) setsockopt() failed 0x%x\r\n");
    if (family == AF_INET6 && set_traffic_class(s, TOS_VALUE) == SOCKET_ERROR)
        fail_with_socket_error("IP_TOS (DSCP) setsockopt() failed 0x%x\r\n");
    return s;
}

// `address` with the port, at the start of a zero-filled 128-byte buffer.
void fill_address(unsigned char (&buffer)[SOCKADDR_BUFFER_SIZE], const sockaddr_storage& address)
{
    static_assert(sizeof address <= SOCKADDR_BUFFER_SIZE, "a socket address fits the buffer");
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, &address, sizeof address);
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(buffer)->sin_port = htons(g_state.port);
    else
        reinterpret_cast<sockaddr_in6*>(buffer)->sin6_port = htons(g_state.port);
}

// An address as text, IPv6 in brackets, with its port when it has one.
std::string address_text(const sockaddr_storage& address)
{
    char host[NI_MAXHOST] = "?";
    const socklen_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    const std::string text = address.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
    const std::uint16_t port = address.ss_family == AF_INET
                                   ? ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return port != 0 ? text + ":" + std::to_string(port) : text;
}

// --bind: the socket takes the local address given (any port for a TCP
// client's connection).
void bind_local(SOCKET s, std::uint16_t port)
{
    sockaddr_storage local = g_state.bind_address;
    if (local.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(port);
    unsigned char address[SOCKADDR_BUFFER_SIZE] = {};
    std::memcpy(address, &local, sizeof local);
    if (bind(s, reinterpret_cast<sockaddr*>(address), SOCKADDR_BUFFER_SIZE) != 0)
        fail_with_socket_error("bind() 0x%x\r\n");
}

// Each of the peer's addresses in turn, until one accepts; the last one's
// failure is the one reported. One connection at a time: never in parallel.
void connect_to_peer()
{
    for (int i = 0; i < g_state.peer_count; ++i) {
        const sockaddr_storage& peer = g_state.peers[i];
        const SOCKET s = open_socket(peer.ss_family, false);
        unsigned char address[SOCKADDR_BUFFER_SIZE];
        fill_address(address, peer);
        g_state.link = s;
        // Set before connecting: the bound on unacknowledged data also ends
        // the attempts to connect over a dead path.
        keep_link_alive(s);
        if (g_state.bind_address.ss_family != 0)
            bind_local(s, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(address), SOCKADDR_BUFFER_SIZE) == 0)
            return;
        if (i + 1 == g_state.peer_count)
            fail_with_socket_error("connect() 0x%x\r\n");
        closesocket(s);
    }
}

// The connection comes from one of the peer's addresses (its port is not
// looked at); an IPv4 peer on a dual-stack socket comes as ::ffff:a.b.c.d.
bool from_peer(const unsigned char (&buffer)[SOCKADDR_BUFFER_SIZE])
{
    sockaddr_storage from{};
    std::memcpy(&from, buffer, sizeof from);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&v6->sin6_addr);
    int family = from.ss_family;
    std::size_t size = 16;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&from)->sin_addr);
        size = 4;
    } else if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        family = AF_INET;
        bytes += 12;
        size = 4;
    }
    for (int i = 0; i < g_state.peer_count; ++i) {
        const sockaddr_storage& peer = g_state.peers[i];
        if (peer.ss_family != family)
            continue;
        const void* mine = family == AF_INET
                               ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr)
                               : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
        if (std::memcmp(mine, bytes, size) == 0)
            return true;
    }
    return false;
}

// On standard error: where the socket listens, and for whom.
void say_where_listening(SOCKET listener)
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return;
    std::string line = "Listening on " + address_text(local) + " for ";
    for (int i = 0; i < g_state.peer_count; ++i)
        line += (i > 0 ? ", " : "") + address_text(g_state.peers[i]);
    tell(line);
}

// Listens on the peer's family: IPv4 on every address for an IPv4 peer, as
// always; IPv6 alone for an IPv6 peer; both on one socket for a name with
// addresses of both. Takes the first connection that comes from one of the
// peer's addresses, whatever its port; every other one is reported and
// closed.
void accept_peer()
{
    bool has_v4 = false, has_v6 = false;
    for (int i = 0; i < g_state.peer_count; ++i)
        (g_state.peers[i].ss_family == AF_INET ? has_v4 : has_v6) = true;
    // --bind: its family; only peers it can reach were kept (IPv4 ones too
    // for ::, which listens on both).
    const int bound = g_state.bind_address.ss_family;
    if (bound == AF_INET6)
        has_v6 = true;
    const int family = has_v6 ? AF_INET6 : AF_INET;
    const bool dual_stack = has_v4 && has_v6;
    const SOCKET listener = listening = open_socket(family, dual_stack);
    const int reuse = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse) ==
        SOCKET_ERROR)
        fail_with_socket_error("SO_REUSEADDR setsockopt() failed 0x%x\r\n");
    // Said either way: the systems differ in what they do unless told.
    const int v6_only = dual_stack ? 0 : 1;
    if (family == AF_INET6 && setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY,
                                         reinterpret_cast<const char*>(&v6_only), sizeof v6_only) == SOCKET_ERROR)
        fail_with_socket_error("IPV6_V6ONLY setsockopt() failed 0x%x\r\n");
    if (bound != 0) {
        bind_local(listener, g_state.port);
    } else {
        sockaddr_storage any{}; // INADDR_ANY or in6addr_any: all zero
        any.ss_family = static_cast<decltype(any.ss_family)>(family);
        unsigned char address[SOCKADDR_BUFFER_SIZE];
        fill_address(address, any);
        if (bind(listener, reinterpret_cast<sockaddr*>(address), SOCKADDR_BUFFER_SIZE) != 0)
            fail_with_socket_error("bind() 0x%x\r\n");
    }
    if (listen(listener, LISTEN_BACKLOG) != 0)
        fail_with_socket_error("listen() 0x%x\r\n");
    say_where_listening(listener);
    // With --retry the wait is bounded by what is left of the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_state.accept_deadline_ms);
    for (;;) {
        if (g_state.accept_deadline_ms != 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            WSAPOLLFD waiting{};
            waiting.fd = listener;
            waiting.events = POLLIN;
            // Retryable as any timeout: the run's loop finds its time is up.
            if (left.count() <= 0 || WSAPoll(&waiting, 1, static_cast<int>(left.count())) == 0)
                fail_with_socket_code(WSAETIMEDOUT, "accept() 0x%x\r\n");
        }
        unsigned char peer[SOCKADDR_BUFFER_SIZE] = {};
        socklen_t peer_size = SOCKADDR_BUFFER_SIZE;
        g_state.link = accept(listener, reinterpret_cast<sockaddr*>(peer), &peer_size);
        if (g_state.link == INVALID_SOCKET) {
            if (WSAGetLastError() == WSAECONNABORTED)
                continue;
            fail_with_socket_error("accept() 0x%x\r\n");
        }
        if (from_peer(peer)) {
            closesocket(listener);
            listening = INVALID_SOCKET;
            keep_link_alive(g_state.link);
            return;
        }
        console_write("\r\ngot connection from non-peer!\r\n");
        closesocket(g_state.link);
    }
}

} // namespace

void open_tcp_link()
{
    const int started = WSAStartup(0x0202, &wsadata);
    if (started != 0)
        fail(static_cast<unsigned long>(started), "failed WSAStartup() ecode 0x%lx\r\n",
             static_cast<unsigned long>(started));
    if (g_state.mode & MODE_TCP_SERVER)
        accept_peer();
    else
        connect_to_peer();
}

void close_tcp_link()
{
    if (g_state.link != INVALID_SOCKET && g_state.link != 0)
        closesocket(g_state.link);
    g_state.link = INVALID_SOCKET;
    if (listening != INVALID_SOCKET)
        closesocket(listening);
    listening = INVALID_SOCKET;
    forget_read_ahead();
}

void send_at_once()
{
    // Only time is lost when this fails, never data: the result is not examined.
    const int on = 1;
    setsockopt(g_state.link, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}
