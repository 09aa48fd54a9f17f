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

// `home` shows the user's home folder as "~" in a folder's path.
ReviewDecision review_vesk_grant(const std::vector<GrantRecord>& grants, const VeskOrigin& origin,
                                 const vesk::Manifest& manifest, const std::filesystem::path& vesks_folder,
                                 const std::optional<std::string>& home);

}  // namespace tolvane
