// Opening a disk, the superblock, node records and numbers, the path of a
// node, the freeing set and the refresh of a long-kept Vfs.
#include <tazuri_kernel/vfs.hpp>

#include <algorithm>

#include <tazuri_zq/detail/text.hpp>

#include "vfs_internal.hpp"

namespace tazuri_kernel {

namespace vfs_detail {

// Keeps a Vfs's bookkeeping on its key-value disk and turns node numbers into records and paths.
// The functions here reach the disk through small get, set and remove wrappers that turn its
// failures into FsError, and they read values as lines of text. vfs_open comes first: it loads the
// inode counter from the superblock or lays out a new disk. After that, records pass from the disk
// through decode_node_record into the cache in the Vfs, and vfs_refresh empties the caches so that
// later calls read the disk again. Numbers for /net, /bin and the system files are answered
// without a stored record.
FsValue<std::optional<Bytes>> disk_get(Vfs& vfs, std::string_view key) {
  auto got = vfs.disk->get(key);
  if (!got) return std::unexpected(disk_failure_error(got.error().text()));
  return std::move(*got);
}

// An oversized value is an error and is never cut short, since half a record could still parse. A
// key that is absent passes through as an empty optional, and each caller decides what that means.
FsValue<std::optional<Bytes>> disk_get_capped(Vfs& vfs, std::string_view key, std::size_t cap) {
  auto got = disk_get(vfs, key);
  if (got && *got && (*got)->size() > cap) {
    return std::unexpected(FsError::io("the disk's value " + std::string(key) + " is " + std::to_string((*got)->size()) +
                                       " bytes, more than it can be (" + std::to_string(cap) + ")"));
  }
  return got;
}

FsResult disk_set(Vfs& vfs, std::string_view key, std::span<const std::uint8_t> value) {
  auto done = vfs.disk->set(key, value);
  if (!done) return std::unexpected(disk_failure_error(done.error()));
  return {};
}

FsResult disk_remove(Vfs& vfs, std::string_view key) {
  auto done = vfs.disk->remove(key);
  if (!done) return std::unexpected(disk_failure_error(done.error()));
  return {};
}

// Accepts one leading plus and then digits up to the end of the text: "+5" gives 5, while "5x",
// "++5", an empty text and a number above 64 bits all give nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A final line feed does not add an empty line, so "v1\n7\n" gives two lines. Bytes that are not
// valid UTF-8 are replaced before splitting, so the lines may differ from the raw value.
std::vector<std::string> disk_lines(std::span<const std::uint8_t> value) {
  const std::string text = tazuri_zq::detail::lossy_utf8(value);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    const bool ended = lf != std::string::npos;
    if (!ended) lf = text.size();
    std::string line = text.substr(start, lf - start);
    // The carriage return goes only when a line feed followed it. A last line "7\r" without a line
    // feed keeps it, and parse_decimal then refuses the line.
    if (ended && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> joined_components(std::string_view base, std::string_view path) {
  const std::vector<std::string> from_root = path_components({}, base);
  return path_components(from_root, path);
}

FsError path_error(FsErrorKind kind, std::string_view path) { return FsError{kind, std::string(path)}; }

}  // namespace vfs_detail

using namespace vfs_detail;

namespace {

// Checks only the form: "v1" and then a number, with later lines ignored. Whether the counter lies
// in the allowed range is tested in vfs_next_node_number, when a number is asked for.
FsValue<std::uint64_t> parse_superblock(std::span<const std::uint8_t> value) {
  const std::vector<std::string> lines = disk_lines(value);
  if (lines.empty() || lines[0] != "v1") return std::unexpected(FsError::io("unreadable superblock"));
  // A "-" is not a digit, and from_chars would take it: refuse it first.
  if (lines.size() < 2 || lines[1].starts_with("+-") || lines[1].starts_with('-')) {
    return std::unexpected(FsError::io("superblock has no inode counter"));
  }
  const auto n = parse_decimal(lines[1]);
  if (!n) return std::unexpected(FsError::io("superblock has no inode counter"));
  return *n;
}

}  // namespace

// Lends the Vfs an extra scope and another identity for the guard's lifetime. The old identity is
// saved even when none is passed in, because the destructor restores it in either case.
RunScopeGuard::RunScopeGuard(Vfs& vfs, std::optional<FsScope> scope, std::optional<Identity> identity) : vfs_(vfs) {
  assert_owner(vfs_);
  previous_identity_ = vfs_.chain.identity;
  if (scope) {
    vfs_.chain.links.push_back(std::move(*scope));
    pushed_scope_ = true;
  }
  if (identity) vfs_.chain.identity = std::move(identity);
}

RunScopeGuard::~RunScopeGuard() {
  // Removes the last link, whichever it is, so nested guards must end in the reverse order of
  // their creation and nothing else may leave a link pushed in between.
  if (pushed_scope_) vfs_.chain.links.pop_back();
  vfs_.chain.identity = std::move(previous_identity_);
}

FsValue<OpenedVfs> vfs_open(std::shared_ptr<DiskKv> disk, std::vector<std::string> bin_names, std::uint64_t now) {
  // The position in this list becomes part of a node number: vfs_path_of reads bin_node + 1 + i as
  // name i. Sorting and dropping duplicates makes the numbering depend on the set of names and not
  // on the order given.
  std::ranges::sort(bin_names);
  bin_names.erase(std::unique(bin_names.begin(), bin_names.end()), bin_names.end());
  auto vfs = std::make_shared<Vfs>();
  vfs->disk = std::move(disk);
  vfs->bin_names = std::move(bin_names);
  // The starting services lend nothing: the egress and owner surfaces refuse each call, and the
  // grant reports the unsigned facts.
  vfs->grants = std::make_shared<UnsignedGrant>();
  vfs->egress = std::make_shared<NoEgress>();
  vfs->surfaces = std::make_shared<NoOwnerSurfaces>();

  auto sb = disk_get_capped(*vfs, "sb", superblock_value_cap);
  if (!sb) return std::unexpected(sb.error());
  // A superblock marks a disk that is already laid out, so only its counter is loaded. Its absence
  // means a new disk, and the steps below then write to it.
  if (*sb) {
    auto next = parse_superblock(**sb);
    if (!next) return std::unexpected(next.error());
    vfs->next_node = *next;
    return OpenedVfs{vfs, false};
  }
  const NodeRecord root{root_node, NodeKind::Folder, 0755, now, 0, root_node, std::nullopt};
  vfs->records[root_node] = root;
  vfs->listings[root_node] = {};
  if (auto r = vfs_store_node(*vfs, root); !r) return std::unexpected(r.error());
  if (auto r = vfs_save_listing(*vfs, root_node); !r) return std::unexpected(r.error());
  if (auto r = disk_set(*vfs, "fs.swept", bytes_of("1")); !r) return std::unexpected(r.error());
  vfs->next_node = 2;
  // The superblock goes last on purpose. If an earlier step fails, the "sb" key has not been
  // written by this call, so the next open lays the disk out again instead of taking a half-made
  // one for complete.
  if (auto r = vfs_write_superblock(*vfs); !r) return std::unexpected(r.error());
  return OpenedVfs{vfs, true};
}

FsResult vfs_write_superblock(Vfs& vfs) {
  const std::string text = "v1\n" + std::to_string(vfs.next_node) + "\n";
  return disk_set(vfs, "sb", bytes_of(text));
}

// Unlike vfs_open, a missing superblock is an error here, because the disk was already open. The
// reload flag is cleared only after a good read, so a failed reload is tried again before the next
// number is handed out.
FsResult vfs_reload_superblock(Vfs& vfs) {
  auto sb = disk_get_capped(vfs, "sb", superblock_value_cap);
  if (!sb) return std::unexpected(sb.error());
  if (!*sb) return std::unexpected(FsError::io("the superblock is gone"));
  auto next = parse_superblock(**sb);
  if (!next) return std::unexpected(next.error());
  vfs.next_node = *next;
  vfs.reload_superblock = false;
  return {};
}

// Reads the lines that node_record_text writes, by position. A fault in the first six lines fails
// the whole record, while a bad owner line only tightens it.
std::expected<NodeRecord, FsError> decode_node_record(std::uint64_t n, std::span<const std::uint8_t> value) {
  const std::string id = std::to_string(n);
  const std::vector<std::string> lines = disk_lines(value);
  if (lines.empty() || lines[0] != "v1") return std::unexpected(FsError::io("inode " + id + " is unreadable"));
  NodeRecord record;
  record.number = n;
  if (lines.size() < 2 || (lines[1] != "d" && lines[1] != "f")) {
    return std::unexpected(FsError::io("inode " + id + " has no kind"));
  }
  record.kind = lines[1] == "d" ? NodeKind::Folder : NodeKind::File;
  static constexpr std::string_view fields[] = {"mode", "mtime", "size", "parent"};
  std::uint64_t values[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<std::uint64_t> v;
    // Field i sits on line i + 2, after the version and the kind, so a missing line and an
    // unreadable number give the same error.
    if (lines.size() > i + 2 && !lines[i + 2].starts_with("+-") && !lines[i + 2].starts_with('-')) v = parse_decimal(lines[i + 2]);
    if (!v) return std::unexpected(FsError::io("inode " + id + " has no " + std::string(fields[i])));
    values[i] = *v;
  }
  // Only the low 16 bits are kept: a stored 66029, which is 65536 + 493, becomes 493, or 0755 in
  // octal.
  record.mode = static_cast<std::uint16_t>(values[0] & 0xffff);
  record.mtime = values[1];
  record.size = values[2];
  record.parent = values[3];
  // The size comes from the disk and is bounded here, so code that takes a decoded record can rely
  // on it being at most max_node_size.
  if (record.size > max_node_size) {
    return std::unexpected(FsError::io("inode " + id + " says it is " + std::to_string(record.size) +
                                       " bytes, which is more than a file can be (1073741824)"));
  }
  // The owner line is optional, and a record of six lines is complete without it.
  if (lines.size() > 6) {
    const std::string& line = lines[6];
    // An owner line that cannot be read must not widen access. The node goes to "op" and loses its
    // group and other bits, so 0755 becomes 0700.
    const auto damaged = [&] {
      record.owner = "op";
      record.mode &= 0700;
    };
    if (line == "o") {
      damaged();
    } else if (line.starts_with("o ")) {
      const std::string_view owner = std::string_view(line).substr(2);
      if (owner_name_in_form(owner)) {
        record.owner = std::string(owner);
      } else {
        damaged();
      }
    }
  }
  return record;
}

// Looks in the cache first, then on the disk. Only a record that decoded well is cached, so a
// failed read is tried again on the next call. The caller gets a copy, and changing it does not
// change the cache.
FsValue<NodeRecord> vfs_node_record(Vfs& vfs, std::uint64_t n) {
  assert_owner(vfs);
  if (auto it = vfs.records.find(n); it != vfs.records.end()) return it->second;
  auto value = disk_get_capped(vfs, record_key(n), node_record_value_cap);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(FsError::io("inode " + std::to_string(n) + " is missing from the disk"));
  auto record = decode_node_record(n, **value);
  if (!record) return std::unexpected(record.error());
  vfs.records[n] = *record;
  return record;
}

// Answers for every kind of node, making up records for those that are not stored. The order of
// the tests matters: the rows in net_nodes are looked up before the bin_node comparisons, which
// would otherwise claim any row numbered above bin_node as a program in /bin.
FsValue<NodeRecord> vfs_node_by_id(Vfs& vfs, std::uint64_t n) {
  assert_owner(vfs);
  if (n == net_node) return NodeRecord{n, NodeKind::Folder, 0555, 0, 0, root_node, std::nullopt};
  if (auto it = vfs.net_nodes.find(n); it != vfs.net_nodes.end()) {
    const NetNode& row = it->second;
    return NodeRecord{n, row.folder ? NodeKind::Folder : NodeKind::File, row.mode, row.mtime, row.size, net_node, std::nullopt};
  }
  if (n == bin_node) return NodeRecord{n, NodeKind::Folder, 0555, 0, 0, root_node, std::nullopt};
  if (n > bin_node) return NodeRecord{n, NodeKind::File, 0555, 0, 0, bin_node, std::nullopt};
  // The offset from system_file_node is the same index that system_file_index returns and that
  // vfs_path_of uses, so the three must keep one order and one count of five.
  if (n >= system_file_node && n < system_file_node + 5) return system_file_record(vfs, n - system_file_node);
  return vfs_node_record(vfs, n);
}

FsValue<std::uint64_t> vfs_next_node_number(Vfs& vfs) {
  assert_owner(vfs);
  if (vfs.reload_superblock) {
    if (auto r = vfs_reload_superblock(vfs); !r) return std::unexpected(r.error());
  }
  // Numbers from 2^59 up name /net, the system files and /bin: a counter
  // that reached them (a damaged or hostile superblock) hands out nothing.
  if (vfs.next_node < 2 || vfs.next_node >= ordinary_node_end) {
    return std::unexpected(FsError::io("the superblock's inode counter " + std::to_string(vfs.next_node) +
                                       " is outside the numbers a node may have"));
  }
  // The counter moves on and is saved before the number is returned. If the write fails, the
  // number is skipped in this Vfs and not offered again, which leaves a harmless gap instead of
  // two nodes with one number.
  const std::uint64_t n = vfs.next_node++;
  if (auto r = vfs_write_superblock(vfs); !r) return std::unexpected(r.error());
  return n;
}

std::optional<std::string> vfs_identity_name(const Vfs& vfs) {
  if (!vfs.chain.identity || !owner_name_in_form(vfs.chain.identity->name)) return std::nullopt;
  return vfs.chain.identity->name;
}

// The limit itself still counts as small: only a file of at least one byte more than
// large_file_blocks * block_size is large.
bool vfs_is_large_file(const NodeRecord& record) {
  return record.kind == NodeKind::File && record.size > large_file_blocks * block_size;
}

// Tests the normal form, so "/a/../bin/x" counts as /bin, and a relative path is judged from its
// base.
bool vfs_is_net_or_bin(std::string_view base, std::string_view path) {
  const std::vector<std::string> c = joined_components(base, path);
  return !c.empty() && (c[0] == "net" || c[0] == "bin");
}

// Forgets what was read from the disk, for a Vfs whose disk may have changed since. contents_total
// and contents_queue describe contents, so they are reset along with it.
FsResult vfs_refresh(Vfs& vfs) {
  assert_owner(vfs);
  vfs.records.clear();
  vfs.listings.clear();
  vfs.last_listing.reset();
  vfs.contents.clear();
  vfs.contents_total = 0;
  vfs.contents_queue.clear();
  vfs.blocks.clear();
  vfs.net_nodes.clear();
  vfs.freeing.reset();
  mapped_forget_all(vfs);
  // Set before the reload so that, if the reload fails, vfs_next_node_number still reads the
  // superblock before it trusts the old counter.
  vfs.reload_superblock = true;
  return vfs_reload_superblock(vfs);
}

// Nothing in this system registers a view onto a file's content, so the
// registry's two hooks have nothing to drop.
void mapped_forget(Vfs&, std::uint64_t) {}
void mapped_forget_all(Vfs&) {}

// Special numbers are answered by arithmetic or from net_nodes. For an ordinary node the path is
// rebuilt by climbing to the root, because a record holds its parent but not its own name.
FsValue<std::string> vfs_path_of(Vfs& vfs, std::uint64_t n) {
  assert_owner(vfs);
  static constexpr std::string_view system_paths[] = {"/etc/grid", "/etc/persona", "/etc/caps", "/etc/egress", "/etc/owner"};
  if (n == net_node) return std::string("/net");
  if (auto it = vfs.net_nodes.find(n); it != vfs.net_nodes.end()) {
    const NetNode& row = it->second;
    // A machine's root is stored as "/", which is left out here so that the result is "/net/m1"
    // and not "/net/m1/".
    return "/net/" + row.machine + (row.path == "/" ? "" : row.path);
  }
  if (n == bin_node) return std::string("/bin");
  if (n > bin_node) {
    const std::uint64_t i = n - bin_node - 1;
    return "/bin/" + (i < vfs.bin_names.size() ? vfs.bin_names[i] : std::string());
  }
  if (n >= system_file_node && n < system_file_node + 5) return std::string(system_paths[n - system_file_node]);
  if (n == root_node) return std::string("/");
  // A guest-written disk may hold a cycle of parents: no path is deeper
  // than a folder can be made, so a longer walk is damage.
  std::vector<std::string> names;
  std::uint64_t current = n;
  while (current != root_node) {
    if (names.size() > max_folder_depth) return std::unexpected(FsError::io("inode " + std::to_string(current) + " is not in its parent"));
    auto record = vfs_node_record(vfs, current);
    if (!record) return std::unexpected(record.error());
    auto listing = vfs_load_listing(vfs, record->parent);
    if (!listing) return std::unexpected(listing.error());
    // The name is found by scanning the parent's listing for the number, so the cost grows with
    // the size of each folder on the way up. A parent that does not list the node is reported as
    // damage.
    const auto entry = std::ranges::find_if(**listing, [&](const auto& e) { return e.second == current; });
    if (entry == (*listing)->end()) return std::unexpected(FsError::io("inode " + std::to_string(current) + " is not in its parent"));
    names.push_back(entry->first);
    current = record->parent;
  }
  // The climb collected the names from the node upwards, while a path reads from the root down.
  std::ranges::reverse(names);
  return components_path(names);
}

// Reads the set once and keeps it in the Vfs until a refresh drops it. An absent key gives an
// empty set, which is cached too. The caller receives a copy.
FsValue<std::set<std::uint64_t>> vfs_freeing_set(Vfs& vfs) {
  assert_owner(vfs);
  if (vfs.freeing) return *vfs.freeing;
  auto value = disk_get_capped(vfs, "fs.freeing", freeing_value_cap);
  if (!value) return std::unexpected(value.error());
  std::set<std::uint64_t> set;
  if (*value) {
    for (const std::string& raw : disk_lines(**value)) {
      std::string_view line = raw;
      while (!line.empty() && (line.front() == ' ' || (line.front() >= '\t' && line.front() <= '\r'))) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || (line.back() >= '\t' && line.back() <= '\r'))) line.remove_suffix(1);
      if (line.starts_with('-') || line.starts_with("+-")) continue;
      // A line that is not a number is passed over without an error, and repeats collapse: the
      // lines "12", " 12 " and "x" give only 12.
      if (auto n = parse_decimal(line)) set.insert(*n);
    }
  }
  vfs.freeing = set;
  return set;
}

}  // namespace tazuri_kernel
