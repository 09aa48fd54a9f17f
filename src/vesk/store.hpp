// The vesk store thread ("vesk-store"): puts the built-in vesks on disk,
// reports the installed ones, pulls and removes installs, and lists the
// registry's catalog at most once a day. The application reaches it only
// through two channels and never waits on it.
#pragma once

#include <base/channel.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/folders.hpp"

namespace tolvane {

// What a call to the hub's registry needs.
struct RegistryConnection {
  std::string door;  // the hub's gRPC address, "https://host:port"
  std::string token;
  std::string morvale_id;
};
struct RegistryAccess {
  struct NotSignedIn {
    uint8_t reason = 0;  // 0 not read yet, 1 signed out, 2 no morvale chosen
  };
  struct Unreachable {};
  struct Connected {
    std::unique_ptr<RegistryConnection> connection;
  };
  std::variant<NotSignedIn, Unreachable, Connected> value;
};
using RegistryConnector = std::function<RegistryAccess()>;

// One listed vesk and one scope's listing.
struct CatalogEntry {
  std::optional<vesk::Manifest> manifest;  // none when it didn't read
  std::string repository;                  // the name to pull it by
  std::string version;
  std::string manifest_json;
};
struct CatalogReport {
  struct NotSignedIn {
    uint8_t reason;  // as the connector said
  };
  struct Unreachable {};
  struct NotConfigured {};
  struct Failed {
    std::string text;
  };
  struct Listed {
    std::string label;
    std::vector<CatalogEntry> entries;
  };
  std::variant<NotSignedIn, Unreachable, NotConfigured, Failed, Listed> value;
};

namespace store_request {
struct RefreshCatalog {};
struct Pull {
  std::string repository;
  bool is_public = false;
};
struct Remove {
  std::string folder;
};
struct Stop {};
}  // namespace store_request
using StoreRequest =
    std::variant<store_request::RefreshCatalog, store_request::Pull, store_request::Remove, store_request::Stop>;

namespace store_event {
struct BuiltinsInstalled {
  std::expected<uint64_t, std::string> outcome;
};
struct Installed {
  std::vector<InstalledVesk> vesks;
};
struct Catalog {
  bool is_public = false;
  CatalogReport report;
};
struct Pulled {
  bool is_public = false;
  std::string repository;
  std::expected<InstalledVesk, std::string> outcome;
};
struct Removed {
  std::string folder;
  std::optional<std::string> error;
};
}  // namespace store_event
using StoreEvent = std::variant<store_event::BuiltinsInstalled, store_event::Installed, store_event::Catalog,
                                store_event::Pulled, store_event::Removed>;

// Both directions are meant to never make a side wait: the UI drains the
// events every frame and sends a request only on a person's click, so the
// capacity is a backstop well above anything a person can cause.
inline constexpr size_t store_channel_capacity = 4096;
using StoreRequests = base::Channel<StoreRequest>;
using StoreEvents = base::Channel<StoreEvent>;

struct StoreState;

// The registry calls the store makes: the listing sends its own Catalog
// events and answers whether any scope answered; the pull installs.
class StoreRegistry {
 public:
  virtual ~StoreRegistry() = default;
  virtual bool list_registry(StoreState& state) = 0;
  virtual std::expected<InstalledVesk, std::string> install_from_registry(StoreState& state, bool is_public,
                                                                          const std::string& repository) = 0;
};

struct StoreState {
  std::shared_ptr<StoreEvents> events;
  std::filesystem::path builtins_folder;
  std::filesystem::path installed_folder;
  std::filesystem::path stamp_path;
  RegistryConnector registry;
  std::shared_ptr<StoreRegistry> calls;
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
};

// How long after start the first listing runs, from the stamp's text (none
// when missing or unreadable) and the wall clock now.
std::chrono::seconds first_refresh_delay(const std::optional<std::string>& stamp_text,
                                         std::chrono::system_clock::time_point now);

// The installed vesks, by title ignoring case, then by folder.
std::vector<InstalledVesk> installed_list(const std::filesystem::path& installed_folder);

// Deletes an installed vesk's folder: only a real folder (never a link)
// directly inside the installed folder and holding `install.json`.
std::optional<std::string> remove_installed(const std::filesystem::path& installed_folder, const std::string& folder);

// The thread's body; runs until Stop or until the requests close.
void vesk_store_run(StoreState state, std::shared_ptr<StoreRequests> requests);

}  // namespace tolvane
