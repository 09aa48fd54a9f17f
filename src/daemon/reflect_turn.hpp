// The companion's reflection: every `reflect_cadence_min` minutes (or at
// once when the user asks) it looks back on the session, keeps the
// memories its gate finds worth keeping, writes a diary line, shifts its
// mood and fires a few harmless housekeeping tools.
#pragma once

#include "daemon/companion.hpp"

#include <chrono>

namespace tolvane::daemon {

// Reflects when one is due; the loop calls it after every event and every
// wait that timed out. Returns nothing: everything it does goes to the
// shared records, the logs, the chat and the knowledge store.
void reflect_turn(DaemonLoopContext& loop);

// When the next reflection is due (none: never), for the loop's wait.
std::optional<Instant> next_reflection_due(DaemonLoopContext& loop);

// The chat line's "traits: …" part of an applied delta; empty when no
// trait moved by 0.005 or more.
std::string changed_traits_text(const PersonalityDelta& applied);

}  // namespace tolvane::daemon
