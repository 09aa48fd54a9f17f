// Reading the sites setting, entry by entry, into sites or messages.
#include "machines/machine_sites.hpp"

#include "base/text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tolvane {
namespace {

constexpr std::string_view example_site = "deb.debian.org";
constexpr std::string_view example_udp = "time.example.org:123/udp";

// Unlike std::all_of this is false for an empty text, so an empty label does not count as a
// number.
bool all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// A text that reads as an address, or looks like one: a bracket first, a
// colon, a dotted IPv4 address, or a last label that is a number.
bool looks_like_address(std::string_view name) {
  if (name.empty()) return false;
  // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer holds
  // the larger, IPv6 result; the bytes themselves are not used.
  std::string whole(name);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, whole.c_str(), buffer) == 1 || inet_pton(AF_INET6, whole.c_str(), buffer) == 1) return true;
  if (name.front() == '[' || name.find(':') != std::string_view::npos) return true;
  std::string_view bare = without_trailing_dots(name);
  std::string trimmed(bare);
  if (inet_pton(AF_INET, trimmed.c_str(), buffer) == 1) return true;
  // The last label decides, since inet_pton accepts just the full dotted form. "10.1" ends in the
  // number 1 and "host.0x7f" in a hexadecimal one, so both count as addresses, while "1.example"
  // does not.
  std::string_view last = bare.substr(bare.rfind('.') == std::string_view::npos ? 0 : bare.rfind('.') + 1);
  if (all_of(last, is_digit)) return true;
  if (last.size() > 2 && (last.starts_with("0x") || last.starts_with("0X")) && all_of(last.substr(2), is_hex))
    return true;
  return false;
}

// Expects a lower-case name without trailing dots. The byte before the suffix must be a dot:
// "nas.local" matches through its dot at index 3, but "mylocal" does not.
bool local_name(std::string_view name) {
  for (std::string_view local : {"local", "home.arpa", "internal", "localhost"}) {
    if (name == local) return true;
    if (name.size() > local.size() && name.ends_with(local) && name[name.size() - local.size() - 1] == '.')
      return true;
  }
  return false;
}

// One to 63 ASCII letters, digits or hyphens, with no hyphen at either end. Underscores and
// non-ASCII letters are refused.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Wants at least two labels, so a bare word is no site. An empty label, as in "a..b", fails in
// valid_label.
bool valid_name(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    if (!valid_label(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The entries are views into the text and must not outlive it.
std::vector<std::string_view> entries_of(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    // Neighbouring separators leave nothing between them and are dropped here: "a, b;;c" gives a,
    // b and c.
    std::string_view entry = ::base::trim_white_space(text.substr(start, end - start));
    if (!entry.empty()) entries.push_back(entry);
  };
  for (std::size_t at = 0; at < text.size();) {
    // Steps by whole characters so that multi-byte white space is recognised. The minimum of 1
    // keeps the loop moving whatever length is reported.
    std::size_t length = std::max<std::size_t>(::base::utf8_sequence_length(text, at), 1);
    std::string_view piece = text.substr(at, length);
    // Commas, semicolons and any Unicode white space split.
    const bool separator = piece == "," || piece == ";" || ::base::trim_white_space(piece).empty();
    if (separator) {
      flush(at);
      start = at + length;
    }
    at += length;
  }
  // The last entry has no separator behind it, so it is collected here.
  flush(text.size());
  return entries;
}

}  // namespace

// Takes each entry through the same steps: cut off scheme or transport, split off the port,
// normalise the name, then check it. An entry yields a site, one problem, or nothing if it repeats
// an accepted site; a problem never stops the entries after it.
MachineSites parse_machine_sites(std::string_view text) {
  MachineSites out;
  bool capped = false;
  for (std::string_view entry : entries_of(text)) {
    std::string_view host = entry;
    bool udp = false;
    if (std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
      host = entry.substr(scheme + 3);
      host = host.substr(0, host.find_first_of("#/?"));
    } else if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      // Everything after the first slash must be the transport, in any letter case. "example.org/"
      // and "example.org/path" are therefore problems.
      std::string transport = text::ascii_lower(entry.substr(slash + 1));
      if (transport != "tcp" && transport != "udp") {
        out.problems.push_back(fmt::format("{}: only /udp or /tcp can follow the port, like {}", entry, example_udp));
        continue;
      }
      udp = transport == "udp";
      host = entry.substr(0, slash);
    }
    if (host.empty()) {
      out.problems.push_back(fmt::format("an entry needs a site's name, like {}", example_site));
      continue;
    }
    // Must run before the port is split off: "2001:db8::1" would otherwise be cut at its first
    // colon and be reported as a bad port.
    if (host.front() == '[' || std::count(host.begin(), host.end(), ':') >= 2) {
      out.problems.push_back(fmt::format("{} is an address; list a site by its name", entry));
      continue;
    }
    std::uint16_t port = 443;
    std::string_view name_part = host;
    if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
      std::string_view port_text = host.substr(colon + 1);
      name_part = host.substr(0, colon);
      // from_chars takes no plus sign, so one is removed first; "+443" is read as 443.
      std::string_view digits = port_text.starts_with('+') ? port_text.substr(1) : port_text;
      unsigned value = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole text must be used up and lie in 1 to 65535: "", "80x", "0" and "70000" all fail,
      // and only then is the narrowing below lossless.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0 ||
          value > 65535) {
        out.problems.push_back(fmt::format("{}: {} is not a port", entry, port_text));
        continue;
      }
      port = static_cast<std::uint16_t>(value);
    } else if (udp) {
      out.problems.push_back(fmt::format("{}: say which port, like {}:123/udp", entry, without_trailing_dots(host)));
      continue;
    }
    // Normalised before the checks and the comparison, so "Example.ORG." and "example.org" become
    // one site.
    std::string name = text::ascii_lower(without_trailing_dots(name_part));
    if (looks_like_address(name)) {
      out.problems.push_back(fmt::format("{} is an address; list a site by its name", entry));
      continue;
    }
    // Also ahead of valid_name, so that "localhost", which has no dot, gets the message that
    // explains the refusal.
    if (local_name(name)) {
      out.problems.push_back(fmt::format(
          "{} is a name on this computer's own network; local machines reach only the internet", entry));
      continue;
    }
    if (!valid_name(name)) {
      out.problems.push_back(fmt::format("{} is not a site's name", entry));
      continue;
    }
    MachineSite site{std::move(name), port, udp};
    // Name, port and transport must all match, so one name may be listed with several ports.
    // Repeats are dropped before the cap is tested and cause no message even when the list is
    // full.
    if (std::find(out.sites.begin(), out.sites.end(), site) != out.sites.end()) continue;
    // The 65th different site and those after it are reported one by one; the first 64 stay in the
    // order written.
    if (capped || out.sites.size() >= machine_sites_cap) {
      capped = true;
      out.problems.push_back(fmt::format("{}: only the first {} sites are used", entry, machine_sites_cap));
      continue;
    }
    out.sites.push_back(std::move(site));
  }
  return out;
}

}  // namespace tolvane
