// Small text helpers the readers share: UTF-8 checks and repair, and
// trimming of Unicode white space (not the C locale's idea of it).
#pragma once

#include <string>
#include <string_view>

namespace nuvix_ai {

bool is_valid_utf8(std::string_view bytes);

// The text with each malformed UTF-8 sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// Removes Unicode White_Space at both ends; malformed bytes are kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace nuvix_ai
