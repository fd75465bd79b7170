// The receiver: the size header, a new destination sized up front, the
// content until the announced length or the sender's closure, then the close.
#include <cstdio>

#include "progress.h"
#include "transfer.h"

namespace {

void set_destination_length(unsigned long long length)
{
    set_file_position(g_state.file, length);
    if (!SetEndOfFile(g_state.file))
        fail_with_last_error("SetEndOfFile() failed ecode 0x%lx\r\n");
}

// Best effort on a path that fails anyway: the failure being reported is the one that counts.
void truncate_destination(unsigned long long length)
{
    if (try_set_file_position(g_state.file, length))
        SetEndOfFile(g_state.file);
}

} // namespace

void receive_file(const char* destination_name)
{
    receive_size_header();
    const auto length = static_cast<unsigned long long>(g_state.length.QuadPart);
    if (length != 0)
        std::printf("Expecting %llu bytes...\r\n", length);
    else
        console_write("Receiving a file of unknown size...\r\n");

    // Never replaces an existing file.
    g_state.file = CreateFileA(destination_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (g_state.file == INVALID_HANDLE_VALUE)
        fail_with_last_error("CreateFile() failed ecode 0x%lx\r\n");
    if (length != 0) {
        set_destination_length(length);
        set_file_position(g_state.file, 0);
    }

    auto buffer = static_cast<char*>(VirtualAlloc(nullptr, RECV_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (buffer == nullptr)
        fail_with_last_error("VirtualAlloc() 0x%lx\r\n");

    progress_start(length);
    unsigned long long received = 0;
    bool sender_closed = false;
    for (;;) {
        const ssize_t result = gnutls_record_recv(g_state.session, buffer, RECV_BUFFER_SIZE);
        if (result < 0) {
            // A broken transfer leaves only what arrived, never a file of the
            // full length that could pass for a whole one.
            if (length != 0)
                truncate_destination(received);
            fail_with_tls_error("gnutls_record_recv(): %s\r\n", result);
        }
        if (result == 0) {
            progress_finish(received);
            std::printf("Got EOF from peer. Received %llu bytes total\r\n", received);
            sender_closed = true;
            break;
        }
        // Nothing past the announced length is ever written.
        unsigned long long take = static_cast<unsigned long long>(result);
        if (length != 0 && take > length - received)
            take = length - received;
        DWORD written = 0;
        if (!WriteFile(g_state.file, buffer, static_cast<DWORD>(take), &written, nullptr))
            fail_with_last_error("WriteFile() failed ecode 0x%lx\r\n");
        received += take;
        progress_update(received);
        if (length != 0 && received == length) {
            progress_finish(received);
            // "recieving": the system's established text, spelt as callers match it.
            std::printf("Completed recieving the file, got all %llu bytes\r\n", length);
            break;
        }
    }

    // Our alert goes out only once the sender's has arrived; whatever it sent
    // past the length before that is dropped.
    if (!sender_closed)
        await_peer_closure(buffer, RECV_BUFFER_SIZE);
    const bool incomplete = length != 0 && received != length;
    if (incomplete) {
        // A file cut short must not pass for a whole one: it keeps exactly
        // the bytes that arrived.
        std::printf("Incomplete transfer: received %llu of %llu bytes\r\n", received, length);
        set_destination_length(received);
    }
    close_transfer(End::Receiver);
    if (incomplete)
        ExitProcess(FAILURE_STATUS);

    if (!VirtualFree(buffer, 0, MEM_RELEASE))
        fail_with_last_error("VirtualFree() 0x%lx\r\n");
    CloseHandle(g_state.file);
}
