// The vesk store window: the vesks included with tolvane, then the user's
// Morvale's and the public ones from the hub's registry, each row with its
// plain-words review and its buttons (open, install, update, remove in two
// presses). The store thread does the installing and listing; this draws,
// takes its answers each frame and sends it the person's choices.
#pragma once

#include "app/app.hpp"
#include "app/frame.hpp"
#include "base/color.hpp"
#include "vesk/store.hpp"

#include <array>
#include <cstddef>
#include <string_view>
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

// The slug a listed vesk goes by: its manifest's, else its repository.
std::string listed_slug(const CatalogEntry& entry);
// Whether an installed copy differs from the listed release. The listing
// names releases by version, the install record by the reference the
// pull served, so a different version is a different release.
bool install_record_differs(const InstallRecord& record, const CatalogEntry& entry);
// The installed vesks of the two registry scopes whose Listed listing
// holds the same slug in a release that differs from the installed one.
std::size_t updates_waiting(const std::vector<InstalledVesk>& installed, const std::array<RegistryListing, 2>& listings);

// Monospace text at `size` points in `color`; `wrap` is the wrap
// position in window coordinates, 0 for the window's edge.
void vesk_text(float size, Color color, std::string_view text, float wrap = 0.0f);

// Asks the store thread for the registry listings again; until they come
// both show as being looked for.
void refresh_vesk_catalog(App& app);

// Each frame: the store thread's answers, Escape, the window and what the
// person chose in it.
void vesk_store_step(App& app, Frame& frame);

}  // namespace tolvane::app
