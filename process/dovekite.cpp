// The state record, console output and the one way a run ends early.
#include "dovekite.h"

#include <cstdarg>
#include <cstdio>

#include "explain.h"
#include "progress.h"

TransferState g_state{};

void console_write(std::string_view text)
{
    WriteFile(g_state.std_out, text.data(), static_cast<DWORD>(text.size()), &g_state.written, nullptr);
}

std::string peer_text(std::string_view raw)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < raw.size() && i < PEER_TEXT_MAX; ++i) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += HEX[byte >> 4];
            text += HEX[byte & 0xF];
        }
    }
    if (raw.size() > PEER_TEXT_MAX)
        text += "...";
    return text;
}

std::string name_text(std::string_view raw)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            text += c;
        } else {
            text += "\\x";
            text += HEX[byte >> 4];
            text += HEX[byte & 0xF];
        }
    }
    return text;
}

namespace {

EarlyEndRoutine early_end = nullptr;
StopReport stop_report = nullptr;

// Everything a failure does before its line: the meter's line is ended so
// the failure's text does not run into it, and the registered routine runs
// (a destination keeps what arrived).
void begin_failure()
{
    progress_interrupt();
    if (early_end != nullptr)
        early_end();
}

// Whether another attempt may cure these: a link that broke, was refused
// or timed out, or a session that ended, broke or timed out mid-way. Not a
// certificate refused, an alert the peer sent on purpose, or anything of
// the files, the credentials or the command line.
bool socket_error_retryable(int code)
{
    switch (code) {
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAENETRESET:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH: return true;
    default: return false;
    }
}

bool tls_error_retryable(long result)
{
    switch (result) {
    case GNUTLS_E_PREMATURE_TERMINATION:
    case GNUTLS_E_PULL_ERROR:
    case GNUTLS_E_PUSH_ERROR:
    case GNUTLS_E_TIMEDOUT:
    case GNUTLS_E_AGAIN:
    case GNUTLS_E_INTERRUPTED:
    case GNUTLS_E_DECRYPTION_FAILED:
    case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
    case GNUTLS_E_UNEXPECTED_PACKET:
    case GNUTLS_E_RECORD_OVERFLOW: return true;
    default: return false;
    }
}

// A failure's line, through printf's stream as it always went (the
// console handle may not be there yet).
void print_line(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

[[noreturn]] void end_failure(unsigned long status, bool retryable = false) { end_run(status, retryable); }

} // namespace

void on_early_end(EarlyEndRoutine routine) { early_end = routine; }

void on_stop(StopReport report) { stop_report = report; }

void report_stop()
{
    const StopReport report = stop_report;
    stop_report = nullptr; // once
    if (report != nullptr)
        report();
}

void end_run(unsigned long status, bool retryable)
{
    if (g_state.attempting)
        throw AttemptFailed{status, retryable};
    report_stop();
    ExitProcess(static_cast<unsigned int>(status));
}

void fail(unsigned long status, const char* format, ...)
{
    begin_failure();
    // Whole, however long: a refusal's reason alone may take a kilobyte
    // once a peer's bytes are written as \xHH.
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    print_line(text);
    explain(text, CodeKind::System, static_cast<long>(status));
    end_failure(status);
}

void fail_with_text(unsigned long status, std::string_view text)
{
    begin_failure();
    console_write(text);
    explain(text, CodeKind::System, static_cast<long>(status));
    end_failure(status);
}

void fail_with_puts(const char* text)
{
    begin_failure();
    std::puts(text);
    explain(text, CodeKind::None, 0);
    end_failure(FAILURE_STATUS);
}

void fail_with_last_error(const char* format)
{
    const DWORD code = GetLastError();
    fail(code, format, code);
}

void fail_with_socket_error(const char* format) { fail_with_socket_code(WSAGetLastError(), format); }

void fail_with_socket_code(int code, const char* format)
{
    begin_failure();
    char line[256];
    std::snprintf(line, sizeof line, format, code);
    print_line(line);
    explain(line, CodeKind::Socket, code);
    end_failure(static_cast<unsigned long>(code), socket_error_retryable(code));
}

void fail_with_tls_error(const char* format, long result)
{
    fail_with_tls_code(format, result, tls_error_retryable(result));
}

void fail_with_tls_code(const char* format, long result, bool retryable)
{
    begin_failure();
    char line[256];
    std::snprintf(line, sizeof line, format, gnutls_strerror_name(static_cast<int>(result)));
    print_line(line);
    switch (g_state.link_silence) {
    case LinkSilence::None: break;
    case LinkSilence::NotAnswering: std::printf("The peer stopped answering 0x%x\r\n", WSAETIMEDOUT); break;
    case LinkSilence::NotReading: std::printf("The peer stopped reading 0x%x\r\n", WSAETIMEDOUT); break;
    case LinkSilence::NotAnsweringOrReading:
        std::printf("The peer stopped answering or reading 0x%x\r\n", WSAETIMEDOUT);
        break;
    }
    explain(line, CodeKind::Tls, result);
    end_failure(FAILURE_STATUS, retryable);
}
