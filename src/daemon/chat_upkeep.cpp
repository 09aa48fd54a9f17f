// Chat upkeep: the push, the usage line, the compaction trigger and the
// plug-in read batch.
#include "daemon/chat_upkeep.hpp"

#include "ai/model_facts.hpp"
#include "base/log.hpp"
#include "daemon/actions.hpp"
#include "daemon/read_report.hpp"
#include "daemon/reply_lines.hpp"
#include "daemon/turn_context.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <limits>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace tolvane::daemon {
namespace {

// Records chat lines, prices model calls and hands slow work to others. The chat's mutex is held
// just long enough to copy or change shared state; the log append, the summariser hand-off, the
// repaint and the thread start happen outside it. Jobs are therefore filled beforehand and moved
// to whoever runs them. A reply's usage feeds both the displayed cost and the choice to compact.
const log::Target logger{"tolvane::daemon"};

constexpr std::size_t summary_chars = 160;

// Compares b with the room left above a, because a + b could already have wrapped. Sticking at the
// maximum keeps a huge prompt from looking small to the compaction test.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

void chat_push(DaemonShared& chat, const std::shared_ptr<ChatLog>& log, ChatMessage message) {
  // The append comes first because the push below moves the message away, and it runs before the
  // lock so file work does not hold up others who need the chat.
  if (log) log->append(message);
  std::lock_guard lock(chat.mutex);
  chat_ring_push(chat, std::move(message));
}

std::optional<double> call_cost(std::string_view model, const ReplyUsage& usage) {
  const auto prices = ai::price_card(model);
  if (!prices) return std::nullopt;
  // Card prices are per million tokens. At example prices of 3 for input and 15 for output, 2000
  // tokens in and 500 out cost (6000 + 7500) / 1,000,000 = $0.0135.
  return (static_cast<double>(usage.input) * prices->input + static_cast<double>(usage.output) * prices->output) /
             1'000'000 +
         (static_cast<double>(usage.cache_read) * prices->cache_read +
          static_cast<double>(usage.cache_write) * prices->cache_write) /
             1'000'000;
}

std::optional<std::string> usage_line(const std::optional<std::string>& model, const std::optional<ReplyUsage>& usage) {
  if (!usage || (usage->input == 0 && usage->output == 0 && usage->cache_read == 0 && usage->cache_write == 0))
    return std::nullopt;
  std::string cost = "≈$?";
  if (model)
    if (auto dollars = call_cost(*model, *usage)) {
      // Smaller amounts get more decimals so they keep visible digits: 0.00123 prints in full
      // where four places would give 0.0012. The question mark stays when the model or its price
      // card is missing.
      if (*dollars >= 0.01) cost = fmt::format("≈${:.4f}", *dollars);
      else if (*dollars >= 0.0001) cost = fmt::format("≈${:.5f}", *dollars);
      else if (*dollars > 0) cost = fmt::format("≈${:.6f}", *dollars);
      else cost = "≈$0.00";
    }
  return fmt::format("📊 {} · in:{} out:{} cache_r:{} cache_w:{} {}", model ? *model : "?", usage->input, usage->output,
                     usage->cache_read, usage->cache_write, cost);
}

void compact_chat(DaemonLoopContext& loop, const std::optional<ReplyUsage>& usage) {
  if (!usage || !loop.chat || !loop.compact) return;
  const std::uint32_t input = saturating_add(saturating_add(usage->input, usage->cache_read), usage->cache_write);
  if (input < loop.config.compaction_budget_tokens) return;
  const std::size_t keep_tail = loop.config.compaction_keep_tail;
  CompactionJob job;
  {
    std::lock_guard lock(loop.chat->mutex);
    const std::size_t n = loop.chat->chat.size();
    const std::size_t from = std::min(n, loop.chat->compacted);
    // Lines before `from` were compacted earlier and the last keep_tail stay out, so at least five
    // must lie between. With 60 lines, 10 compacted and a tail of 20, 60 > 34 gives the range
    // 10..40. The test also keeps n - keep_tail from wrapping below zero.
    if (n <= keep_tail + from + 4) return;
    job.range_start = from;
    job.range_end = n - keep_tail;
    job.prior_summary = loop.chat->compaction_summary;
    for (std::size_t i = from; i < job.range_end; ++i) {
      const ChatMessage& line = loop.chat->chat[i];
      if (!job.older_text.empty()) job.older_text += "\n\n";
      job.older_text += prompt_chat_line(line.untrusted, line.speaker, loop.chat->persona_name, line.body);
      // One untrusted line marks the whole job, and compact_summarise copies the mark to the
      // summary.
      job.untrusted = job.untrusted || line.untrusted;
    }
  }
  if (base::trim_white_space(job.older_text).empty()) return;
  logger.info("daemon compact :: triggered (input={}, range {}..{})", input, job.range_start, job.range_end);
  (void)loop.compact(std::move(job));
}

std::string read_batch_summary(const std::vector<ToolCall>& reads) {
  std::string summary;
  if (reads.size() == 1) {
    summary = tool_call_summary(reads.front());
  } else {
    std::string tools;
    for (const ToolCall& call : reads) {
      if (!tools.empty()) tools += ", ";
      // std::get throws for another kind of call, so a list of several must hold Plugin calls
      // alone; plugin_read_batch filters for that.
      tools += std::get<Plugin>(call).tool;
    }
    summary = one_line_clip(fmt::format("{} reads: {}", reads.size(), tools), SIZE_MAX);
  }
  // A longer summary becomes 159 characters plus the ellipsis, 160 in all.
  if (base::utf8_length(summary) > summary_chars)
    summary = std::string(base::utf8_prefix(summary, summary_chars - 1)) + "…";
  return summary;
}

void plugin_read_batch(DaemonLoopContext& loop, const std::vector<ToolCall>& calls, const ChainContext& chain) {
  std::vector<ToolCall> reads;
  for (const ToolCall& call : calls)
    if (std::holds_alternative<Plugin>(call)) reads.push_back(call);
  if (reads.empty()) return;

  ReadBatchState state;
  state.description = read_batch_summary(reads);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Plugin& read = std::get<Plugin>(reads[i]);
    // Reads past reads_per_turn are not lost: they travel in left_out beside the jobs.
    ReadJob job{read.tool, tool_call_summary(reads[i]), nlohmann::json(read.args)};
    (i < reads_per_turn ? state.jobs : state.left_out).push_back(std::move(job));
  }
  if (loop.desk) {
    std::lock_guard lock(loop.desk->folder_mutex);
    state.context.cwd = loop.desk->hot_tile_folder;
  }
  state.context.call = loop.plugin_read;
  state.chain = chain;
  state.commands = loop.commands;
  state.log = loop.chat_log;
  state.shared = loop.chat;
  state.repaint = loop.repaint;
  {
    // loop.chat must not be null once there is a read to run; unlike compact_chat, nothing here
    // tests it.
    std::lock_guard lock(loop.chat->mutex);
    loop.chat->activity = "working";
    loop.chat->activity_detail = "reading — " + one_line_clip(state.description, 80);
  }
  if (loop.repaint) loop.repaint();
  // state is moved into the thread below, so the failure message needs its own copy.
  const std::string summary = state.description;
  // std::thread throws when the system cannot start one, and the catch turns that into a chat
  // line. The thread is detached, so it takes its state along and nothing here waits for it.
  try {
    std::thread(plugin_batch_thread, std::move(state)).detach();
  } catch (const std::system_error& error) {
    logger.warn("daemon plugin read :: couldn't spawn the batch thread: {}", error.what());
    chat_push(*loop.chat, loop.chat_log,
              new_chat_message(ChatSpeaker::System,
                               fmt::format("✗ {} — couldn't start a thread for it: {}", summary, error.what())));
  }
}

}  // namespace tolvane::daemon
