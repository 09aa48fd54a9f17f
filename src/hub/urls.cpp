// Address helpers of the hub client.
#include "hub/urls.hpp"

#include "base/text.hpp"

#include <base/white_space.hpp>

namespace tolvane::hub {

// Takes addresses apart as plain text, without a full URL parser: joining, host and scheme lookup,
// redaction, and the derived "grpc." address. url_host_name builds on url_host, which trims,
// lower-cases and keeps the port; join_url and redact_url take their input untrimmed. The
// functions return new strings and share no state.
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::string url_host(std::string_view address) {
  address = ::base::trim_white_space(address);
  if (address.starts_with("https://")) address.remove_prefix(8);
  else if (address.starts_with("http://")) address.remove_prefix(7);
  if (auto slash = address.find('/'); slash != std::string_view::npos)
    address = address.substr(0, slash);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return text::ascii_lower(address);
}

std::string url_host_name(std::string_view address) {
  std::string host = url_host(address);
  const auto colon = host.rfind(':');
  // A colon inside "[...]" belongs to an IPv6 address, not to a port.
  const auto bracket = host.rfind(']');
  // "[::1]" has its last colon before the bracket and is returned whole; "[::1]:80" loses ":80".
  if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) return host;
  // Only digits count as a port, so "a:b" stays whole; an empty port passes, and "a:" becomes "a".
  if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return host;
  host.erase(colon);
  return host;
}

std::optional<std::string> hub_url_scheme(std::string_view address) {
  address = ::base::trim_white_space(address);
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = text::ascii_lower(address.substr(0, sep));
  if (scheme == "http" || scheme == "https") return scheme;
  return std::nullopt;
}

std::string redact_url(std::string_view address) {
  // The query goes first, so an "@" or "/" inside it cannot mislead the search below.
  if (auto cut = address.find_first_of("?#"); cut != std::string_view::npos)
    address = address.substr(0, cut);
  std::string out;
  auto sep = address.find("://");
  size_t authority = sep == std::string_view::npos ? 0 : sep + 3;
  out.append(address.substr(0, authority));
  std::string_view rest = address.substr(authority);
  auto end = rest.find('/');
  std::string_view host_part = rest.substr(0, end);
  if (auto at = host_part.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  out.append(rest);
  return out;
}

}  // namespace tolvane::hub

namespace tolvane::hub {
namespace {

bool dotted_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 3;
}

}  // namespace

std::optional<std::string> hub_door_url(std::string_view hub_url, std::optional<std::string_view> override_url) {
  if (override_url) {
    std::string_view given = ::base::trim_white_space(*override_url);
    while (!given.empty() && given.back() == '/') given.remove_suffix(1);
    // A blank override counts as none; any other is returned without a check of its scheme.
    if (!given.empty()) return std::string(given);
  }
  std::string_view url = ::base::trim_white_space(hub_url);
  if (!url.starts_with("https://")) return std::nullopt;
  url.remove_prefix(8);
  std::string_view host = url.substr(0, url.find_first_of("/?#"));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.find_first_of(":@") != std::string_view::npos ||
      host.find('.') == std::string_view::npos || dotted_ipv4(host))
    return std::nullopt;
  if (host.starts_with("terminal.")) host.remove_prefix(9);
  return "https://grpc." + std::string(host);
}

}  // namespace tolvane::hub
