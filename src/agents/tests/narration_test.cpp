// The transcript narrator over a fixture in the coding agent's own layout
// (a main transcript and a helper's), the line tests it relies on, the
// tool-call texts and the narration queue's bounds.
#include "agents/narration.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>

#include "agents/claude_lines.hpp"
#include "agents/tool_calls.hpp"

namespace tolvane::agents {
namespace {

namespace fs = std::filesystem;

// Without the variable the path is relative to the working directory, so the tests then have to
// run from the source root.
fs::path fixture() {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src/agents/tests/fixtures/claude";
}

// Flattens an event to one string, so that a whole session compares as a list. An outcome becomes
// "result|key|text" and a step "kind|key|line|titles". The kind is printed as its number, so
// reordering the enumerators changes the golden strings below.
std::string describe(const SessionEvent& event) {
  if (const auto* outcome = std::get_if<ToolOutcome>(&event))
    return "result|" + outcome->result_key + "|" + outcome->text;
  const auto& step = std::get<SessionStep>(event);
  std::string titles;
  for (const auto& section : step.sections) {
    // The trailing space in the prefix matters: a single edit's section is titled just "change"
    // and must stay in the output.
    if (section.title.starts_with("change ") && section.title != "change 1 of 60" && section.title != "change 50 of 60")
      continue;  // the 48 between them follow the same pattern
    titles += (titles.empty() ? "" : ",") + section.title;
  }
  return std::to_string(static_cast<int>(step.kind)) + "|" + step.key + "|" + step.line + "|" + titles;
}

// Takes the state by value, so each call narrates from a fresh start. The file is fed whole and
// drained once, so a fixture has to stay within the queue's bounds or its oldest steps would be
// missing from the result.
std::vector<std::string> narrate(NarrationState state, const fs::path& file) {
  feed_transcript_lines(state, testkit::read_file(file));
  std::vector<std::string> out;
  for (const auto& event : drain_activity_items(state)) out.push_back(describe(event));
  return out;
}

TEST(Narrator, FixtureSessionNarratesIntoTheGoldenSteps) {
  // The main transcript holds a prompt, a meta line, thinking + text + a
  // git commit, a line that is not JSON (skipped, not a stop), an image
  // result, an edit, a 60-edit multi-edit, a helper's line and a reply.
  const auto events = narrate(NarrationState::for_session("s1", LocalAgent{"app", "s1", 1}),
                              fixture() / "projects/-work-app/s1.jsonl");
  // The thinking block gives no step but still takes position 0, so the text after it is keyed
  // a1/1. A tool step is keyed by its call id under "use", while its result carries the key
  // without "use", as in cc/s1/use/t1 and cc/s1/t1.
  const std::vector<std::string> golden{
      "0|cc/s1/u1/prompt|you asked: fix the build…|you asked",
      "1|cc/s1/a1/1|Committing now.|",
      "3|cc/s1/use/t1|ran git commit -am 'fix build'|command",
      "result|cc/s1/t1|[a picture]\n[main 1a2b3c] fix build",
      "2|cc/s1/use/t2|edited main.cpp|file,change",
      "2|cc/s1/use/t3|edited big.cpp|file,change 1 of 60,change 50 of 60,note",
      "1|cc/s1/a5/0|All done: the build passes.|",
  };
  EXPECT_EQ(events, golden);
}

TEST(Narrator, HelperTranscriptGivesToolStepsOnly) {
  const auto events = narrate(NarrationState::for_helper("s1", "x", LocalAgent{"app", "s1", 1}),
                              fixture() / "projects/-work-app/s1/subagents/agent-x.jsonl");
  // The helper's id sits between the session and the rest of the key, so steps of a helper and of
  // its session cannot share a key.
  const std::vector<std::string> golden{"2|cc/s1/x/use/r1|read notes.md|file,lines"};
  EXPECT_EQ(events, golden);
}

TEST(Narrator, LineIdWithoutUuidAndKeysWithoutCallIds) {
  NarrationState state = NarrationState::for_session("S", {});
  // With no uuid, the line's id is built from its time in milliseconds and the message id:
  // 2024-01-01T00:00:00Z is 1704067200000, giving t1704067200000/m1. The block's position follows,
  // and the silent thinking block counts as 0, so the text is 1 and the tool call 2.
  transcript_narrator(state, nlohmann::json::parse(R"({"type":"assistant","timestamp":"2024-01-01T00:00:00Z",
    "message":{"id":"m1","content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"Done."},
    {"type":"tool_use","name":"Read","input":{"file_path":"/a/b.rs"}}]}})"));
  const auto events = drain_activity_items(state);
  // The accesses below index into the list, so a wrong count has to end the test here.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<SessionStep>(events[0]).key, "cc/S/t1704067200000/m1/1");
  EXPECT_EQ(std::get<SessionStep>(events[1]).key, "cc/S/t1704067200000/m1/2");
  // A call without an id has nothing a later result could name, so the step offers no key to match
  // one.
  EXPECT_FALSE(std::get<SessionStep>(events[1]).result_key);
}

TEST(Narrator, BashLinesAndPromptsThatAreNotAPersons) {
  // An empty want means that the line must give no event at all.
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  // These tool calls have no id, so their keys fall back to the line's uuid and the block's
  // position, L/0. A description replaces the "ran …" line and adds a "why" section; with no
  // command the line turns generic and has no sections. Text that arrives beside a tool result is
  // not taken as a prompt, so only the result comes out.
  const std::vector<Case> cases{
      {R"({"type":"assistant","uuid":"L","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"npm test","description":"Run the tests"}}]}})",
       {"2|cc/S/L/0|Run the tests|command,why"}},
      {R"({"type":"assistant","uuid":"L","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"npm test"}}]}})",
       {"2|cc/S/L/0|ran npm test|command"}},
      {R"({"type":"assistant","uuid":"L","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})",
       {"2|cc/S/L/0|ran a command|"}},
      {R"({"type":"assistant","uuid":"L","message":{"content":[{"type":"tool_use","name":"MultiEdit","input":{}}]}})",
       {"2|cc/S/L/0|edited a file|"}},
      {R"({"type":"user","uuid":"L","message":{"content":[{"type":"text","text":"<command-name>/clear</command-name>"}]}})", {}},
      {R"({"type":"user","uuid":"L","isMeta":true,"message":{"content":"hello"}})", {}},
      {R"({"type":"user","uuid":"L","origin":{"kind":"task"},"message":{"content":"hello"}})", {}},
      {R"({"type":"user","uuid":"L","message":{"content":[{"type":"tool_result","tool_use_id":"u","content":"ok"},{"type":"text","text":"and this"}]}})",
       {"result|cc/S/u|ok"}},
      {R"({"type":"assistant","uuid":"L","isSidechain":true,"message":{"content":"hi"}})", {}},
  };
  for (const Case& c : cases) {
    // A new state for each case keeps one line's events and keys from affecting the next.
    NarrationState state = NarrationState::for_session("S", {});
    transcript_narrator(state, nlohmann::json::parse(c.line));
    std::vector<std::string> got;
    for (const auto& event : drain_activity_items(state)) got.push_back(describe(event));
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(Narrator, LongResultsAreCutWithTheirNote) {
  NarrationState state = NarrationState::for_session("S", {});
  // The extra pair of braces makes content an array holding one tool_result object, the layout the
  // parsed lines above use.
  nlohmann::json line = {{"type", "user"},
                         {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", "u"}, {"content", std::string(40'000, 'a')}}}}}}};
  transcript_narrator(state, line);
  const auto events = drain_activity_items(state);
  ASSERT_EQ(events.size(), 1u);
  // 32,768 bytes are kept and the note counts the rest: 40,000 - 32,768 = 7,232.
  EXPECT_EQ(std::get<ToolOutcome>(events[0]).text, std::string(32'768, 'a') + "\n…7232 more bytes");
}

TEST(NarrationQueue, BoundsBySteps) {
  NarrationState state = NarrationState::for_session("S", {});
  // One step more than the 400 the queue holds, so "step 0" is pushed out and "step 1" becomes the
  // oldest.
  for (int i = 0; i < 401; ++i) push_said_step(state, "step " + std::to_string(i), {}, std::to_string(i));
  auto events = drain_activity_items(state);
  ASSERT_EQ(events.size(), 400u);
  EXPECT_EQ(std::get<SessionStep>(events.front()).line, "step 1");

  // While quiet is set the cap falls to 40 steps. The drain above left the queue empty, so the 40
  // all come from this loop.
  state.quiet = true;
  for (int i = 0; i < 100; ++i) push_said_step(state, "q", {}, std::to_string(i));
  EXPECT_EQ(drain_activity_items(state).size(), 40u);
  // Back to the normal cap, so that the next part tests the size in bytes and not the count.
  state.quiet = false;

  // One step larger than the byte cap stays until the next one comes.
  SessionStep big;
  big.line = std::string(3'000'000, 'x');
  push_session_event(state, std::move(big));
  EXPECT_EQ(state.queue.size(), 1u);
  push_said_step(state, "small", {}, "next");
  // The new step pushes the big one out and stays itself: dropping works from the oldest end and
  // spares the newest.
  ASSERT_EQ(state.queue.size(), 1u);
  EXPECT_EQ(std::get<SessionStep>(state.queue.front()).line, "small");

  // Text that is only whitespace makes no step, so "small" remains alone in the queue.
  push_said_step(state, " \n\t ", {}, "blank");
  EXPECT_EQ(state.queue.size(), 1u);
}

TEST(ClaudeLines, GitCommitOrPush) {
  // The subcommand is what counts, wherever git stands in a chain of commands. Options before it
  // are skipped along with their values, so in "git -C push status" the word push is a folder.
  // Quoted text, comments and here-document bodies do not count, nor does a $(…) inside double
  // quotes. The "<<-" form allows a tab before the closing word, so the commit after it is seen
  // again.
  const std::vector<std::pair<const char*, bool>> cases{
      {"cd repo && git commit -m x", true},
      {"GIT_DIR=. git -C sub push", true},
      {"/usr/bin/git --no-pager push", true},
      {"make; git -c user.name=a commit", true},
      {"git status 2>&1 | tail; git push", true},
      {"git status", false},
      {"echo git push", false},
      {"echo 'git push'", false},
      {"git log # git push", false},
      {"git -C push status", false},
      {"cat <<EOF\ngit push\nEOF\necho done", false},
      {"cat <<-'EOF'\n\tgit push\n\tEOF\ngit commit", true},
      {"echo \"$(git push)\"", false},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(is_git_commit_or_push(command), want) << command;
}

TEST(ClaudeLines, PathsTimesAndPrompts) {
  // The working folder becomes one folder name: slash, underscore, dot and space each turn into a
  // dash.
  EXPECT_EQ(transcript_path("/c", "/srv/app_x", "abc"), fs::path("/c/projects/-srv-app-x/abc.jsonl"));
  EXPECT_EQ(transcript_path("/c", "/home/ada/my proj.x", "s"), fs::path("/c/projects/-home-ada-my-proj-x/s.jsonl"));
  // The emoji is four bytes in UTF-8 but two units in UTF-16, and it gives two dashes. Counting
  // bytes would give four and counting characters one, and either would point to another folder.
  EXPECT_EQ(transcript_path("/c", "/a\xF0\x9F\x98\x80", "s"), fs::path("/c/projects/-a--/s.jsonl"));

  // A negative number is a valid time before the epoch; a string is refused even when it holds
  // digits.
  const nlohmann::json ms = 123, before = -1, text = "1";
  EXPECT_EQ(millis_to_time(&ms), UtcTime(std::chrono::milliseconds(123)));
  EXPECT_EQ(millis_to_time(&before), UtcTime(std::chrono::milliseconds(-1)));
  EXPECT_FALSE(millis_to_time(&text));

  // The headline is the first line that is not blank, with its runs of spaces collapsed.
  EXPECT_EQ(prompt_headline("\n\n  fix   the build \nthen test"), "fix the build");
  // Command tags and the interruption marker arrive as user text but give no headline.
  EXPECT_FALSE(prompt_headline("<command-name>x</command-name>"));
  EXPECT_FALSE(prompt_headline("[Request interrupted by user]"));

  // The meta flag outweighs a human origin, while a line with neither field counts as a person's.
  EXPECT_FALSE(is_human_prompt(nlohmann::json::parse(R"({"isMeta":true,"origin":{"kind":"human"}})")));
  EXPECT_TRUE(is_human_prompt(nlohmann::json::parse(R"({"type":"user"})")));
}

TEST(ClaudeLines, SubagentListingSkipsLinksFoldersAndEmptyIds) {
  testkit::TempDir dir;
  testkit::write_file(dir / "agent-x.jsonl", "{}\n");
  testkit::write_file(dir / "agent-.jsonl", "{}\n");
  fs::create_directory(dir / "agent-d.jsonl");
  // The link leads to a real transcript, so following it would list the same helper twice, as x
  // and as y.
  fs::create_symlink(dir / "agent-x.jsonl", dir / "agent-y.jsonl");
  std::vector<SubagentTranscript> found;
  list_subagent_transcripts(dir.path(), found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "x");
}

TEST(ActivityText, ClippingAndCollapsing) {
  EXPECT_EQ(collapse_ws_clip("ab \t\ncd", 10), "ab cd");
  // The limit includes the ellipsis: at 5, four characters and the mark remain. Text of exactly
  // five, as two lines down, is left alone.
  EXPECT_EQ(collapse_ws_clip("abcde fgh", 5), "abcd…");
  EXPECT_EQ(collapse_ws_clip("abcd efg", 5), "abcd…");
  EXPECT_EQ(collapse_ws_clip("abcde", 5), "abcde");
  // Even a limit of 0 leaves the mark, so cut text never looks like empty text.
  EXPECT_EQ(collapse_ws_clip("abc", 0), "…");
  // The ellipsis here stands for a further line with text in it. If only blank lines follow, as in
  // the next check, nothing is marked.
  EXPECT_EQ(first_line_clip("\n\n  word\nsecond", 20), "word…");
  EXPECT_EQ(first_line_clip("word\n \n", 20), "word");
  EXPECT_EQ(first_line_clip(" \n ", 20), "");
  EXPECT_EQ(clip_ellipsis("abcdef", 4), "abc…");
  // The cut leaves "ab " and the trailing space goes before the mark is added.
  EXPECT_EQ(clip_ellipsis("ab  cdef", 4), "ab…");
  EXPECT_EQ(clip_ellipsis("abcd", 4), "abcd");
  // é is the two bytes C3 A9 and a limit of 2 falls between them, so the cut moves back to 1 and
  // both bytes are counted as left out.
  EXPECT_EQ(clip_bytes_note("a\xC3\xA9", 2), "a\n…2 more bytes");  // never cuts inside é
  EXPECT_EQ(fmt_elapsed(std::chrono::milliseconds(999)), "999ms");
  // Under a minute the form is seconds with one decimal, so 59.95 rounds up to 60.0s; minutes
  // start at exactly 60,000 ms.
  EXPECT_EQ(fmt_elapsed(std::chrono::milliseconds(59'950)), "60.0s");
  EXPECT_EQ(fmt_elapsed(std::chrono::milliseconds(60'000)), "1m 0s");
  // 7,322 s is 2 h 2 min 2 s; from an hour up the seconds are dropped.
  EXPECT_EQ(fmt_elapsed(std::chrono::seconds(2 * 3600 + 122)), "2h 2m");

  std::vector<StepSection> pair{{"change", StepSection::Body::Pair, std::string(40'000, 'a'), std::string(40'000, 'b')}};
  budget_section_texts(pair);
  // The two sides of a pair share 32,768 bytes, so each keeps 16,384 and notes the other 23,616.
  EXPECT_EQ(pair[0].text.size(), 16'384 + std::string("\n…23616 more bytes").size());
  // The notes come on top of the budget. Each is 20 bytes here, the ellipsis taking three, so 64
  // leaves room for both.
  EXPECT_LE(pair[0].text.size() + pair[0].after.size(), 32'768u + 64u);
}

TEST(ToolCalls, SummariesAndVerbs) {
  using J = nlohmann::json;
  EXPECT_EQ(tool_use_summary("Read", J{{"file_path", "/home/u/p/main.rs"}}), "main.rs");
  // The root has no last component, so the path itself is shown in place of an empty name.
  EXPECT_EQ(tool_use_summary("Read", J{{"file_path", "/"}}), "/");
  EXPECT_EQ(tool_use_summary("Bash", J{{"command", "  make test\n--all"}}), "make test");
  // Only the host is kept: user, password, port, path and query must not reach the summary line.
  // The brackets of an IPv6 host stay.
  EXPECT_EQ(tool_use_summary("WebFetch", J{{"url", "https://u:p@example.org:8080/a?b"}}), "example.org");
  EXPECT_EQ(tool_use_summary("WebFetch", J{{"url", "http://[::1]:80/"}}), "[::1]");
  // An address without a host falls back to the tool's name.
  EXPECT_EQ(tool_use_summary("WebFetch", J{{"url", ""}}), "WebFetch");
  EXPECT_EQ(tool_use_summary("SendMessage", J{{"to", "team"}}), "messaging team");
  // The limit of 80 includes the ellipsis, so 79 letters remain.
  EXPECT_EQ(tool_use_summary("Task", J{{"description", std::string(200, 'd')}}), std::string(79, 'd') + "…");
  EXPECT_EQ(tool_verb_line("Task", ""), "started a helper");
  // A summary that is already a phrase is used as it is.
  EXPECT_EQ(tool_verb_line("TodoWrite", "updating its plan"), "updating its plan");
  // The name splits at the double underscores into server and tool, and the tool is shown first.
  // With no tool part, as in the next check, the raw name stays.
  EXPECT_EQ(tool_verb_line("mcp__git__status", ""), "status · git");
  EXPECT_EQ(tool_verb_line("mcp__git", ""), "mcp__git");
}

TEST(ToolCalls, Sections) {
  using J = nlohmann::json;
  // Joins title and text only; the second text of a pair is not compared here.
  auto titles = [](const std::vector<StepSection>& sections) {
    std::vector<std::string> out;
    for (const auto& s : sections) out.push_back(s.title + "=" + s.text);
    return out;
  };
  EXPECT_EQ(titles(claude_tool_sections("Read", J{{"file_path", "f"}, {"offset", 10}, {"limit", 50}})),
            (std::vector<std::string>{"file=f", "lines=50 lines from line 10"}));
  // A negative offset is ignored, so no "lines" section appears.
  EXPECT_EQ(titles(claude_tool_sections("Read", J{{"file_path", "f"}, {"offset", -1}})), (std::vector<std::string>{"file=f"}));
  EXPECT_EQ(titles(claude_tool_sections("mcp__files__read", J{{"a", 1}})),
            (std::vector<std::string>{"tool=read, from files", "arguments={\n  \"a\": 1\n}"}));
  EXPECT_TRUE(claude_tool_sections("Unknown", J::object()).empty());
  // A missing content still gives its section, with empty text, while a missing file path gives
  // none.
  EXPECT_EQ(titles(claude_tool_sections("Write", J::object())), (std::vector<std::string>{"content="}));
  EXPECT_EQ(titles(claude_tool_sections("TodoWrite", J{{"todos", J::array({J{{"status", "completed"}, {"content", "a  b"}},
                                                                            J{{"status", "in_progress"}, {"content", "c"}},
                                                                            J{{"content", "d"}}})}})),
            (std::vector<std::string>{"plan=[x] a b\n[…] c\n[ ] d"}));
  const auto edit = claude_tool_sections("Edit", J{{"old_string", std::string(20'000, 'o')}});
  ASSERT_EQ(edit.size(), 1u);
  // The old text has no newline of its own, so the first one found opens the note and its position
  // is the number of bytes kept. That is at most half the budget, even though new_string is
  // missing.
  EXPECT_LE(edit[0].text.find('\n'), 16'384u);
  EXPECT_TRUE(edit[0].text.ends_with(" more bytes"));
}

}  // namespace
}  // namespace tolvane::agents
