// The TCP link: one connected socket to the peer, made by listening or by
// connecting, with type-of-service 4 on its packets.
#include "link.h"

#include <cstring>

#include "dovekite.h"

namespace {

// Room for any socket address, though only IPv4 is ever placed in it.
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

void keep_link_alive(SOCKET s)
{
    if (set_keepalive(s, KEEPALIVE_IDLE_SECONDS, KEEPALIVE_INTERVAL_SECONDS) == SOCKET_ERROR)
        fail_with_socket_error("SO_KEEPALIVE setsockopt() failed 0x%x\r\n");
    if (set_unacknowledged_limit(s, UNACKNOWLEDGED_LIMIT_SECONDS) == SOCKET_ERROR)
        fail_with_socket_error("TCP_MAXRT setsockopt() failed 0x%x\r\n");
}

// An IPv4 address at the start of a zero-filled 128-byte buffer.
void fill_address(unsigned char (&buffer)[SOCKADDR_BUFFER_SIZE], std::uint32_t ip)
{
    std::memset(buffer, 0, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_state.port);
    address.sin_addr.s_addr = ip;
    std::memcpy(buffer, &address, sizeof address);
}

void connect_to_peer(SOCKET s)
{
    unsigned char address[SOCKADDR_BUFFER_SIZE];
    fill_address(address, g_state.peer_ip);
    g_state.link = s;
    // Set before connecting: the bound on unacknowledged data also ends the
    // attempts to connect over a dead path.
    keep_link_alive(s);
    if (connect(s, reinterpret_cast<sockaddr*>(address), SOCKADDR_BUFFER_SIZE) != 0)
        fail_with_socket_error("connect() 0x%x\r\n");
}

// Takes the first connection that comes from the peer's address, whatever its
// port; every other one is reported and closed.
void accept_peer(SOCKET listener)
{
    const int reuse = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse) ==
        SOCKET_ERROR)
        fail_with_socket_error("SO_REUSEADDR setsockopt() failed 0x%x\r\n");
    unsigned char address[SOCKADDR_BUFFER_SIZE];
    fill_address(address, INADDR_ANY);
    if (bind(listener, reinterpret_cast<sockaddr*>(address), SOCKADDR_BUFFER_SIZE) != 0)
        fail_with_socket_error("bind() 0x%x\r\n");
    if (listen(listener, LISTEN_BACKLOG) != 0)
        fail_with_socket_error("listen() 0x%x\r\n");
    for (;;) {
        unsigned char peer[SOCKADDR_BUFFER_SIZE] = {};
        socklen_t peer_size = SOCKADDR_BUFFER_SIZE;
        g_state.link = accept(listener, reinterpret_cast<sockaddr*>(peer), &peer_size);
        if (g_state.link == INVALID_SOCKET) {
            if (WSAGetLastError() == WSAECONNABORTED)
                continue;
            fail_with_socket_error("accept() 0x%x\r\n");
        }
        sockaddr_in from{};
        std::memcpy(&from, peer, sizeof from);
        if (from.sin_addr.s_addr == g_state.peer_ip) {
            closesocket(listener);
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
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        fail_with_socket_error("socket() 0x%x\r\n");
    if (setsockopt(s, IPPROTO_IP, IP_TOS, reinterpret_cast<const char*>(&TOS_VALUE), sizeof TOS_VALUE) ==
        SOCKET_ERROR)
        fail_with_socket_error("IP_TOS (DSCP) setsockopt() failed 0x%x\r\n");
    if (g_state.mode & MODE_TCP_SERVER)
        accept_peer(s);
    else
        connect_to_peer(s);
}

void send_at_once()
{
    // Only time is lost when this fails, never data: the result is not examined.
    const int on = 1;
    setsockopt(g_state.link, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}
