// The entry point: prepare the process, read the command line, then run the
// link, the handshake and the transfer in that order.
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "dovekite.h"

int main(int argc, char** argv)
{
    if (!SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS)) {
        const DWORD code = GetLastError();
        std::printf("failed SetPriorityClass(), ecode 0x%lx\r\n", code);
        return exit_status_for(code);
    }
    g_state.std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (g_state.std_out == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        std::printf("failed GetStdHandle(), ecode 0x%lx\r\n", code);
        return exit_status_for(code);
    }
    if (std::setvbuf(stdout, nullptr, _IONBF, 0) != 0)
        std::puts("setvbuf() failed");

    read_mode(argc, argv);
    read_peer_address(argv[4]);
    read_port(argv[5]);
    if (g_state.mode & MODE_SEND) {
        if (std::strcmp(argv[6], "-") == 0) {
            console_write("Pipe sources are not implemented on Windows\r\n");
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
        open_source(argv[6]);
    } else if (argc != 7) {
        console_write("you have given too many arguments!\r\n");
        exit_with_usage_status();
    }

    console_write("Connecting socket...");
    open_tcp_link();
    console_write(" done!\r\nTLS handshake...");
    start_tls_session(argv[2], argv[3]);
    console_write(" done!\r\n\r\n");

    if (g_state.mode & MODE_SEND)
        send_file();
    else
        receive_file(argv[6]);
    return 0;
}
