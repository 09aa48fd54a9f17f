// The hub's vesk registry: the two calls (pull one vesk, list a scope),
// and what the store thread does with them: install a pulled vesk after
// proving it is the one asked for and intact, and report each scope's
// listing. The sign-in token travels only over TLS (plain text only to
// this computer) and is never logged.
#pragma once

#include <array>
#include <expected>
#include <string>

#include "vesk/store.hpp"

namespace tolvane {

// What a pull answers, field for field.
struct PulledVesk {
  std::string repository, reference, manifest_digest;
  std::string config, config_digest;
  std::string wasm, wasm_digest;
  std::string server_wasm, server_wasm_digest;
};
struct ListedScope {
  std::vector<CatalogEntry> entries;  // already read, at most 500
  std::string catalog_label;
  bool configured = false;
};

inline constexpr int registry_max_message = 83886080;  // 80 MiB

[[nodiscard]] std::expected<PulledVesk, std::string> registry_pull(const RegistryConnection& connection,
                                                                   bool is_public, const std::string& repository,
                                                                   const std::string& reference);
// The workspace scope, then the public one.
std::array<std::expected<ListedScope, std::string>, 2> registry_list(const RegistryConnection& connection);

// "public-weather-app-0123456789ab".
std::string install_folder_name(bool is_public, std::string_view repository);

// The store's registry calls over gRPC.
class GrpcStoreRegistry : public StoreRegistry {
 public:
  bool list_registry(StoreState& state) override;
  std::expected<InstalledVesk, std::string> install_from_registry(StoreState& state, bool is_public,
                                                                  const std::string& repository) override;
};

// Installs a pulled answer into the installed folder (the steps after the
// call); exposed for the tests of its checks.
[[nodiscard]] std::expected<InstalledVesk, std::string> install_pulled_vesk(const std::filesystem::path& installed,
                                                                          bool is_public, const std::string& repository,
                                                                          const PulledVesk& pulled,
                                                                          std::chrono::system_clock::time_point now);

}  // namespace tolvane
