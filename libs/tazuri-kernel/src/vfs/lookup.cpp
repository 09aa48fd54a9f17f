// Turning a path into a node (with /bin, /net and the system files beside
// the ordinary tree), whole-node reads, where a new name goes, and the
// system files rendered from the host's services.
#include <tazuri_kernel/vfs.hpp>

#include <tazuri_zq/detail/text.hpp>

#include "vfs_internal.hpp"

namespace tazuri_kernel {

using namespace vfs_detail;

namespace {

// Maps a path to a node number, and a node number to bytes. vfs_lookup tries the built-in areas
// before it walks the stored listings from the root, so a system file hides a stored entry at the
// same path; vfs_read_node then picks its source by the range or table the number falls in. Code
// that hands out numbers must keep to one layout: bin_node + 1 + k for programs and
// system_file_node + i for system files, where i is the position in this array.
constexpr std::string_view system_paths[] = {"/etc/grid", "/etc/persona", "/etc/caps", "/etc/egress", "/etc/owner"};

// Finds a far path by listing its parent, since a listing tells files from folders, and asks for
// the path itself only when that listing fails.
FsValue<std::uint64_t> net_lookup(Vfs& vfs, const std::vector<std::string>& components, const std::string& joined) {
  if (components.size() == 1) return net_node;
  const auto net = net_path_split(components);
  if (!valid_machine_label(net->machine)) return std::unexpected(path_error(FsErrorKind::NotFound, joined));
  // A machine's root becomes a node without any request, so looking it up succeeds even when the
  // machine does not answer.
  if (net->path == "/") return net_node_upsert(vfs, net->machine, "/", true, 0, 0);
  for (const auto& [number, row] : vfs.net_nodes) {
    // Only folders are reused from earlier answers; a file goes through a new request, which
    // refreshes its row.
    if (row.folder && row.machine == net->machine && row.path == net->path) return number;
  }
  const std::size_t slash = net->path.rfind('/');
  // For "/docs/a.txt" slash is 5, giving "/docs" and "a.txt"; for "/a.txt" it is 0, and the parent
  // must be "/" rather than an empty string.
  const std::string parent = slash == 0 ? "/" : net->path.substr(0, slash);
  const std::string last = net->path.substr(slash + 1);
  auto listing = net_list_dir(vfs, net->machine, parent);
  if (listing) {
    for (const FolderEntry& e : *listing) {
      if (e.name == last) return e.number;
    }
    return std::unexpected(path_error(FsErrorKind::NotFound, joined));
  }
  auto head = net_request(vfs, net->machine, "HEAD", net->path, {}, {});
  if (!head) return std::unexpected(head.error());
  // The answer is used only as proof that the path exists, so it is recorded as a file with size
  // and time 0.
  if (head->status == 200) return net_node_upsert(vfs, net->machine, net->path, false, 0, 0);
  return std::unexpected(path_error(FsErrorKind::NotFound, joined));
}

}  // namespace

FsValue<std::uint64_t> vfs_lookup(Vfs& vfs, std::string_view base, std::string_view path) {
  assert_owner(vfs);
  const std::vector<std::string> components = joined_components(base, path);
  const std::string joined = components_path(components);
  if (components.empty()) return root_node;
  if (components[0] == "net") return net_lookup(vfs, components, joined);
  if (components[0] == "bin") {
    if (components.size() == 1) return bin_node;
    if (components.size() == 2) {
      for (std::size_t k = 0; k < vfs.bin_names.size(); ++k) {
        if (vfs.bin_names[k] == components[1]) return bin_node + 1 + k;
      }
    }
    return std::unexpected(path_error(FsErrorKind::NotFound, joined));
  }
  if (const auto i = system_file_index(joined)) {
    // A system file with nothing to show is reported missing, not searched for in the stored tree.
    if (system_file_content(vfs, *i)) return system_file_node + *i;
    return std::unexpected(path_error(FsErrorKind::NotFound, joined));
  }
  std::uint64_t current = root_node;
  std::vector<std::string> walked;
  for (const std::string& component : components) {
    auto record = vfs_node_record(vfs, current);
    if (!record) return std::unexpected(record.error());
    // walked does not hold component yet, so the error names the part that is not a folder: for
    // /a/b/c with b a file, that is /a/b. The NotFound error below comes after the push and names
    // the path up to the missing part.
    if (record->kind != NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::NotADirectory, components_path(walked)));
    auto listing = vfs_load_listing(vfs, current);
    if (!listing) return std::unexpected(listing.error());
    walked.push_back(component);
    const auto it = (*listing)->find(component);
    if (it == (*listing)->end()) return std::unexpected(path_error(FsErrorKind::NotFound, components_path(walked)));
    current = it->second;
  }
  return current;
}

FsValue<Bytes> vfs_read_node(Vfs& vfs, std::uint64_t node, std::string_view path) {
  assert_owner(vfs);
  // Programs under /bin read as empty. This test runs before the others, so any other node
  // numbered above bin_node would read as empty too.
  if (node > bin_node) return Bytes{};
  if (node >= system_file_node && node < system_file_node + 5) {
    auto content = system_file_content(vfs, node - system_file_node);
    if (!content) return std::unexpected(path_error(FsErrorKind::NotFound, path));
    return Bytes(content->begin(), content->end());
  }
  if (auto it = vfs.net_nodes.find(node); it != vfs.net_nodes.end()) {
    if (it->second.folder) return std::unexpected(path_error(FsErrorKind::IsADirectory, path));
    const NetNode row = it->second;
    auto response = net_request(vfs, row.machine, "GET", row.path, {}, {});
    if (!response) return std::unexpected(response.error());
    if (response->status == 200) return std::move(response->body);
    if (response->status == 404) return std::unexpected(path_error(FsErrorKind::NotFound, path));
    return std::unexpected(FsError{FsErrorKind::Message, row.machine + " answered " + std::to_string(response->status)});
  }
  if (node == net_node || node == bin_node) return std::unexpected(path_error(FsErrorKind::IsADirectory, path));
  auto record = vfs_node_record(vfs, node);
  if (!record) return std::unexpected(record.error());
  if (record->kind == NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::IsADirectory, path));
  // Tested on the recorded size, before any content is read.
  if (record->size > write_ceiling) return std::unexpected(file_too_large_error(path, record->size));
  return vfs_read_content(vfs, *record);
}

// Splits a new path into its name and its existing parent: "/home/a/b" gives "b" under "/home/a".
// Whether the name is already taken is left to the caller; vfs_make_folder looks in the parent's
// listing.
FsValue<CreateSpot> vfs_split_for_create(Vfs& vfs, std::string_view base, std::string_view path) {
  std::vector<std::string> components = joined_components(base, path);
  const std::string joined = components_path(components);
  if (components.empty()) return std::unexpected(path_error(FsErrorKind::InvalidPath, joined));
  if (components[0] == "bin") return std::unexpected(path_error(FsErrorKind::ReadOnly, joined));
  std::string name = components.back();
  // A line feed in a name would read back as another listing line.
  if (!vfs_name_allowed(name)) return std::unexpected(path_error(FsErrorKind::InvalidPath, joined));
  components.pop_back();
  const std::string parent_path = components_path(components);
  auto parent = vfs_lookup(vfs, "/", parent_path);
  if (!parent) return std::unexpected(parent.error());
  auto record = vfs_node_by_id(vfs, *parent);
  if (!record) return std::unexpected(record.error());
  if (record->kind != NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::NotADirectory, parent_path));
  return CreateSpot{std::move(name), *parent, joined};
}

std::optional<std::string> system_file_content(Vfs& vfs, std::size_t index) {
  switch (index) {
    case 0:
    case 1:
    case 2: return grant_file_text(vfs.grants->current(), system_paths[index]);
    case 3: return render_egress_file(vfs.egress->grants());
    case 4: return owner_file_text(vfs.surfaces->reach());
    default: return std::nullopt;
  }
}

FsValue<NodeRecord> system_file_record(Vfs& vfs, std::size_t index) {
  if (index > 4) return std::unexpected(path_error(FsErrorKind::NotFound, ""));
  const auto content = system_file_content(vfs, index);
  if (!content) return std::unexpected(path_error(FsErrorKind::NotFound, system_paths[index]));
  std::uint64_t parent = root_node;
  // The parent is the stored etc folder if there is one. When it is absent, unreadable or not a
  // folder, the root stands in and no error is raised.
  if (auto listing = vfs_load_listing(vfs, root_node)) {
    if (auto it = (*listing)->find("etc"); it != (*listing)->end()) {
      if (auto etc = vfs_node_record(vfs, it->second); etc && etc->kind == NodeKind::Folder) parent = it->second;
    }
  }
  return NodeRecord{system_file_node + index, NodeKind::File, 0444, 0, content->size(), parent, std::nullopt};
}

// Writes to disk only; updating vfs.records is up to the caller, as touch_folder and
// vfs_make_folder do.
FsResult vfs_store_node(Vfs& vfs, const NodeRecord& record) {
  return disk_set(vfs, record_key(record.number), bytes_of(node_record_text(record)));
}

}  // namespace tazuri_kernel
