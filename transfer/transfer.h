// The file transfer: what travels inside the TLS session, the sender and the
// receiver. Inside the session go an 8-byte big-endian length, the file's
// bytes, then each end's closure alert, the sender's first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dovekite.h"

// The chunk the sender sends at once: one byte under the TLS record limit
// of 16384, so each chunk leaves in one record.
constexpr DWORD SEND_CHUNK_MAX = 16383;
// What the sender reads from a regular file at once: a whole number of
// chunks, a little over 1 MiB, so the chunks (and records) are the same as
// when each was read alone, at a sixty-fifth of the read calls.
constexpr DWORD READ_BLOCK = 65 * SEND_CHUNK_MAX;
// The receiver's buffer. Records are gathered in it until they are
// written: in the chunks written past the cache at its start, or in a batch
// of 512 KiB and at most one record more through it (a block when
// resuming), so only that much of it is ever touched and costs memory; the
// size is the one it has always had.
constexpr SIZE_T RECV_BUFFER_SIZE = 40960000;

// A regular source's state (see FileState) is noted when it is opened,
// into g_state.source_state; a stream has none. check_source_unchanged
// ends the run, without another attempt, when the file is no longer in
// that state: the sender looks after every read, before what it read
// goes, and once more before its last byte is reported sent.
void note_source_state();
void check_source_unchanged();
// Sends the source in g_state and closes in order (an instance that sends).
void send_file();
// Receives into a new file of that name and closes in order (an instance
// that receives).
void receive_file(const char* destination_name);
// After a failed attempt (--retry): the destination, kept as any failure
// keeps it, is let go (and with it the hold on it); a regular source is
// read again from its start. Buffers stay for the next attempt.
void end_transfer_attempt();
// After the last attempt of a run that failed (--retry): a destination this
// run created and nothing reached goes, as without --retry, and the file
// held is let go.
void end_transfer_run();

// The receiver's refusal of the transfer for a failing call (its line
// names the call and its `code`, which is the status): the sender is told
// why when it can be, then the run ends.
[[noreturn]] void refuse_with_code(DWORD code, const char* format);
// The same with a line of its own (ending in CR LF) and its status.
[[noreturn]] void refuse_with_line(unsigned long status, const std::string& line);

// Whether two open handles are of one file (its volume and file index).
bool same_file(HANDLE a, HANDLE b);

// Writing into a pipe (transfer/writes/pipe.cpp). Before the link, a
// receiver whose FILE is a FIFO, a character device or a socket, or its
// own standard output as one of those, opens it (a FIFO's reader is
// waited for, a minute at the most; a terminal is refused); true when so.
// From then on, when it is standard output, every line goes to standard
// error. A file, a folder or a block device is left to be refused as an
// existing name always is.
bool open_pipe_destination(const char* name);
// Whether open_pipe_destination would take `name` for a pipe; nothing is
// opened for writing.
bool names_pipe_destination(const char* name);
bool writing_into_pipe();
// At a run's end: the pipe, if one is open, is closed (what it got is
// still told by the words of the end).
void let_pipe_go();
// What the pipe got so far, over the run's attempts.
unsigned long long pipe_delivered();

// The tags that let a pipe go on after a cut (transfer/pipe_tags.cpp): what
// the pipe got, in epochs (one an attempt's content), each tagged under a
// key of its own that stays secret until the next continuation reveals it,
// in segments (the part of each RESUME_BLOCK block inside an epoch), each
// segment's tag with a nonce of its own. Whole segments are also tagged
// under a key of the attempt's session, which a stream's sender shares.
constexpr std::size_t PIPE_KEY_SIZE = 16;
constexpr std::size_t PIPE_TAG_SIZE = 16;
constexpr std::size_t SESSION_ID_SIZE = 16;
struct PipeEpoch {
    unsigned long long start, end;          // the bytes of the content it holds
    unsigned char key[PIPE_KEY_SIZE];       // the key its segments' tags are under
    unsigned char session[SESSION_ID_SIZE]; // names the session they came in
};
// At a run's end: every tag of it goes, its keys with them.
void forget_pipe_tags();
// Receiver, with --retry: `size` more bytes the pipe got.
void pipe_tags_add(const char* data, std::size_t size);
// Receiver: the epoch being tagged ends (its key is about to be revealed),
// and the next starts at `at`, under a fresh key and this session's;
// returns every ended epoch that holds bytes, in order.
const std::vector<PipeEpoch>& pipe_epochs_reveal(unsigned long long at);
// Receiver: the tag of segment `index` of ended epoch `epoch`, under its key
// or (`by_session`) its session's; false when there is none (a segment
// that ends short of its block has no session tag).
bool pipe_segment_tag(std::size_t epoch, std::size_t index, bool by_session, unsigned char (&tag)[PIPE_TAG_SIZE]);
// Where the segment that starts at `at` ends, in bytes that end at `end`.
unsigned long long next_segment_end(unsigned long long at, unsigned long long end);
// Sender: the tag under `key` of the segment from `start` to `end`, whose
// bytes are `data`.
void segment_tag(const unsigned char* key, unsigned long long start, unsigned long long end, const char* data,
                 unsigned char (&tag)[PIPE_TAG_SIZE]);
// Sender of a stream, with --retry: what this session's content carries
// from `at` on is tagged as it is sent (sent_tags_add), as a receiver into
// a pipe tags it under the session's key; sent_tag finds the tag made of
// the whole segment from `start` to `end` in the session named `session`.
void sent_tags_start(unsigned long long at);
void sent_tags_add(const char* data, std::size_t size);
void sent_tags_stop();
bool sent_tag(const unsigned char* session, unsigned long long start, unsigned long long end,
              unsigned char (&tag)[PIPE_TAG_SIZE]);
// Sender: each tag it showed a continuation from its source's bytes, under
// the epoch key `key` revealed then, is kept (by the segment's place in its
// epoch), to be shown again at a later continuation once a stream no
// longer keeps those bytes: the receiver checked them then.
void note_shown_tag(const unsigned char* key, std::size_t index, const unsigned char (&tag)[PIPE_TAG_SIZE]);
bool shown_tag(const unsigned char* key, std::size_t index, unsigned char (&tag)[PIPE_TAG_SIZE]);
// A stream source, read by position (transfer/replay.cpp). With --retry the
// last STREAM_KEPT bytes read are kept, so another attempt can send them
// again; without it the stream is only read forward. `position` is never
// before stream_kept_from(), nor past what was read so far. 0: its end.
constexpr std::size_t STREAM_KEPT = 16 << 20;
DWORD read_stream(char* buffer, DWORD want, unsigned long long position);
unsigned long long stream_kept_from();
// Whether reading at `position` waits on the stream itself (it is not kept,
// nor ended).
bool stream_live(unsigned long long position);

// gnutls_record_recv, for every read of the session: a heartbeat request
// (the sender's sign of life, see keep_peer_waiting) is taken as what it
// is, and the reading goes on; it is not answered.
ssize_t receive_record(gnutls_session_t session, void* buffer, std::size_t size);
// Sends or receives exactly `count` bytes of the stream; ends the process on
// any failure, and also when the peer closes before `count` bytes came.
void my_send_waitall(gnutls_session_t session, const void* buffer, std::size_t count);
void my_recv_waitall(gnutls_session_t session, void* buffer, std::size_t count);

// Sends the length in g_state.length as the size header.
void send_size_header();
// Receives the size header into g_state.length.
void receive_size_header();

// The ends of a transfer, which close in a fixed order.
enum class End { Sender, Receiver };
// The orderly close of either end: this end's closure alert, and for the
// sender the wait for the receiver's; then the socket is closed.
void close_transfer(End end);
// Reads until the peer's closure alert, discarding any data that comes first.
void await_peer_closure(void* buffer, std::size_t size);

// Resuming (transfer/resume.cpp), when both ends agreed on it in the
// handshake: the receiver's file and the sender's source are compared in
// blocks of this size by their tags (UMAC-128), and the content starts at
// the first block that differs.
constexpr DWORD RESUME_BLOCK = 1 << 20;
// The buffers that hold each end's blocks: the sender's read block and the
// receiver's batch.
static_assert(READ_BLOCK >= RESUME_BLOCK && RECV_BUFFER_SIZE >= RESUME_BLOCK, "a block fits either end's buffer");
// Marks the receiver's answer to the size header: no size header of a
// sender has this bit (no file is that long).
constexpr unsigned long long RESUME_ANSWER_MARK = 1ull << 63;
// The receiver's answer in place of its length when it refuses the
// transfer: then an 8-byte length and that many bytes of the reason, the
// line it prints without its line end. The sender prints it and stops.
constexpr unsigned long long RESUME_REFUSAL = ~0ull;
// Receiver, before its answer or during the content: tells the sender why
// it refuses or fails (`line` without its line end): RESUME_REFUSAL, then
// the reason's length and the reason. A failure to send it changes nothing.
void send_refusal(std::string_view line);
// Sender, during the content and once the link has failed under it: a
// refusal the receiver sent meanwhile (it failed, say its disk did) ends
// the run with its line, status 1, and no other attempt; an end or failure
// of the link is left to the next send to report. Cheap when nothing came:
// it looks without waiting.
void check_for_refusal();
// Sender: the receiver sent data where it sends none (`got` bytes of its
// first record in `first`): with resuming agreed a refusal, reported as
// such; else the other end sends too.
[[noreturn]] void report_data_from_receiver(unsigned char (&first)[8], std::size_t got);
// Receiver: answers with the `prefix` bytes it has of g_state.file (read from
// where the file stands, its start, into `block`, RESUME_BLOCK bytes) and
// their tags, and returns the sender's restart offset, which it has checked
// lies where a verified block starts or at the end of the prefix.
unsigned long long answer_resume(unsigned long long prefix, char* block);
// Receiver, --verify: whether `size` bytes read back from the block at
// `offset` have the tag it answered with for that block (under the same
// key), which the sender confirmed for every block before its restart.
bool verified_block_matches(unsigned long long offset, const char* data, DWORD size);
// Receiver into a pipe (transfer/pipe_resume.cpp): answers with the
// `delivered` bytes the pipe got, and returns where the content goes on,
// exactly `delivered` (a pipe takes no byte twice and has no gap), once it
// has checked the sender's tags of them against its own.
constexpr unsigned long long PIPE_ANSWER_MARK = 1ull << 62;
unsigned long long answer_pipe_resume(unsigned long long delivered);
// Where the sender's content starts: `offset` into the source, and the
// first `held` bytes of the block buffer, already read, go first. `kept`:
// how much the receiver had to verify; `into_pipe`: the receiver writes
// into a pipe.
struct Restart {
    unsigned long long offset;
    DWORD held;
    unsigned long long kept;
    bool into_pipe;
};
// Sender: takes the receiver's answer, compares the source's blocks with its
// tags (reading the source only up to the first that differs, into
// `block`, RESUME_BLOCK bytes), and sends the restart offset.
Restart agree_restart(char* block);
// How far the last comparison of agree_restart came, of how much.
void comparison_progress(unsigned long long* done, unsigned long long* of);
// Sender, for a receiver into a pipe that got `prefix` bytes: shows it the
// source's bytes up to there by their tags (transfer/pipe_resume.cpp).
Restart show_pipe_prefix(unsigned long long prefix, char* block);

// A file read once from `position` on leaves the page cache as it found it
// (transfer/cache.cpp): tell each position before reading there, and the
// end once reading is done. Pipes and devices are not touched.
void cache_watch_start(HANDLE file, unsigned long long position);
void cache_watch_advance(unsigned long long position);
void cache_watch_end();

// Waits as long as --limit asks after `bytes` of content have moved
// (transfer/pace.cpp); nothing without a limit. pace_delay says how long,
// for a caller that waits its own way.
void pace(unsigned long long bytes);
DWORD pace_delay(unsigned long long bytes);

// The receiver's digest of what it wrote (transfer/digest.cpp): windows of
// DIGEST_WINDOW bytes from `start`, the content's bytes added in the order
// they reach the file from there. digest_matches tells whether `size`
// bytes read back at `offset`, a window's start, are the window as written
// (the last one as far as it was written).
constexpr unsigned long long DIGEST_WINDOW = 8ull << 20;
void digest_start(unsigned long long start);
void digest_add(const char* data, std::size_t size);
bool digest_matches(unsigned long long offset, const char* data, std::size_t size);
// The bytes are added as they arrive, before they are written (while they
// are still in the processor's cache). Where the digest stood before some
// of them is marked, so that those which did not reach the file are taken
// back: back to the mark, and what did reach it added again.
struct DigestMark {
    unsigned long long at;             // how far into the content the digest had come
    std::size_t windows;               // of which whole windows
    alignas(16) unsigned char lanes[288]; // and the sums of the window being added to
};
DigestMark digest_mark();
// Nothing happens when the digest is already at the mark or before it.
void digest_back_to(const DigestMark& mark);

// The header's 8 bytes as they go on the wire, and back.
void length_to_big_endian(unsigned char (&wire)[8], unsigned long long length);
unsigned long long length_from_big_endian(const unsigned char (&wire)[8]);

// Moves `file` to the absolute 64-bit `position`; false (GetLastError set)
// on failure. Only a path that is failing anyway moves a file now: the
// receiver writes front to back and never sizes its destination.
bool try_set_file_position(HANDLE file, unsigned long long position);
