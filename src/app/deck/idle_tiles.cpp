// The idle-tile rule and the agents that keep a tile out of it.
#include "app/deck/idle_tiles.hpp"

#include "app/deck/deck_actions.hpp"
#include "agents/agents_panel.hpp"
#include "app/panels/agents_panel.hpp"
#include "deck/deck.hpp"
#include "shell/shell_session.hpp"
#include "viewer/viewer_state.hpp"

#include <limits>
#include <mutex>
#include <variant>

namespace tolvane::app {
namespace {

// A bell younger than this still flashes its tab, which is not idle then.
constexpr auto bell_flash = std::chrono::milliseconds(450);

// Only tiles that are just a screen to look at may be tidied: a console of
// another machine, the companion, vesks and agent chats never are.
bool tidy_kind(const Tab& tab) {
  if (tab.holds<ViewerState>()) return true;
  const ShellSession* shell = tab.shell();
  return shell && std::holds_alternative<LocalPty>(shell->link);
}

}  // namespace

std::chrono::nanoseconds idle_limit(std::uint64_t idle_after_min) {
  using std::chrono::nanoseconds;
  constexpr auto per_minute = std::chrono::duration_cast<nanoseconds>(std::chrono::minutes(1)).count();
  const auto most = static_cast<std::uint64_t>(nanoseconds::max().count() / per_minute);
  if (idle_after_min > most) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(idle_after_min) * per_minute);
}

std::vector<std::uint64_t> idle_tile_test(std::span<const Tab> tabs, const std::set<std::uint64_t>& deck_tiles,
                                          std::optional<std::uint64_t> active, std::chrono::nanoseconds limit,
                                          const std::set<std::uint64_t>& exempt, Instant now) {
  std::vector<std::uint64_t> out;
  if (deck_tiles.empty()) return out;
  for (const Tab& tab : tabs) {
    if (!deck_tiles.contains(tab.id) || tab.id == active || !tidy_kind(tab)) continue;
    const auto still = now > tab.last_output ? std::chrono::nanoseconds(now - tab.last_output)
                                             : std::chrono::nanoseconds::zero();
    if (still < limit) continue;
    if (tab.bell_at && (*tab.bell_at > now || now - *tab.bell_at < bell_flash)) continue;
    if (exempt.contains(tab.id)) continue;
    out.push_back(tab.id);
  }
  return out;
}

std::set<std::uint64_t> agent_active_tabs(const App& app, Instant now, UtcTime utc_now) {
  // The frame's copy of the watcher's rows, the one the panel and the
  // placements read too.
  const TilePlacements placements = tile_placements(app, now);
  std::set<std::uint64_t> out;
  for (const agents::SessionRow& row : app.agents_view.rows) {
    const agents::SessionState state = agents::session_state(row, utc_now);
    if (state == agents::SessionState::Parked || state == agents::SessionState::Other) continue;
    if (auto place = placements.find(row.pid); place != placements.end() && !place->second.closed)
      out.insert(place->second.tab_id);
  }
  return out;
}

std::vector<std::uint64_t> idle_tiles(const App& app, Instant now, UtcTime utc_now) {
  const std::vector<deck::TabId> order = deck::deck_all_ids(app.deck.layout);
  const std::set<std::uint64_t> deck_tiles(order.begin(), order.end());
  return idle_tile_test(app.tabs, deck_tiles, active_tab_id(app), idle_limit(app.settings.idle_after_min),
                        agent_active_tabs(app, now, utc_now), now);
}

}  // namespace tolvane::app
