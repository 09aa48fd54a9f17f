/*
 * Gives a trigger kind its fixed text name through one switch, as a view of a string literal that
 * stays valid for the whole run.
 */
#include "daemon/events.hpp"

namespace tolvane::daemon {

std::string_view trigger_kind_name(TriggerKind kind) {
  switch (kind) {
    case TriggerKind::heartbeat: return "heartbeat";
    case TriggerKind::large_input: return "large_input";
    case TriggerKind::large_output: return "large_output";
    case TriggerKind::error_burst: return "error_burst";
    case TriggerKind::idle_after_failure: return "idle_after_failure";
    case TriggerKind::claude_drift: return "claude_drift";
    case TriggerKind::user_addressed: return "user_addressed";
    case TriggerKind::file_change: return "file_change";
    case TriggerKind::scheduled_note: return "scheduled_note";
  }
  // Reached only by a value outside the enumeration, which then reads as a heartbeat.
  return "heartbeat";
}

}  // namespace tolvane::daemon
