// What the receiver wrote, window by window: a cheap digest of each window
// of the content as it reaches the file, kept so that after a failing
// storage the bytes it keeps can be read back and confirmed.
//
// The digest is a Fletcher sum over 64-bit words in eight lanes: two
// additions a word, no multiplication, so it costs the success path next to
// nothing. It is no defence against anyone; it tells what a failing disk
// leaves (zeros, stale or shifted blocks) from what was written.
#include <cstring>
#include <vector>

#include "transfer.h"

namespace {

// Word k of a window (its bytes 8k to 8k+7) goes into lane k % LANES,
// however the window's bytes are handed in; a word not yet whole waits in
// `carry`. The lanes are summed two at a time (vectors of two words, which
// every x86-64 processor adds at once): eight lanes, four such pairs, keep
// it near the memory's speed.
constexpr unsigned LANES = 16;
using Pair = unsigned long long __attribute__((vector_size(16)));

struct Lanes {
    Pair sum[LANES / 2];
    Pair sum_of_sums[LANES / 2];
    unsigned long long bytes;
    unsigned char carry[8];
};

struct Written {
    unsigned long long start;              // where the first window starts
    std::vector<unsigned long long> whole; // the digest of each whole window
    Lanes current;                         // the window being written
};

Written written{};

void mix(Lanes& lanes, unsigned lane, unsigned long long word)
{
    Pair add{};
    add[lane % 2] = word;
    lanes.sum[lane / 2] += add;
    lanes.sum_of_sums[lane / 2] += lanes.sum[lane / 2] * Pair{lane % 2 == 0, lane % 2 == 1};
}

unsigned long long word_at(const unsigned char* data)
{
    unsigned long long word;
    std::memcpy(&word, data, sizeof word);
    return word;
}

unsigned lane_of(unsigned long long bytes) { return static_cast<unsigned>((bytes / 8) % LANES); }

void add(Lanes& lanes, const unsigned char* data, std::size_t size)
{
    while (size > 0 && lanes.bytes % 8 != 0) {
        lanes.carry[lanes.bytes % 8] = *data++;
        --size;
        if (++lanes.bytes % 8 == 0)
            mix(lanes, lane_of(lanes.bytes - 8), word_at(lanes.carry));
    }
    for (; size >= 8 && lane_of(lanes.bytes) != 0; data += 8, size -= 8, lanes.bytes += 8)
        mix(lanes, lane_of(lanes.bytes), word_at(data));
    // The sums are kept in locals through the loop: in the record they
    // would be stored and loaded again for every group, since the data's
    // bytes may alias anything.
    constexpr std::size_t GROUP = 8 * LANES;
    Pair sum[LANES / 2], sum_of_sums[LANES / 2];
    std::memcpy(sum, lanes.sum, sizeof sum);
    std::memcpy(sum_of_sums, lanes.sum_of_sums, sizeof sum_of_sums);
    for (; size >= GROUP; data += GROUP, size -= GROUP, lanes.bytes += GROUP)
#pragma GCC unroll 8
        for (unsigned pair = 0; pair < LANES / 2; ++pair) {
            Pair words;
            std::memcpy(&words, data + sizeof words * pair, sizeof words);
            sum[pair] += words;
            sum_of_sums[pair] += sum[pair];
        }
    std::memcpy(lanes.sum, sum, sizeof sum);
    std::memcpy(lanes.sum_of_sums, sum_of_sums, sizeof sum_of_sums);
    for (; size >= 8; data += 8, size -= 8, lanes.bytes += 8)
        mix(lanes, lane_of(lanes.bytes), word_at(data));
    for (; size > 0; --size)
        lanes.carry[lanes.bytes++ % 8] = *data++;
}

unsigned long long finished(Lanes lanes)
{
    if (lanes.bytes % 8 != 0) {
        std::memset(lanes.carry + lanes.bytes % 8, 0, 8 - lanes.bytes % 8);
        mix(lanes, lane_of(lanes.bytes), word_at(lanes.carry));
    }
    unsigned long long digest = lanes.bytes;
    for (unsigned lane = 0; lane < LANES; ++lane)
        digest = (digest ^ lanes.sum[lane / 2][lane % 2]) * 0x9E3779B97F4A7C15ull +
                 lanes.sum_of_sums[lane / 2][lane % 2];
    return digest;
}

} // namespace

void digest_start(unsigned long long start)
{
    written.start = start;
    written.whole.clear();
    written.current = Lanes{};
}

void digest_add(const char* data, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        const unsigned long long room = DIGEST_WINDOW - written.current.bytes;
        const std::size_t part = size < room ? size : static_cast<std::size_t>(room);
        add(written.current, bytes, part);
        bytes += part;
        size -= part;
        if (written.current.bytes == DIGEST_WINDOW) {
            written.whole.push_back(finished(written.current));
            written.current = Lanes{};
        }
    }
}

static_assert(sizeof(Lanes) <= sizeof(DigestMark::lanes) && alignof(Lanes) <= 16, "a mark holds a window's sums");

namespace {

// How far into the content the digest has come.
unsigned long long reached() { return written.whole.size() * DIGEST_WINDOW + written.current.bytes; }

} // namespace

DigestMark digest_mark()
{
    DigestMark mark{};
    mark.at = reached();
    mark.windows = written.whole.size();
    std::memcpy(mark.lanes, &written.current, sizeof written.current);
    return mark;
}

void digest_back_to(const DigestMark& mark)
{
    if (mark.at >= reached())
        return;
    written.whole.resize(mark.windows);
    std::memcpy(&written.current, mark.lanes, sizeof written.current);
}

bool digest_matches(unsigned long long offset, const char* data, std::size_t size)
{
    if (offset < written.start || (offset - written.start) % DIGEST_WINDOW != 0)
        return false;
    const unsigned long long index = (offset - written.start) / DIGEST_WINDOW;
    Lanes lanes{};
    add(lanes, reinterpret_cast<const unsigned char*>(data), size);
    if (index < written.whole.size())
        return size == DIGEST_WINDOW && finished(lanes) == written.whole[index];
    return index == written.whole.size() && size == written.current.bytes && finished(lanes) == finished(written.current);
}
