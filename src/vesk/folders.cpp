// Folders and shared file rules of the vesk host.
#include "vesk/folders.hpp"

#include <base/atomic_file.hpp>
#include <strict_json/strict_json.hpp>
#include <vesk/bundle.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "base/paths.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// Splits on "/" and drops empty pieces, so "/a//b/" gives "/", "a", "b". The root is kept as a
// piece of its own, which keeps "/a" and "a" apart. Only the text is looked at: no link is
// followed and the disk is not touched.
std::vector<std::string> components(const fs::path& path) {
  const std::string text = path.string();
  std::vector<std::string> out;
  if (text.starts_with('/')) out.emplace_back("/");
  size_t at = 0;
  // At the end of the text one last, possibly empty piece is still taken; the step past the "/"
  // then ends the loop.
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    // A leading "." names the current folder; any later one adds nothing.
    if (!part.empty() && (part != "." || (out.empty() && at == 0))) out.push_back(std::move(part));
    at = end + 1;
  }
  return out;
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<fs::path> vesks_dir() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "vesks";
}

// Judges by place alone. A folder must lie below "bundled" or "installed" to count; either folder
// itself, like anything elsewhere, is Local. Under "installed", the first name decides:
// "installed/public-x/sub" is Public, "installed/x" is Workspace.
VeskSourceKind vesk_source_kind(const fs::path& folder, const fs::path& vesks_folder) {
  auto inside = [&](const fs::path& root) -> std::optional<std::string> {
    auto f = components(folder);
    auto r = components(root);
    // The folder needs at least one component more than the root: that keeps the comparison within
    // f and makes f[r.size()] exist.
    if (f.size() <= r.size() || !std::equal(r.begin(), r.end(), f.begin())) return std::nullopt;
    return f[r.size()];
  };
  if (inside(vesks_folder / "bundled")) return VeskSourceKind::Builtin;
  auto first = inside(vesks_folder / "installed");
  if (!first) return VeskSourceKind::Local;
  return first->starts_with("public-") ? VeskSourceKind::Public : VeskSourceKind::Workspace;
}

// The result tells whether a write took place, not whether the bytes matched: false means the file
// was already right.
std::expected<bool, std::string> file_matches_bytes(const fs::path& path, std::span<const uint8_t> bytes) {
  std::error_code error;
  const auto status = fs::status(path, error);
  // Lengths are compared before any content is read. A missing file, one that isn't regular or one
  // of another length goes straight to the write. The second look at error covers file_size.
  if (!error && fs::is_regular_file(status) && fs::file_size(path, error) == bytes.size() && !error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> have(bytes.size());
    if (!in.read(reinterpret_cast<char*>(have.data()), static_cast<std::streamsize>(have.size())))
      return std::unexpected(fmt::format("couldn't read {}: {}", path.string(), std::strerror(errno)));
    if (std::equal(have.begin(), have.end(), bytes.begin(), bytes.end())) return false;
  }
  if (auto written = base::write_file_atomically(path, std::as_bytes(bytes)); !written)
    return std::unexpected(written.error().message);
  return true;
}

// Prints the fraction only when there is one, with as many digits as it needs: 250000000 ns
// becomes ".25" and a whole second gets none.
std::string rfc3339_offset_text(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Rounded down, not towards zero, so the fraction is never negative before 1970: 1.25 s before
  // the epoch is -2 s and .75, written 23:59:58.75.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t t = seconds.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text = buffer;
  if (nanos != 0) {
    // Padded to nine digits before the zeros at the end are cut, else 50000000 ns would read ".5"
    // instead of ".05". As nanos isn't 0, some digit stops the cutting.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "+00:00";
}

void write_catalog_checked(const fs::path& stamp, std::chrono::system_clock::time_point when) {
  std::error_code error;
  // The folder has to exist before the write, which puts its temporary file there. A failure shows
  // up again as a failed write, and that is dropped too.
  if (stamp.has_parent_path()) fs::create_directories(stamp.parent_path(), error);
  const std::string text = rfc3339_offset_text(when);
  (void)file_matches_bytes(stamp, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}


// The ordered JSON type writes keys as they were added, so the order of these lines is the order
// in the file.
std::string install_record_text(const InstallRecord& r) {
  nlohmann::ordered_json o;
  o["scope"] = r.scope;
  o["repository"] = r.repository;
  o["reference"] = r.reference;
  o["manifestDigest"] = r.manifest_digest;
  o["configDigest"] = r.config_digest;
  o["wasmDigest"] = r.wasm_digest;
  o["slug"] = r.slug;
  o["title"] = r.title;
  o["installedAt"] = r.installed_at;
  // With the replace handler, text that isn't valid UTF-8 gets replacement characters; the default
  // handler would throw.
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<InstallRecord, std::string> install_record_read(std::string_view text) {
  auto parsed = strict_json::read(text, {.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected("an install record must be an object");
  InstallRecord r;
  // Every field here is required, though it may be empty, and keys not in the table are ignored.
  // The table's order decides which missing field is named first.
  const std::pair<const char*, std::string*> fields[] = {
      {"slug", &r.slug},
      {"title", &r.title},
      {"scope", &r.scope},
      {"repository", &r.repository},
      {"reference", &r.reference},
      {"manifestDigest", &r.manifest_digest},
      {"configDigest", &r.config_digest},
      {"wasmDigest", &r.wasm_digest},
      {"installedAt", &r.installed_at},
  };
  for (const auto& [key, into] : fields) {
    auto found = parsed->find(key);
    if (found == parsed->end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return std::unexpected(fmt::format("`{}` must be text", key));
    *into = found->get<std::string>();
  }
  return r;
}

// The folders come in the order the file system lists them, which is not sorted. An installed
// folder that can't be opened gives an empty list.
std::vector<InstalledVesk> read_install_folder(const fs::path& installed_folder) {
  std::vector<InstalledVesk> out;
  std::error_code error;
  fs::directory_iterator it(installed_folder, error);
  if (error) return out;
  for (const auto& entry : it) {
    // is_directory follows links, so a link to a folder has to be turned away by the second test.
    if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
    auto install = vesk::read_regular_file(entry.path() / "install.json", 65536);
    auto manifest = vesk::read_regular_file(entry.path() / "vesk.json", vesk::MANIFEST_LIMIT);
    if (!install || !manifest) continue;
    auto record = install_record_read(std::string_view(reinterpret_cast<const char*>(install->data()), install->size()));
    auto read = vesk::read_manifest(std::string_view(reinterpret_cast<const char*>(manifest->data()), manifest->size()));
    if (!record || !read) continue;
    out.push_back({std::move(*read), entry.path(), std::move(*record)});
  }
  return out;
}

// A differing reference settles it before anything is hashed. The offered manifest's digest is
// held against config_digest, not manifest_digest, so the two must not be swapped here.
bool install_record_differs(const InstallRecord& record, std::string_view reference, std::string_view configuration) {
  if (!reference.empty() && reference != record.reference) return true;
  if (configuration.empty()) return false;
  const std::string digest = vesk::sha256_digest_hex(
      std::span(reinterpret_cast<const uint8_t*>(configuration.data()), configuration.size()));
  if (digest.size() != record.config_digest.size()) return true;
  return !std::equal(digest.begin(), digest.end(), record.config_digest.begin(), [](char a, char b) {
    // std::tolower is undefined for negative values, hence the step through unsigned char.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace tolvane
