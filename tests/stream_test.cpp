// The size header's byte order.
#include <gtest/gtest.h>

#include <cstring>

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

} // namespace
