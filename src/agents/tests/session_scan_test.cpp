// Reading the coding agent's files: live-session records, the transcript
// tail with real appends, truncation, jumps and over-long lines, the
// summary the panel shows, the helpers' time windows on real files, and
// the walk up a process table.
#include "agents/session_scan.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

namespace tolvane::agents {
namespace {

namespace fs = std::filesystem;

// The stream closes on return, which flushes the bytes, so the next read of the file sees them.
// Binary mode keeps the byte counts exact.
void append(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Makes one transcript line, padded to exactly size bytes with its newline when a size is given.
// The padding goes in before the closing brace; its key and quotes take 9 bytes and the newline 1,
// hence the 10. A size other than 0 must therefore exceed the bare line by at least 10.
std::string line_with(const std::string& tag, std::size_t size = 0) {
  nlohmann::json line = {{"type", "custom-title"}, {"customTitle", tag}};
  std::string text = line.dump();
  if (size > text.size() + 1) text.insert(text.size() - 1, ",\"pad\":\"" + std::string(size - text.size() - 10, 'p') + "\"");
  return text + "\n";
}

// One follower of a file. The tail has to live across reads, since it holds the place reached and
// any unfinished line. seen is not cleared on a restart, so the counts in the tests include lines
// from before it.
struct Reader {
  TranscriptTail tail;
  std::vector<std::string> seen;
  std::vector<TailOutcome> restarts;
  std::uint64_t bytes = 0;
  TailOutcome read(const fs::path& path) {
    return read_tail(
        tail, path, bytes, [&](TailOutcome why) { restarts.push_back(why); },
        [&](const nlohmann::json& line) { seen.push_back(line.value("customTitle", "?")); });
  }
};

TEST(TranscriptTail, FollowsAppendsAndHoldsBackAPartialLine) {
  testkit::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  // Three pieces: a whole line, a whole line that is not JSON and is skipped, and the first part
  // of a line that stays held back.
  append(file, line_with("a") + "not json\n" + R"({"type":"custom-title","custom)");
  Reader r;
  EXPECT_EQ(r.read(file), TailOutcome::StartedOver);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a"}));
  // The held part is not new data, so a second read with no append reports nothing.
  EXPECT_EQ(r.read(file), TailOutcome::Nothing);
  append(file, "Title\":\"b\"}");
  r.read(file);
  EXPECT_EQ(r.seen.size(), 1u);  // no newline yet
  // The newline releases b, pieced together from two appends, and c follows in the same read.
  append(file, "\n" + line_with("c"));
  r.read(file);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TranscriptTail, FirstReadTakesOnlyTheLastWindow) {
  testkit::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  std::string text;
  // Fills 3 MiB with lines of exactly 1,000 bytes. The last 1,048,576 bytes hold 1,048 whole ones,
  // and the line cut by the window's edge must not be reported.
  for (int i = 0; text.size() < 3 * 1'048'576; ++i) text += line_with(std::to_string(i), 1000);
  append(file, text);
  Reader r;
  r.read(file);
  // Only lines that begin within the last 1 MiB: about 1,048 of 1,000 bytes.
  EXPECT_GE(r.seen.size(), 1040u);
  EXPECT_LE(r.seen.size(), 1050u);
  // At most the window and one byte more is read from a file three times that size.
  EXPECT_LE(r.bytes, 1'048'577u);
}

TEST(TranscriptTail, ShorterFileStartsOverAndAJumpRereadsTheWindow) {
  testkit::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  append(file, line_with("a") + line_with("b"));
  Reader r;
  r.read(file);
  { std::ofstream(file, std::ios::trunc) << line_with("x"); }
  // One line is shorter than the two already read, and the smaller size is what shows that the old
  // position no longer holds.
  EXPECT_EQ(r.read(file), TailOutcome::ReplacedFile);
  EXPECT_EQ(r.seen.back(), "x");

  // More than 9 MiB arriving between two reads is beyond the jump size, so the reader skips ahead
  // to the last window and leaves the middle unread.
  std::string big;
  while (big.size() < 9 * 1'048'576) big += line_with("j", 4000);
  append(file, big + line_with("end"));
  EXPECT_EQ(r.read(file), TailOutcome::Jumped);
  EXPECT_EQ(r.seen.back(), "end");
  // seen already holds a, b and x. The window adds at most 262 lines of 4,000 bytes and "end",
  // which makes 266, just the bound. Reading all of the append would give over 2,300.
  EXPECT_LE(r.seen.size(), 2u + 1'048'576 / 4000 + 2);
}

TEST(TranscriptTail, AnOverLongLineIsDroppedAndTheNextOnesRead) {
  testkit::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  append(file, line_with("a"));
  Reader r;
  // This first read sets the position, so the pieces below count as appends and not as a first
  // window.
  r.read(file);
  // 9 MiB in pieces below the jump size, never reaching a newline.
  for (int i = 0; i < 3; ++i) {
    append(file, std::string(3 * 1'048'576, 'z'));
    r.read(file);
  }
  // 9 MiB have come without a newline, yet what is held stays within the limit: an endless line
  // must not grow the memory in use.
  EXPECT_TRUE(r.tail.partial.size() <= tail_jump_bytes);
  // The newline ends the dropped line, and reading resumes cleanly with the line after it.
  append(file, "zzz\n" + line_with("after"));
  r.read(file);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a", "after"}));
}

TEST(LiveSessions, RecordRules) {
  struct Case {
    const char* text;
    const char* file;
    // No value means that the whole record is refused.
    std::optional<std::int32_t> pid;
  };
  // The file name supplies the pid only when the record has none, and 0 is refused there too. A
  // pid that is present but unusable, such as 3.5 or -1, refuses the record and does not fall back
  // to the 1 in the file name. A valid one wins over the name, so the last case gives 7. A session
  // id with a dot is refused.
  const std::vector<Case> cases{
      {R"({"sessionId":"s"})", "4242.json", 4242},
      {R"({"sessionId":"s"})", "0.json", std::nullopt},
      {R"({"sessionId":"s","pid":3.5})", "1.json", std::nullopt},
      {R"({"sessionId":"s","pid":-1})", "1.json", std::nullopt},
      {R"({"sessionId":"s.x","pid":7})", "1.json", std::nullopt},
      {R"({"sessionId":"s","pid":7})", "1.json", 7},
  };
  for (const Case& c : cases) {
    auto record = parse_live_session(c.text, c.file);
    EXPECT_EQ(record ? std::optional(record->pid) : std::nullopt, c.pid) << c.text;
  }
  // The name is blank and "/" has no last component, so the first eight characters of the session
  // id serve as the name. Status words are matched by case: "Busy" is not "busy" and is kept as
  // Other with its text.
  auto named = parse_live_session(R"({"sessionId":"abcdefghij","pid":1,"name":"  ","cwd":"/","status":"Busy"})", "1.json");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "abcdefgh");
  EXPECT_EQ(named->status, (LiveStatus{LiveStatus::Kind::Other, "Busy"}));
  // With no name given, the last component of the working folder is used. updatedAt is in
  // milliseconds, so 1000 is one second, and it serves when there is no statusUpdatedAt.
  auto proj = parse_live_session(R"({"sessionId":"s","pid":1,"cwd":"/home/ada/proj","status":"idle","updatedAt":1000})", "1.json");
  ASSERT_TRUE(proj);
  EXPECT_EQ(proj->name, "proj");
  EXPECT_EQ(proj->status.kind, LiveStatus::Kind::Idle);
  EXPECT_EQ(proj->status_time, UtcTime(std::chrono::seconds(1)));
  auto recent = parse_live_session(R"({"sessionId":"s","pid":1,"statusUpdatedAt":1767348060000})", "1.json");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->status_time, UtcTime(std::chrono::milliseconds(1767348060000)));
}

TEST(Summary, PromptsTokensQuestionsAndCommits) {
  SessionSummary s;
  auto feed = [&](const char* text) { read_transcript_line(s, nlohmann::json::parse(text)); };
  feed(R"({"type":"user","message":{"content":"\n  fix   it\nnow"}})");
  EXPECT_EQ(s.last_prompt, "fix it");
  // The same message is reported three times under one id. Its count is the largest value seen,
  // 50, not the sum of 100 nor the last value, 40. The doubled braces are fmt's escape for single
  // ones.
  for (int n : {10, 50, 40}) feed(fmt::format(R"({{"type":"assistant","message":{{"id":"m","usage":{{"output_tokens":{}}}}}}})", n).c_str());
  EXPECT_EQ(s.output_tokens, 50u);
  // The question stays pending until a result names the same call id.
  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q","name":"AskUserQuestion","input":{}}]}})");
  EXPECT_EQ(s.pending_question, "q");
  feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q","content":"yes"},{"type":"text","text":"x"}]}})");
  EXPECT_FALSE(s.pending_question);
  // The text "x" came beside a tool result, so it does not replace the last prompt.
  EXPECT_EQ(s.last_prompt, "fix it");
  // Commits are told apart by call id, so feeding this same line twice counts one.
  const char* commit = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c","name":"Bash","input":{"command":"git commit -m x"}}]}})";
  feed(commit);
  feed(commit);
  EXPECT_EQ(s.commits, 1u);
  s.reset();
  feed(commit);
  EXPECT_EQ(s.commits, 1u);  // a replay after a reset counts nothing twice
  feed(R"({"type":"user","isSidechain":true,"timestamp":"2030-01-01T00:00:00Z","message":{"content":"side"}})");
  // None of the earlier lines had a timestamp, so a time here could only have come from the
  // helper's line, which must not count.
  EXPECT_FALSE(s.last_event_time);
}

TEST(AncestorChain, StopRules) {
  using Table = std::map<std::int32_t, ProcessLink>;
  struct Case {
    const char* what;
    // Maps a pid to its parent and its own start time, in that order.
    Table table;
    std::int32_t start;
    std::vector<std::int32_t> want;
  };
  Table long_line;
  // A straight line from 40 down to 1. Equal start times keep the reuse rule out of play, so only
  // the length limit can end the chain.
  for (std::int32_t p = 2; p <= 40; ++p) long_line[p] = {p - 1, 100};
  long_line[1] = {0, 1};
  std::vector<std::int32_t> nearest_24;
  // From 39 down to 16 is 24 pids: the nearest ancestors are kept and the far end is cut.
  for (std::int32_t p = 39; p >= 16; --p) nearest_24.push_back(p);
  // The result leaves out the start itself and lists the nearest parent first. A parent that
  // started later than its child cannot be the real one, so the walk stops before it: with 20
  // started at 200 and 10 at 250, only 20 is kept. A start of 0 means unknown and is not compared.
  // A parent absent from the table is not listed, and a pid met before ends the walk, so 5, 6, 7,
  // 6 gives {6, 7}.
  const std::vector<Case> cases{
      {"up to the top of the tree", {{30, {20, 300}}, {20, {10, 200}}, {10, {1, 100}}, {1, {0, 1}}}, 30, {20, 10, 1}},
      {"the top itself", {{1, {0, 1}}}, 1, {}},
      {"a process not in the table", {{10, {1, 1}}, {1, {0, 1}}}, 99, {}},
      {"an empty table", {}, 5, {}},
      {"a parent missing from the table", {{30, {20, 300}}}, 30, {}},
      {"its own parent", {{7, {7, 1}}}, 7, {}},
      {"a loop back to the start", {{5, {6, 10}}, {6, {5, 10}}}, 5, {6}},
      {"a loop above the start", {{5, {6, 30}}, {6, {7, 20}}, {7, {6, 10}}}, 5, {6, 7}},
      {"a reused parent id (it started after its child)", {{30, {20, 300}}, {20, {10, 400}}, {10, {1, 100}}}, 30, {}},
      {"a reused id further up", {{30, {20, 300}}, {20, {10, 200}}, {10, {1, 250}}, {1, {0, 1}}}, 30, {20}},
      {"an unknown child start never ends it", {{30, {20, 0}}, {20, {10, 200}}, {10, {0, 100}}}, 30, {20, 10}},
      {"equal starts are no reuse", {{30, {20, 100}}, {20, {0, 100}}}, 30, {20}},
      {"cut after 24", long_line, 40, nearest_24},
  };
  for (const Case& c : cases) {
    // Answers from the case's table in place of the system's, so loops and reused ids can be set
    // up at will.
    const auto lookup = [&](std::int32_t pid) -> std::optional<ProcessLink> {
      auto found = c.table.find(pid);
      return found == c.table.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(ancestor_chain(c.start, lookup), c.want) << c.what;
  }
}

TEST(AncestorPids, ThisProcessHasItsParentFirst) {
  const auto chain = ancestor_pids(static_cast<std::int32_t>(::getpid()));
  // front() on an empty list is undefined, so the test has to stop here if the chain is empty.
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), static_cast<std::int32_t>(::getppid()));
}

// A session of this process (so it counts as alive) with its helper
// files, each stamped with a chosen modification time.
struct HelperFolder {
  testkit::TempDir home;
  ClaudeWatchState state;
  // The zero point for every file age and pass time, so the tests move time forward without
  // sleeping.
  UtcTime start = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  fs::path folder() const { return home.path() / ".claude"; }
  // "-work-app" is the folder name that the record's cwd "/work/app" maps to; the two must change
  // together or the helpers are not found.
  fs::path helpers() const { return folder() / "projects/-work-app/s1/subagents"; }

  HelperFolder() {
    state.folder = folder();
    fs::create_directories(helpers());
    testkit::write_file(folder() / "projects/-work-app/s1.jsonl",
                        R"({"type":"user","uuid":"u1","timestamp":"2026-01-02T10:00:00Z","message":{"role":"user","content":"go"}})"
                        "\n");
    // The default member values are set before this body runs, so records is already 0 although it
    // is declared further down.
    set_status("idle");
  }

  void set_status(std::string_view status) {
    fs::create_directories(folder() / "sessions");
    const std::string name = fmt::format("{}.json", ::getpid());
    // The record is written under another name and then renamed, which replaces the old one in a
    // single step and never leaves a half-written record under the real name.
    testkit::write_file(folder() / "sessions" / "tmp",
                        fmt::format(R"({{"sessionId":"s1","pid":{},"cwd":"/work/app","status":"{}"}})", ::getpid(), status));
    fs::rename(folder() / "sessions" / "tmp", folder() / "sessions" / name);
    // A record is read again when its size or time changes; two writes
    // within one tick of a coarse file clock would keep the same time.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++records, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() / "sessions" / name).c_str(), times, 0), 0);
  }
  // Goes up with each write, so every record gets a time one second later than the last.
  int records = 0;

  // A helper whose transcript holds one tool call, modified `age` before
  // the start.
  void add(const std::string& id, std::chrono::seconds age) {
    // Appending sets the modification time to the present, so the stamp has to come after it.
    append(helpers() / ("agent-" + id + ".jsonl"), tool_line(id + "-1"));
    stamp(id, age);
  }
  // Age is counted back from the current start; a negative age puts the file after it, for passes
  // that run later.
  void stamp(const std::string& id, std::chrono::seconds age) {
    const auto at = start - age;
    // timespec wants whole seconds and a nanosecond part that is not negative, which floor
    // guarantees.
    const auto s = std::chrono::floor<std::chrono::seconds>(at);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(s.time_since_epoch().count()), static_cast<long>((at - s).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (helpers() / ("agent-" + id + ".jsonl")).c_str(), times, 0), 0);
  }
  // The use id also serves as uuid, message id and file name, so each line is distinct and gives a
  // step of its own.
  static std::string tool_line(const std::string& use) {
    return fmt::format(
        R"({{"type":"assistant","uuid":"{0}","isSidechain":true,"timestamp":"2026-01-02T10:00:03Z","message":{{"id":"m{0}","content":[{{"type":"tool_use","id":"{0}","name":"Read","input":{{"file_path":"/work/app/{0}.md"}}}}]}}}})",
        use) + "\n";
  }

  // The state carries over from pass to pass, which is what lets the tests see what is still
  // followed and when the last listing was made.
  ScanResult pass(std::chrono::seconds after, bool narration = true) { return agent_scan_pass(state, narration, start + after); }
};

// Gives an empty map unless the pass found exactly one session, so a missing session fails the
// comparison and does not read past the rows.
std::map<std::string, bool> listed(const ScanResult& pass) {
  std::map<std::string, bool> out;  // id → active
  if (pass.rows.size() != 1) return out;
  for (const HelperEntry& helper : pass.rows[0].helpers) out[helper.id] = helper.active;
  return out;
}

// The helpers whose own transcripts gave steps in the pass.
std::set<std::string> narrated(const ScanResult& pass) {
  std::set<std::string> out;
  // A helper's key looks like "cc/s1/h90/use/…". The id starts after the 6 characters of "cc/s1/"
  // and runs to the next slash. This relies on the test ids starting with h, which the session's
  // own keys here do not.
  for (const SessionEvent& event : pass.steps)
    if (const auto* step = std::get_if<SessionStep>(&event); step && step->key.starts_with("cc/s1/h"))
      out.insert(step->key.substr(6, step->key.find('/', 6) - 6));
  return out;
}

TEST(HelperWindows, ListedForHalfAnHourFollowedWhileFresh) {
  HelperFolder f;
  f.add("h0", std::chrono::seconds(0));
  f.add("h90", std::chrono::seconds(90));
  f.add("h91", std::chrono::seconds(91));
  f.add("h1800", std::chrono::seconds(1800));
  f.add("h1801", std::chrono::seconds(1801));
  const ScanResult first = f.pass(std::chrono::seconds(0));
  // Both limits are inclusive: 90 s is still active and 1,800 s still listed, while one second
  // more falls outside.
  EXPECT_EQ(listed(first), (std::map<std::string, bool>{{"h0", true}, {"h90", true}, {"h91", false}, {"h1800", false}}));
  // h91 is listed but no longer fresh, so its transcript is not opened for steps.
  EXPECT_EQ(narrated(first), (std::set<std::string>{"h0", "h90"}));

  // 100 s on, h90 is no longer fresh but stays followed while it is
  // listed; h91, never followed, is not taken up by a new line.
  f.start += std::chrono::seconds(100);
  for (const char* id : {"h90", "h91"}) {
    append(f.helpers() / fmt::format("agent-{}.jsonl", id), HelperFolder::tool_line(std::string(id) + "-2"));
    // The ages count from the moved start, so both files keep the times they had before: 190 s
    // from the new start is 90 s from the old one. Only their size shows the new line.
    f.stamp(id, std::chrono::seconds(id == std::string("h90") ? 190 : 191));
  }
  const ScanResult later = f.pass(std::chrono::seconds(0));
  // h1800 passed its half hour and left the list.
  EXPECT_EQ(listed(later), (std::map<std::string, bool>{{"h0", false}, {"h90", false}, {"h91", false}}));
  // h0 is still followed but has no new line, so it gives no step. The line of h90 comes through
  // although it is 190 s old.
  EXPECT_EQ(narrated(later), (std::set<std::string>{"h90"}));
}

TEST(HelperWindows, AnIdleSessionIsListedEveryThirtySecondsABusyOneEveryPass) {
  HelperFolder f;
  f.add("h1", std::chrono::seconds(0));
  // The first pass makes the listing that the 30 seconds are counted from. Narration is off
  // throughout, as only the listing matters here.
  EXPECT_EQ(listed(f.pass(std::chrono::seconds(0), false)).size(), 1u);
  // Stamped 10 s after the start, the very time of the next pass, so only the kept listing can
  // hide it.
  f.add("h2", std::chrono::seconds(-10));
  EXPECT_EQ(listed(f.pass(std::chrono::seconds(10), false)).size(), 1u) << "idle: the listing is kept";
  EXPECT_EQ(listed(f.pass(std::chrono::seconds(29), false)).size(), 1u);
  EXPECT_EQ(listed(f.pass(std::chrono::seconds(30), false)).size(), 2u) << "30 s on it is listed again";

  f.set_status("busy");
  // The last listing was made at 30 s, so an idle session would not show this helper at 31 s.
  f.add("h3", std::chrono::seconds(-31));
  EXPECT_EQ(listed(f.pass(std::chrono::seconds(31), false)).size(), 3u) << "busy: listed on every pass";
}

}  // namespace
}  // namespace tolvane::agents
