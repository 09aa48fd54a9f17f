// Clicks on the companion's buttons against a real companion in a
// temporary home: a click runs once, a dismissal runs nothing, queued
// shell text carries no control characters, and workers report back.
#include "daemon/actions.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include "ai/ai_config.hpp"
#include "daemon/gate.hpp"
#include "daemon/knowledge.hpp"

#include <fmt/format.h>

#include <pthread.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment guards are already in force when SetUp runs. A test then takes one of two ways
// in: daemon_act with the ids from offer, which follows a click through its chat line, or
// dispatch_action, which starts a call directly. Either way a call's result comes back through
// outcomes_ and is read with next_outcome.
class Actions : public ::testing::Test {
protected:
  // The config file goes where XDG_CONFIG_HOME already points, and it has to be in place before
  // daemon_worker is called.
  void SetUp() override {
    fs::create_directories(temp_.path() / "config" / "tolvane");
    testkit::write_file(temp_.path() / "config" / "tolvane" / "config.toml",
                        "[daemon]\nenabled = true\n[ai]\nprovider = \"ollama\"\nollama_url = \"http://127.0.0.1:9\"\n");
    handle_ = daemon_worker({});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use handle_
    // without checking it again.
    ASSERT_NE(handle_, nullptr);
    handle_->commands = outcomes_;  // read here instead of by the main loop
  }

  // Posts a companion line carrying one button and returns its ids.
  std::pair<std::string, std::string> offer(ActionKind kind, std::optional<ToolCall> call) {
    ChatMessage line = new_chat_message(ChatSpeaker::Daemon, "shall I?");
    auto action = std::make_shared<ChatAction>();
    action->kind = kind;
    action->call = std::move(call);
    action->label = "yeah";
    action->id = new_uuid_v4();
    line.actions.push_back(action);
    // Copied before the line is moved into the chat, since line.id has no dependable value after
    // the move. The action needs no such copy: the shared pointer still reaches it for the return
    // value.
    const std::string id = line.id;
    std::lock_guard lock(handle_->shared->mutex);
    handle_->shared->chat.push_back(std::move(line));
    return {id, action->id};
  }

  // Waits up to five seconds, because a worker reports from its own thread. An empty result means
  // either that nothing came in time or that the command taken was of another kind; in the second
  // case that command is used up.
  std::optional<FollowUp> next_outcome() {
    std::optional<DaemonCommand> command;
    if (outcomes_->receive(command, std::stop_token{}, 5s) != base::ReceiveStatus::Received) return std::nullopt;
    if (auto* outcome = std::get_if<FollowUp>(&*command)) return *outcome;
    return std::nullopt;
  }
  // Needs at least one line in the chat, because back() on an empty container is undefined; the
  // tests call offer first.
  std::string last_body() {
    std::lock_guard lock(handle_->shared->mutex);
    return handle_->shared->chat.back().body;
  }

  // Must stay the first member: config_ and data_ build their paths from it. Members are destroyed
  // in reverse order, so the handle is released before the guards and the directory go.
  testkit::TempDir temp_;
  testkit::EnvGuard home_override_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  testkit::EnvGuard data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  testkit::EnvGuard enabled_{"TOLVANE_DAEMON_ENABLED", std::nullopt};
  std::shared_ptr<base::Channel<DaemonCommand>> outcomes_ = std::make_shared<base::Channel<DaemonCommand>>(16);
  std::shared_ptr<DaemonHandle> handle_;
  ActionDesk desk_;
};

TEST_F(Actions, ADoubleClickRunsOnceAndTheQueuedCommandHoldsNoControls) {
  // The text holds four control characters: a line feed, an escape, a delete and a carriage
  // return. Each becomes one space, so the 16 characters stay 16; [A survives as plain text once
  // its escape is gone. Without this the line feed would split the text into two commands.
  auto [message, action] = offer(ActionKind::Affirm, RunInTab{"ls\nrm -rf ~\x1b[A\x7f\r", std::nullopt});
  daemon_act(*handle_, desk_, message, action);
  daemon_act(*handle_, desk_, message, action);
  ASSERT_EQ(desk_.tab_requests.size(), 1u);
  const auto& request = std::get<RunInTabRequest>(desk_.tab_requests.front());
  EXPECT_EQ(request.command, "ls rm -rf ~ [A  ");
  auto outcome = next_outcome();
  ASSERT_TRUE(outcome);
  // The report quotes ls, the part before the line feed, while the queued request carries the
  // whole line.
  EXPECT_EQ(outcome->output, "queued in tab for review: `ls`");
  EXPECT_FALSE(outcomes_->try_receive()) << "the second click reported nothing";
}

TEST_F(Actions, DismissAndUnknownButtonsRunNothing) {
  auto [message, action] = offer(ActionKind::Dismiss, std::nullopt);
  // An id that matches no button leaves the line as it was, so the dismissal after it still finds
  // its button. That one rewrites the body to a cross and the button's label.
  daemon_act(*handle_, desk_, message, "not-a-button");
  EXPECT_EQ(last_body(), "shall I?");
  daemon_act(*handle_, desk_, message, action);
  EXPECT_EQ(last_body(), "⨯ yeah");
  EXPECT_TRUE(desk_.tab_requests.empty());
  EXPECT_FALSE(outcomes_->try_receive());
}

TEST_F(Actions, ImmediateKindsReportAtOnce) {
  // A blank activity is stored as idle, but the report repeats the two blanks as given, hence
  // three spaces after the colon.
  dispatch_action(*handle_, desk_, SetActivity{"  ", std::nullopt}, AtClick{});
  EXPECT_EQ(next_outcome()->output, "now showing as:   ");
  EXPECT_EQ(handle_->shared->activity, "idle");
  dispatch_action(*handle_, desk_, OpenTab{.contents = "twelve chars"}, NoFolder{});
  EXPECT_EQ(next_outcome()->output, "queued in-memory tab (12 chars, focus=false)");
  // The report shows the path as written, with its tilde not expanded.
  dispatch_action(*handle_, desk_, OpenTab{.path = "~/notes.md", .focus = true}, NoFolder{});
  EXPECT_EQ(next_outcome()->output, "queued tab over `~/notes.md` (focus=true)");
}

TEST_F(Actions, WorkersRunInTheClickFolderMarkOutsideWordsAndClipPluginText) {
  // The call below names no folder of its own, so with AtClick the worker has to take this one.
  desk_.hot_tile_folder = "/srv/project";
  desk_.runners.shell = [](const Shell& call, const std::optional<std::string>& folder) {
    // Linux limits a thread name to 16 bytes with its closing null, and pthread_getname_np wants a
    // buffer of at least that size. The name shows that the runner was called on the shell
    // worker's thread and not on the test's.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::pair<std::string, bool>{fmt::format("{} in {} on {}", call.command, folder.value_or("-"), name), true};
  };
  // The reply is one character over the limit of 6000. A clipped reply keeps 5990 characters and
  // adds the ten of the line feed and [clipped], so the mark counts towards the limit.
  desk_.runners.tool = [](const ToolCall&, const std::optional<std::string>&) {
    return std::pair<std::string, bool>{std::string(6001, 'p'), true};
  };
  dispatch_action(*handle_, desk_, Shell{"make", std::nullopt}, AtClick{});
  auto shell = next_outcome();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->output, "make in /srv/project on daemon-shell");
  EXPECT_TRUE(shell->untrusted) << "a command's output holds outside words, clicked or not";
  // Now goes through the same stub runner as the plug-in call below, so the two differ just in the
  // kind of call: this one comes back whole and without the untrusted mark.
  dispatch_action(*handle_, desk_, Now{}, AtClick{});
  auto now = next_outcome();
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->untrusted);
  EXPECT_EQ(now->output.size(), 6001u) << "only a plug-in's reply is clipped";
  dispatch_action(*handle_, desk_, Plugin{"pellor.read", {{"id", "c1"}}}, AtClick{});
  auto plugin = next_outcome();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->output, std::string(5990, 'p') + "\n[clipped]");
  EXPECT_TRUE(plugin->untrusted);
  std::lock_guard lock(handle_->shared->mutex);
  EXPECT_TRUE(handle_->shared->chat.back().untrusted);
  // Clipping touches the outcome that goes back to the brain, not the chat line, which keeps all
  // 6001 characters under the call's label.
  EXPECT_EQ(handle_->shared->chat.back().body, "⌁ pellor.read {\"id\":\"c1\"}\n\n" + std::string(6001, 'p'));
}

// A saved memory passes the memory gate (a fake model on 127.0.0.1) with
// the terminal text as its context, then the salience floor; a salience
// equal to the floor is kept.
TEST_F(Actions, AClickedMemoryPassesTheGateAndTheFloor) {
  static testkit::ScriptServer model(testkit::source_file("src/daemon/tests/servers/fake_gate_model.py"));
  // The scenario becomes the path of the endpoint, which is how the fake model knows which answer
  // to give. A fresh GateState per scenario lets the test swap the verdict between clicks.
  auto gate_over = [&](const std::string& scenario) {
    auto gate = std::make_shared<GateState>();
    gate->gate_model = "gate";
    ai::ProviderSettings settings;
    settings.provider = "ollama";
    settings.model = "gate";
    settings.ollama_endpoint = fmt::format("http://127.0.0.1:{}/{}", model.port(), scenario);
    gate->gate_provider = *ai::build_ai_provider(settings);
    return gate;
  };
  // The ingest function holds a reference to this local, so the test waits for the outcome of each
  // of its three dispatches before it returns.
  std::vector<std::string> stored;
  KnowledgeConnection connection;
  connection.ingest = [&](const KnowledgeHandle&, std::string_view name, std::string_view text) {
    stored.push_back(fmt::format("{}\n{}", name, text));
    return std::expected<void, std::string>();
  };
  handle_->memory = knowledge_shared_new(temp_.path(), "tolvane-memories", std::move(connection));
  handle_->memory->store_id = "s-1";
  {
    // The braces give the lock back before dispatch_action, since the gate's context is taken from
    // this text.
    std::lock_guard lock(handle_->slots->mutex);
    handle_->slots->terminal_tail = "$ git remote -v\norigin git.example/x";
  }
  // The short kind pref is read as preference, as the reports and the stored name show.
  const SaveMemory memory{"pref", "the repo is git.example/x", {"repo"}};

  handle_->gate = gate_over("memory_no");
  dispatch_action(*handle_, desk_, memory, AtClick{});
  auto refused = next_outcome();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->output, "⨯ skipped preference memory · gate said no · trivia");
  EXPECT_FALSE(refused->ok);

  handle_->gate = gate_over("memory_thinking");
  // The gate now agrees, so the floor decides: 0.85 is below 0.86 and nothing is stored. The empty
  // list checked below covers both refusals.
  handle_->config.memory_salience_floor = 0.86f;
  dispatch_action(*handle_, desk_, memory, AtClick{});
  EXPECT_EQ(next_outcome()->output, "⨯ skipped preference memory · salience 0.85 < floor 0.86 · repo fact");
  EXPECT_TRUE(stored.empty());

  // As a float 0.85 is about 0.85000002, a little above the double 0.85. Salience and floor must
  // be compared in the same precision, or this equal pair would count as below the floor.
  handle_->config.memory_salience_floor = 0.85f;
  dispatch_action(*handle_, desk_, memory, AtClick{});
  auto saved = next_outcome();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->output, "✓ saved preference memory · salience 0.85 · repo fact");
  EXPECT_TRUE(saved->ok);
  ASSERT_EQ(stored.size(), 1u);
  // An entry is the name, a line feed and the text, so its start is the name.
  EXPECT_TRUE(stored[0].starts_with("mem-preference-")) << stored[0];
  EXPECT_NE(stored[0].find("salience: 0.85"), std::string::npos) << stored[0];
  {
    std::lock_guard lock(handle_->shared->mutex);
    EXPECT_EQ(handle_->shared->chat.back().body, saved->output);
    EXPECT_EQ(handle_->shared->face_state, 2);
  }
  // The memory itself says git.example/x but without the word origin in front, so a match can come
  // from the terminal text alone.
  bool context_seen = false;
  for (const std::string& line : model.log_lines())
    context_seen |= line.find("origin git.example/x") != std::string::npos;
  EXPECT_TRUE(context_seen) << "the gate sees the terminal text";
}

TEST(ToolCallSummary, LabelsEachKindOnOneLine) {
  // The letter takes two bytes in UTF-8. A limit counted in bytes would cut after 30 of them; the
  // expected label keeps 60, because characters are counted.
  std::string letters;
  for (int i = 0; i < 70; ++i) letters += "é";
  std::string sixty_letters;
  for (int i = 0; i < 60; ++i) sixty_letters += "é";
  using Paths = std::vector<std::string>;
  using Files = std::vector<FileWrite>;
  // ReadFile names a repeated path once, while WriteFile counts path a and a file a as 2; a file
  // with an empty path is left out. Commands stay whole at 60 characters and end in … from 61.
  // Plug-in arguments stop after 40 characters without a mark, here the 6 of {"q":" and 34
  // letters. A schedule id shows its first 8. A web address shows its host, or the first part of
  // the path if it has no scheme.
  const std::pair<ToolCall, std::string> cases[] = {
      {ReadFile{"a.txt", Paths{"a.txt"}}, "Read a.txt"},
      {ReadFile{}, "Read (no path)"},
      {DeleteFile{std::nullopt, Paths{"a", "b"}}, "Delete 2 files"},
      {WriteFile{.path = "w.txt"}, "Write w.txt"},
      {WriteFile{.files = Files{{"", ""}, {"b.txt", ""}}}, "Write b.txt"},
      {WriteFile{.path = "a", .files = Files{{"a", ""}}}, "Write 2 files"},
      {Shell{std::string(60, 's'), {}}, "$ " + std::string(60, 's')},
      {Shell{std::string(61, 's'), {}}, "$ " + std::string(60, 's') + "…"},
      {RunInTab{letters, {}}, "→ " + sixty_letters + "…"},
      {Terminal{.command = "make"}, "⌬ make"},
      {BrowseWeb{"https://example.org/a/b?q=1", {}}, "Browse example.org"},
      {BrowseWeb{"docs/page", {}}, "Browse docs"},
      {BrowseWeb{"/root", {}}, "Browse /root"},
      {OpenTab{"p.md", "Notes", {}, true, {}}, "Open tab: Notes"},
      {OpenTab{.path = "p.md"}, "Open tab: p.md"},
      {OpenTab{}, "Open tab"},
      {ScheduleEvery{.interval_secs = 1, .mode = "reflect"}, "Schedule reflect every 1s"},
      {ScheduleAt{.at = "09:00", .mode = "say"}, "Schedule say @ 09:00"},
      {CancelSchedule{"abc"}, "Cancel schedule abc"},
      {CancelSchedule{"0123456789"}, "Cancel schedule 01234567"},
      {Plugin{"t.x", {{"q", std::string(50, 'a')}}}, "⌁ t.x {\"q\":\"" + std::string(34, 'a')},
      {Plugin{"t.y", nullptr}, "⌁ t.y null"},
      {SaveMemory{"project", "b", {}}, "Save project memory"},
      {SetActivity{"coding", {}}, "Look: coding"},
      {SearchMemory{"ninja"}, "Recall: ninja"},
      {TestDestructive{"rm -rf /", {}}, "⚖ test gate: rm -rf /"},
      {Now{}, "Time check"},
      {AppendDaemonMd{"x"}, "Note in daemon.md"},
      {AdjustTraits{}, "Adjust mood"},
      {UpdateUserModel{}, "Update user model"},
      {Reflect{}, "Reflect"},
      {ListSchedule{}, "List schedule"},
  };
  for (const auto& [call, label] : cases) EXPECT_EQ(tool_call_summary(call), label);
}

}  // namespace
}  // namespace tolvane::daemon
