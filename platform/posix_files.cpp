// The POSIX stand-ins for Windows' file calls: opening with share modes,
// reading, writing, sizing, reserving, flushing, closing.
#include "posix_internal.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace posix_layer;

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped)
{
    const int fd = fd_of(file);
    if (overlapped != nullptr)
        return write_overlapped(fd, buffer, count, overlapped);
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

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read_count, LPOVERLAPPED /*overlapped*/)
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

// The open flags for a handle's access and the flags that open asks for.
int open_flags(DWORD access, DWORD flags)
{
    int oflags = O_CLOEXEC;
    if (access == 0)
        oflags |= O_PATH;
    else if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        oflags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT)
        oflags |= O_NOFOLLOW;
    if (flags & FILE_FLAG_NO_BUFFERING)
        oflags |= O_DIRECT;
    return oflags;
}

} // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE /*template_file*/)
{
    int oflags = open_flags(access, flags);
    switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    default: last_error = ERROR_INVALID_PARAMETER; return INVALID_HANDLE_VALUE;
    }
    // A FIFO opened to be written waits for a reader; like a named pipe with
    // no instance free on Windows, it fails at once instead
    // (ERROR_PIPE_BUSY), and the caller waits its own way. A terminal never
    // becomes the process's own.
    const bool writes_existing = disposition == OPEN_EXISTING && (access & GENERIC_WRITE);
    if (writes_existing)
        oflags |= O_NONBLOCK | O_NOCTTY;
    // The mode goes into the call that creates the file: there is no moment
    // in which others could open it.
    const int fd = open(name, oflags, security ? 0600 : 0666);
    if (fd < 0) {
        if (writes_existing && errno == ENXIO) {
            struct stat named {};
            if (stat(name, &named) == 0 && S_ISFIFO(named.st_mode)) {
                last_error = ERROR_PIPE_BUSY;
                return INVALID_HANDLE_VALUE;
            }
        }
        last_error = errno == ENOENT ? missing_file_or_path(name) : windows_error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (writes_existing)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Windows does not open a directory as a file; Linux would.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISREG(st.st_mode) && access != 0 && !take_share_lock(fd, access, share)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) && access != 0)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); // a hint; failure changes nothing
    if (flags & FILE_FLAG_OVERLAPPED)
        mark_overlapped(fd);
    return handle_of(fd);
}

HANDLE ReOpenFile(HANDLE original, DWORD access, DWORD /*share*/, DWORD flags)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(original));
    const int fd = open(path, open_flags(access, flags));
    if (fd < 0) {
        last_error = windows_error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_OVERLAPPED)
        mark_overlapped(fd);
    return handle_of(fd);
}

void widen_pipe(HANDLE file, DWORD bytes)
{
    struct stat st {};
    if (fstat(fd_of(file), &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(fd_of(file), F_SETPIPE_SZ, static_cast<int>(bytes)); // a hint: the pipe works as it is otherwise
}

BOOL is_block_device(HANDLE file)
{
    struct stat st {};
    return fstat(fd_of(file), &st) == 0 && S_ISBLK(st.st_mode);
}

BOOL wait_for_input(HANDLE file, DWORD milliseconds)
{
    pollfd ready{fd_of(file), POLLIN, 0};
    int n;
    do
        n = poll(&ready, 1, static_cast<int>(milliseconds));
    while (n < 0 && errno == EINTR);
    return n != 0; // an error too: the read will tell what it is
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
    // A file system that reports no size at all (ramfs: memory, as much as
    // there is) has no free space to compare with.
    if (fs.f_blocks == 0)
        return TRUE;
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
    // Only what the file does not hold yet is asked for: the length a file
    // already has is its own, and a file system that reserves the whole
    // range anew (xfs) would refuse a resumed file the room it needs.
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0)
        return fail_with_errno();
    if (bytes <= st.st_size || fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, st.st_size, bytes - st.st_size) == 0)
        return TRUE;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return fail_with_errno();
    return fits_in_free_space(fd_of(file), static_cast<unsigned long long>(bytes));
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info)
{
    struct stat st {};
    if (info == nullptr) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (fstat(fd_of(file), &st) != 0)
        return fail_with_errno();
    const auto split = [](unsigned long long value, DWORD& high, DWORD& low) {
        high = static_cast<DWORD>(value >> 32);
        low = static_cast<DWORD>(value & 0xFFFFFFFFull);
    };
    const auto filetime = [&split](const timespec& t) {
        FILETIME time{};
        split(static_cast<unsigned long long>(windows_time(t)), time.dwHighDateTime, time.dwLowDateTime);
        return time;
    };
    *info = {};
    info->dwFileAttributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                             : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL
                             : S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                                   : FILE_ATTRIBUTE_DEVICE;
    info->ftLastAccessTime = filetime(st.st_atim);
    info->ftLastWriteTime = filetime(st.st_mtim);
    // A volume's serial is 32 bits: the device number folded into them.
    const unsigned long long device = static_cast<unsigned long long>(st.st_dev);
    info->dwVolumeSerialNumber = static_cast<DWORD>((device ^ (device >> 32)) & 0xFFFFFFFFull);
    split(static_cast<unsigned long long>(st.st_size), info->nFileSizeHigh, info->nFileSizeLow);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    split(static_cast<unsigned long long>(st.st_ino), info->nFileIndexHigh, info->nFileIndexLow);
    return TRUE;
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
    forget_overlapped(fd_of(handle));
    if (close(fd_of(handle)) != 0)
        return fail_with_errno();
    return TRUE;
}

