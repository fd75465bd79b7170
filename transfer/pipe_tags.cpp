// The tags that let a pipe go on after a cut (--retry), and only with the
// bytes it got (see transfer/pipe_resume.cpp for the exchange).
//
// What the pipe gets is tagged in epochs: an epoch is what one attempt's
// content delivered, from where the one before ended. Each epoch has a key
// of its own, random and secret until the next continuation reveals it;
// once revealed it tags nothing more. An epoch's bytes fall into segments,
// the part of each RESUME_BLOCK block that lies inside it, and each
// segment's tag is UMAC-128 with a nonce of its own: the block's index and
// where the segment starts and ends inside the block. So no key tags two
// messages under one nonce, a partial block's tag included.
//
// Beside it each segment that ends where its block does is tagged under a
// key of the attempt's session (the TLS exporter), which only the two ends
// of that session hold. A sender of a stream tags what it sends the same
// way, so that bytes it no longer keeps can still be shown: by the tags it
// made as it sent them, in that session, to this receiver.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gnutls/crypto.h>

#include "transfer.h"

namespace {

constexpr char SESSION_KEY_LABEL[] = "EXPORTER-dovekite-sent";
constexpr char SESSION_ID_LABEL[] = "EXPORTER-dovekite-session";

// UMAC-128 of consecutive segments, as their bytes come.
struct SegmentTagger {
    gnutls_hmac_hd_t mac;
    unsigned long long start;        // where the bytes tagged start
    unsigned long long at;           // how far they came
    std::vector<unsigned char> tags; // of each segment ended so far
};

// Sets the nonce of the segment from `start` to `end` (inside one block).
void set_segment_nonce(gnutls_hmac_hd_t mac, unsigned long long start, unsigned long long end)
{
    const unsigned long long block = start / RESUME_BLOCK;
    unsigned char nonce[16];
    length_to_big_endian(*reinterpret_cast<unsigned char(*)[8]>(nonce), block);
    const auto from = static_cast<std::uint32_t>(start - block * RESUME_BLOCK);
    const auto to = static_cast<std::uint32_t>(end - block * RESUME_BLOCK);
    for (int i = 0; i < 4; ++i) {
        nonce[8 + i] = static_cast<unsigned char>(from >> (24 - 8 * i));
        nonce[12 + i] = static_cast<unsigned char>(to >> (24 - 8 * i));
    }
    gnutls_hmac_set_nonce(mac, nonce, sizeof nonce);
}

// Where the segment that holds byte `at` of the bytes from `start` ends.
unsigned long long block_end(unsigned long long at) { return (at / RESUME_BLOCK + 1) * RESUME_BLOCK; }

// The start of the segment being tagged.
unsigned long long segment_start(const SegmentTagger& tagger)
{
    const unsigned long long block = tagger.at - tagger.at % RESUME_BLOCK;
    return block > tagger.start ? block : tagger.start;
}

void start_tagger(SegmentTagger& tagger, const unsigned char* key, unsigned long long at)
{
    tagger.tags.clear();
    tagger.start = tagger.at = at;
    if (gnutls_hmac_init(&tagger.mac, GNUTLS_MAC_UMAC_128, key, PIPE_KEY_SIZE) != 0)
        fail_with_puts("gnutls_hmac_init() failed");
}

// The segment being tagged ends at `tagger.at`: its tag joins the others.
void end_segment(SegmentTagger& tagger, unsigned long long start)
{
    unsigned char tag[PIPE_TAG_SIZE];
    set_segment_nonce(tagger.mac, start, tagger.at);
    gnutls_hmac_output(tagger.mac, tag);
    tagger.tags.insert(tagger.tags.end(), tag, tag + sizeof tag);
}

void add_to_tagger(SegmentTagger& tagger, const char* data, std::size_t size)
{
    while (size > 0) {
        const unsigned long long start = segment_start(tagger);
        const unsigned long long room = block_end(tagger.at) - tagger.at;
        const std::size_t part = size < room ? size : static_cast<std::size_t>(room);
        gnutls_hmac(tagger.mac, data, part);
        data += part;
        size -= part;
        tagger.at += part;
        if (tagger.at % RESUME_BLOCK == 0)
            end_segment(tagger, start);
    }
}

// Lets the key go; with `partial`, a segment ended short of its block's end
// is tagged first.
void stop_tagger(SegmentTagger& tagger, bool partial)
{
    if (tagger.mac == nullptr)
        return;
    if (partial && tagger.at % RESUME_BLOCK != 0 && tagger.at > segment_start(tagger))
        end_segment(tagger, segment_start(tagger));
    gnutls_hmac_deinit(tagger.mac, nullptr);
    tagger.mac = nullptr;
}

// The key and the name of this end's current session, for the tags of what
// its content carries.
void session_key_and_id(unsigned char (&key)[PIPE_KEY_SIZE], unsigned char (&id)[SESSION_ID_SIZE])
{
    if (gnutls_prf_rfc5705(g_state.session, sizeof SESSION_KEY_LABEL - 1, SESSION_KEY_LABEL, 0, nullptr,
                           sizeof key, reinterpret_cast<char*>(key)) != 0 ||
        gnutls_prf_rfc5705(g_state.session, sizeof SESSION_ID_LABEL - 1, SESSION_ID_LABEL, 0, nullptr, sizeof id,
                           reinterpret_cast<char*>(id)) != 0)
        fail_with_puts("gnutls_prf_rfc5705() failed");
}

// The receiver's epochs: those ended, whose keys are revealed (or about to
// be), and the one being tagged.
struct TaggedEpoch {
    PipeEpoch named;
    SegmentTagger by_key;     // every segment, the last one as far as it went
    SegmentTagger by_session; // each segment that ends where its block does
};
std::vector<TaggedEpoch> ended;
std::vector<PipeEpoch> ended_names;
TaggedEpoch current{};
bool tagging = false;

void open_epoch(unsigned long long at)
{
    current = TaggedEpoch{};
    current.named.start = current.named.end = at;
    if (gnutls_rnd(GNUTLS_RND_KEY, current.named.key, sizeof current.named.key) != 0)
        fail_with_puts("gnutls_hmac_init() failed");
    unsigned char session_key[PIPE_KEY_SIZE];
    session_key_and_id(session_key, current.named.session);
    start_tagger(current.by_key, current.named.key, at);
    start_tagger(current.by_session, session_key, at);
    tagging = true;
}

// The sender's own tags of what it sent, one epoch a session.
struct SentEpoch {
    unsigned char session[SESSION_ID_SIZE];
    SegmentTagger tagger;
};
std::vector<SentEpoch> sent;
bool sending_tagged = false;

// The tags the sender showed at earlier continuations, under each revealed
// key (its bytes as a string), by the segment's place in its epoch.
std::map<std::string, std::vector<unsigned char>> shown;

} // namespace

void forget_pipe_tags()
{
    stop_tagger(current.by_key, false);
    stop_tagger(current.by_session, false);
    current = TaggedEpoch{};
    tagging = false;
    ended.clear();
    ended_names.clear();
    sent_tags_stop();
    sent.clear();
    shown.clear();
}

void pipe_tags_add(const char* data, std::size_t size)
{
    // The first content of a run that did not answer (no resume agreed): an
    // epoch all the same, which no continuation can show without its key.
    if (!tagging)
        open_epoch(0);
    add_to_tagger(current.by_key, data, size);
    add_to_tagger(current.by_session, data, size);
    current.named.end += size;
}

const std::vector<PipeEpoch>& pipe_epochs_reveal(unsigned long long at)
{
    if (tagging) {
        stop_tagger(current.by_key, true);
        stop_tagger(current.by_session, false);
        if (current.named.end > current.named.start) {
            ended.push_back(current);
            ended_names.push_back(current.named);
        }
    }
    open_epoch(at);
    return ended_names;
}

bool pipe_segment_tag(std::size_t epoch, std::size_t index, bool by_session, unsigned char (&tag)[PIPE_TAG_SIZE])
{
    if (epoch >= ended.size())
        return false;
    const std::vector<unsigned char>& tags = by_session ? ended[epoch].by_session.tags : ended[epoch].by_key.tags;
    if ((index + 1) * PIPE_TAG_SIZE > tags.size())
        return false;
    std::memcpy(tag, tags.data() + index * PIPE_TAG_SIZE, PIPE_TAG_SIZE);
    return true;
}

unsigned long long next_segment_end(unsigned long long at, unsigned long long end)
{
    const unsigned long long whole = block_end(at);
    return whole < end ? whole : end;
}

void segment_tag(const unsigned char* key, unsigned long long start, unsigned long long end, const char* data,
                 unsigned char (&tag)[PIPE_TAG_SIZE])
{
    gnutls_hmac_hd_t mac = nullptr;
    if (gnutls_hmac_init(&mac, GNUTLS_MAC_UMAC_128, key, PIPE_KEY_SIZE) != 0)
        fail_with_puts("gnutls_hmac_init() failed");
    gnutls_hmac(mac, data, static_cast<std::size_t>(end - start));
    set_segment_nonce(mac, start, end);
    gnutls_hmac_output(mac, tag);
    gnutls_hmac_deinit(mac, nullptr);
}

void sent_tags_start(unsigned long long at)
{
    sent_tags_stop();
    SentEpoch epoch{};
    unsigned char key[PIPE_KEY_SIZE];
    session_key_and_id(key, epoch.session);
    start_tagger(epoch.tagger, key, at);
    sent.push_back(epoch);
    sending_tagged = true;
}

void sent_tags_add(const char* data, std::size_t size)
{
    if (sending_tagged)
        add_to_tagger(sent.back().tagger, data, size);
}

void sent_tags_stop()
{
    if (sending_tagged)
        stop_tagger(sent.back().tagger, false);
    sending_tagged = false;
}

bool sent_tag(const unsigned char* session, unsigned long long start, unsigned long long end,
              unsigned char (&tag)[PIPE_TAG_SIZE])
{
    if (end % RESUME_BLOCK != 0)
        return false; // only whole segments were tagged
    for (const SentEpoch& epoch : sent) {
        const SegmentTagger& tagger = epoch.tagger;
        if (std::memcmp(epoch.session, session, SESSION_ID_SIZE) != 0 || start < tagger.start)
            continue;
        // The segment's place among those tagged from the epoch's start.
        const unsigned long long index =
            start == tagger.start ? 0 : start / RESUME_BLOCK - tagger.start / RESUME_BLOCK;
        const unsigned long long first_end = next_segment_end(tagger.start, ~0ull);
        const unsigned long long expected_start = index == 0 ? tagger.start : first_end + (index - 1) * RESUME_BLOCK;
        if (expected_start != start || (index + 1) * PIPE_TAG_SIZE > tagger.tags.size())
            continue;
        std::memcpy(tag, tagger.tags.data() + index * PIPE_TAG_SIZE, PIPE_TAG_SIZE);
        return true;
    }
    return false;
}

void note_shown_tag(const unsigned char* key, std::size_t index, const unsigned char (&tag)[PIPE_TAG_SIZE])
{
    std::vector<unsigned char>& tags = shown[std::string(reinterpret_cast<const char*>(key), PIPE_KEY_SIZE)];
    if (tags.size() < (index + 1) * PIPE_TAG_SIZE)
        tags.resize((index + 1) * PIPE_TAG_SIZE);
    std::memcpy(tags.data() + index * PIPE_TAG_SIZE, tag, PIPE_TAG_SIZE);
}

bool shown_tag(const unsigned char* key, std::size_t index, unsigned char (&tag)[PIPE_TAG_SIZE])
{
    const auto found = shown.find(std::string(reinterpret_cast<const char*>(key), PIPE_KEY_SIZE));
    if (found == shown.end() || (index + 1) * PIPE_TAG_SIZE > found->second.size())
        return false;
    std::memcpy(tag, found->second.data() + index * PIPE_TAG_SIZE, PIPE_TAG_SIZE);
    // A place never shown holds zeros, which no tag is (but once in 2^128).
    static const unsigned char none[PIPE_TAG_SIZE] = {};
    return std::memcmp(tag, none, sizeof none) != 0;
}
