// The state record, console output and the one way a run ends early.
#include "dovekite.h"

#include <cstdarg>
#include <cstdio>

#include "progress.h"

TransferState g_state{};

void console_write(std::string_view text)
{
    WriteFile(g_state.std_out, text.data(), static_cast<DWORD>(text.size()), &g_state.written, nullptr);
}

namespace {

// Everything a failure does before its line: the meter's line is ended so
// the failure's text does not run into it, and the destination keeps what
// arrived.
void begin_failure()
{
    progress_interrupt();
    keep_what_arrived();
}

[[noreturn]] void end_failure(unsigned long status) { ExitProcess(static_cast<unsigned int>(status)); }

} // namespace

void fail(unsigned long status, const char* format, ...)
{
    begin_failure();
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    end_failure(status);
}

void fail_with_text(unsigned long status, std::string_view text)
{
    begin_failure();
    console_write(text);
    end_failure(status);
}

void fail_with_puts(const char* text)
{
    begin_failure();
    std::puts(text);
    end_failure(FAILURE_STATUS);
}

void fail_with_last_error(const char* format)
{
    const DWORD code = GetLastError();
    fail(code, format, code);
}

void fail_with_socket_error(const char* format)
{
    const int code = WSAGetLastError();
    fail(static_cast<unsigned long>(code), format, code);
}

void fail_with_tls_error(const char* format, long result)
{
    begin_failure();
    std::printf(format, gnutls_strerror_name(static_cast<int>(result)));
    switch (g_state.link_silence) {
    case LinkSilence::None: break;
    case LinkSilence::NotAnswering: std::printf("The peer stopped answering 0x%x\r\n", WSAETIMEDOUT); break;
    case LinkSilence::NotReading: std::printf("The peer stopped reading 0x%x\r\n", WSAETIMEDOUT); break;
    case LinkSilence::NotAnsweringOrReading:
        std::printf("The peer stopped answering or reading 0x%x\r\n", WSAETIMEDOUT);
        break;
    }
    end_failure(FAILURE_STATUS);
}
