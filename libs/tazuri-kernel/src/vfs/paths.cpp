// The normal form of machine paths and the small helpers around it.
#include <tazuri_kernel/paths.hpp>

#include <cassert>

#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

// Turns path text into a list of components and back, and formats or checks the small texts that
// the disk and error messages use. path_components is the base of the rest: a relative or empty
// path starts from the base, an absolute one from nothing, and components_path joins the result
// again with one slash before each part. Node records and folder lines are plain text with fixed
// separators, so the name and owner checks here exist to keep those separators out of the data.
std::vector<std::string> path_components(std::span<const std::string> base, std::string_view path) {
  std::vector<std::string> components;
  if (path.empty() || path.front() != '/') components.assign(base.begin(), base.end());
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in a slash gives one last empty piece, which is
  // dropped like the pieces between doubled slashes.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    if (piece == "..") {
      // At the root ".." has nothing to remove and is ignored: "/a/../../b" becomes just "b".
      if (!components.empty()) components.pop_back();
    } else if (!piece.empty() && piece != ".") {
      components.emplace_back(piece);
    }
    start = slash + 1;
  }
  return components;
}

std::string components_path(std::span<const std::string> components) {
  if (components.empty()) return "/";
  std::string path;
  for (const std::string& c : components) path += "/" + c;
  return path;
}

std::string vfs_join_path(std::string_view base, std::string_view path) {
  const std::vector<std::string> from_root = path_components({}, base);
  return components_path(path_components(from_root, path));
}

std::optional<NetPath> net_path_split(std::span<const std::string> components) {
  // "/net" alone names no machine, so it takes this exit; "/net/m1/a/b" gives machine "m1" and
  // path "/a/b".
  if (components.size() < 2 || components[0] != "net") return std::nullopt;
  NetPath net{components[1], ""};
  if (components.size() == 2) {
    net.path = "/";
  } else {
    net.path = components_path(components.subspan(2));
  }
  return net;
}

std::optional<std::size_t> system_file_index(std::string_view path) {
  static constexpr std::string_view files[] = {"/etc/grid", "/etc/persona", "/etc/caps", "/etc/egress", "/etc/owner"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    if (path == files[i]) return i;
  }
  return std::nullopt;
}

FsError file_too_large_error(std::string_view path, std::uint64_t size) {
  return FsError::io(std::string(path) + " is " + size_text_against(size, 16777216) + std::string(read_ceiling_suffix));
}

std::string cut_query_fragment(std::string_view target) {
  const std::size_t end = target.find_first_of("?#");
  if (end != std::string_view::npos) target = target.substr(0, end);
  // Cut at a character boundary: never before a continuation byte.
  std::size_t length = std::min<std::size_t>(target.size(), 256);
  while (length > 0 && length < target.size() && (static_cast<unsigned char>(target[length]) & 0xc0) == 0x80) --length;
  return std::string(target.substr(0, length));
}

// Tab and line feed separate the fields and lines that folder_line_append writes, so a name
// holding either would be read back as something else.
bool vfs_name_allowed(std::string_view name) {
  return name.size() < 256 && name.find_first_of("\t\n") == std::string_view::npos;
}

namespace {

bool owner_in_form(const std::optional<std::string>& owner) {
  if (!owner || owner->empty() || owner->size() > 160) return false;
  for (char c : *owner) {
    const auto b = static_cast<unsigned char>(c);
    // This range leaves out space, controls and line feeds, so an owner stays on its single line
    // of the record.
    if (b < 0x21 || b > 0x7e) return false;
  }
  return true;
}

}  // namespace

// The line order is a contract with decode_node_record, which finds each field by its position:
// version, kind, mode, mtime, size, parent, then the optional owner.
std::string node_record_text(const NodeRecord& record) {
  std::string text = "v1\n";
  text += record.kind == NodeKind::Folder ? "d\n" : "f\n";
  text += std::to_string(record.mode) + "\n";
  text += std::to_string(record.mtime) + "\n";
  text += std::to_string(record.size) + "\n";
  text += std::to_string(record.parent) + "\n";
  if (owner_in_form(record.owner)) text += "o " + *record.owner + "\n";
  return text;
}

void folder_line_append(std::string& buffer, std::string_view name, std::uint64_t number) {
  assert(vfs_name_allowed(name) && "folder_line_append: the creating operation must refuse this name");
  buffer += name;
  buffer += '\t';
  buffer += std::to_string(number);
  buffer += '\n';
}

}  // namespace tazuri_kernel
