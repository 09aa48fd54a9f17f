// The https addresses a vesk may name for a picture, and the location of
// a redirect resolved against the address being fetched. Both readers
// accept only a plain host name on port 443, so what the manifest's
// picture hosts are compared with is exactly what gets fetched.
#include "vesk/images.hpp"

#include "base/white_space.hpp"

namespace vesk {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "%" is absent here because normalize_url_path handles it before asking. A byte that isn't
// listed, such as a space, a quote, "#" or a backslash, makes the whole path refused instead of
// being escaped.
bool path_byte_passes(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case '-': case '.':
    case '/': case ':': case ';': case '=': case '?': case '@': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// A scheme: not empty, a letter first, then letters, digits, "+", "-", ".".
bool has_scheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
  // A "/" before the colon fails this test, so "a/b:c" counts as a relative path and "data:x" as
  // an address with a scheme.
  for (char c : text.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

bool valid_image_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    const bool last = dot == std::string_view::npos;
    std::string_view label = host.substr(start, last ? std::string_view::npos : dot - start);
    ++labels;
    if (last) {
      if (labels < 2 || label.size() < 2) return false;
      for (char c : label)
        if (!is_lower(c)) return false;
      return true;
    }
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_lower(c) && !is_digit(c) && c != '-') return false;
    start = dot + 1;
  }
}

// Returns a path that starts with "/", or nothing when a byte can't stand in an address. An empty
// text becomes "/" and "?a=1" becomes "/?a=1". Its own output passes through unchanged, which
// resolve_image_location needs because it feeds parts of a finished path in again.
std::optional<std::string> normalize_url_path(std::string_view path) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') out.push_back('/');
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // Plain char may be signed, so the range test and the shifts work on the unsigned value: byte
    // 0xC3 is written as "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      out.push_back('%');
      out.push_back(hex_digits[byte >> 4]);
      out.push_back(hex_digits[byte & 0xF]);
    } else if (c == '%') {
      // Keeps both reads below inside the text: for "/%4" i is 1 and the size 3, so it is refused,
      // while "/%41" passes.
      if (i + 2 >= path.size()) return std::nullopt;
      if (!is_hex(path[i + 1]) || !is_hex(path[i + 2])) return std::nullopt;
      out.append(path.substr(i, 3));
      i += 2;
    } else if (path_byte_passes(c)) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<HttpsUrl> parse_https_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  const size_t end = text.find_first_of("/?");
  std::string_view authority = text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  // Refuses user names, bracketed IPv6 addresses, escapes and backslashes, so the authority can
  // only be a host with an optional port.
  if (authority.find_first_of("%@[\\]") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    // "a.com:" and "a.com:443" both pass, and the port is then dropped. In "a.com:443:1" the port
    // reads "443:1" and is refused.
    if (!port.empty() && port != "443") return std::nullopt;
  }
  std::string lowered(host);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!valid_image_host(lowered)) return std::nullopt;
  auto path = normalize_url_path(rest);
  if (!path) return std::nullopt;
  return HttpsUrl{std::move(lowered), std::move(*path)};
}

std::optional<HttpsUrl> resolve_image_location(const HttpsUrl& current, std::string_view location) {
  location = base::trim_white_space(location);
  if (location.starts_with("https://")) return parse_https_url(location);
  if (location.starts_with("//")) return parse_https_url("https://" + std::string(location.substr(2)));
  if (has_scheme(location)) return std::nullopt;
  if (size_t hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  const std::string_view whole = current.path;
  const std::string_view bare = whole.substr(0, whole.find('?'));
  std::string joined;
  // An empty location, or one that was only a fragment, means the current address again with its
  // query.
  if (location.empty()) {
    joined = whole;
  } else if (location.front() == '?') {
    joined = std::string(bare) + std::string(location);
  } else if (location.front() == '/') {
    joined = location;
  } else {
    // Replaces what follows the last "/" of the path without its query: "/a/b.png?x=1" with
    // "c.png" gives "/a/" and then "/a/c.png". Cutting the query first keeps a "/" inside it from
    // being taken for the last one.
    size_t slash = bare.rfind('/');
    joined = slash == std::string_view::npos ? std::string(location)
                                             : std::string(bare.substr(0, slash + 1)) + std::string(location);
  }
  auto path = normalize_url_path(joined);
  if (!path) return std::nullopt;
  return HttpsUrl{current.host, std::move(*path)};
}

}  // namespace vesk
