// Module discovery and preparation: a vesk folder or a pulled bundle made
// into a `PreparedVesk`. Files are read through one capped, non-blocking,
// no-follow reader so that a named pipe, a symbolic link or a huge file
// can neither block nor flood the caller.
#include "vesk/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "crypto.hpp"
#include "text.hpp"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// Turns a folder, a dropped path or bytes already in memory into a PreparedVesk. open_dropped_path
// only settles on a folder, and perhaps a module, for load_vesk_folder, which reads and validates
// the manifest before it looks for the module. prepare_vesk takes the in-memory route: it compares
// the digest first, then applies the same manifest and header checks and adds limits on the
// assets. Folder assets are passed on as a path, pulled ones as shared bytes. Nothing is kept
// between calls, and failures come back as text or as an error that can be put into words.
constexpr std::string_view manifest_name = "vesk.json";

std::string display(const fs::path& path) { return path.string(); }

// What follows the last "." of a file name; a name whose only "." is its
// first character, and "..", have none.
std::string_view extension_of(std::string_view name) {
  if (name == "..") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_wasm_name(std::string_view name) { return detail::ascii_lower(extension_of(name)) == "wasm"; }

bool valid_utf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t start = at;
    // U+FFFD is what a decoding fault yields, but it is also a character a name may really
    // contain. Only when the bytes consumed aren't its own encoding, EF BF BD, is the text
    // invalid.
    if (detail::next_code_point(text, at) == 0xFFFD && text.substr(start, at - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

// The file name as text; not valid UTF-8 counts as empty.
std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  return valid_utf8(name) ? name : std::string();
}

// A failed status yields a type that isn't regular, so an error counts as no such file.
bool regular_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

std::string joined(const std::vector<std::string>& problems) { return fmt::format("{}", fmt::join(problems, "; ")); }

// The pulled bundle's assets as shared immutable bytes: the picture
// loaders read them in place, never copied; spare capacity is given back
// first, since the bytes live as long as the vesk.
std::map<std::string, SharedBytes> share_bundle_assets(std::map<std::string, std::vector<uint8_t>> table) {
  std::map<std::string, SharedBytes> out;
  for (auto& [name, bytes] : table) {
    bytes.shrink_to_fit();
    out.emplace(name, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  }
  return out;
}

}  // namespace

std::string PrepareError::text() const {
  if (const auto* mismatch = std::get_if<DigestMismatch>(&value))
    return fmt::format("the module isn't the one it should be (expected {}, got {})", mismatch->expected, mismatch->actual);
  // A value that isn't a DigestMismatch has to be a Message; std::get throws on anything else.
  return std::get<Message>(value).text;
}

// The codes are compared with portable conditions, so an errno wrapped by read_file_capped and an
// error from a filesystem call get the same words.
std::string io_error_words(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return "it isn't there";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) return "permission denied";
  return error.message();
}

// The "sha256:" prefix is part of the digest, so an expected digest has to carry it to match.
std::string sha256_digest_hex(std::span<const uint8_t> bytes) { return "sha256:" + detail::hex(detail::sha256(bytes)); }

// Checks the opened descriptor and not the path, so the file whose type was tested is the one that
// is read, even if the name is pointed elsewhere meanwhile. The limit must be below the largest
// uint64_t, since limit + 1 is computed from it.
std::expected<std::vector<uint8_t>, FileReadError> read_regular_file(const fs::path& path, uint64_t limit) {
  auto system = [](int error) { return std::unexpected(FileReadError{FileReadError::Kind::System, error}); };
  // O_NOFOLLOW concerns only the last part of the path; links among the parent folders are still
  // followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system(errno);
  // Closes the descriptor on each return below. The error value is built from errno before this
  // destructor runs, so close can't overwrite it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, 0});
  std::vector<uint8_t> bytes;
  // The reported size is only a hint for the reservation. Taking the smaller of it and the limit
  // keeps a huge size from reserving more than limit + 1 bytes.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), limit) + 1));
  uint8_t buffer[65536];
  // Reads up to one byte past the limit to tell a full file from one that is too large. With a
  // limit of 100, a 100-byte file leaves room for one more byte, the next read returns 0 and the
  // file is accepted; a longer one reaches 101 bytes and is refused, however long it is.
  while (bytes.size() <= limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit + 1 - bytes.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply tried again.
      if (errno == EINTR) continue;
      return system(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (bytes.size() > limit) return std::unexpected(FileReadError{FileReadError::Kind::TooLarge, 0});
  return bytes;
}

std::expected<std::vector<uint8_t>, std::string> read_file_capped(const fs::path& path, uint64_t limit,
                                                                  std::string_view label) {
  auto bytes = read_regular_file(path, limit);
  if (bytes) return std::move(*bytes);
  // The label appears only in the message about size; the other failures name the path.
  switch (bytes.error().kind) {
    case FileReadError::Kind::NotRegular: return std::unexpected(fmt::format("{} isn't a file", display(path)));
    case FileReadError::Kind::TooLarge:
      return std::unexpected(fmt::format("{} is larger than {} \u2014 too big to be a vesk", label, detail::size_words(limit)));
    case FileReadError::Kind::System: break;
  }
  return std::unexpected(
      fmt::format("{} can't be read: {}", display(path), io_error_words({bytes.error().error, std::generic_category()})));
}

namespace {

std::optional<std::string> check_header_named(std::span<const uint8_t> bytes, std::string_view name) {
  // The length is tested first, which keeps the reads of bytes 0 to 7 in range.
  if (bytes.size() < 8 || bytes[0] != 0x00 || bytes[1] != 0x61 || bytes[2] != 0x73 || bytes[3] != 0x6D)
    return fmt::format("{} isn't a WebAssembly module", name);
  // The version is little-endian: 01 00 00 00 gives 1, a core module. A component keeps its layer
  // in the upper half, so 0d 00 01 00 gives 65549. Any value other than 1 gets the component
  // message.
  uint32_t version = uint32_t{bytes[4]} | uint32_t{bytes[5]} << 8 | uint32_t{bytes[6]} << 16 | uint32_t{bytes[7]} << 24;
  if (version == 1) return std::nullopt;
  return fmt::format("{} is a WebAssembly component; a vesk is a core module (vesk-abi/1)", name);
}

}  // namespace

std::optional<std::string> check_module_header(std::span<const uint8_t> bytes) {
  return check_header_named(bytes, "the module");
}

std::optional<std::string> check_module_file(std::span<const uint8_t> bytes, const fs::path& path) {
  std::string name = file_name_text(path);
  // A name that is empty, or was emptied for not being valid UTF-8, can't be shown, so the message
  // says "the module" instead.
  bool plain = !name.empty() && name != "." && name != "..";
  return check_header_named(bytes, plain ? name : "the module");
}

// Has three outcomes: the path of a real folder, nothing, or an error for a link. A missing
// "assets", one whose status can't be read and one that isn't a folder all count as having no
// assets.
std::expected<std::optional<fs::path>, std::string> assets_folder(const fs::path& folder) {
  fs::path assets = folder / "assets";
  std::error_code ec;
  // symlink_status describes the link itself; status would follow it, and the link test below
  // could never be true.
  fs::file_status st = fs::symlink_status(assets, ec);
  if (ec || !fs::exists(st)) return std::optional<fs::path>{};
  if (fs::is_symlink(st))
    return std::unexpected(
        fmt::format("{} is a link to another folder; a vesk's assets must be in its own folder", display(assets)));
  if (fs::is_directory(st)) return std::optional<fs::path>{assets};
  return std::optional<fs::path>{};
}

// The slug becomes part of a path here, so it must have passed validate_manifest first. The exact
// name wins, in the folder and then in dist, whatever other modules lie there; only without it is
// the folder scanned, and the scan doesn't enter dist.
std::expected<fs::path, std::string> find_module(const fs::path& folder, std::string_view slug) {
  std::string name = std::string(slug) + ".wasm";
  for (const fs::path& candidate : {folder / name, folder / "dist" / name})
    if (regular_following_links(candidate)) return candidate;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("{} can't be read: {}", display(folder), io_error_words(ec)));
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (is_wasm_name(entry.filename().string()) && regular_following_links(entry)) found.push_back(entry);
  }
  if (found.empty())
    return std::unexpected(fmt::format("no module found: build {}.wasm (or dist/{}.wasm) beside {}", slug, slug, manifest_name));
  // Several candidates are refused, not chosen between, since directory order is unspecified and
  // the pick could differ from one machine to the next.
  if (found.size() > 1)
    return std::unexpected(fmt::format("{} .wasm files sit beside {}; name the vesk's {}.wasm", found.size(), manifest_name, slug));
  return found.front();
}

// A given module_path skips the search altogether, so that file's name needn't match the slug.
std::expected<PreparedVesk, std::string> load_vesk_folder(const fs::path& folder,
                                                          const std::optional<fs::path>& module_path) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)) || ec) return std::unexpected(fmt::format("{} isn't a folder", display(folder)));
  fs::path manifest_path = folder / manifest_name;
  if (!regular_following_links(manifest_path))
    return std::unexpected(fmt::format("{} has no {}", display(folder), manifest_name));
  auto manifest_bytes = read_file_capped(manifest_path, MANIFEST_LIMIT, "the manifest");
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = read_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
  if (!manifest) return std::unexpected(fmt::format("{} isn't a valid manifest: {}", manifest_name, manifest.error().message));
  // The slug names a file only after the rules accepted it: a slug such as
  // "../x" never reaches a path.
  if (auto problems = validate_manifest(*manifest); !problems.empty())
    return std::unexpected(fmt::format("{} has problems: {}", manifest_name, joined(problems)));
  fs::path module = module_path.value_or(fs::path());
  if (!module_path) {
    auto found = find_module(folder, manifest->slug);
    if (!found) return std::unexpected(found.error());
    module = *found;
  }
  auto module_bytes = read_file_capped(module, MODULE_LIMIT, "the module");
  if (!module_bytes) return std::unexpected(module_bytes.error());
  if (auto refused = check_module_file(*module_bytes, module)) return std::unexpected(*refused);
  // Taken from the very bytes that are kept, and before they are moved into the result below.
  std::string digest = sha256_digest_hex(*module_bytes);
  auto assets = assets_folder(folder);
  if (!assets) return std::unexpected(assets.error());
  // A failure here isn't fatal: ec then selects the folder as it was given for the origin.
  fs::path canonical = fs::canonical(folder, ec);
  PreparedVesk prepared{
      .origin = {BundleOrigin::Folder{ec ? folder : canonical}},
      .manifest = std::move(*manifest),
      .digest = std::move(digest),
      .assets = *assets ? BundleAssets{BundleAssets::Folder{**assets}} : BundleAssets{BundleAssets::None{}},
      .module = std::make_shared<const std::vector<uint8_t>>(std::move(*module_bytes)),
  };
  return prepared;
}

std::expected<PreparedVesk, std::string> open_dropped_path(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return std::unexpected(fmt::format("{} can't be read: {}", display(path), io_error_words(ec)));
  if (fs::is_directory(st)) return load_vesk_folder(path, std::nullopt);
  std::string name = file_name_text(path);
  fs::path parent = path.parent_path();
  // A bare "vesk.json" has an empty parent path, which names no folder; "." stands for the current
  // one.
  if (parent.empty()) parent = ".";
  if (name == manifest_name) return load_vesk_folder(parent, std::nullopt);
  // The dropped file itself is passed on as the module, so it is used even when the folder also
  // holds one named after the slug.
  if (is_wasm_name(name)) {
    if (regular_following_links(parent / manifest_name)) return load_vesk_folder(parent, path);
    return std::unexpected(fmt::format("{} needs a {} beside it to open as a vesk", name, manifest_name));
  }
  return std::unexpected(
      fmt::format("{} isn't a vesk: drop a {}, a folder holding one, or a .wasm beside one", name, manifest_name));
}

// The digest is settled before anything is parsed, so bytes that aren't the expected module are
// reported as such and not as a bad manifest or header.
std::expected<PreparedVesk, PrepareError> prepare_vesk(std::span<const uint8_t> manifest_bytes,
                                                       std::span<const uint8_t> module_bytes,
                                                       std::map<std::string, std::vector<uint8_t>> assets,
                                                       std::string_view expected_digest, BundleOrigin origin) {
  auto message = [](std::string text) { return std::unexpected(PrepareError{PrepareError::Message{std::move(text)}}); };
  std::string digest = sha256_digest_hex(module_bytes);
  // Hex digits may arrive in capitals, so "sha256:AB" and "sha256:ab" count as equal. A mismatch
  // still reports the expected digest as it was given.
  auto same_ignoring_ascii_case = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && detail::ascii_lower(a) == detail::ascii_lower(b);
  };
  if (!same_ignoring_ascii_case(expected_digest, digest))
    return std::unexpected(PrepareError{PrepareError::DigestMismatch{std::string(expected_digest), digest}});
  if (manifest_bytes.size() > MANIFEST_LIMIT)
    return message(fmt::format("the manifest is larger than {}", detail::size_words(MANIFEST_LIMIT)));
  if (module_bytes.size() > MODULE_LIMIT)
    return message(fmt::format("the module is larger than {}", detail::size_words(MODULE_LIMIT)));
  auto manifest = read_manifest(std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()));
  if (!manifest) return message(fmt::format("{} isn't a valid manifest: {}", manifest_name, manifest.error().message));
  if (auto problems = validate_manifest(*manifest); !problems.empty())
    return message(fmt::format("{} has problems: {}", manifest_name, joined(problems)));
  if (auto refused = check_module_header(module_bytes)) return message(*refused);
  // Count and total size are limited separately, since empty assets add to the count but not to
  // the total. Exactly reaching either limit is allowed.
  if (assets.size() > ASSET_COUNT_LIMIT)
    return message(fmt::format("it carries {} assets; a vesk carries at most {}", assets.size(), ASSET_COUNT_LIMIT));
  uint64_t total = 0;
  for (const auto& [name, bytes] : assets) total += bytes.size();
  if (total > ASSETS_LIMIT) return message(fmt::format("its assets are larger than {}", detail::size_words(ASSETS_LIMIT)));
  BundleAssets shared = assets.empty() ? BundleAssets{BundleAssets::None{}}
                                       : BundleAssets{BundleAssets::Table{share_bundle_assets(std::move(assets))}};
  // The module is copied because the span only borrows the caller's bytes; the assets came by
  // value and were moved.
  return PreparedVesk{
      .origin = std::move(origin),
      .manifest = std::move(*manifest),
      .digest = std::move(digest),
      .assets = std::move(shared),
      .module = std::make_shared<const std::vector<uint8_t>>(module_bytes.begin(), module_bytes.end()),
  };
}

}  // namespace vesk
