// Views of a file's cached pages, read in place, and the one failure such
// reading has that a read does not: a page that another process cut off the
// end of the file (SIGBUS, caught while a view is read).
#include "posix_internal.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The view being read, and where reading it stops when a page is gone.
// One thread reads a view at a time: the sender's.
sigjmp_buf* reading_stop = nullptr;
const char* reading_start = nullptr;
unsigned long long reading_length = 0;
struct sigaction earlier_bus{};

void on_bus_error(int signal, siginfo_t* info, void* context)
{
    const char* at = static_cast<const char*>(info->si_addr);
    if (reading_stop != nullptr && at >= reading_start && at < reading_start + reading_length)
        siglongjmp(*reading_stop, 1);
    // Not a view's page: the fault is what it is. Put back what was there
    // before; returning runs the faulting instruction again, under it.
    sigaction(SIGBUS, &earlier_bus, nullptr);
    (void)signal;
    (void)context;
}

bool catch_bus_errors()
{
    static bool caught = false;
    if (!caught) {
        struct sigaction action{};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        caught = sigaction(SIGBUS, &action, &earlier_bus) == 0;
    }
    return caught;
}

} // namespace

const char* view_cached_pages(HANDLE file, unsigned long long offset, unsigned long long length)
{
    if (length == 0 || !catch_bus_errors())
        return nullptr;
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, posix_layer::fd_of(file), static_cast<off_t>(offset));
    if (view == MAP_FAILED)
        return nullptr;
    std::vector<unsigned char> pages((length + CACHE_PAGE - 1) / CACHE_PAGE);
    bool all = mincore(view, length, pages.data()) == 0 &&
               std::all_of(pages.begin(), pages.end(), [](unsigned char page) { return (page & 1) != 0; });
    // The pages' places in the view are set up in one call rather than a
    // fault at a time; a page already gone past the file's end fails it.
    // (Kernels before 5.14 lack the call: the pages fault in as read.)
    if (all && madvise(view, length, MADV_POPULATE_READ) != 0 && errno != EINVAL)
        all = false;
    if (!all) {
        munmap(view, length);
        return nullptr;
    }
    return static_cast<const char*>(view);
}

void release_cached_view(const char* view, unsigned long long length)
{
    if (view != nullptr)
        munmap(const_cast<char*>(view), length);
}

BOOL read_cached_view(const char* view, unsigned long long length, void (*routine)(void*), void* context)
{
    sigjmp_buf stop;
    if (sigsetjmp(stop, 1) != 0) {
        reading_stop = nullptr;
        return FALSE;
    }
    reading_start = view;
    reading_length = length;
    reading_stop = &stop;
    try {
        routine(context);
    } catch (...) {
        reading_stop = nullptr;
        throw;
    }
    reading_stop = nullptr;
    return TRUE;
}
