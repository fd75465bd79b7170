#include "command_line.h"

#include <cstdlib>
#include <cstring>

#include "dovekite.h"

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

namespace {

// Every command-line error: its text, then the status 87.
[[noreturn]] void refuse(std::string_view text) { fail_with_text(ERROR_INVALID_PARAMETER, text); }

// One mode letter: 's' sets `bit`, `other` leaves it clear, anything else is
// a usage error.
void read_mode_letter(char letter, char other, ModeFlags bit)
{
    if (letter == 's')
        g_state.mode |= bit;
    else if (letter != other)
        refuse(USAGE_TEXT);
}

// Options come before ABC, each a word of its own that starts with "--".
// Returns how many there were; one that is not known is a usage error.
int read_options(int argc, char** argv)
{
    int count = 0;
    while (count + 1 < argc && std::strncmp(argv[count + 1], "--", 2) == 0) {
        const std::string_view option = argv[count + 1];
        if (option == "--resume")
            g_state.resume_requested = true; // a sender can always resume: it changes nothing there
        else
            refuse(USAGE_TEXT);
        ++count;
    }
    return count;
}

void read_mode(int argc, char** argv)
{
    if (argc < 7 || std::strlen(argv[1]) != 3)
        refuse(USAGE_TEXT);
    read_mode_letter(argv[1][0], 'c', MODE_TCP_SERVER);
    read_mode_letter(argv[1][1], 'c', MODE_TLS_SERVER);
    read_mode_letter(argv[1][2], 'r', MODE_SEND);
}

void read_peer_address(const char* text)
{
    g_state.peer_ip = inet_addr(text);
    // 0.0.0.0 and 255.255.255.255 name no single peer.
    if (g_state.peer_ip == 0 || g_state.peer_ip == INADDR_NONE)
        refuse("Failed to parse ipv4 address\r\n");
}

// Decimal, hexadecimal with "0x" and octal with a leading "0", as strtoul reads them.
void read_port(const char* text)
{
    char* end = nullptr;
    const unsigned long port = std::strtoul(text, &end, 0);
    if (*end != '\0' || port > 65535)
        refuse("bad port number!\r\n");
    g_state.port = static_cast<std::uint16_t>(port & 0xFFFF);
}

// A sender opens and measures its source before any network activity.
void open_source(const char* name)
{
    // "-" once meant a command's output; no command is ever started.
    if (std::strcmp(name, "-") == 0)
        fail_with_text(ERROR_CALL_NOT_IMPLEMENTED, "Pipe sources are not implemented on Windows\r\n");
    g_state.file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (g_state.file == INVALID_HANDLE_VALUE)
        fail_with_last_error("CreateFile() failed ecode 0x%lx\r\n");
    if (!GetFileSizeEx(g_state.file, &g_state.length))
        fail_with_last_error("GetFileSizeEx() failed ecode 0x%lx\r\n");
}

} // namespace

char** read_command_line(int argc, char** argv)
{
    const int options = read_options(argc, argv);
    argc -= options;
    argv += options;
    read_mode(argc, argv);
    read_peer_address(argv[4]);
    read_port(argv[5]);
    if (g_state.mode & MODE_SEND)
        open_source(argv[6]); // arguments past the file are accepted and ignored
    else if (argc != 7)
        refuse("you have given too many arguments!\r\n");
    // A receiver's destination is made only once the size header has come.
    return argv;
}
