// The hub inside the running program: the shared hub record made at start
// (with the saved-token sign-in started at once and the AI side's hub
// readers installed), its events drained every frame, and the account
// window that shows the hub's sign-in page until the full settings window
// arrives to hold it.
#pragma once

#include "ai/hub_link.hpp"
#include "hub/hub_state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::app {

struct AccountWindow {
  bool open = false;
  std::string address_text;  // the address field, kept while the window lives
};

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

// Opens the account window with the address field set to the hub's
// current address.
void account_window_open(AccountWindow& window, hub::HubShared& hub);

// Every frame: drains the hub's events and, while it is open, draws the
// account window with the sign-in page, centred in the width left of
// `right_reserved` (the dock's).
void account_window_step(AccountWindow& window, const std::shared_ptr<hub::HubShared>& hub,
                         float right_reserved = 0.0f);

}  // namespace tolvane::app
