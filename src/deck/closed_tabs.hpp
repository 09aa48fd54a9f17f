// Tabs the user closed while they still ran, held for a few minutes so they
// can come back where they were: the list with its bound and its clock
// rules, where a closed tile stood in the deck and how it goes back.
// The list is generic over the tab record so it holds the live tab itself.
#pragma once

#include "deck/deck.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane {

using ClosedClock = std::chrono::steady_clock;

// Held tabs each keep a shell and its threads running off screen.
inline constexpr std::size_t max_closed_tabs = 24;
// A held tab waits at most a day, whatever the setting says.
inline constexpr std::uint64_t max_reopen_window_min = 1440;

// The tile stood in a row or a column.
struct ClosedTile {
  Origin origin;
  friend bool operator==(const ClosedTile&, const ClosedTile&) = default;
};
// The tile sat in the tray, at this position.
struct ClosedInTray {
  Origin origin;
  std::size_t position = 0;
  friend bool operator==(const ClosedInTray&, const ClosedInTray&) = default;
};
// Where a closed tab sat in the deck; monostate when the deck did not have it.
using ClosedPlace = std::variant<std::monostate, ClosedTile, ClosedInTray>;

// How long a closed tab is held for the `reopen_window_min` setting.
std::chrono::seconds closed_keep_time(std::uint64_t reopen_window_min);

// A closed tab's deadline; none when it does not fit the clock (the tab
// then counts as live).
std::optional<ClosedClock::time_point> closed_deadline(ClosedClock::time_point closed_at,
                                                       std::chrono::seconds keep);

// Whole minutes left, rounded up through whole seconds (61 s shows as 2,
// half a second as 1); none for the largest duration gives the minutes of
// the largest count of seconds.
std::uint64_t closed_minutes_left(std::optional<std::chrono::nanoseconds> left);

// Takes a closing tab's tile out of the deck and says where it stood; every
// other occurrence of the id goes too, and a deck left with no tile gets
// its last minimized tile back.
ClosedPlace take_closed_tile(deck::Deck& deck, deck::TabId tab);

// Puts a reopened tab back where it stood, unless the deck has a place for
// it already. A tray tile comes back as a tile when the deck has none.
void put_back_closed_tile(deck::Deck& deck, deck::TabId tab, const ClosedPlace& place);

// The active index after the tab at `closed` left: shifted when it stood
// after the closed one, kept within the `remaining` tabs, 0 with none.
std::size_t active_after_close(std::size_t active, std::size_t closed, std::size_t remaining);

// Log lines of the list, kept out of the template.
void log_ended_to_make_room(std::uint64_t id);
void log_holding(std::uint64_t id, std::uint64_t reopen_window_min, std::size_t waiting);
void log_exited_while_waiting(std::uint64_t id);
void log_wait_over(std::uint64_t id);

template <typename T>
struct ClosedTab {
  T tab;  // the whole tab, still running
  ClosedPlace place;
  std::size_t former_position = 0;  // in the tab list
  ClosedClock::time_point closed_at;
  std::uint64_t id = 0;
};

// The held tabs, oldest first. Closing times never decrease along the list,
// so the entries whose wait is over always form a run at the front.
template <typename T>
class ClosedTabs {
public:
  using Entry = ClosedTab<T>;

  struct Reopenable {
    std::uint64_t id = 0;
    std::uint64_t minutes_left = 0;
    const T* tab = nullptr;
  };

  // Holds a closed tab as the newest entry. Returns the entries it pushed
  // out (an older entry with the same id, then the oldest beyond the bound),
  // already logged, for the caller to end.
  std::vector<Entry> hold(T tab, std::uint64_t id, ClosedPlace place, std::size_t former_position,
                          ClosedClock::time_point now, std::uint64_t reopen_window_min) {
    const ClosedClock::time_point closed_at = entries_.empty() ? now : std::max(now, entries_.back().closed_at);
    std::vector<Entry> ended;
    auto same = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (same != entries_.end()) {
      ended.push_back(std::move(*same));
      entries_.erase(same);
    }
    entries_.push_back(Entry{std::move(tab), std::move(place), former_position, closed_at, id});
    while (entries_.size() > max_closed_tabs) {
      ended.push_back(std::move(entries_.front()));
      entries_.erase(entries_.begin());
    }
    log_holding(id, reopen_window_min, entries_.size());
    for (const Entry& e : ended) log_ended_to_make_room(e.id);
    return ended;
  }

  // Takes out the entry with the id when it is still live; a dead entry
  // stays where it is for the sweep.
  std::optional<Entry> take_live(std::uint64_t id, ClosedClock::time_point now, std::chrono::seconds keep) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end() || !is_live(*it, now, keep)) return std::nullopt;
    Entry entry = std::move(*it);
    entries_.erase(it);
    return entry;
  }

  // The newest live entry's id.
  std::optional<std::uint64_t> newest_live(ClosedClock::time_point now, std::chrono::seconds keep) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (is_live(*it, now, keep)) return it->id;
    }
    return std::nullopt;
  }

  // The live entries, newest first, with their minutes left.
  std::vector<Reopenable> reopenable(ClosedClock::time_point now, std::chrono::seconds keep) const {
    std::vector<Reopenable> out;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!is_live(*it, now, keep)) continue;
      out.push_back({it->id, closed_minutes_left(time_left(*it, now, keep)), &it->tab});
    }
    return out;
  }

  // Minutes left for the entry with the id; none when absent or not live.
  std::optional<std::uint64_t> minutes_left(std::uint64_t id, ClosedClock::time_point now,
                                            std::chrono::seconds keep) const {
    for (const Entry& e : entries_) {
      if (e.id != id) continue;
      if (!is_live(e, now, keep)) return std::nullopt;
      return closed_minutes_left(time_left(e, now, keep));
    }
    return std::nullopt;
  }

  // Takes out, in list order, every entry whose tab `ended` says has ended
  // while it waited; logged.
  template <typename Pred>
  std::vector<Entry> take_ended(Pred ended) {
    std::vector<Entry> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (ended(std::as_const(it->tab))) {
        out.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    for (const Entry& e : out) log_exited_while_waiting(e.id);
    return out;
  }

  // Takes out the run of entries at the front whose wait is over; logged.
  std::vector<Entry> take_expired(ClosedClock::time_point now, std::chrono::seconds keep) {
    std::size_t n = 0;
    while (n < entries_.size()) {
      const auto deadline = closed_deadline(entries_[n].closed_at, keep);
      if (!deadline || *deadline > now) break;
      ++n;
    }
    std::vector<Entry> out(std::make_move_iterator(entries_.begin()),
                           std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(n)));
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
    for (const Entry& e : out) log_wait_over(e.id);
    return out;
  }

  // How long until the oldest entry's wait is over (zero when it is); none
  // with no entries or a deadline beyond the clock.
  std::optional<std::chrono::nanoseconds> next_expiry(ClosedClock::time_point now, std::chrono::seconds keep) const {
    if (entries_.empty()) return std::nullopt;
    const auto deadline = closed_deadline(entries_.front().closed_at, keep);
    if (!deadline) return std::nullopt;
    if (*deadline <= now) return std::chrono::nanoseconds{0};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
  }

  std::span<Entry> entries() { return entries_; }
  std::span<const Entry> entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

private:
  static bool is_live(const Entry& e, ClosedClock::time_point now, std::chrono::seconds keep) {
    const auto deadline = closed_deadline(e.closed_at, keep);
    return !deadline || now < *deadline;
  }

  // None stands for the largest duration (a deadline beyond the clock).
  static std::optional<std::chrono::nanoseconds> time_left(const Entry& e, ClosedClock::time_point now,
                                                           std::chrono::seconds keep) {
    const auto deadline = closed_deadline(e.closed_at, keep);
    if (!deadline) return std::nullopt;
    if (*deadline <= now) return std::chrono::nanoseconds{0};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
  }

  std::vector<Entry> entries_;
};

}  // namespace tolvane
