// The sender: the size header, the file in chunks of at most SEND_CHUNK_MAX
// bytes, then the orderly close.
#include <cstdio>

#include "explain.h"
#include "progress.h"
#include "transfer.h"
#include "../net/link.h"
#include "../tls/records.h"
#include "../tls/session.h"

namespace {

// A failed send: a refusal the receiver sent before it went (its disk
// failed, say) is what is reported; else the failure itself.
[[noreturn]] void fail_to_send(long result)
{
    check_for_refusal();
    // The call is gnutls_record_send; "gnutls_record_send_file()" is the
    // name this failure has always been reported by.
    fail_with_tls_error("gnutls_record_send_file(): %s\r\n", result);
}

// Waits `milliseconds`, keeping a peer that bounds silence waiting.
void wait_alive(DWORD milliseconds)
{
    while (milliseconds > 0) {
        const DWORD part = milliseconds < PEER_WAITS_MS ? milliseconds : PEER_WAITS_MS;
        Sleep(part);
        milliseconds -= part;
        keep_peer_waiting();
    }
}

void send_chunk(const char* buffer, DWORD chunk)
{
    DWORD done = 0;
    while (done < chunk) {
        const long result = send_content_record(g_state.session, buffer + done, chunk - done);
        if (result < 0)
            fail_to_send(result);
        done += static_cast<DWORD>(result);
    }
    sent_tags_add(buffer, chunk);
    wait_alive(pace_delay(chunk));
}

// `count` bytes already read, in chunks, after the `sent` bytes of content
// that went before them; `sent` counts each chunk as it goes.
void send_held(const char* held, DWORD count, unsigned long long& sent)
{
    for (DWORD done = 0; done < count;) {
        const DWORD chunk = count - done < SEND_CHUNK_MAX ? count - done : SEND_CHUNK_MAX;
        send_chunk(held + done, chunk);
        done += chunk;
        sent += chunk;
        progress_update(sent);
    }
}

// A block read from the file: its records leave a few to a send call, as
// they follow each other at once; with a rate to keep, each on its own time.
// All of them are on their way before anything else happens.
unsigned long long send_block(const char* block, DWORD count, unsigned long long sent)
{
    if (g_state.rate_limit == 0)
        link_gather();
    send_held(block, count, sent);
    if (!link_release())
        fail_to_send(GNUTLS_E_PUSH_ERROR);
    return sent;
}

// The file shrank while it was sent: `got` of the `want` bytes of the
// block at `start` were there.
[[noreturn]] void fail_source_changed(unsigned long long start, DWORD want, DWORD got)
{
    fail(ERROR_HANDLE_EOF, "ReadFile() gave %lu of %lu bytes at offset %llu of %llu: the source changed\r\n", got,
         want, start, static_cast<unsigned long long>(g_state.length.QuadPart));
}

// A regular file: exactly the announced length, read once, front to back,
// from where it stands (`sent` bytes in), a block of chunks at a time.
unsigned long long send_regular_file(char* block, unsigned long long sent)
{
    const auto length = static_cast<unsigned long long>(g_state.length.QuadPart);
    cache_watch_start(g_state.file, sent);
    while (sent < length) {
        const DWORD want = static_cast<DWORD>(length - sent < READ_BLOCK ? length - sent : READ_BLOCK);
        check_for_refusal();
        cache_watch_advance(sent);
        DWORD got = 0;
        if (!ReadFile(g_state.file, block, want, &got, nullptr))
            fail_with_last_error("ReadFile() 0x%lx\r\n");
        // Written meanwhile, in place, past its end or cut: none of what was
        // read goes, since it may be the new bytes, and the run stops without
        // the closure, so the receiver sees a broken transfer. (A short read
        // whose file still looks as it was has changed all the same.)
        check_source_unchanged();
        if (got != want)
            fail_source_changed(sent, want, got);
        sent = send_block(block, want, sent);
    }
    cache_watch_end();
    return sent;
}

// A pipe, FIFO or device: length unknown (announced as 0), sent until its
// end, from `sent` bytes in. The receiver is looked at for a refusal every
// READ_BLOCK bytes and whenever the stream is quiet, and kept waiting
// while it is.
unsigned long long send_stream(char* buffer, unsigned long long sent)
{
    unsigned long long next_look = sent;
    for (;;) {
        if (sent >= next_look) {
            check_for_refusal();
            next_look = sent + READ_BLOCK;
        }
        if (g_state.heartbeats_agreed && stream_live(sent))
            while (!wait_for_input(g_state.file, PEER_WAITS_MS)) {
                check_for_refusal();
                keep_peer_waiting();
            }
        const DWORD got = read_stream(buffer, SEND_CHUNK_MAX, sent);
        if (got == 0)
            return sent;
        send_chunk(buffer, got);
        sent += got;
        progress_update(sent);
    }
}

// Whether the sender is comparing its source with the receiver's bytes
// (and has sent nothing yet in this attempt).
bool comparing = false;

// A sender stopped or cut says how far it came.
void report_sender_stop()
{
    const unsigned long long sent = progress_furthest();
    const auto length = static_cast<unsigned long long>(g_state.length.QuadPart);
    char line[200];
    unsigned long long compared = 0, of = 0;
    comparison_progress(&compared, &of);
    if (comparing && of > 0)
        std::snprintf(line, sizeof line,
                      "Stopped after comparing %llu of the %llu bytes the receiver holds; the receiver keeps what "
                      "it had",
                      compared, of);
    else if (length != 0)
        std::snprintf(line, sizeof line,
                      "Stopped after %llu of %llu bytes were sent; the receiver keeps what it confirmed", sent, length);
    else
        std::snprintf(line, sizeof line, "Stopped after %llu bytes were sent; the receiver keeps what it confirmed",
                      sent);
    tell(line);
}

// Ctrl-C, SIGTERM, SIGHUP while the content goes: the meter's line is
// ended, and the sender says how far it came before it ends.
BOOL WINAPI on_sender_control(DWORD)
{
    progress_interrupt();
    report_stop();
    return FALSE; // the default action ends the process
}

} // namespace

void send_file()
{
    const bool stream = GetFileType(g_state.file) != FILE_TYPE_DISK;
    // A stream is sent as it comes, a chunk at a time; a regular file is
    // read a block at a time, and resuming reads blocks of either. The
    // buffer stays for the attempts after a failed one (--retry).
    // (An attempt may agree on resuming where the one before did not: with
    // --retry the buffer is always a block.)
    static char* buffer = nullptr;
    const SIZE_T buffer_size =
        stream && !g_state.resume_agreed && g_state.retry_seconds == 0 ? SEND_CHUNK_MAX : READ_BLOCK;
    if (buffer == nullptr)
        buffer = static_cast<char*>(VirtualAlloc(nullptr, buffer_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (buffer == nullptr)
        fail_with_last_error("VirtualAlloc() 0x%lx\r\n");
    // A receiver that cannot resume takes a stream from its start, which
    // an earlier attempt may have read past what is kept.
    if (stream && !g_state.resume_agreed && stream_kept_from() > 0)
        fail_with_text(FAILURE_STATUS, "The receiver cannot resume, and the stream cannot be sent again from its "
                                       "start\r\n");

    // A file sends what it held when it was opened; each attempt makes sure
    // it still does before it announces it.
    if (stream)
        g_state.length.QuadPart = 0;
    else
        check_source_unchanged();
    send_size_header();
    on_stop(report_sender_stop);
    static bool controlled = false;
    if (!controlled)
        controlled = SetConsoleCtrlHandler(on_sender_control, TRUE) != FALSE; // without it, only the words are lost
    // Resuming: what the receiver has verified is not sent again.
    unsigned long long sent = 0;
    comparing = false;
    if (g_state.resume_agreed) {
        // The block that differs is held at the buffer's start, and sent
        // before the buffer takes anything else.
        comparing = true;
        const Restart restart = agree_restart(buffer);
        comparing = false;
        // A stream that the receiver writes into a pipe: what it sends is
        // tagged as it goes, for a continuation after a cut to show the
        // bytes it will no longer keep.
        if (stream && restart.into_pipe && g_state.retry_seconds != 0 && g_state.resume_version >= 2)
            sent_tags_start(restart.offset);
        if (!stream)
            check_source_unchanged(); // what was compared, and the block held
        if (restart.kept > 0)
            std::printf("Resuming after %llu verified bytes\r\n", restart.offset);
        progress_start(static_cast<unsigned long long>(g_state.length.QuadPart), restart.offset);
        sent = send_block(buffer, restart.held, restart.offset);
    } else {
        progress_start(static_cast<unsigned long long>(g_state.length.QuadPart));
    }
    sent = stream ? send_stream(buffer, sent) : send_regular_file(buffer, sent);
    // Also where nothing was left to read: a file that grew past its
    // announced length (a log still written) is not the one announced.
    if (!stream)
        check_source_unchanged();
    progress_finish(sent);
    on_stop(nullptr); // all of it went: a failure from here on is the close's
    std::printf("Completed sending the file, sent all %llu bytes\r\n", sent);

    close_transfer(End::Sender);
    CloseHandle(g_state.file);
    if (!VirtualFree(buffer, 0, MEM_RELEASE))
        fail_with_last_error("VirtualFree() 0x%lx\r\n");
    buffer = nullptr;
}
