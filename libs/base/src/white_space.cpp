// Unicode white space, and trimming by it.
#include "base/white_space.hpp"

#include <cstddef>

#include "base/utf8.hpp"

namespace base {
namespace {

// The length of the white-space scalar value that ends at `end`, or 0.
std::size_t trailing_space(std::string_view s, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    if (utf8_sequence_length(s, end - length) == length)
      return is_white_space(decode_utf8(s, end - length).code_point) ? length : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (utf8_sequence_length(text, start) == 0) break;  // malformed: kept
    const Utf8Char c = decode_utf8(text, start);
    if (!is_white_space(c.code_point)) break;
    start += c.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t length = trailing_space(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(start, end - start);
}

}  // namespace base
