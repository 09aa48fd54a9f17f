// The text records of an image header: owner, sites and secrets (one line
// each per entry), needs and actor, and the small checks on names, worlds
// and versions. Each is strict: one accepted form, or the image is refused.
#include <tazuri_zq/image.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/grammar.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_zq {

namespace {

using detail::is_digit;
using detail::is_lower;
using detail::is_reserved_host;
using detail::split_all;
using detail::valid_app;
using detail::valid_scope_of;
using detail::valid_secret_name;

// Checks the text records of an image header, turns them into entries, and writes needs and actor
// entries back out as text. Each record check takes the whole text, tests its length and then
// whether it is empty, splits it at line feeds and judges one line at a time; the first broken
// rule ends the work with an image_damaged error. Lines must ascend strictly by bytes, so one
// comparison settles the order and rules out repeats. Refusals quote the input through
// message_excerpt. Entries hold their own strings, and no state is kept between calls.
std::unexpected<ImageError> refuse(std::string sentence) { return std::unexpected(image_damaged(std::move(sentence))); }

bool is_alpha_(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z') || c == '_'; }

bool valid_identifier(std::string_view piece) {
  if (piece.empty() || !is_alpha_(piece.front())) return false;
  return std::all_of(piece.begin(), piece.end(), [](char c) { return is_alpha_(c) || is_digit(c); });
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Reads at most 40 scalars and leaves out control characters, so a quoted piece of input stays
// short and on one line. A dropped character still counts: 40 tabs followed by `abc` give an empty
// excerpt.
std::string message_excerpt(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (int count = 0; count < 40 && pos < text.size(); ++count) {
    const std::size_t start = pos;
    const char32_t c = detail::next_scalar(text, pos);
    // next_scalar has moved `pos` past the scalar, so `pos - start` is its length in bytes and a
    // multi-byte scalar is copied whole.
    if (!detail::is_control(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

ImageResult<std::string> record_text(std::span<const std::uint8_t> bytes, std::string_view label) {
  if (!detail::is_utf8(bytes)) return refuse("its " + std::string(label) + " is not UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Accepts `/` dotted identifiers `/` identifier. For `/a.B/C` the rest is `a.B/C`, the slash sits
// at 3, `a` and `B` are checked as pieces and `C` as the method. A further slash would land in
// that last identifier and fail there.
bool valid_method_name(std::string_view text) {
  if (text.empty() || text.size() > 200 || text.front() != '/') return false;
  const std::string_view rest = text.substr(1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  for (std::string_view piece : split_all(rest.substr(0, slash), '.')) {
    if (!valid_identifier(piece)) return false;
  }
  return valid_identifier(rest.substr(slash + 1));
}

// A hyphen may stand inside a name but not at either end; a digit may come first.
bool valid_world_name(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Three numbers without leading zeros: `0.6.0` passes, `0.6` and `0.06.0` do not. Nine digits at
// most keep each number below 2^32.
bool valid_version_text(std::string_view text) {
  if (text.size() > 32) return false;
  const auto parts = split_all(text, '.');
  if (parts.size() != 3) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    if (part.size() >= 2 && part.front() == '0') return false;
  }
  return true;
}

// The limit of 32768 bytes comes before any splitting, so the work per record is bounded. Within a
// line the app is checked first, because the scope is judged against that app.
ImageResult<std::vector<OwnerEntry>> check_owner_record(std::string_view text) {
  if (text.size() > 32768) return refuse("its owner record is longer than 32768 bytes");
  if (text.empty()) return refuse("its owner record is empty");
  std::vector<OwnerEntry> entries;
  // Holds views into `text`, which outlives this call. It catches what line order cannot: the same
  // app and method listed under two different scopes gives two distinct, properly ordered lines.
  std::set<std::pair<std::string_view, std::string_view>> app_methods;
  std::string_view previous;
  for (std::string_view line : split_all(text, '\n')) {
    if (line.empty()) return refuse("its owner record has an empty line");
    if (entries.size() == 256) return refuse("its owner record has more than 256 lines");
    const auto words = split_all(line, ' ');
    if (words.size() != 3) return refuse("its owner record's line `" + message_excerpt(line) + "` is not `APP SCOPE METHOD`");
    const std::string_view app = words[0], scope = words[1], method = words[2];
    if (!valid_app(app)) return refuse("its owner record names `" + message_excerpt(app) + "`, which is not an app's name");
    if (!valid_scope_of(scope, app)) {
      return refuse("its owner record names `" + message_excerpt(scope) + "`, which is not one of " + message_excerpt(app) +
                    "'s scopes");
    }
    if (!valid_method_name(method)) {
      return refuse("its owner record names `" + message_excerpt(method) + "`, which is not a full method name");
    }
    if (!entries.empty() && !(previous < line)) return refuse("its owner record is out of order or lists something twice");
    if (!app_methods.emplace(app, method).second) return refuse("its owner record lists `" + message_excerpt(method) + "` twice");
    entries.push_back(OwnerEntry{std::string(app), std::string(scope), std::string(method)});
    previous = line;
  }
  return entries;
}

// Splits from the outside in. `aa.bb:443 tcp` has its blank at 9, giving the kind `tcp`; the colon
// at 5 then gives the host `aa.bb` and the port `443`. A second colon ends up in the port and
// fails the digit test.
bool valid_image_site(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view kind = line.substr(blank + 1);
  if (kind != "tcp" && kind != "udp") return false;
  const std::string_view host_port = line.substr(0, blank);
  const std::size_t colon = host_port.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = host_port.substr(0, colon);
  const std::string_view port = host_port.substr(colon + 1);
  // These tests must come before std::stoul, which throws when it finds no number. Five digits
  // give at most 99999, so the cast loses nothing. Refusing a leading zero leaves each port one
  // spelling.
  if (port.empty() || port.size() > 5 || port.front() == '0' || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  const unsigned value = static_cast<unsigned>(std::stoul(std::string(port)));
  if (value < 1 || value > 65535) return false;
  // Port 25 is refused for tcp only; `udp` with 25 passes this test.
  if (kind == "tcp" && value == 25) return false;
  const auto labels = split_all(host, '.');
  const std::string_view last = labels.back();
  if (last.empty() || std::all_of(last.begin(), last.end(), is_digit)) return false;
  // The same for a hexadecimal last label such as `0x1f`. A bare `0x` is refused too, since all_of
  // holds on an empty range.
  if (last.starts_with("0x") && std::all_of(last.begin() + 2, last.end(), is_hex)) return false;
  if (host.empty() || host.size() > 253 || labels.size() < 2) return false;
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; })) return false;
  }
  return !is_reserved_host(host);
}

// The limit is 64 of the longest lines: 253 bytes of host, a colon, 5 of port, a blank, 3 of kind
// and a line feed make 264, and 64 * 264 = 16896. This record must end with a line feed, unlike
// the other records here.
ImageResult<std::vector<std::string>> check_sites_record(std::string_view text) {
  if (text.size() > 16896) return refuse("its sites record is longer than 16896 bytes");
  if (text.empty()) return refuse("its sites record is empty");
  if (text.back() != '\n') return refuse("its sites record does not end with a line feed");
  std::vector<std::string> lines;
  // The final line feed is cut off first; otherwise the split would see an empty line after it.
  for (std::string_view line : split_all(text.substr(0, text.size() - 1), '\n')) {
    if (line.empty()) return refuse("its sites record has an empty line");
    if (!valid_image_site(line)) {
      return refuse("its sites record names `" + message_excerpt(line) + "`, which is not a site written as " +
                    std::string(example_site));
    }
    if (!lines.empty() && !(std::string_view(lines.back()) < line)) {
      return refuse("its sites record is out of order or lists a site twice");
    }
    // Tested after the line's own checks, so a malformed 65th line is reported as malformed and
    // not as one too many.
    if (lines.size() == 64) return refuse("its sites record names more than 64 sites");
    lines.emplace_back(line);
  }
  return lines;
}

// A `*` line is kept in the result but not counted, so 65 lines can pass. The limit matches that:
// 64 names of 64 bytes, the star, and 64 line feeds between 65 lines make 4161 bytes.
ImageResult<std::vector<std::string>> check_secrets_record(std::string_view text) {
  if (text.size() > 4161) return refuse("its secrets record is longer than 4161 bytes");
  if (text.empty()) return refuse("its secrets record is empty");
  std::vector<std::string> lines;
  std::size_t names = 0;
  for (std::string_view line : split_all(text, '\n')) {
    if (line.empty()) return refuse("its secrets record has an empty line");
    const bool star = line == "*";
    if (!star && !valid_secret_name(line)) {
      return refuse("its secrets record names `" + message_excerpt(line) + "`, which is not a secret name");
    }
    if (!lines.empty() && !(std::string_view(lines.back()) < line)) {
      return refuse("its secrets record is out of order or lists something twice");
    }
    if (!star) {
      if (names == 64) return refuse("its secrets record names more than 64 secrets");
      ++names;
    }
    lines.emplace_back(line);
  }
  return lines;
}

// Ties the `net` requirement to the sites record. Sites without `net` are refused for any kind of
// code; `net` without sites is let through only for a component.
ImageResult<void> check_internet_declaration(std::span<const std::string> requirements, std::size_t site_lines,
                                             bool code_is_component) {
  const bool net = std::find(requirements.begin(), requirements.end(), "net") != requirements.end();
  if (net && site_lines == 0 && !code_is_component) {
    return refuse("it connects to the internet but does not name the sites it connects to; build it again with a current compiler");
  }
  if (!net && site_lines > 0) {
    return refuse("it names sites on the internet but does not say it connects to the internet; build it again with a current compiler");
  }
  return {};
}

// --- needs record ---

ImageResult<void> valid_needs_path(std::string_view path) {
  // `~` stands alone or before a slash, so `~name` is refused.
  if (path.empty() || !(path.front() == '/' || path == "~" || path.starts_with("~/"))) {
    return refuse("its needs record names a path that does not start at `/` or `~`");
  }
  // The loop has no step of its own because next_scalar advances `pos`.
  for (std::size_t pos = 0; pos < path.size();) {
    if (detail::is_control(detail::next_scalar(path, pos))) {
      return refuse("its needs record names a path with a control character in it");
    }
  }
  // Compares whole pieces: `/a/../b` is refused, while `/a..b` passes.
  for (std::string_view piece : split_all(path, '/')) {
    if (piece == "..") return refuse("its needs record names a path with `..` in it; a path is spelled out whole");
  }
  return {};
}

// `dynamic` sets a flag and is not an entry, so it does not count toward the 64. It still takes
// part in the ordering, between the `@` lines and the `r` lines.
ImageResult<NeedsRecord> check_needs_record(std::string_view text) {
  if (text.size() > 8192) return refuse("its needs record is longer than 8192 bytes");
  if (text.empty()) return refuse("its needs record is empty");
  NeedsRecord record;
  std::optional<std::string_view> previous;
  for (std::string_view line : split_all(text, '\n')) {
    if (previous && !(*previous < line)) return refuse("its needs record is out of order or lists something twice");
    previous = line;
    if (line == "dynamic") {
      record.dynamic = true;
      continue;
    }
    NeedsEntry entry;
    if (line == "@argv") {
      entry.kind = NeedsKind::Argv;
    } else if (line == "@cwd") {
      entry.kind = NeedsKind::Cwd;
    } else if (line == "@tmp") {
      entry.kind = NeedsKind::Tmp;
    } else {
      const std::size_t blank = line.find(' ');
      // Without a blank, `blank` is npos and `word` is the whole line, so the test below can
      // refuse it before `blank + 1` is used.
      const std::string_view word = line.substr(0, blank);
      if (blank == std::string_view::npos || (word != "r" && word != "rw")) {
        return refuse("its needs record has a line it cannot read: `" + message_excerpt(line) + "`");
      }
      // Only the first blank separates, so a path may hold blanks: `r /my file` gives `/my file`.
      const std::string_view path = line.substr(blank + 1);
      auto valid = valid_needs_path(path);
      if (!valid) return std::unexpected(valid.error());
      entry.kind = word == "r" ? NeedsKind::Read : NeedsKind::ReadWrite;
      entry.path = std::string(path);
    }
    record.entries.push_back(std::move(entry));
    // Tested after the push, so reaching 65 means one entry too many.
    if (record.entries.size() == 65) return refuse("its needs record names more than 64 entries");
  }
  return record;
}

std::string needs_entry_text(const NeedsEntry& entry) {
  switch (entry.kind) {
    case NeedsKind::Argv: return "@argv";
    case NeedsKind::Cwd: return "@cwd";
    case NeedsKind::Tmp: return "@tmp";
    case NeedsKind::Read: return "r " + entry.path;
    case NeedsKind::ReadWrite: break;
  }
  return "rw " + entry.path;
}

// Sorts the lines itself, so entries may come in any order, and a record that passed
// check_needs_record is written back byte for byte. Repeated entries are not merged, and the
// result would then fail that check.
std::string needs_record_text(const NeedsRecord& needs) {
  std::vector<std::string> lines;
  for (const NeedsEntry& entry : needs.entries) lines.push_back(needs_entry_text(entry));
  if (needs.dynamic) lines.emplace_back("dynamic");
  std::stable_sort(lines.begin(), lines.end());
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// --- actor record ---

bool valid_machine_label(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Unlike a machine label, a name must start with a letter but may end with a hyphen: `ping-`
// passes, `1ping` does not.
bool valid_actor_name(std::string_view text) {
  if (text.empty() || text.size() > 40 || !is_lower(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool valid_schema_text(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

namespace {

// Shared by the three line forms. It fills only the name and schema, and only once both are valid;
// the caller sets the kind and the rest.
ImageResult<void> read_actor_name_schema(ActorEntry& entry, std::string_view name, std::string_view schema) {
  if (!valid_actor_name(name)) return refuse("its actor record names `" + message_excerpt(name) + "`, which is not an actor's name");
  if (!valid_schema_text(schema)) {
    return refuse("its actor record has `" + message_excerpt(schema) + "` where a schema of 16 lowercase hex digits goes");
  }
  entry.name = std::string(name);
  entry.schema = std::string(schema);
  return {};
}

}  // namespace

// The number of pieces picks the form: five for a peer on another machine, four for `peer here` or
// `expose`. With five pieces the second must be `live` or `post`, so `peer here` plus three more
// words is refused there.
ImageResult<ActorEntry> read_actor_line(std::string_view line) {
  const auto pieces = split_all(line, ' ');
  ActorEntry entry;
  if (pieces.size() == 5 && pieces[0] == "peer") {
    if (pieces[1] != "live" && pieces[1] != "post") {
      return refuse("its actor record reaches a peer by `" + message_excerpt(pieces[1]) +
                    "`; only `live` and `post` reach another machine");
    }
    if (!valid_machine_label(pieces[2])) {
      return refuse("its actor record names the machine `" + message_excerpt(pieces[2]) + "`, which is not a machine's label");
    }
    auto read = read_actor_name_schema(entry, pieces[3], pieces[4]);
    if (!read) return std::unexpected(read.error());
    entry.kind = ActorKind::Peer;
    entry.machine = std::string(pieces[2]);
    entry.post = pieces[1] == "post";
    return entry;
  }
  if (pieces.size() == 4 && pieces[0] == "peer" && pieces[1] == "here") {
    auto read = read_actor_name_schema(entry, pieces[2], pieces[3]);
    if (!read) return std::unexpected(read.error());
    entry.kind = ActorKind::PeerHere;
    return entry;
  }
  if (pieces.size() == 4 && pieces[0] == "expose") {
    if (pieces[1] == "prompt") {
      entry.target = ActorExposure::Prompt;
    } else if (pieces[1] == "kin") {
      entry.target = ActorExposure::Kin;
    } else if (pieces[1] == "fabric") {
      entry.target = ActorExposure::Fabric;
    } else {
      return refuse("its actor record exposes a name to `" + message_excerpt(pieces[1]) +
                    "`; only `prompt`, `kin` and `fabric` can be");
    }
    auto read = read_actor_name_schema(entry, pieces[2], pieces[3]);
    if (!read) return std::unexpected(read.error());
    entry.kind = ActorKind::Expose;
    return entry;
  }
  return refuse("its actor record has a line it cannot read: `" + message_excerpt(line) + "`");
}

ImageResult<std::vector<ActorEntry>> check_actor_record(std::string_view text) {
  if (text.size() > 16384) return refuse("its actor record is longer than 16384 bytes");
  if (text.empty()) return refuse("its actor record is empty");
  std::vector<ActorEntry> entries;
  std::size_t count = 0;
  std::optional<std::string_view> previous;
  for (std::string_view line : split_all(text, '\n')) {
    // Counted before the other tests, so a 257th line is refused whatever it holds.
    if (++count == 257) return refuse("its actor record has more than 256 lines");
    if (line.size() > 200) return refuse("its actor record has a line longer than 200 bytes");
    if (line.empty()) return refuse("its actor record has an empty line");
    if (previous && !(*previous < line)) return refuse("its actor record is out of order or lists something twice");
    previous = line;
    auto entry = read_actor_line(line);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The reverse of read_actor_line: for a line it accepted, this gives the same text back.
std::string actor_entry_text(const ActorEntry& entry) {
  switch (entry.kind) {
    case ActorKind::Expose: {
      const char* target = entry.target == ActorExposure::Prompt ? "prompt" : entry.target == ActorExposure::Kin ? "kin" : "fabric";
      return "expose " + std::string(target) + " " + entry.name + " " + entry.schema;
    }
    case ActorKind::PeerHere: return "peer here " + entry.name + " " + entry.schema;
    case ActorKind::Peer: break;
  }
  return "peer " + std::string(entry.post ? "post" : "live") + " " + entry.machine + " " + entry.name + " " + entry.schema;
}

// Keeps the order it is given, unlike needs_record_text. Entries from check_actor_record are
// already sorted; others must be sorted by their text first, or the result will not pass that
// check.
std::string actor_record_text(std::span<const ActorEntry> entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += '\n';
    text += actor_entry_text(entries[i]);
  }
  return text;
}

}  // namespace tazuri_zq
