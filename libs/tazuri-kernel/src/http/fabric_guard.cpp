// The fabric request guard and the path readings it relies on. Every test
// that asks "is this the hub" reads the target's host the same one way.
#include <tazuri_kernel/fabric_guard.hpp>

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace detail = tazuri_zq::detail;

namespace {

// Screens outgoing fabric requests and passes the remaining ones to the next link. Requests to the
// hub are recognised by host and path: asking for more is refused for a caller with an identity,
// knowledge store paths get a 403, and library paths are rewritten to their public view. Actor
// messages are refused whoever sends them. Because one path can be spelled many ways, the tests
// compare decoded and case-folded forms, while the request itself goes on in its original spelling
// except for the rewritten query.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unicode_lower(std::string_view text) {
  // Created once and kept for the life of the process. If the platform lacks this locale, only
  // ASCII letters are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Invalid bytes are replaced first, so the loop below walks well-formed text.
  const std::string valid = detail::is_utf8(text) ? std::string(text) : detail::lossy_utf8(detail::as_bytes(text));
  std::string out;
  for (std::size_t pos = 0; pos < valid.size();) {
    const char32_t c = detail::next_scalar(valid, pos);
    char32_t lower = c;
    if (utf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c < 0x80) {
      lower = static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
    }
    ::base::append_utf8(out, lower);
  }
  return out;
}

std::string_view cut_at_any(std::string_view text, std::string_view stops) {
  const std::size_t at = text.find_first_of(stops);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// The first segment of one look at a candidate library path.
std::string first_segment(std::string_view candidate, bool resolve) {
  std::string text(candidate);
  for (char& c : text) c = c == '\\' ? '/' : c;
  text = unicode_lower(text);
  // The cut comes after decoding by the caller, so a "?" or "#" that was percent-encoded ends the
  // path here too.
  const std::string_view cut = cut_at_any(text, "#?");
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= cut.size()) {
    std::size_t slash = cut.find('/', start);
    if (slash == std::string_view::npos) slash = cut.size();
    const std::string_view segment = detail::trim_space(cut.substr(start, slash - start));
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (resolve && segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.emplace_back(segment);
  }
  if (segments.empty()) return {};
  std::string_view first = segments.front();
  while (first.ends_with('.')) first.remove_suffix(1);
  return std::string(detail::trim_space(first));
}

FabricResponse json_403(std::string body) {
  return FabricResponse{403, {{"content-type", "application/json"}}, Bytes(body.begin(), body.end())};
}

}  // namespace

std::string target_host(std::string_view target) {
  std::string_view host = detail::trim_space(target);
  if (starts_ascii_nocase(host, "https://")) host.remove_prefix(8);
  if (starts_ascii_nocase(host, "http://")) host.remove_prefix(7);
  host = cut_at_any(host, "#/?");
  host = cut_at_any(host, ":");
  while (host.ends_with('.')) host.remove_suffix(1);
  return std::string(host);
}

bool is_hub_ask_request(std::string_view target, std::string_view path) {
  if (!equals_ascii_nocase(target_host(target), tazuri_zq::hub_host_name)) return false;
  // The query is cut before decoding, so an encoded "%3F" stays part of the path.
  const std::string_view trimmed = detail::trim_space(cut_at_any(path, "?#"));
  // A path that will not decode is compared as written. "caps/%61sk/" decodes and, with its
  // slashes adjusted, equals "/caps/ask".
  std::string decoded = decode_request_path(trimmed).value_or(std::string(trimmed));
  if (!decoded.starts_with('/')) decoded.insert(decoded.begin(), '/');
  while (decoded.ends_with('/')) decoded.pop_back();
  return equals_ascii_nocase(decoded, "/caps/ask");
}

bool is_actor_message(std::string_view path, const FabricHeaders& headers) {
  // An undecodable path skips this test, but the headers are still checked; either sign alone is
  // enough.
  if (auto decoded = decode_request_path(path)) {
    const std::string normal = vfs_join_path("/", *decoded);
    if (normal == "/_actor" || normal.starts_with("/_actor/")) return true;
  }
  for (const auto& [name, value] : headers) {
    if (starts_ascii_nocase(name, "x-quarn-")) return true;
  }
  return false;
}

LibraryRoute library_route(bool has_identity, std::string_view target, std::string_view path) {
  if (!has_identity) return LibraryUnhandled{};
  const std::string host = target_host(target);
  if (host.empty() || !equals_ascii_nocase(host, tazuri_zq::hub_host_name)) return LibraryUnhandled{};
  std::vector<std::string> candidates{std::string(cut_at_any(path, "?#"))};
  // Collects the path as written and up to seven further decodings, stopping once decoding changes
  // nothing. "/%256Bb" becomes "/%6Bb" and then "/kb", so repeated encoding does not hide the
  // segment.
  while (candidates.size() < 8) {
    std::string next = decode_query_value(candidates.back());
    if (next == candidates.back()) break;
    candidates.push_back(std::move(next));
  }
  bool library = false;
  for (const std::string& candidate : candidates) {
    for (bool resolve : {true, false}) {
      const std::string first = first_segment(candidate, resolve);
      // Returns at once, while a library match only sets a flag: a path with both readings is
      // refused, not rewritten.
      if (first == "kb") {
        return json_403("{\"code\":" + json_quote("library_refused") + ",\"reason\":" +
                        json_quote("Knowledge stores are read from the owner's own sessions on this machine.") + "}");
      }
      if (first == "library") library = true;
    }
  }
  if (!library) return LibraryUnhandled{};
  const std::string_view written = cut_at_any(path, "#");
  const std::size_t q = written.find('?');
  // Built from the path as written, without its fragment. "/library/x?public=0&q=a" becomes
  // "/library/x?public=1&q=a".
  std::string rewritten = std::string(written.substr(0, q)) + "?public=1";
  if (q != std::string_view::npos) {
    const std::string_view query = written.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t amp = query.find('&', start);
      if (amp == std::string_view::npos) amp = query.size();
      const std::string_view parameter = query.substr(start, amp - start);
      start = amp + 1;
      if (parameter.empty()) continue;
      std::string key(cut_at_any(parameter, "="));
      // Plus signs become spaces once, before percent decoding, so a plus that was encoded as
      // "%2B" stays a plus.
      for (char& c : key) c = c == '+' ? ' ' : c;
      for (int i = 0; i < 8; ++i) {
        std::string next = decode_query_value(key);
        if (next == key) break;
        key = std::move(next);
      }
      // Lowering, trimming and dropping "[]" make spellings such as "pub%6Cic[]" and "+Public"
      // equal to "public", so no caller's own value follows the one set above.
      std::string lower = unicode_lower(detail::trim_space(key));
      if (lower.ends_with("[]")) lower.resize(lower.size() - 2);
      if (detail::trim_space(lower) == "public") continue;
      // Kept parameters are copied in their original encoding; the decoded key serves only for the
      // comparison.
      rewritten += "&" + std::string(parameter);
    }
  }
  return LibraryRewritten{rewritten};
}

std::optional<std::string> decode_request_path(std::string_view path) {
  path = cut_at_any(path, "?");
  std::string bytes;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The size test ensures two characters follow. A "%" too near the end is kept literally, but
    // "%zz" fails the whole path.
    if (path[i] == '%' && path.size() - i > 2) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      bytes += path[i];
    }
  }
  // Checked on the decoded bytes, because escapes can produce a NUL or broken UTF-8 from plain
  // ASCII input.
  if (!detail::is_utf8(bytes) || bytes.find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

// The lenient counterpart of decode_request_path: it cannot fail, keeps "%zz" as written and
// replaces invalid UTF-8. It undoes one layer of encoding and leaves "+" alone.
std::string decode_query_value(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i > 2 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return detail::is_utf8(bytes) ? bytes : detail::lossy_utf8(detail::as_bytes(bytes));
}

std::string json_quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters where char is
    // signed. They are copied unchanged, which means the result is valid JSON only for UTF-8
    // input.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 15];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::expected<FabricResponse, std::string> fabric_request_guard(bool has_identity, FabricLink& next, FabricRequest request) {
  if (has_identity && is_hub_ask_request(request.target, request.path)) {
    return json_403("{\"reason\":\"only this machine's owner can ask for more\"}");
  }
  // Applies with or without an identity, and fails with an error instead of a 403 response.
  if (is_actor_message(request.path, request.headers)) {
    return std::unexpected(std::string(
        "fabric_refused: only this machine's actor programs send messages to another machine's actors; `actor send` and "
        "`actor ask` reach the ones here"));
  }
  // Removed whatever its case, so the next link does not receive this header from the caller.
  std::erase_if(request.headers, [](const auto& h) { return equals_ascii_nocase(h.first, "x-pindral-sealed"); });
  const LibraryRoute route = library_route(has_identity, request.target, request.path);
  if (const auto* refused = std::get_if<FabricResponse>(&route)) return *refused;
  // `request` is the function's own copy, so the new path does not show in the caller's object.
  if (const auto* rewritten = std::get_if<LibraryRewritten>(&route)) request.path = rewritten->path;
  return next.fetch(request);
}

}  // namespace tazuri_kernel
