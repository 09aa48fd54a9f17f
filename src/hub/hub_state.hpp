// What the hub's short-lived threads share with the UI: the sign-in state
// the user sees, the events they send, the records the hub answers with,
// and the one shared hub record whose slots each have their own lock.
// No lock is ever held across a request or a keychain call.
#pragma once

#include "hub/app_url.hpp"
#include "hub/http.hpp"
#include "hub/hub_settings.hpp"

#include <base/channel.hpp>

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::hub {

// The user's profile.
struct Me {
  std::string id;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  static const records::Table<Me>& table();
};

// One workspace of the user's list.
struct MorvaleInfo {
  std::string id;
  std::string slug;
  std::string name;
  std::string kind;
  std::string role;
  std::optional<std::string> origin;  // the workspace's own base address
  static const records::Table<MorvaleInfo>& table();
};

namespace state {
struct Loading {};
struct SignedOut {};
struct AwaitingBrowser {
  std::string hub_url;
  std::string user_code;
  std::string verification_uri;
};
struct SignedIn {
  std::string hub_url;
  Secret token;
  Me me;
};
}  // namespace state

using HubState = std::variant<state::Loading, state::SignedOut, state::AwaitingBrowser, state::SignedIn>;

// A workspace made ready: built once per choice, shared read-only.
struct MorvaleSession {
  std::string hub_url;
  std::string hub_host;
  Me user;
  MorvaleInfo morvale;
  std::string origin;  // without trailing "/"
  Secret account_token;
  Secret morvale_token;
};

namespace event {
struct State {
  HubState state;
};
struct Morvales {
  std::vector<MorvaleInfo> list;
};
struct Ready {
  std::shared_ptr<const MorvaleSession> session;
};
struct Info {
  std::string text;
};
struct Warn {
  std::string text;
};
}  // namespace event

using HubEvent = std::variant<event::State, event::Morvales, event::Ready, event::Info, event::Warn>;

// An app the workspace's catalog lists.
struct CatalogApp {
  std::string slug;
  std::string name;
  std::string api_base_url;
  std::string launch_url;
  std::string kind;
  bool online = false;
  static const records::Table<CatalogApp>& table();
};

// The readiness reply of a service.
struct Readiness {
  std::string status;
  static const records::Table<Readiness>& table();
};

// The services of one workspace, built whole by one load: the catalog's
// apps by trimmed lower-case slug, and the well-known services that the
// catalog leaves out but that answered their readiness probe.
struct HubServices {
  std::string workspace_slug;
  std::string origin;
  std::map<std::string, CatalogApp> apps;
  std::set<std::string> serving;
};

// The services a workspace may offer, in probing order.
inline constexpr std::array<std::string_view, 7> service_keys = {"strevan", "pellor", "brammock", "letvin",
                                                                 "pranit",  "talvery", "dovrin"};

// What the sign-in flows call outside themselves, so tests can stand in.
struct HubHooks {
  std::function<void(std::string_view)> open_browser;
  std::function<std::string()> hostname;
  std::function<std::optional<std::string>(std::string_view)> env;  // prefixed variable
  std::function<void(const HubSettings&)> save_settings;
};

struct HubShared {
  HubShared(HubSettings settings, std::function<void()> wake, HubHooks hooks = {});

  std::mutex settings_mutex;
  HubSettings settings;

  std::mutex account_mutex;
  std::optional<std::pair<std::string, Secret>> account;  // hub address, account token

  std::mutex state_mutex;
  HubState state = state::Loading{};

  std::mutex morvales_mutex;
  std::vector<MorvaleInfo> morvales;

  std::mutex status_mutex;
  std::optional<std::string> last_status;

  std::mutex cancel_mutex;
  std::shared_ptr<std::atomic<bool>> cancel;

  std::shared_mutex session_mutex;
  std::shared_ptr<const MorvaleSession> session;

  std::shared_mutex services_mutex;
  std::optional<HubServices> services;

  // Drained by the UI every frame.
  base::Channel<HubEvent> events{4096};
  std::function<void()> wake;
  HubHooks hooks;
};

void hub_send_event(HubShared& hub, HubEvent event);
void hub_set_state(HubShared& hub, HubState state);
HubSettings hub_settings_snapshot(HubShared& hub);
// The agent platform's settings; unless the user set it up, while a
// workspace is signed in it is the hub's "/brammock" with the workspace's
// token, and its gRPC door on the hub's host at port 9091 (in place of
// any port of the hub's address).
AgentPlatformSettings agent_platform_endpoints(HubShared* hub);
void hub_warn_status(HubShared& hub, std::string text);
void hub_info_status(HubShared& hub, std::string text);
// Why the hub cannot serve a call while no workspace is ready.
std::string hub_status_text(HubShared& hub);
void hub_store_morvales(HubShared& hub, std::vector<MorvaleInfo> list);
// The ready workspace, or the text of hub_status_text.
std::expected<std::shared_ptr<const MorvaleSession>, std::string> hub_current_session(HubShared& hub);

// Writes `[hub]` (url, morvale, grpc_url) into config.toml; a failure is
// only logged.
void hub_settings_save(const HubSettings& settings);

// Starts a detached thread named `name` (cut to the 15 bytes the system
// allows); the text "spawn {name}" when it cannot be started.
std::expected<void, std::string> spawn_named(std::string name, std::function<void()> body);

}  // namespace tolvane::hub
