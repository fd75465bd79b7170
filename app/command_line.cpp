#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dovekite.h"
#include "../transfer/transfer.h"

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

// --help: the usage text with the options in its synopsis, what FILE can
// be here in place of its paragraph on "-", and the options.
constexpr std::string_view HELP_SYNOPSIS =
    "USAGE:\r\n"
    "\tdovekite [OPTION...] ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT FILE\r\n";
constexpr std::string_view OPTIONS_TEXT =
    "\tFILE\r\n"
    "\t\tsending: the file to send; a pipe is sent as /dev/stdin (or a named pipe), its length unknown;"
    " \"-\" is refused here, and no command is ever run\r\n"
    "\t\treceiving: the new file to create, or a pipe to write into (a FIFO, /dev/null, /dev/stdout as a pipe)\r\n"
    "\r\n"
    "OPTIONS, before ABC:\r\n"
    "\t--resume\treceiving: continue an existing FILE from the part verified equal to the source\r\n"
    "\t--limit RATE\tat most RATE bytes (not bits) per second; K, M, G: times 1024, 1024^2, 1024^3;"
    " decimals allowed (1.5M); 0: no limit\r\n"
    "\t--bind ADDRESS\tlisten on, or connect from, this address of this host only\r\n"
    "\t--verify\treceiving: before success, read the copy back past the cache and compare it with what"
    " arrived\r\n"
    "\t--retry SECONDS\tafter a failure another attempt may cure (a broken or refused connection, a"
    " timeout), start again, resuming, until SECONDS pass in which nothing moved; a receiver resumes\r\n"
    "\t--help\t\tthis text\r\n"
    "\t--version\tthe version\r\n";

void write_help()
{
    // The usage text from its first blank line up to its paragraph on "-".
    const std::size_t body = USAGE_TEXT.find("\r\n\r\n") + 2;
    const std::size_t pipe = USAGE_TEXT.find("\tIf - is given");
    console_write(HELP_SYNOPSIS);
    console_write(USAGE_TEXT.substr(body, pipe - body));
    console_write(OPTIONS_TEXT);
}

// An option the run cannot go on with: one line that names it, then the
// usage text and the status 87.
[[noreturn]] void refuse_option(const std::string& line)
{
    console_write("dovekite: " + name_text(line) + "\r\n"); // it quotes what was given
    refuse(USAGE_TEXT);
}

// A rate in bytes per second: digits, with or without decimals, then K, M
// or G (powers of 1024). Whole bytes: the fraction of one is dropped.
bool parse_rate(const char* text, unsigned long long* rate)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long whole = std::strtoull(text, &end, 10);
    if (errno != 0)
        return false;
    // The decimals, as a fraction of 10^digits; at most 9 digits count.
    unsigned long long fraction = 0, scale = 1;
    if (*end == '.') {
        ++end;
        if (*end < '0' || *end > '9')
            return false;
        for (; *end >= '0' && *end <= '9'; ++end)
            if (scale < 1000000000ull) {
                fraction = fraction * 10 + static_cast<unsigned>(*end - '0');
                scale *= 10;
            }
    }
    int shift = 0;
    switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: return false;
    }
    if (shift != 0 && *++end != '\0')
        return false;
    if (whole > (~0ull >> shift))
        return false;
    // fraction < scale <= 10^9 and the unit <= 2^30: no overflow.
    const unsigned long long part = fraction * (1ull << shift) / scale;
    if ((whole << shift) > ~0ull - part)
        return false;
    *rate = (whole << shift) + part;
    return true;
}

// Whole seconds, 0 to a day.
bool parse_seconds(const char* text, unsigned* seconds)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > 86400)
        return false;
    *seconds = static_cast<unsigned>(value);
    return true;
}

// The value of `option` when it is `name` ("--limit"): the next word, or
// what follows "=" (--limit=5M); `used` counts the words taken. Null when
// the option is another one; a missing value is refused, naming `what`.
const char* option_value(std::string_view option, std::string_view name, const char* what, int argc, char** argv,
                         int& used)
{
    if (option.substr(0, name.size()) != name)
        return nullptr;
    if (option.size() > name.size())
        return option[name.size()] == '=' ? argv[used] + name.size() + 1 : nullptr;
    if (used + 1 >= argc)
        refuse_option(std::string(name) + ": no " + what + " given");
    return argv[++used];
}

// --bind: a numeric address of this host (IPv4, or IPv6 with or without
// brackets); a name is not taken, so the address never waits on a resolver.
void read_bind_address(const char* text)
{
    std::string address(text);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    WSADATA started;
    if (WSAStartup(0x0202, &started) != 0)
        refuse_option(std::string("--bind: not an address: ") + text);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        refuse_option(std::string("--bind: not an address: ") + text);
    g_state.bind_address = sockaddr_storage{};
    std::memcpy(&g_state.bind_address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    g_state.bind_name = text;
}

// With --bind, only the peer's addresses of the bound address's family can
// be reached (an unspecified IPv6 address listens for both); none left is a
// usage error.
void keep_bindable_peers()
{
    const int family = g_state.bind_address.ss_family;
    if (family == 0)
        return;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&g_state.bind_address);
    const bool both = family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) &&
                      (g_state.mode & MODE_TCP_SERVER);
    int kept = 0;
    for (int i = 0; i < g_state.peer_count; ++i)
        if (both || g_state.peers[i].ss_family == family)
            g_state.peers[kept++] = g_state.peers[i];
    g_state.peer_count = kept;
    if (kept == 0)
        refuse_option(std::string("--bind: ") + g_state.bind_name + " cannot reach the peer " +
                      g_state.peer_name + ": not one kind of address");
}

// Options come before ABC, each a word of its own that starts with "--"
// (--limit and --retry take the next word, or their value after "=").
// Returns how many words they took; one that is not known is a usage
// error.
int read_options(int argc, char** argv)
{
    int used = 0;
    while (used + 1 < argc && std::strncmp(argv[used + 1], "--", 2) == 0) {
        const std::string_view option = argv[++used];
        if (option == "--resume") {
            g_state.resume_requested = true; // a sender can always resume: it changes nothing there
        } else if (option == "--verify") {
            g_state.verify_requested = true; // the receiver's to do: it changes nothing on a sender
        } else if (const char* rate = option_value(option, "--limit", "rate", argc, argv, used)) {
            if (!parse_rate(rate, &g_state.rate_limit))
                refuse_option(std::string("--limit: not a rate: ") + rate);
        } else if (const char* seconds = option_value(option, "--retry", "number of seconds", argc, argv, used)) {
            if (!parse_seconds(seconds, &g_state.retry_seconds))
                refuse_option(std::string("--retry: not a number of seconds: ") + seconds);
            // Each attempt after the first continues what the ones before
            // it left: a receiver resumes.
            if (g_state.retry_seconds != 0)
                g_state.resume_requested = true;
        } else if (const char* address = option_value(option, "--bind", "address", argc, argv, used)) {
            read_bind_address(address);
        } else if (option == "--help") {
            write_help();
            ExitProcess(0);
        } else if (option == "--version") {
            console_write("dovekite " DOVEKITE_VERSION "\r\n");
            ExitProcess(0);
        } else {
            refuse_option("unknown option " + std::string(option));
        }
    }
    return used;
}

void read_mode(int argc, char** argv)
{
    if (argc < 7 || std::strlen(argv[1]) != 3)
        refuse(USAGE_TEXT);
    read_mode_letter(argv[1][0], 'c', MODE_TCP_SERVER);
    read_mode_letter(argv[1][1], 'c', MODE_TLS_SERVER);
    read_mode_letter(argv[1][2], 'r', MODE_SEND);
}

// 0.0.0.0, 255.255.255.255 and :: name no single peer.
bool names_one_host(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const std::uint32_t ip = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
        return ip != INADDR_ANY && ip != INADDR_NONE;
    }
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    static const in6_addr unspecified{};
    return address->sa_family == AF_INET6 && std::memcmp(&ip, &unspecified, sizeof ip) != 0;
}

// Keeps one of the peer's addresses; an IPv4 address written as IPv6
// (::ffff:a.b.c.d) is kept as the IPv4 address it is.
void add_peer(const sockaddr* address)
{
    if (!names_one_host(address) || g_state.peer_count == MAX_PEER_ADDRESSES)
        return;
    sockaddr_storage kept{};
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (address->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&kept);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, v6->sin6_addr.s6_addr + 12, 4);
    } else {
        std::memcpy(&kept, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    for (int i = 0; i < g_state.peer_count; ++i)
        if (std::memcmp(&g_state.peers[i], &kept, sizeof kept) == 0)
            return;
    g_state.peers[g_state.peer_count++] = kept;
}

// Only digits, or 0x and hex digits, between dots: the forms inet_addr
// reads. Such text is an IPv4 address or nothing, never a host name.
bool looks_numeric(std::string_view text)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
            part.remove_prefix(2);
        else if (part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        if (part.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// getaddrinfo; the addresses that name one host are kept.
bool resolve(const char* text, int flags)
{
    WSADATA started;
    const int result = WSAStartup(0x0202, &started); // Windows resolves only once sockets are started
    if (result != 0)
        fail(static_cast<unsigned long>(result), "failed WSAStartup() ecode 0x%lx\r\n",
             static_cast<unsigned long>(result));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0)
        return false;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next)
        if (at->ai_family == AF_INET || at->ai_family == AF_INET6)
            add_peer(at->ai_addr);
    freeaddrinfo(found);
    return true;
}

// An IPv4 address as inet_addr reads it; else an IPv6 address (with a zone
// for a link-local one, fe80::1%eth0); else a host name, with all its
// addresses. An address never waits on a resolver.
void read_peer_address(const char* text)
{
    g_state.peer_ip = inet_addr(text);
    if (g_state.peer_ip != INADDR_NONE) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = g_state.peer_ip;
        add_peer(reinterpret_cast<const sockaddr*>(&v4));
    } else {
        g_state.peer_ip = 0;
        if (std::strchr(text, ':') != nullptr)
            resolve(text, AI_NUMERICHOST);
        else if (!looks_numeric(text))
            resolve(text, 0);
    }
    if (g_state.peer_count == 0)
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
    note_source_state();
}

} // namespace

char** read_command_line(int argc, char** argv)
{
    const int options = read_options(argc, argv);
    argc -= options;
    argv += options;
    read_mode(argc, argv);
    g_state.server_base = argv[2];
    g_state.client_base = argv[3];
    g_state.peer_name = argv[4];
    g_state.port_name = argv[5];
    if (argc >= 7)
        g_state.file_name = argv[6];
    read_peer_address(argv[4]);
    keep_bindable_peers();
    read_port(argv[5]);
    // Arguments past the file were once a command's; a sender given several
    // files would send the first and report success. They are refused as a
    // receiver's are, once the source is open, so earlier failures keep
    // their order.
    if (g_state.mode & MODE_SEND)
        open_source(argv[6]);
    if (argc != 7)
        refuse("you have given too many arguments!\r\n");
    if (g_state.verify_requested && !(g_state.mode & MODE_SEND)) {
        if (!can_read_back_past_cache())
            refuse_option("--verify: this system's receiver cannot read its copy back past the cache");
        if (names_pipe_destination(argv[6]))
            refuse_option(std::string("--verify: ") + argv[6] + " is a pipe, which has nothing to read back");
    }
    // A receiver's destination is made only once the size header has come.
    return argv;
}
