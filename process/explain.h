// Plain words for a failure (process/explain.cpp): after each failure's line
// on standard output, one line on standard error says what failed, naming
// the file, address, port or peer involved, what the code means, and the
// next step where there is an obvious one. Standard output stays exactly
// what it always was.
#pragma once

#include <string>
#include <string_view>

// Where a failure's code comes from.
enum class CodeKind : unsigned char {
    None,   // no code: the line itself says what happened
    System, // a GetLastError code, or a status of the process
    Socket, // a WSAGetLastError code
    Tls,    // a result of the TLS library
};

// The words for `line` (a failure's line, as it went to standard output)
// with its `code`: "dovekite: " and one line. The one place that turns a
// code into words; no failure formats its own.
std::string explanation(std::string_view line, CodeKind kind, long code);
// Writes explanation() to standard error.
void explain(std::string_view line, CodeKind kind, long code);
// The folder a file's name is in: what comes before its last '/', "/"
// for a file at the root, "." for a bare name.
std::string folder_of(std::string_view file);

// A line of its own on standard error ("dovekite: " and `text`, its
// control bytes written as \xHH: names in it are the user's): warnings,
// where the run listens, what a stop kept.
void tell(std::string_view text);
