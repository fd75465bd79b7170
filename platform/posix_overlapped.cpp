// Overlapped writes over POSIX: a handle opened with FILE_FLAG_OVERLAPPED
// queues its writes to one writer thread, which carries them out one after
// another in the order they were given. So a file written front to back
// this way grows only by whole writes, in order, however many are queued:
// its length never runs ahead of what was written. The program's thread
// waits for a write's end on the write's own status word (a futex), which
// a signal handler may do too. The console control routine runs on the
// program's thread and closes handles, which takes the queue's mutex: the
// program's thread holds it only with every signal held back, so the
// routine never finds the thread it interrupted holding it.
#include "posix_internal.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace posix_layer;

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the status word is the low half of Internal");

struct Write {
    int fd;
    const char* data;
    DWORD count;
    off_t offset;
    OVERLAPPED* overlapped;
};

// What the threads share. Never destroyed: the writer thread waits on it
// for as long as the process lives, and a condition variable destroyed at
// exit would wait for its waiter.
struct Shared {
    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<Write> queue;
    // Per descriptor opened for overlapped writes: how many are queued or
    // being written.
    std::map<int, int> pending;
    // Descriptors one of whose writes failed: the writes queued after it
    // are not carried out, so nothing lands past the gap it left. Until
    // the descriptor is closed.
    std::map<int, bool> failed;
    bool writer_started = false;
};
Shared& shared = *new Shared;

// The queue's mutex, as the program's thread takes it: with every signal
// held back until it is released.
struct QueueLock {
    sigset_t before;
    std::unique_lock<std::mutex> lock;
    QueueLock() : before(hold_back_signals()), lock(shared.queue_mutex) {}
    ~QueueLock()
    {
        lock.unlock();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    static sigset_t hold_back_signals()
    {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        return before;
    }
};

// The futex word of a write: the low 32 bits of its Internal.
std::uint32_t* status_word(OVERLAPPED* overlapped)
{
    return reinterpret_cast<std::uint32_t*>(&overlapped->Internal);
}

// The status goes last: once it shows the end, the one who asked may
// close the event and reuse the OVERLAPPED, so nothing of either is
// touched after it but the wake, which is harmless on memory that moved on.
void finish(const Write& write, DWORD done, DWORD code)
{
    OVERLAPPED* const overlapped = write.overlapped;
    overlapped->InternalHigh = done;
    if (overlapped->hEvent != nullptr) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_of(overlapped->hEvent), &one, sizeof one);
    }
    __atomic_store_n(status_word(overlapped), static_cast<std::uint32_t>(code), __ATOMIC_RELEASE);
    syscall(SYS_futex, status_word(overlapped), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Writes all of it at its offset, as WriteFile would; the Windows code of
// a failure, 0 on success.
DWORD write_at(const Write& write, DWORD* done)
{
    *done = 0;
    while (*done < write.count) {
        const ssize_t n = pwrite(write.fd, write.data + *done, write.count - *done, write.offset + *done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return windows_error_from_errno(errno);
        }
        if (n == 0)
            return ERROR_DISK_FULL;
        *done += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
}

void* writer(void*)
{
    for (;;) {
        Write write;
        bool after_a_failure;
        {
            std::unique_lock<std::mutex> lock(shared.queue_mutex);
            shared.queue_changed.wait(lock, [] { return !shared.queue.empty(); });
            write = shared.queue.front();
            shared.queue.pop_front();
            after_a_failure = shared.failed[write.fd];
        }
        DWORD done = 0;
        const DWORD code = after_a_failure ? ERROR_OPERATION_ABORTED : write_at(write, &done);
        {
            // Marked before the write is seen to end: the one who waits for
            // it may queue the next one at once.
            std::lock_guard<std::mutex> lock(shared.queue_mutex);
            if (code != ERROR_SUCCESS)
                shared.failed[write.fd] = true;
        }
        finish(write, done, code);
        {
            std::lock_guard<std::mutex> lock(shared.queue_mutex);
            --shared.pending[write.fd];
        }
        shared.queue_changed.notify_all();
    }
    return nullptr;
}

// Under a QueueLock. The thread takes no signal (it starts with the mask
// the lock set): the console control routine runs on the program's thread,
// where sections hold it back.
bool start_writer()
{
    if (shared.writer_started)
        return true;
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, writer, nullptr);
    if (error != 0) {
        last_error = windows_error_from_errno(error);
        return false;
    }
    pthread_detach(thread);
    shared.writer_started = true;
    return true;
}

} // namespace

namespace posix_layer {

void mark_overlapped(int fd)
{
    const QueueLock held;
    shared.pending[fd] = 0;
    shared.failed[fd] = false;
}

void forget_overlapped(int fd)
{
    QueueLock held;
    const auto entry = shared.pending.find(fd);
    if (entry == shared.pending.end())
        return;
    shared.queue_changed.wait(held.lock, [&] { return entry->second == 0; });
    shared.pending.erase(entry);
    shared.failed.erase(fd);
}

BOOL write_overlapped(int fd, const void* buffer, DWORD count, OVERLAPPED* overlapped)
{
    const off_t offset = static_cast<off_t>((static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) |
                                            overlapped->Offset);
    Write write{fd, static_cast<const char*>(buffer), count, offset, overlapped};
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
    if (overlapped->hEvent != nullptr) {
        std::uint64_t count_read;
        [[maybe_unused]] const ssize_t n = read(fd_of(overlapped->hEvent), &count_read, sizeof count_read);
    }
    {
        const QueueLock held;
        const auto entry = shared.pending.find(fd);
        // Only a handle opened for overlapped writes takes them here.
        if (entry == shared.pending.end()) {
            last_error = overlapped->Internal = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
        if (!start_writer()) {
            overlapped->Internal = last_error;
            return FALSE;
        }
        ++entry->second;
        shared.queue.push_back(write);
    }
    shared.queue_changed.notify_all();
    last_error = ERROR_IO_PENDING;
    return FALSE;
}

} // namespace posix_layer

BOOL GetOverlappedResult(HANDLE /*file*/, LPOVERLAPPED overlapped, LPDWORD written, BOOL wait)
{
    std::uint32_t status;
    while ((status = __atomic_load_n(status_word(overlapped), __ATOMIC_ACQUIRE)) == STATUS_PENDING) {
        if (!wait) {
            last_error = ERROR_IO_INCOMPLETE;
            return FALSE;
        }
        syscall(SYS_futex, status_word(overlapped), FUTEX_WAIT_PRIVATE, static_cast<std::uint32_t>(STATUS_PENDING),
                nullptr, nullptr, 0);
    }
    if (written)
        *written = static_cast<DWORD>(overlapped->InternalHigh);
    if (status != ERROR_SUCCESS) {
        last_error = status;
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*security*/, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
    if (!manual_reset || name != nullptr) {
        last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const int fd = eventfd(initial_state ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        fail_with_errno();
        return nullptr;
    }
    return handle_of(fd);
}
