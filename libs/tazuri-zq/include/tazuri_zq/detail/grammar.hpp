// The small grammar the image header's text records and the machine kernel's
// own checks of them share: splitting lines and words, app and scope names,
// secret names and the host names no site may use. The sentences that refuse
// a record are each reader's own.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace tazuri_zq::detail {

// Splits at every `sep`, keeping empty pieces (a final separator gives an
// empty last piece).
inline std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool valid_app(std::string_view app) {
  if (app.empty() || app.size() > 32 || !is_lower(app.front())) return false;
  return std::all_of(app.begin(), app.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// A scope is its app's name, a dot and lower-case words.
inline bool valid_scope_of(std::string_view scope, std::string_view app) {
  if (scope.size() > 96 || scope.size() < app.size() + 2) return false;
  if (scope.substr(0, app.size()) != app || scope[app.size()] != '.') return false;
  const std::string_view rest = scope.substr(app.size() + 1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '_' || c == '.'; });
}

inline bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !(is_lower(name.front()) || is_digit(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_lower(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// Names that are never a site's: local and special-use domains, and the
// fabric's own.
inline constexpr std::string_view reserved_host_names[] = {"localhost", "local", "internal", "home.arpa", "arpa",
                                                           "onion", "test", "invalid", "example", "alt", "fabric"};

// `host` is lower-case, without a final dot.
inline bool is_reserved_host(std::string_view host) {
  for (std::string_view name : reserved_host_names) {
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace tazuri_zq::detail
