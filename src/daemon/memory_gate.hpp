// The memory gate: before a candidate memory goes to the long-term store,
// the gate role's model says whether it is worth keeping and how salient
// it is. The gate fails open: a memory lost is worse than one kept
// needlessly, so without a readable verdict it says keep.
#pragma once

#include "daemon/budget.hpp"
#include "daemon/gate.hpp"
#include "daemon/gate_verdicts.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

// The gate's charge: the call is checked against and counted in the day's
// budget as work of `kind` before it is sent, and its cost charged after.
struct GateCharge {
  DailyBudget* budget = nullptr;  // none: nothing is checked or counted
  TurnKind kind = TurnKind::Direct;
};

// Asks the gate's model about one candidate (its kind's name, body, tags
// and the recent terminal text); blocks while it is asked. Without a gate
// model: keep, 0.5, "(gate disabled)", nothing sent. A call that fails or
// that the budget refuses: keep, 0.5, "gate error: {…}". A reply without a
// verdict in its text or its thinking: keep, 0.4, "gate unparseable ::
// body={…}". Several threads may ask at once.
MemoryVerdict memory_gate(const GateState& gate, std::string_view kind, std::string_view body,
                          const std::vector<std::string>& tags, std::string_view context, GateCharge charge = {});

}  // namespace tolvane::daemon
