// What a session cell says and offers: status labels at the waiting
// window's edge, the panel order, ages, counts, tags, the cell's lowest
// line and hover hint by where the session lives, and the click and menu
// actions (with the resume command withheld for an id a paste could abuse).
#include "agents/agent_cells.hpp"

#include <gtest/gtest.h>

namespace tolvane::agents {
namespace {

using namespace std::chrono_literals;
using S = LiveStatus::Kind;
using K = AgentPlace::Kind;

// Every age below is an offset from this fixed instant, which is passed to the functions under
// test, so expected texts such as "working 1m" don't depend on when the tests run.
const UtcTime now{std::chrono::seconds(1'800'000'000)};

// Only Other carries a detail text, and its label shows that text in place of a fixed word. A
// nullopt since stands for a session whose status has no known start. The trailing slash in cwd is
// deliberate: the menu test expects the path back unchanged.
SessionRow row(S status, std::optional<UtcTime> since, std::string id = "s1") {
  SessionRow r;
  r.session_id = std::move(id);
  r.cwd = "/home/u/src/app/";
  r.status = {status, status == S::Other ? "compacting" : ""};
  r.status_since = since;
  return r;
}

// Positions count from 0 while the shortcut shown counts from 1, so tile(1) reads ⌘2. The tab id
// is separate, and it is what the click and menu actions carry.
AgentPlace tile(std::uint64_t position, std::uint64_t tab = 7) {
  AgentPlace place;
  place.kind = K::DeckTile;
  place.position = position;
  place.tab_id = tab;
  return place;
}

// The waiting window includes its end: at exactly 10,800 s an idle session still waits, and one
// nanosecond more parks it, though both ages round down to 3h. Asking wins over busy, a start in
// the future counts as 0s, and an unknown start leaves the age empty, hence the trailing space in
// "waiting ".
TEST(AgentCells, StatusLabelsAtTheWaitingWindowsEdge) {
  const AgentPlace here = tile(0);
  struct Case {
    SessionRow row;
    bool asking;
    StatusLabel want;
  } cases[] = {
      {row(S::Busy, now - 90s), false, {"working 1m", StatusTone::Neon, true}},
      {row(S::Busy, now - 5h), true, {"asking you 5h", StatusTone::Amber, true}},
      {row(S::Idle, now - 10'800s), false, {"waiting 3h", StatusTone::Magenta, true}},
      {row(S::Idle, now - 10'800s - 1ns), false, {"parked 3h", StatusTone::Ghost, false}},
      {row(S::Idle, std::nullopt), false, {"waiting ", StatusTone::Magenta, true}},
      {row(S::Idle, now + 5s), false, {"waiting 0s", StatusTone::Magenta, true}},
      {row(S::Other, now - 2s), false, {"compacting 2s", StatusTone::Muted, false}},
  };
  for (Case& c : cases) {
    c.row.asking = c.asking;
    EXPECT_EQ(agent_status_label(c.row, here, now), c.want) << c.want.text;
  }
  // A quiet place keeps the wording and age of the label but mutes it: the same busy row that gave
  // Neon above now gives Ghost with the last flag off.
  AgentPlace quiet;
  quiet.kind = K::OtherComputer;
  quiet.quiet = true;
  EXPECT_EQ(agent_status_label(row(S::Busy, now - 90s), quiet, now),
            (StatusLabel{"working 1m", StatusTone::Ghost, false}));
}

TEST(AgentCells, RunStatusLabelsByCode) {
  // Both times are set for every code, so each case also shows which one the label picks: running
  // counts from the first (90 s, "1m"), the ended states from the second (30 s). Queued and code 5
  // show no age.
  const RunRecord base{0, now - 90s, now - 30s};
  const std::pair<std::uint8_t, StatusLabel> cases[] = {
      {0, {"queued", StatusTone::Muted, true}},        {1, {"running 1m", StatusTone::Cyan, true}},
      {2, {"finished 30s", StatusTone::Green, false}}, {3, {"failed 30s", StatusTone::Danger, false}},
      {4, {"canceled 30s", StatusTone::Ghost, false}}, {5, {"—", StatusTone::Ghost, false}},
  };
  for (const auto& [code, want] : cases) {
    RunRecord run = base;
    run.status = code;
    EXPECT_EQ(run_status_label(run, now), want) << int(code);
  }
}

// Groups come out as waiting, busy, parked, other, and the input mixes them so that a sort that
// isn't stable would show. wait2 has no start time and wait3 sits exactly on the three-hour edge;
// both still belong with the waiting ones.
TEST(AgentCells, PanelOrderKeepsListOrderWithinEachGroup) {
  std::vector<SessionRow> rows{row(S::Busy, now, "busy1"),         row(S::Idle, now - 4h, "parked"),
                               row(S::Idle, now - 1s, "wait1"),    row(S::Other, now, "other"),
                               row(S::Idle, std::nullopt, "wait2"), row(S::Busy, now, "busy2"),
                               row(S::Idle, now - 10'800s, "wait3")};
  std::vector<std::string> order;
  for (const SessionRow* r : sorted_agent_refs(rows, now)) order.push_back(r->session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"wait1", "wait2", "wait3", "busy1", "busy2", "parked", "other"}));
  EXPECT_EQ(count_working_agents(rows, now), 3u);
}

TEST(AgentCells, AgesCountsTagsAndFolders) {
  // Ages are cut down to the largest whole unit, never rounded up: 3,599 s is 59m and 1,999 ms is
  // 1s.
  const std::pair<std::chrono::nanoseconds, const char*> ages[] = {
      {59s, "59s"}, {60s, "1m"}, {3'599s, "59m"}, {86'399s, "23h"}, {86'400s, "1d"}, {1'999ms, "1s"}};
  for (const auto& [age, text] : ages) EXPECT_EQ(short_age(now - age, now), text);
  EXPECT_EQ(short_age(std::nullopt, now), "");

  // Counts stay in full below 10,000. The unit is chosen before rounding, so 999,999 becomes
  // "1000.0k" and not "1.0M".
  const std::pair<std::uint64_t, const char*> counts[] = {
      {9'999, "9999"}, {10'000, "10.0k"}, {999'999, "1000.0k"}, {1'500'000, "1.5M"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(compact_count(n), text);

  // Two words give their first letters, but a second word holding a digit is kept whole: "run v2
  // now" gives "rv2". A hyphen splits words, later words are ignored, a lone word gives its first
  // two letters, and a name without words gives "?". Letters are whole characters, so "é" isn't
  // cut into bytes.
  const std::pair<const char*, const char*> tags[] = {
      {"", "?"}, {"--", "?"}, {"claude", "cl"}, {"fix login flow", "fl"}, {"agent-12", "a12"},
      {"build 7 server", "b7"}, {"x", "x"}, {"élan vital", "év"}, {"run v2 now", "rv2"}};
  for (const auto& [name, tag] : tags) EXPECT_EQ(short_tag(name), tag) << name;

  const std::pair<const char*, const char*> folders[] = {
      {"/home/u/src/app/", "app"}, {"/home/u/src/app", "app"}, {"app", "app"}, {"/", ""}, {"", ""}};
  for (const auto& [cwd, name] : folders) EXPECT_EQ(folder_last_name(cwd), name) << cwd;
}

TEST(AgentCells, LowestLineAndHoverHintByPlace) {
  SessionRow r = row(S::Busy, now);
  // The last field tells the helpers apart: h3 has it false and is left out, so the lines below
  // say 2 helpers, not 3.
  r.helpers = {{"h1", "tests", {}, {}, true}, {"h2", "docs", {}, {}, true}, {"h3", "old", {}, {}, false}};

  AgentPlace closed = tile(2);
  closed.closed = true;
  closed.minutes_left = 1;
  AgentPlace closed5 = closed;
  closed5.minutes_left = 5;
  AgentPlace minimized = tile(1);
  minimized.minimized = true;
  AgentPlace focused = tile(1);
  focused.focused = true;
  // Left at its defaults, a place reads as a session in another window.
  AgentPlace elsewhere;
  AgentPlace loose = tile(0);
  loose.kind = K::Here;
  AgentPlace remote;
  remote.kind = K::OtherComputer;
  remote.computer = "studio";

  // Closing replaces the shortcut with the time left, and one minute reads as "under a minute".
  // Minimizing drops the shortcut from the line but not from the hint. Position 9 does the
  // reverse: the line shows ⌘10 while the hint names no shortcut.
  struct Case {
    AgentPlace place;
    const char* meta;
    bool amber;
    const char* hint;
  } cases[] = {
      {closed, "2 helpers · closed · under a minute left to bring it back", true,
       "its tab was closed · under a minute left to bring it back · click to reopen it"},
      {closed5, "2 helpers · closed · 5 min left to bring it back", true,
       "its tab was closed · 5 min left to bring it back · click to reopen it"},
      {minimized, "2 helpers · minimized", false, "click to go to its tile (⌘2) · right-click for more"},
      {focused, "2 helpers · ⌘2 · here", false, "click to go to its tile (⌘2) · right-click for more"},
      {tile(9), "2 helpers · ⌘10", false, "click to go to its tile · right-click for more"},
      {loose, "2 helpers", false, "click to go to its tile · right-click for more"},
      {elsewhere, "2 helpers · in another window", false, "running in another window · right-click for more"},
      {remote, "2 helpers", false, "running on studio · right-click for more"},
  };
  for (const Case& c : cases) {
    const CellMetaLine meta = cell_meta_line(r, c.place);
    EXPECT_EQ(meta.text, c.meta);
    EXPECT_EQ(meta.amber, c.amber) << c.meta;
    EXPECT_EQ(cell_hover_hint(c.place), c.hint);
  }
  // With no helpers and nothing to say about the place, the line is empty, with no stray
  // separator.
  EXPECT_EQ(cell_meta_line(row(S::Idle, now), remote).text, "");
}

TEST(AgentCells, ClickAndMenuActions) {
  AgentPlace closed = tile(0, 42);
  closed.closed = true;
  AgentPlace elsewhere;
  AgentPlace remote;
  remote.kind = K::OtherComputer;
  remote.computer = "studio";

  // The action names tab 42, not position 3. Sessions without a tile in this window yield no
  // action at all.
  EXPECT_EQ(cell_click_action(tile(3, 42)), CellAction(GoToTile{42}));
  EXPECT_EQ(cell_click_action(closed), CellAction(BringTabBack{42}));
  EXPECT_FALSE(cell_click_action(elsewhere));
  EXPECT_FALSE(cell_click_action(remote));

  auto labels = [](const auto& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
  };
  const SessionRow r = row(S::Busy, now, "abc-1_2");
  const auto local = agent_row_menu_entries(r, closed, true);
  EXPECT_EQ(labels(local), (std::vector<std::string>{"bring its tab back", "open a shell in its folder",
                                                     "copy its resume command", "copy its session id"}));
  EXPECT_EQ(local[0].second, CellAction(BringTabBack{42}));
  // The shell gets the full cwd as stored, not the shortened folder name.
  EXPECT_EQ(local[1].second, CellAction(OpenShellIn{"/home/u/src/app/"}));
  EXPECT_EQ(local[2].second, CellAction(CopyText{"claude --resume abc-1_2"}));
  EXPECT_EQ(local[3].second, CellAction(CopyText{"abc-1_2"}));
  EXPECT_EQ(agent_row_menu_entries(r, tile(1, 9), true)[0].second, CellAction(GoToTile{9}));

  // For a session on another computer the tab and shell entries disappear and the label names that
  // computer, but the copied command is the same as the local one.
  const auto far = agent_row_menu_entries(r, remote, false);
  EXPECT_EQ(labels(far), (std::vector<std::string>{"copy its resume command (for studio)", "copy its session id"}));
  EXPECT_EQ(far[0].second, CellAction(CopyText{"claude --resume abc-1_2"}));

  // An id that a paste into a shell would run as more than an id.
  const auto odd = agent_row_menu_entries(row(S::Busy, now, "x; rm -rf ~"), remote, false);
  // Only the resume entry is withheld; the id can still be copied as it stands. Hyphens and
  // underscores, as in "abc-1_2" above, don't trigger this.
  EXPECT_EQ(labels(odd), (std::vector<std::string>{"copy its session id"}));
}

}  // namespace
}  // namespace tolvane::agents
