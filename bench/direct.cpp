// How the receiver could write its copy: the CPU and time of writing SIZE
// bytes from memory to a new file, by each way a receiver could, so that the
// choice of a direct-write path is made by measurement. Each block is first
// filled in memory (as the decryption fills the receive buffer), then
// written:
//   buffered   512 KiB writes, the 8 MiB write-behind (sync_file_range,
//              then POSIX_FADV_DONTNEED), a final fdatasync: today's path
//   behind2    the same with two windows on their way to the disk
//   behind4    and with four
//   direct     O_DIRECT, 1 MiB writes, one at a time
//   thread     O_DIRECT, 1 MiB writes by a writer thread, DEPTH buffers
//   uring      O_DIRECT, 1 MiB writes through io_uring, DEPTH in flight
// Prints one line per way: wall seconds, CPU seconds (user + system, all
// threads) per GiB, and how much of the file the page cache holds after.
//
//   direct FOLDER [SIZE_MIB (1024)] [DEPTH (4)] [ROUNDS (3)]
#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t BATCH = 512 << 10;
constexpr off_t WINDOW = 8 << 20;

std::size_t total = 0;
int depth = 4;

[[noreturn]] void die(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// The bytes of block `index`, as a decryption would leave them.
void fill(char* buffer, std::size_t size, std::size_t index)
{
    std::memset(buffer, static_cast<int>(index * 131 % 251), size);
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

char* aligned(std::size_t size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        die("mmap");
    return static_cast<char*>(p);
}

void write_all(int fd, const char* data, std::size_t size, off_t at)
{
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, at);
        if (n <= 0)
            die("pwrite");
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
}

// The write-behind with `lag` windows on their way to the disk before the
// oldest is waited for.
void write_behind(int fd, off_t lag)
{
    char* batch = aligned(BATCH);
    off_t next_window = 0;
    for (std::size_t at = 0; at < total; at += BATCH) {
        fill(batch, BATCH, at / BATCH);
        write_all(fd, batch, BATCH, static_cast<off_t>(at));
        const off_t written = static_cast<off_t>(at + BATCH);
        while (written >= next_window + WINDOW) {
            sync_file_range(fd, next_window, WINDOW, SYNC_FILE_RANGE_WRITE);
            if (next_window >= lag * WINDOW) {
                sync_file_range(fd, next_window - lag * WINDOW, WINDOW,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
                posix_fadvise(fd, next_window - lag * WINDOW, WINDOW, POSIX_FADV_DONTNEED);
            }
            next_window += WINDOW;
        }
    }
    if (fdatasync(fd) != 0)
        die("fdatasync");
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    munmap(batch, BATCH);
}

void buffered(int fd) { write_behind(fd, 1); }
void buffered_two(int fd) { write_behind(fd, 2); }
void buffered_four(int fd) { write_behind(fd, 4); }

void direct(int fd)
{
    char* block = aligned(BLOCK);
    for (std::size_t at = 0; at < total; at += BLOCK) {
        fill(block, BLOCK, at / BLOCK);
        write_all(fd, block, BLOCK, static_cast<off_t>(at));
    }
    if (fdatasync(fd) != 0)
        die("fdatasync");
    munmap(block, BLOCK);
}

// A writer thread takes filled buffers in order and writes them; the
// filling side waits only when all DEPTH buffers are in its hands.
void threaded(int fd)
{
    std::vector<char*> buffers;
    for (int i = 0; i < depth; ++i)
        buffers.push_back(aligned(BLOCK));
    std::mutex lock;
    std::condition_variable changed;
    std::size_t filled = 0, written = 0; // in blocks
    const std::size_t blocks = total / BLOCK;
    std::thread writer([&] {
        for (std::size_t index = 0; index < blocks; ++index) {
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return filled > index; });
            }
            write_all(fd, buffers[index % buffers.size()], BLOCK, static_cast<off_t>(index * BLOCK));
            {
                std::lock_guard<std::mutex> hold(lock);
                written = index + 1;
            }
            changed.notify_all();
        }
    });
    for (std::size_t index = 0; index < blocks; ++index) {
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return index - written < buffers.size(); });
        }
        fill(buffers[index % buffers.size()], BLOCK, index);
        {
            std::lock_guard<std::mutex> hold(lock);
            filled = index + 1;
        }
        changed.notify_all();
    }
    writer.join();
    if (fdatasync(fd) != 0)
        die("fdatasync");
    for (char* b : buffers)
        munmap(b, BLOCK);
}

void uring(int fd)
{
    io_uring ring{};
    if (io_uring_queue_init(static_cast<unsigned>(depth), &ring, 0) != 0)
        die("io_uring_queue_init");
    std::vector<char*> buffers;
    for (int i = 0; i < depth; ++i)
        buffers.push_back(aligned(BLOCK));
    const std::size_t blocks = total / BLOCK;
    std::size_t submitted = 0, completed = 0;
    while (completed < blocks) {
        while (submitted < blocks && submitted - completed < buffers.size()) {
            char* buffer = buffers[submitted % buffers.size()];
            fill(buffer, BLOCK, submitted);
            io_uring_sqe* sqe = io_uring_get_sqe(&ring);
            io_uring_prep_write(sqe, fd, buffer, BLOCK, static_cast<__u64>(submitted * BLOCK));
            io_uring_submit(&ring);
            ++submitted;
        }
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0 || cqe->res != static_cast<int>(BLOCK))
            die("io_uring write");
        io_uring_cqe_seen(&ring, cqe);
        ++completed; // completions may come out of order; only the count matters here
    }
    io_uring_queue_exit(&ring);
    if (fdatasync(fd) != 0)
        die("fdatasync");
    for (char* b : buffers)
        munmap(b, BLOCK);
}

double cached_share(int fd)
{
    void* view = mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return -1;
    std::vector<unsigned char> pages(total / 4096);
    mincore(view, total, pages.data());
    munmap(view, total);
    std::size_t cached = 0;
    for (unsigned char p : pages)
        cached += p & 1;
    return static_cast<double>(cached) / static_cast<double>(pages.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: direct FOLDER [SIZE_MIB] [DEPTH] [ROUNDS]\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/direct-bench.out";
    total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
    depth = argc > 3 ? std::atoi(argv[3]) : 4;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    struct Way {
        const char* name;
        void (*run)(int);
        bool direct;
    } ways[] = {{"buffered", buffered, false}, {"behind2", buffered_two, false}, {"behind4", buffered_four, false},
                {"direct", direct, true}, {"thread", threaded, true}, {"uring", uring, true}};
    std::printf("%zu MiB to %s, %d in flight; per way: wall s, CPU s per GiB, share of the file cached after\n",
                total >> 20, argv[1], depth);
    for (int round = 1; round <= rounds; ++round)
        for (const Way& way : ways) {
            unlink(path.c_str());
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | (way.direct ? O_DIRECT : 0), 0600);
            if (fd < 0)
                die("open");
            if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0)
                std::perror("fallocate (going on without)");
            const auto start = std::chrono::steady_clock::now();
            const double cpu = cpu_seconds();
            way.run(fd);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double used = cpu_seconds() - cpu;
            close(fd);
            const int reader = open(path.c_str(), O_RDONLY);
            std::printf("round %d %-8s  %.2f s  %.3f s/GiB  %.1f%% cached\n", round, way.name, wall,
                        used / (static_cast<double>(total) / (1 << 30)), 100 * cached_share(reader));
            close(reader);
            std::fflush(stdout);
        }
    unlink(path.c_str());
    return 0;
}
