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
//   sender -> receiver   when P > 0: U, how many of the first segments it
//                        shows by the tags it made as it sent them, under
//                        the session's key (a stream's bytes it no longer
//                        keeps), or RESUME_REFUSAL when it cannot show them
//                        at all; then each segment's tag in order, those U
//                        as made then, the rest made now from its source's
//                        bytes under their epoch's key
//   sender -> receiver   P, or RESUME_ANSWER_MARK | N when the source holds
//                        only N < P bytes (both ends fail)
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

// Tags are sent a record's worth at a time.
struct TagBatch {
    unsigned char tags[TAGS_PER_RECORD][PIPE_TAG_SIZE];
    unsigned count;
};

void send_tag(TagBatch& batch, const unsigned char (&tag)[PIPE_TAG_SIZE])
{
    std::memcpy(batch.tags[batch.count++], tag, PIPE_TAG_SIZE);
    if (batch.count == TAGS_PER_RECORD) {
        my_send_waitall(g_state.session, batch.tags, batch.count * PIPE_TAG_SIZE);
        batch.count = 0;
    }
}

void flush_tags(TagBatch& batch)
{
    if (batch.count > 0)
        my_send_waitall(g_state.session, batch.tags, batch.count * PIPE_TAG_SIZE);
    batch.count = 0;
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

// Sender: the tags of the segments the stream's bytes are gone for, made
// as they were sent; false when one of them has none.
bool tags_as_sent(const std::vector<PipeEpoch>& epochs, unsigned long long gone, std::vector<unsigned char>& tags)
{
    for (const PipeEpoch& epoch : epochs)
        for (unsigned long long at = epoch.start; at < epoch.end && at < gone;) {
            const unsigned long long end = next_segment_end(at, epoch.end);
            unsigned char tag[PIPE_TAG_SIZE];
            if (!sent_tag(epoch.session, at, end, tag))
                return false;
            tags.insert(tags.end(), tag, tag + sizeof tag);
            at = end;
        }
    return true;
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
    const unsigned long long as_sent = receive_number();
    if (as_sent == RESUME_REFUSAL)
        fail_with_text(FAILURE_STATUS, std::string(CANNOT_SHOW) + "\r\n"); // it said why, and stopped
    bool all_match = true;
    unsigned long long index = 0; // of the segment over all epochs
    for (std::size_t e = 0; e < epochs.size(); ++e) {
        std::size_t in_epoch = 0;
        for (unsigned long long at = epochs[e].start; at < epochs[e].end; ++in_epoch, ++index) {
            at = next_segment_end(at, epochs[e].end);
            unsigned char theirs[PIPE_TAG_SIZE], ours[PIPE_TAG_SIZE];
            my_recv_waitall(g_state.session, theirs, sizeof theirs);
            if (!pipe_segment_tag(e, in_epoch, index < as_sent, ours) ||
                std::memcmp(theirs, ours, sizeof ours) != 0)
                all_match = false;
        }
    }
    const unsigned long long restart = receive_number();
    unbound_reads();
    if (restart != RESUME_REFUSAL && (restart & RESUME_ANSWER_MARK))
        refuse_longer_destination(delivered, restart & ~RESUME_ANSWER_MARK);
    if (!all_match || as_sent > index || restart != delivered)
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
    const std::vector<PipeEpoch> epochs = receive_epochs(prefix);
    const bool stream = GetFileType(g_state.file) != FILE_TYPE_DISK;
    // A stream's bytes before this are gone: only the tags made of them as
    // they were sent, in their session, show them.
    const unsigned long long gone = stream ? stream_kept_from() : 0;
    std::vector<unsigned char> shown;
    if (gone > prefix || !tags_as_sent(epochs, gone, shown)) {
        send_number(RESUME_REFUSAL);
        fail(FAILURE_STATUS,
             "The receiver holds %llu bytes of the stream, but only bytes from %llu on are kept: it cannot be sent "
             "again from there\r\n",
             prefix, gone);
    }
    send_number(shown.size() / PIPE_TAG_SIZE);
    TagBatch batch{};
    for (std::size_t at = 0; at < shown.size(); at += PIPE_TAG_SIZE)
        send_tag(batch, *reinterpret_cast<const unsigned char(*)[PIPE_TAG_SIZE]>(shown.data() + at));

    // The rest from the source's own bytes, read front to back (a regular
    // file from its start, where it stands).
    unsigned long long source = prefix; // how much of it there is, when less
    progress_start_verification(prefix);
    if (!stream)
        cache_watch_start(g_state.file, 0);
    for (const PipeEpoch& epoch : epochs)
        for (unsigned long long at = epoch.start; at < epoch.end;) {
            const unsigned long long end = next_segment_end(at, epoch.end);
            if (at < gone) {
                at = end;
                continue;
            }
            const auto want = static_cast<DWORD>(end - at);
            DWORD got = 0;
            if (source == prefix) {
                if (!stream)
                    cache_watch_advance(at);
                got = read_source(block, want, at, stream);
                if (got < want)
                    source = at + got;
            }
            unsigned char tag[PIPE_TAG_SIZE];
            segment_tag(epoch.key, at, at + got, block, tag);
            send_tag(batch, tag);
            keep_peer_waiting(); // while the source is read, the receiver waits
            at = end;
            note_comparison(at, prefix);
            progress_update(at);
        }
    flush_tags(batch);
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
