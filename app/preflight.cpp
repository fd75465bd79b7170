// Warnings before a TCP server waits for its peer: the other host's
// operator should not be called for a run that was bound to fail.
#include "preflight.h"

#include <string>

#include "dovekite.h"
#include "explain.h"
#include "../tls/session.h"

namespace {

void warn(std::string_view line, CodeKind kind, long code)
{
    std::string words = explanation(line, kind, code);
    words.pop_back(); // its line end
    tell("warning: this run will fail once the peer connects: " + words.substr(sizeof "dovekite: " - 1));
}

// A receiver's destination: it must not exist (unless --resume), and its
// folder must take a new file.
void check_destination(const char* name)
{
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!g_state.resume_requested && !(attributes & FILE_ATTRIBUTE_DEVICE))
            warn("CreateFile() failed", CodeKind::System, ERROR_FILE_EXISTS);
        return;
    }
    const DWORD code = creatable_in(folder_of(name).c_str());
    if (code != ERROR_SUCCESS)
        warn("CreateFile() failed", CodeKind::System, static_cast<long>(code));
}

} // namespace

void warn_before_listening(char** args)
{
    if (!(g_state.mode & MODE_TCP_SERVER))
        return;
    if (const char* failed = credentials_failure(args[2], args[3]))
        warn(failed, CodeKind::None, 0);
    if (!(g_state.mode & MODE_SEND))
        check_destination(args[6]);
}
