// Shell tabs against a real sh on a real pseudo-terminal: what the shell
// sees, what the pump reads out of its output, typed-line capture, replay,
// put-back of earlier output, and that a dropped tab leaves nothing behind.
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tests/shell_tab_support.hpp"

#include "shell/shell.hpp"
#include "shell/tab_tick.hpp"
#include "shell/terminal_input.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using shell_tab_support::screen_text;
using shell_tab_support::wait_for;
using shell_tab_support::pump_until;

bool shows(Tab& tab, const std::string& text) {
  return pump_until(tab, [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

class ShellTab : public ::testing::Test {
 protected:
  void SetUp() override { set_shell_override(""); }

  Tab spawn(std::optional<std::string> cwd = std::nullopt, std::optional<std::string> replay = std::nullopt) {
    auto tab = spawn_shell_tab(7, [] {}, std::move(cwd), std::move(replay), 14.0f);
    EXPECT_TRUE(tab.has_value()) << (tab ? "" : tab.error());
    return tab ? std::move(*tab) : Tab{};
  }

  // Types a line into the shell; markers are split with "" so the echo of
  // the line itself never matches what its output is waited for.
  static void type(Tab& tab, std::string_view line) { pty_write(tab.shell()->link, line); }

  testkit::EnvGuard shell_{"SHELL", "/bin/sh"};
};

TEST_F(ShellTab, NewTabRecord) {
  Tab a = spawn();
  Tab b = spawn();
  EXPECT_EQ(a.title, "shell 7");
  EXPECT_EQ(a.grid, (GridSize{100, 30}));
  EXPECT_EQ(a.key.size(), 32u);
  EXPECT_EQ(a.key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.key[12], '4');
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(a.font_size, 14.0f);
  EXPECT_FALSE(a.exited);
}

TEST_F(ShellTab, OutputAndItsEndWakeTheWindow) {
  auto wakes = std::make_shared<std::atomic<int>>(0);
  auto tab = spawn_shell_tab(3, [wakes] { ++*wakes; }, std::nullopt, std::nullopt, 14.0f);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  // Nothing pumps: the reader's own requests must bring a frame.
  type(*tab, "echo hi\n");
  EXPECT_TRUE(wait_for([&] { return *wakes > 0; }));
  int before_exit = *wakes;
  type(*tab, "exit\n");
  // The reader's last request announces the end of the shell.
  EXPECT_TRUE(wait_for([&] {
    tab_tick(*tab);
    return tab->exited;
  }));
  EXPECT_GT(*wakes, before_exit);
}

TEST_F(ShellTab, ShellSeesTermAndColorterm) {
  Tab tab = spawn();
  type(tab, "echo T=$TERM C=$COLORTERM E\"\"ND\n");
  EXPECT_TRUE(shows(tab, "T=xterm-256color C=truecolor END")) << screen_text(tab);
}

TEST_F(ShellTab, FolderReportWithABlankUpdatesTheTab) {
  testkit::TempDir dir;
  std::filesystem::path folder = dir / "my dir";
  std::filesystem::create_directory(folder);
  Tab tab = spawn(folder.string());
  EXPECT_EQ(tab.cwd, folder.string());
  type(tab, "pwd; cd ..; printf '\\033]7;file://somehost%s/my%%20dir\\007' \"$PWD\"; echo E\"\"ND\n");
  EXPECT_TRUE(shows(tab, "END")) << screen_text(tab);
  EXPECT_NE(screen_text(tab).find(folder.string()), std::string::npos) << "the shell did not start there";
  tab.cwd = "/elsewhere";
  type(tab, "printf '\\033]7;file://somehost%s/my%%20dir\\007' \"$PWD\"; echo F\"\"IN\n");
  EXPECT_TRUE(shows(tab, "FIN"));
  EXPECT_EQ(tab.cwd, folder.string());
}

TEST_F(ShellTab, MissingFolderStartsAtHomeButKeepsTheText) {
  testkit::TempDir home;
  testkit::EnvGuard home_env{"HOME", home.path().string()};
  Tab tab = spawn("/no/such/folder");
  EXPECT_EQ(tab.cwd, "/no/such/folder");
  type(tab, "echo AT=$(pwd) E\"\"ND\n");
  EXPECT_TRUE(shows(tab, "AT=" + home.path().string() + " END")) << screen_text(tab);
}

TEST_F(ShellTab, ResizeReachesTheProgram) {
  Tab tab = spawn();
  resize_tab_grid(tab, GridSize{120, 40});
  EXPECT_EQ(tab.shell()->terminal.rows(), 40);
  EXPECT_EQ(tab.shell()->terminal.cols(), 120);
  type(tab, "stty size; echo E\"\"ND\n");
  EXPECT_TRUE(shows(tab, "40 120")) << screen_text(tab);
}

TEST_F(ShellTab, ShellThatExitsMarksTheTab) {
  Tab tab = spawn();
  type(tab, "exit\n");
  EXPECT_TRUE(wait_for([&] {
    tab_tick(tab);
    return tab.exited;
  }));
  // Writing afterwards is only logged.
  pty_write(tab.shell()->link, "echo\n");
}

TEST_F(ShellTab, DroppedTabEndsItsShellAndThreads) {
  int before = thread_count();
  std::uint32_t pid = 0;
  {
    Tab tab = spawn();
    pid = *std::get<LocalPty>(tab.shell()->link).pid;
    // A program that ignores its input and stays silent holds the terminal.
    type(tab, "echo RE\"\"ADY; sleep 600\n");
    ASSERT_TRUE(shows(tab, "READY"));
    EXPECT_EQ(thread_count(), before + 2);
  }
  EXPECT_TRUE(wait_for([&] { return thread_count() == before; }, 2s)) << thread_count() << " threads, " << before
                                                                      << " before";
  EXPECT_TRUE(wait_for([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 2s));
}

TEST_F(ShellTab, FloodDoesNotGrowMemory) {
  Tab tab = spawn();
  auto& session = *std::get<LocalPty>(tab.shell()->link).session;
  type(tab, "yes\n");
  // Nobody pumps for a while: the queue fills to its bound and stops.
  ASSERT_TRUE(wait_for([&] { return session.queued_bytes() >= pty::kDefaultOutputCapacity; }));
  [[maybe_unused]] long rss_full = rss_kib();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(session.queued_bytes(), pty::kDefaultOutputCapacity + pty::kReadSize);
  // A frame's pump takes a bounded amount, the reader refills, and the
  // queue stays bounded.
  tab_tick(tab);
  EXPECT_TRUE(wait_for([&] { return session.queued_bytes() >= pty::kDefaultOutputCapacity; }));
  EXPECT_LE(session.queued_bytes(), pty::kDefaultOutputCapacity + pty::kReadSize);
  std::this_thread::sleep_for(500ms);
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine, which reads as
  // growth; the queue bound above holds there too.
  EXPECT_LT(rss_kib() - rss_full, 64 * 1024) << "memory grew while the shell flooded";
#endif
  apply_terminal_input(tab, {}, TerminalInput::copy_or_interrupt());
}

TEST_F(ShellTab, StatusQueryFloodFromAProgramThatDoesNotReadKeepsThePumpGoing) {
  Tab tab = spawn();
  // Cursor-position queries without end, their answers never read: the
  // answers must not make the pump wait for the program.
  type(tab, "stty raw -echo; yes \"$(printf '\\033[6n')\"\n");
  auto& session = *std::get<LocalPty>(tab.shell()->link).session;
  ASSERT_TRUE(wait_for([&] { return session.queued_bytes() >= pty::kDefaultOutputCapacity; }));
  std::atomic<bool> done{false};
  std::thread frames([&] {
    for (int frame = 0; frame < 2; ++frame) tab_tick(tab);
    done = true;
  });
  bool finished = wait_for([&] { return done.load(); }, 120s);
  if (!finished)
    if (auto leader = session.foreground_leader()) ::kill(-*leader, SIGKILL);  // lets a stuck write return
  frames.join();
  EXPECT_TRUE(finished) << "the pump waited for the program to read its answers";
  // At most one frame's answers beyond the limit are held.
  EXPECT_LE(session.pending_input_bytes(), pty::kPendingInputLimit + 4 * pty::kDefaultOutputCapacity);
}

TEST_F(ShellTab, TypedLineBecomesLastCommandOnlyAtThePrompt) {
  Tab tab = spawn();
  auto observer = std::make_shared<ObservationChannel>();
  tab.shell()->observer = observer;
  ASSERT_TRUE(wait_for([&] { return shell_is_foreground(tab); }));
  for (std::string_view key : {"l", "s", " ", "-", "l"}) apply_terminal_input(tab, {}, TerminalInput::bytes(std::string(key)));
  apply_terminal_input(tab, {}, TerminalInput::bytes("\x7f"));
  apply_terminal_input(tab, {}, TerminalInput::bytes("\x1b[D\x1bOA"));  // cursor keys are not text
  apply_terminal_input(tab, {}, TerminalInput::bytes("\r"));
  EXPECT_EQ(tab.last_command, "ls -");
  bool reported = false;
  while (auto event = observer->try_receive())
    if (auto* captured = std::get_if<CommandCaptured>(&*event)) reported = captured->command == "ls -";
  EXPECT_TRUE(reported);

  // Inside a program that owns the terminal the line is its input.
  type(tab, "cat\n");
  ASSERT_TRUE(wait_for([&] { return !shell_is_foreground(tab); }));
  apply_terminal_input(tab, {}, TerminalInput::bytes("secret\r"));
  EXPECT_EQ(tab.last_command, "ls -");
  apply_terminal_input(tab, {}, TerminalInput::bytes("\x04"));
  EXPECT_TRUE(wait_for([&] { return shell_is_foreground(tab); }));
}

TEST_F(ShellTab, ReplayIsTypedWithoutControls) {
  // A saved command with a line end and Ctrl-C in it: neither may act.
  Tab tab = spawn(std::nullopt, std::string("  echo RE\"\"PLAYED\n\x03  "));
  ASSERT_TRUE(tab.shell()->pending_replay);
  EXPECT_EQ(tab.shell()->pending_replay->first, "  echo RE\"\"PLAYED\n\x03  ");
  EXPECT_TRUE(shows(tab, "echo RE\"\"PLAYED")) << screen_text(tab);
  std::this_thread::sleep_for(300ms);
  tab_tick(tab);
  EXPECT_EQ(screen_text(tab).find("REPLAYED"), std::string::npos) << "the replay ran by itself";
  type(tab, "\n");
  EXPECT_TRUE(shows(tab, "REPLAYED"));
}

// A shell slow to start (a loaded machine, a heavy rc file) gets the saved
// command after its prompt, not typed ahead into the void before it.
TEST_F(ShellTab, ReplayWaitsForTheFirstPrompt) {
  testkit::TempDir dir;
  const std::string slow = (dir.path() / "slow-sh").string();
  testkit::write_file(slow, "#!/bin/sh\nsleep 1.5\nexport PS1='ready> '\nexec /bin/sh\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  testkit::EnvGuard shell{"SHELL", slow};
  Tab tab = spawn(std::nullopt, std::string("echo RE\"\"PLAYED"));
  EXPECT_TRUE(shows(tab, "ready> echo RE\"\"PLAYED")) << screen_text(tab);
  EXPECT_FALSE(tab.shell()->pending_replay);
}

TEST_F(ShellTab, BlankReplayIsDropped) {
  Tab tab = spawn(std::nullopt, std::string(" \t "));
  EXPECT_FALSE(tab.shell()->pending_replay);
}

TEST_F(ShellTab, PutBackOutputReachesOnlyTheModel) {
  Tab tab = spawn();
  // A status query, a title and a clipboard write in earlier output: none
  // of them may act now.
  set_restored_output(tab, "old line\r\n\x1b[6n\x1b]0;evil\x07\x1b]52;c;ZXZpbA==\x07\x1b[31mred\x1b[0m\r\n");
  tab_tick(tab);
  EXPECT_FALSE(tab.shell()->restored_output);
  std::string screen = screen_text(tab);
  EXPECT_NE(screen.find("old line"), std::string::npos);
  EXPECT_EQ(tab.title, "shell 7");
  type(tab, "echo A\"\"B\n");
  EXPECT_TRUE(shows(tab, "AB"));
  EXPECT_EQ(screen_text(tab).find("1R"), std::string::npos) << screen_text(tab);
}

TEST_F(ShellTab, BracketedPasteCannotBeEndedByTheText) {
  Tab tab = spawn();
  type(tab, "cat -v\n");
  ASSERT_TRUE(wait_for([&] { return !shell_is_foreground(tab); }));
  // The program asked for bracketed paste.
  tab.shell()->terminal.feed("\x1b[?2004h");
  apply_terminal_input(tab, {}, TerminalInput::paste("a\x1b[201~b\n"));
  EXPECT_TRUE(shows(tab, "^[[200~ab")) << screen_text(tab);
  apply_terminal_input(tab, {}, TerminalInput::bytes("\x04"));
}

TEST_F(ShellTab, CopyOrInterrupt) {
  Tab tab = spawn();
  type(tab, "echo CO\"\"PYME\n");
  ASSERT_TRUE(shows(tab, "COPYME"));
  vt::Terminal& term = tab.shell()->terminal;
  // The output line may follow the prompt: "$ COPYME".
  int row = 0;
  while (row < term.rows() && !term.row_text(row).ends_with("COPYME")) ++row;
  ASSERT_LT(row, term.rows()) << screen_text(tab);
  std::string line = term.row_text(row);
  term.select_start(vt::SelectionKind::Line, {row, 0});
  std::string clipboard;
  auto put = [&](std::string_view text) { clipboard = text; };
  apply_terminal_input(tab, put, TerminalInput::copy());
  EXPECT_EQ(clipboard, line);
  EXPECT_TRUE(term.has_selection());
  clipboard.clear();
  apply_terminal_input(tab, put, TerminalInput::copy_or_interrupt());
  EXPECT_EQ(clipboard, line);
  EXPECT_FALSE(term.has_selection());

  // Without a selection it interrupts the program in front.
  type(tab, "sleep 600\n");
  ASSERT_TRUE(wait_for([&] { return !shell_is_foreground(tab); }));
  apply_terminal_input(tab, put, TerminalInput::copy_or_interrupt());
  EXPECT_TRUE(wait_for([&] { return shell_is_foreground(tab); }));
}

TEST_F(ShellTab, UnknownShellIsAnError) {
  testkit::EnvGuard shell{"SHELL", "/no/such/shell"};
  auto tab = spawn_shell_tab(1, [] {}, std::nullopt, std::nullopt, 14.0f);
  ASSERT_FALSE(tab.has_value());
  EXPECT_NE(tab.error().find("/no/such/shell"), std::string::npos) << tab.error();
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(ProcInfo, ComputesOncePerProcessAndMayRecurse) {
  // The computing function walks up to a parent through the same table,
  // as the agents side does with process trees.
  int calls = 0;
  ProcTable table;
  table.compute = [&](ProcTable& t, std::int32_t pid) -> std::uint64_t {
    ++calls;
    return pid <= 1 ? 1 : proc_info(t, pid / 2) + 1;
  };
  EXPECT_EQ(proc_info(table, 8), 4u);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(proc_info(table, 4), 3u);
  EXPECT_EQ(proc_info(table, 9), 4u);  // 9 is new, 4 is remembered
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace tolvane
