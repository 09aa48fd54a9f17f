// Reading sites as people write them: each refusal has a code a program can
// test and a sentence that says how to write the site instead.
#include <tazuri_kernel/sites.hpp>

#include <algorithm>

#include <tazuri_kernel/errors.hpp>
#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/grammar.hpp>

namespace tazuri_kernel {

namespace {

using tazuri_zq::example_site;
using tazuri_zq::example_site_name;

// Returning std::unexpected rather than a full expected lets each check end its function in one
// statement, whether that function yields a string, as check_name does, or a Site, as parse_site
// does.
std::unexpected<SiteError> refuse(std::string_view code, std::string message) {
  return std::unexpected(SiteError{std::move(message), code});
}

// Clips before quoting, so a refusal stays short however long the input was: past 80 characters,
// the first 79 and an ellipsis are shown.
std::string quoted(std::string_view text) { return "`" + clip_for_message(text) + "`"; }

// Plain range tests rather than std::isdigit: they ignore the locale and are defined for negative
// char values too.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Accepts lower case only, so text must pass through ascii_lower first unless capitals are meant
// to fail, as they are in valid_host_name.
bool is_label_byte(char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; }

// Changes only the bytes A to Z; any other byte, including those above 127, passes through as it
// was.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Answers one more label than there are dots, so "a..b" gives "a", "" and "b", and empty text
// gives one empty label. The result is therefore never empty and callers may use back() at once.
// The labels are views into the text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(text.substr(start));
      return labels;
    }
    labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Checks the name part of a site and answers it lower-cased without its one
// final dot.
std::expected<std::string, SiteError> check_name(std::string_view written) {
  std::string name = ascii_lower(written);
  if (name.empty()) return refuse("no_name", "a site needs a name before its port, like " + std::string(example_site));
  if (name.back() == '.') {
    // A lone dot has to be caught before the pop below, which would leave an empty name.
    if (name == ".") return refuse("no_name", "a site needs a name before its port, like " + std::string(example_site));
    // One final dot is dropped, so "a.b." becomes "a.b". With two, both stay, and the empty labels
    // they make are refused further down.
    if (!name.ends_with("..")) name.pop_back();
  }
  // Measured after the final dot is gone, so 253 characters plus that dot still pass.
  if (name.size() > 253) return refuse("too_long", quoted(name) + " is longer than a site's name can be");
  // Quotes the name as it was typed, while the other refusals here quote the lower-cased form.
  const std::string name_sentence =
      quoted(written) + " is not a site's name; a name is letters, digits and hyphens, with dots between them";
  const auto labels = split_dots(name);
  // Each rule gets its own pass over all labels, so the code reported depends on the rule and not
  // on which label comes first. The empty-label pass must stay ahead of the hyphen pass, which
  // calls front() and back() on every label.
  for (std::string_view label : labels) {
    if (label.empty()) return refuse("name", name_sentence);
  }
  for (std::string_view label : labels) {
    if (label.size() > 63) return refuse("too_long", quoted(name) + " has a part longer than 63 characters");
  }
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_label_byte(c) || c == '.'; })) {
    return refuse("name", name_sentence);
  }
  for (std::string_view label : labels) {
    if (label.front() == '-' || label.back() == '-') return refuse("name", name_sentence);
  }
  const std::string_view last = labels.back();
  const bool number = std::all_of(last.begin(), last.end(), is_digit) ||
                      (last.starts_with("0x") && std::all_of(last.begin() + 2, last.end(), is_hex));
  if (number) {
    return refuse("address", quoted(name) + " is an address, not a name; a program names the sites it reaches, like " +
                                 std::string(example_site));
  }
  // Comes after the number test, so a lone "12345" is refused as an address rather than as a name
  // without a dot.
  if (labels.size() == 1) {
    return refuse("single_label",
                  "`" + name + "` is not a full name; a site's name has a dot in it, like " + std::string(example_site_name));
  }
  // Runs last, so the reserved test is given a lower-cased, well-formed name without its final
  // dot.
  if (tazuri_zq::detail::is_reserved_host(name)) return refuse("reserved", quoted(name) + " is kept for private networks and tests, and no machine reaches it");
  return name;
}

}  // namespace

// Reads "name:port kind" in a fixed order: whole-text checks, word splitting, shape of the first
// word, port, name, then kind. The first rule broken decides the code, so moving a check changes
// what callers see for input that breaks several.
std::expected<Site, SiteError> parse_site(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Text of blanks only becomes an empty view here, because substr with npos as its start would
  // throw.
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text.size() > 300) return refuse("too_long", quoted(text) + " is longer than a site can be");
  if (text.empty()) return refuse("empty", "a site is empty; write one like " + std::string(example_site));
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The byte is compared as unsigned, since a signed char above 127 would be negative and look
    // like a control byte. Tab (9) is let through because it separates words.
    if ((b < 32 && b != 9) || b == 127) return refuse("control", "a site is one line of plain characters");
  }
  // A second loop, so a control byte anywhere in the text is reported ahead of a non-ASCII one.
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 127) {
      return refuse("not_ascii",
                    "a site is written in plain ASCII; write a name in another script in its ASCII form, the one that begins xn--");
    }
  }
  std::vector<std::string_view> words;
  // Runs of blanks count as one separator, so "a.b:1 \t tcp" gives two words. The text is trimmed
  // and not empty by now, so at least one word is found and words[0] exists.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  if (words.size() >= 3) {
    return refuse("shape", quoted(text) + " is not one site; write each like " + std::string(example_site) + ", one to an entry");
  }
  const std::string_view word = words[0];
  if (word.find_first_of("/?#@") != std::string_view::npos) {
    return refuse("url", quoted(word) + " is a web address; a site is a name, a port and tcp or udp, like " + std::string(example_site));
  }
  if (word.find('*') != std::string_view::npos) return refuse("wildcard", quoted(word) + " has a wildcard; name each site in full");
  const std::string address_sentence =
      " is an address, not a name; a program names the sites it reaches, like " + std::string(example_site);
  // Brackets and percent signs appear in written IPv6 addresses, such as "[::1]:443". The next
  // check catches the unbracketed form by its second colon.
  if (word.find_first_of("[]%") != std::string_view::npos) return refuse("address", quoted(word) + address_sentence);
  const std::size_t colon = word.find(':');
  if (colon != std::string_view::npos && word.find(':', colon + 1) != std::string_view::npos) {
    return refuse("address", quoted(word) + address_sentence);
  }
  if (colon == std::string_view::npos) {
    return refuse("no_port", "say which port " + quoted(word) + " is reached on, like " + clip_for_message(word) + ":443");
  }
  const std::string_view name_text = word.substr(0, colon);
  const std::string_view port_text = word.substr(colon + 1);
  // The order matters: the empty test guards front(), and the five-digit cap with the digit test
  // keeps std::stoul from throwing, since it sees at most 99999. "0443" fails on its leading zero
  // and "70000" on the final comparison.
  const bool port_ok = !port_text.empty() && port_text.size() <= 5 && port_text.front() != '0' &&
                       std::all_of(port_text.begin(), port_text.end(), is_digit) && std::stoul(std::string(port_text)) <= 65535;
  if (!port_ok) return refuse("port", quoted(port_text) + " is not a port; a port is a number from 1 to 65535, with no 0 in front");
  const auto port = static_cast<std::uint16_t>(std::stoul(std::string(port_text)));
  // The port has already passed, so a site with both a bad port and a bad name is refused for its
  // port.
  auto name = check_name(name_text);
  if (!name) return std::unexpected(name.error());
  // Waits until the name and port are known to be good, so the line it suggests repeats the
  // checked, lower-cased name and only adds the kind.
  if (words.size() == 1) {
    return refuse("no_kind", "say whether " + quoted(word) + " is reached over tcp or udp, like " + *name + ":" +
                                 std::to_string(port) + " tcp");
  }
  const std::string kind = ascii_lower(words[1]);
  if (kind != "tcp" && kind != "udp") return refuse("kind", quoted(words[1]) + " is not tcp or udp");
  // Only tcp is refused on this port; udp on port 25 is accepted.
  if (kind == "tcp" && port == 25) {
    return refuse("mail_port",
                  "no program can make tcp connections on port 25, which is how mail servers hand mail to each other; use "
                  "your mail provider's port 587 or 465");
  }
  return Site{std::move(*name), port, kind == "tcp" ? SiteKind::Tcp : SiteKind::Udp};
}

// A yes or no test that changes nothing in the text first, unlike check_name. Capitals fail
// is_label_byte, and a final dot fails because it leaves an empty last label.
bool valid_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  const auto labels = split_dots(text);
  if (labels.size() < 2) return false;
  for (std::string_view label : labels) {
    // The empty test comes first because front() and back() need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_byte)) return false;
  }
  const std::string_view last = labels.back();
  return !std::all_of(last.begin(), last.end(), is_digit);
}

// Lower-cases the host and drops one final dot, then needs an exact match on name, port and kind
// in the same entry. Names in the list are compared as they stand, so they must already have the
// form parse_site gives them. Subdomains of a listed name do not match, and an empty list matches
// nothing.
bool host_name_lower(std::span<const Site> sites, std::string_view host, std::uint16_t port, SiteKind kind) {
  std::string name = ascii_lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return std::any_of(sites.begin(), sites.end(),
                     [&](const Site& s) { return s.name == name && s.port == port && s.kind == kind; });
}

// Writes the form parse_site reads, so a Site that came from parse_site gives an equal Site when
// its text is parsed again.
std::string site_text(const Site& site) {
  return site.name + ":" + std::to_string(site.port) + (site.kind == SiteKind::Tcp ? " tcp" : " udp");
}

}  // namespace tazuri_kernel
