// Unicode white space and trimming by it. The C locale's idea of white
// space (isspace, iswspace) depends on the process's locale; this does not.
#pragma once

#include <string_view>

namespace base {

// The White_Space property of Unicode.
bool is_white_space(char32_t c);

// The text without white space at either end. Only well-formed UTF-8
// sequences count as white space: malformed bytes at an end are kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
