/*
 * A xorshift generator seeded from the length fills the string, one byte per step.
 */
#include "pattern.h"

#include <cstdint>

namespace testing_support {

std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    // Size alters the seed, so pattern(10) is not a prefix of pattern(20).
    std::uint32_t x = 0x9E3779B9u ^ static_cast<std::uint32_t>(size);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace testing_support
