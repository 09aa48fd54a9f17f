// What the saved session file holds of the running program: one record per
// live tab worth bringing back, the deck counted against those tabs, the
// window, and the cheap fingerprint that tells the frame whether anything
// the file depends on changed since the last save.
#pragma once

#include "deck/deck.hpp"
#include "session/agent_sessions.hpp"
#include "shell/tab.hpp"
#include "state/session.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace tolvane {

// The parts of the application state the file is made from.
struct SessionSource {
  std::span<const Tab> tabs;
  std::size_t active = 0;
  const deck::Deck* deck = nullptr;  // none: no deck is written
  const AgentSessionMap* agent_sessions = nullptr;
  std::optional<WindowGeometry> window;  // as the window record gives it
  bool pet = false;                      // the companion's floating face is on
  // Fills in a vesk tile's folder, module, slug and room (the vesk host
  // knows its tiles; this layer does not).
  std::function<void(const Tab&, TabSnapshot&)> describe_vesk;
};

// Whether a tab goes into the file: local shells and local machines'
// consoles; the companion's tab while the pet is off; vesk tiles. Other kinds carry
// nothing yet that would bring them back.
bool tab_is_saved(const Tab& tab, bool pet);

// The record of one saved tab.
TabSnapshot tab_snapshot(const Tab& tab, const AgentSessionMap* agent_sessions);

// The whole record to write, without `saved_at`.
SessionState session_snapshot(const SessionSource& source);

// A 64-bit hash of everything the file depends on (all tabs, saved or not,
// so a change anywhere leads to a save); never 0, which marks "never saved".
std::uint64_t session_fingerprint(const SessionSource& source);

}  // namespace tolvane
