// The one canonical form of site lists and file-scope lists, so that equal
// allowances compare equal and look-ups can rely on the order.
#include <tazuri_kernel/sites.hpp>

#include <algorithm>

#include <tazuri_kernel/paths.hpp>

namespace tazuri_kernel {

std::vector<Site> normalize_site_list(std::vector<Site> sites) {
  std::erase_if(sites, [](const Site& s) { return !valid_host_name(s.name) || s.port == 0; });
  std::stable_sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  if (sites.size() > 64) sites.resize(64);
  return sites;
}

FsScope normalize_scope_list(FsScope entries) {
  std::erase_if(entries, [](const ScopeEntry& e) { return e.path.find('\0') != std::string::npos; });
  for (ScopeEntry& e : entries) e.path = vfs_join_path("/", e.path);
  std::erase_if(entries, [](const ScopeEntry& e) {
    return e.path == "/bin" || e.path.starts_with("/bin/") || e.path == "/net" || e.path.starts_with("/net/");
  });
  std::stable_sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

}  // namespace tazuri_kernel
