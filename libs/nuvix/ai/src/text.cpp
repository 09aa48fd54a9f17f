// UTF-8 validation and repair, and Unicode white-space trimming.
#include "nuvix_ai/text.hpp"

#include <cstdint>

namespace nuvix_ai {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t sequence_length(std::string_view s) {
  // The caller must pass at least one byte, since s[0] is read without a check.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // lo and hi bound the second byte. They are narrowed after four lead bytes: E0 and F0 to refuse
  // overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
  else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
  else if (b0 == 0xED) { len = 3; hi = 0x9F; }
  else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
  else if (b0 == 0xF0) { len = 4; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
  else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  // A character cut off at the end of the text counts as malformed.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return len;
}

// Expects len to be the nonzero result of sequence_length for the same bytes, as nothing is
// checked again. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
std::uint32_t decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space code point that ends at `end`, or 0.
std::size_t trailing_space(std::string_view s, std::size_t end) {
  // Tries ever longer tails. Continuation bytes cannot start a sequence, so the first tail that is
  // well formed is the last character: for E2 80 83, lengths 1 and 2 fail and 3 gives U+2003.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::string_view tail = s.substr(end - len, len);
    if (sequence_length(tail) == len) return is_white_space(decode(tail, len)) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // ASCII bytes skip the call to sequence_length.
    if (b < 0x80) { ++i; continue; }
    const std::size_t len = sequence_length(bytes.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_length(bytes.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a valid character right behind a bad byte is kept; a cut-off
      // E2 82 gives two replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t len = sequence_length(text.substr(start));
    // A malformed byte stops the trimming just as a visible character does.
    if (len == 0 || !is_white_space(decode(text.substr(start), len))) break;
    start += len;
  }
  std::size_t end = text.size();
  // Text made up wholly of white space has start at its end already, so this loop is skipped and
  // the result is empty.
  while (end > start) {
    const std::size_t len = trailing_space(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(start, end - start);
}

}  // namespace nuvix_ai
