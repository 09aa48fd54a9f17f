// Lossy UTF-8 the machines' way: one U+FFFD per maximal ill-formed subpart.
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_zq::detail {

namespace {

// Length of the well-formed sequence starting at bytes[pos], or the length
// of its maximal subpart (at least 1) with ok = false.
std::size_t sequence_length(std::span<const std::uint8_t> bytes, std::size_t pos, bool& ok) {
  const std::uint8_t b0 = bytes[pos];
  ok = false;
  if (b0 < 0x80) {
    ok = true;
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= bytes.size()) return i;
    const std::uint8_t b = bytes[pos + i];
    const std::uint8_t low = i == 1 ? lo : 0x80;
    const std::uint8_t high = i == 1 ? hi : 0xbf;
    if (b < low || b > high) return i;
  }
  ok = true;
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool ok = false;
    const std::size_t len = sequence_length(bytes, pos, ok);
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + pos), len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += len;
  }
  return out;
}

}  // namespace tazuri_zq::detail
