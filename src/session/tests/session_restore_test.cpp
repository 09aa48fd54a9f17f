// Bringing saved tabs back on real shells: each shell in its folder with
// its earlier output under the "earlier" divider and its last command
// waiting at the prompt, skipped kinds leaving the deck and focus counted
// without them, and a coding-agent session resumed by a stand-in `claude`
// on PATH under each resume choice.
#include "session/session_restore.hpp"
#include "shell/shell_session.hpp"
#include "shell/tests/shell_tab_support.hpp"

#include "session/tab_views.hpp"
#include "shell/scrollback.hpp"
#include "shell/shell.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_tab_support::screen_text;
using shell_tab_support::wait_for;
using shell_tab_support::pump_until_shows;

fs::path shell_cwd(const Tab& tab) {
  const auto& local = std::get<LocalPty>(tab.shell()->link);
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(*local.pid) + "/cwd", error);
}

TabSnapshot shell_snapshot(std::optional<std::string> cwd, std::optional<std::string> key,
                           std::optional<std::string> last_command) {
  TabSnapshot s;
  s.kind = TabSnapshotKind::Shell;
  s.cwd = std::move(cwd);
  s.key = std::move(key);
  s.last_command = std::move(last_command);
  return s;
}

class SessionRestore : public ::testing::Test {
protected:
  void SetUp() override {
    set_shell_override("");
    fs::create_directories(home_dir);
  }

  RestoreContext context(ResumeChoice choice = ResumeChoice::Run) const {
    RestoreContext c;
    c.waker = [] {};
    c.font_size = 14.0f;
    c.resume_choice = choice;
    c.saved_at = local_time_from_rfc3339("2026-03-05T09:41:00+00:00");
    return c;
  }

  fs::path folder(const std::string& name) {
    fs::path path = fs::canonical(dir.path()) / name;
    fs::create_directories(path);
    return path;
  }

  testkit::TempDir dir;
  fs::path home_dir = dir.path() / "home";
  testkit::EnvGuard home_{"TOLVANE_HOME", (dir.path() / "tolvane").string()};
  testkit::EnvGuard user_home_{"HOME", home_dir.string()};
  testkit::EnvGuard tz_{"TZ", "UTC"};
  testkit::EnvGuard ps1_{"PS1", "$ "};
  testkit::EnvGuard env_{"ENV", std::nullopt};
  testkit::EnvGuard shell_{"SHELL", "/bin/sh"};
  std::vector<Tab> tabs;
  std::uint64_t next_id = 5;
  AgentSessionMap sessions;
  RestoreTarget target{tabs, next_id, sessions};
};

TEST_F(SessionRestore, ShellsComeBackInTheirFoldersWithEarlierOutputAndTheirCommandWaiting) {
  const fs::path a = folder("a"), b = folder("b"), c = folder("c");
  save_scrollback("restored-key-1", "old line one\r\n\x1b[31mold red\x1b[0m\r\n");
  save_scrollback("abc", "short key output\r\n");

  SessionState state;
  state.tabs.push_back(shell_snapshot(a.string(), "restored-key-1", "echo ran-it"));
  TabSnapshot retired;
  retired.kind = TabSnapshotKind::Retired;
  state.tabs.push_back(retired);
  // A key too short to keep still finds its spill file.
  state.tabs.push_back(shell_snapshot(b.string(), "abc", std::nullopt));
  // Only two arrow-key tails: nothing to type, no last command.
  state.tabs.push_back(shell_snapshot(c.string(), "restored-key-4", "[A[B"));
  state.tabs[0].user_title = "build";
  state.active = 1;  // the retired tab
  // Row 0 holds tabs 0, 1 and 2; tab 3 sits in the tray from cell 3 of row 0.
  state.deck = DeckSnapshot{{{1.0f, {{0, 1.0f}, {1, 1.0f}, {2, 2.0f}}}}, {},
                            {{3, Origin{OriginCell{0, 3, 1.0f, 1.0f, false}}}}, std::nullopt};

  RestoredSession restored = restore_session(target, context(), state);
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[0].id, 5u);
  EXPECT_EQ(tabs[1].id, 6u);
  EXPECT_EQ(tabs[2].id, 7u);
  EXPECT_EQ(next_id, 8u);
  EXPECT_FALSE(restored.active);
  ASSERT_TRUE(restored.deck);
  ASSERT_EQ(restored.deck->rows.size(), 1u);
  EXPECT_EQ(restored.deck->rows[0].cells, (std::vector<deck::DeckCell>{{5, 1.0f}, {6, 2.0f}}));
  ASSERT_EQ(restored.deck->minimized.size(), 1u);
  EXPECT_EQ(restored.deck->minimized[0].tab, 7u);
  EXPECT_EQ(std::get<OriginCell>(restored.deck->minimized[0].origin.place).index, 2u);
  EXPECT_EQ(restored.deck->body_weight, 2.0f);

  EXPECT_EQ(tabs[0].key, "restored-key-1");
  EXPECT_EQ(tabs[0].user_title, "build");
  EXPECT_EQ(tabs[0].last_command, "echo ran-it");
  EXPECT_NE(tabs[1].key, "abc");
  EXPECT_TRUE(tabs[1].shell()->restored_output);
  EXPECT_FALSE(tabs[2].last_command);
  EXPECT_FALSE(tabs[2].shell()->restored_output);  // no spill file under its key

  // The first shell shows its old lines, then the divider, then a prompt
  // with the last command on it, not run.
  ASSERT_TRUE(pump_until_shows(tabs[0], "$ echo ran-it")) << screen_text(tabs[0]);
  const std::string screen = screen_text(tabs[0]);
  const auto old_line = screen.find("old line one"), red = screen.find("old red"),
             divider = screen.find("── earlier · Mar 5 09:41 ──"), prompt = screen.find("$ echo ran-it");
  ASSERT_NE(old_line, std::string::npos) << screen;
  ASSERT_NE(divider, std::string::npos) << screen;
  EXPECT_LT(old_line, red);
  EXPECT_LT(red, divider);
  EXPECT_LT(divider, prompt);
  EXPECT_EQ(screen.find("\nran-it"), std::string::npos) << "the command ran:\n" << screen;

  ASSERT_TRUE(pump_until_shows(tabs[1], "short key output"));
  EXPECT_EQ(shell_cwd(tabs[0]), a);
  EXPECT_EQ(shell_cwd(tabs[1]), b);
  EXPECT_EQ(shell_cwd(tabs[2]), c);
}

TEST_F(SessionRestore, NothingIsReplayedWithScrollbackRestoreOff) {
  save_scrollback("restored-key-1", "old line one\r\n");
  RestoreContext off = context();
  off.restore_scrollback = false;
  ASSERT_TRUE(restore_tab(target, off, shell_snapshot(std::nullopt, "restored-key-1", std::nullopt)));
  EXPECT_FALSE(tabs.at(0).shell()->restored_output);
}

TEST_F(SessionRestore, SkippedKindsAndAFocusThatCameBack) {
  SessionState state;
  TabSnapshot viewer;
  viewer.kind = TabSnapshotKind::Viewer;
  viewer.viewer_path = (dir.path() / "gone.md").string();
  TabSnapshot vesk;
  vesk.kind = TabSnapshotKind::Vesk;
  vesk.vesk_folder = "relative/notes";
  TabSnapshot agent;
  agent.kind = TabSnapshotKind::Agent;
  agent.agent_id = "not-a-uuid";
  state.tabs = {viewer, vesk, agent, shell_snapshot(std::nullopt, std::nullopt, std::nullopt)};
  state.active = 3;
  // Cells only for skipped tabs besides the shell's column.
  state.deck = DeckSnapshot{{{1.0f, {{0, 1.0f}, {1, 1.0f}}}}, {}, {}, 3.0f};
  RestoredSession restored = restore_session(target, context(), state);
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(restored.active, 0u);
  EXPECT_FALSE(restored.deck);  // nothing of the layout came back
}

TEST_F(SessionRestore, TheCompanionsTileComesBackOnlyWhileItRuns) {
  TabSnapshot saved;
  saved.kind = TabSnapshotKind::Daemon;
  saved.key = "daemon-key-1";
  saved.user_title = "buddy";
  EXPECT_FALSE(restore_tab(target, context(), saved));
  RestoreContext running = context();
  running.daemon_tab = [](std::uint64_t id) {
    Tab tab;
    tab.id = id;
    tab.title = "daemon";
    return tab;
  };
  RestoreContext pet = running;
  pet.pet = true;
  EXPECT_FALSE(restore_tab(target, pet, saved));
  ASSERT_TRUE(restore_tab(target, running, saved));
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].key, "daemon-key-1");
  EXPECT_EQ(tabs[0].user_title, "buddy");
  EXPECT_EQ(tabs[0].title, "daemon");
}

// A stand-in `claude` that records its arguments, writes the session record
// Claude Code keeps for a running session and stays in the foreground.
class AgentResume : public SessionRestore {
protected:
  void SetUp() override {
    SessionRestore::SetUp();
    fs::create_directories(bin);
    fs::create_directories(claude_dir / "sessions");
    testkit::write_file(bin / "claude",
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > \"$ARGS_FILE.part\" && mv \"$ARGS_FILE.part\" \"$ARGS_FILE\"\n"
                        "while [ \"$#\" -gt 0 ]; do [ \"$1\" = --resume ] && id=\"$2\"; shift; done\n"
                        "f=\"$CLAUDE_CONFIG_DIR/sessions/$$\"\n"
                        "printf '{\"sessionId\":\"%s\",\"pid\":%s,\"kind\":\"interactive\",\"name\":\"again\"}' "
                        "\"$id\" \"$$\" > \"$f.part\" && mv \"$f.part\" \"$f.json\"\n"
                        "exec sleep 600\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }

  TabSnapshot resumable() const {
    TabSnapshot s = shell_snapshot(std::nullopt, std::nullopt, "claude --model opus-4 --verbose -r old-id");
    s.resume = ResumeSnapshot{"claude", "sess-1234_ab", "refactor"};
    return s;
  }

  fs::path bin = dir.path() / "bin";
  fs::path claude_dir = dir.path() / "claude";
  fs::path args = dir.path() / "args.txt";
  // An interactive shell with job control, so the agent leads the
  // terminal's foreground as it does under a user's shell.
  testkit::EnvGuard bash_{"SHELL", "/bin/bash"};
  testkit::EnvGuard path_{"PATH", bin.string() + ":" + std::getenv("PATH")};
  testkit::EnvGuard args_env_{"ARGS_FILE", args.string()};
  testkit::EnvGuard claude_env_{"CLAUDE_CONFIG_DIR", claude_dir.string()};
};

TEST_F(AgentResume, RunStartsTheAgentWithTheResumeArguments) {
  ASSERT_TRUE(restore_tab(target, context(ResumeChoice::Run), resumable()));
  Tab& tab = tabs.at(0);
  ASSERT_TRUE(sessions.entries.contains(tab.id));
  EXPECT_FALSE(sessions.entries.at(tab.id).running);
  EXPECT_EQ(sessions.revision, 1u);

  ASSERT_TRUE(wait_for([&] {
    tab_tick(tab);
    return fs::exists(args);
  })) << screen_text(tab);
  EXPECT_EQ(testkit::read_file(args), "--model\nopus-4\n--verbose\n--resume\nsess-1234_ab\n");

  // The refresh finds it running in that tab.
  ASSERT_TRUE(wait_for([&] {
    tab_tick(tab);
    std::vector<AgentTabView> views = {agent_tab_view(tab)};
    agent_sessions_refresh(sessions, std::span<const AgentTabView>(views), std::chrono::steady_clock::now());
    auto it = sessions.entries.find(tab.id);
    return it != sessions.entries.end() && it->second.running;
  }));
  EXPECT_EQ(sessions.entries.at(tab.id).session_id, "sess-1234_ab");
  pty_write(tab.shell()->link, "\x03");
}

TEST_F(AgentResume, TypeWaitsAtThePromptAndOffTypesTheSavedCommand) {
  ASSERT_TRUE(restore_tab(target, context(ResumeChoice::Type), resumable()));
  ASSERT_TRUE(restore_tab(target, context(ResumeChoice::Off), resumable()));
  ASSERT_TRUE(pump_until_shows(tabs[0], "claude --model opus-4 --verbose --resume sess-1234_ab"))
      << screen_text(tabs[0]);
  ASSERT_TRUE(pump_until_shows(tabs[1], "claude --model opus-4 --verbose -r old-id")) << screen_text(tabs[1]);
  EXPECT_TRUE(sessions.entries.contains(tabs[0].id));
  EXPECT_FALSE(sessions.entries.contains(tabs[1].id));
  // Typed, not run: give a started agent ample time to leave its trace.
  std::this_thread::sleep_for(500ms);
  tab_tick(tabs[0]);
  tab_tick(tabs[1]);
  EXPECT_FALSE(fs::exists(args));
}

}  // namespace
}  // namespace tolvane
