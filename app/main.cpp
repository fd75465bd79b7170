// The entry point: the run, step by step. Every step returns only when it
// succeeded; a failure ends the process in the step itself, or, with
// --retry, ends the attempt, and the run may start again.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "command_line.h"
#include "preflight.h"
#include "dovekite.h"
#include "explain.h"
#include "progress.h"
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

// One run: the link, the session, the transfer.
void run(char** args)
{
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
}

using Clock = std::chrono::steady_clock;

// A TCP client waits this long before its second attempt, twice as long
// before each one after it, up to the most; once content moves again, it
// starts over from the least.
constexpr unsigned FIRST_WAIT_SECONDS = 1;
constexpr unsigned LONGEST_WAIT_SECONDS = 30;

// --retry: attempts until one succeeds, one fails in a way no other attempt
// can cure, or retry_seconds have really passed in which none moved the
// transfer on (verified or moved content further than any before it). A
// TCP server listens again at once; a TCP client waits a little longer each
// time, the last wait cut short at the deadline so that one more attempt
// is made there.
[[noreturn]] void run_with_retries(char** args)
{
    using std::chrono::milliseconds;
    const milliseconds budget = std::chrono::seconds(g_state.retry_seconds);
    Clock::time_point last_progress = Clock::now();
    unsigned long long furthest = 0;
    unsigned wait = FIRST_WAIT_SECONDS;
    for (unsigned attempt = 1;; ++attempt) {
        // A listener waits for its peer as long as the run may go on, and not
        // a millisecond less, or the loop would find time left and start it
        // again for that millisecond.
        const auto left = std::chrono::ceil<milliseconds>(budget - (Clock::now() - last_progress));
        g_state.accept_deadline_ms = static_cast<DWORD>(left.count() > 1 ? left.count() : 1);
        g_state.attempting = true;
        AttemptFailed failure{};
        try {
            run(args);
            ExitProcess(0);
        } catch (const AttemptFailed& failed) {
            failure = failed;
        }
        g_state.attempting = false;
        close_tls_session();
        close_tcp_link();
        end_transfer_attempt();
        if (!failure.retryable) {
            end_transfer_run();
            report_stop();
            ExitProcess(static_cast<unsigned int>(failure.status));
        }

        const Clock::time_point now = Clock::now();
        if (const unsigned long long reached = progress_furthest(); reached > furthest) {
            furthest = reached;
            last_progress = now;
            wait = FIRST_WAIT_SECONDS;
        }
        const milliseconds quiet = std::chrono::floor<milliseconds>(now - last_progress);
        if (quiet >= budget) {
            char line[80];
            std::snprintf(line, sizeof line, "Giving up: nothing moved on for %llu s\r\n",
                          static_cast<unsigned long long>(std::chrono::floor<std::chrono::seconds>(quiet).count()));
            console_write(line);
            end_transfer_run();
            explain(line, CodeKind::None, 0);
            report_stop();
            ExitProcess(static_cast<unsigned int>(failure.status));
        }
        milliseconds pause{0};
        if (!(g_state.mode & MODE_TCP_SERVER))
            pause = std::min<milliseconds>(std::chrono::seconds(wait), budget - quiet);
        if (pause.count() == 0)
            std::printf("Trying again now (attempt %u)\r\n", attempt + 1);
        else
            std::printf("Trying again in %llu s (attempt %u)\r\n",
                        static_cast<unsigned long long>(std::chrono::ceil<std::chrono::seconds>(pause).count()),
                        attempt + 1);
        Sleep(static_cast<DWORD>(pause.count()));
        wait = wait * 2 < LONGEST_WAIT_SECONDS ? wait * 2 : LONGEST_WAIT_SECONDS;
    }
}

} // namespace

int main(int argc, char** argv)
{
    prepare_process();
    char** const args = read_command_line(argc, argv);
    // A pipe is opened before the link: its reader is waited for then, and
    // when it is standard output, every line goes to standard error.
    const bool into_pipe = !(g_state.mode & MODE_SEND) && open_pipe_destination(args[6]);
    if (!into_pipe)
        warn_before_listening(args);
    if (g_state.retry_seconds != 0)
        run_with_retries(args);
    run(args);
    return 0;
}
