// Chat upkeep: the usage line's cost text, the ring that keeps the
// compacted count on the lines it covers, the compaction trigger's
// thresholds, and the plug-in read batch's
// summary, split and activity.
#include "daemon/chat_upkeep.hpp"

#include "daemon/tests/loop_rig.hpp"

#include <base/utf8.hpp>

#include <algorithm>

namespace tolvane::daemon {
namespace {

using testing::eventually;
using testing::LoopRig;

// Calls the chat upkeep functions directly, without starting the loop. Tables of rows pin the cost
// text and the exact token and line counts at which compact_chat hands a job to the loop's compact
// hook. The compacted count is a position in the ring, so chat_push has to move it when a line
// falls off the front. The read batch goes through the plugin_read hook and answers with a
// FollowUp on the command channel, which the test receives itself.
TEST(UsageLine, CountsAndCostAtEveryScale) {
  struct Row {
    std::optional<std::string> model;
    std::optional<ReplyUsage> usage;
    std::optional<std::string> line;
  };
  // Zero usage gives no line, just as missing usage does; an unknown model keeps its counts and
  // shows the cost as ?. Smaller costs get more decimals. In the last row 100,000 reads and 8,000
  // writes cost $0.01 each, hence 0.0200.
  const std::vector<Row> rows = {
      {"claude-haiku-4-5", std::nullopt, std::nullopt},
      {"claude-haiku-4-5", ReplyUsage{0, 0, 0, 0}, std::nullopt},
      {"mystery-7b", ReplyUsage{10, 2, 0, 0}, "📊 mystery-7b · in:10 out:2 cache_r:0 cache_w:0 ≈$?"},
      {std::nullopt, ReplyUsage{10, 2, 0, 0}, "📊 ? · in:10 out:2 cache_r:0 cache_w:0 ≈$?"},
      // 12,000 input tokens at $1 per million: $0.012.
      {"claude-haiku-4-5", ReplyUsage{12000, 0, 0, 0}, "📊 claude-haiku-4-5 · in:12000 out:0 cache_r:0 cache_w:0 ≈$0.0120"},
      {"claude-haiku-4-5", ReplyUsage{1200, 0, 0, 0}, "📊 claude-haiku-4-5 · in:1200 out:0 cache_r:0 cache_w:0 ≈$0.00120"},
      {"claude-haiku-4-5", ReplyUsage{10, 0, 0, 0}, "📊 claude-haiku-4-5 · in:10 out:0 cache_r:0 cache_w:0 ≈$0.000010"},
      // Cache reads at $0.10 per million, writes at $1.25.
      {"claude-haiku-4-5", ReplyUsage{0, 0, 100000, 8000}, "📊 claude-haiku-4-5 · in:0 out:0 cache_r:100000 cache_w:8000 ≈$0.0200"},
  };
  for (const Row& row : rows) EXPECT_EQ(usage_line(row.model, row.usage), row.line);
}

TEST(ChatPush, DroppingTheOldestLinesLowersTheCompactedCount) {
  DaemonShared chat;
  for (int i = 0; i < 200; ++i) chat_push(chat, nullptr, new_chat_message(ChatSpeaker::User, std::to_string(i)));
  // The ring is full at 200, so the next push drops line "0"; 188 covered lines become 187 and the
  // same messages stay covered.
  chat.compacted = 188;
  chat_push(chat, nullptr, new_chat_message(ChatSpeaker::User, "200"));
  EXPECT_EQ(chat.chat.size(), 200u);
  EXPECT_EQ(chat.chat.front().body, "1");
  EXPECT_EQ(chat.compacted, 187u);
  // The count is unsigned: a drop at 0 must leave it there, not wrap round to a huge number.
  chat.compacted = 0;
  chat_push(chat, nullptr, new_chat_message(ChatSpeaker::User, "201"));
  EXPECT_EQ(chat.compacted, 0u);
}

TEST(CompactChat, StartsAtTheBudgetWithEnoughLinesToFoldIn) {
  struct Row {
    std::uint32_t input, cache_read;
    std::size_t lines;
    std::optional<std::pair<std::size_t, std::size_t>> range;
  };
  // Input and cache reads are added: 15,000 + 999 is one short of 16,000, and the 10 output tokens
  // passed below do not count, or they would tip it over. The newest 12 lines stay out of the
  // range (40 - 12 = 28), and at least 5 must remain to fold in, so 17 lines start a job and 16 do
  // not.
  const std::vector<Row> rows = {
      {15000, 999, 40, std::nullopt},
      {15000, 1000, 40, std::pair<std::size_t, std::size_t>{0, 28}},
      {16000, 0, 16, std::nullopt},
      {16000, 0, 17, std::pair<std::size_t, std::size_t>{0, 5}},
  };
  for (const Row& row : rows) {
    LoopRig rig;
    std::vector<CompactionJob> jobs;
    rig.loop.compact = [&](CompactionJob job) {
      jobs.push_back(std::move(job));
      return true;
    };
    for (std::size_t i = 0; i < row.lines; ++i)
      chat_push(*rig.chat, nullptr, new_chat_message(i % 2 ? ChatSpeaker::Daemon : ChatSpeaker::User, "line"));
    compact_chat(rig.loop, ReplyUsage{row.input, 10, row.cache_read, 0});
    ASSERT_EQ(jobs.size(), row.range ? 1u : 0u) << row.input << " " << row.lines;
    if (!row.range) continue;
    EXPECT_EQ(jobs[0].range_start, row.range->first);
    EXPECT_EQ(jobs[0].range_end, row.range->second);
    EXPECT_TRUE(jobs[0].older_text.starts_with("Oskren: line\n\nDaemon: line"));
  }
}

TEST(PluginReadBatch, SummariesSplitAndActivity) {
  LoopRig rig;
  std::vector<ToolCall> reads;
  for (int i = 0; i < 13; ++i) reads.push_back(ToolCall{Plugin{fmt::format("tool{}", i), records::Json::object()}});
  EXPECT_EQ(read_batch_summary({reads[0], reads[1]}), "2 reads: tool0, tool1");
  const std::string thirteen = read_batch_summary(reads);
  EXPECT_TRUE(thirteen.starts_with("13 reads: tool0, tool1, "));
  EXPECT_EQ(read_batch_summary({reads[0]}), tool_call_summary(reads[0]));

  std::vector<ToolCall> many;
  // Each name has at least 24 characters, so forty run far past the limit. The 160 counts
  // characters, not bytes, and includes the closing ellipsis.
  for (int i = 0; i < 40; ++i) many.push_back(ToolCall{Plugin{fmt::format("service.long_tool_name_{}", i), nullptr}});
  const std::string cut = read_batch_summary(many);
  EXPECT_EQ(base::utf8_length(cut), 160u);
  EXPECT_TRUE(cut.ends_with("…"));

  std::mutex mutex;
  std::vector<std::string> ran;
  rig.loop.plugin_read = [&](const std::string& tool, const nlohmann::json&, const std::optional<std::string>&) {
    std::lock_guard lock(mutex);
    ran.push_back(tool);
    return ReadOutcome{tool + " read", true};
  };
  // Now is not a plug-in read: the activity and the follow-up's summary name the plug-in call
  // alone.
  plugin_read_batch(rig.loop, {reads[0], ToolCall{Now{}}}, ChainContext{});
  {
    std::lock_guard lock(rig.chat->mutex);
    EXPECT_EQ(rig.chat->activity, "working");
    EXPECT_EQ(rig.chat->activity_detail, "reading — " + tool_call_summary(reads[0]));
  }
  std::optional<DaemonCommand> step = rig.commands->receive();
  ASSERT_TRUE(step);
  EXPECT_TRUE(std::get<FollowUp>(*step).untrusted);
  EXPECT_EQ(std::get<FollowUp>(*step).summary, tool_call_summary(reads[0]));

  plugin_read_batch(rig.loop, reads, ChainContext{});
  step = rig.commands->receive();
  ASSERT_TRUE(step);
  // This refers into step, which must not be assigned again while batch is in use.
  const FollowUp& batch = std::get<FollowUp>(*step);
  EXPECT_NE(batch.output.find("tool12"), std::string::npos);  // the overflow is reported, never run
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran.size(), 13u);  // 1 + 12
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "tool12"), 0);

  // A fresh rig, because the first one's activity has already moved to "working"; a batch with no
  // plug-in read must leave it idle.
  LoopRig quiet;
  plugin_read_batch(quiet.loop, {ToolCall{Now{}}}, ChainContext{});
  std::lock_guard quiet_lock(quiet.chat->mutex);
  EXPECT_EQ(quiet.chat->activity, "idle");
}

}  // namespace
}  // namespace tolvane::daemon
