/*
 * Checks the text that small built-in tools give back, comparing whole strings where the wording
 * is fixed and fragments where the gate adds its own. The clock test formats fixed instants under
 * several zones; since TZ belongs to the whole process, a scoped guard sets it for one case and
 * puts it back before the next. The other tests call the tool functions directly, with a null
 * gate, a gate without a model, or a call that was never routed.
 */
#include "daemon/toolbelt.hpp"

#include "daemon/gate.hpp"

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
    // The old value is copied at once, because setenv may invalidate the pointer getenv returned.
    // An unset TZ stays nullopt, so the destructor unsets it again rather than leaving it empty.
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
  // POSIX zones count west as positive, so "XXX-1" is an hour ahead of UTC: 08:05 becomes 09:05.
  // In the last row 08:05:07 less 9h is 23:05:07 on March 1, and less 3:30 is 19:35:07, still
  // Sunday. Milliseconds show only when they aren't zero, and the unix line drops them.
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
  // The command is blank here too, yet the missing gate is what gets reported.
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
  // The path holds a quote, a backslash and a line feed, and each must come back escaped so the
  // message stays on one line.
  open.path = "a \"b\"\\c\n";
  EXPECT_EQ(dispatch_lost(ToolCall{open}).text,
            "open_tab dispatch lost: path=Some(\"a \\\"b\\\"\\\\c\\n\") was not routed to the host app");
  EXPECT_FALSE(dispatch_lost(ToolCall{OpenTab{}}).ok);
}

}  // namespace
}  // namespace tolvane::daemon
