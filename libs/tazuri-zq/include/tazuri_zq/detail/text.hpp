// The text and digest helpers the image reader and the machine kernel share:
// UTF-8 and SHA-256 are libs/base's; what is particular to the machines
// (one U+FFFD per maximal ill-formed subpart, control characters) is here.
#pragma once

#include <base/sha256.hpp>
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tazuri_zq::detail {

using Sha256 = ::base::Sha256Digest;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_utf8(std::string_view text) { return ::base::is_valid_utf8(text); }
inline bool is_utf8(std::span<const std::uint8_t> bytes) {
  return ::base::is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The scalar value at `pos`, advancing `pos`; a byte that starts no
// well-formed sequence reads as U+FFFD one byte long.
inline char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const ::base::Utf8Char c = ::base::decode_utf8(text, pos);
  pos += c.length;
  return c.code_point;
}

// Bytes made text: every ill-formed sequence becomes one U+FFFD per maximal
// subpart, as the Unicode standard recommends.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// C0, DEL and C1 controls: below U+0020 and U+007F to U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The text without white space at either end: Unicode White_Space when the
// text is well-formed UTF-8, else ASCII white space only (an ill-formed text
// has no scalars to trust).
inline std::string_view trim_space(std::string_view text) {
  if (is_utf8(text)) return ::base::trim_white_space(text);
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

inline Sha256 sha256(std::span<const std::uint8_t> bytes) { return ::base::sha256(bytes); }
inline Sha256 sha256(std::string_view text) { return ::base::sha256(text); }

}  // namespace tazuri_zq::detail
