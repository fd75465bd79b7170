// A stream source (a pipe, a FIFO, a device) read by position, so that a
// run with --retry can send again what a failed attempt sent: the last
// STREAM_KEPT bytes read are kept in memory, and a position before them is
// gone for good. Without --retry nothing is kept, and the stream is read
// only forward, as it always was.
#include <cstring>

#include "transfer.h"

namespace {

struct Replay {
    char* kept;                 // a ring of STREAM_KEPT bytes (--retry only)
    unsigned long long read;    // bytes read from the stream so far
    bool ended;                 // the stream has no more
};

Replay replay{};

// Everything but a broken pipe (the way Windows ends a pipe whose writer
// has gone) is a failure of the source.
DWORD read_more(char* buffer, DWORD want)
{
    DWORD got = 0;
    if (!ReadFile(g_state.file, buffer, want, &got, nullptr)) {
        if (GetLastError() != ERROR_BROKEN_PIPE)
            fail_with_last_error("ReadFile() 0x%lx\r\n");
        got = 0;
    }
    if (got == 0)
        replay.ended = true;
    return got;
}

// Copies `count` bytes between `outside` and the ring, where the stream's
// byte at `position` lies (into the ring when `keeping`, out of it else).
void through_ring(char* outside, DWORD count, unsigned long long position, bool keeping)
{
    for (DWORD done = 0; done < count;) {
        const auto at = static_cast<std::size_t>((position + done) % STREAM_KEPT);
        const std::size_t part = count - done < STREAM_KEPT - at ? count - done : STREAM_KEPT - at;
        if (keeping)
            std::memcpy(replay.kept + at, outside + done, part);
        else
            std::memcpy(outside + done, replay.kept + at, part);
        done += static_cast<DWORD>(part);
    }
}

} // namespace

unsigned long long stream_kept_from()
{
    if (replay.kept == nullptr)
        return replay.read;
    return replay.read > STREAM_KEPT ? replay.read - STREAM_KEPT : 0;
}

bool stream_live(unsigned long long position) { return position >= replay.read && !replay.ended; }

DWORD read_stream(char* buffer, DWORD want, unsigned long long position)
{
    if (g_state.retry_seconds != 0 && replay.kept == nullptr) {
        replay.kept = static_cast<char*>(VirtualAlloc(nullptr, STREAM_KEPT, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (replay.kept == nullptr)
            fail_with_last_error("VirtualAlloc() 0x%lx\r\n");
    }
    if (position < replay.read) {
        // Read before, by an attempt that failed: from what is kept.
        const unsigned long long available = replay.read - position;
        const DWORD count = static_cast<DWORD>(want < available ? want : available);
        through_ring(buffer, count, position, false);
        return count;
    }
    if (replay.ended)
        return 0;
    const DWORD got = read_more(buffer, want);
    if (replay.kept != nullptr)
        through_ring(buffer, got, replay.read, true);
    replay.read += got;
    return got;
}
