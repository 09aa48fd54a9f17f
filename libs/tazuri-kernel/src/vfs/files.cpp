// Whole-file writes, appends, replacement and truncation, ranged and whole
// reads, making folders with their parents, and removal with the freeing
// of what a removed node held. Content goes to the disk before the record,
// the record before the folder entry.
#include <tazuri_kernel/vfs.hpp>

#include <algorithm>
#include <cstring>

#include "vfs_internal.hpp"

namespace tazuri_kernel {

using namespace vfs_detail;

// Replaces a node's content on disk: the new blocks are written over the old ones, then the
// surplus is deleted. Empty bytes therefore delete all old_blocks. A failure reports how many
// leading bytes are on the disk, for the caller to record as the size.
std::expected<void, StoreFailure> vfs_store_blocks(Vfs& vfs, std::uint64_t node, std::span<const std::uint8_t> bytes,
                                                   std::uint32_t old_blocks) {
  // Done before the first write, so no cached block can outlive the content it came from, even if
  // a later step fails.
  block_cache_forget(vfs, node);
  const std::uint64_t new_blocks = block_count(bytes.size());
  for (std::uint64_t k = 0; k < new_blocks; ++k) {
    const std::uint64_t start = k * block_size;
    const auto piece = bytes.subspan(start, std::min<std::uint64_t>(block_size, bytes.size() - start));
    if (auto r = disk_set(vfs, block_key(node, k), piece); !r) {
      // Blocks from the failed one on may still hold the old content. Removing them leaves only a
      // prefix of the new content, made of full blocks: a failure at block 2 reports 2 *
      // block_size bytes.
      for (std::uint64_t d = k; d <= std::max<std::uint64_t>(old_blocks, new_blocks); ++d) (void)disk_remove(vfs, block_key(node, d));
      return std::unexpected(StoreFailure{r.error(), start});
    }
  }
  for (std::uint64_t k = new_blocks; k < old_blocks; ++k) {
    // All the new bytes are stored by now, so the full size is reported even though an old block
    // couldn't be deleted.
    if (auto r = disk_remove(vfs, block_key(node, k)); !r) return std::unexpected(StoreFailure{r.error(), bytes.size()});
  }
  return {};
}

namespace {

// Steps shared by write and replace: access, size, /net, where the name goes.
struct WriteTarget {
  CreateSpot spot;
  // Empty when the name is free. Never a folder, because write_target refuses those.
  std::optional<NodeRecord> existing;
};

// Finds the parent folder and whether the name is taken, without changing anything. The access
// check is the caller's to make first.
FsValue<WriteTarget> write_target(Vfs& vfs, std::string_view base, std::string_view path) {
  auto spot = vfs_split_for_create(vfs, base, path);
  if (!spot) return std::unexpected(spot.error());
  auto listing = vfs_load_listing(vfs, spot->parent);
  if (!listing) return std::unexpected(listing.error());
  // The spot is moved from here, so the code below must read it through target.
  WriteTarget target{std::move(*spot), std::nullopt};
  if (auto it = (*listing)->find(target.spot.name); it != (*listing)->end()) {
    auto record = vfs_node_record(vfs, it->second);
    if (!record) return std::unexpected(record.error());
    if (record->kind == NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::IsADirectory, target.spot.joined));
    target.existing = *record;
  }
  return target;
}

// The /net branch of a write; nothing when the path is not under /net.
std::optional<FsValue<std::uint64_t>> net_write(Vfs& vfs, const std::vector<std::string>& components,
                                                std::span<const std::uint8_t> bytes) {
  // The outer optional says whether the path is this function's business at all; an error inside
  // it is a real answer the caller must return.
  if (components.empty() || components[0] != "net") return std::nullopt;
  const std::string joined = components_path(components);
  if (components.size() == 1) return std::unexpected(path_error(FsErrorKind::ReadOnly, "/net"));
  // Two components name a machine under /net, which is a directory. Only a third gives net_put a
  // path to write.
  if (components.size() == 2) return std::unexpected(path_error(FsErrorKind::IsADirectory, joined));
  const auto net = net_path_split(components);
  return net_put(vfs, net->machine, net->path, bytes);
}

}  // namespace

// Writes in the order blocks, record, folder entry, so a name never appears before the node it
// points to. A write that fails partway may keep a shorter file and still return the error.
FsValue<std::uint64_t> vfs_write_file(Vfs& vfs, std::string_view base, std::string_view path, std::span<const std::uint8_t> bytes,
                                      std::uint64_t time) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 3); !r) return std::unexpected(r.error());
  const std::vector<std::string> components = joined_components(base, path);
  const std::string joined = components_path(components);
  // Tested ahead of the /net branch, so the ceiling holds for writes to other machines as well.
  if (bytes.size() > write_ceiling) return std::unexpected(path_error(FsErrorKind::TooLarge, joined));
  if (auto net = net_write(vfs, components, bytes)) return std::move(*net);
  auto target = write_target(vfs, base, path);
  if (!target) return std::unexpected(target.error());
  // A large file isn't overwritten in place: its new content goes to a new node and the old one is
  // freed later.
  if (target->existing && vfs_is_large_file(*target->existing)) return vfs_replace_file(vfs, base, path, bytes, time);

  const bool fresh = !target->existing;
  NodeRecord record;
  std::uint32_t old_blocks = 0;
  // An existing file keeps its number, owner and mode, because its record is copied. A new one
  // gets mode 0644 and the current identity as owner.
  if (target->existing) {
    record = *target->existing;
    old_blocks = static_cast<std::uint32_t>(block_count(record.size));
  } else {
    auto n = vfs_next_node_number(vfs);
    if (!n) return std::unexpected(n.error());
    record = NodeRecord{*n, NodeKind::File, 0644, time, 0, target->spot.parent, vfs_identity_name(vfs)};
  }
  std::optional<FsError> failure;
  // Bytes known to be on the disk; a failure below lowers it, and the record takes its size from
  // here.
  std::uint64_t stored = bytes.size();
  if (auto r = vfs_store_blocks(vfs, record.number, bytes, old_blocks); !r) {
    failure = r.error().error;
    stored = r.error().stored;
  }
  // Recording what was stored and not what was asked for keeps the record from naming blocks that
  // don't exist.
  record.size = stored;
  record.mtime = time;
  record.parent = target->spot.parent;
  bool record_failed = false;
  // Without a record of the new size, the blocks just written are deleted and an empty record is
  // tried. If that succeeds, the first error seen is the one returned.
  if (auto r = vfs_store_node(vfs, record); !r) {
    record_failed = true;
    (void)vfs_store_blocks(vfs, record.number, {}, static_cast<std::uint32_t>(block_count(stored)));
    record.size = 0;
    stored = 0;
    if (auto again = vfs_store_node(vfs, record); !again) {
      failure = again.error();
    } else if (!failure) {
      failure = r.error();
    }
  }
  // A new file with nothing stored is removed outright, as no folder names it yet. A new file with
  // some content goes on to get its entry.
  if (fresh && failure && (record_failed || stored == 0)) {
    (void)disk_remove(vfs, record_key(record.number));
    vfs.records.erase(record.number);
    block_cache_forget(vfs, record.number);
    content_cache_forget(vfs, record.number);
    return std::unexpected(*failure);
  }
  vfs.records[record.number] = record;
  // Caches only the stored prefix, so a cached read can't show bytes the disk never took.
  content_cache_put(vfs, record.number, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(stored)));
  if (fresh) {
    if (auto r = vfs_add_entry(vfs, target->spot.parent, target->spot.name, record.number, time); !r) return std::unexpected(r.error());
  }
  // The error is returned even though the shortened file is now in place.
  if (failure) return std::unexpected(*failure);
  return record.number;
}

// Reads the whole file and writes it back with the bytes added, so it needs read access as well as
// write access, and the total must fit the write ceiling.
FsValue<std::uint64_t> vfs_append_file(Vfs& vfs, std::string_view base, std::string_view path, std::span<const std::uint8_t> bytes,
                                       std::uint64_t time) {
  auto old = vfs_read_file(vfs, base, path);
  Bytes content;
  // Only a file that doesn't exist counts as empty. Any other read error must stop here, or the
  // write would replace the file with the new bytes alone.
  if (old) {
    content = std::move(*old);
  } else if (old.error().kind != FsErrorKind::NotFound) {
    return std::unexpected(old.error());
  }
  content.insert(content.end(), bytes.begin(), bytes.end());
  return vfs_write_file(vfs, base, path, content, time);
}

// Builds the new content under a fresh node number and then points the folder entry at it. Until
// the entry is stored the old file is untouched, so a failure before then leaves it readable as it
// was.
FsValue<std::uint64_t> vfs_replace_file(Vfs& vfs, std::string_view base, std::string_view path, std::span<const std::uint8_t> bytes,
                                        std::uint64_t time) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 3); !r) return std::unexpected(r.error());
  const std::vector<std::string> components = joined_components(base, path);
  if (bytes.size() > write_ceiling) return std::unexpected(path_error(FsErrorKind::TooLarge, components_path(components)));
  // Can't loop back here, because vfs_write_file finishes a /net path before it looks for large
  // files.
  if (!components.empty() && components[0] == "net") return vfs_write_file(vfs, base, path, bytes, time);
  auto target = write_target(vfs, base, path);
  if (!target) return std::unexpected(target.error());
  auto n = vfs_next_node_number(vfs);
  if (!n) return std::unexpected(n.error());
  NodeRecord record{*n, NodeKind::File, 0644, time, bytes.size(), target->spot.parent, vfs_identity_name(vfs)};
  // The new node stands in for the old one, so it takes over the owner and mode; otherwise a
  // rewrite would hand the file to whoever wrote it.
  if (target->existing) {
    record.owner = target->existing->owner;
    record.mode = target->existing->mode;
  }
  // A fresh number has no old blocks, hence the 0.
  if (auto r = vfs_store_blocks(vfs, *n, bytes, 0); !r) {
    vfs_discard_node(vfs, *n, bytes.size());
    return std::unexpected(r.error().error);
  }
  if (auto r = vfs_store_node(vfs, record); !r) {
    vfs_discard_node(vfs, *n, bytes.size());
    return std::unexpected(r.error());
  }
  const std::uint64_t parent = target->spot.parent;
  // Makes sure the listing is loaded before it is indexed below, where operator[] on an absent
  // folder would quietly create an empty one.
  if (auto l = vfs_load_listing(vfs, parent); !l) return std::unexpected(l.error());
  // The listing changes in memory before it is stored, so a failed store has to put back the old
  // number, or take the name out if it was new.
  vfs.listings[parent][target->spot.name] = *n;
  const EntryChange change{target->spot.name, *n, true};
  if (auto r = vfs_update_listing(vfs, parent, std::span(&change, 1)); !r) {
    if (target->existing) {
      vfs.listings[parent][target->spot.name] = target->existing->number;
    } else {
      vfs.listings[parent].erase(target->spot.name);
    }
    vfs_discard_node(vfs, *n, bytes.size());
    return std::unexpected(r.error());
  }
  vfs.records[*n] = record;
  content_cache_put(vfs, *n, Bytes(bytes.begin(), bytes.end()));
  // The folder's time is best effort: the new file is already in place, so a failure here doesn't
  // fail the write.
  if (auto folder = vfs_node_record(vfs, parent)) {
    folder->mtime = time;
    vfs.records[parent] = *folder;
    (void)vfs_store_node(vfs, *folder);
  }
  // Last, when no entry names the old node any more. The result is ignored because the replacement
  // has already succeeded.
  if (target->existing) (void)vfs_free_file(vfs, *target->existing);
  return *n;
}

// Sets a file's length in either direction, creating the file if it doesn't exist. Growing is
// handed to vfs_write_at; shrinking stores the new size first and then cuts the blocks.
FsResult vfs_truncate(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t length, std::uint64_t time) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 3); !r) return r;
  const std::string joined = vfs_join_path(base, path);
  if (length > write_ceiling) return std::unexpected(path_error(FsErrorKind::TooLarge, joined));
  if (vfs_is_net_or_bin("/", joined)) return std::unexpected(path_error(FsErrorKind::ReadOnly, joined));
  if (!vfs_exists(vfs, "/", joined)) {
    if (auto made = vfs_write_file(vfs, "/", joined, {}, time); !made) return std::unexpected(made.error());
  }
  auto record = vfs_file_record(vfs, "/", joined);
  if (!record) return std::unexpected(record.error());
  if (record->size > write_ceiling) return std::unexpected(path_error(FsErrorKind::TooLarge, joined));
  // Also covers a file just created for length 0. The modification time stays as it was.
  if (record->size == length) return {};
  // An empty write at the new length makes vfs_write_at fill everything from the old end with
  // zeros.
  if (length > record->size) return vfs_write_at(vfs, "/", joined, length, {}, time, write_ceiling);
  const std::uint64_t n = record->number;
  block_cache_forget(vfs, n);
  // The record with the new size goes first. A failure after it leaves at
  // worst bytes past the recorded end, which no read returns and no later
  // write copies; the other order could leave a record naming blocks
  // already cut or deleted, which makes the whole file unreadable.
  NodeRecord updated = *record;
  updated.size = length;
  updated.mtime = time;
  if (auto r = vfs_store_node(vfs, updated); !r) return r;
  vfs.records[n] = updated;
  // The offset equals the new size, so no bytes are copied and only the cached tail is cut.
  content_cache_patch(vfs, n, length, {}, length);
  FsResult result;
  // A length that is a multiple of the block size ends on a whole block and needs no trimming.
  // With a block size of B, 2B + 10 keeps 10 bytes of block 2.
  if (length % block_size != 0) {
    const std::uint64_t last = length / block_size;
    auto block = vfs_load_block(vfs, n, last);
    const std::uint64_t keep = length - last * block_size;
    // Kept for the end rather than returned, so the blocks past the new end are still deleted.
    if (!block) {
      result = std::unexpected(block.error());
    } else if (block->size() > keep) {
      block->resize(keep);
      result = disk_set(vfs, block_key(n, last), *block);
    }
  }
  for (std::uint64_t k = block_count(length); k < block_count(record->size); ++k) {
    // Stops at the first block that can't be deleted, but an earlier error from the last block is
    // the one reported.
    if (auto r = disk_remove(vfs, block_key(n, k)); !r) return result ? r : result;
  }
  return result;
}

// Answers fewer bytes than asked when the range runs past the end, and none when it starts there;
// neither is an error.
FsValue<Bytes> vfs_read_at(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t offset, std::uint32_t length) {
  assert_owner(vfs);
  if (auto r = vfs_check_access(vfs, base, path, 2); !r) return std::unexpected(r.error());
  const std::string joined = vfs_join_path(base, path);
  auto n = vfs_lookup(vfs, "/", joined);
  if (!n) return std::unexpected(n.error());
  // Numbers from net_node up have no record to give a size, so the whole content is fetched and
  // the range cut from it.
  if (*n >= net_node) {
    auto whole = vfs_read_node(vfs, *n, joined);
    if (!whole) return whole;
    const std::uint64_t size = whole->size();
    const std::uint64_t from = std::min(offset, size);
    const std::uint64_t to = std::min(size, from + length);
    return Bytes(whole->begin() + static_cast<std::ptrdiff_t>(from), whole->begin() + static_cast<std::ptrdiff_t>(to));
  }
  auto record = vfs_file_record(vfs, "/", joined);
  if (!record) return std::unexpected(record.error());
  // Past this line offset is below the size and length isn't 0, so end is at least 1 and end - 1
  // can't wrap.
  if (offset >= record->size || length == 0) return Bytes{};
  const std::uint64_t end = std::min(record->size, offset + length);
  // A cached whole file answers without the disk. When there is none, only the blocks in range are
  // read, and the content cache is left alone because a part must not pass for the whole.
  if (auto it = vfs.contents.find(*n); it != vfs.contents.end()) {
    const std::uint64_t cached = it->second.size();
    const std::uint64_t from = std::min(cached, offset);
    const std::uint64_t to = std::min(cached, end);
    Bytes out(it->second.begin() + static_cast<std::ptrdiff_t>(from), it->second.begin() + static_cast<std::ptrdiff_t>(to));
    content_cache_touch(vfs, *n);
    return out;
  }
  Bytes out;
  // With a block size of B, two bytes at offset B - 1 touch blocks 0 and 1 and take one byte from
  // each.
  for (std::uint64_t k = offset / block_size; k <= (end - 1) / block_size; ++k) {
    auto block = block_cache_get(vfs, *n, k);
    if (!block) return std::unexpected(block.error());
    const std::uint64_t start = k * block_size;
    const std::uint64_t from = std::max(offset, start) - start;
    // Bounded by the block's real length, as a stored block may be shorter than block_size.
    const std::uint64_t to = std::min<std::uint64_t>(end - start, block->size());
    if (to > from) out.insert(out.end(), block->begin() + static_cast<std::ptrdiff_t>(from), block->begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

// Reads a whole file by its record, from the content cache if it can. On a miss it goes to the
// disk directly, so a long file doesn't push everything out of the small block cache. Access must
// already have been checked.
FsValue<Bytes> vfs_read_content(Vfs& vfs, const NodeRecord& record) {
  const std::uint64_t n = record.number;
  if (auto it = vfs.contents.find(n); it != vfs.contents.end()) {
    Bytes copy = it->second;
    content_cache_touch(vfs, n);
    return copy;
  }
  Bytes content;
  // The cap keeps a record with a huge size from reserving that much memory before a single block
  // is read.
  content.reserve(std::min(record.size, write_ceiling));
  std::optional<std::uint64_t> missing;
  for (std::uint64_t k = 0; k < block_count(record.size); ++k) {
    auto value = disk_get_capped(vfs, block_key(n, k), block_size);
    if (!value) return std::unexpected(value.error());
    if (!*value) {
      // Only the first gap is remembered and the loop goes on, so a read error in a later block is
      // returned ahead of the lost chunk.
      if (!missing) missing = k;
      continue;
    }
    content.insert(content.end(), (*value)->begin(), (*value)->end());
  }
  if (missing) return std::unexpected(FsError::io("file " + std::to_string(n) + " lost chunk " + std::to_string(*missing)));
  // An interrupted truncation can leave bytes past the recorded end; they are cut before the
  // content is cached or returned.
  if (content.size() > record.size) content.resize(record.size);
  content_cache_put(vfs, n, content);
  return content;
}

// Answers a record only for a local file: /net numbers are refused as read-only and folders as
// directories. It makes no access check, so callers run vfs_resolve first.
FsValue<NodeRecord> vfs_file_record(Vfs& vfs, std::string_view base, std::string_view path) {
  const std::string joined = vfs_join_path(base, path);
  auto n = vfs_lookup(vfs, "/", joined);
  if (!n) return std::unexpected(n.error());
  if (*n >= net_node) return std::unexpected(path_error(FsErrorKind::ReadOnly, joined));
  auto record = vfs_node_record(vfs, *n);
  if (!record) return record;
  if (record->kind == NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::IsADirectory, joined));
  return record;
}

// Any lookup error gives false, not just not-found. Code that must tell them apart does its own
// lookup, as vfs_make_dirs does.
bool vfs_exists(Vfs& vfs, std::string_view base, std::string_view path) { return vfs_lookup(vfs, base, path).has_value(); }

// Walks down from the root, making each folder that isn't there, and answers the number of the
// last one; an empty path gives the root. Folders made before a failure stay.
FsValue<std::uint64_t> vfs_make_dirs(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 4); !r) return std::unexpected(r.error());
  const std::vector<std::string> components = joined_components(base, path);
  if (!components.empty() && components[0] == "net") {
    if (components.size() == 1) return net_node;
    const auto net = net_path_split(components);
    if (components.size() == 2) return vfs_lookup(vfs, "/", components_path(components));
    // A path ending in a slash, with no bytes, stands for a folder here; vfs_remove_dir uses the
    // same form to delete one.
    return net_put(vfs, net->machine, net->path + "/", {});
  }
  std::uint64_t current = root_node;
  std::vector<std::string> prefix;
  for (const std::string& component : components) {
    prefix.push_back(component);
    const std::string at = components_path(prefix);
    auto found = vfs_lookup(vfs, "/", at);
    if (found) {
      auto record = vfs_node_by_id(vfs, *found);
      if (!record) return std::unexpected(record.error());
      if (record->kind != NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::NotADirectory, at));
      current = *found;
    } else if (found.error().kind == FsErrorKind::NotFound) {
      auto made = vfs_make_folder(vfs, "/", at, time);
      if (!made) return made;
      current = *made;
    } else {
      return std::unexpected(found.error());
    }
  }
  return current;
}

namespace {

// Holds both halves of a removal: where the entry is, and the record that says what to free. The
// record is read before the entry goes, because afterwards no path leads to the node.
struct Removal {
  CreateSpot spot;
  NodeRecord record;
};

// Finds the entry and its record but accepts files and folders alike; each caller refuses the kind
// it doesn't remove.
FsValue<Removal> removal_target(Vfs& vfs, std::string_view base, std::string_view path) {
  auto spot = vfs_split_for_create(vfs, base, path);
  if (!spot) return std::unexpected(spot.error());
  auto listing = vfs_load_listing(vfs, spot->parent);
  if (!listing) return std::unexpected(listing.error());
  const auto it = (*listing)->find(spot->name);
  if (it == (*listing)->end()) return std::unexpected(path_error(FsErrorKind::NotFound, spot->joined));
  auto record = vfs_node_record(vfs, it->second);
  if (!record) return std::unexpected(record.error());
  return Removal{std::move(*spot), *record};
}

}  // namespace

FsResult vfs_remove_file(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 4); !r) return r;
  const std::vector<std::string> components = joined_components(base, path);
  if (!components.empty() && components[0] == "net") {
    if (components.size() == 1) return std::unexpected(path_error(FsErrorKind::ReadOnly, "/net"));
    const auto net = net_path_split(components);
    return net_delete(vfs, net->machine, net->path, false);
  }
  auto target = removal_target(vfs, base, path);
  if (!target) return std::unexpected(target.error());
  if (target->record.kind == NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::IsADirectory, target->spot.joined));
  // A large file joins the freeing set before its entry goes, so a stop between the two can't
  // leave blocks that nothing refers to. The second add in vfs_free_file finds it there and does
  // nothing.
  if (vfs_is_large_file(target->record)) {
    if (auto r = vfs_add_to_freeing(vfs, target->record.number); !r) return r;
  }
  if (auto r = vfs_remove_entry(vfs, target->spot.parent, target->spot.name, time); !r) return r;
  // Freed only after the entry is gone, so no name is left pointing at deleted blocks.
  return vfs_free_file(vfs, target->record);
}

FsResult vfs_remove_dir(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 4); !r) return r;
  const std::vector<std::string> components = joined_components(base, path);
  if (!components.empty() && components[0] == "net") {
    if (components.size() == 1) return std::unexpected(path_error(FsErrorKind::ReadOnly, "/net"));
    const auto net = net_path_split(components);
    // Extra slashes are trimmed so that exactly one is added back: "/data//" is sent as "/data/".
    std::string far = net->path;
    while (far.size() > 1 && far.back() == '/') far.pop_back();
    return net_delete(vfs, net->machine, far + "/", false);
  }
  auto target = removal_target(vfs, base, path);
  if (!target) return std::unexpected(target.error());
  if (target->record.kind != NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::NotADirectory, target->spot.joined));
  auto listing = vfs_load_listing(vfs, target->record.number);
  if (!listing) return std::unexpected(listing.error());
  // Only an empty folder is removed; nothing here descends into what it holds.
  if (!(*listing)->empty()) return std::unexpected(path_error(FsErrorKind::NotEmpty, target->spot.joined));
  if (auto r = vfs_remove_entry(vfs, target->spot.parent, target->spot.name, time); !r) return r;
  return vfs_free_folder(vfs, target->record.number);
}

// A large file is only put in the freeing set, while a smaller one has its blocks deleted here.
// The memory copies are dropped in both cases, even after a failure.
FsResult vfs_free_file(Vfs& vfs, const NodeRecord& record) {
  const std::uint64_t n = record.number;
  FsResult result;
  if (vfs_is_large_file(record)) {
    result = vfs_add_to_freeing(vfs, n);
  } else {
    // Stops at the first failure, which also keeps the record. It goes last because its size says
    // how many blocks there are to delete.
    for (std::uint64_t k = 0; k < block_count(record.size) && result; ++k) result = disk_remove(vfs, block_key(n, k));
    if (result) result = disk_remove(vfs, record_key(n));
  }
  vfs.records.erase(n);
  block_cache_forget(vfs, n);
  content_cache_forget(vfs, n);
  return result;
}

FsResult vfs_free_folder(Vfs& vfs, std::uint64_t node) {
  // A folder already in the freeing set is left to that set, so nothing is deleted here. If the
  // set can't be read, the folder is deleted as usual.
  if (auto set = vfs_freeing_set(vfs); set && set->contains(node)) return {};
  FsResult result = disk_remove(vfs, listing_key(node));
  // The record is deleted only when the listing went, while the memory copies below are dropped
  // whatever the result.
  if (result) result = disk_remove(vfs, record_key(node));
  vfs.listings.erase(node);
  vfs.records.erase(node);
  vfs_forget_listing(vfs, node);
  return result;
}

}  // namespace tazuri_kernel
