// Reading bytes that should be UTF-8 but may not be: the length of one
// well-formed sequence, and a lossy conversion to text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0
// when the bytes there are not one (stray, cut, overlong, surrogate).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tolvane
