// The tile body by tab kind.
#include "app/deck/tab_body.hpp"

#include "app/vesk/vesk_tile.hpp"
#include "app/companion/companion_tab.hpp"
#include "app/viewer/viewer_tab.hpp"
#include "daemon/daemon_state.hpp"
#include "shell/tab_tick.hpp"

namespace tolvane::app {

// Tries the kinds in turn and returns at the first match. The shell branch alone passes on what
// its view answers; for other kinds the caller gets a default response.
TerminalViewResponse tab_body_ui(Tab& tab, Frame& frame, const Rect& area, bool focused) {
  if (tab.shell()) return terminal_view(tab, frame, area, focused);
  if (auto* held = std::get_if<TabPayload<ViewerState>>(&tab.kind)) {
    ViewerState* viewer = held->get();
    viewer_body(*viewer, tab.id, area, tab.font_size);
    // Drawing does not tick a viewer, so the branch does it itself after the draw.
    tab_tick(tab);
    return {};
  }
  if (tab.holds<VeskState>()) {
    vesk_tile_body(tab, frame, area, focused);
    return {};
  }
  if (auto* held = std::get_if<TabPayload<DaemonState>>(&tab.kind)) {
    daemon_tab_ui(**held, frame, tab.id, area);
    tab_tick(tab);
    return {};
  }
  tab_tick(tab);
  return {};
}

}  // namespace tolvane::app
