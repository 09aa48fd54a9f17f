// The thread behind a turn's plug-in reads: it runs them, writes one
// report within a character budget, posts it to the chat and hands it back
// to the companion loop as words from outside this computer.
#pragma once

#include "daemon/companion.hpp"
#include "daemon/read_batch.hpp"

namespace tolvane::daemon {

inline constexpr std::size_t reads_per_turn = 12;
inline constexpr std::size_t report_budget = 16000;
inline constexpr std::size_t report_per_read = 6000;

struct ReadReport {
  std::string report;     // handed back to the loop
  std::string chat_text;  // posted to the chat
  bool all_ok = true;
};

// Shares the budget shortest text first, so short reads stay whole.
ReadReport build_read_report(const std::vector<ReadResult>& results, std::string_view description);

// The first `n` characters, the last ten of them "\n[clipped]" when cut.
std::string clip_with_marker(std::string_view text, std::size_t n);

// Hands a step's result to the main loop without waiting, or stops the
// chain at its cap with a line asking the user to say "go on". A full
// channel drops the step and says so in the chat.
void chain_forward(const std::shared_ptr<base::Channel<DaemonCommand>>& commands, const std::shared_ptr<ChatLog>& log,
                       DaemonShared& shared, const RepaintSignal& repaint, ChainContext chain, std::string label,
                       std::string body, bool ok, bool outside_words, bool batch = false);

struct ReadBatchState {
  std::string description;
  std::vector<ReadJob> jobs;      // at most 12
  std::vector<ReadJob> left_out;  // beyond the 12th, never run
  BatchContext context;
  ChainContext chain;
  std::shared_ptr<base::Channel<DaemonCommand>> commands;
  std::shared_ptr<ChatLog> log;
  std::shared_ptr<DaemonShared> shared;
  RepaintSignal repaint;
};

// Body of "daemon-plugin-batch".
void plugin_batch_thread(ReadBatchState state);

}  // namespace tolvane::daemon
