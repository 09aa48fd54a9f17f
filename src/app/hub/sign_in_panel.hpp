// The hub page of the settings: where the user stands with the hub (the
// keychain still being read, signed out, a device code waiting on the
// browser, signed in), starting and cancelling the device-code sign-in,
// signing out, the workspace list to choose from, its refresh and a fresh
// workspace token. UI thread only: every network or keychain job runs on a
// detached hub thread that answers through the shared hub record, which the
// page reads again on the next frame.
#pragma once

#include "hub/hub_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

// Draws the page into the current window and handles this frame's clicks.
// `address_text` is the address field's text; it belongs to the caller and
// lives across frames.
void sign_in_panel(const std::shared_ptr<hub::HubShared>& hub, std::string& address_text);

// "signed in as {} (@{}) at {}": the display name unless it is blank (then
// the username), the username, and the host of the hub address.
std::string signed_in_line(const hub::state::SignedIn& state);

// The first line of a workspace row: "◉" or "○", the name (the slug when
// the name is blank), two blanks, the slug in parentheses.
std::string morvale_row_label(const hub::MorvaleInfo& entry, bool current);

// One workspace row; the entry's slug when its first line was clicked.
std::optional<std::string> morvale_row(const hub::MorvaleInfo& entry, bool current);

// The three buttons while a device code waits on the browser: open the
// approval page again, copy the code, cancel.
void sign_in_wait_buttons(hub::HubShared& hub, const hub::state::AwaitingBrowser& waiting);

// The "address" row under "a different dravik": a 300-point field on the
// address text, the default hub address as its hint while empty.
void hub_address_row(std::string& address_text);

// The address a sign-in uses for the field's text: trimmed, the default
// hub address when blank.
std::string sign_in_address(std::string_view field);

// The sign-in button's work: the trimmed field (the default hub when
// blank) written back into the field, then a new device-code sign-in there
// (which cancels a running one and saves a changed address).
void sign_in_action(const std::shared_ptr<hub::HubShared>& hub, std::string& address_text);

}  // namespace tolvane::app
