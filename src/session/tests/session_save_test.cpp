// The session record made from live tabs: the exact file for a mix of
// shells, consoles and other kinds (golden), which tabs are saved and how
// the deck and focus are counted against them, the fingerprint's reaction
// to what the file depends on, and a writer killed mid-save never leaving
// a half-written session.json.
#include "session/session_save.hpp"

#include "base/siphash.hpp"
#include "shell/shell.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"
#include "state/session_file.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

fs::path data_path(const char* name) {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src" / "session" / "tests" / "data" / name;
}

// A machine's console as the backend reports it; nothing runs behind it.
class StillConsole final : public ConsoleBackend {
public:
  StillConsole(std::string name, bool local) : name_(std::move(name)), local_(local) {}
  void write(std::string_view) override {}
  void resize(std::uint16_t, std::uint16_t) override {}
  void set_focused(bool) override {}
  ConsoleStatus status() const override { return {}; }
  std::optional<std::string> try_receive_output() override { return std::nullopt; }
  bool ended() override { return false; }
  std::string name() const override { return name_; }
  bool is_local_machine() const override { return local_; }
  void open_page() override {}

private:
  std::string name_;
  bool local_;
};

Tab shell_tab(std::uint64_t id, std::string key) {
  Tab tab;
  tab.id = id;
  tab.kind.emplace<TabPayload<ShellSession>>(make_tab_payload<ShellSession>())->link = LocalPty{};
  tab.key = std::move(key);
  return tab;
}

Tab console_tab(std::uint64_t id, std::string key, std::string name, bool local) {
  Tab tab;
  tab.id = id;
  tab.kind.emplace<TabPayload<ShellSession>>(make_tab_payload<ShellSession>())->link =
      ConsoleLink{std::make_shared<StillConsole>(std::move(name), local)};
  tab.key = std::move(key);
  return tab;
}

// The session layer sees neither the viewer's nor the companion's payload;
// what is saved depends on the kind alone, so these tabs hold none.
Tab other_tab(std::uint64_t id, TabKind kind) {
  Tab tab;
  tab.id = id;
  tab.kind = std::move(kind);
  tab.key = "other-" + std::to_string(id);
  return tab;
}

// Ids 11..16: shell, remote console, local machine, viewer, shell, daemon.
struct Fixture {
  std::vector<Tab> tabs;
  deck::Deck deck;
  AgentSessionMap sessions;

  Fixture() {
    Tab first = shell_tab(11, "key-one");
    first.cwd = "/home/ana/src";
    first.last_command = "claude --model opus";
    first.user_title = "build \xff";  // invalid UTF-8 becomes U+FFFD
    tabs.push_back(std::move(first));
    tabs.push_back(console_tab(12, "key-remote", "far", false));
    tabs.push_back(console_tab(13, "key-box", "box", true));
    tabs.push_back(other_tab(14, TabPayload<ViewerState>{}));
    Tab second = shell_tab(15, "key-two");
    second.cwd = "/tmp";
    tabs.push_back(std::move(second));
    tabs.push_back(other_tab(16, TabPayload<DaemonState>{}));

    // Row 0: 11, 12, 15; row 1: 14 alone; column: 13 on the right; the tray
    // holds 16, which came from cell 2 of row 0.
    deck.rows = {{{{11, 1.0f}, {12, 0.5f}, {15, 2.0f}}, 1.5f}, {{{14, 1.0f}}, 1.0f}};
    deck.columns = {{13, 0.75f, ColumnSide::Right}};
    deck.minimized = {{16, Origin{OriginCell{0, 2, 1.0f, 1.5f, false}}}};
    deck.body_weight = 3.0f;
    sessions.entries[11] = ShellAgentSession{"claude", "5f0c-aa", "refactor", std::nullopt, true};
    sessions.entries[12] = ShellAgentSession{"claude", "on-a-console", std::nullopt, std::nullopt, true};
  }

  SessionSource source(std::size_t active) const {
    SessionSource s;
    s.tabs = tabs;
    s.active = active;
    s.deck = &deck;
    s.agent_sessions = &sessions;
    return s;
  }
};

TEST(SipHasher13, MatchesKnownOutputsWithZeroKeys) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"a", 4644417185603328019ULL},
      {"abc", 13851880170939887858ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"tolvane session", 5452209540193687304ULL},
  };
  for (const auto& [input, expected] : cases) {
    SipHasher13 h;
    h.write(input);
    EXPECT_EQ(h.finish(), expected) << input;
  }
  // Fed in pieces across block boundaries, the same 64 bytes hash the same.
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i);
  SipHasher13 pieces;
  pieces.write(bytes.substr(0, 3));
  pieces.write(bytes.substr(3, 13));
  pieces.write(bytes.substr(16));
  EXPECT_EQ(pieces.finish(), 8493894268803903686ULL);
}

TEST(SessionSave, LiveTabsGiveTheGoldenFile) {
  Fixture f;
  SessionState state = session_snapshot(f.source(4));
  std::string written;
  write_session_state(sanitized_for_saving(state), written);
  std::string golden = testkit::read_file(data_path("session_live_golden.json"));
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(written, golden);
  // Never shown, so no window block; no save time until the saver adds it.
  EXPECT_EQ(written.find("\"window\""), std::string::npos);
  EXPECT_FALSE(state.saved_at);
}

TEST(SessionSave, FocusAndDeckCountOnlySavedTabs) {
  Fixture f;
  // The focused tab is not saved: no active entry.
  EXPECT_FALSE(session_snapshot(f.source(1)).active);
  EXPECT_FALSE(session_snapshot(f.source(99)).active);
  EXPECT_EQ(session_snapshot(f.source(2)).active, 1u);

  // With the pet on, the companion's tab stays out and its tray entry too;
  // nothing saved has a tile: the deck is null.
  SessionSource pet = f.source(0);
  pet.pet = true;
  SessionState state = session_snapshot(pet);
  ASSERT_EQ(state.tabs.size(), 3u);
  ASSERT_TRUE(state.deck);
  EXPECT_TRUE(state.deck->minimized.empty());

  deck::Deck only_unsaved;
  only_unsaved.rows = {{{{12, 1.0f}, {14, 1.0f}}, 1.0f}};
  SessionSource bare = f.source(0);
  bare.deck = &only_unsaved;
  EXPECT_FALSE(session_snapshot(bare).deck);
}

TEST(SessionSave, FingerprintFollowsWhatTheFileDependsOn) {
  Fixture f;
  const std::uint64_t base = session_fingerprint(f.source(0));
  EXPECT_NE(base, 0u);
  EXPECT_EQ(session_fingerprint(f.source(0)), base);  // nothing changed

  const std::vector<std::pair<const char*, std::function<void(Fixture&, SessionSource&)>>> changes = {
      {"focus", [](Fixture&, SessionSource& s) { s.active = 1; }},
      {"pet", [](Fixture&, SessionSource& s) { s.pet = true; }},
      {"cwd of a saved tab", [](Fixture& x, SessionSource&) { x.tabs[0].cwd = "/elsewhere"; }},
      {"title of an unsaved tab", [](Fixture& x, SessionSource&) { x.tabs[1].user_title = "far away"; }},
      {"last command", [](Fixture& x, SessionSource&) { x.tabs[4].last_command = "ls"; }},
      {"agent sessions", [](Fixture& x, SessionSource&) { ++x.sessions.revision; }},
      {"cell weight", [](Fixture& x, SessionSource&) { x.deck.rows[0].cells[1].weight = 0.6f; }},
      {"tray origin", [](Fixture& x, SessionSource&) {
         std::get<OriginCell>(x.deck.minimized[0].origin.place).alone = true;
       }},
      {"window", [](Fixture&, SessionSource& s) { s.window = WindowGeometry{std::nullopt, 1.0f, {900, 600}}; }},
  };
  for (const auto& [what, change] : changes) {
    Fixture changed;
    SessionSource source = changed.source(0);
    change(changed, source);
    EXPECT_NE(session_fingerprint(source), base) << what;
  }

  // Only the position's whole points and a size past the clamp matter.
  SessionSource a = f.source(0), b = f.source(0);
  a.window = WindowGeometry{std::array{10.2f, 20.0f}, 1.0f, {900, 600}};
  b.window = WindowGeometry{std::array{10.7f, 20.0f}, 2.0f, {900.4f, 600}};
  EXPECT_EQ(session_fingerprint(a), session_fingerprint(b));
}

// The writer killed at random moments, again and again: whatever is on disk
// is always a whole file, the first one or a later one.
TEST(SessionSave, AWriterKilledMidSaveNeverLeavesAHalfFile) {
  testkit::TempDir home;
  testkit::EnvGuard env{"TOLVANE_HOME", home.path().string()};
  Fixture f;
  // A large file, so a kill lands inside the write often.
  for (int i = 0; i < 400; ++i) {
    Tab tab = shell_tab(100 + static_cast<std::uint64_t>(i), "bulk-" + std::to_string(i));
    tab.cwd = "/srv/" + std::string(200, 'x');
    f.tabs.push_back(std::move(tab));
  }
  SessionState state = session_snapshot(f.source(0));
  ASSERT_TRUE(save_session_state(state));
  const fs::path file = home.path() / "config" / "tolvane" / "session.json";
  ASSERT_TRUE(fs::exists(file));

  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SessionState mine = state;
      for (std::uint64_t n = 0;; ++n) {
        mine.tabs[0].last_command = "round " + std::to_string(n);
        save_session_state(mine);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto read = read_session_state(testkit::read_file(file));
    ASSERT_TRUE(read.has_value()) << "round " << round << ": " << read.error();
    EXPECT_EQ(read->tabs.size(), state.tabs.size());
  }
}

// A stock shell never reports its folder: the saved folder is the one the
// shell works in at the time of saving. Once it reports one, the report wins.
TEST(TabSnapshotFolder, UnreportedFolderIsTheShellsOwnAndAReportWins) {
  testkit::TempDir dir;
  fs::path start = fs::canonical(dir.path()), moved = start / "moved here", told = start / "told";
  fs::create_directories(moved);
  fs::create_directories(told);
  set_shell_override("/bin/sh");
  auto spawned = spawn_shell_tab(1, [] {}, start.string(), std::nullopt, 14.0f);
  set_shell_override("");
  ASSERT_TRUE(spawned) << spawned.error();
  Tab& tab = *spawned;
  auto saved_folder_becomes = [&](const fs::path& folder) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      tab_tick(tab);
      if (tab_snapshot(tab, nullptr).cwd == folder.string()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  pty_write(tab.shell()->link, "cd '" + moved.string() + "'\n");
  EXPECT_TRUE(saved_folder_becomes(moved)) << tab_snapshot(tab, nullptr).cwd.value_or("none");
  pty_write(tab.shell()->link, "printf '\\033]7;file://host" + told.string() + "\\007'\n");
  EXPECT_TRUE(saved_folder_becomes(told)) << tab_snapshot(tab, nullptr).cwd.value_or("none");
}

}  // namespace
}  // namespace tolvane
