// The seventeen vesks tolvane carries inside itself, and the installer
// that keeps their folders under "bundled" equal to them byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vesk/manifest.hpp>

namespace tolvane {

struct BuiltinVesk {
  std::string_view slug;
  std::string_view manifest;        // the whole vesk.json, written as it stands
  std::span<const uint8_t> module;  // the whole module, written as it stands
};

inline constexpr size_t builtin_vesk_count = 17;
// The table, alphabetical by slug.
std::span<const BuiltinVesk> builtin_vesks();

// Writes each built-in vesk into "bundled"/<slug>, rewriting only what
// differs, removes stray modules and retired folders; the number of files
// rewritten, or the first file-system error's text.
[[nodiscard]] std::expected<uint64_t, std::string> install_builtin_vesks(const std::filesystem::path& bundled_folder);

// The catalog's built-in entries: each row whose manifest reads and passes
// the rules, with its manifest.
std::vector<std::pair<std::string, vesk::Manifest>> builtin_catalog_entries();

}  // namespace tolvane
