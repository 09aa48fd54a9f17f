// The top bar's status group by the row's width, the command bar's state
// and the companion, written with this platform's chord names; the
// companion's chip (text, colour, background, hover text) by its state,
// and what its click asks of the window.
#include "app/deck/tab_strip.hpp"

#include "daemon/companion.hpp"
#include "daemon/daemon_state.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

// Checks the top bar from its parts up to a click. top_bar_status builds the row of parts from the
// bar's state, the width and an optional CompanionGlance, and the chip functions derive fill and
// hint from the same glance. That glance is a small value with a name and two flags, so these
// checks need no App. The last two tests use one: companion_glance reads the running companion,
// and apply_tab_strip_outputs carries out the click, where the tile opened by one request must be
// reused by the next.
std::vector<std::string> texts(const std::vector<StatusPart>& parts) {
  std::vector<std::string> out;
  for (const StatusPart& part : parts) out.push_back(part.text);
  return out;
}

TEST(TopBar, StatusGroupByWidthBarStateAndCompanion) {
  using V = std::vector<std::string>;
  const std::optional<CompanionGlance> none;
  const std::optional<CompanionGlance> daemon = CompanionGlance{"Daemon", false, false};
  // The widths sit on both sides of two thresholds: the palette hint enters at 560 and the switch
  // hint at 760, so 559 and 759 still lack them. Separators are parts of their own, so three
  // visible items make five entries.
  struct Case {
    bool shown, live;
    float width;
    std::optional<CompanionGlance> companion;
    V want;
  } cases[] = {
      {true, false, 559.0f, none, V{"▼ Alt+↓ bar"}},
      {true, false, 559.0f, daemon, V{"▼ Alt+↓ bar", "·", "Daemon"}},
      {true, false, 560.0f, none, V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette"}},
      {true, false, 560.0f, daemon, V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette", "·", "Daemon"}},
      {true, false, 759.0f, none, V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette"}},
      {true, false, 760.0f, none, V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette", "·", "Ctrl+Shift+P switch"}},
      {true, false, 760.0f, daemon,
       V{"▼ Alt+↓ bar", "·", "Ctrl+Shift+K palette", "·", "Ctrl+Shift+P switch", "·", "Daemon"}},
      {true, true, 300.0f, none, V{"▼ bar live · Alt+↑ back"}},
      {false, false, 300.0f, daemon, V{"Alt+Shift+J show bar", "·", "Daemon"}},
  };
  for (const Case& c : cases) {
    const std::vector<StatusPart> parts = top_bar_status(c.shown, c.live, c.width, c.companion);
    EXPECT_EQ(texts(parts), c.want) << c.width << (c.companion ? " with the companion" : "");
    // Only the companion's part is the chip, and it is the last.
    for (std::size_t i = 0; i < parts.size(); ++i)
      EXPECT_EQ(parts[i].chip, c.companion && i + 1 == parts.size()) << c.width << " part " << i;
  }
  EXPECT_EQ(top_bar_status(true, true, 100.0f)[0].tone, StatusTone::Live);
  // Index 1 is a separator dot: here the one before the palette hint, in the next line, at width
  // 100, the one before the companion.
  EXPECT_EQ(top_bar_status(true, false, 900.0f)[1].tone, StatusTone::Ghost);
  EXPECT_EQ(top_bar_status(true, false, 100.0f, daemon)[1].tone, StatusTone::Ghost);
}

TEST(TopBar, DaemonChipByState) {
  struct Case {
    bool looking, wants_attention;
    std::string text;
    StatusTone tone;
    ChipFill fill, hovered_fill;
    std::string hint;
  } cases[] = {
      {false, false, "Nyx", StatusTone::Muted, ChipFill::None, ChipFill::Hovered,
       "go to Nyx's tile · Ctrl+Shift+E · Alt+Shift+E to go there and start typing"},
      {false, true, "Nyx •", StatusTone::Amber, ChipFill::Attention, ChipFill::Hovered,
       "Nyx has something for you · click to go there · Ctrl+Shift+E"},
      {true, false, "Nyx", StatusTone::Neon, ChipFill::Looking, ChipFill::Looking,
       "you're looking at Nyx · Ctrl+Shift+E to come back here anytime"},
      // On its tile the mark is not shown: the user already sees it.
      {true, true, "Nyx", StatusTone::Neon, ChipFill::Looking, ChipFill::Looking,
       "you're looking at Nyx · Ctrl+Shift+E to come back here anytime"},
  };
  for (const Case& c : cases) {
    const CompanionGlance glance{"Nyx", c.looking, c.wants_attention};
    const StatusPart chip = top_bar_status(true, false, 900.0f, glance).back();
    const std::string what = std::string(c.looking ? "looking" : "elsewhere") + (c.wants_attention ? ", wants" : "");
    EXPECT_EQ(chip.text, c.text) << what;
    EXPECT_EQ(chip.tone, c.tone) << what;
    EXPECT_EQ(daemon_chip_fill(glance, false), c.fill) << what;
    // Hovering changes the fill only while the user is elsewhere; on the companion's tile it stays
    // Looking.
    EXPECT_EQ(daemon_chip_fill(glance, true), c.hovered_fill) << what;
    EXPECT_EQ(daemon_chip_hint(glance), c.hint) << what;
  }
}

TEST(TopBar, TheGlanceReadsTheRunningCompanionsStatus) {
  App app;
  EXPECT_FALSE(companion_glance(app));
  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->shared = std::make_shared<daemon::DaemonShared>();
  app.daemon->shared->persona_name = "Nyx";
  // One unread item while the tile is out of focus must show as wanting attention.
  app.daemon->shared->unread = 1;
  std::optional<CompanionGlance> glance = companion_glance(app);
  ASSERT_TRUE(glance);
  EXPECT_EQ(glance->name, "Nyx");
  EXPECT_FALSE(glance->looking);
  EXPECT_TRUE(glance->wants_attention);
  // Going to its tile clears the mark.
  daemon::daemon_tile_focus(*app.daemon, true);
  // The glance is a copy of the status at the time of the call, so it must be read again to see
  // the focus change.
  glance = companion_glance(app);
  EXPECT_TRUE(glance->looking);
  EXPECT_FALSE(glance->wants_attention);
}

TEST(TopBar, TheChipsClickOpensTheCompanionsTileOnceWithOrWithoutTheCaret) {
  App app;
  Tab viewer;
  // Taking the id from the app's counter moves the counter on, so a tab numbered from it later
  // cannot collide with this one.
  viewer.id = app.next_tab_id++;
  viewer.kind = make_tab_payload<ViewerState>();
  app.tabs.push_back(std::move(viewer));
  // Without a companion the request does nothing.
  apply_tab_strip_outputs(app, TabStripOutputs{.open_daemon = false});
  EXPECT_EQ(app.tabs.size(), 1u);

  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->shared = std::make_shared<daemon::DaemonShared>();
  // A false is still a request: setting the field at all opens the tile, and its value says
  // whether the input takes the caret.
  apply_tab_strip_outputs(app, TabStripOutputs{.open_daemon = false});
  ASSERT_EQ(app.tabs.size(), 2u);
  ASSERT_TRUE(app.tabs[1].holds<DaemonState>());
  EXPECT_EQ(app.active, 1u);
  EXPECT_FALSE(std::get<TabPayload<DaemonState>>(app.tabs[1].kind)->focus_input);

  // With the focus back on the viewer, the second request has to do two things: return to the tab
  // at index 1 and add no second tile.
  app.active = 0;
  apply_tab_strip_outputs(app, TabStripOutputs{.open_daemon = true});
  EXPECT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.active, 1u);
  EXPECT_TRUE(std::get<TabPayload<DaemonState>>(app.tabs[1].kind)->focus_input);
}

}  // namespace
}  // namespace tolvane::app
