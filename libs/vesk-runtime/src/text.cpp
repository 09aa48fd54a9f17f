// Text helpers of the runtime (see text.hpp).
#include "text.hpp"

#include <fmt/format.h>

namespace vesk::detail {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string size_words(uint64_t bytes) {
  // Rounds down: 1023 bytes give "0 KiB" and 1536 give "1 KiB".
  if (bytes < 1024 * 1024) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} MiB", bytes / (1024 * 1024));
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t start = at;
    char32_t c = next_code_point(text, at);
    // Judged by code point, not by byte: U+0085 takes two bytes in UTF-8 and comes out as the four
    // characters \x85.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

}  // namespace vesk::detail
