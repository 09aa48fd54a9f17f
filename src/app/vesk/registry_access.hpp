// How the vesk store reaches the hub's registry: from the hub's ready
// workspace (its address, its token and its id), asked afresh on every
// registry call, so a sign-in or a chosen Morvale counts at the next one.
#pragma once

#include "hub/hub_state.hpp"
#include "vesk/store.hpp"

#include <memory>

namespace tolvane::app {

// Not signed in (the sign-in still being read, nobody signed in, or no
// Morvale chosen), no usable door address, or the connection to use. The
// door is the `TOLVANE_HUB_DOOR_URL` address when set, else the one the
// hub's address gives.
RegistryConnector hub_registry_connector(std::weak_ptr<hub::HubShared> hub);

}  // namespace tolvane::app
