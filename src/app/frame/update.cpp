// The application record and the frame's order of work. Steps whose
// subsystems have not been built yet are named where they go.
#include "app/panels/agent_picker.hpp"
#include "app/panels/agents_panel.hpp"
#include "app/app.hpp"

#include "ai/zintap.hpp"
#include "app/commands/companion_switches.hpp"
#include "app/companion/companion_tab.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/frame/deck_frame.hpp"
#include "app/frame/session_upkeep.hpp"
#include "app/frame/shortcuts.hpp"
#include "app/dock/dock.hpp"
#include "app/frame/drops.hpp"
#include "app/finders/finder_windows.hpp"
#include "app/finders/konami.hpp"
#include "app/panels/quit_dialog.hpp"
#include "app/settings/onboarding_frame.hpp"
#include "app/settings/settings_window.hpp"
#include "app/vesk/vesk_host.hpp"
#include "app/vesk/vesk_picker.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "machines/machine_settings.hpp"
#include "shell/shell.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"
#include "state/session_file.hpp"

#include <imgui.h>

#include <functional>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app"};

// Letter, digit and symbol keys spell what is typed (a password at a
// hidden prompt too), so the log names only the keys that do not.
bool names_typed_text(Key key) {
  return key == Key::Space || (key >= Key::Minus && key <= Key::Z);
}

std::string key_name(Key key) {
  static constexpr std::string_view names[] = {
      "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Escape", "Tab", "Backspace", "Enter",
      "Space", "Insert", "Delete", "Home", "End", "PageUp", "PageDown", "Minus", "Plus", "Equals",
      "Comma", "Period", "Slash", "Backslash", "Semicolon", "Quote", "Backtick", "OpenBracket",
      "CloseBracket", "Num0", "Num1", "Num2", "Num3", "Num4", "Num5", "Num6", "Num7", "Num8",
      "Num9", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P",
      "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "F1", "F2", "F3", "F4", "F5", "F6",
      "F7", "F8", "F9", "F10", "F11", "F12"};
  auto index = static_cast<size_t>(key);
  return index < std::size(names) ? std::string(names[index]) : "?";
}

// Step 3: the frame's keys and text, at debug level only.
void log_input(const App& app, const FrameInput& input) {
  if (!logger.enabled(log::Level::Debug)) return;
  for (const InputEvent& event : input.events) {
    if (const auto* text = std::get_if<TextEvent>(&event)) {
      logger.debug("text :: {} byte(s)", text->text.size());
    } else if (const auto* key = std::get_if<KeyEvent>(&event)) {
      const Modifiers& m = key->modifiers;
      logger.debug("key :: {} pressed={} repeat={} mods=[{}{}{}{}{}] (focused={})",
                   names_typed_text(key->key) ? std::string("(a character key)") : key_name(key->key),
                   key->pressed, key->repeat, m.command ? "⌘" : "", m.ctrl ? "⌃" : "", m.alt ? "⌥" : "",
                   m.shift ? "⇧" : "", m.mac_cmd ? "⌘mac" : "", app.focused);
    }
  }
}

// The central deck panel: with no tiles yet it is the empty deck, the
// panel fill over the whole window.
void draw_deck_panel() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImDrawList* painter = ImGui::GetBackgroundDrawList();
  ImU32 fill = ImGui::GetColorU32(toolkit_color(current_theme()->bg_panel));
  painter->AddRectFilled(viewport->Pos,
                         ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y), fill);
}

// The settings file's health check, once at start: a file that cannot be
// read is registered, so no save overwrites it (nor a hand repair made while
// the program runs) with the defaults used in its place; local machines then
// reach no site until it is fixed. The reason is the reader's, never the
// file's content.
void check_settings_file(AppSettings& settings) {
  auto sites = read_machine_sites();
  if (sites) return;
  settings.machine_sites.clear();
  auto path = config_file_path();
  std::string name = path ? path->string() : std::string("config.toml");
  if (path && is_marked_unreadable(*path))
    logger.warn("config :: the settings file {} {}; tolvane starts with its default settings and saves "
                "nothing to it until it is fixed and tolvane started again",
                name, sites.error());
  else
    logger.warn("config :: the settings file {} {}; local machines reach no site until it is fixed", name,
                sites.error());
}

class AppObject final : public Application {
public:
  explicit AppObject(App app) : app_(std::move(app)) {}
  void update(Frame& frame) override { app_update(app_, frame); }
  void on_exit() override { app_on_exit(app_); }

private:
  App app_;
};

}  // namespace

App app_new(CreationContext& context) {
  apply_theme_visuals();
  App app;
  app.repaint = context.repaint;
  app.settings = load_app_settings();
  apply_app_env_overrides(app.settings);
  check_settings_file(app.settings);
  set_shell_override(app.settings.shell);
  app.font_size = app.settings.font_size;
  app.saved_window = load_saved_window();
  app.window_record = window_record_from(app.saved_window);
  app.next_save_at = Clock::now();
  app.next_spill_at = app.next_save_at + std::chrono::seconds(30);
  app.snapshot = snapshot_from_env();
  app.command_bar_shown = app.settings.command_bar;
  if (auto preset = deck::preset_from_name(app.settings.deck_preset)) app.deck.preset = *preset;
  app.settings_form = load_config_sections(app.settings);
  // The first start asks how the companion should be set up, until the
  // question is answered.
  if (!app.settings.onboarded) onboarding_open(app.onboarding);
  // The companion starts with the window when the settings switch it on,
  // before the session comes back, so that its tile and the shells' feeds
  // come back with it.
  app.companion = daemon_worker(app);
  restore_saved_session(app);
  app.hub = hub_start(waker_for(app.repaint));
  ai::start_bridge_look();
  start_agent_watchers(app);
  // The command bar's own shell, outside the tab list; without it the bar
  // has no terminal.
  if (auto bar = spawn_shell_tab(0, waker_for(app.repaint), std::nullopt, std::nullopt, app.font_size)) {
    bar->title = "command bar";
    app.command_bar_tab = std::move(*bar);
  }
  return app;
}

void app_update(App& app, Frame& frame) {
  // 1. Text scale.
  float zoom = zoom_for_font_size(app.font_size);
  set_ui_zoom(zoom);
  want_text_sizes(text_sizes_for(ui_zoom()));

  // 2. Window focus.
  bool focused = frame.viewport.focused.value_or(true);
  if (focused != app.focused) {
    logger.debug("focus :: {} (prev {})", focused ? "gained" : "lost", app.focused);
    app.focused = focused;
  }

  // 3. Input log.
  log_input(app, frame.input);

  // 4. The window's close request raises the quit dialog.
  answer_close_request(app, frame);

  // 5. Keyboard shortcuts.
  run_shortcut_table(app, frame.input, frame.now);

  // 6. The konami sequence: the unlock, and the companion's celebration.
  (void)konami_step(app, frame.input);

  // What the companion's buttons asked of the window.
  companion_requests_step(app);

  // What the shortcuts left goes to the widgets from here on.
  frame.begin_widgets();

  // 8. The drop hint and the dropped files.
  drops_step(app, frame);

  // Vesk tiles: the start-up folder, focus and visibility, host requests.
  vesk_frame_step(app, frame);

  // 9. The palette (or its keyboard reference) and the switcher. One open
  // at the frame's start keeps this frame's keys from the terminals.
  bool overlay = overlay_active(app) || vesk_window_open(app);
  finders_step(app, frame);

  // Exited shells, held closed tabs and the empty-deck policy, which may
  // close the window and end this frame.
  if (frame_tab_upkeep(app, frame) == EmptyDeck::EndFrame) return;

  // The quit dialog. A dialog open at any point of the frame keeps its
  // keys from the terminals.
  overlay = overlay || overlay_active(app) || vesk_window_open(app);
  quit_dialog_step(app, frame);
  overlay = overlay || overlay_active(app);

  // The agents panel takes the outermost place on the left edge. The tiles
  // of the agents' processes are worked out afresh for it and the dock.
  const TilePlacements placements = app.settings.agents_panel || app.settings.activity_panel
                                        ? tile_placements(app, frame.now)
                                        : TilePlacements{};
  agents_panel_step(app, frame, placements);

  // 20. The dock, then the tab strip and the command bar; 21. the deck.
  draw_deck_panel();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const Rect free{viewport->WorkPos.x, viewport->WorkPos.y, viewport->WorkSize.x, viewport->WorkSize.y};
  const float dock = dock_panel_ui(app, frame, free, agent_tab_index(placements));
  // A click into the stream's filter field takes the keys from this frame on.
  overlay = overlay || overlay_active(app);
  frame_panels(app, frame, overlay, dock);
  // The hub's events, then the settings window and the first-start
  // welcome over the deck and the dock.
  hub_events_step(app.hub);
  settings_window_step(app, frame);
  onboarding_step(app, frame);
  // The vesk picker and the vesk store's window, over the deck.
  vesk_picker_step(app, frame);
  vesk_store_step(app, frame);

  // The agent picker, over everything else while it is open.
  agent_picker_step(app, frame);

  // 23. The window snapshot, then the session upkeep.
  if (app.snapshot) snapshot_step(*app.snapshot, frame);
  session_upkeep(app, frame);
}

void app_on_exit(App& app) {
  if (logger.enabled(log::Level::Info))
    logger.info("on_exit: persisting session ({} tabs)", app.tabs.size());
  persist_at_exit(app, Clock::now());
}

std::unique_ptr<Application> app_creator(CreationContext& context) {
  return std::make_unique<AppObject>(app_new(context));
}

SessionState session_to_save(const App& app) { return session_snapshot(session_source(app)); }

}  // namespace tolvane::app
