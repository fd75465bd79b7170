// A file read once, front to back, leaves the page cache as it found it:
// pages that were cached before stay cached, and those the reading brought
// in are dropped behind it, a window at a time. Dropping every page read
// would evict pages that other programs were using.
//
// A window's residency is taken before any read can reach it. The kernel's
// read-ahead runs well past the reads (16 MiB here: read_ahead_kb 8192,
// doubled for a sequential file), so it is taken WINDOWS_AHEAD windows in
// advance.
#include <cstring>

#include "transfer.h"

namespace {

constexpr unsigned long long CACHE_WINDOW = 8ull << 20;
constexpr unsigned PAGES_PER_WINDOW = CACHE_WINDOW / CACHE_PAGE;
constexpr int WINDOWS_AHEAD = 8; // 64 MiB: the one being read and seven more

struct Watch {
    HANDLE file;                  // null: nothing watched
    unsigned long long start;     // of the window being read, [0] below
    bool known[WINDOWS_AHEAD];    // each window's residency could be told
    unsigned char pages[WINDOWS_AHEAD][PAGES_PER_WINDOW];
};

Watch watch{};

void take_residency(int which)
{
    watch.known[which] = query_cached_pages(watch.file, watch.start + which * CACHE_WINDOW, CACHE_WINDOW,
                                            watch.pages[which]) != FALSE;
}

// Drops the pages of window `which` that were not cached before.
void drop_new_pages(int which)
{
    if (!watch.known[which])
        return;
    const unsigned long long start = watch.start + which * CACHE_WINDOW;
    unsigned run = 0; // the first page of a run not cached before
    for (unsigned page = 0; page <= PAGES_PER_WINDOW; ++page) {
        if (page < PAGES_PER_WINDOW && !(watch.pages[which][page] & 1))
            continue;
        if (page > run)
            drop_cached_pages(watch.file, start + 1ull * run * CACHE_PAGE, 1ull * (page - run) * CACHE_PAGE);
        run = page + 1;
    }
}

} // namespace

void cache_watch_start(HANDLE file, unsigned long long position)
{
    if (GetFileType(file) != FILE_TYPE_DISK)
        return; // a pipe or device is not touched
    watch.file = file;
    watch.start = position - position % CACHE_WINDOW;
    for (int which = 0; which < WINDOWS_AHEAD; ++which)
        take_residency(which);
}

void cache_watch_advance(unsigned long long position)
{
    if (watch.file == nullptr)
        return;
    while (position >= watch.start + CACHE_WINDOW) {
        drop_new_pages(0);
        watch.start += CACHE_WINDOW;
        std::memmove(watch.known, watch.known + 1, sizeof watch.known - sizeof watch.known[0]);
        std::memmove(watch.pages, watch.pages + 1, sizeof watch.pages - sizeof watch.pages[0]);
        take_residency(WINDOWS_AHEAD - 1);
    }
}

void cache_watch_end()
{
    if (watch.file == nullptr)
        return;
    // What was read, and what the read-ahead brought in past it.
    for (int which = 0; which < WINDOWS_AHEAD; ++which)
        drop_new_pages(which);
    watch.file = nullptr;
}
