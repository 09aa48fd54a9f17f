// The host object of one vesk tile, handed to the runtime: the tile's
// key-value stores (shared with its other tiles through the store files)
// under the storage limits, and realtime topics between the tiles that
// share a state folder and room.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <vesk/instance.hpp>

#include "vesk/kv_store.hpp"

namespace tolvane {

class VeskTileHost : public vesk::VeskServices {
 public:
  VeskTileHost(std::filesystem::path state_folder, std::string room);
  ~VeskTileHost() override;

  vesk::KvEntries load(vesk::StorageScope scope) override;
  void send(vesk::ServiceMessage message, const vesk::InboundFeeds& feeds) override;
  std::expected<std::vector<uint8_t>, std::string> fetch_image(const vesk::HttpsUrl& url, uint64_t max_bytes,
                                                                std::chrono::steady_clock::time_point deadline) override;

  // The store of a scope, opened once and kept while the tile lives.
  KvStoreRef store(vesk::StorageScope scope);
  // Applies one change under the limits; the refusal's words otherwise.
  std::optional<std::string> apply_set(vesk::StorageScope scope, const std::string& key, const std::string& value);

  struct Registration;

 private:
  std::filesystem::path state_folder_;
  std::string room_;
  KvOpenStores open_;
  // The tile's realtime registration, made on its first subscription.
  std::mutex registration_mutex_;
  std::shared_ptr<Registration> registration_;
};

}  // namespace tolvane
