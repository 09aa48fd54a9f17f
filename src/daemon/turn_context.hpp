// Everything one brain turn's prompt shows about the moment, gathered by
// the caller on the companion loop's thread before the turn.
#pragma once

#include "daemon/chat_log.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::daemon {

struct PersonaState;     // daemon/persona.hpp
struct KnowledgeShared;  // daemon/knowledge.hpp
struct DaemonLoopContext;  // daemon/companion.hpp

struct TurnContext {
  std::string terminal_prefix;  // lines older than the last 50; empty with 50 or fewer
  std::string terminal_tail;    // the last 50 lines
  std::string terminal_text;    // the whole terminal text (not shown)
  std::string chat_tail;
  std::string wall_clock;
  std::string live_schedule;  // or "(schedule unavailable)"
  std::string git_state;      // empty outside a git folder
  std::string loaded_files;
  std::string compaction_summary;
  std::string user_text;  // empty when the turn has none
  std::shared_ptr<std::mutex> persona_mutex;
  std::shared_ptr<PersonaState> persona;
  std::shared_ptr<KnowledgeShared> memories;
  // Not shown: whether words from outside this computer stand in the
  // context (a terminal tail, a loaded file, a diff, a fetched page), so
  // that the effects of the reply wait for a click.
  bool outside_words = false;
};

// Gathers the turn's context from the loop's shared records, one lock at a
// time, on the caller's thread. Never fails: a source that cannot be read
// gives its fallback text. Loaded files changed or gone since they were
// read are dropped on the way.
TurnContext gather_turn_context(DaemonLoopContext& loop, const std::optional<std::string>& user_text);

// Where the chat lines a prompt shows begin in a ring of `count` lines of
// which the summary covers `compacted`: at most the last 8, none covered.
std::size_t seen_chat_start(std::size_t count, std::size_t compacted);

// One chat line as prompts show it: "{label}: {first line}", the rest of
// the text quoted below.
std::string prompt_chat_line(bool untrusted, ChatSpeaker speaker, std::string_view companion_name, std::string_view text);

// Each line of the text as "\n    │ {line}"; empty for an empty text.
std::string quote_block(std::string_view text);

}  // namespace tolvane::daemon
