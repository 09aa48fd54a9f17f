// UTF-8 as the rest of the code meets it: bytes from programs, files and
// the network that should be UTF-8 but may not be. Well-formed means what
// Unicode says: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t replacement_character = U'\uFFFD';

// The length (1 to 4) of the well-formed sequence that starts at `at`, or
// 0 when the bytes there are not one (a stray continuation byte, a cut,
// overlong or surrogate sequence, a lead byte past U+10FFFF). `at` must
// be inside `bytes`.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at = 0);

// True when every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view bytes);

// One scalar value read from the bytes and the bytes it took.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The scalar value at `at`; a byte that does not start a well-formed
// sequence reads as U+FFFD one byte long, so a caller stepping through
// arbitrary bytes always moves on and never reads past the end.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at);

// The bytes as text, each byte that is not part of a well-formed sequence
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends `cp` encoded; a value that is no scalar value (a surrogate, or
// past U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The number of scalar values, as decode_utf8 steps (an ill-formed byte
// counts as one).
std::size_t utf8_length(std::string_view text);

// The first `max_chars` scalar values of the text, as decode_utf8 steps,
// never cutting a well-formed sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The last `max_chars` scalar values of the text, as decode_utf8 steps:
// the whole text when it is no longer.
std::string_view utf8_suffix(std::string_view text, std::size_t max_chars);

// The longest start of the text of at most `max_bytes` bytes that ends
// between two scalar values (as decode_utf8 steps): a character that would
// straddle the limit is left out whole.
std::string_view utf8_byte_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace base
