// Tracking which shell tab holds a coding-agent session: the session
// records on disk, the refresh over live and dead processes, restore-made
// entries, and a stand-in `claude` started by a real shell on a real
// pseudo-terminal.
#include "session/agent_sessions.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <testkit/testkit.hpp>
#include <thread>
#include <vector>

#include "agents/claude_sessions.hpp"
#include "base/log.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the refresh against session records in a temporary folder and real child processes, since a
// record counts only while its process lives. A tab gets an entry when its foreground process
// group matches the pid of a live, non-background record. Most cases pass made-up foreground
// answers and step a fixed clock; the last one asks a real pseudo-terminal instead. Log lines and
// the revision number show whether a refresh changed anything.
fs::path fixture_dir() {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src" / "session" / "tests" / "data" / "agent_sessions";
}

// A child process that sleeps until it is killed.
class Sleeper {
public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() { stop(); }
  void stop() {
    // Makes a second stop harmless, as when the destructor follows an explicit call, and keeps a
    // failed fork's -1 away from `kill`, where it would address every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The sign marks the child as stopped while the number survives: 1234 becomes -1234, and
    // `pid()` still answers 1234, so a record can name a process that has ended. The wait before
    // this has reaped the child, so it does not linger as a zombie.
    pid_ = -pid_;
  }
  pid_t pid() const { return pid_ > 0 ? pid_ : -pid_; }

private:
  pid_t pid_ = -1;
};

// Points the agent's configuration folder at a temporary one and collects the log lines of the
// resume target, which the tests compare word for word.
class Refresh : public ::testing::Test {
protected:
  Refresh() {
    fs::create_directories(dir.path() / "sessions");
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view target, std::string_view line) {
                              if (target == "tolvane::app::resume") lines.emplace_back(line);
                            }});
  }
  // The capture refers to this fixture's `lines`, so it is replaced here, before the members are
  // destroyed.
  ~Refresh() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  // Builds the JSON by plain joining, so the arguments must hold nothing that needs escaping. No
  // name is written: the expected name comes from the last part of `cwd`, which is the id.
  void record(const std::string& file, const std::string& id, pid_t pid, const std::string& kind) {
    testkit::write_file(dir.path() / "sessions" / file,
                        "{\"sessionId\":\"" + id + "\",\"pid\":" + std::to_string(pid) + ",\"kind\":\"" + kind +
                            "\",\"cwd\":\"/home/u/" + id + "\"}");
  }

  // A local shell tab whose foreground answer is fixed; no value stands for a terminal that cannot
  // name a foreground group.
  static AgentTabView shell(std::uint64_t id, std::optional<pid_t> foreground,
                            std::optional<std::string> last_command = std::nullopt) {
    return {id, true, std::move(last_command), [foreground] { return foreground; }};
  }

  // Must stay ahead of `config`, whose initialiser reads its path.
  testkit::TempDir dir;
  testkit::EnvGuard config{"CLAUDE_CONFIG_DIR", dir.path().string()};
  std::vector<std::string> lines;
  AgentSessionMap sessions;
  // Taken once per test; later refreshes pass this plus an offset, so no test waits for time to go
  // by.
  Clock::time_point now = Clock::now();
};

TEST(ReadClaudeSessions, RecordsOfTheFixtureFolder) {
  auto records = agents::read_claude_sessions(fixture_dir());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].session_id, "0b1c2d3e-aaaa-bbbb-cccc-000000000001");
  EXPECT_EQ(records[0].name, "refactor parser");
  EXPECT_EQ(records[0].pid, 4242);
  EXPECT_EQ(records[0].kind, "interactive");
  EXPECT_EQ(records[0].status, "busy");
  EXPECT_EQ(records[0].updated_at, "1765990000000");
  EXPECT_EQ(records[1].session_id, "session_two");
  EXPECT_EQ(records[1].name, "website");  // from the folder, trailing slash and all
  EXPECT_EQ(records[1].kind, "");
  EXPECT_EQ(records[2].session_id, "bg-1");
  EXPECT_EQ(records[2].kind, "background");
  EXPECT_EQ(records[2].name, "");
  // A folder that does not exist reads as no sessions, not as an error.
  EXPECT_TRUE(agents::read_claude_sessions(fixture_dir() / "missing").empty());
}

TEST(ClaudeConfigDir, VariableThenHome) {
  {
    testkit::EnvGuard set("CLAUDE_CONFIG_DIR", "/somewhere/claude");
    EXPECT_EQ(agents::claude_config_dir(), fs::path("/somewhere/claude"));
  }
  // An empty variable counts as unset, so the path falls back to `.claude` under the home folder.
  // The guard in the block above has already ended here.
  testkit::EnvGuard empty("CLAUDE_CONFIG_DIR", "");
  testkit::EnvGuard home("HOME", "/home/someone");
  EXPECT_EQ(agents::claude_config_dir(), fs::path("/home/someone/.claude"));
}

TEST_F(Refresh, TracksLiveInteractiveSessionsInTheForeground) {
  Sleeper first, twin, background, plain, ended;
  // Stopped before its record is written: the file names a pid that is no longer alive.
  ended.stop();
  record("1-first.json", "first", first.pid(), "interactive");
  record("2-twin.json", "first", twin.pid(), "interactive");  // same id: only the first counts
  record("3-bg.json", "bg", background.pid(), "background");
  record("4-plain.json", "plain", plain.pid(), "");
  record("5-ended.json", "ended", ended.pid(), "interactive");

  // Its foreground answer matches a live record, so only the missing local-shell flag keeps this
  // tab out.
  AgentTabView machine{6, false, std::nullopt, [&] { return std::optional<pid_t>(plain.pid()); }};
  // Only tab 1 qualifies. Tab 2 runs a second process of the same session id, tab 3 a background
  // session and tab 4 a dead one; tab 5 names no foreground, tab 6 is not a local shell, and tab
  // 7's pid has no record.
  const std::vector<AgentTabView> tabs = {
      shell(1, first.pid()), shell(2, twin.pid()),  shell(3, background.pid()),
      shell(4, ended.pid()), shell(5, std::nullopt), machine, shell(7, 999'999'999)};
  agent_sessions_refresh(sessions, tabs, now);
  EXPECT_EQ(sessions.entries.size(), 1u);
  EXPECT_EQ(sessions.entries.at(1), (ShellAgentSession{"claude", "first", "first", std::nullopt, true}));
  EXPECT_EQ(sessions.revision, 1u);
  EXPECT_EQ(sessions.checked_at, now);
  EXPECT_EQ(lines, (std::vector<std::string>{"session :: tab 1 holds agent session first (running)"}));

  // The empty-kind session is tracked in a local shell.
  std::vector<AgentTabView> more = tabs;
  more.push_back(shell(8, plain.pid()));
  lines.clear();
  agent_sessions_refresh(sessions, more, now + 20s);
  EXPECT_EQ(sessions.entries.size(), 2u);
  EXPECT_TRUE(sessions.entries.at(8).running);
  EXPECT_EQ(sessions.revision, 2u);

  // Nothing changed: no log line, no new revision.
  lines.clear();
  agent_sessions_refresh(sessions, more, now + 40s);
  EXPECT_EQ(sessions.revision, 2u);
  EXPECT_TRUE(lines.empty());

  // The agent quits; its record stays behind on disk. The twin record with
  // the same id is now the first live one, so tab 2 holds the session.
  first.stop();
  agent_sessions_refresh(sessions, more, now + 60s);
  EXPECT_FALSE(sessions.entries.contains(1));
  EXPECT_TRUE(sessions.entries.contains(2));
  // One refresh both added tab 2 and dropped tab 1, yet the revision moved by one, from 2 to 3: it
  // counts changed refreshes, not changed entries.
  EXPECT_EQ(sessions.revision, 3u);
  EXPECT_EQ(lines, (std::vector<std::string>{"session :: tab 2 holds agent session first (running)",
                                             "session :: tab 1 no longer holds an agent session"}));
}

TEST_F(Refresh, RestoredEntriesWaitForTheirCommand) {
  const ShellAgentSession typed{"claude", "resumed", "name", "claude --verbose", false};
  // An entry as a restore makes it: not running, with the command the tab was given. It holds as
  // long as the tab's last command is still that one.
  sessions.entries[3] = typed;
  sessions.entries[9] = {"claude", "gone", std::nullopt, std::nullopt, false};  // its tab closed

  agent_sessions_refresh(sessions, std::vector{shell(3, std::nullopt, "claude --verbose")}, now);
  EXPECT_EQ(sessions.entries.size(), 1u);
  EXPECT_EQ(sessions.entries.at(3), typed);
  // Dropping the entry of tab 9, which is not among the tabs passed in, is the one change here;
  // the waiting entry is left untouched.
  EXPECT_EQ(sessions.revision, 1u);
  agent_sessions_refresh(sessions, std::vector{shell(3, std::nullopt, "claude --verbose")}, now + 20s);
  EXPECT_EQ(sessions.revision, 1u);

  // Enter pressed: the session shows up running in that shell.
  Sleeper agent;
  record("resumed.json", "resumed", agent.pid(), "interactive");
  lines.clear();
  agent_sessions_refresh(sessions, std::vector{shell(3, agent.pid(), "claude --resume resumed")}, now + 40s);
  // The found process replaces the whole entry: the name now comes from the record, and the
  // remembered command is cleared.
  EXPECT_EQ(sessions.entries.at(3), (ShellAgentSession{"claude", "resumed", "resumed", std::nullopt, true}));
  EXPECT_EQ(lines, (std::vector<std::string>{"session :: tab 3 holds agent session resumed (running)"}));

  // A typed entry whose shell ran something else instead is dropped.
  sessions.entries[4] = typed;
  agent_sessions_refresh(sessions, std::vector{shell(4, std::nullopt, "ls")}, now + 60s);
  EXPECT_FALSE(sessions.entries.contains(4));
}

// Asking a terminal for its foreground is skipped when the answer could not matter. The counter
// proves it for both reasons: no local shell, and no live session.
TEST_F(Refresh, NoShellsMeansNoLookups) {
  sessions.entries[1] = {"claude", "stale", std::nullopt, std::nullopt, true};
  Sleeper agent;
  record("live.json", "live", agent.pid(), "interactive");
  int asked = 0;
  AgentTabView viewer{1, false, std::nullopt, [&] {
                        ++asked;
                        return std::optional<pid_t>(agent.pid());
                      }};
  agent_sessions_refresh(sessions, std::vector{viewer}, now);
  // The old entry for tab 1 goes even though nothing was looked up, because the tab is not a local
  // shell.
  EXPECT_TRUE(sessions.entries.empty());
  EXPECT_EQ(asked, 0);

  // Shells but no live session: the terminals are not asked either.
  agent.stop();
  AgentTabView quiet = shell(2, std::nullopt);
  quiet.foreground_process_group = [&] {
    ++asked;
    return std::optional<pid_t>();
  };
  agent_sessions_refresh(sessions, std::vector{quiet}, now);
  EXPECT_EQ(asked, 0);
}

TEST(AgentSessionsDue, EveryTwentyWholeSeconds) {
  AgentSessionMap sessions;
  const auto start = Clock::now();
  // A map that has never been checked is due at once.
  EXPECT_TRUE(agent_sessions_due(sessions, start));
  sessions.checked_at = start;
  EXPECT_FALSE(agent_sessions_due(sessions, start + 19'999ms));
  EXPECT_TRUE(agent_sessions_due(sessions, start + 20s));
}

// A real interactive shell on a pseudo-terminal runs a stand-in `claude`
// that writes its session record and stays in the foreground, as the real
// one does; Ctrl-C ends it.
TEST_F(Refresh, AnAgentStartedInARealShellIsFoundAndLost) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // The record is written under another name and then renamed, so a refresh never reads half of
  // it. `exec` keeps the pid, so `$$` in the record remains the pid of the sleeping foreground
  // process.
  testkit::write_file(bin / "claude",
                      "#!/bin/sh\n"
                      "f=\"$CLAUDE_CONFIG_DIR/sessions/$$\"\n"
                      "printf '{\"sessionId\":\"live-one\",\"pid\":%s,\"kind\":\"interactive\",\"cwd\":\"%s\"}' "
                      "\"$$\" \"$PWD\" > \"$f.part\" && mv \"$f.part\" \"$f.json\"\n"
                      "exec sleep 600\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);

  int master = -1;
  // The child gets the new pseudo-terminal as its controlling terminal, which gives the
  // interactive shell job control: each command runs in its own foreground group.
  const pid_t shell_pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(shell_pid, 0);
  if (shell_pid == 0) {
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("PS1", "$ ", 1);
    ::execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Drain the terminal so the shell never blocks on a full buffer; polling
  // lets the thread stop even if some child still holds the terminal open.
  std::jthread drain([master](std::stop_token stop) {
    char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd ready{master, POLLIN, 0};
      // Waits at most 100 ms at a time, so a stop request is noticed soon; end of file or a read
      // error ends the loop as well.
      if (::poll(&ready, 1, 100) > 0 && ::read(master, buffer, sizeof buffer) <= 0) break;
    }
  });
  auto write_line = [&](const std::string& text) {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  auto foreground = [master]() -> std::optional<pid_t> {
    // Asked on the master side, this names the group in the terminal's foreground: the shell's own
    // at the prompt, the agent's while it runs.
    const pid_t group = ::tcgetpgrp(master);
    if (group <= 0) return std::nullopt;
    return group;
  };
  const std::vector<AgentTabView> tabs = {{1, true, "claude", foreground}};
  // Repeats the refresh every 50 ms until the condition holds, and gives up after 60 seconds. It
  // calls the refresh directly, so the twenty-second interval plays no part.
  auto refresh_until = [&](auto done) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      agent_sessions_refresh(sessions, tabs, Clock::now());
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  write_line("claude\n");
  // A failure here does not leave the test, so the shell is still killed and the thread joined
  // below.
  EXPECT_TRUE(refresh_until([&] { return sessions.entries.contains(1); }));
  if (sessions.entries.contains(1)) {
    EXPECT_EQ(sessions.entries.at(1).session_id, "live-one");
    EXPECT_TRUE(sessions.entries.at(1).running);
  }

  // The terminal turns this byte into an interrupt for the foreground group; the shell then takes
  // the foreground back and the entry has no match.
  write_line("\x03");  // Ctrl-C: the agent ends, the shell stays
  EXPECT_TRUE(refresh_until([&] { return sessions.entries.empty(); }));

  ::kill(shell_pid, SIGKILL);
  ::waitpid(shell_pid, nullptr, 0);
  // The thread has to end before the descriptor it polls is closed.
  drain.request_stop();
  drain.join();
  ::close(master);
}

}  // namespace
}  // namespace tolvane
