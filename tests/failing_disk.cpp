// Loaded into a receiver with LD_PRELOAD: a disk whose writeback fails. The
// first FAIL_AFTER waits for writeback (sync_file_range with
// SYNC_FILE_RANGE_WAIT_AFTER) and flushes (fdatasync) succeed; every one
// after them fails with EIO, as a disk that lost data reports it.
// With FAIL_FLUSH set, every flush (fdatasync) fails so, however many waits
// for writeback came before it. With FLUSH_DELAY_MS=N, every flush takes N
// ms more (a disk slow to take the last of a file).
// With NO_FALLOCATE set, the file system cannot reserve space (fallocate
// fails with EOPNOTSUPP, as on ext2, ntfs-3g and exfat).
//
// Writes past the page cache (a descriptor opened with O_DIRECT):
//   NO_DIRECT        an open with O_DIRECT fails with EINVAL, as on a file
//                    system without them;
//   DIRECT_REFUSED   the open succeeds, each such write fails with EINVAL;
//   DIRECT_FAIL_AFTER=N  such writes fail with EIO once N bytes went
//                    through, as a disk that lost data reports it;
//   DIRECT_FAIL_ONCE_AT=N  the one such write that covers byte N fails with
//                    EIO, the writes before and after it do not;
//   DIRECT_ZEROS_AT=N  the one such write that covers byte N puts zeros on
//                    the disk in place of its bytes, and succeeds (a disk
//                    that lost a write and says nothing);
//   DIRECT_READ_ZEROS_AT=N  each read past the cache (a descriptor opened
//                    with O_DIRECT) that covers byte N gives zeros in place
//                    of what the disk holds (a disk that lost it);
//   DIRECT_READ_DELAY_MS=N  each such read takes N ms more;
//   KILL_IN_REDO_MS=N    the first write through the cache to a regular file
//                    after such a failure takes N ms, then the process is
//                    killed (SIGKILL) before it lands;
//   DIRECT_DELAY_MS=N    each such write takes N ms more (a slow disk);
//   DIRECT_MB_S=N    each such write takes at least its size over N MB/s
//                    (a disk that takes unbuffered writes no faster, one at
//                    a time, than N MB/s: 1.25 MiB at 500 takes 2.6 ms);
//   DIRECT_LOG=FILE  each refusal, failure and slow write is noted there.
//
// Overlapped writes through the cache (pwrite on a descriptor without
// O_DIRECT, which only the writer thread calls):
//   CACHED_DELAY_MS=N    each such write takes N ms more before it starts
//                    (noted as a slow cached write).
#include <dlfcn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int waits = 0;

bool fails_now()
{
    const char* after = std::getenv("FAIL_AFTER");
    return after != nullptr && ++waits > std::atoi(after);
}

std::atomic<long long> direct_bytes{0};
std::atomic<bool> direct_failed{false};

void pause_ns(long long ns)
{
    timespec pause{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void pause_ms(long ms) { pause_ns(ms * 1000000LL); }

ssize_t real_write(int fd, const void* buffer, size_t count)
{
    using Real = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
    return real(fd, buffer, count);
}

void note(const char* what)
{
    const char* log = std::getenv("DIRECT_LOG");
    if (log == nullptr)
        return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t n = real_write(fd, what, std::strlen(what));
    ::close(fd);
}

// What a write past the cache does here: 0 to go ahead, or the errno it
// fails with.
int direct_write(int fd, std::size_t count, off_t offset)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_DIRECT))
        return 0;
    if (const char* at = std::getenv("DIRECT_FAIL_ONCE_AT")) {
        const long long byte = std::atoll(at);
        if (offset <= byte && byte < offset + static_cast<long long>(count) && !direct_failed.exchange(true)) {
            if (const char* delay = std::getenv("DIRECT_DELAY_MS"))
                pause_ms(std::atol(delay));
            note("write failed\n");
            return EIO;
        }
    }
    if (std::getenv("DIRECT_REFUSED") != nullptr) {
        note("write refused\n");
        return EINVAL;
    }
    if (const char* delay = std::getenv("DIRECT_DELAY_MS")) {
        note("slow write\n");
        pause_ms(std::atol(delay));
    }
    if (const char* after = std::getenv("DIRECT_FAIL_AFTER")) {
        if (direct_bytes.fetch_add(static_cast<long long>(count)) + static_cast<long long>(count) >
            std::atoll(after)) {
            note("write failed\n");
            direct_failed = true;
            return EIO;
        }
    }
    return 0;
}

int open_with(const char* path, int flags, va_list args)
{
    using Real = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = static_cast<mode_t>(va_arg(args, int));
    if ((flags & O_DIRECT) && std::getenv("NO_DIRECT") != nullptr) {
        note("open refused\n");
        errno = EINVAL;
        return -1;
    }
    return real(path, flags, mode);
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
    if (std::getenv("FAIL_FLUSH") != nullptr || fails_now()) {
        errno = EIO;
        return -1;
    }
    if (const char* delay = std::getenv("FLUSH_DELAY_MS"))
        pause_ms(std::atol(delay));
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

extern "C" int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = open_with(path, flags, args);
    va_end(args);
    return fd;
}

// The same call under its other name (one function here).
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

// What a fortified build calls for an open whose flags are not known when
// it is compiled and that gives no mode.
extern "C" int __open_2(const char* path, int flags) { return open(path, flags); }
extern "C" int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));

namespace {

// pwrite and pwrite64, which are one call here, through `symbol`.
std::atomic<bool> direct_lost{false};

ssize_t pwrite_with(const char* symbol, int fd, const void* buffer, size_t count, off_t offset)
{
    using Real = ssize_t (*)(int, const void*, size_t, off_t);
    const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, symbol));
    if (const int error = direct_write(fd, count, offset)) {
        errno = error;
        return -1;
    }
    const char* lose = std::getenv("DIRECT_ZEROS_AT");
    const int flags = fcntl(fd, F_GETFL);
    if (lose != nullptr && flags >= 0 && (flags & O_DIRECT) && offset <= std::atoll(lose) &&
        std::atoll(lose) < offset + static_cast<long long>(count) && !direct_lost.exchange(true)) {
        void* zeros = nullptr;
        if (posix_memalign(&zeros, 4096, count) == 0) {
            std::memset(zeros, 0, count);
            note("write lost\n");
            const ssize_t n = real(fd, zeros, count, offset);
            std::free(zeros);
            return n;
        }
    }
    const char* cached_delay = std::getenv("CACHED_DELAY_MS");
    if (cached_delay != nullptr && flags >= 0 && !(flags & O_DIRECT)) {
        note("slow cached write\n");
        pause_ms(std::atol(cached_delay));
    }
    const char* rate = std::getenv("DIRECT_MB_S");
    if (rate == nullptr || flags < 0 || !(flags & O_DIRECT))
        return real(fd, buffer, count, offset);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const ssize_t n = real(fd, buffer, count, offset);
    const int error = errno;
    const long long least_ns = static_cast<long long>(static_cast<double>(count) * 1000.0 / std::atof(rate));
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long long left_ns = least_ns - ((end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec));
    if (left_ns > 0)
        pause_ns(left_ns);
    errno = error;
    return n;
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    return pwrite_with("pwrite", fd, buffer, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset)
{
    return pwrite_with("pwrite64", fd, buffer, count, offset);
}

// A write through the cache: after a failed write past it, with
// KILL_IN_REDO_MS, the first one to a regular file never lands.
extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    const char* kill_after = std::getenv("KILL_IN_REDO_MS");
    struct stat st {};
    if (kill_after != nullptr && direct_failed && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        !(fcntl(fd, F_GETFL) & O_DIRECT)) {
        note("redo killed\n");
        pause_ms(std::atol(kill_after));
        raise(SIGKILL);
    }
    return real_write(fd, buffer, count);
}

// A read past the cache, with DIRECT_READ_ZEROS_AT or DIRECT_READ_DELAY_MS.
extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    using Real = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "read"));
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_DIRECT))
        return real(fd, buffer, count);
    if (const char* delay = std::getenv("DIRECT_READ_DELAY_MS"))
        pause_ms(std::atol(delay));
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t n = real(fd, buffer, count);
    const char* zeros = std::getenv("DIRECT_READ_ZEROS_AT");
    if (zeros != nullptr && n > 0 && at >= 0 && at <= std::atoll(zeros) && std::atoll(zeros) < at + n) {
        note("read lost\n");
        std::memset(buffer, 0, static_cast<std::size_t>(n));
    }
    return n;
}
