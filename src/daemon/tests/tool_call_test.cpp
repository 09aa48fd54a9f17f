// Tool calls as the brain writes them and as schedule.jsonl keeps them:
// every kind written in its exact form and read back to the same record,
// the reading rules (tag anywhere or as a number, defaults, the tags rule,
// the array form) and the refusals, each naming its field or word.
#include "daemon/tool_call.hpp"

#include "records/wire.hpp"

#include <gtest/gtest.h>

namespace tolvane::daemon {
namespace {

std::expected<ToolCall, std::string> read_text(std::string_view text) {
  auto value = records::wire_parse(text);
  if (!value) return std::unexpected(value.error());
  return tool_call_deserialize(*value);
}

using Paths = std::vector<std::string>;

ToolCall nested_schedule() {
  return ScheduleEvery{
      .interval_secs = 3600,
      .mode = "tool",
      .tool = NestedToolCall(ScheduleAt{.at = "2026-05-04T18:30:00-07:00",
                                        .mode = "Tool",
                                        .tool = NestedToolCall(Now{}),
                                        .note = "inner"}),
      .until = "2026-06-01T00:00:00Z",
      .max_runs = 4294967295u,
  };
}

// Each kind in its written form; reading that text gives the record back.
TEST(ToolCallRecord, EveryKindWritesItsFieldsInOrderAndReadsBack) {
  PersonalityDelta traits;
  traits.helpful = 0.05f;
  traits.frustration = -0.08f;
  traits.reason = "steadier";
  UserModelDelta user;
  user.energy = 0.8f;
  const std::pair<ToolCall, std::string_view> cases[] = {
      {ReadFile{"a.txt", std::nullopt}, R"({"kind":"read_file","path":"a.txt","paths":null})"},
      {WriteFile{.path = "~/n.md", .contents = "x\n\"q\"", .files = std::vector<FileWrite>{{"b", "c"}}},
       R"({"kind":"write_file","path":"~/n.md","contents":"x\n\"q\"","files":[{"path":"b","contents":"c"}]})"},
      {DeleteFile{std::nullopt, Paths{"a", "b"}}, R"({"kind":"delete_file","path":null,"paths":["a","b"]})"},
      {AppendDaemonMd{"noted"}, R"({"kind":"append_daemon_md","line":"noted"})"},
      {SaveMemory{"pref", "tabs", {"a", "b"}}, R"({"kind":"save_memory","memory_kind":"pref","body":"tabs","tags":["a","b"]})"},
      {SearchMemory{"ninja", 5}, R"({"kind":"search_memory","query":"ninja","k":5})"},
      {AdjustTraits{traits},
       R"({"kind":"adjust_traits","delta":{"helpful":0.05,"blunt":0.0,"curious":0.0,"perfectionist":0.0,"playful":0.0,"focus":0.0,"confidence":0.0,"urgency":0.0,"frustration":-0.08,"reason":"steadier"}})"},
      {UpdateUserModel{user},
       R"({"kind":"update_user_model","delta":{"patience":0.0,"detail_preference":0.0,"exploration_vs_goal":0.0,"energy":0.8,"urgency":0.0,"reason":""}})"},
      {Reflect{}, R"({"kind":"reflect"})"},
      {BrowseWeb{"https://example.org", "docs"}, R"({"kind":"browse_web","url":"https://example.org","purpose":"docs"})"},
      {Shell{"ls -la", std::nullopt}, R"({"kind":"shell","command":"ls -la","purpose":null})"},
      {RunInTab{"make", "build"}, R"({"kind":"run_in_tab","command":"make","purpose":"build"})"},
      {Terminal{.command = "sh",
                .stdin_text = "echo hi",
                .timeout_secs = 0,
                .cwd = "~/src",
                .env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}},
                .strip_ansi = false},
       R"({"kind":"terminal","command":"sh","stdin":"echo hi","timeout_secs":0,"cwd":"~/src","env":{"A":"1","B":"2"},"strip_ansi":false,"shell":null,"purpose":null})"},
      {SetActivity{"thinking", std::nullopt}, R"({"kind":"set_activity","activity":"thinking","flavor":null})"},
      {Now{}, R"({"kind":"now"})"},
      {ScheduleAt{.at = "2026-05-04T18:30:00Z", .mode = "reminder", .body = "stretch"},
       R"({"kind":"schedule_at","at":"2026-05-04T18:30:00Z","mode":"reminder","body":"stretch","tool":null,"note":null})"},
      {TestDestructive{"rm -rf /", std::nullopt}, R"({"kind":"test_destructive","command":"rm -rf /","purpose":null})"},
      {nested_schedule(),
       R"({"kind":"schedule_every","interval_secs":3600,"mode":"tool","body":null,"tool":{"kind":"schedule_at","at":"2026-05-04T18:30:00-07:00","mode":"Tool","body":null,"tool":{"kind":"now"},"note":"inner"},"until":"2026-06-01T00:00:00Z","max_runs":4294967295,"first_after_secs":null,"note":null})"},
      {CancelSchedule{"0b1c"}, R"({"kind":"cancel_schedule","id":"0b1c"})"},
      {ListSchedule{}, R"({"kind":"list_schedule"})"},
      {OpenTab{.contents = "# hi", .focus = true}, R"({"kind":"open_tab","path":null,"title":null,"contents":"# hi","focus":true,"purpose":null})"},
      {Plugin{"pellor.read", {{"z", 1}, {"a", {1, nullptr}}}}, R"({"kind":"plugin","tool":"pellor.read","args":{"z":1,"a":[1,null]}})"},
      {Plugin{"pellor.list", nullptr}, R"({"kind":"plugin","tool":"pellor.list","args":null})"},
  };
  std::vector<bool> seen(tool_call_kind_count, false);
  for (const auto& [call, text] : cases) {
    seen[call.index()] = true;
    EXPECT_EQ(tool_call_serialize(call), text);
    auto back = read_text(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, call) << text;
    EXPECT_EQ(tool_call_serialize(*back), text);
    // The value already parsed reads the same.
    auto content = tool_call_from_content(nlohmann::json::parse(text));
    ASSERT_TRUE(content) << text;
    EXPECT_EQ(tool_call_kind(*content), tool_call_kind(call));
  }
  for (std::size_t kind = 0; kind < seen.size(); ++kind) EXPECT_TRUE(seen[kind]) << kind;
}

TEST(ToolCallRecord, ReadingRules) {
  PersonalityDelta clamped_later;
  clamped_later.helpful = 0.5f;
  const std::pair<std::string_view, ToolCall> cases[] = {
      // The tag need not come first, and may be the kind's number.
      {R"({"path":"a","kind":"read_file"})", ReadFile{"a", std::nullopt}},
      {R"({"kind":"read_file"})", ReadFile{}},
      {R"({"kind":2,"path":"x"})", DeleteFile{"x", std::nullopt}},
      {R"({"kind":21,"tool":"t"})", Plugin{"t", nullptr}},
      // Defaults, and members no field names, whatever they hold.
      {R"({"kind":"search_memory","query":"q"})", SearchMemory{"q", 5}},
      {R"({"kind":"now","at":{"deep":[1]},"kind_of":"x"})", Now{}},
      {R"({"kind":"shell","command":"ls","extra":[1,2],"purpose":null})", Shell{"ls", std::nullopt}},
      {R"({"kind":"open_tab","path":"p"})", OpenTab{.path = "p"}},
      {R"({"kind":"plugin","tool":"t","args":null})", Plugin{"t", nullptr}},
      // A key an argument object holds twice keeps its last value.
      {R"({"kind":"plugin","tool":"t","args":{"a":1,"b":2,"a":3}})", Plugin{"t", {{"a", 3}, {"b", 2}}}},
      // The tags rule.
      {R"({"kind":"save_memory","memory_kind":"note","body":"b","tags":" rust , ninja ,,"})",
       SaveMemory{"note", "b", {"rust", "ninja"}}},
      {R"({"kind":"save_memory","memory_kind":"note","body":"b","tags":null})", SaveMemory{"note", "b", {}}},
      {R"({"kind":"save_memory","memory_kind":"note","body":"b"})", SaveMemory{"note", "b", {}}},
      // Deltas: null and a number no float holds count as no change.
      {R"({"kind":"adjust_traits","delta":{"helpful":0.5,"blunt":null,"curious":1e39}})", AdjustTraits{clamped_later}},
      {R"({"kind":"adjust_traits","delta":[0.5]})", AdjustTraits{clamped_later}},
      // The array form: the tag, then the fields in order; defaulted ones
      // may be left off the end.
      {R"(["browse_web","a page",null])", BrowseWeb{"a page", std::nullopt}},
      {R"(["read_file"])", ReadFile{}},
      {R"([5,"q"])", SearchMemory{"q", 5}},
      {R"(["open_tab",null,"T"])", OpenTab{.title = "T"}},
      {R"(["now"])", Now{}},
  };
  for (const auto& [text, call] : cases) {
    auto read = read_text(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, call) << text;
  }
}

TEST(ToolCallRecord, RefusalsNameTheFieldOrWord) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"path":"a"})", "missing field `kind`"},
      {R"({"kind":"now","kind":"reflect"})", "duplicate field `kind`"},
      {R"({"kind":"read_file","path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"kind":"Read_file"})", "unknown variant `Read_file`, expected one of `read_file`, `write_file`"},
      {R"({"kind":"Read_file"})", "`open_tab`, `plugin`"},
      {R"({"kind":22})", "invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {R"({"kind":-1})", "invalid value: integer `-1`, expected variant index 0 <= i < 22"},
      {R"({"kind":1.0})", "invalid value: floating point `1.0`, expected variant index"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"search_memory","k":3})", "missing field `query`"},
      {R"({"kind":"search_memory","query":"q","k":null})", "invalid type: null, expected u64"},
      {R"({"kind":"save_memory","memory_kind":"n","body":"b","tags":5})",
       "invalid type: integer `5`, expected an array of strings, a comma-separated string, or null"},
      {R"({"kind":"open_tab","focus":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"open_tab","focus":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"terminal","command":"x","timeout_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"terminal","command":"x","timeout_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"terminal","command":"x","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"schedule_every","interval_secs":5,"mode":"prompt","max_runs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"shell","command":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"write_file","files":[{"path":"a"}]})", "missing field `contents`"},
      {R"({"kind":"adjust_traits"})", "missing field `delta`"},
      {R"({"kind":"adjust_traits","delta":{"helpful":"0.1"}})", "invalid type: string \"0.1\", expected f32"},
      {R"({"kind":"schedule_at","at":"x","mode":"tool","tool":{"kind":"nap"}})", "unknown variant `nap`"},
      // The array form may leave off only fields with a default.
      {R"(["browse_web","a page"])", "invalid length 1, expected struct variant ToolCall::BrowseWeb with 2 elements"},
      {R"(["browse_web","a",null,3])", "invalid length 3"},
      {R"(["now",1])", "invalid length 1"},
      {R"([])", "invalid length 0"},
      {R"("now")", "invalid type: string \"now\""},
  };
  for (const auto& [text, error] : cases) {
    auto read = read_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(error), std::string::npos) << text << " gave " << read.error();
  }
}

// Each schedule may hold another; the depth is bounded so that neither
// the reader nor the writer can be driven off the end of its stack.
TEST(ToolCallRecord, NestingStopsAtItsLimit) {
  auto chain = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += R"({"kind":"schedule_at","at":"a","mode":"tool","tool":)";
    text += R"({"kind":"now"})";
    text += std::string(levels - 1, '}');
    return text;
  };
  auto deepest = read_text(chain(tool_call_nesting_limit));
  ASSERT_TRUE(deepest) << deepest.error();
  auto again = read_text(tool_call_serialize(*deepest));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *deepest);

  auto too_deep = read_text(chain(tool_call_nesting_limit + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "tool calls nested deeper than 32");
}

}  // namespace
}  // namespace tolvane::daemon
