// UTF-8 encoding of the model's code points, for everything that turns
// cells back into text: the shared encoder, under the model's namespace.
#pragma once

#include <base/utf8.hpp>

namespace vt {

// Appends `cp` as UTF-8; a value that is no Unicode scalar value (a
// surrogate, or past U+10FFFF) is written as U+FFFD.
using base::append_utf8;

}  // namespace vt
