// Signing in to the hub and making one workspace ready: the device-code
// sign-in, the saved-token sign-in at start, the profile check, the
// workspace list, the workspace token (read from the keychain or minted),
// the services of the workspace, and signing out. Every function here
// blocks on the network or the keychain: each runs on a hub thread.
#pragma once

#include "hub/hub_state.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::hub {

// The replies of the device-code exchange.
struct DeviceInit {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  static const records::Table<DeviceInit>& table();
};
struct DeviceToken {
  std::string access_token;
  static const records::Table<DeviceToken>& table();
};
struct DeviceError {
  std::string error;
  static const records::Table<DeviceError>& table();
};
struct MintedPat {
  std::string id;
  std::string plain_text_token;
  static const records::Table<MintedPat>& table();
};

// How long a device code stays good and how often to ask, from the start
// reply: 1..899 seconds as given, else 900; an interval of 0 is 1 second,
// and no interval goes past 900 seconds.
std::chrono::seconds device_deadline(std::uint64_t expires_in);
std::chrono::seconds device_interval(std::uint64_t interval);

// The user's workspaces (GET {hub}/api/morvales/mine).
std::expected<std::vector<MorvaleInfo>, HubError> workspaces_fetch(std::string_view hub_url, const Secret& token);

// The device-code sign-in; `cancel` is this sign-in's flag.
void hub_sign_in(const std::shared_ptr<HubShared>& hub, std::string hub_url,
                 std::shared_ptr<std::atomic<bool>> cancel);
// The start-up sign-in from TOLVANE_HUB_PAT or the keychain.
void hub_sign_io_thread(const std::shared_ptr<HubShared>& hub);
// Asks the hub whose token this is, lists the workspaces and chooses one
// when the choice is clear.
void hub_profile_fetch(const std::shared_ptr<HubShared>& hub, const std::string& hub_url, const Secret& token,
                       const std::string& wanted_slug);
// The workspace list again, for the panel's refresh.
void hub_list_refresh(const std::shared_ptr<HubShared>& hub);
// Makes workspace `slug` ready, with a fresh token when `forced`.
void hub_mint_token(const std::shared_ptr<HubShared>& hub, const std::string& slug, bool forced);
// Reads the workspace's app catalog and probes the services it leaves out.
void hub_services_load(const std::shared_ptr<HubShared>& hub, std::shared_ptr<const MorvaleSession> session);
// Forgets every token of this hub and the chosen workspace.
void hub_sign_out(const std::shared_ptr<HubShared>& hub);

// What the sign-in panel does to start the threads.
// A new device-code sign-in: cancels a running one first.
std::expected<void, std::string> start_sign_in(const std::shared_ptr<HubShared>& hub, std::string hub_url);
std::expected<void, std::string> start_sign_out(const std::shared_ptr<HubShared>& hub);
std::expected<void, std::string> start_boot(const std::shared_ptr<HubShared>& hub);
// Stops waiting on the browser: raises the running sign-in's flag and shows
// the signed-out page at once, without waiting for the sign-in's thread.
void cancel_sign_in(HubShared& hub);
// Makes the workspace `slug` ready ("hub-choose").
std::expected<void, std::string> start_choose(const std::shared_ptr<HubShared>& hub, std::string slug);
// Mints a fresh token for the configured workspace ("hub-remint"); nothing
// when none is configured.
std::expected<void, std::string> start_remint(const std::shared_ptr<HubShared>& hub);
// Reads the workspace list again on a thread of its own.
std::expected<void, std::string> start_refresh(const std::shared_ptr<HubShared>& hub);

}  // namespace tolvane::hub
