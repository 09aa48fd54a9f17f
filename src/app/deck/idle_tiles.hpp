// Which deck tiles count as idle: the ones the tidy action puts into the
// tray. A tile in which a coding agent works or waits on the user never
// does, however long its screen has been still.
#pragma once

#include "app/app.hpp"
#include "base/time_text.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace tolvane::app {

// The idle limit for `idle_after_min` minutes, saturating where the
// product overflows.
std::chrono::nanoseconds idle_limit(std::uint64_t idle_after_min);

// The tabs, in tab order, that are on the deck (`deck_tiles`), not the
// active one, a viewer or a shell on a pseudo-terminal of this computer,
// still for at least `limit` (an activity ahead of `now` counts as none),
// without a bell in the last 0.45 s (one ahead of `now` counts as fresh)
// and not in `exempt`. No deck tiles: none.
std::vector<std::uint64_t> idle_tile_test(std::span<const Tab> tabs, const std::set<std::uint64_t>& deck_tiles,
                                          std::optional<std::uint64_t> active, std::chrono::nanoseconds limit,
                                          const std::set<std::uint64_t>& exempt, Instant now);

// The tabs in which a coding agent works or waits on the user (a waiting
// one only for its first 3 hours, as the agents panel counts it).
std::set<std::uint64_t> agent_active_tabs(const App& app, Instant now, UtcTime utc_now);

// The deck's idle tiles by `idle_tile_test`, the tabs of active agents
// exempt; their count is the vector's size.
std::vector<std::uint64_t> idle_tiles(const App& app, Instant now, UtcTime utc_now);

}  // namespace tolvane::app
