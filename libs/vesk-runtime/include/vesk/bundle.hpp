// A vesk's files made into one loaded record, `PreparedVesk`: from a vesk
// folder on disk (reached directly or from a dropped path) or from a
// bundle the application pulled. Bounded sizes, the strict manifest, its
// rules, a core module and its "sha256:" digest; every refusal one short
// sentence for the user. Nothing here compiles or runs the module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "vesk/manifest.hpp"

namespace vesk {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

inline constexpr uint64_t MANIFEST_LIMIT = 262144;  // 256 KiB
inline constexpr uint64_t MODULE_LIMIT = 33554432;  // 32 MiB
inline constexpr size_t ASSET_COUNT_LIMIT = 256;
inline constexpr uint64_t ASSETS_LIMIT = 33554432;  // 32 MiB in all

struct BundleOrigin {
  struct Folder {
    std::filesystem::path path;  // canonical when it could be made so
  };
  struct Pulled {
    std::string text;  // the caller's; not interpreted
  };
  std::variant<Folder, Pulled> value;
};

struct BundleAssets {
  struct None {};
  struct Folder {
    std::filesystem::path path;
  };
  struct Table {
    std::map<std::string, SharedBytes> assets;
  };
  std::variant<None, Folder, Table> value;
};

struct PreparedVesk {
  BundleOrigin origin;
  Manifest manifest;
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  BundleAssets assets;
  SharedBytes module;  // exactly as read or received, shared by every instance
};

struct PrepareError {
  struct DigestMismatch {
    std::string expected;
    std::string actual;
  };
  struct Message {
    std::string text;
  };
  std::variant<DigestMismatch, Message> value;
  std::string text() const;
};

// Decides which vesk folder a dropped path names and loads it.
[[nodiscard]] std::expected<PreparedVesk, std::string> open_dropped_path(const std::filesystem::path& path);
// Loads a vesk folder; `module_path` replaces the module lookup.
[[nodiscard]] std::expected<PreparedVesk, std::string> load_vesk_folder(
    const std::filesystem::path& folder, const std::optional<std::filesystem::path>& module_path);
// Checks and assembles a pulled bundle. The digest is tested first.
[[nodiscard]] std::expected<PreparedVesk, PrepareError> prepare_vesk(std::span<const uint8_t> manifest_bytes,
                                                                     std::span<const uint8_t> module_bytes,
                                                                     std::map<std::string, std::vector<uint8_t>> assets,
                                                                     std::string_view expected_digest,
                                                                     BundleOrigin origin);

// The slug's module in the folder, else in `dist`, else the only ".wasm".
[[nodiscard]] std::expected<std::filesystem::path, std::string> find_module(const std::filesystem::path& folder,
                                                                          std::string_view slug);
// Why a capped read of a regular file failed; `error` is the errno of a
// System failure (a missing file, no permission, a final symbolic link).
struct FileReadError {
  enum class Kind : uint8_t { System, NotRegular, TooLarge } kind = Kind::System;
  int error = 0;
};
// The whole content of a regular file of at most `limit` bytes: opened
// without following a final symbolic link and without blocking, checked
// to be a regular file, and never more than limit + 1 bytes read.
[[nodiscard]] std::expected<std::vector<uint8_t>, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                                                 uint64_t limit);
// The whole content of a regular file of at most `limit` bytes. Opened
// without following a final symbolic link and without blocking (a named
// pipe is refused at once, never waited on); at most limit + 1 bytes are
// ever read. `label` names the file in the size refusal.
[[nodiscard]] std::expected<std::vector<uint8_t>, std::string> read_file_capped(const std::filesystem::path& path,
                                                                              uint64_t limit, std::string_view label);
// A core WebAssembly module's header, or the refusal naming "the module"
// (or, for the file form, the file's name).
std::optional<std::string> check_module_header(std::span<const uint8_t> bytes);
std::optional<std::string> check_module_file(std::span<const uint8_t> bytes, const std::filesystem::path& path);
// The folder's own `assets` folder, if any; a symbolic link is refused.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> assets_folder(
    const std::filesystem::path& folder);
std::string sha256_digest_hex(std::span<const uint8_t> bytes);
// "it isn't there", "permission denied", or the system's description.
std::string io_error_words(std::error_code error);

}  // namespace vesk
