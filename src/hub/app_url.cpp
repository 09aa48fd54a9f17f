// App addresses from the hub session's catalogue and services list.
#include "hub/app_url.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "hub/urls.hpp"

namespace tolvane::hub {
namespace {

const log::Target logger{"tolvane::hub"};

}  // namespace

AppUrl catalog_app_url(const HubSession* session, const HubSettings& settings,
                       std::string_view name) {
  if (!session || session->workspace != settings.workspace ||
      session->base_url != settings.base_url)
    return app_url::OtherHub{};
  std::string key = text::ascii_lower(name);
  if (auto it = session->catalog.find(key); it != session->catalog.end()) {
    std::string_view base = it->second.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    auto scheme = hub_url_scheme(base);
    auto hub_scheme = hub_url_scheme(session->base_url);
    // An app on another origin would receive the hub's cookies and tokens
    // through the app's own address; only same-origin addresses are used.
    if (scheme && hub_scheme && *scheme == *hub_scheme &&
        url_host(base) == url_host(session->base_url))
      return app_url::Catalog{std::string(base), it->second.flag};
    if (!base.empty())
      logger.debug("hub :: catalog base for {} ({}) is off the Morvale origin — using the path mount",
                   name, base);
    return app_url::Catalog{join_url(session->base_url, name), it->second.flag};
  }
  if (session->services.contains(key)) return app_url::PathMount{join_url(session->base_url, key)};
  return app_url::NotListed{};
}

}  // namespace tolvane::hub
