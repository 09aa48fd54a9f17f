// SHA-256 (libs/base's), HMAC-SHA256 and constant-time comparison (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vesk::detail {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const uint8_t> bytes);
// 64 lower-case hex digits.
std::string hex(std::span<const uint8_t> bytes);
// HMAC-SHA256 keyed with `key` over `first` followed by `second`.
Digest hmac_sha256(std::span<const uint8_t> key, std::string_view first, std::span<const uint8_t> second);

// HMAC-SHA256 over a message given in pieces, so a file can be sealed or
// checked part by part as it is read, while each part is still in cache.
class Hmac {
 public:
  explicit Hmac(std::span<const uint8_t> key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b);
// 64 bits from OpenSSL's generator (a strong one per thread); false when
// it has no entropy to give.
bool random_u64(uint64_t& out);
// Frees the calling thread's own OpenSSL state (that generator) now rather
// than as the thread exits. An instance thread calls it before it reports
// that it has ended: the program may then exit at once, and OpenSSL's
// clean-up at exit must not run while a thread still holds such state.
void release_thread_crypto();

}  // namespace vesk::detail
