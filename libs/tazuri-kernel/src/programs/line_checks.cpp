// The kernel's checks of the owner, secrets, sites and actor records. The
// grammar is the image reader's; the sentences are the kernel's own and
// quote nothing of the input.
#include <tazuri_kernel/header.hpp>

#include <algorithm>

#include <tazuri_zq/constants.hpp>
#include <tazuri_zq/detail/grammar.hpp>

namespace tazuri_kernel {

namespace {

using tazuri_zq::detail::split_all;
using tazuri_zq::detail::valid_app;
using tazuri_zq::detail::valid_scope_of;

// "*" is a line of its own kind, not a secret name, and is let through before the name check could
// refuse it.
bool valid_secret_line(std::string_view line) { return line == "*" || tazuri_zq::detail::valid_secret_name(line); }

// The sentences passed in start with "its" and carry no prefix. kernel_read_header adds it when it
// hands the error on.
std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

}  // namespace

bool kernel_valid_method_name(std::string_view text) { return tazuri_zq::valid_method_name(text); }
bool kernel_valid_machine_label(std::string_view text) { return tazuri_zq::valid_machine_label(text); }
bool is_schema_text(std::string_view text) { return tazuri_zq::valid_schema_text(text); }

// Each line is an app, a scope and a method, separated by single blanks. The entries own copies of
// the words, so the result may outlive the text it was read from.
std::expected<std::vector<OwnerEntry>, std::string> kernel_check_owner_record(std::string_view text) {
  if (text.size() > 32768) return refuse("its owner record is longer than 32768 bytes");
  if (text.empty()) return refuse("its owner record is empty");
  std::vector<OwnerEntry> entries;
  std::string_view previous;
  for (std::string_view line : split_all(text, '\n')) {
    if (line.empty()) return refuse("its owner record has an empty line");
    // Stands before the line is taken apart: 256 entries are allowed, and the next line is refused
    // whatever it holds.
    if (entries.size() == 256) return refuse("its owner record has more than 256 lines");
    const auto words = split_all(line, ' ');
    if (words.size() != 3) return refuse("its owner record has a line that is not an app, a scope and a method");
    if (!valid_app(words[0])) return refuse("its owner record names something that is not an app's name");
    // A scope is judged against the app on the same line, so the app's name has to be checked
    // first.
    if (!valid_scope_of(words[1], words[0])) return refuse("its owner record names a scope that is not one of its app's");
    if (!kernel_valid_method_name(words[2])) return refuse("its owner record names something that is not a full method name");
    // The whole line is compared, not just the app, and strictly, so an identical line fails here
    // as well.
    if (!entries.empty() && !(previous < line)) return refuse("its owner record is out of order or lists something twice");
    // The order test misses lines that differ only in their scope: "A S1 M" and "A S2 M" ascend
    // properly but give one method two scopes. Hence this search through the earlier entries by
    // app and method.
    const bool twice = std::any_of(entries.begin(), entries.end(),
                                   [&](const OwnerEntry& e) { return e.app == words[0] && e.method == words[2]; });
    if (twice) return refuse("its owner record lists one of an app's methods twice");
    entries.push_back(OwnerEntry{std::string(words[0]), std::string(words[1]), std::string(words[2])});
    previous = line;
  }
  return entries;
}

// Returns the lines as written, with "*" kept among them, so a caller has to look for it itself.
std::expected<std::vector<std::string>, std::string> kernel_check_secrets_record(std::string_view text) {
  if (text.size() > 4161) return refuse("its secrets record is longer than 4161 bytes");
  if (text.empty()) return refuse("its secrets record is empty");
  std::vector<std::string> lines;
  std::size_t names = 0;
  for (std::string_view line : split_all(text, '\n')) {
    if (line.empty()) return refuse("its secrets record has an empty line");
    if (!valid_secret_line(line)) return refuse("its secrets record names something that is not a secret name");
    // Compares with the stored copy of the line before, since every accepted line is kept.
    if (!lines.empty() && !(std::string_view(lines.back()) < line)) {
      return refuse("its secrets record is out of order or lists something twice");
    }
    // "*" does not count towards the 64 names. A record of "*" and 64 names has 65 lines and
    // passes, while a 65th name is refused.
    if (line != "*") {
      if (names == 64) return refuse("its secrets record names more than 64 secrets");
      ++names;
    }
    lines.emplace_back(line);
  }
  return lines;
}

// Unlike the other three records, this one has to end with a line feed.
std::expected<std::vector<Site>, std::string> kernel_check_sites_record(std::string_view text) {
  if (text.size() > 16896) return refuse("its sites record is longer than 16896 bytes");
  if (text.empty()) return refuse("its sites record is empty");
  if (text.back() != '\n') return refuse("its sites record does not end with a line feed");
  std::vector<Site> sites;
  std::string_view previous;
  // Cuts off exactly the one closing line feed. A second one at the end stays in the text that is
  // split.
  for (std::string_view line : split_all(text.substr(0, text.size() - 1), '\n')) {
    if (line.empty()) return refuse("its sites record has an empty line");
    auto site = parse_site(line);
    // Writing the parsed site back must give the same bytes, so a site has only one accepted
    // spelling. That also makes the comparison of lines below a true test for duplicates, since
    // one site cannot pass under two spellings.
    if (!site || site_text(*site) != line) {
      return std::unexpected("its sites record names something that is not a site written as " +
                             std::string(tazuri_zq::example_site));
    }
    if (!sites.empty() && !(previous < line)) return refuse("its sites record is out of order or lists a site twice");
    // Tested before the site is added, so 64 are allowed and the 65th refuses the record.
    if (sites.size() == 64) return refuse("its sites record names more than 64 sites");
    sites.push_back(std::move(*site));
    previous = line;
  }
  return sites;
}

namespace {

// Shared by all three line forms, which each end in a name and a schema. The entry is filled only
// after both have passed.
std::expected<void, std::string> read_name_schema(ActorEntry& entry, std::string_view name, std::string_view schema) {
  if (!tazuri_zq::valid_actor_name(name)) return refuse("its actor record names something that is not an actor's name");
  if (!is_schema_text(schema)) return refuse("its actor record has a schema that is not 16 lowercase hex digits");
  entry.name = std::string(name);
  entry.schema = std::string(schema);
  return {};
}

}  // namespace

// Reads one of three forms: "peer", live or post, machine, name, schema; "peer here", name,
// schema; or "expose", target, name, schema. The first word and the number of pieces choose the
// form, so an extra blank changes the count or leaves an empty piece.
std::expected<ActorEntry, std::string> kernel_read_actor_line(std::string_view line) {
  const auto pieces = split_all(line, ' ');
  ActorEntry entry;
  if (pieces.size() == 5 && pieces[0] == "peer") {
    // A five-piece line starting with "peer here" ends up in this branch too and is refused here,
    // because "here" is only known in the four-piece form.
    if (pieces[1] != "live" && pieces[1] != "post") return refuse("its actor record reaches a peer some way other than live or post");
    if (!kernel_valid_machine_label(pieces[2])) {
      return refuse("its actor record names a machine by something that is not a machine's label");
    }
    auto read = read_name_schema(entry, pieces[3], pieces[4]);
    if (!read) return std::unexpected(read.error());
    entry.kind = tazuri_zq::ActorKind::Peer;
    entry.machine = std::string(pieces[2]);
    // One flag holds the choice: false means live, since any third word was refused above.
    entry.post = pieces[1] == "post";
    return entry;
  }
  if (pieces.size() == 4 && pieces[0] == "peer" && pieces[1] == "here") {
    auto read = read_name_schema(entry, pieces[2], pieces[3]);
    if (!read) return std::unexpected(read.error());
    entry.kind = tazuri_zq::ActorKind::PeerHere;
    return entry;
  }
  if (pieces.size() == 4 && pieces[0] == "expose") {
    // The target is set before the name and schema are checked. If those fail, the entry is
    // dropped as a whole, so a half-filled one does not get out.
    if (pieces[1] == "prompt") {
      entry.target = tazuri_zq::ActorExposure::Prompt;
    } else if (pieces[1] == "kin") {
      entry.target = tazuri_zq::ActorExposure::Kin;
    } else if (pieces[1] == "fabric") {
      entry.target = tazuri_zq::ActorExposure::Fabric;
    } else {
      return refuse("its actor record exposes a name to something other than prompt, kin or fabric");
    }
    auto read = read_name_schema(entry, pieces[2], pieces[3]);
    if (!read) return std::unexpected(read.error());
    entry.kind = tazuri_zq::ActorKind::Expose;
    return entry;
  }
  // Reached by any other first word and by a wrong number of pieces, for example "expose kin" with
  // no name.
  return refuse("its actor record has a line it cannot read");
}

// Tests the size again although kernel_read_header has done so, which lets it be called on its
// own. The first bad line refuses the whole record.
std::expected<std::vector<ActorEntry>, std::string> kernel_check_actor_record(std::string_view text) {
  if (text.size() > 16384) return refuse("its actor record is longer than 16384 bytes");
  if (text.empty()) return refuse("its actor record is empty");
  std::vector<ActorEntry> entries;
  std::size_t seen = 0;
  std::optional<std::string_view> previous;
  for (std::string_view line : split_all(text, '\n')) {
    // Counts lines before looking at them: the 257th is refused for the count even if it is also
    // empty or too long.
    if (seen == 256) return refuse("its actor record has more than 256 lines");
    ++seen;
    if (line.size() > 200) return refuse("its actor record has a line longer than 200 bytes");
    if (line.empty()) return refuse("its actor record has an empty line");
    // The order is tested before the line is read, so a misplaced line gets this sentence even
    // when its content is wrong too.
    if (previous && !(*previous < line)) return refuse("its actor record is out of order or lists something twice");
    previous = line;
    auto entry = kernel_read_actor_line(line);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace tazuri_kernel
