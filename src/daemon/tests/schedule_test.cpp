// The schedule read back from a real schedule.jsonl: cancelled and fired
// entries are retired wherever their line stands, a cut line is logged once
// and skipped, times with any offset read as UTC and are written back with
// "Z", records write their exact line and read back the same, lines are
// appended whole, on a line of their own after a cut one, and never
// through a planted link, and a file that cannot be read disables the
// schedule for the run.
#include "daemon/schedule.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sys/stat.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parsed value is dereferenced unchecked, so pass only literals known to be well-formed ids.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// Same rule as for uuid(): a text that does not parse as RFC 3339 must not come in here. Any
// offset is folded into the UTC value.
UtcTime utc(std::string_view text) { return *parse_rfc3339(text); }

// Each test gets its own empty folder and its own list of captured log lines. Most tests drive the
// same loop: write records through the log functions, or plant a file by hand, then call
// schedule_load on the folder and compare the pending entries and the lines logged on the way.
class Schedule : public ::testing::Test {
protected:
  void SetUp() override {
    // The filter has to let info through, because the tests also check the "loaded N pending
    // entries" line. The capture holds a pointer to this fixture, so it must not outlive it.
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); }});
  }
  // Installing a logger without a capture replaces the one that points at this fixture before the
  // fixture is destroyed.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  testkit::TempDir temp_;
  // Lines in the order they were logged. Some tests check the exact count, so an extra info line
  // from the load makes them fail.
  std::vector<std::string> lines;
};

// Checks the load against a file that was written by hand, then writes two of the loaded entries
// back out and compares the exact text.
TEST_F(Schedule, TheFixtureLoadsThePendingEntriesInFileOrder) {
  // The load takes the folder and looks for schedule.jsonl inside it, so the copy must have that
  // name. Working on a copy keeps the golden file as it is.
  fs::copy_file(testkit::source_file("src/daemon/tests/golden/schedule.jsonl"), temp_.path() / "schedule.jsonl");
  auto store = schedule_load(temp_.path());
  ASSERT_TRUE(store);
  // b fired (its line stands before its add), d's line is cut, e was
  // never added; f was added twice and is pending twice.
  ASSERT_EQ(store->pending.size(), 4u);
  // This and c below are references into pending, so nothing in this test may change the list
  // while they are in use.
  const ScheduleEntry& a = store->pending[0];
  EXPECT_EQ(a.id, uuid("aaaaaaaa-0000-4000-8000-000000000001"));
  EXPECT_EQ(a.at, utc("2026-05-05T01:30:00Z"));
  EXPECT_EQ(a.kind, ScheduleKind{ScheduleKind::Reminder{"stretch"}});
  EXPECT_FALSE(a.by_operator);
  EXPECT_FALSE(a.recurrence);

  const ScheduleEntry& c = store->pending[1];
  EXPECT_EQ(c.id, uuid("cccccccc-0000-4000-8000-000000000003"));
  EXPECT_TRUE(c.by_operator);
  ASSERT_TRUE(c.recurrence);
  // Field order is interval in seconds, end time, runs left: one hour, until 22:00 UTC on 31 May,
  // four more runs.
  EXPECT_EQ(*c.recurrence, (Recurrence{3600, utc("2026-05-31T22:00:00Z"), 4}));
  EXPECT_EQ(c.kind, ScheduleKind{ScheduleKind::Prompt{"what did I do yesterday?"}});

  EXPECT_EQ(store->pending[2].id, uuid("ffffffff-0000-4000-8000-000000000006"));
  EXPECT_FALSE(store->pending[2].recurrence);
  // Two adds with the same id are both kept. The load does not merge by id, and the two copies are
  // equal in full.
  EXPECT_EQ(store->pending[3], store->pending[2]);

  // One report for the cut line, then the summary. Entries that were retired or never added leave
  // no line of their own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("daemon schedule :: malformed log line: EOF while parsing a string")) << lines[0];
  EXPECT_EQ(lines[1], "daemon schedule :: loaded 4 pending entries");

  // Written back: UTC with "Z", every field, the fraction as long as it
  // must be.
  EXPECT_EQ(log_entry_line(LogEntry{LogEntry::Add{a}}),
            R"({"op":"add","entry":{"id":"aaaaaaaa-0000-4000-8000-000000000001","at":"2026-05-05T01:30:00Z",)"
            R"("created_at":"2026-05-04T10:00:00Z","note":null,"kind":{"kind":"reminder","body":"stretch"},)"
            R"("recurrence":null,"by_operator":false}})");
  // Here the fraction is written as .250, where a whole second such as the one in a has no
  // fraction at all. An entry with a note and a recurrence shows the fields that are null in a.
  EXPECT_EQ(log_entry_line(LogEntry{LogEntry::Add{c}}),
            R"({"op":"add","entry":{"id":"cccccccc-0000-4000-8000-000000000003","at":"2026-05-06T08:00:00.250Z",)"
            R"("created_at":"2026-05-04T10:00:00Z","note":"standup","kind":{"kind":"prompt","body":"what did I do yesterday?"},)"
            R"("recurrence":{"interval_secs":3600,"until":"2026-05-31T22:00:00Z","runs_remaining":4},"by_operator":true}})");
}

// Takes one record of each kind from value to line, back to value and to line again, then pins
// parts of the text itself.
TEST_F(Schedule, EveryRecordWritesItsLineAndReadsBack) {
  const UtcTime at = utc("2026-05-04T18:30:00Z");
  ScheduleEntry tool;
  tool.id = uuid("0b1c2d3e-0000-4000-8000-00000000000a");
  // One microsecond and one nanosecond past the half hour: the first must be written with six
  // digits (.000001), the second with nine (.000000001), and neither may be lost on reading.
  tool.at = at + 1us;
  tool.created_at = at + 1ns;
  tool.note = "nested";
  // A tool call that itself holds a tool call, so both the writer and the reader must go two
  // levels deep. The body is left unset and must come out as null.
  tool.kind = ScheduleKind{ScheduleKind::Tool{
      ScheduleEvery{.interval_secs = 60, .mode = "tool", .tool = NestedToolCall(Shell{"make", std::nullopt})},
      "Schedule tool every 60s"}};
  // Neither an end time nor a run limit: both stay empty through the round trip instead of turning
  // into zero.
  tool.recurrence = Recurrence{5, std::nullopt, std::nullopt};
  // The order matters, since the checks after the loop pick the add record as cases[0] and the
  // fired record as cases[2].
  const LogEntry cases[] = {
      LogEntry{LogEntry::Add{tool}},
      LogEntry{LogEntry::Cancel{tool.id, at}},
      LogEntry{LogEntry::Fired{tool.id, at + 250ms}},
  };
  for (const LogEntry& entry : cases) {
    const std::string line = log_entry_line(entry);
    auto back = log_entry_from_str(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(*back, entry) << line;
    // Writing the value that was read gives the same bytes, so loading a log and writing it again
    // does not change its form.
    EXPECT_EQ(log_entry_line(*back), line);
  }
  // The round trip alone would still pass if writer and reader changed together. Comparing with
  // fixed text holds the format that existing logs on disk already use.
  EXPECT_EQ(log_entry_line(cases[2]),
            R"({"op":"fired","id":"0b1c2d3e-0000-4000-8000-00000000000a","at":"2026-05-04T18:30:00.250Z"})");
  const std::string add = log_entry_line(cases[0]);
  EXPECT_NE(add.find(R"("at":"2026-05-04T18:30:00.000001Z","created_at":"2026-05-04T18:30:00.000000001Z")"),
            std::string::npos)
      << add;
  // The outer "kind":"tool" names the sort of entry, the inner "kind" names the tool to call, and
  // the third belongs to the tool nested in that call.
  EXPECT_NE(add.find(R"("kind":{"kind":"tool","tool":{"kind":"schedule_every","interval_secs":60,"mode":"tool",)"
                     R"("body":null,"tool":{"kind":"shell","command":"make","purpose":null},)"),
            std::string::npos)
      << add;
}

// Each row pairs a bad line with a piece of the error it must give. Callers log these messages, so
// they have to say which field or value was wrong.
TEST_F(Schedule, MalformedLinesNameWhatIsWrong) {
  const std::string id = R"("id":"aaaaaaaa-0000-4000-8000-000000000001")";
  const std::string times = R"("at":"2026-05-04T18:30:00Z","created_at":"2026-05-04T10:00:00Z")";
  // Builds an add record whose id and times are good, so that the fault lies in what follows. The
  // argument is put straight after the times and must be empty or start with a comma; the empty
  // one gives an entry without a kind.
  auto add = [&](const std::string& rest) { return R"({"op":"add","entry":{)" + id + "," + times + rest + "}}"; };
  // Some rows sit right on a limit. 4294967296 is 2^32, one more than a u32 holds. The years 3821
  // and 1600 lie on either side of what a signed 64-bit count of nanoseconds from 1970 reaches,
  // about 1677 to 2262. A repeated field is refused even when both copies hold the same value, and
  // text after the closing brace fails the whole line.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"op":"cancel",)" + id + "}", "missing field `at`"},
      {R"({"id":"x"})", "missing field `op`"},
      {R"({"op":"fired","op":"fired"})", "duplicate field `op`"},
      {R"({"op":"pause"})", "unknown variant `pause`, expected one of `add`, `cancel`, `fired`"},
      {R"({"op":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"op":"cancel","id":"b","at":"2026-05-04T18:30:00Z"})", "UUID parsing failed"},
      {R"({"op":"cancel",)" + id + R"(,"at":"yesterday"})", "expected an RFC 3339 date-time"},
      // Past what a nanosecond count holds: refused, never overflowed.
      {R"({"op":"cancel",)" + id + R"(,"at":"3821-05-04T10:00:00Z"})", "expected an RFC 3339 date-time"},
      {R"({"op":"cancel",)" + id + R"(,"at":"1600-05-04T10:00:00Z"})", "expected an RFC 3339 date-time"},
      {R"({"op":"cancel",)" + id + R"(,"at":"2026-05-04T18:30:00Z",)" + id + "}", "duplicate field `id`"},
      {add(R"(,"kind":{"kind":"tool","tool":{"kind":"now"}})"), "missing field `label`"},
      {add(R"(,"kind":{"kind":"tool","tool":{"kind":"nap"},"label":"x"})"), "unknown variant `nap`"},
      {add(R"(,"kind":{"kind":"alarm","body":"x"})"), "expected one of `reminder`, `prompt`, `tool`"},
      {add(R"(,"kind":{"kind":3,"body":"x"})"), "expected variant index 0 <= i < 3"},
      {add(R"(,"kind":{"body":"x"})"), "missing field `kind`"},
      {add(R"(,"kind":{"kind":"reminder"})"), "missing field `body`"},
      {add(R"(,"kind":{"kind":"reminder","body":"x"},"by_operator":null)"), "invalid type: null, expected a boolean"},
      {add(R"(,"kind":{"kind":"reminder","body":"x"},"recurrence":{"until":null})"), "missing field `interval_secs`"},
      {add(R"(,"kind":{"kind":"reminder","body":"x"},"recurrence":{"interval_secs":1,"runs_remaining":4294967296})"),
       "expected u32"},
      {add(""), "missing field `kind`"},
      {R"(["cancel","x"])", "invalid type: sequence, expected internally tagged enum LogEntry"},
      {R"({"op":"cancel",)" + id + R"(,"at":"2026-05-04T18:30:00Z"} {})", "trailing characters"},
  };
  for (const auto& [line, error] : cases) {
    auto entry = log_entry_from_str(line);
    ASSERT_FALSE(entry) << line;
    // A search, not an equality check, because the message may carry more around this piece, such
    // as the other expected names.
    EXPECT_NE(entry.error().find(error), std::string::npos) << line << " gave " << entry.error();
  }
}

// Covers the three things an append must keep: whole lines in call order, a file for the owner
// alone, and no write through a link. The last part starts from a log that ends in the middle of a
// line.
TEST_F(Schedule, LinesAreAppendedWholeAndNeverThroughALink) {
  const fs::path path = temp_.path() / "schedule.jsonl";
  const LogEntry fired{LogEntry::Fired{uuid("aaaaaaaa-0000-4000-8000-000000000001"), utc("2026-05-04T18:30:00Z")}};
  const LogEntry cancel{LogEntry::Cancel{uuid("aaaaaaaa-0000-4000-8000-000000000002"), utc("2026-05-04T18:31:00Z")}};
  // The file does not exist yet, so this first append also creates it; the second must add to it
  // without replacing anything.
  ASSERT_TRUE(schedule_log_append(path, fired));
  ASSERT_TRUE(schedule_log_append(path, cancel));
  EXPECT_EQ(testkit::read_file(path), log_entry_line(fired) + "\n" + log_entry_line(cancel) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask leaves just the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path elsewhere = temp_.path() / "elsewhere";
  testkit::write_file(elsewhere, "mine\n");
  fs::create_symlink(elsewhere, temp_.path() / "linked.jsonl");
  // The link points at an existing, writable file, so the append would succeed if links were
  // followed.
  auto refused = schedule_log_append(temp_.path() / "linked.jsonl", fired);
  ASSERT_FALSE(refused);
  // The caller gets ELOOP, the POSIX error for a link where none may be followed, so this case can
  // be told from a missing file or a lack of rights.
  EXPECT_EQ(refused.error(), std::error_code(ELOOP, std::generic_category()));
  EXPECT_EQ(testkit::read_file(elsewhere), "mine\n");

  // A writer killed mid-line left it cut: the next record starts on a line
  // of its own, so it is read and only the cut one is lost.
  const fs::path cut = temp_.path() / "schedule.jsonl";
  const std::string whole = log_entry_line(fired) + "\n";
  // Replaces the log with one whole record and the first 30 characters of another, with no newline
  // at the end.
  testkit::write_file(cut, whole + log_entry_line(cancel).substr(0, 30));
  auto store = schedule_load(temp_.path());
  ASSERT_TRUE(store);
  const UtcTime now = utc("2026-05-04T10:00:00Z");
  auto added = schedule_add(*store, now, std::nullopt, ScheduleKind{ScheduleKind::Reminder{"after the cut"}},
                            std::nullopt, false, now);
  ASSERT_TRUE(added);
  // After the add, the stub is closed by a newline and the new record stands below it. Joined to
  // the stub, the new record would be unreadable too.
  EXPECT_TRUE(testkit::read_file(cut).ends_with(log_entry_line(cancel).substr(0, 30) + "\n" +
                                                log_entry_line(LogEntry{LogEntry::Add{*added}}) + "\n"));
  auto reloaded = schedule_load(temp_.path());
  ASSERT_TRUE(reloaded);
  // One entry is left: the fired record retires an id that was never added here, the stub is
  // skipped, and the add after it is read.
  ASSERT_EQ(reloaded->pending.size(), 1u);
  EXPECT_EQ(reloaded->pending[0], *added);
}

// An added entry is in the log before it is pending, so a restart finds
// what the run had; an append that fails adds nothing.
TEST_F(Schedule, AddedEntriesReachTheLogFirstAndListByDueTime) {
  // The folder holds no log yet, which gives an empty store that can be added to.
  auto store = schedule_load(temp_.path());
  ASSERT_TRUE(store);
  const UtcTime now = utc("2026-05-04T10:00:00Z");
  // Added in the order two hours, one hour, one hour, so the order of adding differs from the
  // order of due times and the last two tie.
  auto later = schedule_add(*store, now + 2h, "later", ScheduleKind{ScheduleKind::Reminder{"b"}}, std::nullopt, false, now);
  auto sooner = schedule_add(*store, now + 1h, std::nullopt, ScheduleKind{ScheduleKind::Prompt{"a"}},
                             Recurrence{60, std::nullopt, 3}, true, now);
  auto tie = schedule_add(*store, now + 1h, std::nullopt, ScheduleKind{ScheduleKind::Reminder{"c"}}, std::nullopt, false, now);
  ASSERT_TRUE(later && sooner && tie);
  EXPECT_NE(later->id, sooner->id);
  // In the 8-4-4-4-12 text form, index 14 is the first digit of the third group (8 + 1 + 4 + 1 =
  // 14), where the version stands.
  EXPECT_EQ(later->id.text()[14], '4');  // version 4
  EXPECT_EQ(sooner->created_at, now);

  // Sorted by due time, and entries due at the same time keep the order they were added in: sooner
  // comes before tie.
  const std::vector<ScheduleEntry> listed = schedule_list(*store);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], *sooner);
  EXPECT_EQ(listed[1], *tie);
  EXPECT_EQ(listed[2], *later);

  auto reloaded = schedule_load(temp_.path());
  ASSERT_TRUE(reloaded);
  // Pending itself is not sorted. It keeps the order of adding, which is also the file order, so
  // the reloaded list matches without sorting.
  EXPECT_EQ(reloaded->pending, store->pending);

  // The append does not create missing folders, so pointing the store at one makes the write fail.
  store->path = temp_.path() / "no such folder" / "schedule.jsonl";
  EXPECT_FALSE(schedule_add(*store, now, std::nullopt, ScheduleKind{ScheduleKind::Reminder{"d"}}, std::nullopt, false, now));
  // Still three: the entry whose write failed did not get into memory, where it would have been
  // lost at the next start.
  EXPECT_EQ(store->pending.size(), 3u);
}

// Separates having no log, which is a normal first start, from having one that cannot be read,
// where going on with an empty schedule would hide entries.
TEST_F(Schedule, AMissingFileIsEmptyAndAnUnreadableOneDisablesIt) {
  auto empty = schedule_load(temp_.path() / "fresh");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pending.empty());
  EXPECT_EQ(lines.back(), "daemon schedule :: loaded 0 pending entries");
  // A folder standing under the log's name: the path exists but cannot be read as a file.
  fs::create_directories(temp_.path() / "odd" / "schedule.jsonl");
  EXPECT_FALSE(schedule_load(temp_.path() / "odd"));
  EXPECT_TRUE(lines.back().starts_with("daemon: schedule open failed (no scheduled actions): ")) << lines.back();
  fs::create_directories(temp_.path() / "latin1");
  // The byte e9 is an accented letter in Latin-1. In UTF-8 it would open a three-byte sequence,
  // and the quote after it cannot continue one. Such a file is refused as a whole, unlike a
  // malformed line in valid text, which is skipped.
  testkit::write_file(temp_.path() / "latin1" / "schedule.jsonl", "{\"op\":\"caf\xe9\"}\n");
  EXPECT_FALSE(schedule_load(temp_.path() / "latin1"));
  EXPECT_TRUE(lines.back().starts_with("daemon: schedule open failed (no scheduled actions): ")) << lines.back();
}

// A long log is read in slices at once: an entry retired in another slice,
// before or after its add, stays retired, and the rest keep file order. An
// add line whose id is retired is not read at all, so only a broken line
// that would have been pending is reported.
TEST_F(Schedule, ALongLogReadsInSlicesAndKeepsFileOrder) {
  // A multiple of three, so each of the three cases below gets 10,000 entries.
  constexpr int entries = 30'000;
  const UtcTime at = utc("2026-05-04T10:00:00Z");
  // Written out as head followed by text, so whatever goes into head stands before all the adds.
  std::string head, text;
  std::vector<Uuid> kept;
  for (int i = 0; i < entries; ++i) {
    // Makes an entry with a fresh id but needs no store and writes no log, which lets the test lay
    // out the file itself.
    ScheduleEntry entry = schedule_entry_new(at + std::chrono::seconds(i), std::nullopt,
                                             ScheduleKind{ScheduleKind::Reminder{std::to_string(i)}}, std::nullopt,
                                             false, at);
    const std::string add = log_entry_line(LogEntry{LogEntry::Add{entry}}) + "\n";
    const std::string fired = log_entry_line(LogEntry{LogEntry::Fired{entry.id, at}}) + "\n";
    if (i % 3 == 0) {
      // Collected in file order, so this list is also the expected order of pending.
      kept.push_back(entry.id);
      text += add;
    } else if (i % 3 == 1) {
      // The usual order, with the retiring record right behind its add.
      text += add + fired;
    } else {
      head += fired;  // retired from the far start of the file
      text += add;
    }
  }
  const ScheduleEntry broken = schedule_entry_new(at, std::nullopt, ScheduleKind{ScheduleKind::Reminder{"cut"}},
                                                  std::nullopt, false, at);
  const std::string broken_line = log_entry_line(LogEntry{LogEntry::Add{broken}});
  // The first 80 characters hold the opening (27), the whole id (36) and the start of the due
  // time, so the line is broken but its id can still be read. The fired record after it retires
  // that id.
  text += broken_line.substr(0, 80) + "\n" + log_entry_line(LogEntry{LogEntry::Fired{broken.id, at}}) + "\n";
  const ScheduleEntry pending_broken = schedule_entry_new(at, std::nullopt, ScheduleKind{ScheduleKind::Reminder{"x"}},
                                                          std::nullopt, false, at);
  // Cut at the same place, but nothing retires this id, so this is the broken line that must be
  // reported.
  text += log_entry_line(LogEntry{LogEntry::Add{pending_broken}}).substr(0, 80) + "\n";
  testkit::write_file(temp_.path() / "schedule.jsonl", head + text);

  auto store = schedule_load(temp_.path());
  ASSERT_TRUE(store);
  ASSERT_EQ(store->pending.size(), kept.size());
  // Stops at the first difference; one entry out of place would otherwise report thousands of
  // failures.
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(store->pending[i].id, kept[i]) << i;
  // Two broken adds in the file but one report: the retired one passes without a word.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("daemon schedule :: malformed log line: ")) << lines[0];
  EXPECT_EQ(lines[1], fmt::format("daemon schedule :: loaded {} pending entries", kept.size()));
}

// Whoever can write in the companion's folder or plant a link at the log
// can schedule an unattended command.
TEST_F(Schedule, TheFolderIsTheOwnersAloneAndALinkedLogIsNotRead) {
  // Neither part of this path exists, so the load has to create the folders before it can give
  // back a store.
  const fs::path folder = temp_.path() / "new" / "daemon";
  ASSERT_TRUE(schedule_load(folder));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // Full rights for the owner and none for others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const fs::path planted = temp_.path() / "planted.jsonl";
  // A well-formed add, marked as coming from the operator, so it would load as pending if the link
  // were followed.
  testkit::write_file(planted, log_entry_line(LogEntry{LogEntry::Add{ScheduleEntry{
                                   uuid("aaaaaaaa-0000-4000-8000-000000000001"), utc("2026-05-04T18:30:00Z"),
                                   utc("2026-05-04T18:00:00Z"), std::nullopt,
                                   ScheduleKind{ScheduleKind::Reminder{"planted"}}, std::nullopt, true}}}) +
                                   "\n");
  fs::create_directories(temp_.path() / "linked");
  fs::create_symlink(planted, temp_.path() / "linked" / "schedule.jsonl");
  // The whole load is refused, not just the linked content: the caller gets no store and the
  // reason is logged.
  EXPECT_FALSE(schedule_load(temp_.path() / "linked"));
  EXPECT_TRUE(lines.back().starts_with("daemon: schedule open failed (no scheduled actions): ")) << lines.back();
}

}  // namespace
}  // namespace tolvane::daemon
