// The deck's frame steps over the application record.
#include "app/frame/deck_frame.hpp"

#include "app/companion/companion_link.hpp"
#include "app/companion/companion_tab.hpp"
#include "app/deck/deck_view.hpp"
#include "app/deck/tab_strip.hpp"
#include "app/panels/tabs_sidebar.hpp"
#include "app/terminal/command_bar.hpp"
#include "base/log.hpp"
#include "shell/tab_tick.hpp"

#include <imgui.h>

#include <algorithm>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app"};

}  // namespace

// The first close request asks; a second one while the dialog is still
// open is the user insisting, and the window closes.
void answer_close_request(App& app, Frame& frame) {
  if (!frame.viewport.close_requested || app.quit_intent || app.quit_modal_open) return;
  frame.cancel_close();
  logger.info("close_requested from OS — popping confirmation modal");
  app.quit_modal_open = true;
}

EmptyDeck frame_tab_upkeep(App& app, Frame& frame) {
  close_exited_tabs(app);
  closed_tabs_upkeep(app, frame);
  replay_upkeep(app, frame);
  respawn_command_bar(app);
  return empty_deck_policy(app, frame);
}

void frame_panels(App& app, Frame& frame, bool overlay, float right_reserved) {
  // With many tabs the sidebar down the left edge replaces the strip.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const Rect free{viewport->WorkPos.x, viewport->WorkPos.y, std::max(viewport->WorkSize.x - right_reserved, 1.0f),
                  viewport->WorkSize.y};
  const float left = tabs_sidebar_panel(app, frame, free);
  const float top = tab_strip_panel(app, frame, right_reserved);
  const float bottom = command_bar_panel(app, frame, !overlay, right_reserved, left);
  if (app.command_bar_tab && !command_bar_reserved(app)) tab_tick(*app.command_bar_tab);
  companion_focus_step(app);
  deck_panel(app, frame, top, bottom, !app.command_bar_focused && !overlay, right_reserved, left);
  // After the deck: its tiles have taken this frame's output and clicks.
  companion_context_step(app);
}

}  // namespace tolvane::app
