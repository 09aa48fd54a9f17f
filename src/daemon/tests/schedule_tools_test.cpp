// The schedule tools over a real schedule.jsonl: modes read in any letter
// case with their exact refusals, only tools the companion may run on its
// own may be scheduled (never a schedule tool), repeating entries with
// their raised interval, first fire and runs; cancels written before the
// entry leaves the list; listings in local time; and kill -9 during
// schedule_at losing no entry that was answered and leaving no cut line.
#include "daemon/schedule_tools.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferenced unchecked, so pass only texts that parse.
UtcTime utc(std::string_view text) { return *parse_rfc3339(text); }

// Each test calls the tools on a store loaded from an empty folder, with a fixed time in place of
// the clock, and checks the answer text, the pending list and often the log. The local zone is
// part of the answers, so it is fixed too. In a POSIX TZ value the sign is what must be added to
// reach UTC, so "IST-5:30" means five and a half hours ahead, shown as +05:30.
class ScheduleTools : public ::testing::Test {
protected:
  // The zone member has already set TZ by the time this runs; tzset makes the C library read it
  // before anything asks for local time.
  void SetUp() override {
    log::install_for_tests({.filter = "off", .to_stderr = false});
    ::tzset();
    store = schedule_load(temp_.path());
    ASSERT_TRUE(store);
  }
  // Destroyed after the zone below is put back, so later tests see theirs.
  struct ZoneReread {
    ~ZoneReread() { ::tzset(); }
  } zone_reread_;
  // India's offset has minutes, so the zone is written out in full.
  testkit::EnvGuard zone_{"TZ", "IST-5:30"};
  testkit::TempDir temp_;
  // The tools take a plain pointer to this store and may also be given null, which they answer
  // with a refusal.
  std::shared_ptr<ScheduleStore> store;
  // Passed to each call, so due times can be checked exactly. It is 15:30 in the fixture's zone.
  const UtcTime now = utc("2026-05-04T10:00:00Z");
};

// Builds a call whose default time is 18:30 at +05:30. The tool is set only when one is given, so
// leaving it out tests a call without a tool, not one with an empty tool.
ScheduleAt at_call(std::string mode, std::optional<std::string> body, std::optional<ToolCall> tool = std::nullopt,
                   std::string at = "2026-05-04T18:30:00+05:30") {
  ScheduleAt call;
  call.at = std::move(at);
  call.mode = std::move(mode);
  call.body = std::move(body);
  if (tool) call.tool = NestedToolCall(std::move(*tool));
  return call;
}

// Two calls that succeed, then a table of refusals, then a store that is missing and one that
// cannot be written.
TEST_F(ScheduleTools, ScheduleAtReadsTheModeAndRefusesWhatItCannotKeep) {
  // The mode is given with a capital, but the answer names it in lower case.
  const ToolOutcome reminder = schedule_at(at_call("Reminder", "tea"), store.get(), false, now);
  ASSERT_TRUE(reminder.ok) << reminder.text;
  ASSERT_EQ(store->pending.size(), 1u);
  const ScheduleEntry& entry = store->pending[0];
  EXPECT_EQ(reminder.text, "scheduled reminder: tea for 2026-05-04 18:30 +05:30 (id=" + entry.id.text() + ")");
  // 18:30 less 5:30 is 13:00 UTC: the entry keeps the instant, while the answer above shows local
  // time.
  EXPECT_EQ(entry.at, utc("2026-05-04T13:00:00Z"));
  EXPECT_FALSE(entry.recurrence);

  ToolCall save = SaveMemory{"note", "drank tea", {}};
  // In tool mode the body is not used: the label comes from the tool call itself. The true passed
  // here is the operator flag checked below.
  const ToolOutcome tool = schedule_at(at_call("TOOL", "ignored", save), store.get(), true, now);
  ASSERT_TRUE(tool.ok) << tool.text;
  const auto& kind = std::get<ScheduleKind::Tool>(store->pending[1].kind.value);
  EXPECT_EQ(kind.tool, save);
  EXPECT_EQ(kind.label, "Save note memory");
  EXPECT_TRUE(store->pending[1].by_operator) << "the flag is the caller's";
  EXPECT_TRUE(tool.text.starts_with("scheduled tool: Save note memory for ")) << tool.text;

  // A call that is valid on its own, used below as the tool inside another one.
  ScheduleAt nested = at_call("reminder", "x");
  // The mode may vary in letter case but is not trimmed, so "reminder " with a space is unknown. A
  // body of blanks counts as none, a body does not stand in for a missing tool, and a time without
  // an offset is refused because it does not name one instant.
  const struct {
    ScheduleAt call;
    std::string text;
  } refusals[] = {
      {at_call("reminder ", "tea"), "schedule_at: unknown mode `reminder ` (use reminder|prompt|tool)"},
      {at_call("PROMPT", " \t "), "schedule_at prompt: body required"},
      {at_call("reminder", std::nullopt), "schedule_at reminder: body required"},
      {at_call("tool", "a body but no tool"), "schedule_at tool: tool required"},
      {at_call("tool", std::nullopt, Shell{"rm -rf ~", std::nullopt}),
       "schedule_at tool: `shell` cannot run from the schedule (only tools the companion may run on its own, and "
       "never a schedule tool)"},
      {at_call("tool", std::nullopt, nested),
       "schedule_at tool: `schedule_at` cannot run from the schedule (only tools the companion may run on its own, "
       "and never a schedule tool)"},
      {at_call("tool", std::nullopt, CancelSchedule{"x"}),
       "schedule_at tool: `cancel_schedule` cannot run from the schedule (only tools the companion may run on its "
       "own, and never a schedule tool)"},
      {at_call("reminder", "tea", std::nullopt, "2026-05-04T18:30:00"),
       "schedule_at: bad `at` (need RFC-3339 like 2026-05-04T18:30:00-07:00): `2026-05-04T18:30:00` is not an RFC "
       "3339 date-time with an offset between the years 1677 and 2262"},
  };
  for (const auto& row : refusals) {
    const ToolOutcome outcome = schedule_at(row.call, store.get(), false, now);
    EXPECT_FALSE(outcome.ok) << row.text;
    EXPECT_EQ(outcome.text, row.text);
  }
  EXPECT_EQ(store->pending.size(), 2u) << "a refusal adds nothing";
  EXPECT_EQ(schedule_at(at_call("reminder", "tea"), nullptr, false, now).text, "schedule store unavailable");

  // The folder does not exist, so the append fails after the call itself has passed its checks.
  store->path = temp_.path() / "gone" / "schedule.jsonl";
  const ToolOutcome unwritten = schedule_at(at_call("reminder", "tea"), store.get(), false, now);
  EXPECT_FALSE(unwritten.ok);
  EXPECT_TRUE(unwritten.text.starts_with("schedule_at write failed: ")) << unwritten.text;
  // The entry that could not be written did not become pending.
  EXPECT_EQ(store->pending.size(), 2u);
}

// Runs three good calls from a table, then one call whose faults are put right one at a time.
TEST_F(ScheduleTools, ScheduleEveryRaisesTheIntervalAndCountsTheFirstRun) {
  struct Row {
    std::uint64_t interval;
    // Seconds until the first fire; when unset, the stored interval is used.
    std::optional<std::uint64_t> first_after;
    std::optional<std::uint32_t> max_runs;
    std::optional<std::string> until;
    UtcTime first;
    std::uint64_t stored_interval;
    // Runs left after the first one, not the total that was asked for.
    std::optional<std::uint32_t> runs_remaining;
    std::string tail;  // of the answer, after the id
  };
  // Row one asks for 1 second and gets 5; the first fire follows the raised interval, and of 3
  // runs the first is already counted, leaving 2. Row two asks for a first fire after 0 seconds
  // and gets 1; max_runs 0 stays 0 instead of wrapping round, and midnight at +02:00 becomes 22:00
  // UTC the day before. Row three has a first fire of its own, sooner than its interval, and no
  // limits.
  const Row rows[] = {
      {1, std::nullopt, 3, std::nullopt, now + 5s, 5, 2, ", max_runs=Some(3), until=None)"},
      {60, 0, 0, "2026-05-05T00:00:00+02:00", now + 1s, 60, 0, ", max_runs=Some(0), until=Some(2026-05-04T22:00:00Z))"},
      {600, 30, std::nullopt, std::nullopt, now + 30s, 600, std::nullopt, ", max_runs=None, until=None)"},
  };
  for (const Row& row : rows) {
    ScheduleEvery call;
    call.interval_secs = row.interval;
    call.mode = "prompt";
    call.body = "stretch";
    call.first_after_secs = row.first_after;
    call.max_runs = row.max_runs;
    call.until = row.until;
    const ToolOutcome outcome = schedule_every(call, store.get(), false, now);
    // Must stop here on failure, since back() would otherwise give the entry of an earlier row.
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const ScheduleEntry& entry = store->pending.back();
    EXPECT_EQ(entry.at, row.first);
    ASSERT_TRUE(entry.recurrence);
    EXPECT_EQ(entry.recurrence->interval_secs, row.stored_interval);
    EXPECT_EQ(entry.recurrence->runs_remaining, row.runs_remaining);
    // The local time comes from the same function the tool may use, so this pins the wording; the
    // listing test pins how a time looks.
    EXPECT_EQ(outcome.text, fmt::format("scheduled prompt: stretch every {}s (first fire {}, id={}{}", row.stored_interval,
                                        schedule_local_time(row.first), entry.id.text(), row.tail));
  }

  ScheduleEvery bad;
  bad.interval_secs = 60;
  bad.mode = "reminder";
  bad.body = "x";
  bad.until = "tomorrow";
  EXPECT_EQ(schedule_every(bad, store.get(), false, now).text,
            "schedule_every: bad `until`: `tomorrow` is not an RFC 3339 date-time with an offset between the years "
            "1677 and 2262");
  bad.until.reset();
  // About 1.26e13 seconds, which fits in 64 bits; as nanoseconds it is about 1.26e22, past the
  // 9.2e18 a signed 64-bit count holds. The call must refuse it, not wrap round to some nearer
  // date.
  bad.first_after_secs = 400'000ull * 365 * 24 * 3600;  // far beyond what a time can hold
  const ToolOutcome far = schedule_every(bad, store.get(), false, now);
  EXPECT_FALSE(far.ok);
  EXPECT_EQ(far.text, "schedule_every: the first fire lies beyond the times a schedule can keep (after 2262)");
  bad.first_after_secs.reset();
  bad.mode = "tool";
  EXPECT_EQ(schedule_every(bad, store.get(), false, now).text, "schedule_every tool: tool required");
  // The three good rows and nothing from the refused calls.
  EXPECT_EQ(store->pending.size(), 3u);
}

// Follows one entry through a cancel that cannot be written, one that succeeds and a repeat, then
// reads the log again.
TEST_F(ScheduleTools, CancelWritesItsLineBeforeTheEntryLeaves) {
  ASSERT_TRUE(schedule_at(at_call("reminder", "a"), store.get(), false, now).ok);
  ASSERT_TRUE(schedule_at(at_call("reminder", "b"), store.get(), false, now).ok);
  const std::string id = store->pending[0].id.text();
  // Well-formed but not in the store, which gets a different answer from text that is not an id at
  // all.
  const std::string other = "aaaaaaaa-0000-4000-8000-000000000009";
  EXPECT_EQ(cancel_schedule({other}, store.get(), now).text, "no live entry with id " + other);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(cancel_schedule({"not-an-id"}, store.get(), now).text.rfind("cancel_schedule: bad id: ", 0), 0u);

  const fs::path log_path = store->path;
  store->path = temp_.path() / "gone" / "schedule.jsonl";
  // With the write failing, the entry has to stay: dropped from memory alone, it would come back
  // at the next load.
  const ToolOutcome unwritten = cancel_schedule({id}, store.get(), now);
  EXPECT_FALSE(unwritten.ok);
  EXPECT_TRUE(unwritten.text.starts_with("cancel_schedule write failed: ")) << unwritten.text;
  EXPECT_EQ(store->pending.size(), 2u) << "memory and file still agree";

  store->path = log_path;
  // The same id in capitals. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  const std::string upper = [&] {
    std::string text = id;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  const ToolOutcome canceled = cancel_schedule({upper}, store.get(), now);
  EXPECT_TRUE(canceled.ok);
  // The answer gives the id in its usual lower-case form, not as it was typed.
  EXPECT_EQ(canceled.text, "canceled " + id);
  const ToolOutcome again = cancel_schedule({id}, store.get(), now);
  // Cancelling an entry that is already gone counts as success, so a repeated call does no harm.
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.text, "no live entry with id " + id);
  auto reloaded = schedule_load(temp_.path());
  ASSERT_TRUE(reloaded);
  // The cancel reached the log: a fresh load retires "a" and still finds "b".
  ASSERT_EQ(reloaded->pending.size(), 1u);
  EXPECT_EQ(reloaded->pending[0].kind, (ScheduleKind{ScheduleKind::Reminder{"b"}}));
}

TEST_F(ScheduleTools, ListingsShowLocalTimesEarliestFirst) {
  EXPECT_EQ(list_schedule(store.get()).text, "schedule: (empty)");
  EXPECT_EQ(list_schedule(nullptr).text, "schedule store unavailable");
  // 21:00 UTC is 02:30 the next day in the fixture's zone. It is scheduled first but due last, so
  // the listing cannot simply follow the order of adding.
  ScheduleAt later = at_call("prompt", "check the build", std::nullopt, "2026-05-04T21:00:00Z");
  later.note = "from the standup";
  ASSERT_TRUE(schedule_at(later, store.get(), false, now).ok);
  // 12:00:00.250 UTC shows as 17:30; the listing drops seconds and fraction.
  ASSERT_TRUE(schedule_at(at_call("tool", std::nullopt, Now{}, "2026-05-04T12:00:00.250Z"), store.get(), false, now).ok);
  // Due at the very same instant as the tool entry, so it must be listed after it, in the order of
  // adding.
  ASSERT_TRUE(schedule_at(at_call("reminder", "tie", std::nullopt, "2026-05-04T12:00:00.250Z"), store.get(), false, now).ok);
  // Kept in the order of adding: 0 is the prompt, 1 the tool, 2 the tie. The listing below
  // therefore reads 1, 2, 0.
  const auto& pending = store->pending;
  EXPECT_EQ(list_schedule(store.get()).text,
            "schedule (3 live):\n"
            "- [2026-05-04 17:30 +05:30] tool: Time check (id=" + pending[1].id.text() + ")\n"
            "- [2026-05-04 17:30 +05:30] reminder: tie (id=" + pending[2].id.text() + ")\n"
            "- [2026-05-05 02:30 +05:30] prompt: check the build — from the standup (id=" + pending[0].id.text() + ")");
  EXPECT_NE(testkit::read_file(store->path).find("\"at\":\"2026-05-04T12:00:00.250Z\""), std::string::npos)
      << "the log keeps UTC";
}

// The child schedules over and over and sends the parent each id it was
// answered for; killed at whatever moment, the log holds every one of them.
// The kill may cut the line being written (a write crossing a page of the
// file stops between pages): only that line is lost, and the next round's
// lines start on a line of their own.
TEST_F(ScheduleTools, KillNineDuringScheduleAtLosesNoEntryAndACutLineCostsOnlyItself) {
  // Kept across the rounds, so a later kill must not cost an entry from an earlier round either.
  std::set<std::string> answered;
  // Each round forks a child that inherits the parent's store and appends to the same log, which
  // grows from round to round. The parent's own pending list stays empty; its checks go by the
  // file.
  for (int round = 0; round < 4; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves this block only by _exit or the kill, so it does not go on into the
    // parent's checks or run the fixture's destructors.
    if (child == 0) {
      ::close(pipe_ends[0]);
      for (int n = 0;; ++n) {
        // The 200 dots make each record long, so writes cross the border of a page often.
        const ToolOutcome outcome =
            schedule_at(at_call("reminder", "drink water " + std::to_string(n) + std::string(200, '.')), store.get(), false, now);
        if (!outcome.ok) ::_exit(3);
        // Sent only after schedule_at has answered, so any id the parent reads belongs to an entry
        // that was already reported as scheduled.
        const auto id = store->pending.back().id.bytes;
        // Sixteen bytes are far below PIPE_BUF, so the kill cannot leave part of an id in the
        // pipe.
        if (::write(pipe_ends[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(4);
      }
    }
    ::close(pipe_ends[1]);
    std::array<std::uint8_t, 16> id{};
    std::size_t seen = 0;
    // 40, 70, 100 and 130 ids, so the kills fall at different lengths of the log.
    const std::size_t enough = 40 + 30u * static_cast<std::size_t>(round);
    auto take = [&] {
      // A read that gives fewer than 16 bytes, as at the end of the pipe, ends the loops below.
      if (::read(pipe_ends[0], id.data(), id.size()) != static_cast<ssize_t>(id.size())) return false;
      Uuid uuid;
      uuid.bytes = id;
      answered.insert(uuid.text());
      ++seen;
      return true;
    };
    while (seen < enough && take()) {
    }
    ::kill(child, SIGKILL);
    // Ids sent before the kill can still lie in the pipe and count as answered. The parent has
    // closed its own write end, so the read reports the end once the child is gone.
    while (take()) {
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended through _exit(3) or _exit(4) had a failed call or pipe write, and the
    // round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;

    // Counted from the raw text before the reload, so the numbers do not rest on the load that is
    // being checked.
    const std::string text = testkit::read_file(store->path);
    std::size_t lines = 0, cut = 0;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      const std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      if (log_entry_from_str(line)) {
        ++lines;
      } else {
        // The expected opening is shortened to the length of the line, so a stub of five
        // characters is compared with the first five. A longer stub must match the opening in
        // full.
        EXPECT_TRUE(line.starts_with(std::string_view(R"({"op":"add","entry":{"id":")").substr(0, line.size())))
            << "not a cut line: " << line;
        ++cut;
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
    // Stubs from earlier rounds stay in the file, so the limit grows with the rounds: one after
    // the first, four after the last.
    EXPECT_LE(cut, static_cast<std::size_t>(round) + 1) << "at most one cut line a kill";
    auto reloaded = schedule_load(temp_.path());
    ASSERT_TRUE(reloaded);
    std::set<std::string> kept;
    for (const ScheduleEntry& entry : reloaded->pending) kept.insert(entry.id.text());
    // Kept may hold more than answered: a kill between the log write and the pipe write leaves an
    // entry that the parent was not told about.
    for (const std::string& answered_id : answered) EXPECT_TRUE(kept.contains(answered_id)) << answered_id;
    // Each readable line gives one entry with an id of its own, so the load neither drops nor
    // repeats any.
    EXPECT_EQ(kept.size(), lines);
  }
}

}  // namespace
}  // namespace tolvane::daemon
