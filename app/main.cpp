// The entry point: the run, step by step. Every step returns only when it
// succeeded; a failure ends the process in the step itself.
#include <cstdio>

#include "command_line.h"
#include "dovekite.h"
#include "../net/link.h"
#include "../tls/session.h"
#include "../transfer/transfer.h"

namespace {

// The lowest priority, standard output for console_write, and printf's
// texts unbuffered so that all three ways of writing appear in order.
void prepare_process()
{
    if (!SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS))
        fail_with_last_error("failed SetPriorityClass(), ecode 0x%lx\r\n");
    g_state.std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (g_state.std_out == INVALID_HANDLE_VALUE)
        fail_with_last_error("failed GetStdHandle(), ecode 0x%lx\r\n");
    if (std::setvbuf(stdout, nullptr, _IONBF, 0) != 0)
        std::puts("setvbuf() failed"); // the one failure a run goes on after
}

} // namespace

int main(int argc, char** argv)
{
    prepare_process();
    char** const args = read_command_line(argc, argv);

    console_write("Connecting socket...");
    open_tcp_link();
    console_write(" done!\r\nTLS handshake...");
    // A sender can always resume; a receiver asks for it with --resume.
    start_tls_session(args[2], args[3], (g_state.mode & MODE_SEND) || g_state.resume_requested);
    console_write(" done!\r\n\r\n");

    if (g_state.mode & MODE_SEND)
        send_file();
    else
        receive_file(args[6]);
    return 0;
}
