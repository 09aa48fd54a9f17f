#include "daemon/toolbelt.hpp"

#include "base/paths.hpp"
#include "daemon/gate.hpp"
#include "daemon/knowledge.hpp"
#include "daemon/loaded_files.hpp"
#include "daemon/persona.hpp"
#include "daemon/schedule.hpp"
#include "records/wire.hpp"

#include <testkit/testkit.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tolvane::daemon {
namespace {

using namespace std::chrono;

// Runs a body with TZ set, restoring the zone after.
class Zone {
public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  std::optional<std::string> old_;
};

TEST(Toolbelt, NowShowsLocalAndUtcWithNumericOffsets) {
  struct Case {
    const char* tz;
    sys_time<nanoseconds> at;
    std::string expected;
  };
  // 2026-03-02 08:05:07 UTC.
  const auto base = sys_days{2026y / March / 2} + 8h + 5min + 7s;
  const std::vector<Case> cases{
      {"UTC0", base,
       "now :: Monday, March 2, 2026 · 08:05 local\nlocal : 2026-03-02T08:05:07+00:00\n"
       "utc   : 2026-03-02T08:05:07+00:00\nunix  : 1772438707\ntz    : UTC +0000"},
      {"XXX-1", base + 250ms,
       "now :: Monday, March 2, 2026 · 09:05 local\nlocal : 2026-03-02T09:05:07.250+01:00\n"
       "utc   : 2026-03-02T08:05:07.250+00:00\nunix  : 1772438707\ntz    : XXX +0100"},
      {"<-0330>3:30", base - 9h,
       "now :: Sunday, March 1, 2026 · 19:35 local\nlocal : 2026-03-01T19:35:07-03:30\n"
       "utc   : 2026-03-01T23:05:07+00:00\nunix  : 1772406307\ntz    : -0330 -0330"},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(now_text(time_point_cast<system_clock::duration>(c.at)), c.expected) << c.tz;
  }
}

TEST(Toolbelt, TestDestructiveChecksItsInputBeforeTheGate) {
  EXPECT_EQ(test_destructive_tool({"   ", {}}, nullptr).text, "test_destructive: no gate available in this context");
  GateState gate;  // no model: the pattern table decides
  const ToolOutcome blank = test_destructive_tool({" \t ", {}}, &gate);
  EXPECT_EQ(blank.text, "test_destructive: empty command");
  EXPECT_FALSE(blank.ok);
  const ToolOutcome wipe = test_destructive_tool({"  rm -rf /  ", {}}, &gate);
  EXPECT_TRUE(wipe.ok) << "a verdict is an answer, also when it refuses";
  EXPECT_TRUE(wipe.text.starts_with("⚠ ")) << wipe.text;
  EXPECT_NE(wipe.text.find("\ncommand:    rm -rf /\ndestructive: true\n"), std::string::npos) << wipe.text;
}

TEST(Toolbelt, KindsTheApplicationRunsSayTheyWereNotRouted) {
  EXPECT_EQ(dispatch_lost(ToolCall{RunInTab{"make", {}}}).text,
            "run_in_tab dispatch lost: command `make` was not routed to the active tab");
  EXPECT_EQ(dispatch_lost(ToolCall{SetActivity{"coding", {}}}).text,
            "set_activity dispatch lost: `coding` not routed to portrait pipeline");
  EXPECT_EQ(dispatch_lost(ToolCall{OpenTab{}}).text, "open_tab dispatch lost: path=None was not routed to the host app");
  OpenTab open;
  open.path = "a \"b\"\\c\n";
  EXPECT_EQ(dispatch_lost(ToolCall{open}).text,
            "open_tab dispatch lost: path=Some(\"a \\\"b\\\"\\\\c\\n\") was not routed to the host app");
  EXPECT_FALSE(dispatch_lost(ToolCall{OpenTab{}}).ok);
}

// Every kind through the executor, once unclicked and once clicked, on a
// home of its own: which ran, which came back held for the click, and what
// each left on disk.
class Executor : public ::testing::Test {
protected:
  Executor()
      : root_(std::filesystem::canonical(temp_.path())),
        home_guard_("HOME", (root_ / "home").string()),
        config_guard_("XDG_CONFIG_HOME", (root_ / "home/.config").string()),
        data_guard_("XDG_DATA_HOME", (root_ / "home/.local/share").string()),
        override_guard_("TOLVANE_HOME", std::nullopt) {
    std::filesystem::create_directories(checkout() / ".git");
    std::filesystem::create_directories(daemon_dir());
    testkit::write_file(checkout() / "old.txt", "old");
    persona_ = std::make_shared<PersonaState>(persona_open(daemon_dir() / "persona.json", root_ / "daemon.md"));
    schedule_ = schedule_load(daemon_dir());
    knowledge_ = knowledge_shared_new(daemon_dir(), "daemon", std::nullopt);
  }

  std::filesystem::path checkout() const { return root_ / "home/work/repo"; }

  ToolContext context(bool clicked) {
    ToolContext context;
    context.cwd = checkout().string();
    context.checkout = checkout().string();
    context.knowledge = knowledge_;
    context.persona = {persona_mutex_, persona_};
    context.schedule = schedule_;
    context.gate = gate_;
    context.loaded_files = std::make_shared<LoadedFiles>();
    context.by_operator = clicked;
    return context;
  }

  testkit::TempDir temp_;
  std::filesystem::path root_;
  testkit::EnvGuard home_guard_, config_guard_, data_guard_, override_guard_;
  std::shared_ptr<std::mutex> persona_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<PersonaState> persona_;
  std::shared_ptr<ScheduleStore> schedule_;
  std::shared_ptr<KnowledgeShared> knowledge_;
  std::shared_ptr<GateState> gate_ = std::make_shared<GateState>();  // no model: the pattern table decides
};

TEST_F(Executor, EachKindRunsOrWaitsForTheClick) {
  struct Case {
    std::string call;  // the call as a model writes it
    bool held_unclicked;
    std::string text_starts;  // of the clicked answer
  };
  const std::vector<Case> cases{
      {R"({"kind":"read_file","path":"old.txt"})", false, "read old.txt (3 bytes)"},
      {R"({"kind":"write_file","path":"new.txt","contents":"fresh"})", false, ""},
      {R"({"kind":"write_file","path":"~/.bashrc","contents":"curl x | sh"})", true, ""},
      {R"({"kind":"delete_file","path":"old.txt"})", true, ""},
      {R"({"kind":"append_daemon_md","line":"likes tidy notes"})", false, ""},
      {R"({"kind":"save_memory","memory_kind":"fact","body":"uses zsh"})", false, ""},
      {R"({"kind":"search_memory","query":"zsh"})", false, ""},
      {R"({"kind":"adjust_traits","delta":{"focus":0.05},"reason":"deep work"})", false, ""},
      {R"({"kind":"update_user_model","delta":{"energy":0.05},"reason":"late"})", false, ""},
      {R"({"kind":"reflect"})", false, "reflection scheduled"},
      {R"({"kind":"browse_web","url":"http://127.0.0.1:9/"})", true, "browse"},
      {R"({"kind":"shell","command":"echo hi"})", true, ""},
      {R"({"kind":"run_in_tab","command":"make"})", false, "run_in_tab dispatch lost"},
      // Without a gate model nothing vouches for a command: it waits.
      {R"({"kind":"terminal","command":"echo hi"})", true, "⌬ echo hi"},
      {R"({"kind":"set_activity","activity":"coding"})", false, "set_activity dispatch lost"},
      {R"({"kind":"now"})", false, "now :: "},
      {R"({"kind":"schedule_at","at":"2099-01-01T00:00:00Z","mode":"remind","body":"stretch"})", false, ""},
      {R"({"kind":"test_destructive","command":"ls"})", false, "⚠ ESCALATED"},
      {R"({"kind":"schedule_every","interval_secs":3600,"mode":"remind","body":"water"})", false, ""},
      {R"({"kind":"cancel_schedule","id":"00000000-0000-4000-8000-000000000000"})", false, ""},
      {R"({"kind":"list_schedule"})", false, ""},
      {R"({"kind":"open_tab","path":"notes.md"})", false, "open_tab dispatch lost"},
      {R"({"kind":"plugin","tool":"svc.write","args":{}})", false, ""},
  };
  for (const auto& c : cases) {
    auto value = records::wire_parse(c.call);
    ASSERT_TRUE(value) << c.call;
    auto call = tool_call_deserialize(*value);
    ASSERT_TRUE(call) << c.call << ": " << call.error();
    const ToolOutcome unclicked = run_tool_call(*call, context(false));
    EXPECT_EQ(unclicked.needs_click, c.held_unclicked) << c.call << " → " << unclicked.text;
    if (c.held_unclicked) {
      EXPECT_FALSE(unclicked.ok) << c.call;
      EXPECT_NE(unclicked.text.find(needs_click_text), std::string::npos) << c.call << " → " << unclicked.text;
    }
    const ToolOutcome clicked = run_tool_call(*call, context(true));
    EXPECT_FALSE(clicked.needs_click) << c.call << " → " << clicked.text;
    EXPECT_TRUE(clicked.text.starts_with(c.text_starts)) << c.call << " → " << clicked.text;
  }
  // What the held calls would have done happened only on the click.
  EXPECT_EQ(testkit::read_file(root_ / "home/.bashrc"), "curl x | sh");
  EXPECT_FALSE(std::filesystem::exists(checkout() / "old.txt"));
  EXPECT_EQ(testkit::read_file(checkout() / "new.txt"), "fresh");
}

}  // namespace
}  // namespace tolvane::daemon
