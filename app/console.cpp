// Console output and the process-wide state record.
#include "dovekite.h"
#include "progress.h"

#include <cstdarg>
#include <cstdio>

// Holds the one state record the program shares, writes console text and turns failures into the
// exit status. An error flows one way: set_file_position to fail_with_last_error to fail, which
// prints and exits. prepare_process must set g_state.std_out before console_write is used.
TransferState g_state{};

const std::string_view USAGE_TEXT =
    "USAGE:\r\n"
    "\tdovekite ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT {FILE|-} [cmd [args [...]]]\r\n"
    "\r\n"
    "\tABC\r\n"
    "\t\tA = tcp socket \"s\"erver or \"c\"lient\r\n"
    "\t\tB = tls handshake  \"s\"erver or \"c\"lient\r\n"
    "\t\tC = \"s\"end or \"r\"ecieve\r\n"
    "\r\n"
    "\tSERVER_CERT_KEY\r\n"
    "\t\t the certificate/key file for the TLS server instance e.g potato = \"potato.key\" (private key) and "
    "\"potato.pem\" public certificate, only the TLS server needs private key\r\n"
    "\r\n"
    "\tCLIENT_CERT_KEY\r\n"
    "\t\tthe certicate/key of the TLS client e.g. garlic = \"garlic.pem\", only the TLS client needs private key "
    "if you do not want client authentication this can be replaced with a dash \"-\" (no quotes) to not use "
    "client certificates for this transfer (dash must be given on both server and client)\r\n"
    "\r\n"
    "\tIf - is given as a file name, it will execute cmd and read it as a pipe IT WILL NOT READ FROM STDIN LIKE "
    "MANY OTHER PROGRAMS RUN WITH \"-\"!\r\n";

// The length goes along with the pointer, so a slice without a closing zero, as write_help passes,
// is written correctly.
void console_write(std::string_view text)
{
    WriteFile(g_state.std_out, text.data(), static_cast<DWORD>(text.size()), &g_state.written, nullptr);
}

// Prints nothing itself; the status is the 87 that refuse also ends with.
void exit_with_usage_status() { ExitProcess(ERROR_INVALID_PARAMETER); }

void fail(unsigned long code, const char* format, ...)
{
    progress_interrupt();
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    ExitProcess(static_cast<unsigned int>(code));
}

void fail_with_last_error(const char* format)
{
    // Read before any other call, which could replace the thread's last error.
    const DWORD code = GetLastError();
    // Passed twice: as the exit status and as the value for the single %lx in format.
    fail(code, format, code);
}

bool move_file_position(HANDLE file, unsigned long long position)
{
    // Position 0x180000000 splits into high 1 and low 0x80000000.
    LONG high = static_cast<LONG>(position >> 32);
    // The failure value is also a valid low half; the last error tells them apart.
    return SetFilePointer(file, static_cast<LONG>(position & 0xFFFFFFFFu), &high, FILE_BEGIN) !=
               INVALID_SET_FILE_POINTER ||
           GetLastError() == 0;
}

void set_file_position(HANDLE file, unsigned long long position)
{
    if (!move_file_position(file, position))
        fail_with_last_error("SetFilePointer() failed ecode 0x%lx\r\n");
}
