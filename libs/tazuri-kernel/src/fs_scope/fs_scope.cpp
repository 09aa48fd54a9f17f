// The scope check: scope links first, then the guarded paths, the home
// folder and the owner bits of the record that decides.
#include <tazuri_kernel/fs_scope.hpp>

#include <algorithm>

namespace tazuri_kernel {

namespace {

// Decides whether a path may be read or written. System files are settled first, then every scope
// in the chain must allow the path, and with an identity present the guarded paths, home folder
// and record's permission bits follow. A scope is searched by bisection, so its entries must be
// sorted by path and then mode; unsorted entries would be missed. Within one scope a single
// matching entry is enough, while across the chain one refusal is final.
bool has_entry(const FsScope& scope, std::string_view path, ScopeMode mode) {
  const auto it = std::lower_bound(scope.begin(), scope.end(), std::pair{path, mode},
                                   [](const ScopeEntry& e, const std::pair<std::string_view, ScopeMode>& key) {
                                     const int c = std::string_view(e.path).compare(key.first);
                                     return c < 0 || (c == 0 && e.mode < key.second);
                                   });
  return it != scope.end() && it->path == path && it->mode == mode;
}

// The slash test keeps "/binary" from counting as below "/bin".
bool under(std::string_view path, std::string_view top) {
  return path == top || (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
}

// The rest of `path` below `prefix` has no component beginning with ".".
bool no_dot_below(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    const std::string_view part = rest.substr(start, slash - start);
    if (!part.empty() && part.front() == '.') return false;
    start = slash + 1;
  }
  return true;
}

bool prefix_allows(const FsScope& scope, std::string_view path, std::string_view q, bool write) {
  if (has_entry(scope, q, ScopeMode::Rw)) return true;
  if (!write && has_entry(scope, q, ScopeMode::R)) return true;
  if (has_entry(scope, q, ScopeMode::RwNodot)) {
    // The dot rule limits writes only; reads below a RwNodot entry pass for names with a leading
    // dot too.
    if (!write || no_dot_below(path, q)) return true;
  }
  if (has_entry(scope, q, ScopeMode::RwFile)) return true;
  if (!write && has_entry(scope, q, ScopeMode::RFile)) return true;
  return false;
}

}  // namespace

bool owner_name_in_form(std::string_view name) {
  // Accepts 1 to 160 bytes of visible ASCII, so spaces, control characters and bytes above 0x7e
  // are refused.
  if (name.empty() || name.size() > 160) return false;
  return std::ranges::all_of(name, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e;
  });
}

bool scope_allows(const FsScope& scope, std::string_view path, bool write) {
  if (path.find('\0') != std::string_view::npos) return false;
  // Comes before the entries are consulted, so not even a Rw entry on "/" opens these two trees.
  if (under(path, "/bin") || under(path, "/net")) return false;
  // RwOne matches this exact path only; prefix_allows does not look at it, so nothing below gains
  // access.
  if (has_entry(scope, path, ScopeMode::RwOne)) return true;
  // Prefixes from "/" down to the path itself.
  if (prefix_allows(scope, path, "/", write)) return true;
  // For "/a/b/c" this tries "/a" and "/a/b"; "/" and the full path are handled on either side of
  // the loop.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && prefix_allows(scope, path, path.substr(0, i), write)) return true;
  }
  if (path != "/" && prefix_allows(scope, path, path, write)) return true;
  const auto [folder, name] = split_parent_name(path);
  // A file entry also covers siblings whose names extend it after "-", "." or "~". For
  // "/a/log.txt-journal" the candidates are "/a/log" and "/a/log.txt". Starting at 1 keeps the
  // candidate's name from being empty.
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] != '-' && name[i] != '.' && name[i] != '~') continue;
    const std::string companion = (folder == "/" ? "/" : folder + "/") + name.substr(0, i);
    if (has_entry(scope, companion, ScopeMode::RwFile)) return true;
    if (!write && has_entry(scope, companion, ScopeMode::RFile)) return true;
  }
  return false;
}

bool scope_reaches_below(const FsScope& scope, std::string_view folder) {
  if (folder == "/") return !scope.empty();
  // The slash excludes the folder's own entry and "/srv-old", which sorts before "/srv/". If an
  // entry lies below the folder, the first one not less than `top` is such an entry.
  const std::string top = std::string(folder) + "/";
  const auto it = std::lower_bound(scope.begin(), scope.end(), top,
                                   [](const ScopeEntry& e, const std::string& t) { return e.path < t; });
  return it != scope.end() && it->path.starts_with(top);
}

std::expected<void, FsError> scope_check(const ScopeChain& chain, std::string_view path, bool write,
                                         const NodeRecord* record) {
  const auto denied = [&] { return std::unexpected(FsError{FsErrorKind::Denied, std::string(path)}); };
  // Settled before the links, so a scope that lacks these paths still lets them be read, and a
  // write gets HostKept instead of Denied.
  if (system_file_index(path)) {
    if (write) return std::unexpected(FsError{FsErrorKind::HostKept, std::string(path)});
    return {};
  }
  for (const FsScope& link : chain.links) {
    if (!scope_allows(link, path, write)) return denied();
  }
  // Without an identity the links alone decide, and the record is not looked at.
  if (!chain.identity) return {};
  // Must stay ahead of the home test, or a home folder containing one of these paths would open
  // it.
  if (path == "/etc/ice" || path == "/var/log/ice" || under(path, "/var/topics")) return denied();
  if (in_home_folder(chain, path)) return {};
  // With no owner on record, reading is allowed, and writing only where the identity may create
  // files.
  if (record == nullptr || !record->owner) {
    if (!write || may_create_here(chain, path)) return {};
    return denied();
  }
  if (record_allows(chain, *record, write)) return {};
  return denied();
}

bool in_home_folder(const ScopeChain& chain, std::string_view path) {
  if (!chain.identity) return false;
  const std::string& home = chain.identity->home;
  // An empty home would make under() match every absolute path, so it is ruled out here.
  if (home.size() <= 1 || home.front() != '/') return false;
  return under(path, home);
}

bool may_create_here(const ScopeChain& chain, std::string_view path) {
  if (!chain.identity) return true;
  // The trailing slash means entries inside /tmp, not the folder itself; /srv below works the same
  // way.
  if (in_home_folder(chain, path) || path.starts_with("/tmp/")) return true;
  return !chain.identity->no_srv && path.starts_with("/srv/");
}

bool record_allows(const ScopeChain& chain, const NodeRecord& record, bool write) {
  bool owner_class = !chain.identity;
  if (chain.identity) {
    const std::string owner = record.owner.value_or("");
    owner_class = owner == chain.identity->name || (chain.identity->second_name && owner == *chain.identity->second_name);
  }
  // Whoever is not the owner gets the middle three bits; the lowest three are not consulted. Mode
  // 0640 gives the owner 6, to read and write, and others 4, to read only.
  const unsigned bits = (record.mode >> (owner_class ? 6 : 3)) & 7u;
  if (!write) return (bits & 4u) != 0;
  // Changing a folder's contents takes the write and the search bit together, so 6 is not enough.
  if (record.kind == NodeKind::Folder) return (bits & 2u) != 0 && (bits & 1u) != 0;
  return (bits & 2u) != 0;
}

std::pair<std::string, std::string> split_parent_name(std::string_view path) {
  std::vector<std::string> components = path_components({}, path);
  if (components.empty()) return {"/", "/"};
  // The name is moved out before pop_back destroys the element.
  std::string name = std::move(components.back());
  components.pop_back();
  return {components_path(components), std::move(name)};
}

}  // namespace tazuri_kernel
