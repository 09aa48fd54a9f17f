// The session watcher on its own thread against a real folder in the
// coding agent's layout, with a live `sleep` child standing in for the
// agent's process.
#include "agents/session_watcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace tolvane::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fixture() {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src/agents/tests/fixtures/claude";
}

struct Harness {
  testkit::TempDir home;
  std::shared_ptr<ActivityFeed> feed = std::make_shared<ActivityFeed>();
  std::shared_ptr<AgentsShared> shared = std::make_shared<AgentsShared>();
  std::shared_ptr<AgentSwitches> switches = std::make_shared<AgentSwitches>();
  std::atomic<int> repaints{0};
  std::unique_ptr<SessionWatcher> watcher;

  fs::path folder() const { return home.path() / ".claude"; }

  void start() {
    auto started = SessionWatcher::start({feed, shared, switches, [this] { ++repaints; }, folder(),
                                          WatcherCadence{50ms, 50ms, 50ms}});
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
  }

  std::uint64_t passes() {
    std::lock_guard lock(shared->mutex);
    return shared->passes;
  }

  // Wakes the watcher and waits until a pass that began after the wake
  // has been published.
  void next_pass() {
    const auto before = passes();
    feed->first_watcher.send();
    for (int i = 0; i < 400 && passes() < before + 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(passes(), before + 2);
  }

  std::vector<AgentEvent> take_events() {
    std::lock_guard lock(shared->mutex);
    return std::exchange(shared->events, {});
  }

  std::vector<EntryHandle> entries_with(std::string_view key_part) {
    std::vector<EntryHandle> out;
    for (const auto& entry : feed->entries_after(0))
      if (entry->key.find(key_part) != std::string::npos) out.push_back(entry);
    return out;
  }

  void write_session(pid_t pid, std::string_view status, std::int64_t updated_ms) {
    fs::create_directories(folder() / "sessions");
    const std::string record = fmt::format(
        R"({{"sessionId":"s1","pid":{},"cwd":"/work/app","name":"app","kind":"interactive","status":"{}","statusUpdatedAt":{}}})",
        pid, status, updated_ms);
    // Through a rename, as the agent does, so a pass never sees half a file.
    testkit::write_file(folder() / "sessions" / "tmp", record);
    fs::rename(folder() / "sessions" / "tmp", folder() / "sessions" / fmt::format("{}.json", pid));
  }
};

TEST(SessionWatcher, FollowsALiveSessionFromBusyToIdleToGone) {
  Harness h;
  fs::create_directories(h.folder());
  fs::copy(fixture() / "projects", h.folder() / "projects", fs::copy_options::recursive);
  const pid_t child = testkit::spawn({"sleep", "120"}, {}, h.home / "sleep.err");
  ASSERT_GT(child, 0);
  h.write_session(child, "busy", 1'767'348'000'000);
  h.feed->agents_panel_wanted = true;
  h.feed->wanted = true;
  h.start();
  h.next_pass();

  // The first pass publishes the row without events or steps of its own.
  {
    std::lock_guard lock(h.shared->mutex);
    ASSERT_EQ(h.shared->rows.size(), 1u);
    EXPECT_EQ(h.shared->rows[0].session_id, "s1");
    EXPECT_EQ(h.shared->rows[0].status.kind, LiveStatus::Kind::Busy);
    EXPECT_EQ(h.shared->rows[0].commits, 1u);
    EXPECT_EQ(h.shared->rows[0].last_text, "All done: the build passes.");
    EXPECT_FALSE(h.shared->folder_problem);
    // The child's ancestors lead to this process, which started it: that
    // is how the window finds the tab an agent runs in.
    const auto& ancestors = h.shared->rows[0].ancestors;
    EXPECT_NE(std::find(ancestors.begin(), ancestors.end(), static_cast<std::int32_t>(::getpid())), ancestors.end());
  }
  EXPECT_TRUE(h.take_events().empty());
  EXPECT_TRUE(h.entries_with("/idle/").empty());
  EXPECT_FALSE(h.entries_with("cc/s1/use/t1").empty());  // the replayed history is narrated

  // An unchanged pass keeps the generation.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(h.shared->mutex);
    generation = h.shared->generation;
  }
  h.next_pass();
  {
    std::lock_guard lock(h.shared->mutex);
    EXPECT_EQ(h.shared->generation, generation);
  }

  // Busy → idle: finished, with its step keyed by the status time.
  h.write_session(child, "idle", 1'767'348'060'000);
  h.next_pass();
  EXPECT_EQ(h.take_events(), (std::vector<AgentEvent>{{AgentEvent::Kind::Finished, "s1", "app", 0}}));
  const auto idle = h.entries_with("cc/s1/idle/1767348060000");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]->title, "finished its turn — waiting on you");

  // The agent appends to its transcript: only the new lines are narrated.
  {
    std::ofstream out(h.folder() / "projects/-work-app/s1.jsonl", std::ios::app);
    out << R"({"type":"assistant","uuid":"a9","timestamp":"2026-01-02T10:01:00Z","message":{"content":"One more thing."}})" << "\n";
  }
  h.next_pass();
  { std::lock_guard lock(h.shared->mutex); EXPECT_EQ(h.shared->rows[0].last_text, "One more thing."); }
  EXPECT_EQ(h.entries_with("cc/s1/a9/0").size(), 1u);
  EXPECT_EQ(h.entries_with("cc/s1/a5/0").size(), 1u);  // not published twice

  // The process ends: gone, and the session ended.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  h.next_pass();
  EXPECT_EQ(h.take_events(), (std::vector<AgentEvent>{{AgentEvent::Kind::Gone, "s1", "app", 0}}));
  const auto ended = h.entries_with("cc/s1/ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->title, "the session ended");
  EXPECT_GT(h.repaints.load(), 0);
}

TEST(SessionWatcher, AToolResultWrittenInALaterPassReachesItsStep) {
  // The agent writes a call and, seconds later, its result: the two land
  // in different passes, and the result must still reach the call's step.
  Harness h;
  const fs::path transcript = h.folder() / "projects/-work-app/s1.jsonl";
  fs::create_directories(transcript.parent_path());
  testkit::write_file(transcript,
                      R"({"type":"user","uuid":"u1","timestamp":"2026-01-02T10:00:00Z","message":{"role":"user","content":"run the tests"}})"
                      "\n"
                      R"({"type":"assistant","uuid":"a1","timestamp":"2026-01-02T10:00:01Z","message":{"id":"m1","content":[{"type":"tool_use","id":"t9","name":"Bash","input":{"command":"make check"}}]}})"
                      "\n");
  const pid_t child = testkit::spawn({"sleep", "120"}, {}, h.home / "sleep.err");
  ASSERT_GT(child, 0);
  h.write_session(child, "busy", 1'767'348'000'000);
  h.feed->agents_panel_wanted = true;
  h.feed->wanted = true;
  h.start();
  h.next_pass();

  const auto calls = h.entries_with("cc/s1/use/t9");
  ASSERT_EQ(calls.size(), 1u);
  const EntryHandle call = calls[0];  // as a view holds it
  EXPECT_EQ(call->kind, ActivityKind::ToolCall);
  EXPECT_TRUE(call->running());

  {
    std::ofstream out(transcript, std::ios::app);
    out << R"({"type":"user","uuid":"u2","timestamp":"2026-01-02T10:00:09Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t9","is_error":true,"content":"2 tests failed"}]}})"
        << "\n";
  }
  h.next_pass();
  const auto result = call->result.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "2 tests failed");
  EXPECT_TRUE(result->is_error);
  EXPECT_FALSE(call->running());
  EXPECT_EQ(h.entries_with("cc/s1/use/t9").size(), 1u);  // the same step, not a second one

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(SessionWatcher, SleepsWhileNothingNeedsAgents) {
  Harness h;
  h.start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.passes(), 0u);
  h.feed->first_watcher.send();  // a wake alone does not scan
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.passes(), 0u);

  EXPECT_TRUE(testkit::has_thread_named("agents-claude"));

  h.feed->agents_panel_wanted = true;
  h.next_pass();
  std::lock_guard lock(h.shared->mutex);
  EXPECT_TRUE(h.shared->loaded);
  EXPECT_EQ(h.shared->folder_problem, std::string(folder_unused_text));  // the folder does not exist
}

TEST(AgentEvents, ComparesThePublishedRowsWithTheNewOnes) {
  using K = AgentEvent::Kind;
  auto row = [](std::string id, LiveStatus::Kind status, std::uint32_t commits = 0, int active = 0) {
    SessionRow r;
    r.session_id = id;
    r.name = "n" + id;
    r.status = {status, status == LiveStatus::Kind::Other ? "compacting" : ""};
    r.commits = commits;
    for (int i = 0; i < active; ++i) r.helpers.push_back({std::to_string(i), "h", std::nullopt, {}, true});
    return r;
  };
  using S = LiveStatus::Kind;
  struct Case {
    std::vector<SessionRow> before, after;
    std::vector<AgentEvent> want;
  };
  const std::vector<Case> cases{
      {{}, {row("a", S::Busy)}, {{K::Appeared, "a", "na", 0}}},
      {{row("a", S::Busy)}, {row("a", S::Idle)}, {{K::Finished, "a", "na", 0}}},
      {{row("a", S::Idle)}, {row("a", S::Busy)}, {{K::Resumed, "a", "na", 0}}},
      {{row("a", S::Other)}, {row("a", S::Idle)}, {}},
      {{row("a", S::Busy, 1)}, {row("a", S::Busy, 2)}, {{K::Committed, "a", "na", 0}}},
      {{row("a", S::Busy)}, {row("a", S::Busy, 0, 1)}, {}},
      {{row("a", S::Busy)}, {row("a", S::Busy, 0, 3)}, {{K::SubagentsStarted, "a", "na", 3}}},
      {{row("a", S::Busy), row("b", S::Idle)}, {row("b", S::Idle)}, {{K::Gone, "a", "na", 0}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(agent_events(cases[i].before, cases[i].after), cases[i].want) << i;
}

}  // namespace
}  // namespace tolvane::agents
