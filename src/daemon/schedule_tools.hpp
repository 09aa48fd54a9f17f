// The companion's schedule tools: pin a reminder, a prompt or a tool call
// to a time (`schedule_at`) or repeat it (`schedule_every`), cancel an
// entry by its id and list what is pending. Each answers with a
// `ToolOutcome` ready to show; none fails with an error value.
#pragma once

#include "base/time_text.hpp"
#include "daemon/schedule.hpp"
#include "daemon/tool_call.hpp"
#include "daemon/toolbelt.hpp"

#include <chrono>

namespace tolvane::daemon {

inline UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Whether a schedule entry may hold this call: only tools the companion may
// run on its own, and never a schedule tool (an entry that schedules would
// let one unattended call multiply).
bool schedulable_tool(const ToolCall& call);

// Every new entry carries `by_operator`, which only a click may set (the
// caller passes `ToolContext::by_operator`, never a field of the call).
// Without a store each answers "schedule store unavailable".
ToolOutcome schedule_at(const ScheduleAt& call, ScheduleStore* store, bool by_operator, UtcTime now = utc_now());
ToolOutcome schedule_every(const ScheduleEvery& call, ScheduleStore* store, bool by_operator, UtcTime now = utc_now());
// The "cancel" line is written before the entry leaves the list, so a
// failed write leaves the entry pending both in memory and on disk.
ToolOutcome cancel_schedule(const CancelSchedule& call, ScheduleStore* store, UtcTime now = utc_now());
ToolOutcome list_schedule(ScheduleStore* store);

}  // namespace tolvane::daemon
