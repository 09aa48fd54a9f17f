// The chat compaction summary: the older chat lines, rendered by the loop,
// folded by the gate role's model into a short paragraph that follows the
// previous summary. One compaction runs at a time, on its own thread
// "daemon-compact"; what it made goes to the caller's sink, which stores
// it in the companion's shared state.
#pragma once

#include "ai/role_request.hpp"
#include "daemon/budget.hpp"
#include "daemon/chat_log.hpp"
#include "daemon/gate.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::daemon {

struct CompactionJob {
  std::string older_text;     // the chat lines to fold in, rendered as the prompts show them
  std::string prior_summary;  // the summary stored so far, possibly empty
  std::uint64_t range_start = 0, range_end = 0;  // the ring lines the text covers
  // At least one of those lines carried words from outside this computer;
  // the summary made of them carries them too.
  bool untrusted = false;
};

// What the sink stores, in one locked step of the companion's state: push
// `line` onto the chat ring, replace the summary, set the outside-words
// mark of the summary when `untrusted` (never clear it), set the covered
// count to the ring's length less the kept tail, count one compaction.
struct CompactionSummary {
  std::string summary;  // the prior summary, a blank line, the new paragraph
  ChatMessage line;     // "📦 compacted …", already appended to chat.jsonl
  bool untrusted = false;
  std::uint64_t range_start = 0, range_end = 0;
};
using CompactionSink = std::function<void(CompactionSummary)>;

// What a compaction uses of the companion: the gate role (its model, time
// limit and provider), the budget the call is checked, counted and charged
// against (none: not counted), and the chat log the line goes to (none:
// only the sink gets it).
struct CompactionServices {
  std::shared_ptr<GateState> gate;
  std::shared_ptr<DailyBudget> budget;
  std::shared_ptr<ChatLog> chat_log;
};

// The summariser's request: the last 12,000 characters of the text, the
// gate's model, its time limit but at least 15 seconds, 1024 tokens,
// temperature 0, thinking allowed.
ai::RoleRequest compaction_request_build(const CompactionJob& job, const GateState& gate);

// The body of "daemon-compact", on the calling thread. True when a summary
// reached the sink. Every failure (no gate model, nothing to fold, the
// budget spent, a failed call, no usable "summary") logs one warning and
// leaves everything as it was.
bool compact_summarise(const CompactionJob& job, const CompactionServices& services, const CompactionSink& sink);

// Single flight: at most one compaction at a time per companion.
class Compactor {
public:
  // Starts "daemon-compact" with the job and returns at once; false when a
  // compaction is still running or the thread could not start (the next
  // large turn tries again).
  bool start(CompactionJob job, CompactionServices services, CompactionSink sink);
  bool running() const { return busy_->load(); }

private:
  // Shared with the thread, which clears it as it ends.
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tolvane::daemon
