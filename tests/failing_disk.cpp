// Loaded into a receiver with LD_PRELOAD: a disk whose writeback fails. The
// first FAIL_AFTER waits for writeback (sync_file_range with
// SYNC_FILE_RANGE_WAIT_AFTER) and flushes (fdatasync) succeed; every one
// after them fails with EIO, as a disk that lost data reports it.
// With NO_FALLOCATE set, the file system cannot reserve space (fallocate
// fails with EOPNOTSUPP, as on ext2, ntfs-3g and exfat).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

int waits = 0;

bool fails_now()
{
    const char* after = std::getenv("FAIL_AFTER");
    return after != nullptr && ++waits > std::atoi(after);
}

} // namespace

extern "C" int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags)
{
    using Real = int (*)(int, off_t, off_t, unsigned int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sync_file_range"));
    if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) && fails_now()) {
        errno = EIO;
        return -1;
    }
    return real(fd, offset, count, flags);
}

extern "C" int fdatasync(int fd)
{
    using Real = int (*)(int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
    if (fails_now()) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length)
{
    using Real = int (*)(int, int, off_t, off_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fallocate"));
    if (std::getenv("NO_FALLOCATE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(fd, mode, offset, length);
}
