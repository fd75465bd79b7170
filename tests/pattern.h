// Deterministic test content: the same size always gives the same bytes.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

std::string pattern(std::size_t size);

} // namespace testing_support
