// Opening shell tabs into the application's list and renaming tabs.
#include "app/deck/open_tabs.hpp"

#include "shell/shell.hpp"
#include "shell/shell_session.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

class OpenTabs : public ::testing::Test {
 protected:
  void SetUp() override { set_shell_override(""); }
  testkit::EnvGuard shell_{"SHELL", "/bin/sh"};
  App app;
};

TEST_F(OpenTabs, IdsFollowTheCounterAndAFailedSpawnTakesNone) {
  app.companion = std::make_shared<ObservationChannel>();
  app.command_bar_focused = true;
  open_shell_tab(app, nullptr, std::nullopt, std::nullopt);
  {
    testkit::EnvGuard broken{"SHELL", "/no/such/shell"};
    open_shell_tab(app, nullptr, std::nullopt, std::nullopt);
  }
  open_shell_tab(app, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.tabs[0].id, 1u);
  EXPECT_EQ(app.tabs[1].id, 2u);
  EXPECT_EQ(app.next_tab_id, 3u);
  EXPECT_EQ(app.active, 1u);
  EXPECT_FALSE(app.command_bar_focused);
  // Each opened shell was announced and reports to the companion.
  int opened = 0;
  while (auto event = app.companion->try_receive()) opened += std::holds_alternative<TabOpened>(*event);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(app.tabs[1].shell()->observer, app.companion);
}

TEST_F(OpenTabs, NewTabStartsInTheActiveTabsFolder) {
  testkit::TempDir dir;
  open_shell_tab(app, nullptr, dir.path().string(), std::nullopt);
  app.zoomed = app.tabs[0].id;
  new_tab(app, nullptr);
  ASSERT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.tabs[1].cwd, dir.path().string());
  EXPECT_EQ(app.zoomed, app.tabs[0].id);  // the zoom stays where it was
  app.active = 99;  // out of range: no folder is inherited
  new_tab(app, nullptr);
  EXPECT_NE(app.tabs[2].cwd, dir.path().string());
}

TEST_F(OpenTabs, Rename) {
  open_shell_tab(app, nullptr, std::nullopt, std::nullopt);
  std::uint64_t id = app.tabs[0].id;
  struct Case {
    std::string typed;
    std::optional<std::string> user_title;
  } cases[] = {{"  build  ", "build"}, {"   ", std::nullopt}, {"x", "x"}};
  for (const Case& c : cases) {
    begin_tab_rename(app, id);
    ASSERT_TRUE(app.rename);
    app.rename->buffer = c.typed;
    apply_tab_rename(app);
    EXPECT_FALSE(app.rename);
    EXPECT_EQ(app.tabs[0].user_title, c.user_title) << c.typed;
  }
  begin_tab_rename(app, id);
  EXPECT_EQ(app.rename->buffer, "x");  // the user title when there is one
  begin_tab_rename(app, 12345);
  EXPECT_EQ(app.rename->buffer, "");
  apply_tab_rename(app);  // a vanished tab: the text is dropped
  EXPECT_EQ(app.tabs[0].user_title, "x");
}

}  // namespace
}  // namespace tolvane::app
