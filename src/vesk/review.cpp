// The grant check and the review card.
#include "vesk/review.hpp"

#include <algorithm>
#include <array>

#include "vesk/folders.hpp"
#include "vesk/host_verbs.hpp"

namespace tolvane {
namespace {

// Wording for one capability on the review card. The note may be null, which the card builder
// turns into an empty optional, because building a std::string from a null pointer is undefined.
struct CapabilityText {
  const char* description;
  const char* note;
};

// By capability number.
constexpr std::array<CapabilityText, 18> capability_texts{{
    {"draws on a canvas", nullptr},
    {"shows pictures", nullptr},
    {"reads keyboard input", nullptr},
    {"reads mouse / touch", nullptr},
    {"reads a gamepad", "tolvane has no gamepad reader yet, so it gets nothing"},
    {"plays sound", nullptr},
    {"uses randomness", nullptr},
    {"reads the clock", nullptr},
    {"remembers small data", "kept on this computer"},
    {"saves files", nullptr},
    {"acts in other apps on your behalf", "only the requests listed below"},
    {"runs cheat-proof rules on the server", nullptr},
    {"syncs live with others", "between its own tiles on this computer"},
    {"asks the AI a question (with consent)", nullptr},
    {"posts a message", "a terminal has nowhere to post"},
    {"sends you a notification", "a line on its tile"},
    {"opens links", nullptr},
    {"updates its own card", "its tile's name"},
}};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Shortens only whole path components: the slash added to home keeps "/home/u2/x" intact when home
// is "/home/u", while "/home/u/x" becomes "~/x". An unset or empty home leaves the path as it is.
std::string with_tilde(const std::filesystem::path& path, const std::optional<std::string>& home) {
  const std::string text = path.string();
  if (home && !home->empty()) {
    if (text == *home) return "~";
    if (text.starts_with(*home + "/")) return "~" + text.substr(home->size());
  }
  return text;
}

}  // namespace

// The prefix keeps the two kinds of origin apart, so a host id that reads like a path can't match
// a folder's grant. Grant records are matched on this exact string, so a change of format makes
// earlier approvals stop matching.
std::string source_key(const VeskOrigin& origin) {
  if (auto* host = std::get_if<VeskOrigin::Host>(&origin.value)) return "host:" + host->id;
  return "folder:" + std::get<VeskOrigin::Folder>(origin.value).path.string();
}

// Local folders leave the switch and take the last return. review_vesk_grant compares its result
// with that last wording to decide whether to show a path, so both strings must change together.
std::string where_from_label(const VeskOrigin& origin, const std::filesystem::path& vesks_folder) {
  if (std::holds_alternative<VeskOrigin::Host>(origin.value)) return "from your workspace";
  switch (vesk_source_kind(std::get<VeskOrigin::Folder>(origin.value).path, vesks_folder)) {
    case VeskSourceKind::Builtin: return "included with tolvane";
    case VeskSourceKind::Public: return "installed from the public vesks";
    case VeskSourceKind::Workspace: return "installed from your Morvale";
    case VeskSourceKind::Local: break;
  }
  return "from a folder on this computer";
}

// Tries the refusal first, then looks for one earlier grant that covers the whole request, and
// only then builds a card. The card carries the grant to be recorded, so a yes can be matched on
// the next call.
ReviewDecision review_vesk_grant(const std::vector<GrantRecord>& grants, const VeskOrigin& origin,
                                 const vesk::Manifest& manifest, const std::filesystem::path& vesks_folder,
                                 const std::optional<std::string>& home) {
  // Decided before the grants are read, so no earlier approval can let such a vesk run here.
  if (vesk::declares_server_logic(manifest))
    return {ReviewDecision::Refused{"this vesk keeps its rules on a server and only runs inside a workspace"}};
  const std::string key = source_key(origin);
  const auto requirements = manifest_requirements(manifest);
  const auto servable = servable_requirements(requirements);
  std::vector<std::string> approval_verbs;
  // Only verbs that tolvane accepts need a granted verb. A call it doesn't accept must still
  // appear among the record's host calls below.
  for (const auto& call : servable.host_calls)
    if (parse_host_call(call).accepted) approval_verbs.push_back(call);
  const std::string title = safe_label_text(manifest.title, 60);

  for (const auto& record : grants) {
    // Source, slug and title must all match, so a vesk that changes its title is put to the person
    // again. The title compared is the cleaned one, cut with a limit of 60, which is also what the
    // new grant stores.
    if (record.source != key || record.slug != manifest.slug || record.title != title) continue;
    vesk::CapabilitySet recorded;
    for (const auto& name : record.capabilities) recorded.insert(vesk::capability_from_name(name));
    bool covers = true;
    // One record has to cover everything alone; two partial ones don't add up. The first three
    // checks ask whether the request was known then, the last two whether what can be served now
    // was granted. A build asking for less passes. A capability that was recorded but not granted,
    // and that tolvane has since begun to serve, fails and brings the card back.
    for (auto c : requirements.capabilities.values()) covers &= recorded.contains(c);
    for (const auto& call : requirements.host_calls) covers &= contains(record.host_calls, call);
    for (const auto& host : requirements.image_hosts) covers &= contains(record.image_hosts, host);
    for (auto c : servable.capabilities.values()) covers &= contains(record.granted, std::string(vesk::capability_word(c)));
    for (const auto& verb : approval_verbs) covers &= contains(record.granted_verbs, verb);
    // Hands back what can be served today, computed from this manifest, not what the old record
    // lists.
    if (covers) return {ReviewDecision::Covered{servable}};
  }

  auto card = std::make_unique<ReviewCard>();
  card->title = title;
  card->version = safe_label_text(manifest.version, 24);
  card->from_label = where_from_label(origin, vesks_folder);
  if (auto* host = std::get_if<VeskOrigin::Host>(&origin.value)) {
    card->where = safe_label_text(host->id, 300);
  } else if (card->from_label == "from a folder on this computer") {
    card->where = safe_label_text(with_tilde(std::get<VeskOrigin::Folder>(origin.value).path, home), 300);
  }
  if (manifest.description) {
    std::string description = safe_label_text(*manifest.description, 400);
    // Text that is empty after cleaning leaves the field unset, so the card has no blank
    // description. The author below is treated the same way.
    if (!description.empty()) card->description = std::move(description);
  }
  if (manifest.author) {
    std::string author = safe_label_text(*manifest.author, 60);
    if (!author.empty()) card->author = std::move(author);
  }
  for (auto c : requirements.capabilities.values()) {
    // The capability's numeric value is the index, unchecked, so a new capability needs its row at
    // the matching position in the table.
    const auto& text = capability_texts[static_cast<size_t>(c)];
    card->capabilities.push_back(
        {text.note ? std::optional<std::string>(text.note) : std::nullopt, text.description, c, host_serves(c)});
  }
  for (const auto& call : requirements.host_calls) {
    auto parsed = parse_host_call(call);
    // Keeps the raw call beside the cleaned description, because build_review_of parses the raw
    // text again to find the verb.
    card->host_calls.push_back({call, safe_label_text(parsed.text, 200), parsed.accepted});
  }
  card->image_hosts.assign(requirements.image_hosts.begin(), requirements.image_hosts.end());
  card->servable = servable;
  card->grant = make_grant_record(key, manifest);
  // Stores the same cleaned title that the search above compares; a differently cut title would
  // make the person's yes fail to match next time.
  card->grant.title = title;
  return {ReviewDecision::Review{std::move(card)}};
}

// Flattens the card into what is displayed. Capabilities become items whether served or not, while
// host calls split: known verbs become lines, and the others join the items as unsupported.
BuildReview build_review_of(const ReviewCard& card, bool new_build) {
  BuildReview review;
  review.new_build = new_build;
  review.name = card.title;
  review.version = card.version;
  review.source = card.where.empty() ? card.from_label : card.from_label + " (" + card.where + ")";
  review.description = card.description;
  review.author = card.author;
  for (const CapabilityRow& row : card.capabilities) {
    ReviewItem item;
    item.supported = row.served;
    item.fetches_pictures = row.capability == vesk::VeskCapability::Image;
    // A served capability with a note is split into name and text, such as "sends you a
    // notification" and "a line on its tile", which build_review_item_line joins with a dash. An
    // unserved one has no name, so its note is joined into the text here.
    if (row.served && row.note) {
      item.name = row.description;
      item.text = *row.note;
    } else {
      item.text = row.note ? row.description + " — " + *row.note : row.description;
    }
    review.items.push_back(std::move(item));
  }
  for (const HostCallRow& row : card.host_calls) {
    const ParsedHostCall parsed = parse_host_call(row.verb);
    // Both tests matter: the verb is dereferenced below, so a row without one must leave the loop
    // here.
    if (!row.known || !parsed.verb) {
      // A request tolvane doesn't answer; its description says so.
      review.items.push_back({std::nullopt, row.description, false, false});
      continue;
    }
    review.lines.push_back({row.description, host_verb_row(*parsed.verb).asks});
  }
  review.picture_hosts = card.image_hosts;
  return review;
}

std::string build_review_title(const BuildReview& review) {
  return review.new_build ? review.name + "'s new build asks for more" : review.name + " wants to run here";
}

std::string build_review_version_line(const BuildReview& review) {
  // The version was cleaned when the card was made, so one with nothing left after cleaning also
  // shows the source alone.
  return review.version.empty() ? review.source : "version " + review.version + " · " + review.source;
}

std::string build_review_item_line(const ReviewItem& item, const std::vector<std::string>& picture_hosts) {
  std::string line = item.name ? *item.name + " — " + item.text : item.text;
  // Hosts are added only to a picture item that tolvane serves, and only when the manifest names
  // some.
  if (!item.fetches_pictures || !item.supported || picture_hosts.empty()) return line;
  constexpr size_t shown = 5;
  std::string hosts;
  for (size_t i = 0; i < picture_hosts.size() && i < shown; ++i) {
    if (!hosts.empty()) hosts += ", ";
    hosts += safe_label_text(picture_hosts[i], 80);
  }
  // With seven hosts, five are named and the line ends in ", 2 more"; with exactly five nothing is
  // added.
  if (picture_hosts.size() > shown) hosts += ", " + std::to_string(picture_hosts.size() - shown) + " more";
  return line + ", including from the web: " + hosts;
}

}  // namespace tolvane
