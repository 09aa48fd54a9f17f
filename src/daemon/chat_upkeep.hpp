// The chores the companion loop and its turn functions share: a line into
// the chat (chat.jsonl and the ring), the line saying what a model call
// cost, starting a compaction of the older chat once prompts grow past
// their budget, and the plug-in reads of one turn as one batch off the
// loop's thread.
#pragma once

#include "daemon/companion.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

// Appends the line to chat.jsonl (a failure is the log's to report), then
// pushes it onto the ring, dropping the oldest past 200; the compacted
// count falls by the lines dropped, so the summary keeps covering the
// same lines.
void chat_push(DaemonShared& chat, const std::shared_ptr<ChatLog>& log, ChatMessage message);

// The call's price in US dollars; none for a model without a price card.
std::optional<double> call_cost(std::string_view model, const ReplyUsage& usage);

// "📊 {model} · in:… out:… cache_r:… cache_w:… ≈$…"; none without usage
// or when every count is zero.
std::optional<std::string> usage_line(const std::optional<std::string>& model, const std::optional<ReplyUsage>& usage);

// After a turn whose prompt reached `compaction_budget_tokens`: hands the
// older lines, all but the kept tail, to the summariser.
void compact_chat(DaemonLoopContext& loop, const std::optional<ReplyUsage>& usage);

// The turn's plug-in reads (other calls are dropped) as one batch on the
// thread "daemon-plugin-batch"; the results come back to the loop as a
// follow-up of the chain. Returns at once.
void plugin_read_batch(DaemonLoopContext& loop, const std::vector<ToolCall>& calls, const ChainContext& chain);

// The batch's one-line summary: the label of a single read, else "{n}
// reads: {tools}", cut to 160 characters.
std::string read_batch_summary(const std::vector<ToolCall>& reads);

}  // namespace tolvane::daemon
