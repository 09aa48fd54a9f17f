// What the companion's buttons queue for the window: a tab over a text or
// a real file opens (in front when asked), and a file that cannot be read
// opens nothing.
#include "app/companion/companion_tab.hpp"

#include "daemon/actions.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

TEST(CompanionRequests, TabsOpenOverTextsAndFiles) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "plan.md", "# plan\n");
  App app;
  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->actions = std::make_shared<daemon::ActionDesk>();
  {
    std::lock_guard lock(app.daemon->actions->tabs_mutex);
    auto& queue = app.daemon->actions->tab_requests;
    queue.push_back(daemon::OpenTabRequest{std::nullopt, "twelve chars", "notes", false});
    queue.push_back(daemon::OpenTabRequest{(dir.path() / "missing.md").string(), std::nullopt, std::nullopt, true});
    queue.push_back(daemon::OpenTabRequest{(dir.path() / "plan.md").string(), std::nullopt, std::nullopt, true});
    queue.push_back(daemon::RunInTabRequest{"ls", std::nullopt});  // no shell in front: nothing typed
  }
  companion_requests_step(app);
  ASSERT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.tabs[0].title, "notes");
  EXPECT_TRUE(app.tabs[0].holds<ViewerState>());
  EXPECT_EQ(app.tabs[1].title, "plan.md");
  EXPECT_EQ(app.active, 1u);
  EXPECT_TRUE(app.daemon->actions->tab_requests.empty());
}

TEST(CompanionFocus, OnItsTileWhenItsFirstTabIsInFrontAndNoOtherTileIsZoomed) {
  App app;
  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->shared = std::make_shared<daemon::DaemonShared>();
  Tab viewer;
  viewer.id = 1;
  viewer.kind = make_tab_payload<ViewerState>();
  app.tabs.push_back(std::move(viewer));
  app.tabs.push_back(daemon_tab_new(2, app.daemon, 16.0f));
  app.tabs.push_back(daemon_tab_new(3, app.daemon, 16.0f));
  struct Case {
    std::size_t active;
    std::optional<std::uint64_t> zoomed;
    bool looking;
  } cases[] = {
      {0, std::nullopt, false}, {1, std::nullopt, true}, {1, 2, true},
      {1, 1, false},            {2, std::nullopt, false},  // only the first companion tab counts
  };
  for (const Case& c : cases) {
    app.active = c.active;
    app.zoomed = c.zoomed;
    companion_focus_step(app);
    EXPECT_EQ(app.daemon->shared->in_view != 0, c.looking) << c.active;
  }
}

}  // namespace
}  // namespace tolvane::app
