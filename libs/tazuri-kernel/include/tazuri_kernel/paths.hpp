// Paths of the machine file system: the one normal form every operation
// works on, joining and splitting, the system files, and the writers of the
// disk's node-record and folder-listing lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tazuri_kernel/errors.hpp>

namespace tazuri_kernel {

// `path` applied to `base` (ignored when the path is absolute): empty
// pieces and "." skipped, ".." removes one component and never climbs
// above the root.
std::vector<std::string> path_components(std::span<const std::string> base, std::string_view path);
std::string components_path(std::span<const std::string> components);
// The joined path in normal form: "/a/b" and "../c" give "/a/c".
std::string vfs_join_path(std::string_view base, std::string_view path);

struct NetPath {
  std::string machine;
  std::string path;  // "/" or "/a/b"
};
// /net/MACHINE[/PATH...]; nothing for any other path.
std::optional<NetPath> net_path_split(std::span<const std::string> components);

// 0 to 4 for /etc/grid, /etc/persona, /etc/caps, /etc/egress, /etc/owner,
// compared byte for byte (callers pass joined paths).
std::optional<std::size_t> system_file_index(std::string_view path);

// Io: "{path} is {size}, and commands here read files of up to 16 MiB".
FsError file_too_large_error(std::string_view path, std::uint64_t size);

// A request target up to its first "?" or "#", at most 256 bytes, never
// cut inside a character.
std::string cut_query_fragment(std::string_view target);

// Whether a name may stand in a folder listing: a listing line is the name,
// a TAB, the number and a line feed, so a name holding a TAB or a line feed
// would be read back as another entry.
bool vfs_name_allowed(std::string_view name);

enum class NodeKind : std::uint8_t { Folder, File };

struct NodeRecord {
  std::uint64_t number = 0;
  NodeKind kind = NodeKind::File;
  std::uint16_t mode = 0;
  std::uint64_t mtime = 0;  // Unix milliseconds
  std::uint64_t size = 0;
  std::uint64_t parent = 0;
  std::optional<std::string> owner;
  bool operator==(const NodeRecord&) const = default;
};

// "v1", kind, mode, mtime, size and parent, one to a line, then "o OWNER"
// when the owner is 1 to 160 bytes of 0x21 to 0x7E (any other owner is
// left out).
std::string node_record_text(const NodeRecord& record);

// Appends "NAME<TAB>NUMBER<LF>". The name must pass vfs_name_allowed.
void folder_line_append(std::string& buffer, std::string_view name, std::uint64_t number);

}  // namespace tazuri_kernel
