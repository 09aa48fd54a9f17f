// SipHash-1-3 with 64-bit output: a cheap, well-mixed hash for deciding
// whether state changed (the session fingerprint), fed piece by piece so
// nothing has to be serialized first. Not meant to resist an attacker who
// knows the key; the key here is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane {

class SipHasher13 {
public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write_u8(std::uint8_t value);
  // Little-endian, eight bytes.
  void write_u64(std::uint64_t value);
  void write_i64(std::int64_t value) { write_u64(static_cast<std::uint64_t>(value)); }

  // The hash of everything written so far; the hasher can keep going.
  std::uint64_t finish() const;

private:
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // bytes not yet making a whole block
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;    // total bytes written
};

}  // namespace tolvane
