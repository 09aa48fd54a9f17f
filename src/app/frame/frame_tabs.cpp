// Exited shells, held closed tabs, the command bar's shell and the
// empty-deck policy, run early in every frame.
#include "app/frame/frame_tabs.hpp"

#include "app/deck/close_tabs.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/dock/dock.hpp"
#include "base/log.hpp"
#include "shell/shell_tab.hpp"
#include "shell/terminal_pump.hpp"

#include <vector>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app"};

}  // namespace

void close_exited_tabs(App& app) {
  std::vector<std::size_t> exited;
  for (std::size_t i = 0; i < app.tabs.size(); ++i)
    if (app.tabs[i].exited) exited.push_back(i);
  for (auto it = exited.rbegin(); it != exited.rend(); ++it) close_tab(app, *it);
}

void closed_tabs_upkeep(App& app, Frame& frame) {
  if (auto next = sweep_closed_tabs(app, frame.now)) frame.request_repaint_after(*next);
}

void replay_upkeep(App& app, Frame& frame) {
  for (const Tab& tab : app.tabs)
    if (auto due_in = replay_due_in(tab, frame.now)) frame.request_repaint_after(*due_in);
}

void respawn_command_bar(App& app) {
  if (!app.command_bar_tab || !app.command_bar_tab->exited) return;
  app.command_bar_tab.reset();
  if (auto bar = spawn_shell_tab(0, waker_for(app.repaint), std::nullopt, std::nullopt, app.font_size)) {
    bar->title = "command bar";
    app.command_bar_tab = std::move(*bar);
  }
}

EmptyDeck empty_deck_policy(App& app, Frame& frame) {
  if (!app.tabs.empty()) return EmptyDeck::Continue;
  if (app.quit_intent) {
    logger.info("tabs empty + quit_intent → closing window");
    frame.request_close();
    return EmptyDeck::EndFrame;
  }
  logger.info("tabs empty without quit_intent → respawning a fresh tab");
  new_tab(app, app.repaint);
  if (!app.tabs.empty()) return EmptyDeck::Continue;
  logger.error("respawn failed; closing window to avoid retry loop");
  // The close goes through as a chosen quit; a confirmation over a window
  // that cannot hold a shell would only bring this step back.
  app.quit_intent = true;
  frame.request_close();
  return EmptyDeck::EndFrame;
}

bool overlay_active(const App& app) {
  return app.quit_modal_open || app.rename.has_value() || app.settings_open || app.onboarding.open || app.palette_open ||
         app.switcher.open || app.agent_picker.open || dock_filter_takes_keys(app);
}

}  // namespace tolvane::app
