// The compiled-module cache file: a body sealed with HMAC-SHA256 under the
// installation's key, read only when it is a regular file of this user's
// that nobody else may write. Kept apart from the engine so that it can be
// fuzzed on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::detail {

inline constexpr size_t seal_size = 32;

// The body followed by its seal: HMAC(key, hex digest text ‖ body).
std::vector<uint8_t> seal_module(std::span<const uint8_t> key, std::string_view hex_digest, std::span<const uint8_t> body);

// What reading a cache file found.
struct CacheFileRead {
  struct Body {
    std::vector<uint8_t> bytes;  // the sealed body, seal removed, seal checked
  };
  struct Missing {};
  struct OpenFailed {
    std::string error;  // the system's words
  };
  struct Unusable {};   // the status or the read failed: rewrite it
  struct NotOurs {};    // not a regular file of this user's, or writable by others
  struct Short {};      // shorter than a seal
  struct BadSeal {};
  std::variant<Body, Missing, OpenFailed, Unusable, NotOurs, Short, BadSeal> value;
};

// Opens without following a final link and without blocking, checks the
// opened file's status, reads it whole and checks its seal.
CacheFileRead read_cache_file(const std::filesystem::path& path, std::span<const uint8_t> key, std::string_view hex_digest);

// Replaces `final_path` with `bytes` through the atomic writer (mode 0600,
// flushed, renamed into place); the system's words on failure (the
// temporary file is removed then).
std::optional<std::string> write_cache_file(const std::filesystem::path& final_path, std::span<const uint8_t> bytes);

// Tests: empties the table of modules compiled in this process.
void forget_compiled_modules();

}  // namespace vesk::detail
