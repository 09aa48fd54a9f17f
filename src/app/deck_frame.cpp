// The deck's frame steps over the application record.
#include "app/deck_frame.hpp"

#include "app/command_bar.hpp"
#include "app/deck_view.hpp"
#include "app/tab_strip.hpp"
#include "log.hpp"
#include "tab_tick.hpp"

namespace tolvane::app {
namespace {

// Turns a window close into a question unless quitting is already intended, clears exited tabs
// before judging whether the deck is empty, and gives the deck the space the tab strip and command
// bar leave.
const log::Target logger{"tolvane::app"};

}  // namespace

void answer_close_request(App& app, Frame& frame) {
  if (!frame.viewport.close_requested || app.quit_intent) return;
  frame.cancel_close();
  if (!app.quit_modal_open) {
    logger.info("close_requested from OS — asking first");
    app.quit_modal_open = true;
  }
}

EmptyDeck frame_tab_upkeep(App& app, Frame& frame) {
  close_exited_tabs(app);
  closed_tabs_upkeep(app, frame);
  respawn_command_bar(app);
  return empty_deck_policy(app, frame);
}

void frame_panels(App& app, Frame& frame, bool overlay) {
  const float top = tab_strip_panel(app, frame);
  const float bottom = command_bar_panel(app, frame, !overlay);
  // A command bar without reserved space still has its shell, which gets its tick here.
  if (app.command_bar_tab && !command_bar_reserved(app)) tab_tick(*app.command_bar_tab);
  deck_panel(app, frame, top, bottom, !app.command_bar_focused && !overlay);
}

}  // namespace tolvane::app
