// Resuming a transfer: the receiver keeps the longest prefix of its file that
// is verified equal to the sender's source, and the sender sends from there.
//
// When both ends agreed on it in the handshake, the stream after the size
// header goes on so (all numbers 8 bytes, big-endian):
//   receiver -> sender   RESUME_ANSWER_MARK | P, where P is the length of the
//                        receiver's file (0 when it had none)
//   receiver -> sender   the tag of each block of P, in order: blocks of
//                        RESUME_BLOCK bytes, the last one shorter when P is
//                        not a multiple of it; the tag is UMAC-128 (16
//                        bytes) under a key both ends take from the session
//                        (the TLS exporter, label RESUME_KEY_LABEL), with the
//                        block's index (8 bytes, big-endian) as the nonce
//   sender -> receiver   the restart offset R: the start of the first block
//                        that differs, or P when none does; or, when the
//                        source holds fewer than P bytes (an empty file,
//                        whose length 0 is also a stream's, or a stream that
//                        ended inside them), RESUME_ANSWER_MARK | its length:
//                        the file is refused, and both ends fail; or
//                        RESUME_REFUSAL when the sender cannot send from
//                        where the receiver stands (a stream it no longer
//                        holds)
// In place of its answer the receiver may send RESUME_REFUSAL, then the
// length and the text of the reason it refuses the transfer; the sender
// prints it and stops, without trying again.
//   sender -> receiver   the source from R on, as content
// A receiver that writes into a pipe answers with RESUME_ANSWER_MARK |
// PIPE_ANSWER_MARK | P instead, and checks the sender's bytes itself
// (transfer/pipe_resume.cpp).
//
// No read of the exchange waits longer than ANSWER_DEADLINE_MS without a
// sign of life: the receiver streams its tags as it reads, the sender
// answers as it compares, and each sends heartbeats (when agreed) while
// its reading keeps the other waiting.
// A keyed MAC rather than a plain digest: UMAC-128 reads 8 GB/s on a core
// where SHA-256 reads 1.7, and with SHA-256 the verification was the
// slowest part of a resumed transfer. The key is fresh and secret in every
// session, so no file can be made to match another's tags, and the tags
// travel inside the session.
//
// The receiver streams its tags while it reads its file, and the sender tags
// its own source as they come: both read at once. The sender reads every
// tag before it answers, so neither end can stall the other on full
// buffers. The mark keeps a second sender's size header from passing for an
// answer.
#include <cstdio>
#include <cstring>
#include <string>

#include <gnutls/crypto.h>

#include <vector>

#include "exchange.h"
#include "progress.h"
#include "../net/link.h"
#include "../tls/session.h"

namespace {

constexpr std::size_t TAG_SIZE = 16; // UMAC-128
constexpr std::size_t KEY_SIZE = 16;
constexpr char RESUME_KEY_LABEL[] = "EXPORTER-dovekite-resume";

gnutls_hmac_hd_t tagger = nullptr;

// The receiver's answer, kept for --verify: the key and the tag of each
// block it offered, of which the sender confirmed those before the restart.
unsigned char answered_key[KEY_SIZE];
std::vector<unsigned char> answered_tags;

// How far the sender's last comparison came, for the words of a stop.
unsigned long long compared = 0, comparing_of = 0;

void stop_tagging()
{
    if (tagger != nullptr)
        gnutls_hmac_deinit(tagger, nullptr);
    tagger = nullptr;
}

// Both ends derive the same key from the session. (An attempt that failed
// during the exchange left its tagger: it goes now.)
void start_tagging(unsigned char (&key)[KEY_SIZE])
{
    stop_tagging();
    if (gnutls_prf_rfc5705(g_state.session, sizeof RESUME_KEY_LABEL - 1, RESUME_KEY_LABEL, 0, nullptr, sizeof key,
                           reinterpret_cast<char*>(key)) != 0 ||
        gnutls_hmac_init(&tagger, GNUTLS_MAC_UMAC_128, key, sizeof key) != 0)
        fail_with_puts("gnutls_hmac_init() failed");
}

// The tag of the block that starts at `offset`.
void tag(const char* data, std::size_t size, unsigned long long offset, unsigned char (&out)[TAG_SIZE])
{
    unsigned char nonce[8];
    length_to_big_endian(nonce, offset / RESUME_BLOCK);
    gnutls_hmac_set_nonce(tagger, nonce, sizeof nonce);
    gnutls_hmac(tagger, data, size);
    gnutls_hmac_output(tagger, out); // and ready for the next block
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

// The receiver's reason for refusing, sent in place of its answer or its
// closure. Whoever completed the handshake may have sent it: it is shown
// as text, never as the bytes it is.
[[noreturn]] void report_refusal()
{
    const unsigned long long size = receive_number();
    char reason[512];
    if (size >= sizeof reason)
        fail_with_text(FAILURE_STATUS, "The peer sent data instead of receiving\r\n");
    my_recv_waitall(g_state.session, reason, static_cast<std::size_t>(size));
    fail(FAILURE_STATUS, "The receiver refused: %s\r\n",
         peer_text(std::string_view(reason, static_cast<std::size_t>(size))).c_str());
}

} // namespace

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

void bound_reads_while_peer_compares() { gnutls_record_set_timeout(g_state.session, ANSWER_DEADLINE_MS); }

void unbound_reads() { gnutls_record_set_timeout(g_state.session, 0); }

void refuse_longer_destination(unsigned long long held, unsigned long long source)
{
    fail(FAILURE_STATUS, "The destination holds %llu bytes, more than the %llu of the source: it is left as it is\r\n",
         held, source);
}

DWORD read_source(char* block, DWORD want, unsigned long long offset, bool stream)
{
    if (!stream)
        return read_up_to(g_state.file, block, want);
    DWORD got = 0;
    while (got < want) {
        // A quiet stream keeps the receiver waiting: it is shown this end
        // is alive, as while the content goes.
        if (g_state.heartbeats_agreed && stream_live(offset + got))
            while (!wait_for_input(g_state.file, PEER_WAITS_MS))
                keep_peer_waiting();
        const DWORD part = read_stream(block + got, want - got, offset + got);
        if (part == 0)
            break;
        got += part;
    }
    return got;
}

void report_data_from_receiver(unsigned char (&first)[8], std::size_t got)
{
    // A receiver tells all of its refusal at once: one that stops half-way
    // does not hold the sender.
    gnutls_record_set_timeout(g_state.session, ANSWER_DEADLINE_MS);
    if (g_state.resume_agreed) {
        my_recv_waitall(g_state.session, first + got, sizeof first - got);
        if (length_from_big_endian(first) == RESUME_REFUSAL)
            report_refusal();
    }
    fail_with_text(FAILURE_STATUS, "The peer sent data instead of receiving\r\n");
}

void check_for_refusal()
{
    if (!g_state.resume_agreed || !link_readable())
        return;
    unsigned char first[8];
    gnutls_record_set_timeout(g_state.session, ANSWER_DEADLINE_MS);
    const ssize_t result = receive_record(g_state.session, first, sizeof first);
    gnutls_record_set_timeout(g_state.session, 0);
    // An end or a failure of the link is the next send's to report, as ever.
    if (result > 0)
        report_data_from_receiver(first, static_cast<std::size_t>(result));
}

void send_refusal(std::string_view line)
{
    // One record, sent at once: during the content the receiver ends with
    // the sender's bytes unread, and its system then resets the connection,
    // dropping whatever it has not sent yet (a second, small record held
    // back for the first one's acknowledgement was lost that way).
    unsigned char wire[16];
    length_to_big_endian(*reinterpret_cast<unsigned char(*)[8]>(wire), RESUME_REFUSAL);
    length_to_big_endian(*reinterpret_cast<unsigned char(*)[8]>(wire + 8), line.size());
    std::string refusal(reinterpret_cast<const char*>(wire), sizeof wire);
    refusal += line;
    send_at_once();
    // What fails here is not what is reported: the refusal is.
    for (std::size_t sent = 0; sent < refusal.size();) {
        const ssize_t result = gnutls_record_send(g_state.session, refusal.data() + sent, refusal.size() - sent);
        if (result <= 0)
            return;
        sent += static_cast<std::size_t>(result);
    }
}

unsigned long long answer_resume(unsigned long long prefix, char* block)
{
    send_number(RESUME_ANSWER_MARK | prefix);
    start_tagging(answered_key);
    answered_tags.clear();
    unsigned char tags[TAGS_PER_RECORD][TAG_SIZE];
    unsigned batched = 0;
    progress_start_verification(prefix);
    cache_watch_start(g_state.file, 0);
    for (unsigned long long offset = 0; offset < prefix;) {
        const DWORD want = block_at(offset, prefix);
        cache_watch_advance(offset);
        const DWORD got = read_up_to(g_state.file, block, want);
        // Nobody else may write the file while it is open; one that still
        // changed cannot be vouched for.
        if (got != want)
            fail(ERROR_HANDLE_EOF,
                 "ReadFile() gave %lu of %lu bytes at offset %llu of %llu: the destination changed\r\n", got, want,
                 offset, prefix);
        tag(block, got, offset, tags[batched]);
        answered_tags.insert(answered_tags.end(), tags[batched], tags[batched] + TAG_SIZE);
        ++batched;
        offset += got;
        if (batched == TAGS_PER_RECORD || offset == prefix) {
            my_send_waitall(g_state.session, tags, batched * TAG_SIZE);
            batched = 0;
        }
        keep_peer_waiting(); // a slow disk: the sender waits for the next tags
        progress_update(offset);
    }
    progress_finish(prefix);
    cache_watch_end();
    stop_tagging();

    // The sender reads its source as the tags come, and may still be at it.
    bound_reads_while_peer_compares();
    const unsigned long long restart = receive_number();
    unbound_reads();
    if (restart == RESUME_REFUSAL)
        fail_with_text(FAILURE_STATUS, "The sender cannot go on from where the destination ends: it is left as it "
                                       "is\r\n");
    if (restart & RESUME_ANSWER_MARK)
        refuse_longer_destination(prefix, restart & ~RESUME_ANSWER_MARK);
    // Only where a verified block starts, or at the end of them all.
    if (restart > prefix || (restart != prefix && restart % RESUME_BLOCK != 0))
        fail(FAILURE_STATUS,
             "The peer asked to restart at byte %llu, which was not verified: the destination is left as it "
             "is\r\n",
             restart);
    return restart;
}

bool verified_block_matches(unsigned long long offset, const char* data, DWORD size)
{
    const unsigned long long index = offset / RESUME_BLOCK;
    if (offset % RESUME_BLOCK != 0 || (index + 1) * TAG_SIZE > answered_tags.size())
        return false;
    gnutls_hmac_hd_t mac = nullptr;
    if (gnutls_hmac_init(&mac, GNUTLS_MAC_UMAC_128, answered_key, sizeof answered_key) != 0)
        return false;
    unsigned char nonce[8], again[TAG_SIZE];
    length_to_big_endian(nonce, index);
    gnutls_hmac_set_nonce(mac, nonce, sizeof nonce);
    gnutls_hmac(mac, data, size);
    gnutls_hmac_output(mac, again);
    gnutls_hmac_deinit(mac, nullptr);
    return std::memcmp(again, answered_tags.data() + index * TAG_SIZE, TAG_SIZE) == 0;
}

void note_comparison(unsigned long long done, unsigned long long of)
{
    compared = done;
    comparing_of = of;
}

void comparison_progress(unsigned long long* done, unsigned long long* of)
{
    *done = compared;
    *of = comparing_of;
}

Restart agree_restart(char* block)
{
    // Every read of the exchange is bounded: the receiver answers at once,
    // streams its tags as it reads its file, and shows it is alive while a
    // slow disk keeps it.
    gnutls_record_set_timeout(g_state.session, ANSWER_DEADLINE_MS);
    note_comparison(0, 0);
    const unsigned long long answer = receive_number();
    if (answer == RESUME_REFUSAL)
        report_refusal();
    // A size header, not an answer: the other end sends too.
    if (!(answer & RESUME_ANSWER_MARK))
        fail_with_text(FAILURE_STATUS, "The peer sent data instead of receiving\r\n");
    if (answer & PIPE_ANSWER_MARK) {
        const Restart restart = show_pipe_prefix(answer & ~(RESUME_ANSWER_MARK | PIPE_ANSWER_MARK), block);
        unbound_reads();
        return restart;
    }
    const unsigned long long prefix = answer & ~RESUME_ANSWER_MARK;

    // The source is read once, front to back, and only until it differs;
    // the block that differs is held, to be sent first.
    Restart restart{prefix, 0, prefix, false};
    bool differs = false;
    // How much of the source there is, once it is known to be less than the
    // prefix: a regular file's length, or where a stream ended.
    const bool stream = GetFileType(g_state.file) != FILE_TYPE_DISK;
    unsigned long long source = stream ? prefix : static_cast<unsigned long long>(g_state.length.QuadPart);
    unsigned char key[KEY_SIZE];
    start_tagging(key);
    progress_start_verification(prefix);
    cache_watch_start(g_state.file, 0);
    note_comparison(0, prefix);
    for (unsigned long long offset = 0; offset < prefix;) {
        const DWORD want = block_at(offset, prefix);
        unsigned char ours[TAG_SIZE], theirs[TAG_SIZE];
        DWORD got = 0;
        // Blocks are compared until one differs. A stream's blocks that an
        // earlier attempt of this run read, and that are no longer kept,
        // are not: they went to this receiver then, it holds exactly what
        // arrived, and no other receiver had its file since.
        const bool compared_here = !differs && !(stream && offset < stream_kept_from());
        if (compared_here) {
            cache_watch_advance(offset);
            got = read_source(block, want, offset, stream);
            tag(block, got, offset, ours);
        }
        my_recv_waitall(g_state.session, theirs, sizeof theirs);
        keep_peer_waiting(); // while the source is read, the receiver waits for the answer
        if (compared_here && stream && got != want)
            source = offset + got;
        if (compared_here && (got != want || std::memcmp(ours, theirs, sizeof ours) != 0)) {
            differs = true;
            restart = {offset, got, prefix, false};
        }
        offset += want;
        note_comparison(offset, prefix);
        progress_update(offset);
    }
    unbound_reads();
    progress_finish(prefix);
    cache_watch_end();
    stop_tagging();
    if (source < prefix) {
        send_number(RESUME_ANSWER_MARK | source);
        refuse_longer_destination(prefix, source);
    }
    // Another attempt would find the same: the bytes are gone. (What was
    // read of the block that differs is held, and goes first.)
    if (stream && restart.offset + restart.held < stream_kept_from()) {
        send_number(RESUME_REFUSAL);
        fail(FAILURE_STATUS,
             "The receiver holds %llu bytes of the stream, but only bytes from %llu on are kept: it cannot be sent "
             "again from there\r\n",
             restart.offset, stream_kept_from());
    }
    send_number(restart.offset);
    return restart;
}
