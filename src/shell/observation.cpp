// Handing the companion an owned copy of what a tab observed.
#include "shell/observation.hpp"

namespace tolvane {

void send_tab_signal(const ObserverHandle& channel, const ObservationEvent& event) {
  if (channel) (void)channel->try_send(event);
}

}  // namespace tolvane
