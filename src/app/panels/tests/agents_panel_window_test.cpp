// The agents panel in the real program under a private X server: coding-
// agent sessions written in the agent's own folder layout (with a live
// process started from the program's own shell) show as cells on the left
// edge, waiting first, then busy, then parked; clicking a cell goes to the
// tile its process runs in, or brings back the closed tab it ran in (its
// minutes left in amber until then); its menu opens a shell in its folder.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/tests/program_window.hpp"

#include <fmt/format.h>
#include <testkit/testkit.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using program_window::Picture;
using program_window::rgb_of;

fs::path fixture() {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src/agents/tests/fixtures/claude";
}

class AgentsPanelWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    write_config("[app]\ncommand_bar = false\nmetrics_panel = false\nagents_panel = false\nactivity_panel = true\n");
    claude_ = dir_.path() / "claude";
    fs::create_directories(claude_ / "sessions");
    fs::copy(fixture() / "projects", claude_ / "projects", fs::copy_options::recursive);
  }

  void write_session(int file, const std::string& id, const std::string& name, const std::string& status, long pid,
                     std::int64_t updated_ms) {
    testkit::write_file(claude_ / "sessions" / "tmp",
                        fmt::format(R"({{"sessionId":"{}","pid":{},"cwd":"/work/app","name":"{}","status":"{}","statusUpdatedAt":{}}})",
                                    id, pid, name, status, updated_ms));
    fs::rename(claude_ / "sessions" / "tmp", claude_ / "sessions" / fmt::format("{}.json", file));
  }

  // A dot is 9 points square; the panel's summary and headers sit above
  // the first cell.
  static bool is_dot(std::pair<int, int> run) { return run.first >= 50 && run.second - run.first <= 10; }

  // The cells' status dots down the panel, top to bottom, by colour:
  // 'w' waiting (magenta), 'b' busy (neon), 'p' parked (ghost).
  std::string dots(const Picture& picture) const {
    std::vector<std::pair<int, char>> found;
    const std::pair<Color, char> kinds[] = {{theme_.magenta, 'w'}, {theme_.neon, 'b'}, {theme_.fg_ghost, 'p'}};
    for (const auto& [color, letter] : kinds)
      for (const auto& run : program_window::runs_of(picture, rgb_of(color), false, dot_x, 6))
        if (is_dot(run)) found.emplace_back(run.first, letter);
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& dot : found) out.push_back(dot.second);
    return out;
  }

  // The top of each cell's dot of that colour.
  std::vector<int> dot_rows(const Picture& picture, Color color) const {
    std::vector<int> rows;
    for (const auto& run : program_window::runs_of(picture, rgb_of(color), false, dot_x, 6))
      if (is_dot(run)) rows.push_back(run.first);
    return rows;
  }

  // Pixels of the panel in an amber hue (the closed tab's line alone uses
  // one); its small text is never drawn in the full colour.
  static int amber_in_panel(const Picture& picture) {
    int n = 0;
    for (int y = 40; y < picture.height; ++y)
      for (int x = 0; x < 290 && x < picture.width; ++x) {
        const auto p = picture.at(x, y);
        if (p.r - p.b > 40 && p.g - p.b > 25 && p.r >= p.g) ++n;
      }
    return n;
  }

  // A live process of the program's own shell stands in for the agent.
  long start_agent_process() {
    const fs::path pid_file = home_ / "agent.pid";
    fs::remove(pid_file);
    type_line("sleep 600 & echo $! > " + pid_file.string());
    EXPECT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; })) << log_text();
    return std::stol(testkit::read_file(pid_file));
  }

  static std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  // The status dot's column: the panel's padding, the cell's and half the box.
  static constexpr int dot_x = 21;
  fs::path claude_;
};

TEST_F(AgentsPanelWindowTest, ShowsWaitingBusyAndParkedSessionsAndGoesToTheirTile) {
  start({{"CLAUDE_CONFIG_DIR", claude_.string()}});
  const long pid = start_agent_process();
  write_session(1, "s1", "fix-build", "busy", pid, now_ms());
  write_session(2, "s2", "review", "idle", pid, now_ms() - 60'000);
  write_session(3, "s3", "old-branch", "idle", pid, now_ms() - 4 * 3'600'000);

  // The panel is off in the settings; its chord opens it. Waiting comes
  // first, then busy, then parked, whatever the records' order.
  key("alt+shift+a");
  Picture picture;
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    return picture.width > 0 && dots(picture) == "wbp";
  })) << log_text() << " dots: " << dots(picture);
  // The waiting session makes the summary magenta.
  int magenta = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 250; ++x)
      if (program_window::near(picture.at(x, y), rgb_of(theme_.magenta), 40)) ++magenta;
  EXPECT_GT(magenta, 10);

  // A click on the busy cell goes to the shell's tile.
  const std::vector<int> busy = dot_rows(picture, theme_.neon);
  ASSERT_EQ(busy.size(), 1u);
  click_at(120, busy[0] + 4);
  EXPECT_TRUE(wait_until([&] { return logged("agents :: went to the tile of tab"); })) << log_text();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// A session whose shell's tab was closed says how long it can come back,
// in amber; a click on it brings the tab back.
TEST_F(AgentsPanelWindowTest, ClosedTabsSessionComesBackWithAClick) {
  write_config("[app]\ncommand_bar = false\nmetrics_panel = false\nactivity_panel = false\nagents_panel = true\n"
               "reopen_window_min = 5\n");
  start({{"CLAUDE_CONFIG_DIR", claude_.string()}});
  key("ctrl+shift+t");
  const long pid = start_agent_process();
  write_session(1, "s1", "fix-build", "busy", pid, now_ms());
  Picture picture;
  ASSERT_TRUE(wait_until([&] { return dots(picture = photograph()) == "b"; })) << log_text();
  EXPECT_EQ(amber_in_panel(picture), 0);

  // Closing the tab holds its shell, and with it the agent.
  key("ctrl+shift+w");
  ASSERT_TRUE(wait_until([&] { return amber_in_panel(picture = photograph()) > 40; })) << log_text();
  EXPECT_EQ(dots(picture), "b");

  const int y = dot_rows(picture, theme_.neon).at(0) + 4;
  bool back = false;
  for (int attempt = 0; attempt < 5 && !back; ++attempt) {  // a click may come as none
    click_at(120, y);
    back = program_window::wait_until([&] { return logged("closed :: reopened tab"); }, std::chrono::seconds(5));
  }
  EXPECT_TRUE(back) << log_text();
  EXPECT_TRUE(wait_until([&] { return amber_in_panel(photograph()) == 0; })) << log_text();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The cell's menu opens a shell in the session's folder.
TEST_F(AgentsPanelWindowTest, MenuOpensAShellInTheSessionsFolder) {
  write_config("[app]\ncommand_bar = false\nmetrics_panel = false\nactivity_panel = false\nagents_panel = true\n");
  start({{"CLAUDE_CONFIG_DIR", claude_.string()}});
  const fs::path folder = home_ / "work dir";
  fs::create_directories(folder);
  const long pid = start_agent_process();
  testkit::write_file(claude_ / "sessions" / "tmp",
                      fmt::format(R"({{"sessionId":"s1","pid":{},"cwd":"{}","name":"fix","status":"busy"}})", pid,
                                  folder.string()));
  fs::rename(claude_ / "sessions" / "tmp", claude_ / "sessions" / "1.json");
  Picture picture;
  ASSERT_TRUE(wait_until([&] { return dots(picture = photograph()) == "b"; })) << log_text();
  const int y = dot_rows(picture, theme_.neon).at(0) + 4;
  int menu_x = 0;

  // The menu's entries are the bands of text inside its box.
  auto menu_bands = [&] {
    std::vector<std::pair<int, int>> bands;
    picture = photograph();
    const auto menu = program_window::bounds_of(picture, {0, 50, 600, picture.height},
                                                [&](program_window::Rgb p) { return p == rgb_of(theme_.bg_modal); });
    if (!menu) return bands;
    int start = -1;
    for (int row = menu->y0 + 2; row < menu->y1 - 2; ++row) {
      bool text = false;
      for (int x = menu->x0 + 4; x < menu->x1 - 4; ++x)
        text = text || !program_window::near(picture.at(x, row), rgb_of(theme_.bg_modal), 40);
      if (text && start < 0) start = row;
      if (!text && start >= 0) {
        bands.emplace_back(start, row);
        start = -1;
      }
    }
    menu_x = (menu->x0 + menu->x1) / 2;
    return bands;
  };
  // On a busy machine a press and its release can reach the program in one
  // frame and count as no click: each click is tried again then.
  bool opened = false;
  for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
    std::vector<std::pair<int, int>> bands;
    click_at(60, y, "3");
    if (!program_window::wait_until([&] { return (bands = menu_bands()).size() == 4; }, std::chrono::seconds(5)))
      continue;
    // "go to its tile", then "open a shell in its folder".
    click_at(menu_x, (bands[1].first + bands[1].second) / 2);
    opened = program_window::wait_until(
        [&] { return logged("agents :: opened a shell in the folder of a session"); }, std::chrono::seconds(5));
    if (!opened) key("Escape");
  }
  ASSERT_TRUE(opened) << log_text();
  const fs::path where = home_ / "where";
  type_line("pwd > '" + where.string() + "'");
  EXPECT_TRUE(wait_until([&] { return fs::exists(where) && testkit::read_file(where) == folder.string() + "\n"; }))
      << log_text();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Folded to a rail, the panel keeps 50 points of the left edge (the deck
// starts beyond it) and shows working sessions as marks in the accent colour.
TEST_F(AgentsPanelWindowTest, FoldedPanelShowsItsMarksOnARail) {
  write_config("[app]\ncommand_bar = false\nmetrics_panel = false\nactivity_panel = false\nagents_panel = true\n"
               "agents_collapsed = true\n");
  start({{"CLAUDE_CONFIG_DIR", claude_.string()}});
  const fs::path pid_file = home_ / "agent.pid";
  type_line("sleep 600 & echo $! > " + pid_file.string());
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; })) << log_text();
  const long pid = std::stol(testkit::read_file(pid_file));
  write_session(1, "s1", "fix-build", "busy", pid, 0);
  EXPECT_TRUE(wait_until([&] {
    const Picture picture = photograph();
    int neon = 0, beyond = 0;
    for (int y = 30; y < 90 && y < picture.height; ++y)
      for (int x = 0; x < 60 && x < picture.width; ++x)
        if (picture.at(x, y) == rgb_of(theme_.neon)) (x < 50 ? neon : beyond)++;
    return neon > 20 && beyond == 0;
  })) << log_text();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The agent picker opens by its chord over a dimmed window and, with no
// agent platform configured, says so in the danger colour; Escape closes
// it and the keys never reach the shell.
TEST_F(AgentsPanelWindowTest, PickerOpensByItsChordAndClosesWithEscape) {
  start({{"CLAUDE_CONFIG_DIR", claude_.string()}});
  auto danger_pixels = [&] {
    const Picture picture = photograph();
    int n = 0;
    for (int y = 80; y < std::min(picture.height, 520); ++y)
      for (int x = picture.width / 2 - 280; x < picture.width / 2 + 280; ++x)
        if (x >= 0 && x < picture.width && program_window::near(picture.at(x, y), rgb_of(theme_.danger), 30)) ++n;
    return n;
  };
  key("ctrl+shift+g");
  EXPECT_TRUE(wait_until([&] { return danger_pixels() > 30; })) << log_text();
  key("Escape");
  EXPECT_TRUE(wait_until([&] { return danger_pixels() == 0; })) << log_text();
  // The shell still reads its own line: nothing of the picker's keys came.
  const fs::path done = home_ / "done";
  type_line("touch " + done.string());
  EXPECT_TRUE(wait_until([&] { return fs::exists(done); })) << log_text();
}

}  // namespace
}  // namespace tolvane
