// The POSIX side of dovekite's own storage helpers, which Windows has no
// names for: the folder entry's flush, the write-behind, and the page
// cache's residency.
#include "posix_internal.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <libgen.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

using namespace posix_layer;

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

DWORD creatable_in(LPCSTR folder)
{
    if (access(folder, W_OK | X_OK) == 0)
        return ERROR_SUCCESS;
    const int error = errno;
    return error == ENOENT ? ERROR_PATH_NOT_FOUND : windows_error_from_errno(error);
}

void start_writeback(HANDLE file, unsigned long long offset, unsigned long long length)
{
    sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

namespace {

constexpr unsigned long EXT_MAGIC = 0xEF53, XFS_MAGIC = 0x58465342, BTRFS_MAGIC = 0x9123683E,
                        TMPFS_MAGIC = 0x01021994, F2FS_MAGIC = 0xF2F52010;

// The file system's type (statfs's magic number); 0 when it cannot be told.
unsigned long file_system_type(int fd)
{
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return 0;
    return static_cast<unsigned long>(fs.f_type);
}

// Whether waiting for a range's writeback (sync_file_range) means the
// storage has it. On the file systems below the pages go straight to their
// block device, and an error of the device comes back from the wait. On
// any other, FUSE (ntfs-3g, exfat), network file systems and those unknown
// here, the wait ends when the pages are handed on, to a daemon or a server,
// which may still fail to store them: only a flush confirms them there.
bool writeback_reaches_storage(int fd)
{
    const unsigned long type = file_system_type(fd);
    return type == EXT_MAGIC || type == XFS_MAGIC || type == BTRFS_MAGIC || type == TMPFS_MAGIC ||
           type == F2FS_MAGIC;
}

} // namespace

BOOL can_read_back_past_cache() { return TRUE; }

BOOL mixed_writes_agree(HANDLE file)
{
    // Tried here: one file written through an O_DIRECT descriptor and a
    // buffered one at once keeps both's data on these. A FUSE file system
    // (fusefat) lost whichever came first; others are not known.
    const unsigned long type = file_system_type(fd_of(file));
    return type == EXT_MAGIC || type == XFS_MAGIC || type == BTRFS_MAGIC || type == TMPFS_MAGIC;
}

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
