// A vesk tile's host object: store changes and realtime topics.
#include "vesk/tile_host.hpp"

#include <map>
#include <vector>

#include <vesk/kv_rules.hpp>

#include "vesk/picture_fetch.hpp"

namespace tolvane {
namespace fs = std::filesystem;

// What one tile listens to and where its messages go. feeds is read without the mutex: it is set
// before the registration enters the registry and isn't changed afterwards, so only topics needs
// the lock.
struct VeskTileHost::Registration {
  std::mutex mutex;  // the topics change on the tile's thread, are read by any publisher
  std::set<std::string> topics;
  vesk::InboundFeeds feeds;
};

namespace {

// Every tile's registration by (state folder, room); weak, so a closed
// tile's registration goes with it.
struct RealtimeRegistry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::vector<std::weak_ptr<VeskTileHost::Registration>>> entries;
};
RealtimeRegistry& realtime_registry() {
  // Allocated once and never deleted, so the registry stays usable while other static objects are
  // destroyed at exit.
  static auto* registry = new RealtimeRegistry;
  return *registry;
}

}  // namespace

VeskTileHost::VeskTileHost(fs::path state_folder, std::string room)
    : state_folder_(std::move(state_folder)), room_(std::move(room)) {}

// No unregistering is needed: when registration_ goes, the registry's weak entry expires, and it
// is erased when another tile first subscribes under the same key.
VeskTileHost::~VeskTileHost() = default;

std::expected<std::vector<uint8_t>, std::string> VeskTileHost::fetch_image(const vesk::HttpsUrl& url,
                                                                           uint64_t max_bytes,
                                                                           std::chrono::steady_clock::time_point deadline) {
  static const PictureTransport transport = curl_picture_transport();
  const auto own = std::chrono::steady_clock::now() + picture_deadline;
  // The caller's limits can only tighten the tile's own: the smaller size and the earlier deadline
  // win.
  return fetch_vesk_picture(transport, url, std::min(max_bytes, picture_bytes_cap), std::min(deadline, own));
}

KvStoreRef VeskTileHost::store(vesk::StorageScope scope) {
  return vesk_kv_load(open_, kv_store_file(state_folder_, scope == vesk::StorageScope::Room, room_));
}

vesk::KvEntries VeskTileHost::load(vesk::StorageScope scope) {
  auto kv = store(scope);
  std::lock_guard lock(kv->mutex);
  // Returns a copy made under the lock, so later changes to the store don't reach the caller.
  return kv->entries;
}

std::optional<std::string> VeskTileHost::apply_set(vesk::StorageScope scope, const std::string& key,
                                                   const std::string& value) {
  auto kv = store(scope);
  {
    std::lock_guard lock(kv->mutex);
    switch (vesk::kv_key_problem(key)) {
      case vesk::KvKeyProblem::LineBreak: return "a key with a line break in it";
      case vesk::KvKeyProblem::TooLong: return "a key longer than 256 characters";
      case vesk::KvKeyProblem::None: break;
    }
    if (value.size() > vesk::kv_value_cap) return "a value larger than 256 KiB";
    auto found = kv->entries.find(key);
    // Bytes the key takes up now, name and value together, or 0 if it is new. With a 2-byte key, a
    // 10-byte value and 12 bytes used, setting a 4-byte value gives 12 + 2 + 4 - 12 = 6. Adding
    // before subtracting keeps the unsigned sum from dipping below zero.
    const uint64_t old = found == kv->entries.end() ? 0 : key.size() + found->second.size();
    const uint64_t total = kv->used_bytes + key.size() + value.size() - old;
    // Only growth is refused, so a store already over the cap can still be made smaller step by
    // step.
    if (total > vesk::kv_total_cap && total > kv->used_bytes) return "more than its 4 MiB of storage";
    // Writing the same value again leaves the revision alone and asks for no flush.
    if (found != kv->entries.end() && found->second == value) return std::nullopt;
    kv->entries[key] = value;
    kv->used_bytes = total;
    ++kv->revision;
  }
  // Asked for after the block has released the store's mutex.
  kv_request_flush(kv);
  return std::nullopt;
}

void VeskTileHost::send(vesk::ServiceMessage message, const vesk::InboundFeeds& feeds) {
  if (auto* change = std::get_if<vesk::KvChange>(&message)) {
    if (change->kind == vesk::KvChange::Kind::Delete) {
      kv_remove(store(change->scope), change->key);
    } else if (auto refusal = apply_set(change->scope, change->key, change->value)) {
      // send returns nothing, so a refusal reaches the vesk through its feeds.
      feeds.report_storage_refusal(change->key, *refusal);
    }
    return;
  }
  auto& registry = realtime_registry();
  const auto where = std::make_pair(state_folder_.string(), room_);
  if (auto* subscribe = std::get_if<vesk::RoomSubscribe>(&message)) {
    // Held through the whole branch, so two first subscriptions at once can't create two
    // registrations.
    std::lock_guard slot(registration_mutex_);
    if (!registration_) {
      registration_ = std::make_shared<Registration>();
      registration_->feeds = feeds;
      std::lock_guard lock(registry.mutex);
      auto& list = registry.entries[where];
      std::erase_if(list, [](const auto& weak) { return weak.expired(); });
      // Listed before its topics are filled in; a publisher arriving in between finds an empty set
      // and skips it.
      list.push_back(registration_);
    }
    std::lock_guard lock(registration_->mutex);
    // Replaces the whole set, so topics left out of a new subscription are no longer heard.
    registration_->topics = std::set<std::string>(subscribe->topics.begin(), subscribe->topics.end());
    return;
  }
  auto& publish = std::get<vesk::RoomPublish>(message);
  auto topic = std::make_shared<const std::string>(publish.topic);
  auto payload = std::make_shared<const std::string>(publish.payload);
  // Strong references are gathered under the registry lock and used after it is released. Delivery
  // then doesn't hold up other tiles, and a tile closing meanwhile can't free a registration in
  // use. The publishing tile isn't left out: it hears its own message if it subscribed.
  std::vector<std::shared_ptr<Registration>> live;
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(where);
    if (found == registry.entries.end()) return;
    for (const auto& weak : found->second)
      if (auto r = weak.lock()) live.push_back(std::move(r));
  }
  for (const auto& r : live) {
    bool listens = false;
    {
      std::lock_guard lock(r->mutex);
      listens = r->topics.contains(*topic);
    }
    if (listens) vesk::offer_realtime_message(r->feeds, topic, payload);
  }
}

}  // namespace tolvane
