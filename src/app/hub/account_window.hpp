// The hub inside the running program: the shared hub record made at start
// (with the saved-token sign-in started at once and the AI side's hub
// readers installed) and its events drained every frame. Its sign-in panel
// is drawn on the settings window's account page.
#pragma once

#include "ai/hub_link.hpp"
#include "hub/hub_state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::app {

// The hub record for this run: `[hub]` and its overrides, the wake-up the
// hub threads call, the "hub-boot" sign-in started, and the AI side's
// readers installed. A thread that cannot start is said as the hub's
// notice; the record is made whatever happens.
std::shared_ptr<hub::HubShared> hub_start(std::function<void()> wake);

// The signed-in session as hosted models and the agent bridge need it:
// none until a workspace is ready.
std::optional<ai::HubSession> ai_hub_session(hub::HubShared& hub);

// Installs the AI side's readers of `hub`: the session, the door address
// (TOLVANE_HUB_DOOR_URL first) and the default hosted model (none until the
// hosted-model list exists).
void install_hub_link(const std::shared_ptr<hub::HubShared>& hub);

// Every frame: drains the hub's events, which only wake frames; the
// panel reads the record's slots itself.
void hub_events_step(const std::shared_ptr<hub::HubShared>& hub);

}  // namespace tolvane::app
