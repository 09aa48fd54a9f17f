// Content blocks through the four-block cache, whole contents in the 8 MiB
// cache, the ranged write, whole-file reads with their access check, and
// the freeing set the machine's kernel empties.
#include <tazuri_kernel/vfs.hpp>

#include <algorithm>
#include <cstring>

#include <tazuri_kernel/ice.hpp>

#include "vfs_internal.hpp"

namespace tazuri_kernel {

using namespace vfs_detail;

// Goes to the disk without looking in the block cache. An absent value is an I/O error and not an
// empty block, because callers ask only for blocks inside the recorded size.
FsValue<Bytes> vfs_load_block(Vfs& vfs, std::uint64_t node, std::uint64_t index) {
  // A block longer than its place is damage; refusing it keeps a hostile
  // value from being copied and cached.
  auto value = disk_get_capped(vfs, block_key(node, index), block_size);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(FsError::io("file " + std::to_string(node) + " lost chunk " + std::to_string(index)));
  return std::move(**value);
}

// The back of the queue is the block used last, so a hit moves there and eviction takes from the
// front. The caller gets a copy and may change it without touching the cache.
FsValue<Bytes> block_cache_get(Vfs& vfs, std::uint64_t node, std::uint64_t index) {
  for (auto it = vfs.blocks.begin(); it != vfs.blocks.end(); ++it) {
    if (it->node == node && it->index == index) {
      // Moved out before the erase, which destroys the element and invalidates the iterator.
      Vfs::CachedBlock hit = std::move(*it);
      vfs.blocks.erase(it);
      vfs.blocks.push_back(std::move(hit));
      return vfs.blocks.back().bytes;
    }
  }
  auto block = vfs_load_block(vfs, node, index);
  if (!block) return block;
  block_cache_put(vfs, node, index, *block);
  return block;
}

// Any older copy of the same block goes first. That keeps one entry per block and stops a rewrite
// from pushing out an unrelated block when the cache is full.
void block_cache_put(Vfs& vfs, std::uint64_t node, std::uint64_t index, Bytes bytes) {
  std::erase_if(vfs.blocks, [&](const Vfs::CachedBlock& b) { return b.node == node && b.index == index; });
  if (vfs.blocks.size() == block_cache_entries) vfs.blocks.pop_front();
  vfs.blocks.push_back(Vfs::CachedBlock{node, index, std::move(bytes)});
}

// Drops every cached block of the node along with what mapped_forget keeps for it, so the two
// can't disagree after the content changes.
void block_cache_forget(Vfs& vfs, std::uint64_t node) {
  std::erase_if(vfs.blocks, [&](const Vfs::CachedBlock& b) { return b.node == node; });
  mapped_forget(vfs, node);
}

namespace {

// Evicts from the least recently used end until the total fits the budget, but leaves the last
// queue entry alone. That one fits by itself, because larger contents are refused on the way in.
void evict_contents(Vfs& vfs) {
  while (vfs.contents_total > content_cache_budget && vfs.contents_queue.size() >= 2) {
    const std::uint64_t front = vfs.contents_queue.front();
    vfs.contents_queue.pop_front();
    if (auto it = vfs.contents.find(front); it != vfs.contents.end()) {
      vfs.contents_total -= it->second.size();
      vfs.contents.erase(it);
    }
  }
}

}  // namespace

// Moves the node to the recently used end. Callers do this only for a node whose content is in the
// cache, which keeps queue and map in step.
void content_cache_touch(Vfs& vfs, std::uint64_t node) {
  if (auto it = std::ranges::find(vfs.contents_queue, node); it != vfs.contents_queue.end()) vfs.contents_queue.erase(it);
  vfs.contents_queue.push_back(node);
}

// The size is subtracted before the erase, so contents_total stays the sum of what the map holds.
void content_cache_forget(Vfs& vfs, std::uint64_t node) {
  if (auto it = vfs.contents.find(node); it != vfs.contents.end()) {
    vfs.contents_total -= it->second.size();
    vfs.contents.erase(it);
  }
  if (auto it = std::ranges::find(vfs.contents_queue, node); it != vfs.contents_queue.end()) vfs.contents_queue.erase(it);
}

// Empty or over-budget content isn't cached, but the old entry must still go, or later reads would
// return the previous content.
void content_cache_put(Vfs& vfs, std::uint64_t node, Bytes content) {
  if (content.empty() || content.size() > content_cache_budget) {
    content_cache_forget(vfs, node);
    return;
  }
  // A replaced entry gives back its old size first; otherwise the total would count the node
  // twice.
  if (auto it = vfs.contents.find(node); it != vfs.contents.end()) vfs.contents_total -= it->second.size();
  vfs.contents_total += content.size();
  vfs.contents[node] = std::move(content);
  content_cache_touch(vfs, node);
  evict_contents(vfs);
}

// Repeats a finished disk write on the cached copy, so the file needn't be read again. A file that
// isn't cached stays uncached, since the patch alone is not its whole content.
void content_cache_patch(Vfs& vfs, std::uint64_t node, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                         std::uint64_t new_size) {
  if (new_size > content_cache_budget) {
    content_cache_forget(vfs, node);
    return;
  }
  auto it = vfs.contents.find(node);
  if (it == vfs.contents.end()) return;
  const std::size_t old_length = it->second.size();
  // Growing fills the gap with zeros: 10 bytes patched with 4 at offset 20 become 24, with zeros
  // at 10 to 19. Shrinking cuts the tail, which is all vfs_truncate needs.
  it->second.resize(new_size, 0);
  if (new_size > offset) {
    const std::size_t n = std::min<std::uint64_t>(new_size - offset, bytes.size());
    std::memcpy(it->second.data() + offset, bytes.data(), n);
  }
  // The comparison keeps the unsigned subtraction from wrapping below zero.
  vfs.contents_total = (vfs.contents_total >= old_length ? vfs.contents_total - old_length : 0) + new_size;
  content_cache_touch(vfs, node);
  evict_contents(vfs);
}

// Rewrites only the blocks the range touches, then stores the record, then updates the caches. If
// a block fails partway, the blocks before it are kept, the size is set to match them, and the
// error is still returned.
FsResult vfs_write_at(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes, std::uint64_t time, std::uint64_t max_size) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 3); !r) return r;
  const std::string joined = vfs_join_path(base, path);
  const std::uint64_t length = bytes.size();
  // The first comparison has to come first: it rules out a sum that wraps past 64 bits and would
  // look small in the second.
  if (offset > UINT64_MAX - length || offset + length > std::min(max_size, max_node_size)) {
    return std::unexpected(path_error(FsErrorKind::TooLarge, joined));
  }
  if (vfs_is_net_or_bin("/", joined)) return std::unexpected(path_error(FsErrorKind::ReadOnly, joined));
  // The file is created only after the size and place checks, so a refused write leaves no empty
  // file behind.
  if (!vfs_exists(vfs, "/", joined)) {
    if (auto made = vfs_write_file(vfs, "/", joined, {}, time); !made) return std::unexpected(made.error());
  }
  auto record = vfs_file_record(vfs, "/", joined);
  if (!record) return std::unexpected(record.error());
  const std::uint64_t n = record->number;
  const std::uint64_t m = record->size;
  const std::uint64_t old_blocks = block_count(m);
  const std::uint64_t end = offset + length;
  // An empty write inside the file changes nothing, not even the time. An empty write past the end
  // goes on and lengthens the file. Either way end is at least 1 from here, so end - 1 can't wrap.
  if (length == 0 && end <= m) return {};

  const std::uint64_t s0 = std::max(m, end);
  std::optional<FsError> failure;
  std::uint64_t written_end = end;
  // Starts at the old end when the write lies beyond it, so every block of the gap gets stored.
  // With a block size of B, a file of B/2 bytes written at 3B starts at block 0 and fills blocks 1
  // and 2 with zeros.
  for (std::uint64_t k = std::min(offset, m) / block_size; k <= (end - 1) / block_size; ++k) {
    const std::uint64_t start = k * block_size;
    Bytes buffer(std::min(start + block_size, s0) - start, 0);
    // Having k below old_blocks also means start is below m, so m - start further down can't wrap.
    if (k < old_blocks) {
      auto old = block_cache_get(vfs, n, k);
      if (!old) return std::unexpected(old.error());
      // Only bytes inside the recorded size are content: a block may hold
      // more after an interrupted truncation, and those bytes must read
      // back as the zeros of the gap, never as what was cut away.
      const std::uint64_t inside = std::min<std::uint64_t>(m - start, block_size);
      std::memcpy(buffer.data(), old->data(), std::min<std::uint64_t>({buffer.size(), old->size(), inside}));
    }
    const std::uint64_t from = std::max(offset, start);
    const std::uint64_t to = std::min(end, start + buffer.size());
    // A block wholly inside the gap has no overlap with the new bytes and keeps its zeros.
    if (to > from) std::memcpy(buffer.data() + (from - start), bytes.data() + (from - offset), to - from);
    if (auto r = disk_set(vfs, block_key(n, k), buffer); !r) {
      failure = r.error();
      block_cache_forget(vfs, n);
      // Everything before this block reached the disk, so the write counts as ending here.
      written_end = start;
      break;
    }
    block_cache_put(vfs, n, k, std::move(buffer));
    mapped_forget(vfs, n);
  }
  // A failure inside the old content keeps the old size, while one past it shortens the growth to
  // the blocks that were stored.
  const std::uint64_t new_size = std::max(m, written_end);
  if (failure) {
    const std::uint64_t last = std::max(old_blocks == 0 ? 0 : old_blocks - 1, (end - 1) / block_size);
    // Removes whatever lies past the size about to be recorded, up to the last block either the
    // old file or this write could have.
    for (std::uint64_t k = block_count(new_size); k <= last; ++k) (void)disk_remove(vfs, block_key(n, k));
  }
  NodeRecord updated = *record;
  updated.size = new_size;
  updated.mtime = time;
  if (auto r = vfs_store_node(vfs, updated); !r) {
    // The record still gives the old size: blocks this write made past its
    // end would be described by nothing and never deleted, so they go.
    for (std::uint64_t k = old_blocks; k < block_count(written_end); ++k) (void)disk_remove(vfs, block_key(n, k));
    // Memory is cleared too, so the next access reads the old record from the disk and not a size
    // that was never stored.
    vfs.records.erase(n);
    block_cache_forget(vfs, n);
    content_cache_forget(vfs, n);
    return r;
  }
  vfs.records[n] = updated;
  if (!failure) {
    content_cache_patch(vfs, n, offset, bytes, new_size);
    return {};
  }
  block_cache_forget(vfs, n);
  content_cache_forget(vfs, n);
  return std::unexpected(*failure);
}

// The access check runs before the lookup, so a refusal is returned ahead of a not-found error.
FsValue<Bytes> vfs_read_file(Vfs& vfs, std::string_view base, std::string_view path) {
  assert_owner(vfs);
  if (auto r = vfs_check_access(vfs, base, path, 2); !r) return std::unexpected(r.error());
  auto n = vfs_lookup(vfs, base, path);
  if (!n) return std::unexpected(n.error());
  return vfs_read_node(vfs, *n, vfs_join_path(base, path));
}

// A chain acting for the machine skips both checks. For others ice_check_read runs only for mode
// 2, and only once vfs_resolve has allowed the access.
FsResult vfs_check_access(Vfs& vfs, std::string_view base, std::string_view path, int mode) {
  if (vfs.chain.acts_for_machine()) return {};
  if (auto r = vfs_resolve(vfs, base, path, mode); !r) return r;
  if (mode == 2) ice_check_read(vfs, vfs_join_path(base, path));
  return {};
}

// Undoes a node that no folder entry names. Deletions are tried for every block the size allows,
// and their results are ignored because the caller already has an error to return.
void vfs_discard_node(Vfs& vfs, std::uint64_t node, std::uint64_t size) {
  for (std::uint64_t k = 0; k < block_count(size); ++k) (void)disk_remove(vfs, block_key(node, k));
  (void)disk_remove(vfs, record_key(node));
  vfs.records.erase(node);
  block_cache_forget(vfs, node);
  content_cache_forget(vfs, node);
}

// Adding a node twice is harmless, as the second call returns without writing. If the set can't be
// stored, the node is taken out again so memory matches the disk.
FsResult vfs_add_to_freeing(Vfs& vfs, std::uint64_t node) {
  auto set = vfs_freeing_set(vfs);
  if (!set) return std::unexpected(set.error());
  if (!vfs.freeing->insert(node).second) return {};
  if (auto r = vfs_store_freeing(vfs); !r) {
    vfs.freeing->erase(node);
    return r;
  }
  return {};
}

// Rewrites the whole set as decimal numbers, one to a line, so 7 and 12 take two lines. An empty
// set is stored as no key at all.
FsResult vfs_store_freeing(Vfs& vfs) {
  auto set = vfs_freeing_set(vfs);
  if (!set) return std::unexpected(set.error());
  if (set->empty()) return disk_remove(vfs, "fs.freeing");
  std::string text;
  for (std::uint64_t n : *set) text += std::to_string(n) + "\n";
  return disk_set(vfs, "fs.freeing", bytes_of(text));
}

}  // namespace tazuri_kernel
