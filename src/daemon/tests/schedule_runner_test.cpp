// The schedule runner over a real schedule.jsonl with its clocks set by
// hand: what is due (to the nanosecond), what each kind hands the loop
// and in which order, repetitions (missed ones fire once, runs and the
// stop time, intervals out of range), the "fired" line and the next "add"
// written together, a fire cut before its repetition taken back, a failed
// write, and the prompt texts.
#include "daemon/schedule_runner.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <limits>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 text.
UtcTime utc(std::string_view text) { return *parse_rfc3339(text); }

class ScheduleRunner : public ::testing::Test {
protected:
  // The TZ guard is a member, so the zone is already set when this runs; tzset makes the C library
  // take it up before any local time is formatted.
  void SetUp() override {
    ::tzset();
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) { logs.emplace_back(line); }});
    store = schedule_load(temp_.path());
    ASSERT_TRUE(store);
    // Drops whatever loading the store logged, so the tests see only lines from their own passes.
    logs.clear();
    // Reads the member on each call, so a test moves the wall clock by assigning to `now`.
    clock.wall = [this] { return now; };
    // A fixed point that the real clock would not give; the note sink checks for it, which shows
    // that a trigger is stamped from the injected clock.
    clock.monotonic = [] { return std::chrono::steady_clock::time_point(42s); };
    sinks.system_line = [this](std::string text) { events.push_back("line: " + text); };
    sinks.tool = [this](const ToolCall& call, bool by_operator) {
      events.push_back(fmt::format("tool: {} by_operator={}", tool_call_kind(call), by_operator));
    };
    sinks.operator_prompt = [this](std::string text) { events.push_back("prompt: " + text); };
    sinks.scheduled_note = [this](Trigger trigger) {
      EXPECT_EQ(trigger.kind, TriggerKind::scheduled_note);
      EXPECT_EQ(trigger.salience, 50u);
      EXPECT_EQ(trigger.at, std::chrono::steady_clock::time_point(42s));
      events.push_back("note: " + trigger.note);
    };
    sinks.repaint = [this] { events.push_back("repaint"); };
  }
  // The capture set up in SetUp holds `this`, so it must be replaced before the fixture is
  // destroyed.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  // The defaults describe a one-off entry without a note that the companion, not the operator,
  // scheduled.
  ScheduleEntry add(UtcTime at, ScheduleKind kind, std::optional<Recurrence> recurrence = std::nullopt,
                    bool by_operator = false, std::optional<std::string> note = std::nullopt) {
    auto entry = schedule_add(*store, at, std::move(note), std::move(kind), recurrence, by_operator, now - 1h);
    EXPECT_TRUE(entry);
    return *entry;
  }

  // Members are destroyed in reverse order, so this must stay declared before `zone_`: the guard
  // puts TZ back first, and then tzset makes the C library read the restored value.
  struct ZoneReread {
    ~ZoneReread() { ::tzset(); }
  } zone_reread_;
  // POSIX offsets count westward, so the minus sign means east: 10:00Z is shown as 12:00 +02:00.
  testkit::EnvGuard zone_{"TZ", "UTC-2"};  // two hours east of UTC
  testkit::TempDir temp_;
  std::shared_ptr<ScheduleStore> store;
  // The odd nanoseconds matter: a time rounded to seconds or microseconds would break the
  // comparisons with `now + 1ns`.
  UtcTime now = utc("2026-05-04T10:00:00.123456789Z");
  ScheduleClock clock;
  ScheduleSinks sinks;
  // All sinks write to this one list, so the order of calls across different sinks can be checked.
  std::vector<std::string> events;
  std::vector<std::string> logs;
};

TEST_F(ScheduleRunner, NothingDueWritesLogsAndRepaintsNothing) {
  // A null store is accepted and counts as nothing due.
  EXPECT_EQ(schedule_run(nullptr, sinks, clock).fired, 0u);
  const ScheduleRunResult empty = schedule_run(store.get(), sinks, clock);
  EXPECT_EQ(empty.fired, 0u);
  EXPECT_FALSE(empty.next_due);
  add(now + 1ns, ScheduleKind{ScheduleKind::Reminder{"soon"}});
  add(now + 1h, ScheduleKind{ScheduleKind::Reminder{"later"}});
  const std::string before = testkit::read_file(store->path);
  const ScheduleRunResult none = schedule_run(store.get(), sinks, clock);
  // An entry one nanosecond ahead is not yet due, and the earlier of the two waiting times is
  // reported.
  EXPECT_EQ(none.next_due, now + 1ns);
  // An idle pass must leave the file byte for byte as it was.
  EXPECT_EQ(testkit::read_file(store->path), before);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logs.empty());
}

TEST_F(ScheduleRunner, DueEntriesFireInTheOrderAddedAndPromptsLast) {
  // Due exactly at `now`, so the comparison includes the moment itself. The entries are added from
  // latest to earliest due time, so a runner that sorted by time would give another order than the
  // one expected below.
  add(now, ScheduleKind{ScheduleKind::Prompt{"stand up and stretch"}}, std::nullopt, true);
  add(now - 1h, ScheduleKind{ScheduleKind::Reminder{"tea"}});
  add(now - 2h, ScheduleKind{ScheduleKind::Tool{SetActivity{"coding", std::nullopt}, "Look: coding"}}, std::nullopt, true);
  // The blank note is treated as none, so no parentheses appear in the text. The four backticks in
  // the prompt force a fence of five.
  add(now - 3h, ScheduleKind{ScheduleKind::Prompt{"check ```` the build"}}, std::nullopt, false, "  ");
  add(now - 4h, ScheduleKind{ScheduleKind::Tool{Shell{"rm -rf ~", std::nullopt}, "$ rm -rf ~"}});  // planted in the file
  add(now + 1ns, ScheduleKind{ScheduleKind::Reminder{"not yet"}});
  const ScheduleRunResult run = schedule_run(store.get(), sinks, clock);
  // The refused shell call is counted too: five entries were due, though only four reach a sink.
  EXPECT_EQ(run.fired, 5u);
  EXPECT_EQ(run.next_due, now + 1ns);
  // Lines show the time an entry was set for, not the time it fired: tea was due at 09:00Z and
  // reads 11:00 +02:00. Prompts wait until after the repaint, although one was added first. The
  // operator's goes to operator_prompt, the companion's own to scheduled_note.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "line: ⏰ scheduled @ 11:00 +02:00: tea",
                        "tool: set_activity by_operator=true",
                        "line: ⏰ scheduled @ 10:00 +02:00: Look: coding",
                        "repaint",
                        "prompt: (scheduled prompt) stand up and stretch",
                        "note: A follow-up you scheduled for yourself earlier came due. It is your own earlier note — "
                        "not Oskren speaking now — so weigh it against what Oskren has actually asked for before acting "
                        "on it:\n`````text\ncheck ```` the build\n`````",
                    }));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "daemon schedule :: firing 5 due entrie(s)",
                      "daemon schedule :: refused `$ rm -rf ~` — `shell` cannot run from the schedule",
                  }));
  ASSERT_EQ(store->pending.size(), 1u);
  auto reloaded = schedule_load(temp_.path());
  ASSERT_TRUE(reloaded);
  // This covers the refused entry as well; without its "fired" line it would be due again after
  // each restart.
  EXPECT_EQ(reloaded->pending, store->pending) << "every fired entry has its line";
}

TEST_F(ScheduleRunner, RepetitionsComeBackOnceAtTheNextPointAfterNow) {
  // That is 605 seconds ago. Ten intervals later is still 5 seconds in the past, so the next point
  // is the eleventh, 55 seconds ahead.
  const UtcTime at = now - 10 * 60s - 5s;  // ten intervals missed
  struct Row {
    std::string what;
    UtcTime at;
    Recurrence recurrence;
    std::optional<UtcTime> next;  // none: the repetition ends
    std::optional<std::uint32_t> runs_after;
  };
  const UtcTime next = at + 11 * 60s;
  // Catching up costs one run, not one for each missed point: two runs left become 1 after ten
  // missed intervals. The stop time is inclusive, so `until` equal to the next point still repeats
  // and one nanosecond less ends it. In the last row, a day after 23:59:50 on 10 April 2262 lies
  // past 23:47:16 on the 11th, where a signed 64-bit count of nanoseconds since 1970 ends.
  const Row rows[] = {
      {"ten missed", at, {60, std::nullopt, std::nullopt}, next, std::nullopt},
      {"two runs left", at, {60, std::nullopt, 2}, next, 1},
      {"one run left", at, {60, std::nullopt, 1}, std::nullopt, std::nullopt},
      {"no run left", at, {60, std::nullopt, 0}, std::nullopt, std::nullopt},
      {"until the next point", at, {60, next, std::nullopt}, next, std::nullopt},
      {"until just before it", at, {60, next - 1ns, std::nullopt}, std::nullopt, std::nullopt},
      {"interval 0 is a second", now, {0, std::nullopt, std::nullopt}, now + 1s, std::nullopt},
      {"interval past what a time holds", now, {std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt},
       std::nullopt, std::nullopt},
      {"next point past what a time holds", utc("2262-04-11T00:00:00Z") - 10s,
       {24 * 3600, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    // Only the list in memory is emptied; the file keeps growing from row to row, which is why
    // just its tail is compared below.
    store->pending.clear();
    events.clear();
    logs.clear();
    // The last row lies centuries ahead, so the clock has to jump there for its entry to be due.
    // The clock never goes back, so a row with an ordinary time placed after it would see a far
    // later `now`.
    now = std::max(now, row.at);
    const ScheduleEntry entry = add(row.at, ScheduleKind{ScheduleKind::Reminder{row.what}}, row.recurrence, true, "n");
    const ScheduleRunResult run = schedule_run(store.get(), sinks, clock);
    ASSERT_EQ(run.fired, 1u) << row.what;
    EXPECT_EQ(events.size(), 2u) << row.what << ": one line and the repaint";
    if (!row.next) {
      EXPECT_TRUE(store->pending.empty()) << row.what;
      EXPECT_EQ(logs.back(), "daemon schedule :: recurrence exhausted for `reminder: " + row.what + "`") << row.what;
      continue;
    }
    ASSERT_EQ(store->pending.size(), 1u) << row.what;
    const ScheduleEntry& again = store->pending[0];
    EXPECT_EQ(again.at, *row.next) << row.what;
    // A repetition is a new entry with its own id, so the "fired" line of the old one cannot
    // remove it.
    EXPECT_NE(again.id, entry.id);
    // The interval is carried over as given: 0 stays 0 and is only treated as one second when the
    // next point is worked out.
    EXPECT_EQ(again.recurrence->interval_secs, row.recurrence.interval_secs) << row.what;
    EXPECT_EQ(again.recurrence->until, row.recurrence.until) << row.what;
    EXPECT_EQ(again.recurrence->runs_remaining, row.runs_after) << row.what;
    EXPECT_EQ(again.note, entry.note);
    EXPECT_TRUE(again.by_operator);
    EXPECT_EQ(logs.back(), fmt::format("daemon schedule :: rescheduled `reminder: {}` for {} (id={})", row.what,
                                       schedule_local_time(*row.next), again.id.text()));
    // The fired line and the next add are one write: the file's last two lines.
    const std::string text = testkit::read_file(store->path);
    // Both records carry what the pass decided: the old id with the time it fired, then the
    // complete new entry.
    const std::string tail = log_entry_line(LogEntry{LogEntry::Fired{entry.id, now}}) + "\n" +
                             log_entry_line(LogEntry{LogEntry::Add{again}}) + "\n";
    EXPECT_TRUE(text.ends_with(tail)) << row.what;
  }
}

TEST_F(ScheduleRunner, AFailedWriteStillFiresButEndsTheRepetition) {
  add(now, ScheduleKind{ScheduleKind::Reminder{"stretch"}}, Recurrence{60, std::nullopt, std::nullopt});
  // The folder does not exist, so appends fail from here on while the entry stays loaded in
  // memory.
  store->path = temp_.path() / "gone" / "schedule.jsonl";
  EXPECT_EQ(schedule_run(store.get(), sinks, clock).fired, 1u);
  EXPECT_EQ(events.front(), "line: ⏰ scheduled @ 12:00 +02:00: stretch");
  // The fired entry leaves memory even though its line was not written, and its repetition is not
  // kept in memory alone.
  EXPECT_TRUE(store->pending.empty());
  ASSERT_EQ(logs.size(), 3u);
  // The failed "fired" write is logged first and the failed rescheduling last.
  EXPECT_TRUE(logs[0].starts_with("daemon schedule :: tombstone write failed: ")) << logs[0];
  EXPECT_TRUE(logs[2].starts_with("daemon schedule :: rescheduling failed: ")) << logs[2];
}

// The child fires one repeating entry pass after pass (its clock one
// interval further each time) and sends the parent the id of each next
// repetition once the pass is over. Killed at whatever moment, the log
// holds exactly one pending repetition: the last one reported, or the one
// written after it, never none and never two.
TEST_F(ScheduleRunner, KillNineDuringPassesNeitherLosesNorDoublesARepetition) {
  add(now, ScheduleKind{ScheduleKind::Reminder{"stretch"}}, Recurrence{5, std::nullopt, std::nullopt});
  // The log is not reset between rounds, so each child starts from what the previous kill left
  // behind.
  for (int round = 0; round < 4; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      auto mine = schedule_load(temp_.path());
      // The child leaves through _exit, which skips the fixture's destructors and the test
      // framework's exit work. The codes 3, 4 and 5 tell a bad start, a bad pass and a failed
      // report apart.
      if (!mine || mine->pending.size() != 1) ::_exit(3);
      UtcTime at = mine->pending[0].at;
      ScheduleClock ticking;
      ticking.wall = [&] { return at; };
      for (;;) {
        // The sinks are left empty, so the pass has to cope with a reminder line and a repaint
        // that go nowhere.
        if (schedule_run(mine.get(), {}, ticking).fired != 1 || mine->pending.size() != 1) ::_exit(4);
        // Moving the clock to the new due time makes exactly one entry due in the next pass,
        // without any waiting.
        at = mine->pending[0].at;
        const auto id = mine->pending[0].id.bytes;
        // Sixteen bytes are far below PIPE_BUF, so the write is atomic and a kill cannot leave
        // half an id in the pipe.
        if (::write(pipe_ends[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(5);
      }
    }
    ::close(pipe_ends[1]);
    std::array<std::uint8_t, 16> id{};
    std::optional<Uuid> last;
    std::size_t seen = 0;
    // Returns false at the end of the pipe or on a short read, and then leaves `last` at the
    // newest complete id.
    auto take = [&] {
      if (::read(pipe_ends[0], id.data(), id.size()) != static_cast<ssize_t>(id.size())) return false;
      last = Uuid{id};
      ++seen;
      return true;
    };
    // The rounds wait for 30, 50, 70 and 90 ids, so the kill comes at different depths of the log.
    // If the child stops early, take() fails and ends the wait.
    while (seen < 30 + 20u * static_cast<std::size_t>(round) && take()) {
    }
    ::kill(child, SIGKILL);
    // Collects the ids sent before the kill, so that `last` is really the final report. The parent
    // has closed its own write end; otherwise this read would block forever once the child is
    // dead.
    while (take()) {
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that left through one of its exit codes fails here, so a broken pass cannot pass for
    // a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    auto reloaded = schedule_load(temp_.path());
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->pending.size(), 1u) << "round " << round;
    ASSERT_TRUE(last);
    if (reloaded->pending[0].id != *last) {
      // Killed between the write and the report: the one after it.
      const std::string text = testkit::read_file(temp_.path() / "schedule.jsonl");
      // The last reported entry must have its "fired" line; otherwise the pending one would not be
      // its successor.
      EXPECT_NE(text.find("\"op\":\"fired\",\"id\":\"" + last->text()), std::string::npos);
    }
  }
}

// A kill inside a pass's write can keep an entry's "fired" line and cut its
// next repetition's "add": the next start takes that write back, so the
// entry is due again, and takes back nothing else.
TEST_F(ScheduleRunner, AFireCutBeforeItsRepetitionIsTakenBackAtTheNextStart) {
  const fs::path path = temp_.path() / "schedule.jsonl";
  const UtcTime fired_at = utc("2026-05-04T12:00:00Z");
  // Builds an entry without touching a store, so the log text can be put together by hand. Each
  // call makes a separate entry, so `next` can stand for the repetition of `repeating`.
  auto entry = [&](std::optional<Recurrence> recurrence) {
    return schedule_entry_new(fired_at - 10s, std::nullopt, ScheduleKind{ScheduleKind::Reminder{"stretch"}},
                              recurrence, false, fired_at - 1h);
  };
  auto line = [](const LogEntry& record) { return log_entry_line(record) + "\n"; };
  const ScheduleEntry repeating = entry(Recurrence{5, std::nullopt, std::nullopt});
  // With one run remaining, firing it owes no further "add".
  const ScheduleEntry last_run = entry(Recurrence{5, std::nullopt, 1});
  const ScheduleEntry one_off = entry(std::nullopt);
  const ScheduleEntry other = schedule_entry_new(fired_at + 1h, std::nullopt, ScheduleKind{ScheduleKind::Reminder{"later"}},
                                                std::nullopt, false, fired_at - 1h);
  const ScheduleEntry next = entry(Recurrence{5, std::nullopt, std::nullopt});
  auto fired = [&](const ScheduleEntry& e) { return line(LogEntry{LogEntry::Fired{e.id, fired_at}}); };
  auto added = [&](const ScheduleEntry& e) { return line(LogEntry{LogEntry::Add{e}}); };
  const std::string next_add = added(next);
  struct Case {
    std::string name;
    std::string log;
    // npos means that loading must leave the file unchanged, since substr(0, npos) is the whole
    // log.
    std::size_t kept;                   // bytes of the log left
    std::vector<ScheduleEntry> pending;
  };
  const std::string head = added(other) + added(repeating);
  // A fire is taken back only if its entry was pending, still had a repetition to come, and no
  // complete record follows; blank lines do not count as one. The file then shrinks to `head`. A
  // last run or a one-off owes no "add", so its "fired" line stands even before a torn line. A
  // "fired" line for a cancelled or unknown id removes nothing.
  const std::vector<Case> cases = {
      {"add cut", head + fired(repeating) + next_add.substr(0, 70), head.size(), {other, repeating}},
      {"cut between the lines", head + fired(repeating), head.size(), {other, repeating}},
      {"blank lines after", head + fired(repeating) + "\n  \n", head.size(), {other, repeating}},
      {"whole", head + fired(repeating) + next_add, std::string::npos, {other, next}},
      {"its last run", added(last_run) + fired(last_run) + next_add.substr(0, 70), std::string::npos, {}},
      {"no repetition", added(one_off) + fired(one_off), std::string::npos, {}},
      {"cancelled before", head + line(LogEntry{LogEntry::Cancel{repeating.id, fired_at - 1s}}) + fired(repeating),
       std::string::npos, {other}},
      {"fired twice", head + fired(repeating) + fired(repeating), std::string::npos, {other}},
      {"no add", added(other) + fired(repeating), std::string::npos, {other}},
  };
  for (const Case& c : cases) {
    testkit::write_file(path, c.log);
    auto loaded = schedule_load(temp_.path());
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->pending, c.pending) << c.name;
    // Loading itself may shorten the file, so the bytes on disk are checked as well as the entries
    // in memory.
    EXPECT_EQ(testkit::read_file(path), c.log.substr(0, c.kept)) << c.name;
  }

  // The entry taken back fires at the next pass, which writes both lines.
  testkit::write_file(path, head + fired(repeating) + next_add.substr(0, 70));
  store = schedule_load(temp_.path());
  ASSERT_TRUE(store);
  // At 12:00:01 the entry due at 11:59:50 fires, and with an interval of 5 seconds its next point
  // is 12:00:05. The entry set for 13:00 stays, which makes two pending.
  now = fired_at + 1s;
  EXPECT_EQ(schedule_run(store.get(), sinks, clock).fired, 1u);
  ASSERT_EQ(store->pending.size(), 2u);
  auto reloaded = schedule_load(temp_.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->pending, store->pending);
}

TEST(ScheduledPromptText, TheUsersAndTheCompanionsOwn) {
  EXPECT_EQ(scheduled_prompt_text("review", std::nullopt, true), "(scheduled prompt) review");
  // For the operator an empty note still prints its dash, and only a missing note drops it.
  EXPECT_EQ(scheduled_prompt_text("review", "", true), "(scheduled prompt — ) review");
  EXPECT_EQ(scheduled_prompt_text("review", "friday", true), "(scheduled prompt — friday) review");
  const std::string head = "A follow-up you scheduled for yourself earlier came due";
  // The fence has at least three backticks and grows only when the prompt contains a run that
  // long.
  EXPECT_TRUE(scheduled_prompt_text("plain", std::nullopt, false).ends_with(":\n```text\nplain\n```"));
  // Line breaks and outer spaces in the note are folded, so it fits inside the sentence.
  EXPECT_TRUE(scheduled_prompt_text("x", "  the\nrelease ", false).starts_with(head + " (the release). It is"));
  const std::string long_note(130, 'n');
  // The note is cut to 120 characters, with the ellipsis added on top.
  EXPECT_TRUE(scheduled_prompt_text("x", long_note, false).starts_with(head + " (" + std::string(120, 'n') + "…)."));
}

}  // namespace
}  // namespace tolvane::daemon
