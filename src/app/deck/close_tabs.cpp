// Closing tabs into the held list, reopening them and the held list's upkeep.
#include "app/deck/close_tabs.hpp"

#include "base/log.hpp"
#include "shell/scrollback.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"

#include <execinfo.h>

#include <algorithm>
#include <filesystem>

namespace tolvane::app {
namespace {

// Moves a tab between three states: open in the tab list, held with its shell still running, and
// ended. Closing takes the tab out of the list and either parks it together with its tile's place
// or deletes its spill file, and reopening reverses the parking. A sweep drains the held shells
// and drops those that exited or ran out of time. Entries end by being destroyed, and each change
// to the open tabs makes the session save due.
const log::Target tabs_log{"tolvane::app::tabs"};
const log::Target closed_log{"tolvane::app::closed"};

// Worked out from the settings at each call, so a changed reopen window also applies to tabs
// already held.
std::chrono::seconds keep_time(const App& app) { return closed_keep_time(app.settings.reopen_window_min); }

// One indented line per frame, at most 32, with no newline after the last; a frame reads "?" when
// the symbol lookup returns null.
std::string backtrace_text() {
  void* frames[32];
  int count = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  ";
    text += names ? names[i] : "?";
    if (i + 1 < count) text += '\n';
  }
  // backtrace_symbols allocates the array and its strings as one block, so a single free releases
  // them all; freeing null does nothing.
  free(names);
  return text;
}

// Dropping a held entry releases its pseudo-terminal, which ends the shell.
void end_entries(std::vector<ClosedTab>&& entries) { std::vector<ClosedTab> gone = std::move(entries); }

}  // namespace

// Writes nothing itself: it only makes the save due now, so several calls in one frame just move
// the same deadline.
void save_session_soon(App& app) { app.next_save_at = Clock::now(); }

void close_tab(App& app, std::size_t position) {
  if (position >= app.tabs.size()) return;
  Tab& tab = app.tabs[position];
  const std::uint64_t id = tab.id;
  const bool held = app.settings.reopen_window_min != 0 && !tab.exited &&
                    !tab.holds<DaemonState>();
  // The level is checked first so that the stack is walked only when the line will be logged.
  if (tabs_log.enabled(log::Level::Info))
    tabs_log.info("close_tab :: idx={} id={} remaining={} held={}\nbacktrace:\n{}", position, id,
                  app.tabs.size() - 1, held, backtrace_text());
  // Must come before the move below, while the title and folder can still be read through `tab`.
  send_tab_signal(app.companion, TabClosed{tab_title(tab), tab.cwd});
  if (app.rename && app.rename->tab_id == id) app.rename.reset();
  if (app.zoomed == id) app.zoomed.reset();
  if (app.deck.drag.kind != deck::DragKind::None && app.deck.drag.tab == id) app.deck.drag = {};

  // From here on `tab` no longer refers to the closed tab; the code below uses `id` and `taken`.
  Tab taken = std::move(app.tabs[position]);
  app.tabs.erase(app.tabs.begin() + static_cast<std::ptrdiff_t>(position));
  if (held) {
    // The tile's place is recorded now because a later reconciliation drops tiles of tabs that are
    // not open.
    ClosedPlace place = take_closed_tile(app.deck.layout, id);
    std::vector<ClosedTab> ended =
        app.closed_tabs.hold(std::move(taken), id, std::move(place), position, Clock::now(),
                             app.settings.reopen_window_min);
    // The newest entry drains once more and stops reporting to the companion.
    Tab& newest = app.closed_tabs.entries().back().tab;
    // The observer is still attached during this tick, so the last drained output can reach the
    // companion before the reset cuts it off.
    tab_tick(newest);
    if (ShellSession* shell = newest.shell()) shell->observer.reset();
    end_entries(std::move(ended));
  } else {
    if (auto path = scrollback_path(taken.key)) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
    // Its tile leaves with the next reconciliation of the deck.
  }
  // The size passed is the one after the erase, while `position` is the index before it.
  app.active = active_after_close(app.active, position, app.tabs.size());
  save_session_soon(app);
}

bool reopen_closed_tab(App& app, std::uint64_t id) {
  std::optional<ClosedTab> entry = app.closed_tabs.take_live(id, Clock::now(), keep_time(app));
  if (!entry) return false;
  // The list may have shrunk meanwhile: a tab formerly at 5 returns to a list of 3 at index 3, the
  // end.
  const std::size_t position = std::min(entry->former_position, app.tabs.size());
  put_back_closed_tile(app.deck.layout, id, entry->place);

  Tab& tab = *app.tabs.insert(app.tabs.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry->tab));
  tab.font_size = app.font_size;
  if (ShellSession* shell = tab.shell()) {
    // A theme changed while it waited shows; cells are measured at the
    // current size again.
    shell->palette = terminal_palette_from_theme();
    shell->cell_metrics.reset();
    // Undoes the reset made when the tab was closed.
    shell->observer = app.companion;
  }
  send_tab_signal(app.companion, TabOpened{tab_title(tab), tab.cwd});
  app.active = position;
  app.command_bar_focused = false;
  // An active zoom moves to the reopened tab, which is now the active one; with no zoom none is
  // started.
  if (app.zoomed) app.zoomed = id;
  save_session_soon(app);
  closed_log.info("closed :: reopened tab {}", id);
  return true;
}

void reopen_newest_closed(App& app) {
  if (auto id = app.closed_tabs.newest_live(Clock::now(), keep_time(app))) {
    reopen_closed_tab(app, *id);
    return;
  }
  closed_log.info("closed :: nothing to reopen");
}

std::vector<ClosedTabRow> reopenable_closed_tabs(const App& app, Instant now) {
  std::vector<ClosedTabRow> rows;
  for (const HeldTabs::Reopenable& entry : app.closed_tabs.reopenable(now, keep_time(app)))
    rows.push_back({tab_title(*entry.tab), entry.tab->cwd, entry.id, entry.minutes_left});
  return rows;
}

std::optional<std::uint64_t> closed_tab_minutes_left(const App& app, std::uint64_t id, Instant now) {
  return app.closed_tabs.minutes_left(id, now, keep_time(app));
}

std::optional<std::chrono::steady_clock::duration> sweep_closed_tabs(App& app, Instant now) {
  if (app.closed_tabs.empty()) return std::nullopt;
  // Held shells keep draining their output off screen.
  for (ClosedTab& entry : app.closed_tabs.entries()) tab_tick(entry.tab);
  // Runs after the ticks, so a shell that has exited still gets one last drain before its entry is
  // destroyed.
  end_entries(app.closed_tabs.take_ended([](const Tab& tab) { return tab.exited; }));
  end_entries(app.closed_tabs.take_expired(now, keep_time(app)));
  // Asked only after both removals, so the wait returned belongs to an entry that is still held.
  auto next = app.closed_tabs.next_expiry(now, keep_time(app));
  if (!next) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next);
}

}  // namespace tolvane::app
