// The hub record's life in the program.
#include "app/hub/account_window.hpp"

#include "hub/hub_settings.hpp"
#include "hub/sign_in.hpp"
#include "hub/urls.hpp"

#include <cstdlib>
#include <shared_mutex>

namespace tolvane::app {

// The link is installed before the boot starts, so readers can already reach the record while it
// runs. A boot that fails to start is not fatal: its error becomes a warning status and the caller
// still gets the record.
std::shared_ptr<hub::HubShared> hub_start(std::function<void()> wake) {
  auto shared = std::make_shared<hub::HubShared>(hub::hub_settings_load(), std::move(wake));
  install_hub_link(shared);
  if (auto booted = hub::start_boot(shared); !booted) hub::hub_warn_status(*shared, booted.error());
  return shared;
}

std::optional<ai::HubSession> ai_hub_session(hub::HubShared& hub) {
  std::shared_ptr<const hub::MorvaleSession> session;
  {
    // The lock covers only the copy of the pointer. That copy keeps the session alive while the
    // result is built, even if the record's session is replaced meanwhile.
    std::shared_lock lock(hub.session_mutex);
    session = hub.session;
  }
  if (!session) return std::nullopt;
  return ai::HubSession{session->hub_host, session->morvale.id,
                        nuvix_ai::Secret(session->morvale_token.reveal())};
}

void install_hub_link(const std::shared_ptr<hub::HubShared>& hub) {
  // The readers hold the record weakly: the link outlives no program part.
  std::weak_ptr<hub::HubShared> weak = hub;
  ai::HubLink link;
  link.session = [weak]() -> std::optional<ai::HubSession> {
    auto shared = weak.lock();
    return shared ? ai_hub_session(*shared) : std::nullopt;
  };
  // The address starts as https plus the host; a session signed in to that same host supplies its
  // own hub_url instead. The environment override is read afresh on each call and passed along
  // with it.
  link.door_url = [weak](std::string_view host) -> std::optional<std::string> {
    std::optional<std::string_view> override_url;
    if (const char* env = std::getenv("TOLVANE_HUB_DOOR_URL")) override_url = env;
    std::string hub_url = "https://" + std::string(host);
    if (auto shared = weak.lock()) {
      std::shared_lock lock(shared->session_mutex);
      if (shared->session && shared->session->hub_host == host) hub_url = shared->session->hub_url;
    }
    return hub::hub_door_url(hub_url, override_url);
  };
  ai::set_hub_link(std::move(link));
}

// Empties the event queue once a frame and drops what it held; a null record is accepted.
void hub_events_step(const std::shared_ptr<hub::HubShared>& hub) {
  if (!hub) return;
  while (hub->events.try_receive()) {
  }
}

}  // namespace tolvane::app
