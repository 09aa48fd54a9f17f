// Small text helpers of the runtime: code points of UTF-8 text, sizes in
// words, and guest text made safe for a log line. UTF-8 and white space
// themselves are libs/base's.
#pragma once

#include <base/utf8.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::detail {

// The next code point of `text` at `at`, advancing `at`; U+FFFD (one byte
// consumed) for a byte that starts no valid sequence.
inline char32_t next_code_point(std::string_view text, size_t& at) {
  const ::base::Utf8Char c = ::base::decode_utf8(text, at);
  at += c.length;
  return c.code_point;
}
// Lower-cases ASCII letters only (the words compared after it are ASCII
// and no other letter lower-cases into one of their letters).
std::string ascii_lower(std::string_view text);
// "{} KiB" below 1 MiB, else "{} MiB", by integer division.
std::string size_words(uint64_t bytes);
// Control characters (C0, DEL and C1) written as \xNN, so text a guest
// controls cannot forge or break a log line.
std::string escape_for_log(std::string_view text);

}  // namespace vesk::detail
