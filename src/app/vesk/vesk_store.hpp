// The vesk store window: the vesks included with tolvane, then the user's
// Morvale's and the public ones from the hub's registry, each row with its
// plain-words review and its buttons (open, install, update, remove in two
// presses). The store thread does the installing and listing; this draws,
// takes its answers each frame and sends it the person's choices.
#pragma once

#include "app/app.hpp"
#include "app/frame.hpp"
#include "vesk/store.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {

enum class VeskScope : std::uint8_t { Workspace = 0, Public = 1, Included = 2 };

struct RegistryListing {
  enum class Kind : std::uint8_t { Looking, ReadingSignIn, SignedOut, NoMorvale, Unreachable, NoCatalog, Failed, Listed };
  Kind kind = Kind::Looking;
  std::string message;  // Failed
  std::string label;    // Listed
  std::vector<CatalogEntry> entries;
};

struct VeskStore {
  bool open = false;
  std::optional<std::string> pending_removal;
  std::set<std::pair<VeskScope, std::string>> busy;
  std::map<std::pair<VeskScope, std::string>, std::string> errors;
  std::array<RegistryListing, 2> listings;  // Morvale, public
  std::vector<InstalledVesk> installed;
  std::optional<std::vector<std::pair<std::string, vesk::Manifest>>> included;
};

// The listing a store report stands for.
RegistryListing listing_from_report(const CatalogReport& report);

// Each frame: the store thread's answers, Escape, the window and what the
// person chose in it.
void vesk_store_step(App& app, Frame& frame);

}  // namespace tolvane::app
