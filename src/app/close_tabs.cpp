// Closing tabs into the held list, reopening them and the held list's upkeep.
#include "app/close_tabs.hpp"

#include "app/deck_actions.hpp"
#include "log.hpp"
#include "scrollback.hpp"
#include "shell_tab.hpp"
#include "tab_tick.hpp"

#include <execinfo.h>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace tolvane::app {
namespace {

// Moves a tab from the open list to a held list with its shell still running, brings it back on
// request, and ends it when its time runs out, its shell exits or the list is full. close_tab
// appends at the back, so app.closed_tabs runs from oldest to newest, and the sweep, the cap and
// the reopening of the newest entry all lean on that order. The deadline is never stored: it is
// worked out from closed_at and the current setting on each call. sweep_closed_tabs has to be
// called again and again, since nothing else here ends an entry whose time is over.
const log::Target tabs_log{"tolvane::app::tabs"};
const log::Target closed_log{"tolvane::app::closed"};

using Duration = std::chrono::steady_clock::duration;

// Read afresh on every call, so a changed setting also applies to tabs already waiting. Setting it
// to 0 puts each deadline at closed_at itself, and the waiting tabs lapse at once.
Duration keep_time(const App& app) {
  return std::chrono::minutes(std::min(app.settings.reopen_window_min, max_reopen_window_min));
}

// The deadline, or none when it does not fit the clock (such an entry
// counts as live for ever).
std::optional<Instant> deadline_of(const ClosedTab& entry, Duration keep) {
  // Compares against the maximum less the keep time because the sum itself could overflow the
  // clock.
  if (entry.closed_at > Instant::max() - keep) return std::nullopt;
  return entry.closed_at + keep;
}

// The deadline itself already counts as over; the sweep and the minute counts below draw the line
// at the same instant.
bool is_live(const ClosedTab& entry, Duration keep, Instant now) {
  auto deadline = deadline_of(entry, keep);
  return !deadline || now < *deadline;
}

// Expects a positive duration, since the count is cast to unsigned; both callers drop lapsed
// entries first. Any started minute counts whole: 60 s gives 1, while 60.5 s is raised to 61 s and
// gives 2, so a live tab never shows 0 minutes.
std::uint64_t minutes_rounded_up(Duration left) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
  std::uint64_t seconds = static_cast<std::uint64_t>(whole.count());
  if (left > whole) ++seconds;
  return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

std::string backtrace_text() {
  void* frames[32];
  int count = backtrace(frames, 32);
  // The result is one allocation holding the array and its strings, so a single free below
  // releases it all. It is null when memory runs out; each frame then prints as "?".
  char** names = backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  ";
    text += names ? names[i] : "?";
    if (i + 1 < count) text += '\n';
  }
  free(names);
  return text;
}

// Takes every trace of the tab out of the deck and says where it stood.
ClosedPlace take_out_of_deck(deck::Deck& layout, std::uint64_t id) {
  // Empty rows go first, so that the origin deck_detach hands back is taken from a grid without
  // them.
  deck::drop_empty_rows(layout.rows);
  ClosedPlace place = ClosedNowhere{};
  if (auto at = deck::deck_place_of(layout, id)) {
    if (auto origin = deck::deck_detach(layout, *at)) place = ClosedInTile{*origin};
  } else {
    // Not on the grid, so look in the tray. Its index is kept beside the origin so that reopening
    // can put the chip back between the same neighbours.
    for (std::size_t i = 0; i < layout.minimized.size(); ++i) {
      if (layout.minimized[i].tab != id) continue;
      place = ClosedInTray{layout.minimized[i].origin, i};
      layout.minimized.erase(layout.minimized.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // Clears any further mention of the id that the single detach or erase above left behind, so
  // that no cell, column or chip points at a tab that has gone.
  for (deck::DeckRow& row : layout.rows)
    std::erase_if(row.cells, [id](const deck::DeckCell& cell) { return cell.tab == id; });
  std::erase_if(layout.columns, [id](const deck::DeckColumn& column) { return column.tab == id; });
  std::erase_if(layout.minimized, [id](const deck::MinimizedTile& tile) { return tile.tab == id; });
  deck::drop_empty_rows(layout.rows);
  // If that was the last placed tile, a minimized one is brought back rather than leaving the grid
  // bare while the tray still has tiles.
  if (deck::deck_placed_count(layout) == 0) deck::deck_restore_last(layout);
  return place;
}

// The move into a local makes the tab die here, right after the caller's log line, and not later
// when the caller's vector goes.
void end_entry(ClosedTab&& entry) {
  // Dropping the tab releases its pseudo-terminal, which ends the shell.
  ClosedTab gone = std::move(entry);
  (void)gone;
}

}  // namespace

// Only makes the save due now; the write happens elsewhere, so several calls in a row cost nothing
// extra.
void save_session_soon(App& app) { app.next_save_at = Clock::now(); }

void close_tab(App& app, std::size_t position) {
  if (position >= app.tabs.size()) return;
  Tab& tab = app.tabs[position];
  // Copied because the tab is moved out and erased below, after which the reference no longer
  // names it. The log line, the signal and the clearing of rename, zoom and drag come before that
  // point for the same reason.
  const std::uint64_t id = tab.id;
  // A tab is held only if the window is not 0, its shell still runs and it is not the companion's
  // own tab; otherwise it ends with this call.
  const bool held = app.settings.reopen_window_min != 0 && !tab.exited &&
                    !std::holds_alternative<DaemonState>(tab.kind);
  // The level is tested first so that the backtrace is not gathered when nobody will read it.
  if (tabs_log.enabled(log::Level::Info))
    tabs_log.info("close_tab :: idx={} id={} remaining={} held={}\nbacktrace:\n{}", position, id,
                  app.tabs.size() - 1, held, backtrace_text());
  send_tab_signal(app.companion, TabClosed{tab_title(tab), tab.cwd});
  if (app.rename && app.rename->tab_id == id) app.rename.reset();
  if (app.zoomed == id) app.zoomed.reset();
  if (app.deck.drag.kind != deck::DragKind::None && app.deck.drag.tab == id) app.deck.drag = {};

  Tab taken = std::move(app.tabs[position]);
  app.tabs.erase(app.tabs.begin() + static_cast<std::ptrdiff_t>(position));
  if (held) {
    ClosedTab entry{std::move(taken), take_out_of_deck(app.deck.layout, id), position, Clock::now(), id};
    // Keeps closed_at from falling along the list; the sweep stops at the first live entry and
    // would miss a lapsed one behind it.
    if (!app.closed_tabs.empty()) entry.closed_at = std::max(entry.closed_at, app.closed_tabs.back().closed_at);
    std::vector<ClosedTab> ended;
    // An older entry with the same id is ended, so that a lookup by id can match only the new one.
    for (std::size_t i = 0; i < app.closed_tabs.size();) {
      if (app.closed_tabs[i].id == id) {
        ended.push_back(std::move(app.closed_tabs[i]));
        app.closed_tabs.erase(app.closed_tabs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    app.closed_tabs.push_back(std::move(entry));
    // Over the cap, the oldest entries at the front give way. They are gathered in ended and
    // destroyed only once the list is in its final state.
    while (app.closed_tabs.size() > max_closed_tabs) {
      ended.push_back(std::move(app.closed_tabs.front()));
      app.closed_tabs.erase(app.closed_tabs.begin());
    }
    ClosedTab& newest = app.closed_tabs.back();
    // One more tick while the observer is still attached, then the observer is dropped, so a
    // waiting shell keeps no handle to the companion. Reopening gives it whichever handle is
    // current.
    tab_tick(newest.tab);
    if (ShellSession* shell = newest.tab.shell()) shell->observer.reset();
    closed_log.info("closed :: holding tab {} for {} min", id, app.settings.reopen_window_min);
    closed_log.debug("closed :: {} closed tab(s) waiting", app.closed_tabs.size());
    for (ClosedTab& gone : ended) {
      closed_log.info("closed :: ended tab {} to make room ({} closed tabs at most)", gone.id, max_closed_tabs);
      end_entry(std::move(gone));
    }
  } else {
    // Such a tab cannot be reopened, so its saved scrollback goes too. A missing file or a failed
    // removal is ignored.
    if (auto path = scrollback_path(taken.key)) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
    // Its tile leaves with the next reconciliation of the deck.
  }

  if (app.tabs.empty()) {
    app.active = 0;
  } else {
    // Keeps the same tab active when an earlier one closes: with active 2, closing 1 gives active
    // 1. Closing the active tab leaves the index alone, so the next tab takes over, and the clamp
    // covers the last one: closing 3 of four tabs gives 2.
    if (position < app.active) --app.active;
    app.active = std::min(app.active, app.tabs.size() - 1);
  }
  save_session_soon(app);
}

bool reopen_closed_tab(App& app, std::uint64_t id) {
  const Duration keep = keep_time(app);
  const Instant now = Clock::now();
  auto it = std::find_if(app.closed_tabs.begin(), app.closed_tabs.end(),
                         [id](const ClosedTab& entry) { return entry.id == id; });
  // A lapsed entry is refused even if the sweep has not reached it yet, and is left in the list
  // for the sweep to end.
  if (it == app.closed_tabs.end() || !is_live(*it, keep, now)) return false;
  ClosedTab entry = std::move(*it);
  app.closed_tabs.erase(it);

  // The list may have shrunk meanwhile: a former position of 5 among 3 open tabs becomes 3, the
  // end.
  const std::size_t position = std::min(entry.former_position, app.tabs.size());
  deck::Deck& layout = app.deck.layout;
  // If the deck already knows the id, its place stands; placing it again would give one tab two
  // tiles.
  const bool known = deck::deck_is_placed(layout, id) || deck::deck_in_tray(layout, id);
  if (!known && !std::holds_alternative<ClosedNowhere>(entry.place)) {
    deck::drop_empty_rows(layout.rows);
    if (const auto* tile = std::get_if<ClosedInTile>(&entry.place)) {
      deck::deck_place_at_origin(layout, id, tile->origin);
    } else if (const auto* tray = std::get_if<ClosedInTray>(&entry.place)) {
      // With nothing on the grid, a tab that was minimized goes onto the grid instead of the tray,
      // so the reopened tab can be seen.
      if (deck::deck_placed_count(layout) == 0) {
        deck::deck_place_at_origin(layout, id, tray->origin);
      } else {
        std::size_t at = std::min(tray->position, layout.minimized.size());
        layout.minimized.insert(layout.minimized.begin() + static_cast<std::ptrdiff_t>(at), {id, tray->origin});
      }
    }
  }

  Tab& tab = *app.tabs.insert(app.tabs.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry.tab));
  // Font size, theme and companion may have changed during the wait, when the tab was outside
  // app.tabs, so they are set anew and the old cell metrics dropped.
  tab.font_size = app.font_size;
  if (ShellSession* shell = tab.shell()) {
    shell->palette = terminal_palette_from_theme();
    shell->cell_metrics.reset();
    shell->observer = app.companion;
  }
  send_tab_signal(app.companion, TabOpened{tab_title(tab), tab.cwd});
  app.active = position;
  app.command_bar_focused = false;
  // An existing zoom moves to the reopened tab; otherwise another tile would stay zoomed over the
  // one just made active.
  if (app.zoomed) app.zoomed = id;
  save_session_soon(app);
  closed_log.info("closed :: reopened tab {}", id);
  return true;
}

void reopen_newest_closed(App& app) {
  const Duration keep = keep_time(app);
  const Instant now = Clock::now();
  // Walks from the back, the newest end, and skips lapsed entries. The test comes before the
  // decrement, so the unsigned index stops at 0 without wrapping.
  for (std::size_t i = app.closed_tabs.size(); i-- > 0;) {
    if (is_live(app.closed_tabs[i], keep, now)) {
      reopen_closed_tab(app, app.closed_tabs[i].id);
      return;
    }
  }
  closed_log.info("closed :: nothing to reopen");
}

std::vector<ClosedTabRow> reopenable_closed_tabs(const App& app, Instant now) {
  const Duration keep = keep_time(app);
  std::vector<ClosedTabRow> rows;
  for (std::size_t i = app.closed_tabs.size(); i-- > 0;) {
    const ClosedTab& entry = app.closed_tabs[i];
    auto deadline = deadline_of(entry, keep);
    // An entry without a deadline gets the longest duration, so it always passes the check below
    // and is listed.
    Duration left = deadline ? *deadline - now : Duration::max();
    if (left <= Duration::zero()) continue;
    rows.push_back({tab_title(entry.tab), entry.tab.cwd, entry.id, minutes_rounded_up(left)});
  }
  return rows;
}

std::optional<std::uint64_t> closed_tab_minutes_left(const App& app, std::uint64_t id, Instant now) {
  const Duration keep = keep_time(app);
  for (const ClosedTab& entry : app.closed_tabs) {
    if (entry.id != id) continue;
    auto deadline = deadline_of(entry, keep);
    if (!deadline) {
      // Stands for no limit: the largest signed 64-bit count of seconds, rounded up to minutes as
      // elsewhere.
      auto max_seconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return max_seconds / 60 + (max_seconds % 60 != 0 ? 1 : 0);
    }
    if (*deadline <= now) return std::nullopt;
    return minutes_rounded_up(*deadline - now);
  }
  return std::nullopt;
}

// Returns how long until the oldest remaining entry lapses, or none when the list is empty or that
// entry has no deadline.
std::optional<Duration> sweep_closed_tabs(App& app, Instant now) {
  if (app.closed_tabs.empty()) return std::nullopt;
  const Duration keep = keep_time(app);
  std::vector<ClosedTab> exited;
  // Exited shells can sit anywhere in the list, so every entry is ticked and checked; the index
  // moves on only when nothing was erased.
  for (std::size_t i = 0; i < app.closed_tabs.size();) {
    tab_tick(app.closed_tabs[i].tab);
    if (app.closed_tabs[i].tab.exited) {
      exited.push_back(std::move(app.closed_tabs[i]));
      app.closed_tabs.erase(app.closed_tabs.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  for (ClosedTab& gone : exited) {
    closed_log.info("closed :: tab {}'s shell exited while it waited", gone.id);
    end_entry(std::move(gone));
  }
  std::size_t over = 0;
  // Lapsed entries form a run at the front, so counting stops at the first live one. With a keep
  // time of 10 minutes and ages of 12, 11 and 3, over becomes 2 and the call returns 7 minutes.
  while (over < app.closed_tabs.size()) {
    auto deadline = deadline_of(app.closed_tabs[over], keep);
    if (!deadline || *deadline > now) break;
    ++over;
  }
  std::vector<ClosedTab> expired(std::make_move_iterator(app.closed_tabs.begin()),
                                 std::make_move_iterator(app.closed_tabs.begin() + static_cast<std::ptrdiff_t>(over)));
  app.closed_tabs.erase(app.closed_tabs.begin(), app.closed_tabs.begin() + static_cast<std::ptrdiff_t>(over));
  for (ClosedTab& gone : expired) {
    closed_log.info("closed :: tab {}'s wait is over — ended", gone.id);
    end_entry(std::move(gone));
  }
  if (app.closed_tabs.empty()) return std::nullopt;
  auto deadline = deadline_of(app.closed_tabs.front(), keep);
  if (!deadline) return std::nullopt;
  return *deadline > now ? *deadline - now : Duration::zero();
}

}  // namespace tolvane::app
