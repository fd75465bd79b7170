// Plain words for every failure: one table from what failed and its code
// to what it means and what to do next.
#include "explain.h"

#include <cstdio>
#include <cstring>

#include "dovekite.h"

namespace {

// Turns a failure's line, kind and code into one line of plain advice on standard error.
// explanation() walks ROWS from the top and takes the first row that matches() accepts; fill()
// then puts the run's names into that row's words, and fallback() serves a line that no row knows.
// meaning() adds the code's own words separately, from the kind and code passed in, not from the
// row. The outcome depends on g_state as it stands at the call: mode bits choose between the
// sender's and the receiver's rows, and a null file, peer or port name shows as "?".
constexpr long ANY = -1;

// Which end a row is about; a call such as CreateFile() means one thing
// for the sender's source and another for the receiver's destination.
enum class End : unsigned char { Either, Sender, Receiver };

// A row: the start of the failure's line (a call's name with "()", or the
// start of a fixed text), the kind and code it holds (ANY: every code), and
// the words. In `what` and `next`: {file} the FILE given, {folder} the
// folder it is in, {peer} the peer as given, {port} the port, {on} and {from}
// where this end listens or connects from (--bind), {own} and {trusted} the base names of
// this end's certificate and the peer's.
struct Row {
    // Compared as a prefix, so a short text also takes longer lines that begin with it.
    // "ReadFile() gave" must therefore stand above "ReadFile()", and "The peer cannot resume, and
    // the pipe" above "The peer cannot resume"; the other way round, the longer row would never be
    // reached.
    const char* line;
    // Lets the same line read differently at each end: "The destination holds" has one row for the
    // sender, about the receiver's file, and one for the receiver, about its own.
    End end;
    // None takes a failure of every kind here, not just one without a code. That is why the Tls
    // row of "my_recv_waitall()" comes before its None row, which would otherwise take the TLS
    // failures too.
    CodeKind kind;
    long code;
    // Must not be null: fill() reads it without a check. It should leave out the code's meaning,
    // which explanation() appends after it.
    const char* what;
    // Null, or a text that fill() turns into nothing, leaves the "; " part off the line.
    const char* next; // may be null
};

// The first row that matches a line is its words: the specific rows
// (a call with a code) come before the call's row for every other code.
constexpr Row ROWS[] = {
    // The command line.
    {"USAGE:", End::Either, CodeKind::System, ANY, "the command line is not one dovekite takes",
     "see dovekite --help"},
    {"Failed to parse ipv4 address", End::Either, CodeKind::System, ANY,
     "{peer} is not an IPv4 or IPv6 address, and no host of that name was found",
     "check the name, or give the peer's address"},
    {"bad port number!", End::Either, CodeKind::System, ANY, "{port} is not a port number",
     "give a number from 0 to 65535"},
    {"you have given too many arguments!", End::Either, CodeKind::System, ANY,
     "there are words after FILE; dovekite takes one file and runs no command",
     "give one FILE, last; put options before ABC"},
    {"Pipe sources are not implemented", End::Either, CodeKind::System, ANY, "\"-\" runs no command here",
     "to send a pipe, give /dev/stdin as FILE"},

    // The connection.
    {"connect()", End::Either, CodeKind::Socket, WSAECONNREFUSED, "could not connect to {peer} port {port}",
     "nobody listens there yet: start the other end, or add --retry"},
    {"connect()", End::Either, CodeKind::Socket, WSAETIMEDOUT, "could not connect to {peer} port {port}",
     "check the address, and that no firewall drops the connection"},
    {"connect()", End::Either, CodeKind::Socket, WSAEHOSTUNREACH, "could not connect to {peer} port {port}",
     "check the address, and this host's network"},
    {"connect()", End::Either, CodeKind::Socket, WSAENETUNREACH, "could not connect to {peer} port {port}",
     "check the address, and this host's network"},
    {"connect()", End::Either, CodeKind::Socket, WSAEADDRNOTAVAIL, "could not connect to {peer} port {port}{from}",
     "give --bind an address of this host"},
    {"connect()", End::Either, CodeKind::Socket, ANY, "could not connect to {peer} port {port}{from}", nullptr},
    {"bind()", End::Either, CodeKind::Socket, WSAEADDRINUSE, "could not listen on{on} port {port}",
     "another program uses that port: stop it, or choose another port on both ends"},
    {"bind()", End::Either, CodeKind::Socket, WSAEACCES, "could not listen on{on} port {port}",
     "ports below 1024 need privileges: choose another port on both ends"},
    {"bind()", End::Either, CodeKind::Socket, WSAEADDRNOTAVAIL, "could not listen on{on} port {port}",
     "give --bind an address of this host"},
    {"bind()", End::Either, CodeKind::Socket, ANY, "could not listen on{on} port {port}", nullptr},
    {"listen()", End::Either, CodeKind::Socket, ANY, "could not listen on port {port}", nullptr},
    {"accept()", End::Either, CodeKind::Socket, WSAETIMEDOUT, "no connection came from {peer} on port {port}",
     "start the other end"},
    {"accept()", End::Either, CodeKind::Socket, ANY, "could not take the connection from {peer}", nullptr},
    {"socket()", End::Either, CodeKind::Socket, ANY, "could not make a socket", nullptr},
    {"failed WSAStartup()", End::Either, CodeKind::System, ANY, "could not start the network", nullptr},

    // The TLS session.
    {"gnutls_certificate_set_x509_key_file()", End::Either, CodeKind::None, ANY, "{keyfile}", nullptr},
    {"gnutls_certificate_set_x509_trust_file()", End::Either, CodeKind::None, ANY, "{trustfile}", nullptr},
    {"handshake failed", End::Either, CodeKind::Tls, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR,
     "the TLS handshake with {peer} failed",
     "the peer's certificate is neither {trusted}.pem nor signed by it: check the names given on both ends"},
    {"handshake failed", End::Either, CodeKind::Tls, GNUTLS_E_NO_CERTIFICATE_FOUND,
     "the TLS handshake with {peer} failed",
     "one end gave a client certificate and the other \"-\", or the peer distrusts this end's certificate:"
     " check the names given on both ends"},
    {"handshake failed", End::Either, CodeKind::Tls, GNUTLS_E_PREMATURE_TERMINATION,
     "the TLS handshake with {peer} failed",
     "the peer closed the connection: see what the other end says; it may not trust this end's certificate"},
    {"handshake failed", End::Either, CodeKind::Tls, GNUTLS_E_UNSUPPORTED_VERSION_PACKET,
     "the TLS handshake with {peer} failed", "the peer does not speak TLS 1.2: is it dovekite?"},
    {"handshake failed", End::Either, CodeKind::Tls, GNUTLS_E_UNEXPECTED_PACKET_LENGTH,
     "the TLS handshake with {peer} failed", "the peer does not speak TLS: is it dovekite?"},
    {"handshake failed", End::Either, CodeKind::Tls, ANY, "the TLS handshake with {peer} failed",
     "check the certificate names given on both ends, and that both ends are one the TLS server, one the client"},
    // After "handshake failed GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR", the
    // library's account of why is the failure's own line.
    {"The certificate is NOT trusted", End::Either, CodeKind::None, ANY,
     "the peer's certificate is not trusted", "it must be {trusted}.pem or signed by its key: check the names given on both ends"},
    {"gnutls_record_recv()", End::Receiver, CodeKind::Tls, GNUTLS_E_TIMEDOUT,
     "the connection with {peer} went silent during the transfer", "{resume}"},
    {"gnutls_record_recv()", End::Either, CodeKind::Tls, ANY, "the connection with {peer} broke during the transfer",
     "{resume}"},
    {"my_recv_waitall()", End::Either, CodeKind::Tls, ANY, "the connection with {peer} broke", "{resume}"},
    {"my_recv_waitall()", End::Either, CodeKind::None, ANY, "the peer closed the connection too early",
     "see what the other end says"},
    {"my_send_waitall()", End::Either, CodeKind::Tls, ANY, "the connection with {peer} broke during the transfer",
     "{resume}"},
    {"gnutls_record_send_file()", End::Either, CodeKind::Tls, ANY,
     "the connection with {peer} broke during the transfer", "{resume}"},
    {"gnutls_bye()", End::Either, CodeKind::Tls, ANY, "the connection with {peer} broke at its close",
     "see what the other end says"},
    {"The peer sent data instead of receiving", End::Either, CodeKind::None, ANY, "both ends send",
     "one end must receive: r as the third letter of ABC"},
    {"The receiver refused: ", End::Either, CodeKind::None, ANY, "the receiver refused the transfer",
     "its reason is on the line above"},

    // The source.
    {"CreateFile()", End::Sender, CodeKind::System, ERROR_FILE_NOT_FOUND, "could not open the source {file}",
     "check its name"},
    {"CreateFile()", End::Sender, CodeKind::System, ERROR_ACCESS_DENIED, "could not open the source {file}",
     "it is not readable by this user"},
    {"CreateFile()", End::Sender, CodeKind::System, ANY, "could not open the source {file}", nullptr},
    {"ReadFile() gave", End::Sender, CodeKind::None, ANY, "the source {file} changed while it was sent",
     "send a copy that nothing writes, or a snapshot of it"},
    {"The source changed while it was read", End::Sender, CodeKind::None, ANY,
     "the source {file} changed while it was sent", "send a copy that nothing writes, or a snapshot of it"},
    {"GetFileInformationByHandle()", End::Sender, CodeKind::System, ANY, "could not look at the source {file}",
     nullptr},
    {"ReadFile()", End::Sender, CodeKind::System, ANY, "could not read the source {file}", nullptr},
    {"GetFileSizeEx()", End::Sender, CodeKind::System, ANY, "could not measure the source {file}", nullptr},
    {"The receiver cannot resume", End::Sender, CodeKind::None, ANY, "the receiver cannot resume",
     "start again from the beginning"},
    {"The sender cannot go on", End::Sender, CodeKind::None, ANY, "the receiver holds what this source does not",
     "is it another file? remove it there, or choose another name"},
    {"The destination holds", End::Sender, CodeKind::None, ANY, "the receiver's file is longer than {file}",
     "is it another file? remove it there, or choose another name"},

    // The destination.
    {"CreateFile()", End::Receiver, CodeKind::System, ERROR_FILE_EXISTS, "could not create {file}",
     "it exists: add --resume to go on with it, or remove it"},
    {"CreateFile()", End::Receiver, CodeKind::System, ERROR_PATH_NOT_FOUND, "could not create {file}",
     "the folder {folder} does not exist"},
    {"CreateFile()", End::Receiver, CodeKind::System, ERROR_FILE_NOT_FOUND, "could not create {file}",
     "the folder {folder} does not exist"},
    {"CreateFile()", End::Receiver, CodeKind::System, ERROR_ACCESS_DENIED, "could not create {file}",
     "this user cannot create files in {folder}"},
    {"CreateFile()", End::Receiver, CodeKind::System, ERROR_WRITE_PROTECT, "could not create {file}",
     "{folder} is on a read-only file system"},
    {"CreateFile()", End::Receiver, CodeKind::System, ERROR_PIPE_BUSY, "nobody opened {file} to read within a minute",
     "start its reader first, then the receiver"},
    {"The destination is a terminal", End::Receiver, CodeKind::None, ANY,
     "the content would go to the terminal", "pipe it into a program, or add | cat to see it anyway"},
    {"CreateFile()", End::Receiver, CodeKind::System, ANY, "could not create {file}", nullptr},
    {"WriteFile()", End::Receiver, CodeKind::System, ERROR_BROKEN_PIPE, "the reader of {file} quit",
     "what it read is all the pipe got; nothing can go on from there"},
    {"WriteFile()", End::Receiver, CodeKind::System, ERROR_DISK_FULL, "could not write {file}",
     "free some space, then run the same command with --resume to go on"},
    {"WriteFile()", End::Receiver, CodeKind::System, ANY, "could not write {file}", nullptr},
    {"SetEndOfFile()", End::Receiver, CodeKind::System, ERROR_DISK_FULL, "{file} does not fit",
     "free some space, or choose another disk"},
    {"SetEndOfFile()", End::Receiver, CodeKind::System, ERROR_FILE_TOO_LARGE, "{file} does not fit",
     "the file system, or this user's limit, takes no file that long"},
    {"SetEndOfFile()", End::Receiver, CodeKind::System, ANY, "could not size {file}", nullptr},
    {"FlushFileBuffers()", End::Receiver, CodeKind::System, ANY, "the disk failed to keep {file}",
     "check the disk; what was kept is confirmed"},
    {"The sender cannot show", End::Receiver, CodeKind::None, ANY, "the sender's source is not what {file} got",
     "start the whole transfer again, reader and all"},
    {"The receiver's pipe got", End::Sender, CodeKind::None, ANY, "{file} is not what the receiver's pipe got",
     "start the whole transfer again, reader and all"},
    {"The peer cannot resume, and the pipe", End::Receiver, CodeKind::None, ANY,
     "the sender cannot go on where the pipe stopped", "start the whole transfer again, reader and all"},
    {"The destination changed", End::Receiver, CodeKind::None, ANY, "another program changed {file} meanwhile",
     "run the same command again once nothing else writes it"},
    {"The destination is not a regular file", End::Receiver, CodeKind::None, ANY,
     "{file} is a folder, a link or a device", "give the name of a file"},
    {"The peer cannot resume", End::Receiver, CodeKind::None, ANY,
     "{file} exists, and the sender cannot go on with it", "remove it, or choose another name"},
    {"The sender is not authenticated", End::Receiver, CodeKind::None, ANY,
     "{file} exists, and the sender has no certificate", "give the sender a client certificate (not \"-\")"},
    {"The destination holds", End::Receiver, CodeKind::None, ANY, "{file} is longer than what the sender has",
     "is it another file? remove it, or choose another name"},
    {"The announced length", End::Receiver, CodeKind::None, ANY, "the sender announced an impossible length",
     "is the peer dovekite?"},
    {"The copy read back differs", End::Receiver, CodeKind::System, ANY,
     "{file} read back from the disk is not what arrived", "check the disk; run the same command with --resume to "
     "have the rest sent again"},
    {"Incomplete transfer", End::Receiver, CodeKind::None, ANY, "the sender ended before the whole file came",
     "{resume}"},
    {"Giving up", End::Either, CodeKind::None, ANY, "no attempt moved the transfer on for as long as --retry allows",
     "see the failures above"},
    {"VirtualAlloc()", End::Either, CodeKind::System, ANY, "not enough memory", nullptr},
};

// What each code means, in few words.
struct Meaning {
    // System or Socket. A Tls code does not get as far as this table, because meaning() asks the
    // library for its words first.
    CodeKind kind;
    long code;
    // Placed after ": " in the middle of a line, hence the small first letter and no full stop.
    const char* words;
};

// ERROR_DISK_QUOTA_EXCEEDED, which not every Windows SDK names.
constexpr long DISK_QUOTA_EXCEEDED = 1295;

// Searched from the top by kind and code together, so the two permission errors each need an
// entry, one per kind, though their words are the same. A code left out here is not lost: it shows
// as a number, unless meaning() lists it among those with no words.
constexpr Meaning MEANINGS[] = {
    {CodeKind::System, ERROR_FILE_NOT_FOUND, "no such file"},
    {CodeKind::System, ERROR_PATH_NOT_FOUND, "no such folder"},
    {CodeKind::System, ERROR_ACCESS_DENIED, "permission denied"},
    {CodeKind::System, ERROR_FILE_EXISTS, "the file exists"},
    {CodeKind::System, ERROR_WRITE_PROTECT, "the file system is read-only"},
    {CodeKind::System, ERROR_DISK_FULL, "no space left on the disk"},
    {CodeKind::System, DISK_QUOTA_EXCEEDED, "this user's disk quota is used up"},
    {CodeKind::System, ERROR_FILE_TOO_LARGE, "the file would be too large"},
    {CodeKind::System, ERROR_IO_DEVICE, "the disk reported an error"},
    {CodeKind::System, ERROR_CRC, "the disk gave back other bytes than it was given"},
    {CodeKind::System, ERROR_BROKEN_PIPE, "the pipe's reader has closed it"},
    {CodeKind::System, ERROR_PIPE_BUSY, "the pipe has no reader"},
    {CodeKind::System, ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {CodeKind::System, ERROR_TOO_MANY_OPEN_FILES, "too many open files"},
    {CodeKind::System, ERROR_NOT_READY, "nothing is there to open"},
    {CodeKind::Socket, WSAECONNREFUSED, "the connection was refused"},
    {CodeKind::Socket, WSAEADDRINUSE, "the port is in use"},
    {CodeKind::Socket, WSAEADDRNOTAVAIL, "the address is not one of this host's"},
    {CodeKind::Socket, WSAEACCES, "permission denied"},
    {CodeKind::Socket, WSAETIMEDOUT, "timed out"},
    {CodeKind::Socket, WSAECONNRESET, "the peer reset the connection"},
    {CodeKind::Socket, WSAECONNABORTED, "the connection was aborted"},
    {CodeKind::Socket, WSAEHOSTUNREACH, "no route to the host"},
    {CodeKind::Socket, WSAENETUNREACH, "the network is unreachable"},
    {CodeKind::Socket, WSAENETDOWN, "the network is down"},
    {CodeKind::Socket, WSAEAFNOSUPPORT, "this host has no such kind of address"},
};

// The code's own words: ours where we have them, else the library's, else its number.
std::string meaning(CodeKind kind, long code)
{
    // Empty means "add nothing": explanation() then leaves out the ": " as well.
    if (kind == CodeKind::None)
        return "";
    // The TLS library numbers its results by its own scheme, so they must not be looked up among
    // the system and socket codes below.
    if (kind == CodeKind::Tls)
        return gnutls_strerror(static_cast<int>(code));
    for (const Meaning& m : MEANINGS)
        if (m.kind == kind && m.code == code)
            return m.words;
    // A status that only says the run failed, or how (a usage error, a
    // source that changed), has no words of its own.
    if (kind == CodeKind::System && (code == FAILURE_STATUS || code == ERROR_INVALID_PARAMETER ||
                                     code == ERROR_CALL_NOT_IMPLEMENTED || code == ERROR_HANDLE_EOF))
        return "";
    // The longest result fits: "system error " is 13 characters, a 64-bit long takes at most 20
    // with its sign, and the closing null makes 34 of the 48.
    char number[48];
    std::snprintf(number, sizeof number, kind == CodeKind::Socket ? "socket error %ld" : "system error %ld", code);
    return number;
}

// Building or extending a std::string from a null pointer is undefined, so names from g_state that
// may not be set yet, as when the command line itself is wrong, pass through here first.
const char* or_unknown(const char* text) { return text != nullptr ? text : "?"; }

// The folder of FILE, in words.
std::string folder_words(const char* file)
{
    // A null name becomes "?", which has no slash, so folder_of() answers "." and the words are
    // "the current folder".
    const std::string folder = folder_of(or_unknown(file));
    return folder == "." ? "the current folder" : folder;
}

// This end's own certificate and the peer's, as base names.
const char* own_base()
{
    // Must stay the mirror of trusted_base(): with MODE_TLS_SERVER set, this end's own base is
    // server_base and the peer's is client_base; without it, the reverse. Which end sends the file
    // plays no part. The result may be null, so callers wrap it in or_unknown().
    return (g_state.mode & MODE_TLS_SERVER) ? g_state.server_base : g_state.client_base;
}
const char* trusted_base()
{
    // The same test as in own_base() with the two results swapped; change both together, or the
    // advice would name the wrong end's certificate.
    return (g_state.mode & MODE_TLS_SERVER) ? g_state.client_base : g_state.server_base;
}

// Why `path` cannot be read, or null when it can.
const char* unreadable(const std::string& path)
{
    // Finds out by really opening the file, which takes existence and permissions into account at
    // once. Sharing both reading and writing keeps another program that has the file open for
    // either from making a readable file look unreadable. The answer is about the moment of this
    // call, not the moment of the failure being explained.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        // Nothing is read: the open alone is the test, and the handle has to be given back.
        CloseHandle(file);
        return nullptr;
    }
    // The error is read straight after the failed open, before another call can replace it. The
    // failure being explained does not suffer from this, since its code travels as an argument
    // through explanation().
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "does not exist";
    case ERROR_ACCESS_DENIED: return "is not readable by this user";
    default: return "cannot be read";
    }
}

// This end's certificate and key: which file is missing or unreadable, or
// that the two do not belong together.
std::string own_credentials_words()
{
    // The two file names are made from one base: "alice" gives alice.pem and alice.key.
    const std::string base = or_unknown(own_base());
    const std::string certificate = base + ".pem", key = base + ".key";
    // The key is tried first, and the first file that cannot be opened is the one named; if both
    // are missing, only the key is mentioned. The list holds pointers, so the strings are not
    // copied.
    for (const std::string* path : {&key, &certificate})
        if (const char* why = unreadable(*path))
            return "could not load this end's credentials: " + *path + " " + why;
    // Both files could be opened, so what remains is their content, or that they do not belong to
    // each other. The words name both files because this code does not look inside them to tell
    // which.
    return "could not load this end's credentials: " + certificate + " and " + key +
           " are not a certificate and its own private key in PEM (another certificate's key, or names"
           " swapped?)";
}

// Fills {trustfile}. Only the certificate is checked, as the peer's private key has no place at
// this end.
std::string trusted_certificate_words()
{
    const std::string certificate = std::string(or_unknown(trusted_base())) + ".pem";
    if (const char* why = unreadable(certificate))
        return "could not load the peer's certificate: " + certificate + " " + why;
    // Reached when the file opens, which leaves its content as the thing to look at.
    return "could not load the peer's certificate: " + certificate +
           " does not hold exactly one certificate in PEM";
}

// Fills {resume}, the next step after a transfer that broke off. The wording differs by end
// because --resume belongs on the receiver's command: a sender is told to run both ends again, a
// receiver to repeat its own command with the option.
std::string resume_words()
{
    // With a retry time set there is no step to suggest. In the rows where {resume} is the whole
    // of `next`, the empty text makes explanation() end the line after the code's meaning.
    if (g_state.retry_seconds != 0)
        return "";
    return (g_state.mode & MODE_SEND)
               ? "see what the other end says; run both ends again (the receiver with --resume) to go on"
               : "see what the other end says; run the same command with --resume to go on";
}

// Copies `text`, replacing each {name} with its value. With "alpha" as peer, "5000" as port and
// "beta" as the bind name, "could not connect to {peer} port {port}{from}" becomes "could not
// connect to alpha port 5000 from beta". Without a bind name, {from} adds nothing, not even its
// space, which is why the rows put no space before it. A name not listed below also adds nothing,
// so a new placeholder needs a branch here.
std::string fill(const char* text)
{
    // Values go straight into `out` and are not scanned again, so a file name that contains a
    // brace is copied as it is and not taken for a placeholder.
    std::string out;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at != '{') {
            out += *at;
            continue;
        }
        // Every "{" in a row needs its "}": the result is used without a null check. A row's text
        // therefore cannot hold a lone opening brace.
        const char* close = std::strchr(at, '}');
        // The text between the braces: for "{peer}" the closing brace is 5 characters on, and 5 -
        // 1 leaves the 4 of "peer".
        const std::string_view name(at + 1, static_cast<std::size_t>(close - at - 1));
        if (name == "file")
            out += or_unknown(g_state.file_name);
        else if (name == "folder")
            out += folder_words(g_state.file_name);
        else if (name == "peer")
            out += or_unknown(g_state.peer_name);
        else if (name == "port")
            out += or_unknown(g_state.port_name);
        else if (name == "from" || name == "on")
            out += g_state.bind_name != nullptr ? " " + std::string(name) + " " + g_state.bind_name : "";
        else if (name == "own")
            out += or_unknown(own_base());
        else if (name == "trusted")
            out += or_unknown(trusted_base());
        else if (name == "keyfile")
            out += own_credentials_words();
        else if (name == "trustfile")
            out += trusted_certificate_words();
        else if (name == "resume")
            out += resume_words();
        // Stops on the closing brace, and the loop's own step then moves past it. Going one
        // further here would swallow the next character.
        at = close;
    }
    return out;
}

// All four tests must hold: the prefix, the end, the kind and the code. None and ANY in the row
// are wildcards; in the failure itself they are not, so a failure of kind None does not match a
// row that asks for System.
bool matches(const Row& row, std::string_view line, CodeKind kind, long code)
{
    // There are just two ends: without MODE_SEND the run counts as the receiver, even when the
    // failure comes before the mode has been settled.
    const End end = (g_state.mode & MODE_SEND) ? End::Sender : End::Receiver;
    // substr() shortens itself to what the line has, so a line shorter than the row's text
    // compares as different and does not read past its end.
    return line.substr(0, std::strlen(row.line)) == row.line && (row.end == End::Either || row.end == end) &&
           (row.kind == kind || row.kind == CodeKind::None) && (row.code == ANY || row.code == code);
}

// A line no row knows: the call it names, or its own text, and the code.
std::string fallback(std::string_view line)
{
    // Only the first line of the text is kept, since the explanation has to be one line; without a
    // line break, find_first_of() gives npos and the whole text stays.
    std::string what(line.substr(0, line.find_first_of("\r\n")));
    const std::size_t call = what.find("()");
    // Cuts the call's name out of the words around it. In "failed CreateFile() again" the "()" is
    // at 17 and the last space before it at 6, so the name starts at 7 and takes 17 + 2 - 7 = 12
    // characters: "CreateFile()". The 2 keeps the parentheses.
    if (call != std::string::npos) {
        std::size_t start = what.rfind(' ', call);
        // With no space before the call, the name begins at the start of the line.
        start = start == std::string::npos ? 0 : start + 1;
        return what.substr(start, call + 2 - start) + " failed";
    }
    return peer_text(what);
}

} // namespace

std::string folder_of(std::string_view file)
{
    // Only "/" separates folders here; a backslash counts as part of the name. A name that ends in
    // a slash gives the part before it: "data/" gives "data".
    const std::size_t slash = file.find_last_of('/');
    if (slash == std::string_view::npos)
        return ".";
    // A slash at 0 needs its own case, because the part before it is empty and would name no
    // folder.
    return slash == 0 ? "/" : std::string(file.substr(0, slash));
}

// Builds "dovekite: ", what failed, ": " and the code's meaning, then "; " and the next step, the
// last two only where there are any. For "connect()" with WSAECONNREFUSED, peer "alpha" and port
// "5000": "dovekite: could not connect to alpha port 5000: the connection was refused; nobody
// listens there yet: start the other end, or add --retry".
std::string explanation(std::string_view line, CodeKind kind, long code)
{
    std::string what, next;
    bool known = false;
    // The search must stop at the first match: the general rows further down match as well and
    // would overwrite the specific words. Filling only the chosen row also matters, as {keyfile}
    // and {trustfile} open files.
    for (const Row& row : ROWS)
        if (matches(row, line, kind, code)) {
            what = fill(row.what);
            if (row.next != nullptr)
                next = fill(row.next);
            known = true;
            break;
        }
    // A fallback line has no next step, but still gets the code's meaning below, which may then be
    // the most useful part of it.
    if (!known)
        what = fallback(line);
    // The names in them are the user's, and may hold anything.
    std::string text = "dovekite: " + name_text(what);
    // Uses the caller's kind and code even if the row that matched says None, so a failure that
    // comes with a code still shows what it means. These words come from the table above, the TLS
    // library or a number, not from the user's names, and are added without name_text().
    const std::string words = meaning(kind, code);
    if (!words.empty())
        text += ": " + words;
    if (!next.empty())
        text += "; " + name_text(next);
    // The line break is added after name_text() has run, because a line break is itself a control
    // byte and would be written out as \xHH.
    return text + "\n";
}

// The code has to be taken by the caller right after the failing call and handed in: the work done
// here makes system calls of its own, which can change the last error.
void explain(std::string_view line, CodeKind kind, long code)
{
    const std::string text = explanation(line, kind, code);
    DWORD written = 0;
    // The whole line goes out in one call, its length given explicitly. WriteFile() needs
    // somewhere to put its count when no OVERLAPPED is passed, hence `written`, though nothing
    // reads it. The result is not looked at: a failure to print the explanation is not itself
    // explained.
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Goes past the table: `text` is already in its final words, so no row, code or placeholder is
// involved, and braces in it stay as they are.
void tell(std::string_view text)
{
    // As in explanation(), the prefix and the line break stay outside name_text(), so a line break
    // inside `text` cannot start a second line while the closing one still works.
    const std::string line = "dovekite: " + name_text(text) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
