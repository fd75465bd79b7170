// The Windows-named calls of platform/win32.h over POSIX.
//
// Every wrapper is call, check, translate: on failure it records the Windows
// code for errno, which GetLastError hands back.
#include "win32.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

// Done once, when the program loads:
// - A write to a connection the peer has closed, and one past the file-size
//   limit, must come back as errors, as they do on Windows, not kill the
//   process.
// - A process started without standard input, output or error gets /dev/null
//   there. POSIX would otherwise hand that descriptor to the next file or
//   socket opened, and console texts would land in it; on Windows a missing
//   standard handle is simply null.
const bool process_prepared = [] {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY); // takes the lowest free descriptor: fd
    // A write past the file-size limit (ulimit -f) fails as a write, with
    // ERROR_FILE_TOO_LARGE, instead of ending the process by SIGXFSZ:
    // Windows has no such signal.
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR && std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}();

int fd_of(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

BOOL fail_with_errno()
{
    last_error = windows_error_from_errno(errno);
    return FALSE;
}

// ENOENT means a missing file unless a directory on the way is missing too,
// which Windows reports as a missing path.
DWORD missing_file_or_path(const char* name)
{
    std::string dir(name);
    const auto slash = dir.find_last_of('/');
    if (slash == std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

// VirtualFree releases a block without being told its size; the size lives in
// a page of its own in front of the block.
constexpr std::size_t kAllocHeader = 4096;

} // namespace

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
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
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

int exit_status_for(unsigned long code)
{
    const int status = static_cast<int>(code & 0xFF);
    return (status == 0 && code != 0) ? 1 : status;
}

HANDLE GetCurrentProcess()
{
    // The pseudo-handle Windows gives for the calling process.
    return INVALID_HANDLE_VALUE;
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class)
{
    // Only the calling process, and only the idle class: the lowest priority
    // an unprivileged process can give itself, nice 19.
    if (process != GetCurrentProcess() || priority_class != IDLE_PRIORITY_CLASS) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (setpriority(PRIO_PROCESS, 0, 19) != 0)
        return fail_with_errno();
    return TRUE;
}

void Sleep(DWORD milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000l};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

HANDLE GetStdHandle(DWORD which)
{
    int fd;
    if (which == STD_INPUT_HANDLE)
        fd = 0;
    else if (which == STD_OUTPUT_HANDLE)
        fd = 1;
    else if (which == STD_ERROR_HANDLE)
        fd = 2;
    else {
        last_error = ERROR_INVALID_HANDLE;
        return INVALID_HANDLE_VALUE;
    }
    // A process started without that stream gets a null handle, as on Windows.
    if (fcntl(fd, F_GETFD) == -1)
        return nullptr;
    return handle_of(fd);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, void* /*overlapped*/)
{
    const int fd = fd_of(file);
    auto p = static_cast<const char*>(buffer);
    DWORD done = 0;
    BOOL ok = TRUE;
    // Windows writes all of it or fails; POSIX may write a part.
    while (done < count) {
        const ssize_t n = write(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = fail_with_errno();
            break;
        }
        done += static_cast<DWORD>(n);
    }
    if (written)
        *written = done;
    return ok;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read_count, void* /*overlapped*/)
{
    // One read: a regular file gives all that is asked up to its end, a pipe
    // what is there, 0 at end of input, as ReadFile does on Windows.
    ssize_t n;
    do
        n = read(fd_of(file), buffer, count);
    while (n < 0 && errno == EINTR);
    if (read_count)
        *read_count = n < 0 ? 0 : static_cast<DWORD>(n);
    if (n < 0)
        return fail_with_errno();
    return TRUE;
}

namespace {

// Share modes, for the opens dovekite makes, as locks on the open file
// description (flock): a handle that lets nobody else read, or that writes,
// holds the file alone; one that lets others read but not write shares it
// with other readers; one that shares both takes no lock. A handle that
// cannot have its lock fails as Windows fails it, with a sharing violation,
// at once. The lock lives as long as the descriptor, and no close of
// another descriptor of the file drops it. Only regular files are locked:
// pipes and devices have no share modes worth keeping.
bool take_share_lock(int fd, DWORD access, DWORD share)
{
    int operation;
    if ((access & GENERIC_WRITE) || !(share & FILE_SHARE_READ))
        operation = LOCK_EX;
    else if (!(share & FILE_SHARE_WRITE))
        operation = LOCK_SH;
    else
        return true;
    int result;
    do
        result = flock(fd, operation | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    // A file system without locks keeps no share modes, as before.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)
        return true;
    last_error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : windows_error_from_errno(errno);
    return false;
}

} // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE /*template_file*/)
{
    int oflags = O_CLOEXEC;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        oflags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;
    switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    default: last_error = ERROR_INVALID_PARAMETER; return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT)
        oflags |= O_NOFOLLOW;
    // The mode goes into the call that creates the file: there is no moment
    // in which others could open it.
    const int fd = open(name, oflags, security ? 0600 : 0666);
    if (fd < 0) {
        last_error = errno == ENOENT ? missing_file_or_path(name) : windows_error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Windows does not open a directory as a file; Linux would.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISREG(st.st_mode) && !take_share_lock(fd, access, share)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); // a hint; failure changes nothing
    return handle_of(fd);
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0)
        return fail_with_errno();
    // A pipe, socket or device has no length to give: it reports 0.
    size->QuadPart = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
    return TRUE;
}

DWORD GetFileType(HANDLE file)
{
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0) {
        fail_with_errno();
        return FILE_TYPE_UNKNOWN;
    }
    last_error = ERROR_SUCCESS;
    if (S_ISREG(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    // Character and block devices alike: no length to trust, read as a stream.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return FILE_TYPE_CHAR;
    return FILE_TYPE_UNKNOWN;
}

DWORD GetFileAttributesA(LPCSTR name)
{
    struct stat st {};
    if (lstat(name, &st) != 0) {
        last_error = errno == ENOENT ? missing_file_or_path(name) : windows_error_from_errno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISLNK(st.st_mode))
        return FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DEVICE;
}

int console_columns(HANDLE console)
{
    winsize size{};
    if (ioctl(fd_of(console), TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode)
{
    if (!isatty(fd_of(console)))
        return fail_with_errno();
    if (mode)
        *mode = 0;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high, DWORD method)
{
    long long distance;
    if (distance_high)
        distance = static_cast<long long>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distance_high)) << 32) |
            static_cast<std::uint32_t>(distance_low));
    else
        distance = distance_low; // without the high part the distance is signed 32-bit
    int whence = SEEK_SET;
    if (method == FILE_CURRENT)
        whence = SEEK_CUR;
    else if (method == FILE_END)
        whence = SEEK_END;
    const off_t pos = lseek(fd_of(file), static_cast<off_t>(distance), whence);
    if (pos < 0) {
        fail_with_errno();
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high)
        *distance_high = static_cast<LONG>(static_cast<long long>(pos) >> 32);
    // Success can return the same value as failure; the last error tells them apart.
    last_error = ERROR_SUCCESS;
    return static_cast<DWORD>(static_cast<std::uint64_t>(pos) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE file)
{
    const int fd = fd_of(file);
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (pos < 0 || fstat(fd, &st) != 0)
        return fail_with_errno();
    if (pos > st.st_size) {
        // Windows reserves the space of a file it extends, so a disk too small
        // fails here rather than in the middle of the data.
        if (fallocate(fd, 0, 0, pos) == 0)
            return TRUE;
        if (errno != EOPNOTSUPP && errno != ENOSYS)
            return fail_with_errno();
    }
    if (ftruncate(fd, pos) != 0)
        return fail_with_errno();
    return TRUE;
}

namespace {

// Where space cannot be reserved: whether the `bytes` the file is to hold
// fit in what it holds now and the free space this process may use (root
// may use the blocks kept back for it).
BOOL fits_in_free_space(int fd, unsigned long long bytes)
{
    struct stat st {};
    struct statvfs fs {};
    if (fstat(fd, &st) != 0 || fstatvfs(fd, &fs) != 0)
        return TRUE; // nothing to go by: the writes will tell
    const unsigned long long held = static_cast<unsigned long long>(st.st_blocks) * 512;
    const unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    const unsigned long long free_bytes = blocks * static_cast<unsigned long long>(fs.f_frsize);
    if (bytes <= held || bytes - held <= free_bytes)
        return TRUE;
    last_error = ERROR_DISK_FULL;
    return FALSE;
}

// A POSIX time as Windows counts it: 100-nanosecond units since 1601.
long long windows_time(const timespec& t)
{
    constexpr long long SECONDS_1601_TO_1970 = 11644473600LL;
    return (static_cast<long long>(t.tv_sec) + SECONDS_1601_TO_1970) * 10000000LL + t.tv_nsec / 100;
}

} // namespace

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size)
{
    if (info_class != FileAllocationInfo || size < sizeof(FILE_ALLOCATION_INFO) || info == nullptr) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const long long bytes = static_cast<FILE_ALLOCATION_INFO*>(info)->AllocationSize.QuadPart;
    if (bytes < 0) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // A size the process may never write is refused now, as a write past it
    // would be later (FALLOC_FL_KEEP_SIZE is not held to RLIMIT_FSIZE).
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(bytes) > limit.rlim_cur) {
        last_error = ERROR_FILE_TOO_LARGE;
        return FALSE;
    }
    if (bytes == 0 || fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, 0, bytes) == 0)
        return TRUE;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return fail_with_errno();
    return fits_in_free_space(fd_of(file), static_cast<unsigned long long>(bytes));
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size)
{
    if (info_class != FileBasicInfo || size < sizeof(FILE_BASIC_INFO) || info == nullptr) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0)
        return fail_with_errno();
    auto& basic = *static_cast<FILE_BASIC_INFO*>(info);
    basic = {};
    basic.LastAccessTime.QuadPart = windows_time(st.st_atim);
    basic.LastWriteTime.QuadPart = windows_time(st.st_mtim);
    basic.ChangeTime.QuadPart = windows_time(st.st_ctim);
    basic.FileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    if (fdatasync(fd_of(file)) != 0)
        return fail_with_errno();
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name)
{
    if (unlink(name) != 0)
        return fail_with_errno();
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    if (close(fd_of(handle)) != 0)
        return fail_with_errno();
    return TRUE;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection)
{
    if (address != nullptr || size == 0 || allocation_type != (MEM_COMMIT | MEM_RESERVE) ||
        protection != PAGE_READWRITE) {
        last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Anonymous memory comes zeroed, as committed pages do on Windows.
    void* base = mmap(nullptr, size + kAllocHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        fail_with_errno();
        return nullptr;
    }
    *static_cast<std::size_t*>(base) = size + kAllocHeader;
    return static_cast<char*>(base) + kAllocHeader;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type)
{
    if (address == nullptr || size != 0 || free_type != MEM_RELEASE) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    char* base = static_cast<char*>(address) - kAllocHeader;
    if (munmap(base, *reinterpret_cast<std::size_t*>(base)) != 0)
        return fail_with_errno();
    return TRUE;
}

LPSECURITY_ATTRIBUTES owner_only_security()
{
    static SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    return &owner_only;
}

namespace {

PHANDLER_ROUTINE control_routine = nullptr;

DWORD control_type_of(int signal_number)
{
    if (signal_number == SIGINT)
        return CTRL_C_EVENT;
    if (signal_number == SIGHUP)
        return CTRL_CLOSE_EVENT;
    return CTRL_SHUTDOWN_EVENT;
}

void on_control_signal(int signal_number)
{
    const int saved = errno;
    if (control_routine != nullptr && control_routine(control_type_of(signal_number))) {
        errno = saved;
        return;
    }
    // Not handled: the signal's default action ends the process, so the one
    // who sent it sees the process ended by it.
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

sigset_t control_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add)
{
    if (!add || routine == nullptr) {
        last_error = ERROR_INVALID_PARAMETER; // only adding one routine is used
        return FALSE;
    }
    control_routine = routine;
    struct sigaction action {};
    action.sa_handler = on_control_signal;
    action.sa_mask = control_signals(); // the routine runs alone, as in one section
    for (int signal_number : {SIGINT, SIGHUP, SIGTERM}) {
        // A signal the process was started with ignored (nohup, a shell's
        // background job) stays ignored, as Windows keeps ignoring Ctrl-C
        // for a process that inherited that: the one who started it wants
        // it to outlive the terminal.
        struct sigaction inherited {};
        if (sigaction(signal_number, nullptr, &inherited) != 0)
            return fail_with_errno();
        if (inherited.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signal_number, &action, nullptr) != 0)
            return fail_with_errno();
    }
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) { section->depth = 0; }

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (section->depth++ == 0) {
        const sigset_t set = control_signals();
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    if (--section->depth == 0) {
        const sigset_t set = control_signals();
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
}

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD code) { last_error = code; }

void ExitProcess(unsigned int code)
{
    // Like Windows, no buffer is flushed and nothing is released on the way out.
    _exit(exit_status_for(code));
}

int WSAStartup(WORD /*version*/, LPWSADATA data)
{
    (void)process_prepared;
    if (data) {
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
    }
    return 0;
}

int WSAGetLastError() { return winsock_error_from_errno(errno); }

int closesocket(SOCKET s) { return close(s) == 0 ? 0 : SOCKET_ERROR; }

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, void* overlapped, void* completion)
{
    constexpr DWORD MAX_BUFFERS = 64;
    if (overlapped != nullptr || completion != nullptr || count > MAX_BUFFERS) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    iovec parts[MAX_BUFFERS];
    for (DWORD i = 0; i < count; ++i)
        parts[i] = {buffers[i].buf, buffers[i].len};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // Windows raises no signal for a connection the peer has closed.
    const ssize_t n = sendmsg(s, &message, static_cast<int>(flags) | MSG_NOSIGNAL);
    if (n < 0)
        return SOCKET_ERROR;
    if (sent)
        *sent = static_cast<DWORD>(n);
    return 0;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout)
{
    int n;
    do
        n = poll(fds, count, timeout);
    while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : n;
}

namespace {

// The folder's flush is best effort where the system cannot do it: a folder
// this process may write but not read (a drop box, mode 0733), or a file
// system without folder flushes. The file's own flush still decides.
bool folder_cannot_be_flushed(int error)
{
    return error == EACCES || error == EPERM || error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EROFS;
}

} // namespace

BOOL flush_folder_entry(LPCSTR file_name)
{
    std::string path(file_name);
    const int folder = open(dirname(path.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return folder_cannot_be_flushed(errno) ? TRUE : fail_with_errno();
    const bool flushed = fsync(folder) == 0;
    const int error = errno;
    close(folder);
    if (!flushed && !folder_cannot_be_flushed(error)) {
        last_error = windows_error_from_errno(error);
        return FALSE;
    }
    return TRUE;
}

void start_writeback(HANDLE file, unsigned long long offset, unsigned long long length)
{
    sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

namespace {

// Whether waiting for a range's writeback (sync_file_range) means the
// storage has it. On the file systems below the pages go straight to their
// block device, and an error of the device comes back from the wait. On
// any other, FUSE (ntfs-3g, exfat), network file systems and those unknown
// here, the wait ends when the pages are handed on, to a daemon or a server,
// which may still fail to store them: only a flush confirms them there.
bool writeback_reaches_storage(int fd)
{
    constexpr unsigned long EXT_MAGIC = 0xEF53, XFS_MAGIC = 0x58465342, BTRFS_MAGIC = 0x9123683E,
                            TMPFS_MAGIC = 0x01021994, F2FS_MAGIC = 0xF2F52010;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == EXT_MAGIC || type == XFS_MAGIC || type == BTRFS_MAGIC || type == TMPFS_MAGIC ||
           type == F2FS_MAGIC;
}

} // namespace

BOOL finish_writeback(HANDLE file, unsigned long long offset, unsigned long long length)
{
    const int fd = fd_of(file);
    // An error of writing that range is reported here, once, and not again
    // by a later flush.
    if (sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return fail_with_errno();
    if (!writeback_reaches_storage(fd) && fdatasync(fd) != 0)
        return fail_with_errno();
    posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    return TRUE;
}

int set_keepalive(SOCKET s, DWORD idle_seconds, DWORD interval_seconds)
{
    const int on = 1, idle = static_cast<int>(idle_seconds), interval = static_cast<int>(interval_seconds),
              probes = KEEPALIVE_PROBES;
    return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                   setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                   setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                   setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0
               ? 0
               : SOCKET_ERROR;
}

int set_traffic_class(SOCKET s, int value)
{
    return setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) == 0 ? 0 : SOCKET_ERROR;
}

int set_unacknowledged_limit(SOCKET s, DWORD seconds)
{
    const unsigned int ms = static_cast<unsigned int>(seconds) * 1000;
    return setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0 ? 0 : SOCKET_ERROR;
}

BOOL query_cached_pages(HANDLE file, unsigned long long offset, unsigned long long length, unsigned char* pages)
{
    if (length == 0)
        return TRUE;
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_of(file), static_cast<off_t>(offset));
    if (view == MAP_FAILED)
        return fail_with_errno();
    const bool told = mincore(view, length, pages) == 0;
    const int error = errno;
    munmap(view, length);
    if (!told) {
        last_error = windows_error_from_errno(error);
        return FALSE;
    }
    return TRUE;
}

void drop_cached_pages(HANDLE file, unsigned long long offset, unsigned long long length)
{
    posix_fadvise(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}
