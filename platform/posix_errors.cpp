// The POSIX stand-ins for Windows' error codes: errno translated to the
// codes Windows and Winsock give, the last error, and the exit status.
//
// Every wrapper in platform/posix_*.cpp is call, check, translate: on
// failure it records the Windows code for errno, which GetLastError hands
// back.
#include "posix_internal.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>

namespace posix_layer {

// Failures reach callers through one per-thread slot: a wrapper stores a code here, either
// translated from errno or chosen directly, and GetLastError reads it back on the same thread. The
// two translation tables are pure functions that leave the slot alone, so their callers decide
// what to store or return.
thread_local DWORD last_error = ERROR_SUCCESS;

// Reads errno at once, so call it before any cleanup that could overwrite errno.
BOOL fail_with_errno()
{
    last_error = windows_error_from_errno(errno);
    return FALSE;
}

// Decides from the text before the last slash: for "a/b/c.txt" it checks "a/b". The stat call can
// change errno, so callers must test errno first.
DWORD missing_file_or_path(const char* name)
{
    std::string dir(name);
    const auto slash = dir.find_last_of('/');
    // A bare name lies in the current directory, so no directory in it can be missing.
    if (slash == std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    // For "/x" the slash is kept; cutting to length 0 would make stat fail and report a missing
    // path.
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

} // namespace posix_layer

using namespace posix_layer;

// Several errno values share a code, so the mapping cannot be reversed.
DWORD windows_error_from_errno(int error)
{
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    // Agrees with CreateFileA, which also denies access to a directory that did open.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    // CreateFileA handles a FIFO without a reader before it gets here, giving ERROR_PIPE_BUSY
    // instead.
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    case EIO: return ERROR_IO_DEVICE;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    // An unlisted errno still counts as a failure, never as ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
    }
}

int winsock_error_from_errno(int error)
{
    switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // On Linux EWOULDBLOCK has the same value, so a second case label for it would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // On a socket this counts as a reset connection, while the file table gives ERROR_BROKEN_PIPE.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    default: return WSASYSCALLFAILURE;
    }
}

// POSIX passes on only the low 8 bits of an exit status: 5 stays 5, but 256 would become 0 and
// look like success, so it becomes 1.
int exit_status_for(unsigned long code)
{
    const int status = static_cast<int>(code & 0xFF);
    return (status == 0 && code != 0) ? 1 : status;
}


// Reading does not clear the code, and many successful calls leave an older one in place, so check
// the call's result first.
DWORD GetLastError() { return last_error; }

void SetLastError(DWORD code) { last_error = code; }

