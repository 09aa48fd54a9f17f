// SHA-256 (the one shared helper), Base64 and program addresses.
#include <tazuri_kernel/digests.hpp>

#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return tazuri_zq::detail::sha256(bytes); }
Sha256Digest sha256(std::string_view text) { return tazuri_zq::detail::sha256(text); }

// Writes standard Base64 with padding: every three bytes become four characters, and the reserve
// rounds up to that length. One byte 0x4d gives n = 0x4d0000, whose top two six-bit groups are 19
// and 16, so the result is "TQ==".
std::string base64_text(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes are left here. Missing low bits count as zero, and one "=" stands for each
  // missing byte, which keeps the length a multiple of four.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The address depends on the name alone, so equal names give equal addresses. The global id must
// fit in bytes 1 to 7, because the first eight digest bytes are written from byte 8 on.
std::array<std::uint8_t, 16> program_address(std::string_view name) {
  const Sha256Digest digest = sha256(name);
  std::array<std::uint8_t, 16> address{};
  address[0] = 0xfd;
  std::copy(tazuri_zq::program_address_global_id.begin(), tazuri_zq::program_address_global_id.end(), address.begin() + 1);
  std::copy(digest.begin(), digest.begin() + 8, address.begin() + 8);
  return address;
}

}  // namespace tazuri_kernel
