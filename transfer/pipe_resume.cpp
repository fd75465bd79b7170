// Going on into a pipe after a cut (--retry). The receiver no longer has the
// bytes it wrote into its pipe, only their tags (transfer/pipe_tags.cpp),
// which it keeps to itself; it reveals the keys they were made under, the
// sender tags its own bytes under them, and the receiver alone compares.
// So a sender that merely says "go on" cannot put other bytes after what
// the pipe got.
//
// When both ends named version 2 of the resume exchange, after the size
// header (numbers 8 bytes, big-endian):
//   receiver -> sender   RESUME_ANSWER_MARK | PIPE_ANSWER_MARK | P, P what
//                        the pipe got over the run; when P > 0, then the
//                        number of epochs, and for each where it ends (each
//                        starts where the one before ended, the first at
//                        0), its key and its session's name (16 bytes each)
//   sender -> receiver   when P > 0, for each segment in order (the part of
//                        each RESUME_BLOCK block inside an epoch): a kind
//                        byte, then but for kind 2 the segment's tag:
//                        0  under its epoch's key, made from the source's
//                           bytes now, or kept from an earlier continuation
//                           that showed them so (a stream's bytes the sender
//                           no longer keeps)
//                        1  under its session's key, made as it was sent
//                           (a stream's bytes it no longer keeps, never
//                           shown before)
//                        2  no tag, and none after: the source ends inside
//                           the first P bytes
//                        or, in place of the first, RESUME_REFUSAL when it
//                        cannot show them at all
//   sender -> receiver   P, or RESUME_ANSWER_MARK | N when the source holds
//                        only N < P bytes (after kind 2; both ends fail)
//   sender -> receiver   the content from P on
// The content goes into the pipe only when every tag matches and the
// sender said P. Otherwise the receiver refuses as it does during the
// content (send_refusal), and the sender, already sending, stops at its
// next look. A P of 0 has nothing to show: the sender answers 0 at once.
//
// Version 1, all that earlier builds name, had the sender compare: with it
// a pipe goes on only from its start (P = 0, answered with a key that tags
// nothing here), and a continuation is refused on both ends.
#include <cstring>
#include <string>
#include <vector>

#include <gnutls/crypto.h>

#include "exchange.h"
#include "progress.h"
#include "../tls/session.h"

namespace {

// More epochs than attempts a run could make in any time: the answer of a
// peer that is not a dovekite.
constexpr unsigned long long MAX_EPOCHS = 1 << 16;

const char CANNOT_SHOW[] = "The sender cannot show that its bytes are the ones the pipe got: the pipe gets nothing "
                           "more";

// The receiver's refusal: the sender is told why (it is sending by then, or
// waits for the answer), then the run ends.
[[noreturn]] void refuse_continuation()
{
    send_refusal(CANNOT_SHOW);
    fail_with_text(FAILURE_STATUS, std::string(CANNOT_SHOW) + "\r\n");
}

// The kinds of a segment's tag, and the end of them (see above).
constexpr unsigned char BY_EPOCH_KEY = 0, BY_SESSION_KEY = 1, SOURCE_ENDS = 2;
constexpr std::size_t SHOWN_SIZE = 1 + PIPE_TAG_SIZE;

// What the sender shows leaves a record's worth of segments at a time.
struct ShownBatch {
    unsigned char bytes[TAGS_PER_RECORD * SHOWN_SIZE];
    std::size_t used;
};

void flush_shown(ShownBatch& batch)
{
    if (batch.used > 0)
        my_send_waitall(g_state.session, batch.bytes, batch.used);
    batch.used = 0;
}

void send_shown(ShownBatch& batch, unsigned char kind, const unsigned char* tag)
{
    batch.bytes[batch.used++] = kind;
    if (tag != nullptr) {
        std::memcpy(batch.bytes + batch.used, tag, PIPE_TAG_SIZE);
        batch.used += PIPE_TAG_SIZE;
    }
    if (batch.used + SHOWN_SIZE > sizeof batch.bytes)
        flush_shown(batch);
}

// The receiver's epochs as the sender reads them: each whole, in order,
// and ending at `prefix`; a peer that says otherwise is not believed.
std::vector<PipeEpoch> receive_epochs(unsigned long long prefix)
{
    const unsigned long long count = receive_number();
    if (count == 0 || count > MAX_EPOCHS)
        fail_with_text(FAILURE_STATUS, "The receiver's answer for its pipe is not one dovekite gives\r\n");
    std::vector<PipeEpoch> epochs(static_cast<std::size_t>(count));
    unsigned long long start = 0;
    for (PipeEpoch& epoch : epochs) {
        epoch.start = start;
        epoch.end = receive_number();
        my_recv_waitall(g_state.session, epoch.key, sizeof epoch.key);
        my_recv_waitall(g_state.session, epoch.session, sizeof epoch.session);
        if (epoch.end <= start || epoch.end > prefix)
            fail_with_text(FAILURE_STATUS, "The receiver's answer for its pipe is not one dovekite gives\r\n");
        start = epoch.end;
    }
    if (start != prefix)
        fail_with_text(FAILURE_STATUS, "The receiver's answer for its pipe is not one dovekite gives\r\n");
    return epochs;
}

// Sender: the tag of the segment from `start` to `end`, place `index` in
// `epoch`, whose bytes a stream no longer keeps: the one shown at an
// earlier continuation, or the one made as it was sent; false when there
// is neither.
bool tag_made_before(const PipeEpoch& epoch, std::size_t index, unsigned long long start, unsigned long long end,
                     unsigned char& kind, unsigned char (&tag)[PIPE_TAG_SIZE])
{
    kind = BY_EPOCH_KEY;
    if (shown_tag(epoch.key, index, tag))
        return true;
    kind = BY_SESSION_KEY;
    return sent_tag(epoch.session, start, end, tag);
}

[[noreturn]] void cannot_send_again(unsigned long long prefix, unsigned long long gone)
{
    send_number(RESUME_REFUSAL);
    fail(FAILURE_STATUS,
         "The receiver holds %llu bytes of the stream, but only bytes from %llu on are kept: it cannot be sent "
         "again from there\r\n",
         prefix, gone);
}

} // namespace

unsigned long long answer_pipe_resume(unsigned long long delivered)
{
    if (g_state.resume_version < 2) {
        if (delivered > 0)
            refuse_continuation();
        // Version 1's answer: a key, and no tags, since nothing was delivered.
        send_number(RESUME_ANSWER_MARK | PIPE_ANSWER_MARK);
        unsigned char unused[PIPE_KEY_SIZE];
        if (gnutls_rnd(GNUTLS_RND_NONCE, unused, sizeof unused) != 0)
            fail_with_puts("gnutls_hmac_init() failed");
        my_send_waitall(g_state.session, unused, sizeof unused);
    } else if (delivered == 0) {
        send_number(RESUME_ANSWER_MARK | PIPE_ANSWER_MARK);
    }
    if (delivered == 0) {
        const unsigned long long restart = receive_number();
        if (restart == RESUME_REFUSAL)
            fail_with_text(FAILURE_STATUS, std::string(CANNOT_SHOW) + "\r\n");
        if (restart != 0)
            fail(FAILURE_STATUS,
                 "The peer asked to restart at byte %llu, where the pipe has 0: the pipe gets nothing more\r\n",
                 restart);
        return 0;
    }

    // The keys are revealed: what comes next is tagged under new ones.
    const std::vector<PipeEpoch>& epochs = pipe_epochs_reveal(delivered);
    std::string answer;
    const auto add_number = [&answer](unsigned long long value) {
        unsigned char wire[8];
        length_to_big_endian(wire, value);
        answer.append(reinterpret_cast<const char*>(wire), sizeof wire);
    };
    add_number(RESUME_ANSWER_MARK | PIPE_ANSWER_MARK | delivered);
    add_number(epochs.size());
    for (const PipeEpoch& epoch : epochs) {
        add_number(epoch.end);
        answer.append(reinterpret_cast<const char*>(epoch.key), sizeof epoch.key);
        answer.append(reinterpret_cast<const char*>(epoch.session), sizeof epoch.session);
    }
    my_send_waitall(g_state.session, answer.data(), answer.size());

    // The sender reads its source to tag it, showing it is alive meanwhile.
    bound_reads_while_peer_compares();
    bool all_match = true, source_ends = false;
    for (std::size_t e = 0; e < epochs.size() && !source_ends; ++e) {
        std::size_t index = 0;
        for (unsigned long long at = epochs[e].start; at < epochs[e].end && !source_ends; ++index) {
            at = next_segment_end(at, epochs[e].end);
            unsigned char kind = 0;
            my_recv_waitall(g_state.session, &kind, 1);
            if (e == 0 && index == 0 && kind == 0xff) {
                // The first byte of RESUME_REFUSAL: the sender cannot show
                // them, said why, and stopped.
                unsigned char rest[7];
                my_recv_waitall(g_state.session, rest, sizeof rest);
                fail_with_text(FAILURE_STATUS, std::string(CANNOT_SHOW) + "\r\n");
            }
            if (kind == SOURCE_ENDS) {
                source_ends = true;
                break;
            }
            unsigned char theirs[PIPE_TAG_SIZE], ours[PIPE_TAG_SIZE];
            my_recv_waitall(g_state.session, theirs, sizeof theirs);
            if (kind > BY_SESSION_KEY || !pipe_segment_tag(e, index, kind == BY_SESSION_KEY, ours) ||
                std::memcmp(theirs, ours, sizeof ours) != 0)
                all_match = false;
        }
    }
    const unsigned long long restart = receive_number();
    unbound_reads();
    if (source_ends && restart != RESUME_REFUSAL && (restart & RESUME_ANSWER_MARK))
        refuse_longer_destination(delivered, restart & ~RESUME_ANSWER_MARK);
    if (!all_match || source_ends || restart != delivered)
        refuse_continuation();
    return delivered;
}

Restart show_pipe_prefix(unsigned long long prefix, char* block)
{
    if (prefix == 0) {
        if (g_state.resume_version < 2) {
            unsigned char unused[PIPE_KEY_SIZE];
            my_recv_waitall(g_state.session, unused, sizeof unused);
        }
        send_number(0);
        return {0, 0, 0, true};
    }
    if (g_state.resume_version < 2) {
        send_number(RESUME_REFUSAL);
        fail(FAILURE_STATUS,
             "The receiver's pipe got %llu bytes, and it cannot check them itself: nothing more is sent\r\n", prefix);
    }
    note_comparison(0, prefix);
    const std::vector<PipeEpoch> epochs = receive_epochs(prefix);
    const bool stream = GetFileType(g_state.file) != FILE_TYPE_DISK;
    // A stream's bytes before this are gone: only tags made of them before
    // show them, and the content cannot start before it.
    const unsigned long long gone = stream ? stream_kept_from() : 0;
    if (gone > prefix)
        cannot_send_again(prefix, gone);
    for (const PipeEpoch& epoch : epochs) {
        std::size_t index = 0;
        for (unsigned long long at = epoch.start; at < epoch.end && at < gone; ++index) {
            const unsigned long long end = next_segment_end(at, epoch.end);
            unsigned char kind = 0, tag[PIPE_TAG_SIZE];
            if (!tag_made_before(epoch, index, at, end, kind, tag))
                cannot_send_again(prefix, gone);
            at = end;
        }
    }

    // Each segment in order: a regular file read from its start (where it
    // stands), a stream through what it keeps.
    ShownBatch batch{};
    unsigned long long source = prefix; // how much of it there is, when less
    progress_start_verification(prefix);
    if (!stream)
        cache_watch_start(g_state.file, 0);
    for (const PipeEpoch& epoch : epochs) {
        std::size_t index = 0;
        for (unsigned long long at = epoch.start; at < epoch.end && source == prefix; ++index) {
            const unsigned long long end = next_segment_end(at, epoch.end);
            unsigned char kind = BY_EPOCH_KEY, tag[PIPE_TAG_SIZE];
            if (at < gone) {
                tag_made_before(epoch, index, at, end, kind, tag);
            } else {
                if (!stream)
                    cache_watch_advance(at);
                const auto want = static_cast<DWORD>(end - at);
                const DWORD got = read_source(block, want, at, stream);
                if (got < want) {
                    source = at + got;
                    send_shown(batch, SOURCE_ENDS, nullptr);
                    break;
                }
                segment_tag(epoch.key, at, end, block, tag);
            }
            if (kind == BY_EPOCH_KEY)
                note_shown_tag(epoch.key, index, tag);
            send_shown(batch, kind, tag);
            keep_peer_waiting(); // while the source is read, the receiver waits
            at = end;
            note_comparison(at, prefix);
            progress_update(at);
        }
    }
    flush_shown(batch);
    progress_finish(prefix);
    if (!stream)
        cache_watch_end();
    if (source < prefix) {
        send_number(RESUME_ANSWER_MARK | source);
        refuse_longer_destination(prefix, source);
    }
    send_number(prefix);
    return {prefix, 0, prefix, true};
}
