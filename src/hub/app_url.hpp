// Where one of the hub's apps lives for the signed-in workspace.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::hub {

// The configured hub.
struct HubSettings {
  std::string workspace;  // the chosen workspace's slug; empty for none
  std::string base_url;
  std::optional<std::string> grpc_url;
};

struct CatalogEntry {
  std::string base_url;
  bool flag = false;
};

// The signed-in session, filled by the hub worker from the services map and
// the app catalogue.
struct HubSession {
  std::string workspace;
  std::string base_url;
  std::map<std::string, CatalogEntry> catalog;  // lower-case app name → entry
  std::set<std::string> services;               // lower-case service names
};

namespace app_url {
struct Catalog {
  std::string url;
  bool flag = false;
  bool operator==(const Catalog&) const = default;
};
struct PathMount {
  std::string url;
  bool operator==(const PathMount&) const = default;
};
struct NotListed {
  bool operator==(const NotListed&) const = default;
};
struct OtherHub {
  bool operator==(const OtherHub&) const = default;
};
}  // namespace app_url

using AppUrl = std::variant<app_url::Catalog, app_url::PathMount, app_url::NotListed,
                            app_url::OtherHub>;

// The address of the app `name` (any case). Call it with the session's read
// lock held. Never fails: a catalogue address off the hub's own origin falls
// back to the hub's path mount.
AppUrl catalog_app_url(const HubSession* session, const HubSettings& settings,
                       std::string_view name);

}  // namespace tolvane::hub
