// The /net tree: what other machines hold, reached by one fabric request
// per look, with the answers mapped back to nodes, listings and errors.
// Every request passes the fabric request guard first.
#include <tazuri_kernel/vfs.hpp>

#include <algorithm>

#include <tazuri_kernel/fabric_guard.hpp>
#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/text.hpp>

#include "vfs_internal.hpp"

namespace tazuri_kernel {

using namespace vfs_detail;

namespace {

std::string net_path_text(std::string_view machine, std::string_view far) { return "/net/" + std::string(machine) + std::string(far); }

// A number that does not parse counts as 0, so a bad size or time does not cost the entry its
// place in the listing.
std::uint64_t loose_number(std::string_view text) {
  if (text.starts_with('-')) return 0;
  return parse_decimal(text).value_or(0);
}

std::string trimmed_body(const Bytes& body) {
  const std::string text = tazuri_zq::detail::lossy_utf8(body);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t next = begin;
    if (!::base::is_white_space(tazuri_zq::detail::next_scalar(text, next))) break;
    begin = next;
  }
  // last moves to the end of each character that is not white space, so whatever follows the final
  // one is cut. Two spaces, "no room" and a line feed give begin 2 and last 9, leaving "no room".
  // A body of white space alone gives an empty string.
  std::size_t last = begin;
  for (std::size_t p = begin; p < end;) {
    if (!::base::is_white_space(tazuri_zq::detail::next_scalar(text, p))) last = p;
  }
  return text.substr(begin, last - begin);
}

}  // namespace

// Accepts 1 to 63 ASCII letters, digits and hyphens with no hyphen at either end: "node-7" passes,
// "-a" and "a.b" do not.
bool valid_machine_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

FsValue<FabricResponse> net_request(Vfs& vfs, std::string_view machine, std::string_view method, std::string_view far_path,
                                    std::vector<std::pair<std::string, std::string>> headers, Bytes body) {
  if (!vfs.fabric) return std::unexpected(FsError{FsErrorKind::Message, "this machine is not on " + std::string(tazuri_zq::maker_network_name)});
  FabricRequest request{std::string(machine), std::string(method), std::string(far_path), std::move(headers), std::move(body)};
  auto answer = fabric_request_guard(vfs.chain.identity.has_value(), *vfs.fabric, std::move(request));
  if (answer) return std::move(*answer);
  const std::string& error = answer.error();
  // Tried on the unaltered error text, before any prefix is cut off.
  if (auto grid = not_on_grid_wording(vfs.grants->current(), machine, error)) return std::unexpected(FsError{FsErrorKind::Message, *grid});
  const std::size_t colon = error.find(": ");
  // Cuts a leading error code: in "fabric_down: cable out" the colon is at 11, and the text from
  // 13 on, "cable out", is kept behind the machine's name. Other errors pass through whole.
  if (colon != std::string::npos && colon >= 7 && error.starts_with("fabric_")) {
    return std::unexpected(FsError{FsErrorKind::Message, std::string(machine) + ": " + error.substr(colon + 2)});
  }
  return std::unexpected(FsError{FsErrorKind::Message, std::string(machine) + ": " + error});
}

// Machine and path together identify a row, so meeting a path again keeps its number and
// overwrites the rest. A caller that passes 0 for size and time also replaces what an earlier
// listing recorded.
std::uint64_t net_node_upsert(Vfs& vfs, std::string_view machine, std::string_view path, bool folder, std::uint64_t size,
                              std::uint64_t mtime) {
  for (auto& [number, row] : vfs.net_nodes) {
    if (row.machine == machine && row.path == path) {
      row.size = size;
      row.mtime = mtime;
      row.folder = folder;
      row.mode = folder ? 0755 : 0644;
      return number;
    }
  }
  const std::uint64_t number = vfs.next_net_node++;
  vfs.net_nodes[number] =
      NetNode{std::string(machine), std::string(path), number, size, mtime, static_cast<std::uint16_t>(folder ? 0755 : 0644), folder};
  return number;
}

// A line of the answer is name, kind, size and time with tabs between, and only the kind "d" means
// a folder. A missing size or time counts as 0, fields after the fourth are ignored, and a line
// without a tab is skipped.
FsValue<std::vector<FolderEntry>> net_list_dir(Vfs& vfs, std::string_view machine, std::string_view folder) {
  const std::string request_path = folder == "/" ? "/_ls" : "/_ls" + std::string(folder);
  auto response = net_request(vfs, machine, "GET", request_path, {}, {});
  if (!response) return std::unexpected(response.error());
  if (response->status == 403) return std::unexpected(path_error(FsErrorKind::ReadOnly, net_path_text(machine, folder)));
  if (response->status == 404) {
    return std::unexpected(path_error(FsErrorKind::NotFound, folder == "/" ? net_path_text(machine, "") : net_path_text(machine, folder)));
  }
  if (response->status != 200) {
    return std::unexpected(FsError{FsErrorKind::Message, std::string(machine) + " answered " + std::to_string(response->status) + " to a listing"});
  }
  const std::string text = tazuri_zq::detail::lossy_utf8(response->body);
  std::vector<FolderEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    const bool ended = lf != std::string::npos;
    if (!ended) lf = text.size();
    std::string_view line = std::string_view(text).substr(start, lf - start);
    // For a last line without a line feed, lf is the text's size, so start passes the end and the
    // loop stops.
    start = lf + 1;
    // A carriage return is dropped only as part of a line ending; on an unterminated last line it
    // stays in the final field.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 2) continue;
    const bool is_folder = fields[1] == "d";
    const std::uint64_t size = fields.size() > 2 ? loose_number(fields[2]) : 0;
    const std::uint64_t mtime = fields.size() > 3 ? loose_number(fields[3]) : 0;
    // The root is already a slash, so joining with another would give "//notes" and a second row
    // for the same file.
    const std::string entry_path = folder == "/" ? "/" + std::string(fields[0]) : std::string(folder) + "/" + std::string(fields[0]);
    // The row made here is what lets net_lookup return e.number and vfs_read_node fetch the file
    // later.
    const std::uint64_t number = net_node_upsert(vfs, machine, entry_path, is_folder, size, mtime);
    entries.push_back(FolderEntry{std::string(fields[0]), std::nullopt, number, mtime, size,
                                  static_cast<std::uint16_t>(is_folder ? 0755 : 0644), is_folder ? NodeKind::Folder : NodeKind::File});
  }
  std::ranges::stable_sort(entries, [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// Sends the whole content in one request. A far_path ending in "/" is recorded as a folder, which
// is how vfs_make_folder uses it, with an empty body.
FsValue<std::uint64_t> net_put(Vfs& vfs, std::string_view machine, std::string_view far_path, std::span<const std::uint8_t> bytes) {
  auto response = net_request(vfs, machine, "PUT", far_path, {}, Bytes(bytes.begin(), bytes.end()));
  if (!response) return std::unexpected(response.error());
  const std::string where = net_path_text(machine, far_path);
  switch (response->status) {
    case 200:
    case 201:
    // No time is taken from the answer, so it is recorded as 0 until a listing brings one.
    case 204: return net_node_upsert(vfs, machine, far_path, far_path.ends_with('/'), bytes.size(), 0);
    case 403:
      return std::unexpected(path_error(FsErrorKind::ReadOnly,
                                        where + " (that machine does not let this one write; kin may, or a name in its /etc/fabric.allow)"));
    case 404: return std::unexpected(path_error(FsErrorKind::NotFound, where));
    case 413: return std::unexpected(path_error(FsErrorKind::TooLarge, where));
    default:
      return std::unexpected(FsError{FsErrorKind::Message, std::string(machine) + " answered " + std::to_string(response->status) + ": " +
                                                               trimmed_body(response->body)});
  }
}

FsResult net_delete(Vfs& vfs, std::string_view machine, std::string_view far_path, bool recursive) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (recursive) headers.emplace_back("x-recursive", "1");
  auto response = net_request(vfs, machine, "DELETE", far_path, std::move(headers), {});
  if (!response) return std::unexpected(response.error());
  const std::string where = net_path_text(machine, far_path);
  switch (response->status) {
    case 200:
    case 204: return {};
    case 403: return std::unexpected(path_error(FsErrorKind::ReadOnly, where));
    case 404: return std::unexpected(path_error(FsErrorKind::NotFound, where));
    // 409 is reported as a folder that still has entries; statuses without a case of their own
    // carry the machine's trimmed text instead.
    case 409: return std::unexpected(path_error(FsErrorKind::NotEmpty, where));
    default:
      return std::unexpected(FsError{FsErrorKind::Message, std::string(machine) + " answered " + std::to_string(response->status) + ": " +
                                                               trimmed_body(response->body)});
  }
}

}  // namespace tazuri_kernel
