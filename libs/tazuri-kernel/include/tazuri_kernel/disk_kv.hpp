// The machine disk as the kernel reaches it: a key-value store of text keys
// and byte values, supplied by whoever opens the disk (the machine core
// keeps it in the machine's disk file).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tazuri_kernel {

using KvBytes = std::vector<std::uint8_t>;

// A read that failed: with a text, or (a second form some stores give)
// only a yes/no flag.
struct KvReadFailure {
  std::variant<std::string, bool> reason;

  // The text; the flag form, which carries none, reads as a plain sentence.
  std::string text() const {
    if (const auto* t = std::get_if<std::string>(&reason)) return *t;
    return "the machine's disk could not be read";
  }
};

class DiskKv {
public:
  virtual ~DiskKv() = default;

  // The value, nothing when the key is absent, or the failure.
  virtual std::expected<std::optional<KvBytes>, KvReadFailure> get(std::string_view key) = 0;
  // Afterwards get(key) gives these bytes; a failure is a text.
  virtual std::expected<void, std::string> set(std::string_view key, std::span<const std::uint8_t> value) = 0;
  // Done also when the key was absent.
  virtual std::expected<void, std::string> remove(std::string_view key) = 0;
};

}  // namespace tazuri_kernel
