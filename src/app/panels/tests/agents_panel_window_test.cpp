// The agents panel in the real program under a private X server: coding-
// agent sessions written in the agent's own folder layout (with a live
// process started from the program's own shell) show as rows on the left
// edge, waiting, busy and parked, with their latest steps; clicking a row
// goes to the tile its process runs in.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/tests/program_window.hpp"

#include <fmt/format.h>
#include <testkit/testkit.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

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

  // The rows of the panel: runs of the rows' state bars down the left.
  int rows_shown(const Picture& picture) const {
    int rows = 0, run = 0;
    const auto background = rgb_of(theme_.bg_panel);
    for (int y = 40; y < picture.height; ++y) {
      const bool bar = !program_window::near(picture.at(11, y), background, 6);
      if (bar) ++run;
      if (!bar || y + 1 == picture.height) {
        if (run >= 20) ++rows;
        run = 0;
      }
    }
    return rows;
  }

  fs::path claude_;
};

TEST_F(AgentsPanelWindowTest, ShowsWaitingBusyAndParkedSessionsAndGoesToTheirTile) {
  start({{"CLAUDE_CONFIG_DIR", claude_.string()}});
  // A process of the tile's own shell stands in for the agent.
  const fs::path pid_file = home_ / "agent.pid";
  type_line("sleep 600 & echo $! > " + pid_file.string());
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; })) << log_text();
  const long pid = std::stol(testkit::read_file(pid_file));

  using namespace std::chrono;
  const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  write_session(1, "s1", "fix-build", "busy", pid, now_ms);
  write_session(2, "s2", "review", "idle", pid, now_ms - 60'000);
  write_session(3, "s3", "old-branch", "idle", pid, now_ms - 4 * 3'600'000);

  // The panel is off in the settings; its chord opens it.
  key("alt+shift+a");
  Picture picture;
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    return picture.width > 0 && rows_shown(picture) == 3;
  })) << log_text();
  // The waiting session makes the summary magenta; the busy one has its
  // narrated steps under it.
  int magenta = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 250; ++x)
      if (program_window::near(picture.at(x, y), rgb_of(theme_.magenta), 40)) ++magenta;
  EXPECT_GT(magenta, 10);

  // The busy row comes first; a click on it goes to the shell's tile.
  int first_row = 0;
  for (int y = 40; y < picture.height && !first_row; ++y)
    if (!program_window::near(picture.at(11, y), rgb_of(theme_.bg_panel), 6)) first_row = y + 10;
  click_at(120, first_row);
  EXPECT_TRUE(wait_until([&] { return logged("agents :: went to the tile of tab"); })) << log_text();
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
