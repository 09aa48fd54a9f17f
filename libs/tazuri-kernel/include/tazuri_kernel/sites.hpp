// Sites (a host name, a port and tcp or udp) as people write them, the
// stricter test for names the machine itself wrote, and the canonical
// forms of site lists and file-scope lists.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tazuri_kernel {

enum class SiteKind : std::uint8_t { Tcp = 0, Udp = 1 };

// Ordered by name bytes, then port, then kind: the order of site lists.
struct Site {
  std::string name;
  std::uint16_t port = 0;
  SiteKind kind = SiteKind::Tcp;
  auto operator<=>(const Site&) const = default;
};

struct SiteError {
  std::string message;
  std::string_view code;  // "too_long", "empty", "control", ...
};

// Reads one site as a person typed it ("Svc.Lake.zz.:443  TCP" included),
// or says how to write it.
std::expected<Site, SiteError> parse_site(std::string_view text);

// For names the machine wrote: lower case, two labels or more, no dot at
// the end, a last label that is not all digits.
bool valid_host_name(std::string_view text);

// Whether `sites` holds exactly this host (ASCII case and one final dot
// ignored), port and kind.
bool host_name_lower(std::span<const Site> sites, std::string_view host, std::uint16_t port, SiteKind kind);

// "name:port tcp", the one form the site reader writes.
std::string site_text(const Site& site);

// Valid names and non-zero ports only, sorted, without repeats, at most 64.
std::vector<Site> normalize_site_list(std::vector<Site> sites);

// The six file-scope modes, by their numbers.
enum class ScopeMode : std::uint8_t { R = 0, Rw = 1, RwNodot = 2, RwFile = 3, RFile = 4, RwOne = 5 };

struct ScopeEntry {
  std::string path;
  ScopeMode mode = ScopeMode::R;
  auto operator<=>(const ScopeEntry&) const = default;
};

using FsScope = std::vector<ScopeEntry>;

// Paths with NUL dropped, the rest in normal form, /bin and /net (and what
// lies under them) dropped, sorted, without repeats.
FsScope normalize_scope_list(FsScope entries);

}  // namespace tazuri_kernel
