// The picker's keys among its runnable rows, and the updates its store
// button counts.
#include "app/vesk/vesk_picker.hpp"
#include "app/vesk/vesk_store.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

TEST(VeskPicker, ArrowsWrapAmongTheRunnableRows) {
  struct Case {
    std::size_t selection, count;
    bool down, up;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {5, 3, false, false, 2},  // brought into range first
      {5, 3, true, false, 0},   // then Down wraps
      {2, 3, true, false, 0},
      {0, 4, false, true, 3},   // Up from the first selects the last
      {1, 4, true, true, 1},    // both in one frame cancel out
      {7, 0, true, true, 7},    // no runnable row: nothing moves
  };
  for (const Case& c : cases)
    EXPECT_EQ(vesk_picker_move(c.selection, c.count, c.down, c.up), c.expected)
        << c.selection << " of " << c.count << (c.down ? " down" : "") << (c.up ? " up" : "");
}

TEST(VeskPicker, UpdatesAreCountedOnlyFromListedScopes) {
  auto installed = [](std::string scope, std::string slug, std::string reference) {
    InstalledVesk v;
    v.install.scope = std::move(scope);
    v.install.slug = std::move(slug);
    v.install.reference = std::move(reference);
    return v;
  };
  auto entry = [](std::string repository, std::string version) {
    CatalogEntry e;
    e.repository = std::move(repository);
    e.version = std::move(version);
    return e;
  };
  std::array<RegistryListing, 2> listings;
  listings[0].kind = RegistryListing::Kind::Listed;
  listings[0].entries = {entry("notes", "v1"), entry("notes", "v2"), entry("board", "v1")};
  listings[1].kind = RegistryListing::Kind::Looking;
  listings[1].entries = {entry("timer", "v9")};
  const std::vector<InstalledVesk> copies = {
      installed("workspace", "notes", "v1"),  // v2 differs: one update
      installed("workspace", "board", "v1"),  // the same release
      installed("public", "timer", "v1"),     // that listing isn't in
      installed("bundled", "notes", "v0"),    // no registry scope
  };
  EXPECT_EQ(updates_waiting(copies, listings), 1u);
  listings[1].kind = RegistryListing::Kind::Listed;
  EXPECT_EQ(updates_waiting(copies, listings), 2u);
}

}  // namespace
}  // namespace tolvane::app
