// The tick of a tab that was not drawn.
#include "shell/tab_tick.hpp"

#include "shell/shell_session.hpp"
#include "shell/terminal_pump.hpp"

namespace tolvane {

void tab_tick(Tab& tab) {
  put_back_restored_output(tab);
  pump_terminal_output(tab);
  tab.focused = false;
  if (ShellSession* shell = tab.shell())
    if (auto* console = std::get_if<ConsoleLink>(&shell->link); console && console->backend)
      console->backend->set_focused(false);
}

}  // namespace tolvane
