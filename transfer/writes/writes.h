// The ways the receiver writes what arrives (transfer/writes/): into a file
// (file.cpp) or into a pipe (pipe.cpp). The run (transfer/receiver.cpp)
// opens the destination, answers the sender, and then calls one of them
// through this table, the same way for either.
#pragma once

#include <cstddef>

#include "dovekite.h"

struct Writing {
    // The content from `from` on (of `length`, 0: unknown) is about to come,
    // to be gathered in `buffer` (RECV_BUFFER_SIZE bytes).
    void (*start)(unsigned long long length, unsigned long long from, char* buffer);
    // Where the next records go, and how much room they have there.
    char* (*space)(std::size_t* room);
    // That many went there; they are written as the way sees fit.
    void (*took)(std::size_t bytes);
    // Everything gathered is written, and every write succeeded; a failure
    // ends the run (the sender is told when it can be).
    void (*finish)();
    // Before this end's closure alert: a file is on the disk, its folder
    // entry too; a pipe is closed, so its reader sees the end.
    void (*keep)(const char* name);
};

extern const Writing INTO_FILE;
extern const Writing INTO_PIPE;

// The file's side of the run's early ends and attempts. The section that
// the run holds around every change of the file (the interrupt's routine
// waits for it):
void file_writes_guard(CRITICAL_SECTION* section);
// Inside the section: the content goes on at `offset` of a file whose
// first `offset` bytes are verified (a resumed one).
void file_writes_from(unsigned long long offset);
// Inside the section, on an early end: every write in flight has ended,
// what was gathered is written, and after a failing storage what is kept is
// read back and confirmed. Returns the bytes the file keeps for sure.
unsigned long long file_writes_settle_locked();
// After a failed attempt: ready for the next one, nothing in flight.
void file_writes_reset();
