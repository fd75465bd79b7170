// Writing into a file: what arrives is written past the page cache where
// the file system allows it. The destination is opened a second time
// without buffering, and the records are gathered in chunks, each written
// as it fills while the next one fills, so the disk and the network work
// at once and the copy neither fills the cache nor pushes out what others
// keep in it. What is not whole blocks (the tail, a start inside a block)
// goes through the cache, and a file system that refuses such writes gets
// them all through the cache, written behind in windows. Where the disk
// takes the cache's writeback faster than writes past the cache, one at a
// time, stretches of the content go through the cache too (choice.h): the
// way is chosen between batches, by how fast each went. Through the cache
// the chunks are written the same way, by the writer thread from a third
// opening of the destination, so the receiver decrypts the next chunk
// while the last is copied into the cache (the receiver is what holds the
// copy back there: writing it itself, it stopped reading for each write).
//
// Writes reach the file in order, whichever way each takes, and the file's
// visible length is always what has been written: whatever ends the
// process, even SIGKILL, it never shows a tail of zeros. The run's section
// (file_writes_guard) keeps an interrupt out while the file changes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "choice.h"
#include "writes.h"
#include "../transfer.h"
#include "../../tls/session.h"

namespace {

// Where the receiver writes them itself, records are gathered in the
// receive buffer and written this much or more at a time: one write call
// per record was most of the receiver's time. Twice as much saved nothing
// measurable and took half a MiB more memory.
constexpr std::size_t WRITE_BATCH = 512 << 10;
// Written by the writer thread (past the cache, or through it): chunks of
// this size, one filling while the others are written (each in flight
// holds its memory until it has ended). Each write costs about the same
// however large, so larger ones cost less per GiB; two in flight give the
// disk something to do while a write ends.
// 4 MiB (the largest request the virtual disks here take whole) against
// 1.25 MiB: the whole machine about 7% less CPU per GiB and the copy a
// little faster, for 8 MB more memory (bench/README).
constexpr std::size_t DIRECT_CHUNK = 4 << 20;
constexpr unsigned DIRECT_CHUNKS = 3;
static_assert(DIRECT_CHUNK * DIRECT_CHUNKS <= RECV_BUFFER_SIZE, "the chunks are the receive buffer's");
// What such writes must be whole multiples of, in offset and length: the
// storage's block, 4096 bytes or a divisor of it on every disk here.
constexpr unsigned long long DIRECT_ALIGN = 4096;
// The file goes to the disk behind the writes in windows of this size, so
// the machine's dirty memory stays small whatever the file's length.
constexpr unsigned long long WRITEBACK_WINDOW = 8ull << 20;
// The digest takes the records this much at a time as they arrive, while
// they are still in the processor's cache: here a third of what it cost
// once they had been written, and the receiver 5% less CPU in all. Each
// time takes the section (two system calls), so not every record.
constexpr std::size_t DIGEST_STEP = 128 << 10;

struct FileWrites {
    CRITICAL_SECTION* section;         // the run's, around every change of the file
    char* buffer;                      // the receive buffer; past the cache, its first chunks
    char* fill;                        // where records are gathered: `buffer`, or the chunk filling
    std::atomic<std::size_t> batched;  // how many bytes of `fill` they take
    std::size_t digested;              // how many of those the digest has taken
    DigestMark gathered_from;          // where the digest stood before them
    unsigned long long on_disk;        // bytes written to the file
    unsigned long long first_window;   // where the windows start: 0, or where a resumed file continues
    unsigned long long next_window;    // the first writeback window not yet started
    // Writing past the cache. `direct` is the destination opened without
    // buffering, for overlapped writes; null: every write goes through the
    // cache. The writes in flight are a ring of the chunks: `in_flight` of
    // them from `oldest`; `filling` is the chunk being filled. Only one way
    // has writes in flight at a time: the ring is empty whenever it changes.
    HANDLE direct;
    // The destination opened for overlapped writes through the cache, which
    // take the ring the same way; null (it could not be opened, or a write
    // failed): what goes through the cache is written by the receiver
    // itself, a batch at a time.
    HANDLE behind;
    OVERLAPPED writes[DIRECT_CHUNKS];
    HANDLE queued_on[DIRECT_CHUNKS];   // the handle each was written with
    HANDLE ended[DIRECT_CHUNKS];       // each write's event, kept across attempts
    DWORD write_size[DIRECT_CHUNKS];
    DigestMark write_from[DIRECT_CHUNKS]; // where the digest stood before each
    DWORD failed_at_once[DIRECT_CHUNKS]; // the code of a write that failed without going in flight
    unsigned oldest, in_flight, filling;
    unsigned long long queued_end;     // where the next write goes: after on_disk and all in flight
    bool direct_refused;               // one of the ring's failed: the receiver writes the rest itself
    // Which way the writes take for now (choice.h): with `through_cache`
    // they go through the cache although `direct` is open.
    PathChoice choice;
    bool through_cache;
    // Seconds the receiver has waited for its writes in all: past the cache
    // for a write to end, through it for a window's writeback.
    double waited;
    DWORD write_error;                 // the first write that failed; nothing after it counts
    bool storage_failed;               // a write, writeback or flush failed: what is kept is read back
};

FileWrites file_writes{};

char* chunk(unsigned which) { return file_writes.buffer + which * DIRECT_CHUNK; }

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether what is gathered now goes past the cache.
bool past_the_cache() { return file_writes.direct != nullptr && !file_writes.through_cache; }

// The handle the ring of chunks is written with now; null: what is gathered
// is written by the receiver itself, through the cache.
HANDLE ring_handle() { return past_the_cache() ? file_writes.direct : file_writes.behind; }

// Inside the section, nothing in flight or gathered: the next records go
// through the cache or past it, with the ring of chunks from its start.
void take_way_locked(bool through)
{
    file_writes.through_cache = through;
    file_writes.oldest = file_writes.in_flight = file_writes.filling = 0;
    file_writes.fill = through ? file_writes.buffer : chunk(0);
}

// Both overlapped handles are let go (every write on them has ended).
void close_ring_handles()
{
    for (HANDLE* handle : {&file_writes.direct, &file_writes.behind}) {
        if (*handle != nullptr)
            CloseHandle(*handle);
        *handle = nullptr;
    }
}

// Inside the section: `size` bytes at `offset`, through the cache. What
// went in is counted in `written` even when the write fails.
BOOL write_cached(const char* data, std::size_t size, unsigned long long offset, DWORD* written)
{
    *written = 0;
    if (!try_set_file_position(g_state.file, offset))
        return FALSE;
    return WriteFile(g_state.file, data, static_cast<DWORD>(size), written, nullptr);
}

// Inside the section: the digest takes what was gathered since it last did.
void digest_gathered_locked()
{
    const std::size_t batched = file_writes.batched.load();
    if (file_writes.digested == 0)
        file_writes.gathered_from = digest_mark();
    digest_add(file_writes.fill + file_writes.digested, batched - file_writes.digested);
    file_writes.digested = batched;
}

// Nothing is gathered any more (inside the section during an attempt).
void drop_gathered() { file_writes.batched = file_writes.digested = 0; }

// Inside the section: of the bytes from `data` on, which the digest took
// from `from` on, only the first `kept` reached the file.
void digest_kept(const DigestMark& from, const char* data, std::size_t kept)
{
    digest_back_to(from);
    digest_add(data, kept);
}

// Inside the section: `written` bytes reached the file after what it
// holds, and a write failed with `code` unless it is ERROR_SUCCESS.
void note_written(DWORD written, DWORD code)
{
    file_writes.on_disk += written;
    if (code != ERROR_SUCCESS) {
        file_writes.write_error = code;
        file_writes.storage_failed = true;
    }
}

// The file opened to be read back past the cache (through it, its pages
// from `from` on dropped first, where the file system reads nothing past
// it); null when it cannot be. `direct` tells which: reads past the cache
// are whole blocks.
HANDLE open_reader(unsigned long long from, bool* direct)
{
    HANDLE reader = ReOpenFile(g_state.file, GENERIC_READ, 0, FILE_FLAG_NO_BUFFERING);
    *direct = reader != INVALID_HANDLE_VALUE;
    if (!*direct) {
        drop_cached_pages(g_state.file, from, 0);
        reader = ReOpenFile(g_state.file, GENERIC_READ, 0, 0);
    }
    return reader == INVALID_HANDLE_VALUE ? nullptr : reader;
}

// The `size` bytes at `start` read back into the buffer: where they are
// there, or null when they cannot all be read. Past the cache a read takes
// whole blocks from a block's start: a resumed stream's content, or a
// file's verified prefix, may start anywhere.
const char* read_back(HANDLE reader, bool direct, unsigned long long start, DWORD size)
{
    const auto lead = static_cast<DWORD>(direct ? start % DIRECT_ALIGN : 0);
    const auto want =
        static_cast<DWORD>(direct ? (lead + size + DIRECT_ALIGN - 1) / DIRECT_ALIGN * DIRECT_ALIGN : size);
    DWORD got = 0;
    if (!try_set_file_position(reader, start - lead) || !ReadFile(reader, file_writes.buffer, want, &got, nullptr) ||
        got < lead + size)
        return nullptr;
    return file_writes.buffer + lead;
}

// Where the first window of the content from `from` to `to` starts that
// does not read back as it was written (`to` when none): a window the
// storage lost, or could not give back. With `alive`, the peer is shown
// this end is alive between windows.
unsigned long long first_window_unlike_written(HANDLE reader, bool direct, unsigned long long from,
                                               unsigned long long to, bool alive)
{
    for (unsigned long long start = from; start < to; start += DIGEST_WINDOW) {
        const auto size = static_cast<DWORD>(to - start < DIGEST_WINDOW ? to - start : DIGEST_WINDOW);
        const char* read = read_back(reader, direct, start, size);
        if (read == nullptr || !digest_matches(start, read, size))
            return start;
        if (alive)
            keep_peer_waiting();
    }
    return to;
}

// Inside the section, once the storage failed: what is kept of the content
// is read back past the cache and compared window by window with what was
// written; the file keeps the windows that match, up to the first that
// does not.
void confirm_what_is_kept_locked()
{
    if (!file_writes.storage_failed || file_writes.buffer == nullptr)
        return;
    bool direct = false;
    const HANDLE reader = open_reader(file_writes.first_window, &direct);
    if (reader == nullptr)
        return; // nothing to read it back with: what was confirmed stands
    file_writes.on_disk =
        first_window_unlike_written(reader, direct, file_writes.first_window, file_writes.on_disk, false);
    CloseHandle(reader);
}

// --verify, once the copy is on the disk: all of it is read back past the
// cache and compared, a resumed file's verified prefix block by block with
// the tags the sender confirmed, the rest window by window with what was
// written. Only a copy that matches whole passes; otherwise it is cut back
// to what matched (the early end does it), and the run fails, so that a
// --resume sends the rest again. The sender is kept waiting meanwhile.
void verify_copy()
{
    bool direct = false;
    const HANDLE reader = open_reader(0, &direct);
    if (reader == nullptr)
        refuse_with_code(GetLastError(), "ReOpenFile() failed ecode 0x%lx\r\n");
    const unsigned long long end = file_writes.on_disk;
    unsigned long long good = 0;
    for (; good < file_writes.first_window; good += RESUME_BLOCK) {
        const unsigned long long left = file_writes.first_window - good;
        const auto size = static_cast<DWORD>(left < RESUME_BLOCK ? left : RESUME_BLOCK);
        const char* read = read_back(reader, direct, good, size);
        if (read == nullptr || !verified_block_matches(good, read, size))
            break;
        keep_peer_waiting();
    }
    if (good >= file_writes.first_window)
        good = first_window_unlike_written(reader, direct, file_writes.first_window, end, true);
    CloseHandle(reader);
    if (good >= end)
        return;
    EnterCriticalSection(file_writes.section);
    file_writes.on_disk = good;
    LeaveCriticalSection(file_writes.section);
    char line[200];
    std::snprintf(line, sizeof line,
                  "The copy read back differs from what arrived, from byte %llu on: it is cut back to there\r\n",
                  good);
    refuse_with_line(ERROR_CRC, line);
}

// Inside the section: the oldest write in flight has ended, and counts if
// it succeeded and none before it failed. One that failed is done again
// by the receiver itself through the cache, which reports what the storage
// says as a write through the cache always has (a full disk, a file size
// limit, which a write past the cache reports as an invalid length), and
// from then on the receiver writes everything itself, through the cache: a
// file system that opens files without buffering but refuses such writes
// refuses the first one.
void settle_oldest()
{
    const unsigned which = file_writes.oldest;
    OVERLAPPED& write = file_writes.writes[which];
    const unsigned long long offset = (static_cast<unsigned long long>(write.OffsetHigh) << 32) | write.Offset;
    const DWORD size = file_writes.write_size[which];
    DWORD written = 0;
    DWORD code = file_writes.failed_at_once[which];
    const double wait_from = seconds_now();
    if (code == ERROR_SUCCESS && !GetOverlappedResult(file_writes.queued_on[which], &write, &written, TRUE))
        code = GetLastError();
    file_writes.waited += seconds_now() - wait_from;
    file_writes.oldest = (which + 1) % DIRECT_CHUNKS;
    --file_writes.in_flight;
    if (file_writes.write_error != ERROR_SUCCESS)
        return; // it comes after a gap: not part of the file
    if (code != ERROR_SUCCESS || written != size) {
        file_writes.direct_refused = true;
        code = write_cached(chunk(which), size, offset, &written) ? ERROR_SUCCESS : GetLastError();
        if (written < size)
            digest_kept(file_writes.write_from[which], chunk(which), written);
    }
    note_written(written, code);
}

// Inside the section: every write in flight has ended.
void settle_all()
{
    while (file_writes.in_flight > 0)
        settle_oldest();
}

// Inside the section: the chunk being filled, `size` bytes of it (whole
// blocks past the cache), goes in flight at `queued_end`, and the next one
// is made ready to fill.
void queue_write(std::size_t size)
{
    const HANDLE handle = ring_handle();
    const unsigned which = file_writes.filling;
    OVERLAPPED& write = file_writes.writes[which];
    write = OVERLAPPED{};
    write.hEvent = file_writes.ended[which];
    write.Offset = static_cast<DWORD>(file_writes.queued_end & 0xFFFFFFFFull);
    write.OffsetHigh = static_cast<DWORD>(file_writes.queued_end >> 32);
    file_writes.write_size[which] = static_cast<DWORD>(size);
    file_writes.write_from[which] = file_writes.gathered_from;
    file_writes.failed_at_once[which] = ERROR_SUCCESS;
    file_writes.queued_on[which] = handle;
    if (!WriteFile(handle, chunk(which), static_cast<DWORD>(size), nullptr, &write) &&
        GetLastError() != ERROR_IO_PENDING)
        file_writes.failed_at_once[which] = GetLastError();
    ++file_writes.in_flight;
    file_writes.queued_end += size;
    file_writes.filling = (which + 1) % DIRECT_CHUNKS;
    file_writes.fill = chunk(file_writes.filling);
    if (file_writes.in_flight == DIRECT_CHUNKS)
        settle_oldest(); // the chunk to fill next is still being written
}

// How many bytes the records may fill before they are written: past the
// cache, the chunk, or what is left of a block the file ends inside.
std::size_t batch_limit()
{
    if (ring_handle() == nullptr)
        return WRITE_BATCH;
    if (!past_the_cache())
        return DIRECT_CHUNK;
    const unsigned long long inside = file_writes.queued_end % DIRECT_ALIGN;
    return inside != 0 ? static_cast<std::size_t>(DIRECT_ALIGN - inside) : DIRECT_CHUNK;
}

// What is known to be on the disk: what came before the windows (a resumed
// file's verified prefix, read back from it), and every window whose
// writeback was waited for, which is all but the last one started.
unsigned long long known_on_disk()
{
    return file_writes.next_window >= file_writes.first_window + WRITEBACK_WINDOW
               ? file_writes.next_window - WRITEBACK_WINDOW
               : file_writes.first_window;
}

// The disk reported an error writing the file back or flushing it: what
// was written since the last window known to be on the disk may not be
// there, so the file keeps only what is known to be (none: it is removed).
[[noreturn]] void fail_on_the_disk()
{
    const DWORD code = GetLastError();
    EnterCriticalSection(file_writes.section);
    // Nothing written from now on counts.
    if (file_writes.write_error == ERROR_SUCCESS)
        file_writes.write_error = code;
    file_writes.storage_failed = true;
    settle_all();
    // What is kept ends at a window's end; the digest may reach past it,
    // and holds every window up to there whole.
    file_writes.on_disk = known_on_disk();
    drop_gathered();
    LeaveCriticalSection(file_writes.section);
    // Pages whose writeback failed may stay cached with the right bytes, and
    // a later --resume would verify those instead of what the disk holds.
    drop_cached_pages(g_state.file, 0, 0);
    refuse_with_code(code, "FlushFileBuffers() failed ecode 0x%lx\r\n");
}

// Each finished window starts on its way to the disk; the window before it,
// by then written, is waited for and leaves the cache. What this run wrote
// is ours alone, so dropping it from the cache disturbs nobody. Written past
// the cache, a window has nothing left to write back; where the storage
// confirms only a flush, it is flushed all the same.
void write_behind()
{
    while (file_writes.on_disk >= file_writes.next_window + WRITEBACK_WINDOW) {
        start_writeback(g_state.file, file_writes.next_window, WRITEBACK_WINDOW);
        const double wait_from = seconds_now();
        if (file_writes.next_window >= file_writes.first_window + WRITEBACK_WINDOW &&
            !finish_writeback(g_state.file, file_writes.next_window - WRITEBACK_WINDOW, WRITEBACK_WINDOW))
            fail_on_the_disk();
        file_writes.waited += seconds_now() - wait_from;
        file_writes.next_window += WRITEBACK_WINDOW;
    }
}

// A write that failed ends the transfer; the file keeps what was written
// before it (the early-end routine).
void check_writes()
{
    const DWORD code = file_writes.write_error;
    if (code != ERROR_SUCCESS)
        refuse_with_code(code, "WriteFile() failed ecode 0x%lx\r\n");
}

// Back to writing through the cache, by the receiver itself, for good, once
// the file system has refused a write past it or a write through the cache
// failed (every write has ended by then).
void write_through_the_cache()
{
    EnterCriticalSection(file_writes.section);
    settle_all();
    close_ring_handles();
    file_writes.through_cache = false;
    file_writes.fill = file_writes.buffer;
    LeaveCriticalSection(file_writes.section);
}

// Before the writes go past the cache again, what went through it is
// written back and waited for: an unbuffered write that extended the file
// while the cache was still writing behind it waited here a quarter of a
// second, one time in three (a commit of the file system's journal, by the
// look of it), where this wait took 2 ms.
void write_back_the_cache()
{
    const unsigned long long from = known_on_disk();
    if (file_writes.on_disk > from && !finish_writeback(g_state.file, from, file_writes.on_disk - from))
        fail_on_the_disk();
}

// Between batches (nothing gathered): the writes take the way chosen for
// what comes next. Into the cache once every write past it has ended, so
// the file still grows in order; past it from where the file ends (what is
// not whole blocks there goes through the cache first, as after any start
// inside a block), once the cache has written back what it took.
void steer()
{
    if (file_writes.direct == nullptr)
        return;
    const bool through =
        choice_progress(file_writes.choice, file_writes.queued_end, seconds_now(), file_writes.waited) ==
        WritePath::through_the_cache;
    if (through == file_writes.through_cache)
        return;
    EnterCriticalSection(file_writes.section);
    settle_all();
    file_writes.queued_end = file_writes.on_disk;
    take_way_locked(through);
    LeaveCriticalSection(file_writes.section);
    check_writes();
    if (!through)
        write_back_the_cache();
}

// Writes what was gathered: whole blocks past the cache, the rest through
// it once all before it is in place.
void write_batch()
{
    const std::size_t size = file_writes.batched.load();
    if (size == 0)
        return;
    EnterCriticalSection(file_writes.section);
    digest_gathered_locked();
    char* const data = file_writes.fill;
    std::size_t whole = 0;
    if (!past_the_cache())
        whole = ring_handle() != nullptr ? size : 0;
    else if (file_writes.queued_end % DIRECT_ALIGN == 0)
        whole = size - size % DIRECT_ALIGN;
    if (whole > 0)
        queue_write(whole);
    if (whole < size) {
        settle_all();
        if (file_writes.write_error == ERROR_SUCCESS) {
            DWORD written = 0;
            const DWORD code = write_cached(data + whole, size - whole, file_writes.on_disk, &written)
                                   ? ERROR_SUCCESS
                                   : GetLastError();
            if (written < size - whole)
                digest_kept(file_writes.gathered_from, data, whole + written);
            note_written(written, code);
        }
        file_writes.queued_end = file_writes.on_disk;
    }
    drop_gathered(); // what did not reach the file is lost with a failure
    LeaveCriticalSection(file_writes.section);
    check_writes();
    if (file_writes.direct_refused && (file_writes.direct != nullptr || file_writes.behind != nullptr))
        write_through_the_cache();
    write_behind();
    steer();
}

// What was gathered is written, and every write has ended and succeeded:
// the content is all in the file, and the receive buffer is free again.
void finish_writes()
{
    write_batch();
    EnterCriticalSection(file_writes.section);
    settle_all();
    LeaveCriticalSection(file_writes.section);
    check_writes();
    write_behind();
}

// The content from here on is written past the cache, where the file
// system allows it; where it does not, or where the content left is less
// than a chunk, through it. Silently either way.
void start_writing(unsigned long long length, unsigned long long from)
{
    file_writes.fill = file_writes.buffer;
    file_writes.queued_end = from;
    digest_start(from);
    if (length != 0 && length - from < DIRECT_CHUNK)
        return;
    // Where the two ways are not known to agree on one file, it is written
    // one way only: through the cache, by the receiver, on one handle.
    if (!mixed_writes_agree(g_state.file))
        return;
    for (HANDLE& event : file_writes.ended) {
        if (event == nullptr)
            event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr)
            return;
    }
    const HANDLE direct =
        ReOpenFile(g_state.file, GENERIC_WRITE, 0, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED);
    const HANDLE behind = ReOpenFile(g_state.file, GENERIC_WRITE, 0, FILE_FLAG_OVERLAPPED);
    EnterCriticalSection(file_writes.section);
    file_writes.direct = direct == INVALID_HANDLE_VALUE ? nullptr : direct;
    file_writes.behind = behind == INVALID_HANDLE_VALUE ? nullptr : behind;
    take_way_locked(file_writes.direct == nullptr);
    if (file_writes.direct != nullptr)
        choice_start(file_writes.choice, from);
    LeaveCriticalSection(file_writes.section);
}

// FlushFileBuffers, however long it takes, while the sender waits for this
// end's closure: it is shown this end is alive meanwhile (heartbeats, when
// agreed), from this thread, while another flushes.
BOOL flush_showing_life()
{
    if (!g_state.heartbeats_agreed)
        return FlushFileBuffers(g_state.file);
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    BOOL flushed = FALSE;
    DWORD code = ERROR_SUCCESS;
    std::thread flusher([&] {
        const BOOL result = FlushFileBuffers(g_state.file);
        const DWORD error = GetLastError();
        const std::lock_guard<std::mutex> held(lock);
        flushed = result;
        code = error;
        done = true;
        ended.notify_one();
    });
    std::unique_lock<std::mutex> held(lock);
    while (!ended.wait_for(held, std::chrono::seconds(1), [&] { return done; })) {
        held.unlock();
        try {
            keep_peer_waiting();
        } catch (...) {
            flusher.join(); // the failure goes on once the flush has ended
            throw;
        }
        held.lock();
    }
    held.unlock();
    flusher.join();
    SetLastError(code);
    return flushed;
}

// Success is durable: the data and the new folder entry are on the disk
// before this end's closure alert tells the sender so.
void make_durable(const char* name)
{
    if (!flush_showing_life())
        fail_on_the_disk();
    // Through the cache, the last windows are still in it: the copy leaves
    // none of itself there (what it continued is not its own).
    drop_cached_pages(g_state.file, file_writes.first_window, 0);
    if (!flush_folder_entry(name))
        refuse_with_code(GetLastError(), "FlushFileBuffers() failed ecode 0x%lx\r\n");
}

void start_file(unsigned long long length, unsigned long long from, char* buffer)
{
    file_writes.buffer = buffer;
    start_writing(length, from);
}

// Where the next records go: past the cache, a chunk takes no more than it
// can write at once.
char* file_space(std::size_t* room)
{
    const std::size_t batched = file_writes.batched.load();
    *room = ring_handle() != nullptr ? batch_limit() - batched : RECV_BUFFER_SIZE - batched;
    return file_writes.fill + batched;
}

void file_took(std::size_t bytes)
{
    file_writes.batched = file_writes.batched.load() + bytes;
    if (file_writes.batched.load() >= batch_limit()) {
        write_batch();
    } else if (file_writes.batched.load() - file_writes.digested >= DIGEST_STEP) {
        EnterCriticalSection(file_writes.section);
        digest_gathered_locked();
        LeaveCriticalSection(file_writes.section);
    }
}

// On the disk (and read back, with --verify), and the overlapped handles
// let go.
void keep_file(const char* name)
{
    make_durable(name);
    close_ring_handles();
    if (g_state.verify_requested)
        verify_copy();
}

} // namespace

const Writing INTO_FILE = {start_file, file_space, file_took, finish_writes, keep_file};

void file_writes_guard(CRITICAL_SECTION* section) { file_writes.section = section; }

void file_writes_from(unsigned long long offset)
{
    file_writes.on_disk = offset;
    // The verified prefix is not ours to drop from the cache: the windows
    // start where the new content does.
    file_writes.first_window = offset;
    file_writes.next_window = offset;
}

unsigned long long file_writes_settle_locked()
{
    // A write in flight either ends and counts, or did not happen.
    settle_all();
    // After a failed write the records gathered since have no place (the
    // digest went back to before the write).
    if (file_writes.write_error != ERROR_SUCCESS)
        drop_gathered();
    else
        digest_gathered_locked();
    const std::size_t size = file_writes.batched.load();
    DWORD written = 0;
    if (size > 0 && !write_cached(file_writes.fill, size, file_writes.on_disk, &written))
        file_writes.storage_failed = true;
    if (written < size)
        digest_kept(file_writes.gathered_from, file_writes.fill, written);
    file_writes.on_disk += written;
    drop_gathered();
    confirm_what_is_kept_locked();
    return file_writes.on_disk;
}

void file_writes_reset()
{
    close_ring_handles();
    file_writes.in_flight = 0;
    file_writes.through_cache = false;
    file_writes.direct_refused = false;
    file_writes.write_error = ERROR_SUCCESS;
    file_writes.storage_failed = false;
    drop_gathered();
    file_writes.on_disk = file_writes.first_window = file_writes.next_window = file_writes.queued_end = 0;
}
