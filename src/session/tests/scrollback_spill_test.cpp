// The spill pass: which tabs are written, when, and what the sweep leaves.
#include "session/scrollback_spill.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <testkit/testkit.hpp>
#include <vector>
#include <vt/terminal.hpp>

#include "shell/scrollback.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One open tab with its own terminal and last-spill time.
struct FakeTab {
  std::string key;
  std::unique_ptr<vt::Terminal> terminal = std::make_unique<vt::Terminal>(5, 20, 100);
  std::optional<SpillClock::time_point> spilled_at;
  std::optional<SpillClock::time_point> last_output;
  bool local_shell = true;
  bool restored_pending = false;

  // The view points at this tab's spill time and terminal, so the tab must outlive the pass, and
  // what the pass records can be read back here.
  SpillTab view() {
    return {key, local_shell, restored_pending, last_output, &spilled_at, terminal.get()};
  }
};

// Runs the pass against a temporary data folder, at a clock value the tests move by hand.
class SpillPass : public ::testing::Test {
protected:
  fs::path folder() const { return dir.path() / "tolvane" / "scrollback"; }

  std::size_t run(std::vector<FakeTab*> tabs, bool force, std::vector<std::string> closed = {},
                  SpillSettings settings = {}) {
    std::vector<SpillTab> views;
    for (auto* tab : tabs) views.push_back(tab->view());
    return scrollback_spill(views, closed, settings, force, now);
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // With the error code, a folder that was never created lists as empty instead of throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testkit::TempDir dir;
  // Cleared so that the data folder follows `XDG_DATA_HOME` and `folder()` matches where the pass
  // writes.
  testkit::EnvGuard home{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard data{"XDG_DATA_HOME", dir.path().string()};
  SpillClock::time_point now = SpillClock::now();
};

TEST_F(SpillPass, WritesTabsThatAreDue) {
  FakeTab fresh{"fresh"}, idle{"idle"}, busy{"busy"}, fullscreen{"fullscreen"}, waiting{"waiting"},
      machine{"machine"}, blank{"blank"};
  for (FakeTab* tab : {&fresh, &idle, &busy, &fullscreen, &waiting, &machine})
    tab->terminal->feed("output of " + tab->key + "\r\n");
  // Idle last printed 60 s ago and was spilled 40 s ago, so its file is current. Busy printed 10 s
  // ago, after its spill, and is due again; fresh has never been spilled.
  idle.spilled_at = now - 40s;
  idle.last_output = now - 60s;
  busy.spilled_at = now - 40s;
  busy.last_output = now - 10s;
  fullscreen.terminal->feed("\x1b[?1049hthe editor");
  waiting.restored_pending = true;
  machine.local_shell = false;

  std::vector<FakeTab*> all = {&fresh, &idle, &busy, &fullscreen, &waiting, &machine, &blank};
  EXPECT_EQ(run(all, false), 2u);
  EXPECT_EQ(files(), (std::vector<std::string>{"busy.zst", "fresh.zst"}));
  EXPECT_EQ(fresh.spilled_at, now);
  EXPECT_EQ(idle.spilled_at, now - 40s);
  // A terminal with nothing to write gets no spill time either.
  EXPECT_EQ(blank.spilled_at, std::nullopt);
  EXPECT_EQ(load_scrollback("busy", std::nullopt).value_or("").substr(0, 15), "output of busy\r");

  // Forced, as at exit: every eligible tab, but never a full-screen program,
  // a tab still waiting to replay, a machine console or an empty terminal.
  now += 1s;
  // Force adds idle, which has nothing new, to busy and fresh; the other four stay out for reasons
  // that force does not override.
  EXPECT_EQ(run(all, true), 3u);
  EXPECT_EQ(files(), (std::vector<std::string>{"busy.zst", "fresh.zst", "idle.zst"}));
}

TEST_F(SpillPass, OlderFilesStayForBlankAndFullScreenTabs) {
  FakeTab tab{"keep"};
  tab.terminal->feed("first life\r\n");
  EXPECT_EQ(run({&tab}, true), 1u);
  tab.terminal = std::make_unique<vt::Terminal>(5, 20, 100);  // a fresh, blank terminal
  // Writing now would replace the earlier output with nothing, so the pass leaves the file alone.
  EXPECT_EQ(run({&tab}, true), 0u);
  tab.terminal->feed("\x1b[?1049hvim");
  EXPECT_EQ(run({&tab}, true), 0u);
  EXPECT_EQ(load_scrollback("keep", std::nullopt).value_or("").substr(0, 12), "first life\r\n");
}

// A spill file stays if its key belongs to an open or a closed tab. Temporary files go even when
// the key is open, and a file with an unrelated name is left alone.
TEST_F(SpillPass, SweepKeepsOpenAndClosedTabsOnly) {
  fs::create_directories(folder());
  for (const char* name : {"open.zst", "closed.zst", "gone.zst", "open.zst.tmp", "notes.txt"})
    testkit::write_file(folder() / name, "x");
  FakeTab open{"open"};
  open.restored_pending = true;  // not written, but its file is kept
  EXPECT_EQ(run({&open}, false, {"closed"}), 0u);
  EXPECT_EQ(files(), (std::vector<std::string>{"closed.zst", "notes.txt", "open.zst"}));
}

// Zero lines writes nothing. With restoring off, the spill files already there are removed too,
// temporaries included, but the unrelated file stays.
TEST_F(SpillPass, SettingsTurnItOff) {
  FakeTab tab{"t"};
  tab.terminal->feed("text\r\n");
  EXPECT_EQ(run({&tab}, true, {}, {.restore_scrollback = true, .scrollback_lines = 0}), 0u);
  EXPECT_TRUE(files().empty());

  EXPECT_EQ(run({&tab}, true), 1u);
  testkit::write_file(folder() / "t.zst.tmp", "x");
  testkit::write_file(folder() / "notes.txt", "x");
  // Cleared so that the last check can tell that the pass recorded no new spill.
  tab.spilled_at.reset();
  EXPECT_EQ(run({&tab}, true, {}, {.restore_scrollback = false, .scrollback_lines = 2000}), 0u);
  EXPECT_EQ(files(), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(tab.spilled_at, std::nullopt);
}

TEST_F(SpillPass, AFailedWriteIsNotRetriedWithoutNewOutput) {
  // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
  // there.
  fs::create_directories(folder() / "stuck.zst" / "inside");  // the rename will fail
  FakeTab tab{"stuck"};
  tab.terminal->feed("text\r\n");
  tab.last_output = now - 1s;
  run({&tab}, false);
  // The time is recorded despite the failure. Thirty seconds later the last output is still older
  // than it, so the tab is not due and the time does not move.
  EXPECT_EQ(tab.spilled_at, now);
  now += 30s;
  EXPECT_EQ(run({&tab}, false), 0u);
  EXPECT_EQ(tab.spilled_at, now - 30s);
}

}  // namespace
}  // namespace tolvane
