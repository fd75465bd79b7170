// Writing into a pipe: a FIFO, a character device such as /dev/null, a
// socket, or this process's own standard output when it is one of those.
// Such a destination is written into, never created, cut or flushed; it
// takes the content in order, exactly once.
//
// With --retry, what the pipe got is tagged as it goes (transfer/
// pipe_tags.cpp), so that another attempt can go on at the exact byte where
// the last one stopped, once the receiver has checked that the sender's
// bytes up to there are the ones delivered (transfer/pipe_resume.cpp). The
// tags are all that is kept: 32 bytes a MiB.
#include <cstdio>
#include <cstring>
#include <string>

#include "explain.h"
#include "progress.h"
#include "writes.h"
#include "../transfer.h"
#include "../../net/link.h"

namespace {

// Records are gathered and written this much at a time at the most, and
// sooner when no more come within GATHER_WAIT_MS: a stream's reader gets
// what came at once, and a fast transfer is not written a record at a
// time (a write call and a wake-up of the reader each).
constexpr std::size_t PIPE_BATCH = 256 << 10;
constexpr int GATHER_WAIT_MS = 2;
// A FIFO is opened before the link: a reader has this long to open it.
constexpr DWORD READER_WAIT_MS = 60000;
constexpr DWORD READER_POLL_MS = 20;

struct Pipe {
    bool open;                         // g_state.file is the pipe
    const char* name;
    unsigned long long delivered;      // bytes written into it, over the whole run
    unsigned long long announced;
    char* buffer;
    std::size_t gathered;
    bool tagging; // --retry: what it gets is tagged
};

Pipe pipe{};

// The destination is a terminal: binary content is not written there.
[[noreturn]] void refuse_terminal()
{
    fail_with_text(FAILURE_STATUS,
                   "The destination is a terminal: the content is not written there; add | cat to see it\r\n");
}

// Whether `named` is the file standard output is.
bool is_standard_output(HANDLE named)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && same_file(named, out);
}

// A FIFO nobody has opened to read yet is waited for, a while.
HANDLE open_for_writing(const char* name)
{
    bool told = false;
    for (DWORD waited = 0;; waited += READER_POLL_MS) {
        const HANDLE pipe_end = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
        if (pipe_end != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY || waited >= READER_WAIT_MS)
            return pipe_end;
        if (!told)
            tell(std::string("Waiting up to 60 s for a reader of ") + name);
        told = true;
        Sleep(READER_POLL_MS);
    }
}

void write_gathered()
{
    if (pipe.gathered == 0)
        return;
    DWORD written = 0;
    const BOOL ok = WriteFile(g_state.file, pipe.buffer, static_cast<DWORD>(pipe.gathered), &written, nullptr);
    const DWORD code = GetLastError();
    // What went in counts, and is tagged, even when the rest did not.
    if (pipe.tagging)
        pipe_tags_add(pipe.buffer, written);
    pipe.delivered += written;
    pipe.gathered = 0;
    if (!ok)
        refuse_with_code(code, "WriteFile() failed ecode 0x%lx\r\n");
}

// A receiver stopped or cut into a pipe says how far the pipe got.
void report_pipe_stop()
{
    char line[512];
    if (pipe.announced != 0)
        std::snprintf(line, sizeof line, "Stopped: %llu of %llu bytes were written into %s", pipe.delivered,
                      pipe.announced, pipe.name);
    else
        std::snprintf(line, sizeof line, "Stopped: %llu bytes were written into %s", pipe.delivered, pipe.name);
    tell(line);
}

// Ctrl-C, SIGTERM, SIGHUP: the meter's line is ended, and the receiver
// says how far the pipe got before it ends.
BOOL WINAPI on_pipe_control(DWORD)
{
    progress_interrupt();
    report_stop();
    return FALSE; // the default action ends the process
}

} // namespace

namespace {

// Whether `name` is a pipe to write into, and whether that is standard
// output: looked at without opening it for anything (no FIFO waits, no
// file changes), and decided by what it is, never by its name.
bool pipe_named(const char* name, bool* standard_output)
{
    const HANDLE named = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false; // nothing there: a new file, as ever
    const DWORD type = GetFileType(named);
    const bool block = is_block_device(named);
    *standard_output = (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) && is_standard_output(named);
    CloseHandle(named);
    // A file, a folder, a block device: refused as any existing name is.
    return (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) && !block;
}

} // namespace

bool names_pipe_destination(const char* name)
{
    bool standard_output = false;
    return pipe_named(name, &standard_output);
}

bool open_pipe_destination(const char* name)
{
    bool standard_output = false;
    if (!pipe_named(name, &standard_output))
        return false;
    pipe = Pipe{}; // a run's pipe: nothing delivered yet
    DWORD console_mode = 0;
    if (standard_output) {
        if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &console_mode))
            refuse_terminal();
        g_state.file = take_standard_output();
        if (g_state.file == INVALID_HANDLE_VALUE)
            fail_with_last_error("CreateFile() failed ecode 0x%lx\r\n");
        // Every line from here on goes where standard output now goes:
        // standard error.
        g_state.std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    } else {
        g_state.file = open_for_writing(name);
        if (g_state.file == INVALID_HANDLE_VALUE)
            fail_with_last_error("CreateFile() failed ecode 0x%lx\r\n");
        if (GetConsoleMode(g_state.file, &console_mode))
            refuse_terminal();
    }
    widen_pipe(g_state.file, PIPE_BATCH * 4);
    SetConsoleCtrlHandler(on_pipe_control, TRUE); // without it, only the words are lost
    pipe.open = true;
    pipe.name = name;
    pipe.tagging = g_state.retry_seconds != 0;
    return true;
}

bool writing_into_pipe() { return pipe.open; }

void let_pipe_go()
{
    // What it got stays, for the words of the run's end.
    if (pipe.open)
        CloseHandle(g_state.file);
    pipe.open = false;
}

unsigned long long pipe_delivered() { return pipe.delivered; }

namespace {

void start_pipe(unsigned long long length, unsigned long long, char* buffer)
{
    pipe.buffer = buffer;
    pipe.gathered = 0;
    pipe.announced = length;
    on_stop(report_pipe_stop);
}

char* pipe_space(std::size_t* room)
{
    *room = PIPE_BATCH - pipe.gathered;
    return pipe.buffer + pipe.gathered;
}

void pipe_took(std::size_t bytes)
{
    pipe.gathered += bytes;
    // Full, or nothing more comes for a moment: written now.
    if (pipe.gathered >= PIPE_BATCH ||
        (gnutls_record_check_pending(g_state.session) == 0 && !link_readable(GATHER_WAIT_MS)))
        write_gathered();
}

// The reader sees the end of what it reads once the pipe is closed; only
// then is the transfer done.
void close_pipe(const char*)
{
    on_stop(nullptr);
    CloseHandle(g_state.file);
    pipe.open = false;
}

} // namespace

const Writing INTO_PIPE = {start_pipe, pipe_space, pipe_took, write_gathered, close_pipe};
