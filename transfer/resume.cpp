// Resuming a transfer: the receiver keeps the longest prefix of its file that
// is verified equal to the sender's source, and the sender sends from there.
//
// When both ends agreed on it in the handshake, the stream after the size
// header goes on so (all numbers 8 bytes, big-endian):
//   receiver -> sender   RESUME_ANSWER_MARK | P, where P is the length of the
//                        receiver's file (0 when it had none)
//   receiver -> sender   the SHA-256 digest of each block of P, in order:
//                        blocks of RESUME_BLOCK bytes, the last one shorter
//                        when P is not a multiple of it
//   sender -> receiver   the restart offset R: the start of the first block
//                        that differs, or P when none does
//   sender -> receiver   the source from R on, as content
// The receiver streams its digests while it reads its file and the sender
// digests its own source as they come: both read at once. The sender reads
// every digest before it answers, so neither end can stall the other on
// full buffers. The mark keeps a second sender's size header from passing
// for an answer.
#include <cstdio>
#include <cstring>

#include <gnutls/crypto.h>

#include "progress.h"
#include "transfer.h"

namespace {

constexpr std::size_t DIGEST_SIZE = 32; // SHA-256
// The receiver's digests leave in records of this many: a record a block
// would be 29 bytes of framing for 32 of digest.
constexpr unsigned DIGESTS_PER_RECORD = 16;
// The receiver answers at once, so an answer that does not come within this
// long never will: the peer is not a sender.
constexpr unsigned ANSWER_DEADLINE_MS = 60000;

void digest(const char* data, std::size_t size, unsigned char (&out)[DIGEST_SIZE])
{
    gnutls_hash_fast(GNUTLS_DIG_SHA256, data, size, out);
}

void send_number(unsigned long long value)
{
    unsigned char wire[8];
    length_to_big_endian(wire, value);
    my_send_waitall(g_state.session, wire, sizeof wire);
}

unsigned long long receive_number()
{
    unsigned char wire[8];
    my_recv_waitall(g_state.session, wire, sizeof wire);
    return length_from_big_endian(wire);
}

// Up to `want` bytes of `file` from where it stands, as many as it has; a
// pipe may give them in several parts. A pipe whose writer has gone ends.
DWORD read_up_to(HANDLE file, char* buffer, DWORD want)
{
    DWORD got = 0;
    while (got < want) {
        DWORD part = 0;
        if (!ReadFile(file, buffer + got, want - got, &part, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE)
                break;
            fail_with_last_error("ReadFile() 0x%lx\r\n");
        }
        if (part == 0)
            break;
        got += part;
    }
    return got;
}

DWORD block_at(unsigned long long offset, unsigned long long prefix)
{
    return static_cast<DWORD>(prefix - offset < RESUME_BLOCK ? prefix - offset : RESUME_BLOCK);
}

char* allocate_block()
{
    auto block = static_cast<char*>(VirtualAlloc(nullptr, RESUME_BLOCK, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (block == nullptr)
        fail_with_last_error("VirtualAlloc() 0x%lx\r\n");
    return block;
}

} // namespace

unsigned long long answer_resume(unsigned long long prefix)
{
    send_number(RESUME_ANSWER_MARK | prefix);
    char* const block = allocate_block();
    unsigned char digests[DIGESTS_PER_RECORD][DIGEST_SIZE];
    unsigned batched = 0;
    progress_start_verification(prefix);
    for (unsigned long long offset = 0; offset < prefix;) {
        const DWORD want = block_at(offset, prefix);
        const DWORD got = read_up_to(g_state.file, block, want);
        // Nobody else may write the file while it is open; one that still
        // changed cannot be vouched for.
        if (got != want)
            fail(ERROR_HANDLE_EOF,
                 "ReadFile() gave %lu of %lu bytes at offset %llu of %llu: the destination changed\r\n", got, want,
                 offset, prefix);
        digest(block, got, digests[batched++]);
        offset += got;
        if (batched == DIGESTS_PER_RECORD || offset == prefix) {
            my_send_waitall(g_state.session, digests, batched * DIGEST_SIZE);
            batched = 0;
        }
        progress_update(offset);
    }
    progress_finish(prefix);
    if (!VirtualFree(block, 0, MEM_RELEASE))
        fail_with_last_error("VirtualFree() 0x%lx\r\n");

    const unsigned long long restart = receive_number();
    // Only where a verified block starts, or at the end of them all.
    if (restart > prefix || (restart != prefix && restart % RESUME_BLOCK != 0))
        fail(FAILURE_STATUS,
             "The peer asked to restart at byte %llu, which was not verified: the destination is left as it "
             "is\r\n",
             restart);
    return restart;
}

Restart agree_restart(char* block)
{
    gnutls_record_set_timeout(g_state.session, ANSWER_DEADLINE_MS);
    const unsigned long long answer = receive_number();
    gnutls_record_set_timeout(g_state.session, 0);
    // A size header, not an answer: the other end sends too.
    if (!(answer & RESUME_ANSWER_MARK))
        fail_with_text(FAILURE_STATUS, "The peer sent data instead of receiving\r\n");
    const unsigned long long prefix = answer & ~RESUME_ANSWER_MARK;

    // The source is read once, front to back, and only until it differs;
    // the block that differs is held, to be sent first.
    Restart restart{prefix, 0, prefix};
    bool differs = false;
    progress_start_verification(prefix);
    for (unsigned long long offset = 0; offset < prefix;) {
        const DWORD want = block_at(offset, prefix);
        unsigned char ours[DIGEST_SIZE], theirs[DIGEST_SIZE];
        DWORD got = 0;
        if (!differs) {
            got = read_up_to(g_state.file, block, want);
            digest(block, got, ours);
        }
        my_recv_waitall(g_state.session, theirs, sizeof theirs);
        if (!differs && (got != want || std::memcmp(ours, theirs, sizeof ours) != 0)) {
            differs = true;
            restart = {offset, got, prefix};
        }
        offset += want;
        progress_update(offset);
    }
    progress_finish(prefix);
    send_number(restart.offset);
    return restart;
}
