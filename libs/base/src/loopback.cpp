/*
 * Judges a host by its text alone, with no name lookup, and lets a secret go over http only when
 * that answer is loopback; https passes without a look at the host.
 */
#include "base/loopback.hpp"

#include <string>

namespace base {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  std::string_view name = h;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    return close != std::string_view::npos && name.substr(1, close - 1) == "::1";
  }
  // Matched before the port is cut: the last colon of "::1" would pass for a port's and leave ":".
  if (name == "::1") return true;
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (name == "localhost") return true;
  if (!name.starts_with("127.")) return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool secret_may_travel(std::string_view scheme, std::string_view host) {
  const std::string s = lower(scheme);
  if (s == "https") return true;
  return s == "http" && is_loopback_host(host);
}

}  // namespace base
