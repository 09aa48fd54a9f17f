// Everything one brain turn's prompt shows about the moment, gathered by
// the caller on the companion loop's thread before the turn.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace tolvane::daemon {

struct PersonaState;     // daemon/persona.hpp
struct KnowledgeShared;  // daemon/knowledge.hpp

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

}  // namespace tolvane::daemon
