// The local catalog: every vesk folder found in the configured folders (a
// folder holding "vesk.json" is one vesk; otherwise its direct subfolders
// that hold one are), each with its name, label and why it can't run yet.
// Only manifests and directory listings are read, never modules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct LocalCatalogEntry {
  std::filesystem::path folder;  // canonical when it can be made so
  std::string name;              // the slug, else the folder's name
  std::string label;             // the title, else the folder's name
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> problem;  // none when it is ready to run
  friend bool operator==(const LocalCatalogEntry&, const LocalCatalogEntry&) = default;
};
using LocalCatalog = std::vector<LocalCatalogEntry>;

inline constexpr size_t local_catalog_cap = 200;

// The folders in order, each listed once however it is reached, at most
// 200, then sorted by label without regard to case, then by folder.
LocalCatalog scan_local_folders(const std::vector<std::filesystem::path>& folders);

// Whether the folder holds a "vesk.json" that is a regular file.
bool has_vesk_manifest(const std::filesystem::path& folder);

}  // namespace tolvane
