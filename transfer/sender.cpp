// The sender: the size header, the file in chunks of at most SEND_CHUNK_MAX
// bytes, then the orderly close.
#include <cstdio>

#include "progress.h"
#include "transfer.h"

namespace {

void send_chunk(const char* buffer, DWORD chunk)
{
    DWORD done = 0;
    while (done < chunk) {
        const ssize_t result = gnutls_record_send(g_state.session, buffer + done, chunk - done);
        // The call is gnutls_record_send; "gnutls_record_send_file()" is the
        // name this failure has always been reported by.
        if (result < 0)
            fail_with_tls_error("gnutls_record_send_file(): %s\r\n", result);
        done += static_cast<DWORD>(result);
    }
    pace(chunk);
}

// Bytes already read, in chunks.
void send_held(const char* held, DWORD count)
{
    for (DWORD done = 0; done < count;) {
        const DWORD chunk = count - done < SEND_CHUNK_MAX ? count - done : SEND_CHUNK_MAX;
        send_chunk(held + done, chunk);
        done += chunk;
    }
}

// A regular file: exactly the announced length, read once, front to back,
// from where it stands (`sent` bytes in).
unsigned long long send_regular_file(char* buffer, unsigned long long sent)
{
    const auto length = static_cast<unsigned long long>(g_state.length.QuadPart);
    while (sent < length) {
        const DWORD chunk = static_cast<DWORD>(length - sent < SEND_CHUNK_MAX ? length - sent : SEND_CHUNK_MAX);
        DWORD got = 0;
        if (!ReadFile(g_state.file, buffer, chunk, &got, nullptr))
            fail_with_last_error("ReadFile() 0x%lx\r\n");
        // The file shrank while it was sent. Bytes that were never read must
        // not go out as content: stop without the closure, so the receiver
        // sees a broken transfer.
        if (got != chunk)
            fail(ERROR_HANDLE_EOF, "ReadFile() gave %lu of %lu bytes at offset %llu of %llu: the source changed\r\n",
                 got, chunk, sent, length);
        send_chunk(buffer, chunk);
        sent += chunk;
        progress_update(sent);
    }
    return sent;
}

// A pipe, FIFO or device: length unknown (announced as 0), sent until its end.
unsigned long long send_stream(char* buffer, unsigned long long sent)
{
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(g_state.file, buffer, SEND_CHUNK_MAX, &got, nullptr)) {
            // Windows ends a pipe whose writer has gone this way, not with 0 bytes.
            if (GetLastError() == ERROR_BROKEN_PIPE)
                return sent;
            fail_with_last_error("ReadFile() 0x%lx\r\n");
        }
        if (got == 0)
            return sent;
        send_chunk(buffer, got);
        sent += got;
        progress_update(sent);
    }
}

} // namespace

void send_file()
{
    auto buffer = static_cast<char*>(VirtualAlloc(nullptr, SEND_CHUNK_MAX, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (buffer == nullptr)
        fail_with_last_error("VirtualAlloc() 0x%lx\r\n");

    const bool stream = GetFileType(g_state.file) != FILE_TYPE_DISK;
    if (stream)
        g_state.length.QuadPart = 0;
    send_size_header();
    // Resuming: what the receiver has verified is not sent again.
    Restart restart{0, 0, 0};
    if (g_state.resume_agreed) {
        char* const block =
            static_cast<char*>(VirtualAlloc(nullptr, RESUME_BLOCK, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (block == nullptr)
            fail_with_last_error("VirtualAlloc() 0x%lx\r\n");
        restart = agree_restart(block);
        if (restart.kept > 0)
            std::printf("Resuming after %llu verified bytes\r\n", restart.offset);
        progress_start(static_cast<unsigned long long>(g_state.length.QuadPart), restart.offset);
        send_held(block, restart.held);
        if (!VirtualFree(block, 0, MEM_RELEASE))
            fail_with_last_error("VirtualFree() 0x%lx\r\n");
    } else {
        progress_start(static_cast<unsigned long long>(g_state.length.QuadPart));
    }
    unsigned long long sent = restart.offset + restart.held;
    sent = stream ? send_stream(buffer, sent) : send_regular_file(buffer, sent);
    progress_finish(sent);
    std::printf("Completed sending the file, sent all %llu bytes\r\n", sent);

    close_transfer(End::Sender);
    CloseHandle(g_state.file);
    if (!VirtualFree(buffer, 0, MEM_RELEASE))
        fail_with_last_error("VirtualFree() 0x%lx\r\n");
}
