// Loading the trap list once per Vfs and appending trips to the bounded log.
#include <tazuri_kernel/ice.hpp>

#include <algorithm>

#include <tazuri_kernel/vfs.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace detail = tazuri_zq::detail;

namespace {

// A failed read, an absent key and a value over the cap all look the same to the caller. The cap
// is in bytes and is checked before decoding.
std::optional<std::string> read_text(DiskKv& disk, std::string_view key, std::size_t cap) {
  auto got = disk.get(key);
  if (!got || !*got || (*got)->size() > cap) return std::nullopt;
  return detail::lossy_utf8(**got);
}

// Dropping control characters keeps a tab or newline in a name or path from adding fields or lines
// to the log. Only kept characters count towards max_chars.
std::string cleaned(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < max_chars;) {
    const char32_t c = detail::next_scalar(text, pos);
    if (detail::is_control(c)) continue;
    ::base::append_utf8(out, c);
    ++count;
  }
  return out;
}

std::string_view trimmed(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end) {
    std::size_t next = begin;
    if (!::base::is_white_space(detail::next_scalar(line, next))) break;
    begin = next;
  }
  std::size_t last = begin;
  // Scans forward only, as next_scalar can't step back, and moves last past each character that
  // isn't white space. For " a b " begin is 1 and last ends at 4, giving "a b".
  for (std::size_t p = begin; p < end;) {
    if (!::base::is_white_space(detail::next_scalar(line, p))) last = p;
  }
  return line.substr(begin, last - begin);
}

}  // namespace

// Lines that don't compile, blank ones among them, are skipped without a report, yet still count
// towards max_ice_lines.
std::vector<Glob> load_ice_traps(DiskKv& disk) {
  std::vector<Glob> traps;
  const auto text = read_text(disk, "ice.traps", ice_traps_value_cap);
  if (!text) return traps;
  std::size_t start = 0;
  for (std::size_t line = 0; line < max_ice_lines && start < text->size(); ++line) {
    std::size_t lf = text->find('\n', start);
    const bool ended = lf != std::string::npos;
    if (!ended) lf = text->size();
    std::string_view piece = std::string_view(*text).substr(start, lf - start);
    if (ended && piece.ends_with('\r')) piece.remove_suffix(1);
    if (auto glob = glob_compile(trimmed(piece))) traps.push_back(std::move(*glob));
    start = lf + 1;
  }
  return traps;
}

// An empty trap list is cached too, as a non-null pointer, so the disk is read once. A later
// change to the stored list isn't seen until the cache is reset.
std::shared_ptr<const std::vector<Glob>> ice_traps_cached(std::shared_ptr<const std::vector<Glob>>& cache, DiskKv& disk) {
  if (!cache) cache = std::make_shared<const std::vector<Glob>>(load_ice_traps(disk));
  return cache;
}

// Only records and returns nothing, so it can't stop the read. The first matching trap ends the
// loop, so one read adds at most one line.
void ice_check_read(Vfs& vfs, std::string_view path) {
  if (!vfs.chain.identity || !owner_name_in_form(vfs.chain.identity->name)) return;
  const std::vector<std::string> components = path_components({}, path);
  // Tested before the traps are fetched, so reads under these two roots never cause the list to
  // load.
  if (!components.empty() && (components[0] == "net" || components[0] == "bin")) return;
  const auto traps = ice_traps_cached(vfs.ice_traps, *vfs.disk);
  for (const Glob& glob : *traps) {
    if (glob_matches(glob, path)) {
      record_ice_trip(*vfs.disk, vfs.chain.identity->name, path);
      return;
    }
  }
}

void record_ice_trip(DiskKv& disk, std::string_view name, std::string_view path) {
  auto got = disk.get("ice.tripped");
  std::string log;
  if (got && *got) {
    // A log larger than 256 full lines can be is damage: no trip is added.
    if ((*got)->size() > ice_tripped_value_cap) return;
    log = detail::lossy_utf8(**got);
  }
  const std::string valid_name = detail::is_utf8(name) ? std::string(name) : detail::lossy_utf8(detail::as_bytes(name));
  const std::string valid_path = detail::is_utf8(path) ? std::string(path) : detail::lossy_utf8(detail::as_bytes(path));
  const std::string line = cleaned(valid_name, 160) + "\t" + cleaned(valid_path, 1024) + "\n";
  std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  // An unterminated last line counts as well: "a\nb" has one newline but two lines.
  if (!log.empty() && log.back() != '\n') ++lines;
  // A full log takes no more trips, so the earliest ones are kept. Only a repeat of the last line
  // is dropped; the same trip after a different one is logged again.
  if (lines >= max_ice_lines || log.ends_with(line)) return;
  log += line;
  (void)disk.set("ice.tripped", detail::as_bytes(log));
}

}  // namespace tazuri_kernel
