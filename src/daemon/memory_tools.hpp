// The companion's memory and persona tools: saving and searching its
// long-term memories in the knowledge store, noting a line in daemon.md,
// and shifting its traits and its model of the user. Each answers with a
// `ToolOutcome` ready to show; none fails with an error value.
#pragma once

#include "daemon/tool_call.hpp"
#include "daemon/toolbelt.hpp"

namespace tolvane::daemon {

// "saved {kind} memory"; when the store refuses, "save memory: {error}"
// (the memory stays queued for a later retry).
ToolOutcome save_memory(const SaveMemory& call, KnowledgeShared* knowledge);

// A blank query lists the newest `k` remembered memories; any other asks
// the store for at most `k` hits (kept within 1 to 50), one line each.
// "search memory: {error}" when the store cannot be asked or fails.
ToolOutcome search_memory(const SearchMemory& call, KnowledgeShared* knowledge);

// These three hold the persona's lock for the whole call, file writes
// included. A persona file that cannot be written is not reported: the
// change stands in memory.
ToolOutcome append_daemon_md(const AppendDaemonMd& call, const PersonaStore& persona);
ToolOutcome adjust_traits(const AdjustTraits& call, const PersonaStore& persona);
ToolOutcome update_user_model(const UpdateUserModel& call, const PersonaStore& persona);

}  // namespace tolvane::daemon
