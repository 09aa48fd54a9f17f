// The two yes/no gates a brain turn may wait on: whether a typed message
// must be answered (it is always answered; the verdict only tells the
// brain) and whether a trigger deserves a remark at all. Both ask the gate
// role's small model; every model call is checked against, counted in and
// charged to the day's budget.
#pragma once

#include "daemon/budget.hpp"
#include "daemon/events.hpp"
#include "daemon/gate.hpp"

#include <string>
#include <string_view>

namespace tolvane::daemon {

// `pass` is the user gate's force flag or the ambient gate's speak flag.
struct ReplyGateVerdict {
  bool pass = false;
  std::string reason;
};

// Fails open: without a client, on an error, an unreadable answer or a
// refused budget the message is answered (pass true).
ReplyGateVerdict user_force_gate(GateState& gate, DailyBudget* budget, std::string_view message,
                                 std::string_view terminal_tail);

// Fails closed: without a client (unless the user switched the gate off),
// on an error, an unreadable answer or a refused ambient budget the
// trigger is held (pass false).
ReplyGateVerdict ambient_gate(GateState& gate, DailyBudget* budget, const Trigger& trigger,
                              std::string_view terminal_tail);

// The text between fence lines of backquotes one longer than its longest
// run of them (at least three), so nothing in it can close the fence.
std::string gate_fence(std::string_view text);

}  // namespace tolvane::daemon
