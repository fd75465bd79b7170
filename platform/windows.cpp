// On Windows the system provides every call of platform/win32.h; these are
// the few helpers of dovekite's own that it declares.
#include "win32.h"

#include <mstcpip.h>

#include <cstdio>
#include <io.h>

int exit_status_for(unsigned long code)
{
    // Windows keeps the whole code as the exit status.
    return static_cast<int>(code);
}

LPSECURITY_ATTRIBUTES owner_only_security()
{
    // A protected DACL (nothing inherited from the folder) with one entry:
    // full access for the user this process runs as.
    static SECURITY_ATTRIBUTES attributes;
    static SECURITY_DESCRIPTOR descriptor;
    static union {
        TOKEN_USER user;
        unsigned char room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } token_user;
    static unsigned char acl_room[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];

    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, &token_user, sizeof token_user, &size);
    CloseHandle(token);
    if (!got)
        return nullptr;
    PACL acl = reinterpret_cast<PACL>(acl_room);
    if (!InitializeAcl(acl, sizeof acl_room, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, token_user.user.User.Sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return nullptr;
    attributes = {sizeof attributes, &descriptor, FALSE};
    return &attributes;
}

BOOL flush_folder_entry(LPCSTR /*file_name*/)
{
    // FlushFileBuffers commits the file's metadata, its folder entry included.
    return TRUE;
}

HANDLE take_standard_output()
{
    HANDLE content = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &content, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
        return INVALID_HANDLE_VALUE;
    std::fflush(stdout);
    _dup2(_fileno(stderr), _fileno(stdout));
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return content;
}

BOOL is_block_device(HANDLE /*file*/) { return FALSE; }

void widen_pipe(HANDLE /*file*/, DWORD /*bytes*/) {}

DWORD creatable_in(LPCSTR folder)
{
    const DWORD attributes = GetFileAttributesA(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ERROR_PATH_NOT_FOUND;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

void start_writeback(HANDLE /*file*/, unsigned long long /*offset*/, unsigned long long /*length*/)
{
    // The cache manager writes behind by itself.
}

BOOL can_read_back_past_cache() { return FALSE; }

BOOL mixed_writes_agree(HANDLE /*file*/)
{
    // The cache manager keeps a file's cached and unbuffered writes
    // coherent on every file system (and the destination's share mode
    // refuses a second, unbuffered handle anyway).
    return TRUE;
}

BOOL finish_writeback(HANDLE /*file*/, unsigned long long /*offset*/, unsigned long long /*length*/)
{
    return TRUE;
}

BOOL wait_for_input(HANDLE file, DWORD milliseconds)
{
    // A pipe cannot be waited on: it is looked at every 20 ms. A broken one
    // has its end to read.
    if (GetFileType(file) != FILE_TYPE_PIPE)
        return TRUE;
    constexpr DWORD LOOK_EVERY_MS = 20;
    for (DWORD waited = 0;; waited += LOOK_EVERY_MS) {
        DWORD available = 0;
        if (!PeekNamedPipe(file, nullptr, 0, nullptr, &available, nullptr) || available > 0)
            return TRUE;
        if (waited >= milliseconds)
            return FALSE;
        Sleep(LOOK_EVERY_MS);
    }
}

int console_columns(HANDLE console)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info))
        return 80;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 80;
}

int set_keepalive(SOCKET s, DWORD idle_seconds, DWORD interval_seconds)
{
    tcp_keepalive times{1, idle_seconds * 1000, interval_seconds * 1000};
    DWORD returned = 0;
    return WSAIoctl(s, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr, nullptr);
}

int set_traffic_class(SOCKET s, int value)
{
    constexpr int IPV6_TCLASS_OPTION = 39; // IPV6_TCLASS in ws2ipdef.h
    if (setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS_OPTION, reinterpret_cast<const char*>(&value), sizeof value) == 0)
        return 0;
    return WSAGetLastError() == WSAENOPROTOOPT || WSAGetLastError() == WSAEINVAL ? 0 : SOCKET_ERROR;
}

int set_unacknowledged_limit(SOCKET s, DWORD seconds)
{
    constexpr int TCP_MAXRT_OPTION = 5; // TCP_MAXRT in ws2ipdef.h, in whole seconds
    if (setsockopt(s, IPPROTO_TCP, TCP_MAXRT_OPTION, reinterpret_cast<const char*>(&seconds), sizeof seconds) == 0)
        return 0;
    // Windows has the option since Vista; an emulation without it (Wine)
    // keeps the system's own limit on retransmissions.
    return WSAGetLastError() == WSAENOPROTOOPT ? 0 : SOCKET_ERROR;
}

int peer_window_closed(SOCKET /*s*/)
{
    // SIO_TCP_INFO reports the send window only from Windows 10 1703 on,
    // and not at all under Wine: the cause is not told apart here.
    return -1;
}

BOOL query_cached_pages(HANDLE /*file*/, unsigned long long /*offset*/, unsigned long long /*length*/,
                        unsigned char* /*pages*/)
{
    // Not told; FILE_FLAG_SEQUENTIAL_SCAN keeps a one-pass read from
    // growing the cache by itself.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

void drop_cached_pages(HANDLE /*file*/, unsigned long long /*offset*/, unsigned long long /*length*/) {}

void prefer_large_pages(LPVOID /*address*/, SIZE_T /*size*/)
{
    // Large pages need SeLockMemoryPrivilege: the memory stays as it is.
}
