// peer_window_closed of platform/win32.h, on its own: the kernel's TCP_INFO
// record with the peer's advertised window is in <linux/tcp.h>, which
// cannot be included beside the C library's <netinet/tcp.h>.
#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// A peer that acknowledged something this recently is alive: the probes of
// its closed window were answered. A dead path has been silent for the whole
// 60 s bound (or the keep-alive's 110 s) when the time-out comes.
constexpr unsigned ANSWERED_WITHIN_MS = 45000;

} // namespace

int peer_window_closed(int s)
{
    // The kernel keeps the peer's last advertised window, and when it last
    // acknowledged anything, after the connection has timed out. An older
    // kernel's record ends before the window.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        return -1;
    return info.tcpi_snd_wnd == 0 && info.tcpi_last_ack_recv < ANSWERED_WITHIN_MS ? 1 : 0;
}
