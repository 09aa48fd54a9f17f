// The application record the window runner drives: its settings, the
// window's focus and quit state, the session it restored and keeps saving,
// and the snapshot camera; with its constructor, the per-frame update and
// the exit handling.
#pragma once

#include "app/frame.hpp"
#include "app/runner.hpp"
#include "app/snapshot.hpp"
#include "app/window_record.hpp"
#include "app_settings.hpp"
#include "session.hpp"

#include <cstdint>
#include <optional>

namespace tolvane::app {

struct App {
  AppSettings settings;
  float font_size = 16.0f;  // the terminal text size now; the zoom chords move it
  bool focused = true;
  bool quit_modal_open = false;
  bool quit_intent = false;

  std::optional<WindowGeometry> saved_window;  // as restored at start
  // The session as read at start: what this build cannot show yet (tabs,
  // deck, focus) is written back unchanged, so nothing saved is lost.
  SessionState session;
  WindowRecord window_record;
  std::uint64_t saved_fingerprint = 0;
  Clock::time_point next_save_at;

  std::optional<SnapshotRecord> snapshot;
  RepaintHandle repaint;
};

// Builds the record: installs the toolkit look, reads [app] with its
// environment overrides, hands the shell setting on, restores the saved
// window geometry and session, and reads TOLVANE_SNAPSHOT. Never fails.
App app_new(CreationContext& context);

// One frame, in the frame's fixed order of work.
void app_update(App& app, Frame& frame);

// When the window closes: saves the session.
void app_on_exit(App& app);

// The runner's application creator: app_new behind the runner interface.
std::unique_ptr<Application> app_creator(CreationContext& context);

// The session record the saver writes for the current state.
SessionState session_to_save(const App& app);

}  // namespace tolvane::app
