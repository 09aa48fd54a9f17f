// The compaction's model call is charged like any other: a chat that keeps
// growing would otherwise spend the gate model's tokens without limit.
#include "daemon/compaction.hpp"

#include "base/log.hpp"
#include "daemon/gate_verdicts.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <thread>

namespace tolvane::daemon {
namespace {

const log::Target logger{"tolvane::daemon"};

// The most of the older chat the summariser reads, and the least time it
// gets however short the gate's own limit is.
constexpr std::size_t summarised_chars = 12'000;
constexpr auto least_timeout = std::chrono::seconds(15);
constexpr std::uint32_t summary_max_tokens = 1024;

const std::string_view summariser_system =
    "You are a terse summarizer. Output strict JSON only — no preamble. Preserve concrete details (file paths, "
    "commands, decisions); drop pleasantries.";

void give_up() { logger.warn("daemon compact :: gate returned no summary, leaving prior in place"); }

}  // namespace

ai::RoleRequest compaction_request_build(const CompactionJob& job, const GateState& gate) {
  ai::RoleRequest request;
  request.model = gate.gate_model;
  request.messages = {
      {std::string(summariser_system), false, ai::MessageRole::System},
      {fmt::format("Below is older chat history between Odrel and Daemon (his terminal companion). Summarize it in ONE "
                   "paragraph (≤120 words) for a future Daemon turn. Capture: what Odrel was working on, decisions "
                   "made, files / commands referenced, any open threads. Skip the small talk and the moment-to-moment "
                   "back-and-forth.\n\n===CHAT===\n{}\n===END===\n\nReply with strict JSON: {{\"summary\": \"<one "
                   "paragraph>\"}}",
                   keep_last_chars(job.older_text, summarised_chars)),
       false, ai::MessageRole::User},
  };
  const auto timeout = std::max<std::chrono::nanoseconds>(gate.gate_timeout, least_timeout);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  request.timeout = {static_cast<std::uint64_t>(seconds.count()),
                     static_cast<std::uint32_t>((timeout - seconds).count())};
  request.max_tokens = summary_max_tokens;
  request.temperature = 0.0f;
  request.no_thinking = false;
  return request;
}

bool compact_summarise(const CompactionJob& job, const CompactionServices& services, const CompactionSink& sink) {
  const GateState* gate = services.gate.get();
  if (!gate || !gate->gate_provider || ::base::trim_white_space(job.older_text).empty()) {
    give_up();
    return false;
  }
  if (services.budget) {
    if (auto refused = services.budget->check_and_count(TurnKind::Ambient)) {
      logger.warn("daemon compact :: {}, leaving prior in place", *refused);
      return false;
    }
  }
  auto reply = gate->gate_provider->complete(compaction_request_build(job, *gate));
  if (!reply) {
    give_up();
    return false;
  }
  if (services.budget && reply->usage) services.budget->charge(reply->model, budget_usage(*reply->usage));
  std::optional<std::string> summary = read_summary_verdict(reply->text);
  if (!summary) summary = read_summary_verdict(reply->thinking);
  if (!summary) {
    give_up();
    return false;
  }

  CompactionSummary made;
  made.summary = ::base::trim_white_space(job.prior_summary).empty() ? *summary
                                                                      : job.prior_summary + "\n\n" + *summary;
  made.line = new_chat_message(ChatSpeaker::System,
                               fmt::format("📦 compacted {} chat message(s) into a {}-char summary",
                                           job.range_end - job.range_start, ::base::utf8_length(made.summary)));
  made.untrusted = job.untrusted;
  made.range_start = job.range_start;
  made.range_end = job.range_end;
  if (services.chat_log) services.chat_log->append(made.line);
  sink(std::move(made));
  return true;
}

bool Compactor::start(CompactionJob job, CompactionServices services, CompactionSink sink) {
  bool idle = false;
  if (!busy_->compare_exchange_strong(idle, true)) return false;
  try {
    std::thread([busy = busy_, job = std::move(job), services = std::move(services), sink = std::move(sink)]() mutable {
      pthread_setname_np(pthread_self(), "daemon-compact");
      {
        // Everything the job holds is let go before the slot is free, so a
        // caller that saw it free holds the only shares left.
        const CompactionServices held = std::move(services);
        const CompactionSink told = std::move(sink);
        try {
          compact_summarise(job, held, told);
        } catch (const std::exception& error) {
          // Out of memory or a sink that threw: the prior summary stays, and
          // the next large turn tries again.
          logger.warn("daemon compact :: stopped ({}), leaving prior in place", error.what());
        }
      }
      busy->store(false);
    }).detach();
  } catch (const std::system_error&) {
    busy_->store(false);
    return false;
  }
  return true;
}

}  // namespace tolvane::daemon
