// The vesk host's folders and the small file rules it shares: where the
// managed folders are, how two spellings of one path compare, writing a
// file only when its bytes differ, the stamp of the last catalog listing,
// and the `install.json` of a vesk installed from the registry.
#pragma once

#include <vesk/manifest.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane {

// "/a", "/a/", "/a/./" and "//a" are one path; ".." is kept as written.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The managed vesk folder: the data folder + "vesks"; none without a data
// folder (vesks are then off rather than kept under the working folder).
std::optional<std::filesystem::path> vesks_dir();

// Where a vesk folder comes from, for the review's wording.
enum class VeskSourceKind : uint8_t { Workspace = 0, Public = 1, Local = 2, Builtin = 3 };
VeskSourceKind vesk_source_kind(const std::filesystem::path& folder, const std::filesystem::path& vesks_folder);

// Leaves the file alone when it already holds exactly `bytes` (true:
// written); otherwise writes a temporary file beside it and renames it into
// place. An existing file of the right length that can't be read is an
// error, not a difference.
[[nodiscard]] std::expected<bool, std::string> file_matches_bytes(const std::filesystem::path& path,
                                                                  std::span<const uint8_t> bytes);

// The stamp file: UTC RFC 3339 with "+00:00"; every error ignored.
void write_catalog_checked(const std::filesystem::path& stamp, std::chrono::system_clock::time_point when);
std::string rfc3339_offset_text(std::chrono::system_clock::time_point when);

struct InstallRecord {
  std::string slug, title, scope, repository, reference, manifest_digest, config_digest, wasm_digest, installed_at;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};
// Pretty JSON with the keys scope, repository, reference, manifestDigest,
// configDigest, wasmDigest, slug, title, installedAt; no line end after.
std::string install_record_text(const InstallRecord& record);
[[nodiscard]] std::expected<InstallRecord, std::string> install_record_read(std::string_view text);
// Whether an installed copy no longer matches what a catalog offers: a
// listed reference other than the one installed, or a listed manifest
// whose digest is not the installed one (hex case ignored). An empty
// reference or manifest says nothing.
bool install_record_differs(const InstallRecord& record, std::string_view reference, std::string_view configuration);

struct InstalledVesk {
  vesk::Manifest manifest;
  std::filesystem::path folder;
  InstallRecord install;
};
// Every folder of the installed folder holding a readable `install.json`
// and `vesk.json`; the rest skipped without a word.
std::vector<InstalledVesk> read_install_folder(const std::filesystem::path& installed_folder);

}  // namespace tolvane
