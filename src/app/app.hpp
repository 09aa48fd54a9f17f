// The application record the window runner drives: its settings, the
// window's focus and quit state, the session it restored and keeps saving,
// and the snapshot camera; with its constructor, the per-frame update and
// the exit handling.
#pragma once

#include "app/closed_tab.hpp"
#include "app/deck_state.hpp"
#include "app/frame.hpp"
#include "app/meters.hpp"
#include "app/runner.hpp"
#include "app/snapshot.hpp"
#include "app/window_record.hpp"
#include "agent_sessions.hpp"
#include "app_settings.hpp"
#include "observation.hpp"
#include "session.hpp"
#include "settings_form.hpp"
#include "tab.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app {

// The tab strip's rename field: which tab, and the text being edited.
struct PendingRename {
  std::uint64_t tab_id = 0;
  std::string buffer;
};

struct App {
  AppSettings settings;
  // The settings window's working copy; loaded anew each time it opens.
  SettingsForm settings_form;
  float font_size = 16.0f;  // the terminal text size now; the zoom chords move it

  // Every open tab in tab-strip order; the deck and every request name
  // tabs by id, never by position.
  std::vector<Tab> tabs;
  std::size_t active = 0;          // position of the tab in front
  std::uint64_t next_tab_id = 1;   // never reused; 0 is the command bar's
  std::optional<Tab> command_bar_tab;  // the shell behind the command bar, outside the list
  bool command_bar_shown = true;
  bool command_bar_focused = false;
  std::optional<std::uint64_t> zoomed;  // the tile shown over the whole deck
  DeckState deck;                  // the tiles' layout, drag and areas
  HeldTabs closed_tabs;            // closed but still running, oldest first
  std::optional<PendingRename> rename;
  // The companion's observation channel, when the companion runs; every
  // shell tab holds a clone to report its output and typed commands.
  ObserverHandle companion;
  bool focused = true;
  bool quit_modal_open = false;
  bool quit_intent = false;

  std::optional<WindowGeometry> saved_window;  // as restored at start
  std::optional<std::tm> session_saved_at;     // the restored file's save time, local
  WindowRecord window_record;
  std::uint64_t saved_fingerprint = 0;  // of the state last written; 0 before the first save
  Clock::time_point next_save_at;       // no save before this
  Clock::time_point next_spill_at;      // no periodic scrollback spill before this
  // Which shell tab holds which coding-agent session, for resuming it.
  AgentSessionMap agent_sessions;

  std::optional<SnapshotRecord> snapshot;
  RepaintHandle repaint;
  // The meters dialog with its sampler, made on the first frame.
  std::optional<MetersDialog> meters;
};

// Builds the record: installs the toolkit look, reads [app] with its
// environment overrides, hands the shell setting on, loads the settings
// form, restores the saved window geometry and session, and reads
// TOLVANE_SNAPSHOT. Never fails.
App app_new(CreationContext& context);

// One frame, in the frame's fixed order of work.
void app_update(App& app, Frame& frame);

// When the window closes: refreshes the agent sessions, saves the session
// and spills every terminal's scrollback.
void app_on_exit(App& app);

// The runner's application creator: app_new behind the runner interface.
std::unique_ptr<Application> app_creator(CreationContext& context);

// The session record the saver writes for the current state (no save time).
SessionState session_to_save(const App& app);

}  // namespace tolvane::app
