// The tile body by tab kind.
#include "app/tab_body.hpp"

#include "tab_tick.hpp"

namespace tolvane::app {

TerminalViewResponse tab_body_ui(Tab& tab, Frame& frame, const Rect& area, bool focused) {
  if (tab.shell()) return terminal_view(tab, frame, area, focused);
  tab_tick(tab);
  return {};
}

}  // namespace tolvane::app
