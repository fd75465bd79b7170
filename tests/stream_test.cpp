// The size header's byte order, a peer's text made fit for the console,
// and the digest of what the receiver wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../transfer/transfer.h"

namespace {

TEST(SizeHeader, BigEndianOnTheWire)
{
    struct Row {
        unsigned long long length;
        unsigned char wire[8];
    } rows[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 0, 0, 0, 1}},
        {16384, {0, 0, 0, 0, 0, 0, 0x40, 0}},
        {0x100000000ull, {0, 0, 0, 1, 0, 0, 0, 0}}, // 4 GiB
        {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
        {~0ull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        unsigned char wire[8];
        length_to_big_endian(wire, row.length);
        EXPECT_EQ(0, std::memcmp(wire, row.wire, 8));
        EXPECT_EQ(length_from_big_endian(row.wire), row.length);
    }
}

// Whatever a peer sends, one line of printable text comes of it.
TEST(PeerText, ShowsEveryOtherByteEscapedAndStaysShort)
{
    struct Row {
        std::string raw, shown;
    } rows[] = {
        {"disk full", "disk full"},
        {"\x1b]0;t\x07\r\nFAKE: ok", "\\x1b]0;t\\x07\\x0d\\x0aFAKE: ok"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\xc3\xa9\x7f", "\\xc3\\xa9\\x7f"},
        {"back\\slash", "back\\x5cslash"},
        {std::string(PEER_TEXT_MAX, 'x') + "yz", std::string(PEER_TEXT_MAX, 'x') + "..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(peer_text(row.raw), row.shown);
    }
}

// A window's digest does not depend on how its bytes were handed in, and
// tells a window with one byte changed, or cut, from the one written.
TEST(WrittenDigest, SameBytesInAnyPiecesMatchAndOthersDoNot)
{
    std::string bytes(DIGEST_WINDOW + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    digest_start(4096);
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 % 70001 + 1)
        digest_add(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_TRUE(digest_matches(4096, bytes.data(), DIGEST_WINDOW));
    EXPECT_TRUE(digest_matches(4096 + DIGEST_WINDOW, bytes.data() + DIGEST_WINDOW, 12345));
    std::string changed = bytes;
    changed[777] ^= 1;
    EXPECT_FALSE(digest_matches(4096, changed.data(), DIGEST_WINDOW));
    std::string zeros(DIGEST_WINDOW, '\0');
    EXPECT_FALSE(digest_matches(4096, zeros.data(), DIGEST_WINDOW));
    EXPECT_FALSE(digest_matches(4096 + DIGEST_WINDOW, bytes.data() + DIGEST_WINDOW, 12344));
    EXPECT_FALSE(digest_matches(4096 + 1, bytes.data(), DIGEST_WINDOW)) << "not a window's start";
}

// Bytes added after a mark that did not reach the file are taken back by
// going back to it, across a window's end too; going back to a mark after
// where the digest stands changes nothing.
TEST(WrittenDigest, GoingBackToAMarkTakesBackWhatCameAfterIt)
{
    std::string bytes(DIGEST_WINDOW + (3 << 20), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 2654435761u >> 11);
    const std::size_t first = 5 << 20, second = DIGEST_WINDOW + (1 << 20);
    digest_start(0);
    digest_add(bytes.data(), first);
    const DigestMark before = digest_mark();
    digest_add(bytes.data() + first, second - first);
    const DigestMark after = digest_mark();
    digest_add(bytes.data() + second, 4096);
    digest_back_to(before);
    digest_back_to(after);
    EXPECT_TRUE(digest_matches(0, bytes.data(), first));
    digest_add(bytes.data() + first, 1000);
    EXPECT_TRUE(digest_matches(0, bytes.data(), first + 1000));
    EXPECT_FALSE(digest_matches(0, bytes.data(), first));
    digest_add(bytes.data() + first + 1000, bytes.size() - first - 1000);
    EXPECT_TRUE(digest_matches(0, bytes.data(), DIGEST_WINDOW));
    EXPECT_TRUE(digest_matches(DIGEST_WINDOW, bytes.data() + DIGEST_WINDOW, bytes.size() - DIGEST_WINDOW));
}

} // namespace
