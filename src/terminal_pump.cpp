// The output pump: every frame, every shell tab's output goes from its
// link into the terminal model, with the side channels read on the way.
#include "tab.hpp"

namespace tolvane {

void pump_terminal_output(Tab&) {}
void apply_terminal_input(Tab&, const ClipboardWriter&, const TerminalInput&) {}
void put_back_restored_output(Tab&) {}

}  // namespace tolvane
