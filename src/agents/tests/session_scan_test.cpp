// Reading the coding agent's files: live-session records, the transcript
// tail with real appends, truncation, jumps and over-long lines, and the
// summary the panel shows.
#include "agents/session_scan.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <fstream>

namespace tolvane::agents {
namespace {

namespace fs = std::filesystem;

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

std::string line_with(const std::string& tag, std::size_t size = 0) {
  nlohmann::json line = {{"type", "custom-title"}, {"customTitle", tag}};
  std::string text = line.dump();
  if (size > text.size() + 1) text.insert(text.size() - 1, ",\"pad\":\"" + std::string(size - text.size() - 10, 'p') + "\"");
  return text + "\n";
}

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
  append(file, line_with("a") + "not json\n" + R"({"type":"custom-title","custom)");
  Reader r;
  EXPECT_EQ(r.read(file), TailOutcome::StartedOver);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.read(file), TailOutcome::Nothing);
  append(file, "Title\":\"b\"}");
  r.read(file);
  EXPECT_EQ(r.seen.size(), 1u);  // no newline yet
  append(file, "\n" + line_with("c"));
  r.read(file);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TranscriptTail, FirstReadTakesOnlyTheLastWindow) {
  testkit::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  std::string text;
  for (int i = 0; text.size() < 3 * 1'048'576; ++i) text += line_with(std::to_string(i), 1000);
  append(file, text);
  Reader r;
  r.read(file);
  // Only lines that begin within the last 1 MiB: about 1,048 of 1,000 bytes.
  EXPECT_GE(r.seen.size(), 1040u);
  EXPECT_LE(r.seen.size(), 1050u);
  EXPECT_LE(r.bytes, 1'048'577u);
}

TEST(TranscriptTail, ShorterFileStartsOverAndAJumpRereadsTheWindow) {
  testkit::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  append(file, line_with("a") + line_with("b"));
  Reader r;
  r.read(file);
  { std::ofstream(file, std::ios::trunc) << line_with("x"); }
  EXPECT_EQ(r.read(file), TailOutcome::ReplacedFile);
  EXPECT_EQ(r.seen.back(), "x");

  std::string big;
  while (big.size() < 9 * 1'048'576) big += line_with("j", 4000);
  append(file, big + line_with("end"));
  EXPECT_EQ(r.read(file), TailOutcome::Jumped);
  EXPECT_EQ(r.seen.back(), "end");
  EXPECT_LE(r.seen.size(), 2u + 1'048'576 / 4000 + 2);
}

TEST(TranscriptTail, AnOverLongLineIsDroppedAndTheNextOnesRead) {
  testkit::TempDir dir;
  const fs::path file = dir / "t.jsonl";
  append(file, line_with("a"));
  Reader r;
  r.read(file);
  // 9 MiB in pieces below the jump size, never reaching a newline.
  for (int i = 0; i < 3; ++i) {
    append(file, std::string(3 * 1'048'576, 'z'));
    r.read(file);
  }
  EXPECT_TRUE(r.tail.partial.size() <= tail_jump_bytes);
  append(file, "zzz\n" + line_with("after"));
  r.read(file);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a", "after"}));
}

TEST(LiveSessions, RecordRules) {
  struct Case {
    const char* text;
    const char* file;
    std::optional<std::int32_t> pid;
  };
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
  auto named = parse_live_session(R"({"sessionId":"abcdefghij","pid":1,"name":"  ","cwd":"/","status":"Busy"})", "1.json");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "abcdefgh");
  EXPECT_EQ(named->status, (LiveStatus{LiveStatus::Kind::Other, "Busy"}));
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
  for (int n : {10, 50, 40}) feed(fmt::format(R"({{"type":"assistant","message":{{"id":"m","usage":{{"output_tokens":{}}}}}}})", n).c_str());
  EXPECT_EQ(s.output_tokens, 50u);
  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q","name":"AskUserQuestion","input":{}}]}})");
  EXPECT_EQ(s.pending_question, "q");
  feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q","content":"yes"},{"type":"text","text":"x"}]}})");
  EXPECT_FALSE(s.pending_question);
  EXPECT_EQ(s.last_prompt, "fix it");
  const char* commit = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c","name":"Bash","input":{"command":"git commit -m x"}}]}})";
  feed(commit);
  feed(commit);
  EXPECT_EQ(s.commits, 1u);
  s.reset();
  feed(commit);
  EXPECT_EQ(s.commits, 1u);  // a replay after a reset counts nothing twice
  feed(R"({"type":"user","isSidechain":true,"timestamp":"2030-01-01T00:00:00Z","message":{"content":"side"}})");
  EXPECT_FALSE(s.last_event_time);
}

}  // namespace
}  // namespace tolvane::agents
