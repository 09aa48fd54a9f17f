// The closed-tab list's clock arithmetic, its deck steps and its log lines.
#include "deck/closed_tabs.hpp"

#include "base/log.hpp"

#include <limits>

namespace tolvane {

namespace {

// Takes a closing tab's tile out of the deck, puts it back on reopening, and does the time sums
// for the wait in between. take_closed_tile returns a ClosedPlace, which put_back_closed_tile
// later needs together with the same id. The minute setting becomes a duration in
// closed_keep_time, and the header's ClosedTabs template relies on closed_deadline,
// closed_minutes_left and the log functions, none of which touch the deck.
const log::Target& logger() {
  static const log::Target target("tolvane::app::closed");
  return target;
}

bool deck_has_tile(const deck::Deck& deck) { return deck::deck_placed_count(deck) > 0; }

}  // namespace

std::chrono::seconds closed_keep_time(std::uint64_t reopen_window_min) {
  // The cap comes before the multiplication, so a huge setting cannot overflow: 1440 minutes or
  // more gives 86400 seconds.
  return std::chrono::seconds{static_cast<std::int64_t>(std::min(reopen_window_min, max_reopen_window_min) * 60)};
}

std::optional<ClosedClock::time_point> closed_deadline(ClosedClock::time_point closed_at, std::chrono::seconds keep) {
  const auto step = std::chrono::duration_cast<ClosedClock::duration>(keep);
  // Comparing with the maximum less the step avoids the signed overflow that adding first could
  // cause.
  if (closed_at > ClosedClock::time_point::max() - step) return std::nullopt;
  return closed_at + step;
}

std::uint64_t closed_minutes_left(std::optional<std::chrono::nanoseconds> left) {
  std::uint64_t seconds = std::numeric_limits<std::uint64_t>::max();
  if (left) {
    const std::int64_t ns = std::max<std::int64_t>(left->count(), 0);
    seconds = static_cast<std::uint64_t>(ns / 1'000'000'000) + (ns % 1'000'000'000 != 0 ? 1 : 0);
  }
  // Rounds up by remainder, because adding 59 first would wrap at the maximum count used for no
  // deadline.
  return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

ClosedPlace take_closed_tile(deck::Deck& deck, deck::TabId tab) {
  // An empty row left in place would shift the row index that the origin records.
  deck::drop_empty_rows(deck.rows);
  ClosedPlace place;
  if (const auto where = deck::deck_place_of(deck, tab)) {
    if (const auto origin = deck::deck_detach(deck, *where)) place = ClosedTile{*origin};
  } else {
    for (std::size_t i = 0; i < deck.minimized.size(); ++i) {
      if (deck.minimized[i].tab != tab) continue;
      place = ClosedInTray{deck.minimized[i].origin, i};
      deck.minimized.erase(deck.minimized.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  for (deck::DeckRow& row : deck.rows) std::erase_if(row.cells, [tab](const deck::DeckCell& c) { return c.tab == tab; });
  std::erase_if(deck.columns, [tab](const deck::DeckColumn& c) { return c.tab == tab; });
  std::erase_if(deck.minimized, [tab](const deck::MinimizedTile& m) { return m.tab == tab; });
  deck::drop_empty_rows(deck.rows);
  // The closing id has already left the tray, so this cannot bring the same tab back.
  if (!deck_has_tile(deck)) deck::deck_restore_last(deck);
  return place;
}

void put_back_closed_tile(deck::Deck& deck, deck::TabId tab, const ClosedPlace& place) {
  if (std::holds_alternative<std::monostate>(place)) return;
  if (deck::deck_is_placed(deck, tab) || deck::deck_in_tray(deck, tab)) return;
  deck::drop_empty_rows(deck.rows);
  if (const auto* tile = std::get_if<ClosedTile>(&place)) {
    deck::deck_place_at_origin(deck, tab, tile->origin);
    return;
  }
  const auto& tray = std::get<ClosedInTray>(place);
  if (!deck_has_tile(deck)) {
    deck::deck_place_at_origin(deck, tab, tray.origin);
    return;
  }
  // The tray may have shrunk since the close; a position past its end then means the end.
  const std::size_t at = std::min(tray.position, deck.minimized.size());
  deck.minimized.insert(deck.minimized.begin() + static_cast<std::ptrdiff_t>(at), {tab, tray.origin});
}

std::size_t active_after_close(std::size_t active, std::size_t closed, std::size_t remaining) {
  if (remaining == 0) return 0;
  // Active 3, closed 1 and four left gives 2; active 3, closed 3 and three left is clamped to 2.
  if (closed < active) --active;
  return std::min(active, remaining - 1);
}

void log_ended_to_make_room(std::uint64_t id) {
  logger().info("closed :: ended tab {} to make room ({} closed tabs at most)", id, max_closed_tabs);
}

void log_holding(std::uint64_t id, std::uint64_t reopen_window_min, std::size_t waiting) {
  logger().info("closed :: holding tab {} for {} min", id, reopen_window_min);
  logger().debug("closed :: {} closed tab(s) waiting", waiting);
}

void log_exited_while_waiting(std::uint64_t id) { logger().info("closed :: tab {}'s shell exited while it waited", id); }

void log_wait_over(std::uint64_t id) { logger().info("closed :: tab {}'s wait is over — ended", id); }

}  // namespace tolvane
