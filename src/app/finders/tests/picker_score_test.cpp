// The pickers' scoring and orders: the palette's and the switcher's score
// rules, the palette's rows against its commands, the switcher's order and
// the wrapping selection; with the switcher's entries and early end over a
// real application record.
#include "app/finders/picker_score.hpp"

#include "app/deck/close_tabs.hpp"
#include "app/finders/finder_windows.hpp"
#include "base/log.hpp"
#include "input/keys.hpp"
#include "shell/shell.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <algorithm>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

// Hands small lists to the pickers' scoring, ranking and selection functions and compares the
// results with values worked out by hand. The helpers build switcher rows, and score_of finds a
// row by its index in the input, because results may be reordered or leave rows out. Some palette
// tests use the real palette_entries table, so adding or moving a row there changes their numbers.
// The last test fills an App with tabs, closes one and follows it through the switcher's list
// until it is ended early.
SwitcherEntry open_entry(std::size_t position, std::string label, std::optional<std::string> folder = {}) {
  SwitcherEntry e;
  e.tab_id = position + 1;
  e.position = position;
  e.label = std::move(label);
  e.folder = std::move(folder);
  return e;
}

// The id is passed in because a closed tab has no place among the open ones; position keeps its
// default.
SwitcherEntry closed_entry(std::uint64_t id, std::string label) {
  SwitcherEntry e;
  e.closed = true;
  e.tab_id = id;
  e.label = std::move(label);
  return e;
}

// An empty result means that the row was left out as no match, which differs from a listed row
// with score 0.
std::optional<std::int32_t> score_of(const std::vector<RowMatch>& matches, std::size_t index) {
  for (const RowMatch& m : matches)
    if (m.index == index) return m.score;
  return std::nullopt;
}

TEST(PickerScore, QueryIsTrimmedAndLowerCasedInAsciiOnly) {
  EXPECT_EQ(picker_query("  Switch TAB \t"), "switch tab");
  // Only the B changes; the Ä is not ASCII, so its UTF-8 bytes stay as they are.
  EXPECT_EQ(picker_query("ÄB"), "Äb");
  EXPECT_EQ(picker_query("   "), "");
}

TEST(PickerScore, SwitcherScores) {
  struct Case {
    const char* what;
    SwitcherEntry entry;
    std::string query;
    // The first matched letter earns 5, and a letter right after the previous match earns 3 more
    // than that one. So "build" earns 5 + 8 + 11 + 14 + 17 = 55, and 80 more for opening the
    // label, 135 in all. In "slow" the s and the w stand apart and earn 5 each. No value means not
    // listed, while an empty query lists the row with 0.
    std::optional<std::int32_t> want;
  } cases[] = {
      // 5 + 8 on the label, +50 contains, +30 prefix.
      {"worked example", open_entry(0, "switch tab"), "sw", 93},
      {"contains, no prefix", open_entry(0, "a switch"), "sw", 13 + 50},
      {"in order only", open_entry(0, "slow"), "sw", 5 + 5},
      {"folder alone: its score and +20", open_entry(0, "1: shell", "/home/u/proj"), "proj", 5 + 8 + 11 + 14 + 20},
      {"upper case in the entry matches", open_entry(0, "Build Log"), "build", 5 + 8 + 11 + 14 + 17 + 80},
      {"nowhere", open_entry(0, "shell", "/tmp"), "zz", std::nullopt},
      {"empty query", open_entry(0, "anything"), "", 0},
  };
  for (const Case& c : cases) {
    const std::vector<SwitcherEntry> list{c.entry};
    EXPECT_EQ(score_of(switcher_row_score(list, c.query), 0), c.want) << c.what;
  }
}

TEST(PickerScore, PaletteScores) {
  const PaletteEntry table[] = {
      {0, "Switch tab…", "⌘P", "tabs", "Open the fuzzy tab switcher."},
      {1, "Quiet", "—", "x", "rename the zebra"},  // matches only in its help
      {2, "Zebra", "—", "x", "nothing here"},       // only in its label
      {3, "Nothing", "—", "x", "nothing at all"},   // nowhere
  };
  const std::vector<RowMatch> got = palette_row_score(table, "zebra");
  // The help's score halved, no bonus; a help that does not match adds nothing.
  const std::int32_t zebra = 5 + 8 + 11 + 14 + 17;
  // Whole-number division: 55 halves to 27. The help contains the word in full and still gets none
  // of the 50 or 80 that a label would.
  EXPECT_EQ(score_of(got, 1), zebra / 2);
  EXPECT_EQ(score_of(got, 2), zebra + 80);
  EXPECT_EQ(score_of(got, 3), std::nullopt);
  // The help of this row holds "sw" too, worth 13 halved to 6, yet the total expected is the
  // label's 13 + 80 alone: the two are not added up.
  EXPECT_EQ(score_of(palette_row_score(table, "sw"), 0), 93);
  EXPECT_EQ(palette_row_score(table, "").size(), 4u);
}

TEST(PickerScore, PaletteListsByScoreThenRow) {
  EXPECT_EQ(palette_ranked("").size(), 37u);
  const std::vector<RowMatch> tab = palette_ranked("tab");
  // Stops here on a short list, since the first row is indexed next and the loop needs neighbours
  // to compare.
  ASSERT_GE(tab.size(), 3u);
  // The titles with "tab" in them first; equal scores keep table order.
  EXPECT_EQ(palette_entries[tab[0].index].label, "New tab");
  for (std::size_t i = 1; i < tab.size(); ++i) {
    EXPECT_GE(tab[i - 1].score, tab[i].score);
    if (tab[i - 1].score == tab[i].score) {
      // Strictly less, so a row listed twice would fail as well.
      EXPECT_LT(tab[i - 1].index, tab[i].index);
    }
  }
  EXPECT_TRUE(palette_ranked("qqqqzzzz").empty());
}

TEST(PickerScore, PaletteRowsRunTheirCommandsNotTheirNumbers) {
  struct Case {
    std::size_t row;
    std::uint8_t command;
  } cases[] = {{0, 0}, {2, 18}, {3, 2}, {5, 6}, {7, 4}, {19, 20}, {23, 24}, {32, 26}, {35, 35}, {36, 36}, {37, 255}};
  // Row and command numbers differ, as with row 2 running command 18, so a picked row must go
  // through palette_action_at. Row 37 is one past the last of the 37 rows and gives 255, which
  // stands for no command.
  for (const Case& c : cases) EXPECT_EQ(palette_action_at(c.row), c.command) << "row " << c.row;
  // Ties one of the rows above to its title, so a row inserted before it shows up here too.
  EXPECT_EQ(palette_entries[35].label, "Keyboard reference");
}

TEST(PickerScore, SwitcherOrder) {
  // The closed row sits in the middle, at index 3, so a ranking that merely kept the input order
  // would fail.
  const std::vector<SwitcherEntry> entries{
      open_entry(0, "1: build"), open_entry(1, "2: shell"), open_entry(2, "3: logs"),
      closed_entry(9, "old build"), open_entry(3, "4: build again"),
  };
  auto order = [&](std::string_view query, std::optional<std::size_t> active) {
    std::vector<std::size_t> out;
    // Collects indices into `entries`, not tab positions: the tab at position 3 appears as 4.
    for (const RowMatch& m : switcher_ranked(entries, query, active)) out.push_back(m.index);
    return out;
  };
  struct Case {
    const char* what;
    std::string query;
    std::optional<std::size_t> active;
    std::vector<std::size_t> want;
  } cases[] = {
      {"empty: open in order, active last among equals, then closed", "", 1, {0, 2, 4, 1, 3}},
      {"no active tab", "", std::nullopt, {0, 1, 2, 4, 3}},
      {"open before a better-scoring closed one, then score", "build", 2, {0, 4, 3}},
      {"equal scores: the active one after", "build", 0, {4, 0, 3}},
  };
  // For "build" with tab 0 active, rows 0 and 4 both score 55 + 50 = 105, so the active row 0
  // drops behind row 4, and the closed row 3 comes last whatever its score.
  for (const Case& c : cases) EXPECT_EQ(order(c.query, c.active), c.want) << c.what;
}

TEST(PickerScore, SelectionWrapsBothWays) {
  struct Case {
    std::size_t selected, count;
    bool down, up;
    // An empty list gives 0. A selection past the end, such as 9 of 3 after the list has shrunk,
    // is pulled back to the last row, 2. Up and down together cancel out, so 1 stays 1.
    std::size_t want;
  } cases[] = {
      {0, 0, true, false, 0},  {0, 3, false, true, 2}, {2, 3, true, false, 0}, {1, 3, true, false, 2},
      {9, 3, false, false, 2}, {1, 3, true, true, 1},  {0, 1, true, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(moved_selection(c.selected, c.count, c.down, c.up), c.want)
        << c.selected << " of " << c.count << " down=" << c.down << " up=" << c.up;
}

TEST(PickerScore, KeyboardOnlyChordsReadAsLinuxChords) {
  const auto chords = keyboard_only_chords();
  ASSERT_EQ(chords.size(), 18u);
  struct Case {
    std::size_t row;
    std::string label;
  } cases[] = {{0, "Alt+arrows"}, {2, "Alt+Shift+arrows"}, {4, "Alt+1…9"}, {10, "Ctrl++ / Ctrl+- / Ctrl+0"}};
  // `first` holds the table's own spelling, and chord_label turns it into the Linux one; row 9
  // below is compared unconverted.
  for (const Case& c : cases) EXPECT_EQ(chord_label(chords[c.row].first), c.label) << c.row;
  EXPECT_EQ(chords[9].first, "⌘K \"local machine\"");
}

// The viewer payload lets the tab exist without a shell behind it.
Tab plain_tab(std::uint64_t id, std::string title, std::string cwd) {
  Tab tab;
  tab.id = id;
  tab.kind = make_tab_payload<ViewerState>();
  tab.title = std::move(title);
  tab.cwd = std::move(cwd);
  return tab;
}

TEST(PickerScore, SwitcherEntriesAndEndingAClosedTabEarly) {
  testkit::TempDir home;
  testkit::EnvGuard home_env{"TOLVANE_HOME", home.path().string()};
  set_shell_override("");
  App app;
  app.settings.reopen_window_min = 5;
  // The first tab has been silent for two minutes against this limit of one, which earns it the
  // star in its label; the second has just had output and gets none.
  app.settings.idle_after_min = 1;
  const Instant now = Clock::now();
  app.tabs.push_back(plain_tab(1, "build", "/src/a"));
  app.tabs.push_back(plain_tab(2, "logs", "/var/log"));
  app.tabs.push_back(plain_tab(3, "gone", "/tmp"));
  app.tabs[0].last_output = now - 2min;
  app.tabs[1].last_output = now;
  app.tabs[2].last_output = now;
  // Takes the index in app.tabs, here the tab with id 3, whereas end_closed_tab_early below takes
  // the id.
  close_tab(app, 2);
  ASSERT_EQ(app.closed_tabs.size(), 1u);

  const std::vector<SwitcherEntry> entries = switcher_entries(app, Clock::now());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "★ 1: " + tab_title(app.tabs[0]));
  EXPECT_EQ(entries[1].label, "2: " + tab_title(app.tabs[1]));
  EXPECT_EQ(entries[1].folder, "/var/log");
  EXPECT_TRUE(entries[2].closed);
  EXPECT_EQ(entries[2].tab_id, 3u);
  EXPECT_EQ(entries[2].folder, "/tmp");

  std::vector<std::string> lines;
  log::install_for_tests({.filter = "info", .to_stderr = false,
                          .capture = [&](log::Level, std::string_view, std::string_view line) {
                            lines.emplace_back(line);
                          }});
  EXPECT_TRUE(end_closed_tab_early(app, 3, Clock::now()));
  // Ends the capture before `lines`, which it refers to, goes out of scope.
  log::install_for_tests({.filter = "info"});
  EXPECT_TRUE(app.closed_tabs.empty());
  EXPECT_EQ(std::ranges::count(lines, std::string("closed :: ended tab 3 early")), 1);
  // The first call removed the tab from closed_tabs, so the same id now finds nothing and the
  // answer is false.
  EXPECT_FALSE(end_closed_tab_early(app, 3, Clock::now()));
}

}  // namespace
}  // namespace tolvane::app
