// Small text helpers shared across the program: UTF-8 checks, trimming,
// counting and cutting by Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_utf8(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `max_chars` scalar values of valid UTF-8 text.
std::string_view take_chars(std::string_view text, std::size_t max_chars);

}  // namespace tolvane::text
