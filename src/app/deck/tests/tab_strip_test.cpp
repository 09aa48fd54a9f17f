// The tab strip's decisions: the pill's marks and cut label, the quiet and
// bell limits, the closed-tabs button's hint, and the outputs applied in
// their order to the application record.
#include "app/deck/tab_strip.hpp"

#include "app/terminal/command_bar.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

Tab plain_tab(std::uint64_t id, std::string title) {
  Tab tab;
  tab.id = id;
  tab.kind = make_tab_payload<ViewerState>();
  tab.title = std::move(title);
  return tab;
}

TEST(TabStrip, PillLabels) {
  const Instant now = Clock::now();
  Tab tab = plain_tab(1, std::string(40, 'x'));
  tab.last_output = now;
  PillLabel label = pill_label(tab, now, 15);
  EXPECT_EQ(label.shown, std::string(27, 'x') + "…");
  EXPECT_TRUE(label.cut);
  EXPECT_EQ(label.full, std::string(40, 'x'));

  tab.title = "build";
  struct Case {
    std::chrono::seconds quiet;
    std::optional<std::chrono::milliseconds> bell_ago;
    std::string shown;
  } cases[] = {
      {15min, std::nullopt, "build"},            // exactly the limit: not quiet yet
      {15min + 1s, std::nullopt, "★ build"},
      {15min + 1s, 200ms, "♪ build"},           // the bell wins over quiet
      {0s, 450ms, "build"},                      // the flash is over
  };
  for (const Case& c : cases) {
    tab.last_output = now - c.quiet;
    tab.bell_at = c.bell_ago ? std::optional<Instant>(now - *c.bell_ago) : std::nullopt;
    EXPECT_EQ(pill_label(tab, now, 15).shown, c.shown) << c.quiet.count();
  }
}

TEST(TabStrip, ClosedButtonHint) {
  EXPECT_EQ(closed_button_hint(1), "a closed tab is still running — click to bring it back");
  EXPECT_EQ(closed_button_hint(3), "3 closed tabs are still running — click to bring one back");
}

TEST(TabStrip, OutputsApplyInOrder) {
  testkit::TempDir home;
  testkit::EnvGuard home_env{"TOLVANE_HOME", home.path().string()};
  App app;
  app.settings.reopen_window_min = 5;
  for (std::uint64_t id = 1; id <= 3; ++id) app.tabs.push_back(plain_tab(id, "t" + std::to_string(id)));
  app.command_bar_focused = true;

  // Focus the third, then close the first: the focus stays on the same tab.
  TabStripOutputs out;
  out.focus_at = 2;
  out.close_at = 0;
  apply_tab_strip_outputs(app, out);
  ASSERT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.tabs[app.active].id, 3u);
  EXPECT_FALSE(app.command_bar_focused);

  // A rename started and committed in one frame; an empty text gives the
  // shell's own title back.
  out = {};
  out.rename_id = 2;
  apply_tab_strip_outputs(app, out);
  ASSERT_TRUE(app.rename);
  app.rename->buffer = "logs";
  out = {};
  out.commit_rename = true;
  apply_tab_strip_outputs(app, out);
  EXPECT_EQ(app.tabs[0].user_title, "logs");
  out = {};
  out.rename_id = 2;
  out.cancel_rename = true;
  apply_tab_strip_outputs(app, out);
  EXPECT_FALSE(app.rename);
  EXPECT_EQ(app.tabs[0].user_title, "logs");

  out = {};
  out.reopen_id = 1;
  apply_tab_strip_outputs(app, out);
  EXPECT_EQ(app.tabs.size(), 3u);
  EXPECT_EQ(app.tabs[0].id, 1u);
}

TEST(CommandBar, StripHeightAndWhenItIsReserved) {
  EXPECT_EQ(command_bar_height(16.0f), 164.0f);
  EXPECT_EQ(command_bar_height(20.0f), 196.0f) << "a larger text makes the strip taller in step";
  App app;
  app.command_bar_shown = true;
  EXPECT_FALSE(command_bar_reserved(app)) << "no shell yet: nothing reserved";
  app.command_bar_tab = plain_tab(0, "command bar");
  EXPECT_TRUE(command_bar_reserved(app));
  app.command_bar_shown = false;
  EXPECT_FALSE(command_bar_reserved(app));
}

}  // namespace
}  // namespace tolvane::app
