// Reaching every vesk tile, open or held for reopening, and asking the
// store for fresh listings.
#include "app/vesk/vesk_host.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/vesk/vesk_store.hpp"
#include "shell/shell_session.hpp"
#include "viewer/viewer_state.hpp"
#include "vesk/vesk_state.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

Tab vesk_tab(std::uint64_t id, const std::string& name) {
  Tab tab;
  tab.id = id;
  auto payload = make_tab_payload<VeskState>();
  payload->view = view_new(LocalVeskSource{.folder = "/vesks/" + name}, name, "key-" + name);
  tab.kind = std::move(payload);
  return tab;
}

TEST(VeskHost, AllViewsAreOpenOnesInTabOrderThenHeldOnesOldestFirst) {
  App app;
  app.tabs.push_back(vesk_tab(1, "a"));
  Tab viewer;
  viewer.id = 2;
  viewer.kind = make_tab_payload<ViewerState>();
  app.tabs.push_back(std::move(viewer));
  app.tabs.push_back(vesk_tab(3, "b"));
  app.tabs.push_back(vesk_tab(4, "c"));
  app.tabs.push_back(vesk_tab(5, "d"));
  close_tab(app, 3);  // c, held first
  close_tab(app, 0);  // then a
  std::vector<std::string> names;
  for (const VeskView* view : all_vesk_views(app)) names.push_back(view->source.folder.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST(VeskHost, RefreshingTheCatalogShowsBothListingsAsBeingLookedFor) {
  App app;
  refresh_vesk_catalog(app);  // no vesk host yet: nothing to do
  app.vesks = std::make_shared<VeskAppState>();
  app.vesks->store.listings[0].kind = RegistryListing::Kind::Failed;
  app.vesks->store.listings[0].message = "the hub said no";
  app.vesks->store.listings[1].kind = RegistryListing::Kind::Listed;
  refresh_vesk_catalog(app);  // no store thread: the request is dropped
  for (const RegistryListing& listing : app.vesks->store.listings) {
    EXPECT_EQ(listing.kind, RegistryListing::Kind::Looking);
    EXPECT_TRUE(listing.message.empty());
  }
}

}  // namespace
}  // namespace tolvane::app

namespace tolvane::app {
namespace {

// A shell's own title is what its programs set, often a command line: a
// vesk gets the user's title or the folder instead. A console's folder
// stays in the app.
TEST(VeskHost, TilesNameShellsByTheUsersTitleOrFolderNeverTheirOwnTitle) {
  App app;
  struct Case {
    std::optional<std::string> user_title;
    std::optional<std::string> cwd;
    bool console;
    std::string title;
    bool has_cwd;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/srv/app/src", false, "/…/app/src", true},
      {"  ", std::nullopt, false, "shell", false},
      {"deploy", "/srv/app", false, "deploy", true},
      {std::nullopt, "/srv/app", true, "ssh box: vim notes", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Tab tab;
    tab.id = i + 1;
    tab.title = cases[i].console ? "ssh box: vim notes" : "vim secret-plans.txt";
    tab.user_title = cases[i].user_title;
    tab.cwd = cases[i].cwd;
    if (cases[i].console) tab.shell()->link = ConsoleLink{};
    app.tabs.push_back(std::move(tab));
  }
  app.active = 2;
  const std::vector<TileSummary> tiles = vesk_tile_summaries(app);
  ASSERT_EQ(tiles.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tiles[i].title, cases[i].title) << i;
    EXPECT_EQ(tiles[i].cwd.has_value(), cases[i].has_cwd) << i;
    EXPECT_EQ(tiles[i].hot, i == 2) << i;
  }
  EXPECT_EQ(tiles[3].kind, "machine");
  EXPECT_EQ(tiles[0].kind, "shell");
}

}  // namespace
}  // namespace tolvane::app
