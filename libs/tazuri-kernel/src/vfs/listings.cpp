// Folder listings: loading and saving them whole, patching the one stored
// last through its line index, making a folder and listing one.
#include <tazuri_kernel/vfs.hpp>

#include <algorithm>

#include "vfs_internal.hpp"

namespace tazuri_kernel {

using namespace vfs_detail;

// Keeps each folder's names and node numbers in two forms, a map in vfs.listings and tab-separated
// text on disk. vfs_load_listing fills the map; adding or removing an entry changes the map first
// and then passes the change to vfs_update_listing, which patches the text held in
// vfs.last_listing or else writes out the whole map. Only one folder's text is held at a time, and
// vfs_store_listing sets or clears it. A folder's map must be loaded or seeded before it is saved.
Listing decode_listing(std::span<const std::uint8_t> value) {
  Listing listing;
  for (const std::string& line : disk_lines(value)) {
    const std::size_t tab = line.find('\t');
    // Skipping lines without a tab is what lets vfs_update_listing blank out an entry with line
    // feeds instead of closing the gap.
    if (tab == std::string::npos) continue;
    const std::string_view number = std::string_view(line).substr(tab + 1);
    if (number.starts_with('-') || number.starts_with("+-")) continue;
    const auto n = parse_decimal(number);
    if (!n) continue;
    listing.insert_or_assign(line.substr(0, tab), *n);
  }
  return listing;
}

// The pointer leads into vfs.listings, so it is good only while that folder's entry stays there. A
// folder with nothing stored gets an empty listing cached; a failed read caches nothing, so the
// next call tries again.
FsValue<const Listing*> vfs_load_listing(Vfs& vfs, std::uint64_t folder) {
  assert_owner(vfs);
  if (auto it = vfs.listings.find(folder); it != vfs.listings.end()) return &it->second;
  auto value = disk_get_capped(vfs, listing_key(folder), listing_ceiling);
  if (!value) return std::unexpected(value.error());
  return &(vfs.listings[folder] = *value ? decode_listing(**value) : Listing{});
}

FsResult vfs_save_listing(Vfs& vfs, std::uint64_t folder) {
  // Indexing creates an empty listing when none is cached, so saving a folder that was never
  // loaded would store it as empty.
  const Listing& listing = vfs.listings[folder];
  std::string text;
  for (const auto& [name, number] : listing) folder_line_append(text, name, number);
  std::optional<LineIndex> index;
  if (text.size() >= line_index_floor) {
    index.emplace();
    std::size_t offset = 0;
    for (const auto& [name, number] : listing) {
      // The 2 covers the tab and the line feed: "notes" with number 42 takes 5 + 2 + 2 = 9 bytes,
      // so the next line starts 9 further on. The lengths must match what folder_line_append
      // writes, or a later patch would blank part of a neighbouring line.
      const std::size_t length = name.size() + std::to_string(number).size() + 2;
      (*index)[name] = LineSpan{offset, length};
      offset += length;
    }
  }
  return vfs_store_listing(vfs, folder, std::move(text), std::move(index), 0);
}

// Holds on to the text and index only once the write has worked. A failure clears
// vfs.last_listing, so the next change rewrites the folder from its map. blanked counts the bytes
// in text that patches have turned into line feeds.
FsResult vfs_store_listing(Vfs& vfs, std::uint64_t folder, std::string text, std::optional<LineIndex> index, std::size_t blanked) {
  if (text.size() > listing_ceiling) {
    vfs.last_listing.reset();
    auto path = vfs_path_of(vfs, folder);
    return std::unexpected(FsError::io((path ? *path : std::string("this folder")) + std::string(folder_full_suffix)));
  }
  if (auto r = disk_set(vfs, listing_key(folder), bytes_of(text)); !r) {
    vfs.last_listing.reset();
    return r;
  }
  vfs.last_listing = LastListing{folder, std::move(text), index ? std::move(*index) : LineIndex{}, blanked};
  return {};
}

// The changes must already be in vfs.listings, because the fallback ignores them and writes that
// map.
FsResult vfs_update_listing(Vfs& vfs, std::uint64_t folder, std::span<const EntryChange> changes) {
  std::optional<LastListing> last = std::move(vfs.last_listing);
  // Moving from an optional leaves it engaged with a moved-from value, hence the reset;
  // vfs_store_listing fills it again on success.
  vfs.last_listing.reset();
  if (last && last->folder == folder && last->text.size() >= line_index_floor && !last->index.empty()) {
    for (const EntryChange& change : changes) {
      if (auto it = last->index.find(change.name); it != last->index.end()) {
        // Overwriting the line in place keeps the offsets of the other lines valid. A changed
        // number blanks the old line and puts a new one at the end.
        std::fill_n(last->text.begin() + static_cast<std::ptrdiff_t>(it->second.offset), it->second.length, '\n');
        last->blanked += it->second.length;
        last->index.erase(it);
      }
      if (change.add) {
        const std::size_t offset = last->text.size();
        folder_line_append(last->text, change.name, change.number);
        last->index[change.name] = LineSpan{offset, last->text.size() - offset};
      }
    }
    const std::size_t length = last->text.size();
    // A full rewrite drops the blank bytes. It happens once they pass half the text (of 1000
    // bytes, 501 do and 500 do not), or when the text is over the ceiling and losing them might
    // bring it back under.
    if (last->blanked > length / 2 || (length > listing_ceiling && last->blanked != 0)) return vfs_save_listing(vfs, folder);
    return vfs_store_listing(vfs, folder, std::move(last->text), std::move(last->index), last->blanked);
  }
  return vfs_save_listing(vfs, folder);
}

namespace {

FsResult touch_folder(Vfs& vfs, std::uint64_t folder, std::uint64_t time) {
  auto record = vfs_node_record(vfs, folder);
  if (!record) return std::unexpected(record.error());
  record->mtime = time;
  vfs.records[folder] = *record;
  return vfs_store_node(vfs, *record);
}

}  // namespace

FsResult vfs_add_entry(Vfs& vfs, std::uint64_t folder, std::string_view name, std::uint64_t node, std::uint64_t time) {
  assert_owner(vfs);
  if (auto l = vfs_load_listing(vfs, folder); !l) return std::unexpected(l.error());
  vfs.listings[folder][std::string(name)] = node;
  const EntryChange change{std::string(name), node, true};
  if (auto r = vfs_update_listing(vfs, folder, std::span(&change, 1)); !r) {
    // The map was changed ahead of the store because a full rewrite reads it, so a failed store
    // has to take the name out again.
    vfs.listings[folder].erase(std::string(name));
    return r;
  }
  return touch_folder(vfs, folder, time);
}

// Removing a name that is not there is no error: the listing is still stored and the folder's time
// still moves.
FsResult vfs_remove_entry(Vfs& vfs, std::uint64_t folder, std::string_view name, std::uint64_t time) {
  assert_owner(vfs);
  if (auto l = vfs_load_listing(vfs, folder); !l) return std::unexpected(l.error());
  Listing& listing = vfs.listings[folder];
  std::optional<std::uint64_t> was;
  if (auto it = listing.find(std::string(name)); it != listing.end()) {
    was = it->second;
    listing.erase(it);
  }
  const EntryChange change{std::string(name), 0, false};
  if (auto r = vfs_update_listing(vfs, folder, std::span(&change, 1)); !r) {
    if (was) vfs.listings[folder][std::string(name)] = *was;
    return r;
  }
  return touch_folder(vfs, folder, time);
}

void vfs_forget_listing(Vfs& vfs, std::uint64_t folder) {
  if (vfs.last_listing && vfs.last_listing->folder == folder) vfs.last_listing.reset();
}

FsValue<std::uint64_t> vfs_make_folder(Vfs& vfs, std::string_view base, std::string_view path, std::uint64_t time) {
  assert_owner(vfs);
  if (auto r = vfs_resolve(vfs, base, path, 4); !r) return std::unexpected(r.error());
  const std::vector<std::string> components = joined_components(base, path);
  const std::string joined = components_path(components);
  if (!components.empty() && components[0] == "net") {
    if (components.size() == 1) return std::unexpected(path_error(FsErrorKind::ReadOnly, "/net"));
    const auto net = net_path_split(components);
    if (!net) return std::unexpected(path_error(FsErrorKind::NotFound, joined));
    return net_put(vfs, net->machine, net->path + "/", {});
  }
  if (components.size() > max_folder_depth) return std::unexpected(path_error(FsErrorKind::TooDeep, joined));
  auto spot = vfs_split_for_create(vfs, base, path);
  if (!spot) return std::unexpected(spot.error());
  auto listing = vfs_load_listing(vfs, spot->parent);
  if (!listing) return std::unexpected(listing.error());
  if ((*listing)->contains(spot->name)) return std::unexpected(path_error(FsErrorKind::Exists, joined));
  auto n = vfs_next_node_number(vfs);
  if (!n) return std::unexpected(n.error());
  const NodeRecord record{*n, NodeKind::Folder, 0755, time, 0, spot->parent, vfs_identity_name(vfs)};
  vfs.records[*n] = record;
  // vfs_save_listing writes from this map, so it is seeded first. That save also puts the new
  // folder in vfs.last_listing, so adding the entry below rewrites the parent's listing whole.
  vfs.listings[*n] = {};
  if (auto r = vfs_store_node(vfs, record); !r) return std::unexpected(r.error());
  if (auto r = vfs_save_listing(vfs, *n); !r) return std::unexpected(r.error());
  // The parent's entry comes last, so a failure above does not leave the parent naming a folder
  // whose record or listing was not stored.
  if (auto r = vfs_add_entry(vfs, spot->parent, spot->name, *n, time); !r) return std::unexpected(r.error());
  return *n;
}

FsValue<std::vector<FolderEntry>> vfs_list_folder(Vfs& vfs, std::string_view base, std::string_view path) {
  assert_owner(vfs);
  if (!vfs.chain.acts_for_machine()) {
    if (auto r = vfs_resolve(vfs, base, path, 1); !r) return std::unexpected(r.error());
  }
  const std::string joined = vfs_join_path(base, path);
  auto n = vfs_lookup(vfs, base, path);
  if (!n) return std::unexpected(n.error());
  if (*n == net_node) return std::vector<FolderEntry>{};
  if (auto it = vfs.net_nodes.find(*n); it != vfs.net_nodes.end()) {
    if (!it->second.folder) return std::unexpected(path_error(FsErrorKind::NotADirectory, joined));
    // Copied because net_list_dir adds and updates rows in vfs.net_nodes while it still uses these
    // strings.
    const NetNode row = it->second;
    return net_list_dir(vfs, row.machine, row.path);
  }
  std::vector<FolderEntry> entries;
  if (*n == bin_node) {
    for (std::size_t i = 0; i < vfs.bin_names.size(); ++i) {
      entries.push_back(FolderEntry{vfs.bin_names[i], std::nullopt, bin_node + 1 + i, 0, 0, 0555, NodeKind::File});
    }
    return entries;
  }
  auto record = vfs_node_record(vfs, *n);
  if (!record) return std::unexpected(record.error());
  if (record->kind != NodeKind::Folder) return std::unexpected(path_error(FsErrorKind::NotADirectory, joined));
  auto listing = vfs_load_listing(vfs, *n);
  if (!listing) return std::unexpected(listing.error());
  if (*n == root_node) {
    entries.push_back(FolderEntry{"bin", std::nullopt, bin_node, 0, 0, 0555, NodeKind::Folder});
    if (vfs.fabric) entries.push_back(FolderEntry{"net", std::nullopt, net_node, 0, 0, 0555, NodeKind::Folder});
  }
  for (const auto& [name, number] : **listing) {
    auto child = vfs_node_record(vfs, number);
    if (!child) return std::unexpected(child.error());
    entries.push_back(FolderEntry{name, child->owner, number, child->mtime, child->size, child->mode, child->kind});
  }
  // System files are rendered rather than stored, so each is added here when its parent path
  // equals this folder: listing "/etc" turns "/etc/grid" into "grid". One without content at the
  // moment is left out.
  for (std::size_t i = 0; i < 5; ++i) {
    auto sys = system_file_record(vfs, i);
    if (!sys) continue;
    auto path_of = vfs_path_of(vfs, system_file_node + i);
    if (!path_of) continue;
    const auto [folder, name] = split_parent_name(*path_of);
    if (folder != joined) continue;
    entries.push_back(FolderEntry{name, std::nullopt, sys->number, sys->mtime, sys->size, sys->mode, sys->kind});
  }
  std::ranges::stable_sort(entries, [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

FsValue<std::vector<FolderEntry>> vfs_read_dir(Vfs& vfs, std::string_view base, std::string_view path) {
  return vfs_list_folder(vfs, base, path);
}

}  // namespace tazuri_kernel
