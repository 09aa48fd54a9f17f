// The spill pass and the agent-session refresh on a real shell tab: a real
// bash on a real pseudo-terminal, a stand-in `claude` on PATH that writes
// its session record and stays in the foreground, the spill file written
// from the tab's own terminal and read back with the put-back path.
#include "session/tab_views.hpp"
#include "shell/shell_session.hpp"
#include "shell/tests/shell_tab_support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "shell/scrollback.hpp"
#include "shell/shell.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"
#include "testkit/testkit.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_tab_support::screen_text;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds deadline = 60s) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class TabViews : public ::testing::Test {
protected:
  TabViews() {
    fs::create_directories(bin);
    fs::create_directories(dir.path() / "claude" / "sessions");
    testkit::write_file(bin / "claude",
                        "#!/bin/sh\n"
                        "f=\"$CLAUDE_CONFIG_DIR/sessions/$$\"\n"
                        "printf '{\"sessionId\":\"tab-session\",\"pid\":%s,\"kind\":\"interactive\",\"name\":\"n\"}' "
                        "\"$$\" > \"$f.part\" && mv \"$f.part\" \"$f.json\"\n"
                        "echo agent-started\n"
                        "exec sleep 600\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    set_shell_override("");
  }

  testkit::TempDir dir;
  fs::path bin = dir.path() / "bin";
  testkit::EnvGuard shell{"SHELL", "/bin/bash"};
  testkit::EnvGuard home{"HOME", dir.path().string()};  // no rc files of the user
  testkit::EnvGuard path{"PATH", bin.string() + ":" + std::getenv("PATH")};
  testkit::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir.path() / "claude").string()};
  testkit::EnvGuard tolvane_home{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard data{"XDG_DATA_HOME", (dir.path() / "data").string()};
};

TEST_F(TabViews, AShellTabIsSpilledAndTracked) {
  auto spawned = spawn_shell_tab(3, [] {}, dir.path().string(), std::nullopt, 14.0f);
  ASSERT_TRUE(spawned) << spawned.error();
  std::vector<Tab> tabs;
  tabs.push_back(std::move(*spawned));
  Tab& tab = tabs.front();

  pty_write(tab.shell()->link, "echo 'first' \"\"line\n");
  ASSERT_TRUE(wait_for([&] {
    tab_tick(tab);
    return screen_text(tab).find("first line") != std::string::npos;
  })) << screen_text(tab);

  // The exit-time pass writes the tab from its own terminal.
  EXPECT_EQ(scrollback_spill(tabs, {}, {}, true, Clock::now()), 1u);
  EXPECT_TRUE(tab.shell()->spilled_at.has_value());
  auto restored = load_scrollback(tab.key, std::nullopt);
  ASSERT_TRUE(restored);
  EXPECT_NE(restored->find("first line\r\n"), std::string::npos);

  // The agent starts in the foreground of this shell and is found.
  AgentSessionMap sessions;
  pty_write(tab.shell()->link, "claude\n");
  EXPECT_TRUE(wait_for([&] {
    tab_tick(tab);
    agent_sessions_refresh(sessions, tabs, Clock::now());
    return sessions.entries.contains(3);
  })) << screen_text(tab);
  if (sessions.entries.contains(3)) {
    EXPECT_EQ(sessions.entries.at(3), (ShellAgentSession{"claude", "tab-session", "n", std::nullopt, true}));
  }

  // Ctrl-C ends it; the shell is back in front and the entry goes.
  pty_write(tab.shell()->link, "\x03");
  EXPECT_TRUE(wait_for([&] {
    tab_tick(tab);
    agent_sessions_refresh(sessions, tabs, Clock::now());
    return sessions.entries.empty();
  }));

  // A second tab that replays restored output is left out until it has.
  auto second = spawn_shell_tab(4, [] {}, dir.path().string(), std::nullopt, 14.0f);
  ASSERT_TRUE(second) << second.error();
  set_restored_output(*second, *restored);
  tabs.push_back(std::move(*second));
  SpillTab view = spill_view(tabs.back());
  EXPECT_TRUE(view.local_shell);
  EXPECT_TRUE(view.restored_pending);
  tab_tick(tabs.back());
  EXPECT_FALSE(spill_view(tabs.back()).restored_pending);
  EXPECT_NE(screen_text(tabs.back()).find("first line"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
