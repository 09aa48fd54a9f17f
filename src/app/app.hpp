// The application record the window runner drives: its settings, the
// window's focus and quit state, the session it restored and keeps saving,
// and the snapshot camera; with its constructor, the per-frame update and
// the exit handling.
#pragma once

#include "app/closed_tab.hpp"
#include "app/deck_state.hpp"
#include "app/frame.hpp"
#include "app/hub/account_window.hpp"
#include "agents/activity.hpp"
#include "agents/session_watcher.hpp"
#include "app/panels/agents_view.hpp"
#include "app/settings/onboarding.hpp"
#include "app/settings/settings_form.hpp"
#include "app/window/runner.hpp"
#include "app/window/snapshot.hpp"
#include "app/window/window_record.hpp"
#include "config/app_settings.hpp"
#include "metrics/sampler.hpp"
#include "session/agent_sessions.hpp"
#include "shell/observation.hpp"
#include "shell/tab.hpp"
#include "state/session.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {
struct DaemonHandle;  // daemon/companion.hpp
}

namespace tolvane::app {

// The tab strip's rename field: which tab, and the text being edited.
struct PendingRename {
  std::uint64_t tab_id = 0;
  std::string buffer;
};

// What opening the tab switcher asks of it: an empty query, the first
// entry selected, a new generation.
struct SwitcherRequest {
  bool open = false;
  std::string query;
  std::size_t selected = 0;
  std::uint64_t generation = 0;
};

// The activity view's filters: one shown flag per source (Claude Code,
// brammock, tazuri, other computers), set when a chip flips one, and
// optionally the one agent whose steps alone show.
struct StreamFilters {
  std::array<bool, 4> shown{true, true, true, true};
  bool changed = false;
  // The one agent shown, by its key, with its name for the filter's chip.
  struct Agent {
    std::string key;
    std::string name;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  std::optional<Agent> agent;
  // What the user typed into the filter field.
  std::string text;
};

// The vesk host's record (app/vesk/vesk_host.hpp), made when a vesk first
// opens.
struct VeskAppState;

// The window's link to the running companion (app/companion/companion_link.hpp).
struct CompanionLink;

struct App {
  AppSettings settings;
  // The settings window: shown, and its working copy, loaded anew each time
  // it opens.
  bool settings_open = false;
  SettingsForm settings_form;
  // The first-start welcome and its interview.
  OnboardingState onboarding;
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
  // The hub's shared record (made at start) and the address field of its
  // sign-in panel on the settings window's account page.
  std::shared_ptr<hub::HubShared> hub;
  std::string account_address;
  // The companion's observation channel, when the companion runs; every
  // shell tab holds a clone to report its output and typed commands.
  ObserverHandle companion;
  // The companion itself while it runs: its tab and the palette reach it here.
  std::shared_ptr<daemon::DaemonHandle> daemon;
  // What carries the shells' observations, the hot shell's tail and folder
  // and the tiles' folders to it; dropped with it.
  std::shared_ptr<CompanionLink> companion_link;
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

  // The dock: the meters sampler (started on the first frame), the newest
  // snapshot it published with its version, and the activity stream with
  // the feed the agent watchers publish into.
  std::optional<metrics::MetricsHandle> meters;
  std::shared_ptr<const metrics::MetricsSnapshot> meters_snapshot;
  std::uint64_t meters_version = 0;
  std::shared_ptr<agents::ActivityFeed> activity_feed = std::make_shared<agents::ActivityFeed>();
  agents::ActivityStream activity;
  StreamFilters stream_filters;
  // The indices of the stream's entries the filters let through, and the
  // filters they were taken with.
  std::vector<std::size_t> stream_visible;
  std::optional<StreamFilters> stream_visible_for;
  // The frame in which the stream's filter field last held the keyboard;
  // none when it did not in the last frame that drew it. While it is this
  // frame or the one before, the keys belong to the field, not the
  // terminal in front.
  std::optional<std::uint64_t> stream_filter_focus_frame;
  // The live local coding-agent sessions, kept current by the session
  // watcher; the dock's entry cards read them.
  std::vector<agents::LocalAgentSession> local_agent_sessions;
  // The agents panel: what the session watcher publishes, the switches it
  // reads, the watcher itself, and the frame's copy of the rows (taken
  // when the generation moves) with each session's latest steps.
  std::shared_ptr<agents::AgentsShared> agents_shared = std::make_shared<agents::AgentsShared>();
  std::shared_ptr<agents::AgentSwitches> agent_switches = std::make_shared<agents::AgentSwitches>();
  std::unique_ptr<agents::SessionWatcher> session_watcher;
  AgentsPanelView agents_view;
  AgentPickerState agent_picker;
  // The dock's fold grip while it is dragged: the live width, and the
  // pointer's x as the window's own events last placed it (the toolkit's
  // reading goes stale while a button is held).
  std::optional<float> dock_live_width;
  bool dock_grip_dragging = false;
  std::optional<std::array<float, 2>> dock_pointer;

  // The tab switcher's request state; the switcher window reads it.
  SwitcherRequest switcher;
  // The command palette: shown, showing its keyboard reference instead of
  // the list, the query, the selected match and the opening count.
  bool palette_open = false;
  bool palette_reference = false;
  std::string palette_query;
  std::size_t palette_selected = 0;
  std::uint64_t palette_generation = 0;
  // The last arrow, A and B codes typed, oldest first, at most ten.
  std::vector<std::uint8_t> konami_history;
  // The tabs sidebar's fold grip while it is dragged, as the dock's.
  std::optional<float> sidebar_live_width;
  bool sidebar_grip_dragging = false;
  // The tile folders last handed to the companion's folder watcher.
  std::vector<std::string> companion_folders;
  // The vesk host, once a vesk tile has opened.
  std::shared_ptr<VeskAppState> vesks;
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
