// Whether a vesk build may start: covered by an earlier yes, put to the
// person on a review card (with the grant a yes records), or refused.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <vesk/manifest.hpp>

#include "vesk/grants.hpp"

namespace tolvane {

struct VeskOrigin {
  struct Host {
    std::string id;
  };
  struct Folder {
    std::filesystem::path path;
  };
  std::variant<Host, Folder> value;
};

std::string source_key(const VeskOrigin& origin);
// "included with tolvane", "from a folder on this computer", ...
std::string where_from_label(const VeskOrigin& origin, const std::filesystem::path& vesks_folder);

struct CapabilityRow {
  std::optional<std::string> note;
  std::string description;
  vesk::VeskCapability capability = vesk::VeskCapability::Unknown;
  bool served = false;
};
struct HostCallRow {
  std::string verb;
  std::string description;
  bool known = false;
};
struct ReviewCard {
  std::string title, version, from_label, where;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::vector<CapabilityRow> capabilities;
  std::vector<HostCallRow> host_calls;
  std::vector<std::string> image_hosts;
  ServableRequirements servable;
  GrantRecord grant;
};

struct ReviewDecision {
  struct Covered {
    ServableRequirements servable;
  };
  struct Review {
    std::unique_ptr<ReviewCard> card;
  };
  struct Refused {
    std::string reason;
  };
  std::variant<Covered, Review, Refused> value;
};

// What the build review card says, in its order: what the vesk does here,
// what it asks for that tolvane can't do yet, and what it can see and do
// in tolvane (the verbs it asks tolvane for, those that act emphasised).
struct ReviewItem {
  std::optional<std::string> name;
  std::string text;
  bool fetches_pictures = false;
  bool supported = false;
  friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};
struct ReviewLine {
  std::string text;
  bool emphasised = false;
  friend bool operator==(const ReviewLine&, const ReviewLine&) = default;
};
struct BuildReview {
  bool new_build = false;  // a new build of a running vesk, not a first run
  std::string name, version, source;
  std::optional<std::string> description, author;
  std::vector<ReviewItem> items;
  std::vector<std::string> picture_hosts;
  std::vector<ReviewLine> lines;
};
BuildReview build_review_of(const ReviewCard& card, bool new_build);

// "{} wants to run here", or "{}'s new build asks for more".
std::string build_review_title(const BuildReview& review);
// "version {} · {}", or the source alone without a version.
std::string build_review_version_line(const BuildReview& review);
// A supported item's bullet: "name — text" or the text, and for pictures
// ", including from the web: " with the first five hosts and "{} more".
std::string build_review_item_line(const ReviewItem& item, const std::vector<std::string>& picture_hosts);

// `home` shows the user's home folder as "~" in a folder's path.
ReviewDecision review_vesk_grant(const std::vector<GrantRecord>& grants, const VeskOrigin& origin,
                                 const vesk::Manifest& manifest, const std::filesystem::path& vesks_folder,
                                 const std::optional<std::string>& home);

}  // namespace tolvane
