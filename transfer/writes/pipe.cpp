// Writing into a pipe: a FIFO, a character device such as /dev/null, a
// socket, or this process's own standard output when it is one of those.
// Such a destination is written into, never created, cut or flushed; it
// takes the content in order, exactly once.
//
// With --retry, what the pipe got is tagged as it goes, block by block
// (RESUME_BLOCK bytes, UMAC-128 under a key of this run's own, the block's
// index as the nonce), so that another attempt can go on at the exact byte
// where the last one stopped, once the sender has shown that its bytes up
// to there are the ones delivered (transfer/resume.cpp). The tags are all
// that is kept: 16 bytes a MiB.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gnutls/crypto.h>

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
    // --retry: the tags of the whole blocks delivered, and the block being
    // delivered, tagged as far as it went.
    bool tagging;
    unsigned char key[PIPE_KEY_SIZE];
    std::vector<unsigned char> tags;
    gnutls_hmac_hd_t partial;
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
    for (DWORD done = 0; pipe.tagging && done < written;) {
        const unsigned long long inside = pipe.delivered % RESUME_BLOCK;
        const DWORD part = static_cast<DWORD>(
            written - done < RESUME_BLOCK - inside ? written - done : RESUME_BLOCK - inside);
        if (inside == 0) {
            unsigned char nonce[8];
            length_to_big_endian(nonce, pipe.delivered / RESUME_BLOCK);
            gnutls_hmac_set_nonce(pipe.partial, nonce, sizeof nonce);
        }
        gnutls_hmac(pipe.partial, pipe.buffer + done, part);
        done += part;
        pipe.delivered += part;
        if (pipe.delivered % RESUME_BLOCK == 0) {
            unsigned char tag[PIPE_TAG_SIZE];
            gnutls_hmac_output(pipe.partial, tag);
            pipe.tags.insert(pipe.tags.end(), tag, tag + sizeof tag);
        }
    }
    if (!pipe.tagging)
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

bool open_pipe_destination(const char* name)
{
    // Looked at without opening it for anything (no FIFO waits, no file
    // changes), and decided by what it is, never by its name.
    const HANDLE named = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false; // nothing there: a new file, as ever
    const DWORD type = GetFileType(named);
    const bool block = is_block_device(named);
    const bool standard_output = (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) && is_standard_output(named);
    CloseHandle(named);
    // A file, a folder, a block device: refused as any existing name is.
    if ((type != FILE_TYPE_PIPE && type != FILE_TYPE_CHAR) || block)
        return false;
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
    if (gnutls_rnd(GNUTLS_RND_KEY, pipe.key, sizeof pipe.key) != 0 ||
        (pipe.tagging && gnutls_hmac_init(&pipe.partial, GNUTLS_MAC_UMAC_128, pipe.key, sizeof pipe.key) != 0))
        fail_with_puts("gnutls_hmac_init() failed");
    return true;
}

bool writing_into_pipe() { return pipe.open; }

unsigned long long pipe_delivered() { return pipe.delivered; }

const unsigned char* pipe_key() { return pipe.key; }

unsigned long long pipe_tag(unsigned long long block, unsigned char (&tag)[PIPE_TAG_SIZE])
{
    if (block * PIPE_TAG_SIZE < pipe.tags.size()) {
        std::memcpy(tag, pipe.tags.data() + block * PIPE_TAG_SIZE, PIPE_TAG_SIZE);
        return RESUME_BLOCK;
    }
    // The block being delivered, as far as it went: its tag so far, and the
    // tagging goes on from there.
    const gnutls_hmac_hd_t copy = gnutls_hmac_copy(pipe.partial);
    if (copy == nullptr)
        fail_with_puts("gnutls_hmac_init() failed");
    gnutls_hmac_output(copy, tag);
    gnutls_hmac_deinit(copy, nullptr);
    return pipe.delivered % RESUME_BLOCK;
}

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
