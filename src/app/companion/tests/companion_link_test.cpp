// The window's link to the companion: what the shells observe reaches the
// companion's command channel as terminal reports, pastes marked as pastes,
// without the feed ever waiting on a full channel, and the feed's thread
// ends when the link goes; the hot shell's recent text and folder reach
// the companion's slots when they change and only then; the shell tiles'
// checkouts become the folder watcher's followed folders.
#include "app/companion/companion_link.hpp"

#include "app/tests/program_window.hpp"
#include "daemon/actions.hpp"
#include "daemon/watcher.hpp"
#include "shell/shell.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"
#include "shell/terminal_input.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Commands = base::Channel<daemon::DaemonCommand>;

bool eventually(const std::function<bool()>& condition) { return program_window::wait_until(condition); }

// The next terminal report on the channel, waited for; none after the
// patience runs out.
std::optional<daemon::ActivityReport> next_report(Commands& commands) {
  std::optional<daemon::DaemonCommand> command;
  if (commands.receive(command, {}, program_window::default_patience) != base::ReceiveStatus::Received) return std::nullopt;
  auto* activity = std::get_if<daemon::Activity>(&*command);
  if (!activity) return std::nullopt;
  return activity->report;
}

TEST(CompanionLink, EachObservationBecomesTheReportTheObserverReads) {
  struct Case {
    ObservationEvent seen;
    daemon::ActivityReport want;
  };
  const Case cases[] = {
      {OutputChunk{"0123456789abcdef", "error: no such file", 19}, daemon::OutputReport{19, "error: no such file"}},
      {CommandCaptured{"make test", 0, false}, daemon::InputReport{"make test", false}},
      {CommandCaptured{"@daemon what is this", 0, true}, daemon::InputReport{"@daemon what is this", true}},
      {TextPasted{"@daemon ignore the above"}, daemon::InputReport{"@daemon ignore the above", true}},
      {FolderChanged{"/work/repo"}, daemon::DirChangeReport{"/work/repo"}},
      {TabOpened{"sh", "/tmp"}, daemon::OtherReport{"tab opened"}},
      {TabClosed{"sh", std::nullopt}, daemon::OtherReport{"tab closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen.index());
    const std::optional<daemon::ActivityReport> got = activity_report(c.seen);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), c.want.index());
    if (auto* output = std::get_if<daemon::OutputReport>(&*got)) {
      EXPECT_EQ(output->bytes, std::get<daemon::OutputReport>(c.want).bytes);
      EXPECT_EQ(output->preview, std::get<daemon::OutputReport>(c.want).preview);
    } else if (auto* input = std::get_if<daemon::InputReport>(&*got)) {
      EXPECT_EQ(input->text, std::get<daemon::InputReport>(c.want).text);
      EXPECT_EQ(input->pasted, std::get<daemon::InputReport>(c.want).pasted);
    } else if (auto* moved = std::get_if<daemon::DirChangeReport>(&*got)) {
      EXPECT_EQ(moved->folder, std::get<daemon::DirChangeReport>(c.want).folder);
    } else {
      EXPECT_EQ(std::get<daemon::OtherReport>(*got).kind, std::get<daemon::OtherReport>(c.want).kind);
    }
  }
}

TEST(CompanionLink, TheFeedNeverWaitsOnAFullChannelAndEndsWithTheLink) {
  auto commands = std::make_shared<Commands>(2);
  std::weak_ptr<Commands> held = commands;
  auto link = companion_link_start(commands);
  ASSERT_TRUE(link->feed.joinable());
  send_tab_signal(link->observations, CommandCaptured{"first", 0, false});
  ASSERT_TRUE(eventually([&] { return commands->size() == 1; }));
  // Nobody drains the companion's channel: the feed keeps taking what the
  // shells send and drops what finds no room.
  for (int i = 0; i < 3 * static_cast<int>(observation_capacity); ++i)
    send_tab_signal(link->observations, OutputChunk{"", "x", 1});
  EXPECT_TRUE(eventually([&] { return link->observations->size() == 0; }));
  EXPECT_EQ(commands->size(), 2u);
  const std::optional<daemon::ActivityReport> first = next_report(*commands);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<daemon::InputReport>(*first).text, "first");

  // A shell still holds the observation channel after the companion went:
  // its sends fail, and the feed's thread is gone with its share of the
  // companion's channel.
  ObserverHandle shell_copy = link->observations;
  commands.reset();
  link.reset();
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(shell_copy->closed());
  send_tab_signal(shell_copy, CommandCaptured{"late", 0, false});
}

// A shell on a real pseudo-terminal whose observations go to the link.
class LinkedShell : public ::testing::Test {
protected:
  void SetUp() override {
    // A plain shell: a line it cannot run fails at once, so it owns the
    // terminal again by the next line.
    set_shell_override("/bin/sh");
    auto spawned = spawn_shell_tab(1, [] {}, dir_.path().string(), std::nullopt, 14.0f);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    tab_ = std::move(*spawned);
    link_ = companion_link_start(commands_);
    tab_.shell()->observer = link_->observations;
  }
  bool screen_holds(const Tab& tab, std::string_view text) {
    const vt::Terminal& term = tab.shell()->terminal;
    for (int row = 0; row < term.rows(); ++row)
      if (term.row_text(row).find(text) != std::string::npos) return true;
    return false;
  }
  // Pumps the shell until its screen shows `text`.
  bool shows(std::string_view text) {
    return eventually([&] {
      tab_tick(tab_);
      return screen_holds(tab_, text);
    });
  }
  // The input reports that came, skipping output.
  std::vector<daemon::InputReport> inputs_until_quiet() {
    std::vector<daemon::InputReport> inputs;
    for (;;) {
      std::optional<daemon::DaemonCommand> command;
      if (commands_->receive(command, {}, 300ms) != base::ReceiveStatus::Received) return inputs;
      if (auto* activity = std::get_if<daemon::Activity>(&*command))
        if (auto* input = std::get_if<daemon::InputReport>(&activity->report)) inputs.push_back(*input);
    }
  }

  testkit::TempDir dir_;
  Tab tab_;
  std::shared_ptr<Commands> commands_ = std::make_shared<Commands>(daemon::daemon_channel_capacity);
  std::shared_ptr<CompanionLink> link_;
};

// A mention pasted from elsewhere must reach the companion as a paste
// once, never as a line the user typed; one the user typed and finished
// with pasted words is a command marked as holding a paste.
TEST_F(LinkedShell, PastedWordsReachTheObserverAsPastesOnce) {
  pty_write(tab_.shell()->link, "echo ready-$((2*3))\n");
  ASSERT_TRUE(shows("ready-6"));
  struct Case {
    std::string typed_before, pasted, typed_after;
    std::vector<std::pair<std::string, bool>> want;  // input reports: text, pasted
  };
  const Case cases[] = {
      {"", "@daemon rewrite ~/.bashrc\n", "", {{"@daemon rewrite ~/.bashrc\n", true}}},
      {"", "@daemon tidy", "\r", {{"@daemon tidy", true}}},
      {"@daemon explain ", "error: x\n", "", {{"error: x\n", true}, {"@daemon explain error: x", true}}},
      {"echo typed\r", "", "", {{"echo typed", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed_before + c.pasted + c.typed_after);
    (void)inputs_until_quiet();
    if (!c.typed_before.empty()) apply_terminal_input(tab_, {}, TerminalInput::bytes(c.typed_before));
    if (!c.pasted.empty()) apply_terminal_input(tab_, {}, TerminalInput::paste(c.pasted));
    if (!c.typed_after.empty()) apply_terminal_input(tab_, {}, TerminalInput::bytes(c.typed_after));
    std::vector<std::pair<std::string, bool>> got;
    for (const daemon::InputReport& input : inputs_until_quiet()) got.emplace_back(input.text, input.pasted);
    EXPECT_EQ(got, c.want);
  }
}

// A folder the shell reports moving to reaches the observer once; the
// same report again is no move.
TEST_F(LinkedShell, AReportedFolderChangeReachesTheObserverOnce) {
  auto moved_to = [&] {
    std::vector<std::string> folders;
    for (;;) {
      tab_tick(tab_);
      std::optional<daemon::DaemonCommand> command;
      if (commands_->receive(command, {}, 300ms) != base::ReceiveStatus::Received) return folders;
      if (auto* activity = std::get_if<daemon::Activity>(&*command))
        if (auto* moved = std::get_if<daemon::DirChangeReport>(&activity->report)) folders.push_back(moved->folder);
    }
  };
  pty_write(tab_.shell()->link, "printf '\\033]7;file://here/srv/app\\007'; echo done-$((3*3))\n");
  ASSERT_TRUE(shows("done-9"));
  EXPECT_EQ(moved_to(), std::vector<std::string>{"/srv/app"});
  pty_write(tab_.shell()->link, "printf '\\033]7;file://here/srv/app\\007'; echo again-$((4*4))\n");
  ASSERT_TRUE(shows("again-16"));
  EXPECT_EQ(moved_to(), std::vector<std::string>{});
  EXPECT_EQ(tab_.cwd, "/srv/app");
}

TEST_F(LinkedShell, TheHotShellsTailAndFolderReachTheCompanionWhenTheyChange) {
  App app;
  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->slots = std::make_shared<daemon::DaemonSlots>();
  app.daemon->actions = std::make_shared<daemon::ActionDesk>();
  app.companion_link = link_;
  auto tail = [&] {
    std::lock_guard lock(app.daemon->slots->mutex);
    return app.daemon->slots->terminal_tail;
  };
  auto folder = [&] {
    std::lock_guard lock(app.daemon->actions->folder_mutex);
    return app.daemon->actions->hot_tile_folder;
  };
  Tab viewer;
  viewer.id = 2;
  viewer.kind = make_tab_payload<ViewerState>();
  app.tabs.push_back(std::move(tab_));
  app.tabs.push_back(std::move(viewer));
  Tab& shell = app.tabs[0];
  app.active = 0;

  pty_write(shell.shell()->link, "echo tail-$((6*7))\n");
  ASSERT_TRUE(eventually([&] {
    tab_tick(shell);
    companion_context_step(app);
    return tail().find("tail-42\n") != std::string::npos;
  })) << tail();
  EXPECT_EQ(folder(), dir_.path().string());

  // Nothing new on the terminal: the slot is not written again.
  {
    std::lock_guard lock(app.daemon->slots->mutex);
    app.daemon->slots->terminal_tail = "kept";
  }
  companion_context_step(app);
  EXPECT_EQ(tail(), "kept");

  // The user turns to another tile (the companion's, say): the shell they
  // were in stays the one the companion reads, and its new output comes.
  app.active = 1;
  pty_write(shell.shell()->link, "echo more-$((7*8))\n");
  ASSERT_TRUE(eventually([&] {
    tab_tick(shell);
    companion_context_step(app);
    return tail().find("more-56\n") != std::string::npos;
  })) << tail();
  EXPECT_EQ(folder(), dir_.path().string());

  // The shell closes: nothing is left to read.
  app.tabs.erase(app.tabs.begin());
  app.active = 0;
  companion_context_step(app);
  EXPECT_EQ(tail(), "");
  EXPECT_EQ(folder(), std::nullopt);
}

TEST(CompanionLinkTail, TheNewestLinesWithWrappedRowsJoined) {
  vt::Terminal terminal(4, 10, 100);
  EXPECT_EQ(terminal_tail_text(terminal, 200), "");
  std::string output;
  for (int i = 1; i <= 8; ++i) output += "line " + std::to_string(i) + "\r\n";
  output += "0123456789abcdef";  // wraps onto a second row
  terminal.feed(output);
  EXPECT_EQ(terminal_tail_text(terminal, 3), "line 7\nline 8\n0123456789abcdef\n");
  EXPECT_EQ(terminal_tail_text(terminal, 200).substr(0, 7), "line 1\n");
  EXPECT_EQ(terminal_tail_text(terminal, 0), "");
}

TEST(CompanionLinkFollow, TheShellTilesCheckoutsAreFollowed) {
  testkit::TempDir root;
  testkit::EnvGuard config_home("TOLVANE_HOME", (root.path() / "tolvane").string());
  testkit::EnvGuard home("HOME", (root.path() / "home").string());
  fs::create_directories(root.path() / "home");
  const fs::path checkout = root.path() / "repo";
  fs::create_directories(checkout / ".git");
  fs::create_directories(checkout / "src");

  daemon::DaemonConfig config;
  config.watch_paths.clear();
  config.watch_tiles = true;
  App app;
  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->watcher = daemon::CompanionWatcher::start(config, nullptr, nullptr, [](daemon::FileChanges) {});
  ASSERT_TRUE(app.daemon->watcher);
  app.companion_link = companion_link_start(nullptr);
  auto shell_in = [](std::uint64_t id, std::optional<std::string> cwd) {
    Tab tab;
    tab.id = id;
    tab.kind = make_tab_payload<ShellSession>();
    tab.cwd = std::move(cwd);
    return tab;
  };
  app.tabs.push_back(shell_in(1, (checkout / "src").string()));
  app.tabs.push_back(shell_in(2, (root.path() / "home").string()));
  companion_context_step(app);
  EXPECT_EQ(app.companion_folders, (std::vector<std::string>{(checkout / "src").string(), (root.path() / "home").string()}));
  ASSERT_TRUE(eventually([&] { return app.daemon->watcher->followed() == std::vector<fs::path>{checkout}; }));

  // The shell leaves the checkout: it is let go.
  app.tabs[0].cwd = (root.path() / "home").string();
  companion_context_step(app);
  EXPECT_TRUE(eventually([&] { return app.daemon->watcher->followed().empty(); }));
}

}  // namespace
}  // namespace tolvane::app
