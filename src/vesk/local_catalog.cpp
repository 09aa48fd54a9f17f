// Scanning the configured folders into the local catalog.
#include "vesk/local_catalog.hpp"

#include <algorithm>
#include <set>

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <vesk/bundle.hpp>
#include <vesk/manifest.hpp>

#include "base/orderings.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// Builds the list of vesks that the window can offer from the configured folders.
// `scan_local_folders` finds the candidates, drops those reached twice, and has
// `read_local_vesk_folder` turn each into an entry. A folder with a broken manifest or no module
// isn't left out: it gets an entry whose `problem` says why. File system errors skip a folder or
// end its listing, and the rest of the scan goes on.
constexpr std::string_view manifest_name = "vesk.json";

std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& problem : problems) {
    if (!out.empty()) out += "; ";
    out += problem;
  }
  return out;
}

bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

LocalCatalogEntry read_local_vesk_folder(const fs::path& folder) {
  LocalCatalogEntry entry;
  entry.folder = folder;
  std::string folder_name = base::utf8_lossy(folder.filename().string());
  // A path with a trailing "/" has an empty last part: for "/v/clock/" the name comes from the
  // parent path, "/v/clock".
  if (folder_name.empty()) folder_name = base::utf8_lossy(folder.parent_path().filename().string());
  entry.name = folder_name;
  entry.label = folder_name;
  auto bytes = vesk::read_regular_file(folder / manifest_name, vesk::MANIFEST_LIMIT);
  if (!bytes) {
    entry.problem = bytes.error().kind == vesk::FileReadError::Kind::TooLarge
                        ? std::string(manifest_name) + " is too big to be a vesk's"
                        : std::string(manifest_name) + " can't be read";
    return entry;
  }
  auto manifest = vesk::read_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) {
    entry.problem = std::string(manifest_name) + " isn't a valid manifest: " + manifest.error().message;
    return entry;
  }
  // Name, label, version and description are taken before validation, so an entry with manifest
  // problems still shows its own title. An empty slug or blank title leaves the folder's name in
  // place.
  if (!manifest->slug.empty()) entry.name = manifest->slug;
  if (!blank(manifest->title)) entry.label = manifest->title;
  entry.version = manifest->version;
  if (manifest->description && !blank(*manifest->description)) entry.description = manifest->description;
  if (auto problems = vesk::validate_manifest(*manifest); !problems.empty()) {
    entry.problem = std::string(manifest_name) + " has problems: " + joined(problems);
    return entry;
  }
  // The two cases are told apart by how the loader's error text begins, so new wording there
  // changes which message appears here.
  if (auto module = vesk::find_module(folder, manifest->slug); !module) {
    // Two modules and no slug's one is a problem of its own, worded by the
    // loader; no module at all is the usual state before a first build.
    entry.problem = module.error().starts_with("no module found") ? "no module built yet (" + manifest->slug + ".wasm)"
                                                                  : module.error();
  }
  return entry;
}

}  // namespace

bool has_vesk_manifest(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / manifest_name, error) && !error;
}

LocalCatalog scan_local_folders(const std::vector<fs::path>& folders) {
  LocalCatalog catalog;
  std::set<fs::path> taken;
  auto add = [&](const fs::path& folder) {
    if (catalog.size() >= local_catalog_cap) return;
    std::error_code error;
    // Resolves links and "..", so a folder and a link to it count as one and the second is dropped
    // without using up the cap. If it can't be resolved, the path as given is used.
    fs::path canonical = fs::canonical(folder, error);
    if (error) canonical = folder;
    if (!taken.insert(canonical).second) return;
    catalog.push_back(read_local_vesk_folder(canonical));
  };
  for (const fs::path& folder : folders) {
    if (catalog.size() >= local_catalog_cap) break;
    // A folder that is itself a vesk is added and its subfolders aren't looked at.
    if (has_vesk_manifest(folder)) {
      add(folder);
      continue;
    }
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) continue;
    std::vector<fs::path> found;
    // `increment` with an error code doesn't throw; when listing fails part way, what was found
    // until then is still added.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code kind_error;
      if (fs::is_directory(it->path(), kind_error) && has_vesk_manifest(it->path())) found.push_back(it->path());
    }
    // Directory order is unspecified, so sorting comes before the cap applies. With 250 vesks in
    // one folder the first 200 by path are kept, the same ones at each scan.
    std::stable_sort(found.begin(), found.end(), order::path_before);
    for (const fs::path& vesk : found) add(vesk);
  }
  std::stable_sort(catalog.begin(), catalog.end(), [](const LocalCatalogEntry& a, const LocalCatalogEntry& b) {
    return order::name_then_path_before(a.label, a.folder, b.label, b.folder);
  });
  return catalog;
}

}  // namespace tolvane
