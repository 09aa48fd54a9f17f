// The sites, file scope and identity a run carries in its environment. The
// entries are always taken out before anything is read, so a refused run
// keeps no stale copy of them.
#include <tazuri_kernel/run_env.hpp>

#include <algorithm>

#include <tazuri_kernel/errors.hpp>
#include <tazuri_kernel/paths.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace {

constexpr std::string_view net_sites_name = "TAZURI_NET_SITES";
constexpr std::string_view fs_scope_name = "TAZURI_FS_SCOPE";
constexpr std::string_view writes_as_name = "TAZURI_WRITES_AS";

// Takes out every entry of that name, not just the first, and hands back all their values. The
// callers can then tell no entry from one and from several.
std::vector<std::string> take_entries(EnvList& env, std::string_view name) {
  std::vector<std::string> values;
  std::erase_if(env, [&](auto& entry) {
    if (entry.first != name) return false;
    values.push_back(std::move(entry.second));
    return true;
  });
  return values;
}

// Entries separated by single blanks, empty pieces skipped.
std::vector<std::string_view> blank_separated(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t blank = value.find(' ', start);
    if (blank == std::string_view::npos) blank = value.size();
    if (blank > start) pieces.push_back(value.substr(start, blank - start));
    start = blank + 1;
  }
  return pieces;
}

std::string quoted(std::string_view text) { return "`" + clip_for_message(text) + "`"; }

// Returns -1 for a character that is not hex, which no digit's value can be. Both letter cases are
// accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In UTF-8 a byte whose top bits are 10 continues a character: 0xa9 & 0xc0 is 0x80, so it does not
// begin one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

// Leaves the given environment as it is and returns a copy without the sites, where
// take_net_sites_env changes the list it is given.
EnvList strip_net_sites_env(const EnvList& env) {
  EnvList copy;
  std::copy_if(env.begin(), env.end(), std::back_inserter(copy), [](const auto& e) { return e.first != net_sites_name; });
  return copy;
}

// No entry means no sites and is not an error. When the value cannot be read, the reason from
// parse_net_sites is dropped, and the caller gets one sentence that fits the kind of run.
std::expected<std::vector<Site>, std::string> take_net_sites_env(EnvList& env, RunKind kind) {
  const auto values = take_entries(env, net_sites_name);
  if (values.empty()) return std::vector<Site>{};
  std::string refusal;
  switch (kind) {
    case RunKind::Program: refusal = "the machine could not say which sites this program may reach, so it was not run"; break;
    case RunKind::App: refusal = "the machine could not say which sites this app may reach, so it was not opened"; break;
    case RunKind::Service: refusal = "the machine could not say which sites this service may reach, so it was not started"; break;
  }
  // Several entries are refused even if they are equal; none of them is picked.
  if (values.size() > 1) return std::unexpected(refusal);
  auto sites = parse_net_sites(values[0]);
  if (!sites) return std::unexpected(refusal);
  return std::move(*sites);
}

// Each entry is a kind, "=", a name, ":" and a port, so "tcp=NAME:443" becomes a Tcp site with
// port 443. One bad entry refuses the whole value, while an empty value gives an empty list.
std::expected<std::vector<Site>, std::string> parse_net_sites(std::string_view value) {
  if (value.size() > 16896) return std::unexpected("the sites are longer than 16896 bytes");
  std::vector<Site> sites;
  for (std::string_view entry : blank_separated(value)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return std::unexpected("a site has no `=`");
    const std::string_view kind = entry.substr(0, equals);
    if (kind != "tcp" && kind != "udp") return std::unexpected(quoted(kind) + " is not `tcp` or `udp`");
    const std::string_view rest = entry.substr(equals + 1);
    // Splits at the first colon, so "NAME:1:2" leaves "1:2" as the port, which then fails the
    // digit test.
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::unexpected(quoted(rest) + " names no port");
    const std::string_view name = rest.substr(0, colon);
    if (!valid_host_name(name)) return std::unexpected(quoted(name) + " is not a name as the machine writes one");
    const std::string_view port_text = rest.substr(colon + 1);
    std::string_view digits = port_text;
    // One leading plus is tolerated, so "+443" is port 443, but "++443" keeps a plus and is
    // refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // The order matters: front needs a digit text that is not empty, and stoul runs only on one to
    // five digits, so it sees 99999 at most and cannot throw. Port 0 falls to the test for a
    // leading zero.
    const bool port_ok = !digits.empty() && digits.size() <= 5 && digits.front() != '0' &&
                         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                         std::stoul(std::string(digits)) <= 65535;
    if (!port_ok) return std::unexpected(quoted(port_text) + " is not a port from 1 to 65535");
    sites.push_back(Site{std::string(name), static_cast<std::uint16_t>(std::stoul(std::string(digits))),
                         kind == "tcp" ? SiteKind::Tcp : SiteKind::Udp});
    // Counted before duplicates are removed, so 65 entries are refused even if they name the same
    // site.
    if (sites.size() == 65) return std::unexpected("a run may reach at most 64 sites");
  }
  return normalize_site_list(std::move(sites));
}

// No entry gives an empty optional, while an entry with an empty value gives an optional holding
// an empty scope. Callers must keep the two apart.
std::expected<std::optional<FsScope>, std::string> take_fs_scope_env(EnvList& env) {
  const auto values = take_entries(env, fs_scope_name);
  if (values.empty()) return std::optional<FsScope>();
  const std::string refusal = "the machine could not say what this program may touch, so it was not run";
  if (values.size() > 1) return std::unexpected(refusal);
  auto scope = parse_fs_scope(values[0]);
  if (!scope) return std::unexpected(refusal);
  return std::optional<FsScope>(std::move(*scope));
}

// Each entry is a mode word, "=" and a path with percent escapes: "rw=/a%20b" gives mode Rw and
// the path "/a b". A blank in a path has to be escaped, because blanks separate the entries.
std::expected<FsScope, std::string> parse_fs_scope(std::string_view value) {
  if (value.size() > 65536) return std::unexpected("the scope is longer than 65536 bytes");
  static constexpr std::pair<std::string_view, ScopeMode> modes[] = {
      {"r", ScopeMode::R},           {"rw", ScopeMode::Rw},       {"rw-nodot", ScopeMode::RwNodot},
      {"rw-file", ScopeMode::RwFile}, {"r-file", ScopeMode::RFile}, {"rw-one", ScopeMode::RwOne}};
  FsScope scope;
  for (std::string_view entry : blank_separated(value)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return std::unexpected("a scope entry has no `=`");
    const std::string_view word = entry.substr(0, equals);
    const auto mode = std::find_if(std::begin(modes), std::end(modes), [&](const auto& m) { return m.first == word; });
    if (mode == std::end(modes)) return std::unexpected(quoted(word) + " is not a scope entry");
    const std::string_view encoded = entry.substr(equals + 1);
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] != '%') {
        path += encoded[i];
        continue;
      }
      // Two whole characters must follow: bytes that begin a character.
      if (encoded.size() - i < 3 || is_continuation(encoded[i + 1]) || is_continuation(encoded[i + 2]) ||
          (i + 3 < encoded.size() && is_continuation(encoded[i + 3]))) {
        return std::unexpected("a scope escape is cut short");
      }
      // Two hex digits make one byte: "%2F" is 2 * 16 + 15 = 47, a slash.
      const int high = hex_value(encoded[i + 1]), low = hex_value(encoded[i + 2]);
      if (high < 0 || low < 0) return std::unexpected("a scope escape is not hex");
      path += static_cast<char>(high * 16 + low);
      // Steps over the two digits; the loop's own step covers the percent sign.
      i += 2;
    }
    // Tested on the decoded path as a whole, since one character may be spelled as several
    // escapes, as in "%C3%A9".
    if (!tazuri_zq::detail::is_utf8(path)) return std::unexpected("a scope path is not text");
    // Also works on the decoded text, so "%00" is caught as a zero byte. The path must already be
    // what vfs_join_path makes of it, so the same call in normalize_scope_list does not change it
    // later.
    if (path.empty() || path.front() != '/' || vfs_join_path("/", path) != path || path.find('\0') != std::string::npos) {
      return std::unexpected(quoted(path) + " is not a whole path");
    }
    scope.push_back(ScopeEntry{std::move(path), mode->second});
  }
  // Normalizing also drops paths at or below /bin and /net without an error, so "r=/bin" is
  // accepted but missing from the result.
  return normalize_scope_list(std::move(scope));
}

// With several entries the last value is the one read. No entry gives an empty optional, and a
// value that cannot be read gives an error, so the two cases stay distinct.
std::expected<std::optional<WritesAs>, std::string> take_writes_as_env(EnvList& env) {
  const auto values = take_entries(env, writes_as_name);
  if (values.empty()) return std::optional<WritesAs>();
  auto writes_as = parse_writes_as(values.back());
  if (!writes_as) return std::unexpected("the machine could not say who is running this, so it was not run");
  return writes_as;
}

// Knows two forms: "owner", which gives a default WritesAs, and "guest" followed by ro or rw, a
// word and a whole path. Everything else, empty text included, gives nullopt.
std::optional<WritesAs> parse_writes_as(std::string_view text) {
  text = ::base::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (text == "owner") return WritesAs{};
  std::string_view pieces[4];
  std::size_t count = 0;
  std::size_t start = 0;
  // Splits at the first three blanks only, so the path may contain blanks: "guest ro g1 /a b"
  // gives "guest", "ro", "g1" and "/a b". A doubled blank before the path leaves an empty piece or
  // shifts the rest, and is refused below.
  while (count < 3) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) break;
    pieces[count++] = text.substr(start, blank - start);
    start = blank + 1;
  }
  if (count != 3) return std::nullopt;
  pieces[3] = text.substr(start);
  if (pieces[0] != "guest" || (pieces[1] != "ro" && pieces[1] != "rw") || pieces[2].empty()) return std::nullopt;
  const std::string_view path = pieces[3];
  // The length test rules out "/" alone, so a guest needs a path below the root.
  if (path.size() <= 1 || path.front() != '/' || vfs_join_path("/", path) != path) return std::nullopt;
  return WritesAs{WritesAs::Kind::Guest, std::string(pieces[2]), std::string(path), pieces[1] == "ro"};
}

}  // namespace tazuri_kernel
