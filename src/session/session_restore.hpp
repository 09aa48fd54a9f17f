// Bringing the saved session back at start: each saved tab of a kind this
// program can rebuild comes back (shells in their folders, with their
// earlier output and their last command waiting at the prompt, or their
// coding-agent session resumed), then the focused tab and the deck.
#pragma once

#include "deck/deck.hpp"
#include "session/agent_resume.hpp"
#include "session/agent_sessions.hpp"
#include "shell/observation.hpp"
#include "shell/tab.hpp"
#include "state/session.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

namespace tolvane {

// What the restore needs of the program around it.
struct RestoreContext {
  Waker waker;  // handed to every restored shell
  float font_size = 16.0f;
  ResumeChoice resume_choice = ResumeChoice::Run;
  bool restore_scrollback = true;
  std::optional<std::tm> saved_at;  // the file's save time, for the "earlier" divider
  ObserverHandle companion;         // when the companion runs
  bool pet = false;
  // Rebuilds a vesk tile from its checked snapshot (the vesk host does it);
  // its new id, or none.
  std::function<std::optional<std::uint64_t>(const TabSnapshot&)> restore_vesk;
  // Makes the companion's tab with the given id; set only while it runs.
  std::function<Tab(std::uint64_t id)> daemon_tab;
};

// Where restored tabs go.
struct RestoreTarget {
  std::vector<Tab>& tabs;
  std::uint64_t& next_tab_id;
  AgentSessionMap& agent_sessions;
};

// Rebuilds one saved tab and appends it; its new id, or none when it was
// skipped (with the reason logged where there is one).
std::optional<std::uint64_t> restore_tab(RestoreTarget& target, const RestoreContext& context,
                                         TabSnapshot snapshot);

struct RestoredSession {
  std::optional<std::size_t> active;  // position in the tab list
  std::optional<deck::Deck> deck;     // the saved layout of what came back
};

// Every saved tab in file order, then the focused tab and the deck; the
// caller opens a fresh shell when nothing came back and reconciles the deck
// with the tab list.
RestoredSession restore_session(RestoreTarget& target, const RestoreContext& context, SessionState state);

}  // namespace tolvane
