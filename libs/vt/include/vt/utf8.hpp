// UTF-8 encoding of the model's code points, for everything that turns
// cells back into text.
#pragma once

#include <string>

namespace vt {

// Appends `cp` as UTF-8; a value that is no Unicode scalar value (a
// surrogate, or past U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vt
