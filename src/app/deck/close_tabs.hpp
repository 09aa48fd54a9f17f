// Closing tabs and bringing them back: a tab closed while its shell still
// runs is held, running, for the reopen window and returns to its former
// place in the tab list and the deck; the held tabs' upkeep ends those
// whose wait is over or whose shell ended meanwhile.
#pragma once

#include "app/app.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app {

// The user's close of the tab at `position` (nothing when out of range).
// Held when the reopen window is not 0 and its shell has not ended; ended
// otherwise (its spill file deleted). The active index keeps pointing at
// the same tab where it can, and the session is saved soon after.
void close_tab(App& app, std::size_t position);

// Brings the held tab back where it was; false when no live entry has it.
bool reopen_closed_tab(App& app, std::uint64_t id);

// Reopens the newest live held tab; logs when there is none.
void reopen_newest_closed(App& app);

struct ClosedTabRow {
  std::string title;
  std::optional<std::string> cwd;
  std::uint64_t id = 0;
  std::uint64_t minutes_left = 0;  // rounded up
};

// The live held tabs, newest first.
std::vector<ClosedTabRow> reopenable_closed_tabs(const App& app, Instant now);

// Whole minutes (rounded up) the held tab has left; none when it is not
// held or its wait is over.
std::optional<std::uint64_t> closed_tab_minutes_left(const App& app, std::uint64_t id, Instant now);

// One frame's upkeep of the held tabs: ticks each so its shell keeps
// draining, ends those whose shell exited and those whose wait is over.
// Returns the time until the next entry's wait is over, when any remains.
std::optional<std::chrono::steady_clock::duration> sweep_closed_tabs(App& app, Instant now);

// Asks the frame's saver to write the session as soon as it may.
void save_session_soon(App& app);

}  // namespace tolvane::app
