// The access decision made before every read or change: the scope check
// with the record that decides, then passage through the folders on the way.
#include <tazuri_kernel/vfs.hpp>

#include "vfs_internal.hpp"

namespace tazuri_kernel {

using namespace vfs_detail;

// Walks from the root and stops quietly at the first component it can't follow, so the records
// form an unbroken chain with the root first. A path of three components whose last doesn't exist
// gives three records: the root and two folders.
std::vector<NodeRecord> vfs_path_records(Vfs& vfs, std::string_view path) {
  std::vector<NodeRecord> records;
  auto root = vfs_node_record(vfs, root_node);
  if (!root) return records;
  records.push_back(*root);
  for (const std::string& component : path_components({}, path)) {
    const NodeRecord& last = records.back();
    if (last.kind != NodeKind::Folder) break;
    auto listing = vfs_load_listing(vfs, last.number);
    if (!listing) break;
    const auto it = (*listing)->find(component);
    if (it == (*listing)->end()) break;
    auto child = vfs_node_record(vfs, it->second);
    if (!child) break;
    records.push_back(*child);
  }
  return records;
}

// Picks the record whose owner and mode go to the scope check, then checks passage through the
// folders before it. Modes 3 and 4 count as writes.
FsResult vfs_resolve(Vfs& vfs, std::string_view base, std::string_view path, int mode) {
  assert_owner(vfs);
  const std::string joined = vfs_join_path(base, path);
  const bool write = mode == 3 || mode == 4;
  if (!vfs.chain.identity) return scope_check(vfs.chain, joined, write, nullptr);
  const std::vector<std::string> components = path_components({}, joined);
  const std::size_t n = components.size();
  // These paths are decided by the scope check alone, with no record to weigh.
  if (n == 0 || components[0] == "net" || components[0] == "bin" || system_file_index(joined)) {
    return scope_check(vfs.chain, joined, write, nullptr);
  }
  const std::vector<NodeRecord> records = vfs_path_records(vfs, joined);
  const std::size_t c = records.size();
  // The root adds one record, so n components that all exist give n + 1.
  const bool whole = c == n + 1;
  const NodeRecord* chosen = nullptr;
  // Number of leading records to test for passage. For an existing /a/b, mode 3 chooses b and
  // tests the root and a; mode 4 chooses the folder a and tests only the root.
  std::size_t k = 0;
  if (mode == 0 || mode == 1 || mode == 2) {
    if (mode != 0 && whole) chosen = &records.back();
    k = whole ? c - 1 : c;
  } else if (mode == 3 && whole) {
    chosen = &records.back();
    k = c - 1;
  } else {
    // Mode 4, or mode 3 on a name that doesn't exist yet, is decided by the parent folder. If the
    // parent isn't there either, nothing is chosen and every record found is tested.
    if (c >= n) {
      chosen = &records[n - 1];
      k = n - 1;
    } else {
      k = c;
    }
  }
  if (auto r = scope_check(vfs.chain, joined, write, chosen); !r) return r;
  // Inside the home folder the scope check is enough, and the folder modes on the way aren't
  // consulted.
  if (in_home_folder(vfs.chain, joined)) return {};
  const Identity& who = *vfs.chain.identity;
  for (std::size_t i = 0; i < k; ++i) {
    const NodeRecord& r = records[i];
    if (!r.owner || r.kind != NodeKind::Folder) continue;
    const bool owner = *r.owner == who.name || (who.second_name && *r.owner == *who.second_name);
    // Passage needs bit 0100 for the owner, under either of the identity's names, and bit 0010 for
    // everyone else. Records without an owner were skipped above.
    if ((r.mode & (owner ? 0100 : 0010)) == 0) return std::unexpected(path_error(FsErrorKind::Denied, joined));
  }
  return {};
}

}  // namespace tazuri_kernel
