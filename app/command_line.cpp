// The command line: dovekite ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT {FILE|-} [cmd ...]
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovekite.h"

namespace {

[[noreturn]] void usage()
{
    console_write(USAGE_TEXT);
    exit_with_usage_status();
}

// One mode letter: `server` sets `bit`, `other` leaves it clear.
void read_mode_letter(char letter, char other, ModeFlags bit)
{
    if (letter == 's')
        g_state.mode |= bit;
    else if (letter != other)
        usage();
}

} // namespace

void read_mode(int argc, char** argv)
{
    if (argc < 7 || std::strlen(argv[1]) != 3)
        usage();
    read_mode_letter(argv[1][0], 'c', MODE_TCP_SERVER);
    read_mode_letter(argv[1][1], 'c', MODE_TLS_SERVER);
    read_mode_letter(argv[1][2], 'r', MODE_SEND);
}

void read_peer_address(const char* text)
{
    g_state.peer_ip = inet_addr(text);
    // 0.0.0.0 and 255.255.255.255 name no single peer.
    if (g_state.peer_ip == 0 || g_state.peer_ip == INADDR_NONE) {
        console_write("Failed to parse ipv4 address\r\n");
        exit_with_usage_status();
    }
}

void read_port(const char* text)
{
    char* end = nullptr;
    const unsigned long port = std::strtoul(text, &end, 0);
    if (*end != '\0' || port > 65535) {
        console_write("bad port number!\r\n");
        exit_with_usage_status();
    }
    g_state.port = static_cast<std::uint16_t>(port & 0xFFFF);
}

void open_source(const char* name)
{
    g_state.file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (g_state.file == INVALID_HANDLE_VALUE)
        fail_with_last_error("CreateFile() failed ecode 0x%lx\r\n");
    if (!GetFileSizeEx(g_state.file, &g_state.length))
        fail_with_last_error("GetFileSizeEx() failed ecode 0x%lx\r\n");
}
