// The POSIX stand-ins for Windows' process and console calls: priority,
// standard handles, memory, console control (signals), sections and the
// end of the process.
#include "posix_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <initializer_list>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using namespace posix_layer;

namespace posix_layer {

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

} // namespace posix_layer

namespace {


// VirtualFree releases a block without being told its size; the mapping's
// start and length live in a page of its own in front of the block.
constexpr std::size_t kAllocHeader = 4096;
// A block at least this large starts on a boundary of it: the size of the
// system's large pages (x86-64's 2 MiB, the largest of the usual ones), so
// that large pages can back it from its first byte.
constexpr std::size_t kLargePage = 2u << 20;

struct AllocHeader {
    void* mapping;
    std::size_t length;
};

AllocHeader* header_of(void* block) { return reinterpret_cast<AllocHeader*>(static_cast<char*>(block) - kAllocHeader); }

// `address` moved down or up to a multiple of `boundary`, a power of two.
std::uintptr_t round_down(std::uintptr_t address, std::size_t boundary) { return address & ~(boundary - 1); }
std::uintptr_t round_up(std::uintptr_t address, std::size_t boundary) { return round_down(address + boundary - 1, boundary); }

} // namespace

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

HANDLE take_standard_output()
{
    // Writes to a pipe whose reader went fail with EPIPE: SIGPIPE is ignored
    // from the start (process_prepared).
    const int content = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (content < 0 || dup2(2, 1) < 0) {
        fail_with_errno();
        return INVALID_HANDLE_VALUE;
    }
    return handle_of(content);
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


LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection)
{
    if (address != nullptr || size == 0 || allocation_type != (MEM_COMMIT | MEM_RESERVE) ||
        protection != PAGE_READWRITE) {
        last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Anonymous memory comes zeroed, as committed pages do on Windows. What
    // the alignment skips is address space only: no page of it is touched.
    const std::size_t align = size >= kLargePage ? kLargePage : kAllocHeader;
    // The header's page, then at most `align` less a page to the boundary.
    const std::size_t length = size + align;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        fail_with_errno();
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapping) + kAllocHeader;
    void* const block = reinterpret_cast<void*>(round_up(start, align));
    *header_of(block) = AllocHeader{mapping, length};
    return block;
}

void prefer_large_pages(LPVOID address, SIZE_T size)
{
    // Only whole large pages inside the range; a hint, as the system may
    // have none to give (transparent huge pages off, or memory too
    // fragmented), and the memory works as it is either way.
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t from = round_up(start, kLargePage);
    const std::uintptr_t to = round_down(start + size, kLargePage);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type)
{
    if (address == nullptr || size != 0 || free_type != MEM_RELEASE) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const AllocHeader header = *header_of(address);
    if (munmap(header.mapping, header.length) != 0)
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


void ExitProcess(unsigned int code)
{
    // Like Windows, no buffer is flushed and nothing is released on the way out.
    _exit(exit_status_for(code));
}

