// The output side of a shell tab: each frame, what the program wrote goes
// through the filters into the terminal model, and the model's replies,
// titles and bells are acted on.
#pragma once

#include "shell/tab.hpp"

#include <chrono>
#include <optional>

namespace tolvane {

// Each frame for every shell tab: puts a due replay on the prompt line,
// drains the output (pictures filtered out of consoles, OSC 7 folders
// read, the companion told), feeds the model, notices the end of the
// shell and acts on the model's replies, titles and bells. Nothing for
// other kinds.
void pump_terminal_output(Tab& tab);

// A restored tab's last command is typed once its shell has drawn its
// first prompt: some output came, and then none for `replay_quiet`. Never
// before `replay_floor` after the start, and at the latest
// `replay_ceiling` after it, for a shell that prints no prompt at all.
inline constexpr auto replay_floor = std::chrono::milliseconds(400);
inline constexpr auto replay_quiet = std::chrono::milliseconds(150);
inline constexpr auto replay_ceiling = std::chrono::seconds(10);

// How long until the pending replay of `tab` is due (zero: now); none when
// nothing waits. A frame must run by then, output or not.
std::optional<std::chrono::steady_clock::duration> replay_due_in(const Tab& tab, Instant now);

// Feeds output of an earlier run into the model before any live output;
// its replies, titles and bells are dropped.
void put_back_restored_output(Tab& tab);

}  // namespace tolvane
