// Which deck tiles count as idle, as a table over kinds, activity, bells,
// the active tab and exemptions; and coding agents in a shell tab keeping
// that tab on the deck through the tidy action while they work or wait.
#include "app/deck/idle_tiles.hpp"

#include "app/commands/palette_commands.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/open_tabs.hpp"
#include "base/log.hpp"
#include "daemon/daemon_state.hpp"
#include "shell/shell_session.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <algorithm>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

// Checks the idle rule twice: directly on hand-made tabs, and through the tidy action on an App
// with real shells. The first test turns table rows into tabs, id sets and an active id, then
// compares the ids that idle_tile_test returns. The fixture opens four shells, ages them by five
// minutes, and its tests tie agent rows to them by process ancestry before asking which tabs stay.
// Times are offsets from a fixed now, so no test has to wait. The fixture calls test_home() first,
// which points TOLVANE_HOME at a temporary directory.
const std::filesystem::path& test_home() {
  static testkit::TempDir dir;
  static testkit::EnvGuard env{"TOLVANE_HOME", dir.path().string()};
  return dir.path();
}

enum class Kind { Viewer, LocalShell, Console, Companion };

Tab tab_of(std::uint64_t id, Kind kind, Instant last_output) {
  Tab tab;  // a shell on a pseudo-terminal of this computer
  tab.id = id;
  if (kind == Kind::Viewer) tab.kind = make_tab_payload<ViewerState>();
  if (kind == Kind::Console) tab.shell()->link = ConsoleLink{};
  if (kind == Kind::Companion) tab.kind = make_tab_payload<DaemonState>();
  tab.last_output = last_output;
  return tab;
}

TEST(IdleTiles, TheRuleTileByTile) {
  const Instant now = std::chrono::steady_clock::now() + 1h;
  const auto limit = idle_limit(1);
  struct Case {
    const char* name;
    Kind kind;
    Instant last_output;
    std::optional<Instant> bell_at;
    bool on_deck = true;
    bool active = false;
    bool exempt = false;
    bool idle;
  };
  // The rows pin the limit as inclusive: a stillness of 1 min is idle, 1 min less 1 ns is not. A
  // bell holds its tile at 200 ms and no longer at 450 ms, and a stamp ahead of now counts as
  // fresh.
  const Case cases[] = {
      {"a still viewer", Kind::Viewer, now - 5min, {}, true, false, false, true},
      {"a still local shell", Kind::LocalShell, now - 5min, {}, true, false, false, true},
      {"still exactly the limit", Kind::LocalShell, now - 1min, {}, true, false, false, true},
      {"a moment short of the limit", Kind::LocalShell, now - 1min + 1ns, {}, true, false, false, false},
      {"output ahead of now", Kind::LocalShell, now + 1s, {}, true, false, false, false},
      {"a machine's console", Kind::Console, now - 5min, {}, true, false, false, false},
      {"the companion's tile", Kind::Companion, now - 5min, {}, true, false, false, false},
      {"the active tab", Kind::Viewer, now - 5min, {}, true, true, false, false},
      {"in the tray already", Kind::Viewer, now - 5min, {}, false, false, false, false},
      {"a bell 200 ms ago", Kind::Viewer, now - 5min, now - 200ms, true, false, false, false},
      {"a bell 450 ms ago", Kind::Viewer, now - 5min, now - 450ms, true, false, false, true},
      {"a bell ahead of now", Kind::Viewer, now - 5min, now + 1s, true, false, false, false},
      {"an agent at work in it", Kind::LocalShell, now - 5min, {}, true, false, true, false},
  };
  std::vector<Tab> tabs;
  std::set<std::uint64_t> deck_tiles, exempt;
  std::optional<std::uint64_t> active;
  std::vector<std::uint64_t> want;
  // Ids count from 1 in row order, so row i becomes tab i + 1, which the lookup below relies on.
  // The idle rows give want = {1, 2, 3, 11}.
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    tabs.push_back(tab_of(id, c.kind, c.last_output));
    tabs.back().bell_at = c.bell_at;
    if (c.on_deck) deck_tiles.insert(id);
    if (c.active) active = id;
    if (c.exempt) exempt.insert(id);
    if (c.idle) want.push_back(id);
    ++id;
  }
  const std::vector<std::uint64_t> got = idle_tile_test(tabs, deck_tiles, active, limit, exempt, now);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool idle = std::find(got.begin(), got.end(), i + 1) != got.end();
    EXPECT_EQ(idle, cases[i].idle) << cases[i].name;
  }
  EXPECT_EQ(got, want);  // in tab order
  EXPECT_TRUE(idle_tile_test(tabs, {}, std::nullopt, limit, {}, now).empty());
  // No limit at all: every eligible tile counts; a huge one saturates.
  EXPECT_EQ(idle_limit(0), 0ns);
  EXPECT_EQ(idle_limit(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
  // 2^62 minutes at 60 billion ns each is far past 64 bits; a wrapped product could come out small
  // or negative and make the 5-minute tiles idle.
  EXPECT_TRUE(idle_tile_test(tabs, deck_tiles, active, idle_limit(1ull << 62), exempt, now).empty());
}

class TidyWithAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(test_home() / "config" / "tolvane");
    // The capture holds this and keeps only the tidy lines, so other log messages do not upset the
    // tests that compare lines.
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) {
                              if (line.starts_with("deck :: tidied")) lines.emplace_back(line);
                            }});
    app.settings.idle_after_min = 1;
    // Tab 1 is the active one; 2 to 5 are real shells, all still for 5
    // minutes (an agent is placed through its shell's live process).
    app.tabs.push_back(tab_of(1, Kind::LocalShell, now - 5min));
    // Tab 1 was pushed by hand, so the counter must move past it or the first opened shell would
    // take id 1 as well.
    app.next_tab_id = 2;
    for (int i = 0; i < 4; ++i) open_shell_tab(app, app.repaint, std::nullopt, std::nullopt);
    ASSERT_EQ(app.tabs.size(), 5u);
    for (Tab& tab : app.tabs) tab.last_output = now - 5min;
    deck_sync_with_tabs(app);
    // Opening a shell moves the focus to it, so the focus is set back. active is an index: 0 is
    // the tab with id 1.
    app.active = 0;
  }
  // Replaces the capture before the fixture, and the lines it writes to, are destroyed.
  void TearDown() override { log::install_for_tests({.filter = "info"}); }

  // An agent whose own process is `pid`, started from the shell of tab
  // `shell_pid` - 1000.
  void agent(std::int32_t pid, std::int32_t shell_pid, agents::LiveStatus::Kind status,
             std::optional<UtcTime> since) {
    // shell_pid is only a label for the tab: 1002 gives index 1, the tab with id 2. The pid that
    // counts is the shell's real one, put among the row's ancestors below.
    const Tab& tab = app.tabs[static_cast<std::size_t>(shell_pid - 1000 - 1)];
    const auto real = std::get<LocalPty>(tab.shell()->link).pid;
    agents::SessionRow row;
    row.pid = pid;
    row.ancestors = {static_cast<std::int32_t>(real.value_or(0)), 1};
    row.status.kind = status;
    row.status_since = since;
    app.agents_view.rows.push_back(std::move(row));
  }

  const Instant now = std::chrono::steady_clock::now() + 1h;
  const UtcTime utc_now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<std::string> lines;
  App app;
};

// Tab 1 is not idle because it is active, tab 2 because its agent works, however long ago that
// began, and tab 3 because its wait is 2 h 59 min, within the 3-hour limit. That leaves 4 and 5.
TEST_F(TidyWithAgents, TabsWhereAnAgentWorksOrWaitsStay) {
  using S = agents::LiveStatus::Kind;
  agent(2001, 1002, S::Busy, utc_now - 10h);             // working
  agent(2003, 1003, S::Idle, utc_now - 3h + 1min);       // waiting on the user
  agent(2004, 1004, S::Idle, utc_now - 3h - 1s);         // waited too long: gone quiet
  agent(2005, 1005, S::Other, std::nullopt);             // neither
  EXPECT_EQ(agent_active_tabs(app, now, utc_now), (std::set<std::uint64_t>{2, 3}));
  EXPECT_EQ(idle_tiles(app, now, utc_now), (std::vector<std::uint64_t>{4, 5}));

  EXPECT_EQ(deck_tidy_idle(app, now), 2u);
  std::vector<std::uint64_t> tray;
  for (const auto& entry : app.deck.layout.minimized) tray.push_back(entry.tab);
  std::sort(tray.begin(), tray.end());
  EXPECT_EQ(tray, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(lines, std::vector<std::string>{"deck :: tidied 2 idle tile(s) into the tray"});
}

TEST_F(TidyWithAgents, AWaitingAgentWithNoUpdateTimeStillCounts) {
  agent(2002, 1002, agents::LiveStatus::Kind::Idle, std::nullopt);
  agent(2003, 1003, agents::LiveStatus::Kind::Idle, utc_now - 3h);  // exactly 3 hours: still waiting
  EXPECT_EQ(agent_active_tabs(app, now, utc_now), (std::set<std::uint64_t>{2, 3}));
}

TEST_F(TidyWithAgents, NothingToTidyMovesSavesAndLogsNothing) {
  // A stillness of zero is under the one-minute limit, so no tile is idle even though no agent
  // holds any tab.
  for (Tab& tab : app.tabs) tab.last_output = now;
  EXPECT_EQ(deck_tidy_idle(app, now), 0u);
  EXPECT_TRUE(app.deck.layout.minimized.empty());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tolvane::app
