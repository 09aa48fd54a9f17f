// Bytes written as lower-case hexadecimal, two digits a byte: how digests,
// keys and ids are shown and stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace base
