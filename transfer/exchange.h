// What the two resume exchanges share, a file's (transfer/resume.cpp) and a
// pipe's (transfer/pipe_resume.cpp): numbers, the source's bytes, and how
// long a read of the exchange may wait.
#pragma once

#include "transfer.h"

// The peer answers at once, or shows it is alive while it compares (see
// keep_peer_waiting): a read of the exchange that waits longer than this
// without either never ends.
constexpr unsigned ANSWER_DEADLINE_MS = 60000;
// Tags leave in records of this many: a record a tag would be 29 bytes of
// framing for 16 of tag.
constexpr unsigned TAGS_PER_RECORD = 32;

// An 8-byte big-endian number, sent or received whole.
void send_number(unsigned long long value);
unsigned long long receive_number();
// The reads of the exchange that wait on a peer which compares meanwhile:
// bounded all the same, since it shows it is alive while it does (an
// earlier build does only with --retry, so a comparison of its that keeps
// this end waiting longer fails without it).
void bound_reads_while_peer_compares();
// The reads from here on wait as long as they must (the content's bound
// is set by the receiver when the content starts).
void unbound_reads();
// The source's `want` bytes at `offset`, as many as it has: a regular file
// from where it stands, a stream through what is kept of it.
DWORD read_source(char* block, DWORD want, unsigned long long offset, bool stream);
// Sender: how far the comparison (or the showing) of the receiver's bytes
// came, for comparison_progress.
void note_comparison(unsigned long long done, unsigned long long of);
// Either end, when the receiver's file is longer than the whole source: it
// cannot be the start of it, and is not cut back to a shorter file.
[[noreturn]] void refuse_longer_destination(unsigned long long held, unsigned long long source);
