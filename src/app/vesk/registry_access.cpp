// The registry connector over the hub's shared record.
#include "app/vesk/registry_access.hpp"

#include "hub/urls.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace tolvane::app {

// Returns a closure that holds the hub weakly, so the connector never keeps it alive; each call
// builds a new connection from one copied session pointer.
RegistryConnector hub_registry_connector(std::weak_ptr<hub::HubShared> weak) {
  return [weak]() -> RegistryAccess {
    auto shared = weak.lock();
    if (!shared) return {RegistryAccess::NotSignedIn{0}};
    std::shared_ptr<const hub::MorvaleSession> session;
    {
      // Held just for the copy; the shared pointer keeps this session alive for the unlocked reads
      // below.
      std::shared_lock lock(shared->session_mutex);
      session = shared->session;
    }
    if (!session) {
      // session_mutex is already released, so the two locks never nest here. The code is 0 while
      // loading, 2 when signed in without a session, 1 otherwise.
      std::lock_guard lock(shared->state_mutex);
      if (std::holds_alternative<hub::state::Loading>(shared->state)) return {RegistryAccess::NotSignedIn{0}};
      if (std::holds_alternative<hub::state::SignedIn>(shared->state)) return {RegistryAccess::NotSignedIn{2}};
      return {RegistryAccess::NotSignedIn{1}};
    }
    std::optional<std::string_view> override_url;
    // A variable set but empty still overrides; only an unset one is skipped.
    if (const char* env = std::getenv("TOLVANE_HUB_DOOR_URL")) override_url = env;
    auto door = hub::hub_door_url(session->hub_url, override_url);
    if (!door) return {RegistryAccess::Unreachable{}};
    auto connection = std::make_unique<RegistryConnection>();
    connection->door = std::move(*door);
    connection->token = session->morvale_token.reveal();
    connection->morvale_id = session->morvale.id;
    return {RegistryAccess::Connected{std::move(connection)}};
  };
}

}  // namespace tolvane::app
