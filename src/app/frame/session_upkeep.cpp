// The session's life in the running window: restore at start, saves and
// spills on their cadence, and the writes at exit.
#include "app/frame/session_upkeep.hpp"

#include "app/vesk/vesk_host.hpp"
#include "app/companion/companion_tab.hpp"
#include "daemon/daemon_state.hpp"

#include "app/deck/open_tabs.hpp"
#include "app/window/waker.hpp"
#include "base/log.hpp"
#include "daemon/daemon_state.hpp"
#include "deck/deck_snapshot.hpp"
#include "session/session_restore.hpp"
#include "session/stale_saves.hpp"
#include "session/tab_views.hpp"
#include "shell/scrollback.hpp"
#include "state/session_file.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tolvane::app {
namespace {

// Rebuilds the tabs, the active index and the deck from the saved file, then keeps that file
// current by comparing fingerprints frame after frame. Save, comparison and exit all start from
// session_source, so the snapshot and the fingerprint describe the same state. save_session sets
// the stored fingerprint and the next save time in App together, and session_upkeep reads both to
// decide whether to write, wait or do nothing. Scrollback follows its own deadline, whether or not
// the session changed.
const log::Target deck_log{"tolvane::app::deck"};

// At most one save per this much time, however often the state changes.
constexpr auto save_spacing = std::chrono::seconds(2);
// A terminal's scrollback is written again at most this often.
constexpr auto spill_spacing = std::chrono::seconds(30);
// An idle window still gets a frame this often, so the upkeep runs.
constexpr auto keep_alive = std::chrono::seconds(60);

SpillSettings spill_settings(const App& app) {
  return SpillSettings{app.settings.restore_scrollback, app.settings.scrollback_lines};
}

// Held closed tabs reach scrollback_spill by key alone, beside the open tabs that are passed
// whole.
std::vector<std::string> closed_keys(const App& app) {
  std::vector<std::string> keys;
  keys.reserve(app.closed_tabs.size());
  for (const ClosedTab& closed : app.closed_tabs.entries()) keys.push_back(closed.tab.key);
  return keys;
}

void spill(App& app, bool force, Clock::time_point now) {
  std::vector<std::string> keys = closed_keys(app);
  scrollback_spill(app.tabs, keys, spill_settings(app), force, now);
}

}  // namespace

// The deck and the agent sessions are pointers into App, so a source is built, read and dropped
// within one call, not kept across changes.
SessionSource session_source(const App& app) {
  SessionSource source;
  source.tabs = app.tabs;
  source.active = app.active;
  source.deck = &app.deck.layout;
  source.agent_sessions = &app.agent_sessions;
  source.window = window_geometry_of(app.window_record);
  source.describe_vesk = describe_vesk_tab;
  return source;
}

void save_session(App& app, Clock::time_point now) {
  const SessionSource source = session_source(app);
  SessionState state = session_snapshot(source);
  // The time goes into the snapshot only, not into the source the fingerprint is taken from;
  // otherwise every frame would look like a change.
  state.saved_at = session_timestamp_now();
  save_session_state(state);  // logs its own failures
  // Set whatever the write's outcome, so a failed write is tried again at the next change or at
  // exit, not in every frame.
  app.saved_fingerprint = session_fingerprint(source);
  app.next_save_at = now + save_spacing;
}

void session_upkeep(App& app, Frame& frame) {
  // The window record and the agent sessions are brought up to date before the fingerprint is
  // taken, so a resize counts as a change in the same frame.
  record_window(app.window_record, frame.viewport);
  const Clock::time_point now = frame.now;
  if (agent_sessions_due(app.agent_sessions, now)) agent_sessions_refresh(app.agent_sessions, app.tabs, now);
  if (session_fingerprint(session_source(app)) != app.saved_fingerprint) {
    // With a save at t, a change at t + 0.5 s asks for a frame 1.5 s later, and that frame writes
    // it.
    if (now >= app.next_save_at) save_session(app, now);
    else frame.request_repaint_after(app.next_save_at - now);
  }
  if (now >= app.next_spill_at) {
    // Counted from now, not from the old deadline, so a long pause is followed by one spill and
    // not by a row of them.
    app.next_spill_at = now + spill_spacing;
    spill(app, false, now);
  }
  frame.request_repaint_after(keep_alive);
}

void persist_at_exit(App& app, Clock::time_point now) {
  // Refreshed first, since the snapshot that follows reads the agent sessions.
  agent_sessions_refresh(app.agent_sessions, app.tabs, now);
  save_session(app, now);
  spill(app, true, now);
}

void restore_saved_session(App& app) {
  // Before anything is saved: what interrupted saves left goes first.
  remove_stale_saves();
  std::optional<SessionState> state = load_session_state();
  // Read before the restore, which gets this time through its context and takes the state itself
  // by move.
  if (state && state->saved_at) app.session_saved_at = local_time_from_rfc3339(*state->saved_at);
  RestoredSession restored;
  if (state) {
    RestoreContext context;
    context.waker = waker_for(app.repaint);
    context.font_size = app.font_size;
    context.resume_choice = parse_resume_choice(app.settings.resume_agents);
    context.restore_scrollback = app.settings.restore_scrollback;
    context.saved_at = app.session_saved_at;
    context.companion = app.companion;
    context.restore_vesk = [&app](const TabSnapshot& snapshot) { return restore_vesk_tab(app, snapshot); };
    if (app.daemon)
      context.daemon_tab = [handle = app.daemon, size = app.font_size](std::uint64_t id) {
        return daemon_tab_new(id, handle, size);
      };
    RestoreTarget target{app.tabs, app.next_tab_id, app.agent_sessions};
    // Only a restore that really added a tab takes the keyboard away from the command bar.
    const std::size_t before = app.tabs.size();
    restored = restore_session(target, context, std::move(*state));
    if (app.tabs.size() > before) app.command_bar_focused = false;
  }
  if (app.tabs.empty()) new_tab(app, app.repaint);
  app.active = restored.active.value_or(0);
  // A saved index past the end falls back to the first tab; an empty list also ends up with 0.
  if (app.active >= app.tabs.size()) app.active = 0;
  // A running companion always has its tile; the one in front stays there.
  if (app.daemon && std::none_of(app.tabs.begin(), app.tabs.end(), [](const Tab& t) { return t.holds<DaemonState>(); }))
    app.tabs.push_back(daemon_tab_new(app.next_tab_id++, app.daemon, app.font_size));
  if (restored.deck) {
    app.deck.layout = std::move(*restored.deck);
    std::vector<deck::TabId> ids;
    // Collected after the companion's tab was added, so deck_sync sees its id along with the
    // restored ones.
    for (const Tab& tab : app.tabs) ids.push_back(tab.id);
    deck::deck_sync(app.deck.layout, ids);
    deck_log.info("deck :: restored {} row(s), {} column(s), {} minimized from session", app.deck.layout.rows.size(),
                  app.deck.layout.columns.size(), app.deck.layout.minimized.size());
  }
}

}  // namespace tolvane::app
