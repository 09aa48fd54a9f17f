// The host's key-value stores: where they live, how a file is read and
// written, the process-wide registry that makes every opener of a file
// share one store, and the flusher thread that coalesces bursts.
#include "vesk/kv_store.hpp"

#include <base/atomic_file.hpp>
#include <base/channel.hpp>
#include <base/hex.hpp>
#include <base/sha256.hpp>
#include <strict_json/strict_json.hpp>
#include <vesk/bundle.hpp>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

// Keeps one in-memory store per store file for its openers to share, and brings changes back to
// disk. Loading looks in the tile's own stores, then the registry, then on disk. Changes raise
// `revision` under the store's mutex and then queue a flush; the flusher, the last release and the
// exit save all go through `save_json_file_safely`, which writes only when `revision` differs from
// `saved_revision`. The registry mutex is taken inside a tile's `KvOpenStores` mutex, and must not
// be held when a last reference is dropped, because the release takes it too.
const log::Target store_log{"tolvane::vesk::store"};

std::atomic<uint64_t> writes_made{0};

// Every opener of one store file shares one store while anyone holds it.
// A weak entry whose store is mid-release (its last reference gone, its
// save not yet done) is told apart by the raw address it keeps; loaders
// wait on `released` until it has gone.
struct KvRegistry {
  struct Entry {
    std::weak_ptr<KvStore> store;
    const KvStore* address = nullptr;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> stores;
  std::condition_variable released;
};

KvRegistry& kv_registry() {
  static auto* registry = new KvRegistry;  // lives past every static store
  return *registry;
}

std::string hex(const base::Sha256Digest& digest) { return base::hex_lower(digest); }

// What the last holder of a store does: save it, then leave the registry
// and wake anyone waiting to load the same file.
void kv_store_release(KvStore* store) {
  // The save comes while the entry is still registered. Were the entry erased first, a loader
  // could read the file before this write and start from old data.
  if (auto saved = save_json_file_safely(*store); !saved)
    store_log.warn("vesk: couldn't save {}: {}", store->path.string(), saved.error());
  auto& registry = kv_registry();
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.stores.find(store->path.string());
    // The weak pointer has already expired here, so the raw address is what shows that the entry
    // belongs to this store and not to another one under the same path.
    if (found != registry.stores.end() && found->second.address == store) registry.stores.erase(found);
  }
  // Waiters look the path up again after this, so it has to follow the erase.
  registry.released.notify_all();
  delete store;
}

KvStoreRef load_from_disk(const fs::path& file) {
  // The deleter is attached from the start, so even a store that stays empty ends in
  // `kv_store_release`. With both revisions at 0 that release writes nothing.
  auto made = std::shared_ptr<KvStore>(new KvStore(file), kv_store_release);
  auto read = vesk::read_regular_file(file, kv_file_read_cap);
  if (!read) {
    const auto& failure = read.error();
    // A missing file is the normal first opening: an empty store and nothing to set aside. The
    // other failures move the file away first, because the first save of the empty store writes to
    // this same path.
    if (failure.kind == vesk::FileReadError::Kind::System && failure.error == ENOENT) return made;
    if (failure.kind == vesk::FileReadError::Kind::TooLarge)
      kv_set_aside(file, "it is larger than any store tolvane writes");
    else if (failure.kind == vesk::FileReadError::Kind::NotRegular)
      kv_set_aside(file, "it couldn't be read (it isn't a regular file)");
    else
      kv_set_aside(file, fmt::format("it couldn't be read ({})", std::strerror(failure.error)));
    return made;
  }
  std::string_view text(reinterpret_cast<const char*>(read->data()), read->size());
  auto entries = kv_file_read(text);
  if (!entries) {
    if (entries.error().kind == KvFileProblem::Kind::OtherFormat)
      kv_set_aside(file, fmt::format("it is format {} and this tolvane reads format 1", entries.error().version));
    else
      kv_set_aside(file, fmt::format("it isn't a store ({})", entries.error().detail));
    return made;
  }
  made->entries = std::move(*entries);
  // No lock is needed, as nobody else has the store yet, and `revision` stays 0 so that a freshly
  // loaded store counts as saved. One entry "ab" with the value "xyz" makes `used_bytes` 5.
  for (const auto& [key, value] : made->entries) made->used_bytes += key.size() + value.size();
  return made;
}

// The flusher: the sending end lives for the whole process once made.
// Requests are bounded by the stores in use (one per store per burst), so
// the capacity is only a backstop; a full channel leaves the store to its
// release and the exit save.
constexpr size_t flush_channel_capacity = 65536;
// Counted from the first request of a burst and not extended by later ones: changes at 0, 100 and
// 300 ms lead to one write at about 400 ms.
constexpr auto flush_delay = std::chrono::milliseconds(400);

using FlushChannel = base::Channel<std::weak_ptr<KvStore>>;

void kv_flusher_run(std::shared_ptr<FlushChannel> channel) {
  pthread_setname_np(pthread_self(), "vesk-kv-flush");
  struct Pending {
    std::weak_ptr<KvStore> store;
    std::chrono::steady_clock::time_point deadline;
  };
  // Holds weak pointers, so a waiting flush doesn't keep a store open after its holders are gone.
  std::vector<Pending> list;
  for (;;) {
    std::optional<std::weak_ptr<KvStore>> message;
    std::optional<std::chrono::steady_clock::duration> limit;
    if (!list.empty()) {
      // Sleeps no longer than the nearest deadline. One already past gives a wait of zero, and an
      // empty list leaves `limit` unset.
      auto earliest = list.front().deadline;
      for (const auto& p : list) earliest = std::min(earliest, p.deadline);
      limit = std::max(earliest - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    }
    auto status = channel->receive(message, std::stop_token{}, limit);
    if (status == base::ReceiveStatus::Closed) return;
    if (status == base::ReceiveStatus::Received && message) {
      // Two weak pointers name the same store when neither is ordered before the other by owner,
      // which also works once the store has expired. A listed store can be sent again when another
      // save, such as the exit save, has cleared its `flush_queued` in between; it then keeps its
      // first deadline.
      bool listed = false;
      for (const auto& p : list)
        if (!p.store.owner_before(*message) && !message->owner_before(p.store)) listed = true;
      if (!listed) list.push_back({std::move(*message), std::chrono::steady_clock::now() + flush_delay});
    }
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < list.size();) {
      if (list[i].deadline > now) {
        ++i;
        continue;
      }
      auto weak = std::move(list[i].store);
      // The last element fills the gap, so `i` stays put and that element is examined next.
      list[i] = std::move(list.back());
      list.pop_back();
      // When this fails the last holder has let go, and `kv_store_release` does the saving.
      if (KvStoreRef store = weak.lock()) {
        if (auto saved = save_json_file_safely(*store); !saved)
          store_log.warn("vesk: couldn't save {}: {}", store->path.string(), saved.error());
      }
    }
  }
}

std::shared_ptr<FlushChannel> kv_flusher_start() {
  auto channel = std::make_shared<FlushChannel>(flush_channel_capacity);
  try {
    std::thread(kv_flusher_run, channel).detach();
  } catch (const std::system_error& e) {
    store_log.error("vesk: the kv flusher didn't start ({}); stores save when they close", e.what());
    channel->close();
  }
  return channel;
}

}  // namespace

std::string room_file_stem(std::string_view room) {
  // Names that begin with "h-" are hashed too, so that a room can't choose a name equal to another
  // room's hashed stem. "lobby_2" stays as it is; "Lobby", "a/b" and the empty name become "h-"
  // and 64 hex digits.
  bool plain = !room.empty() && room.size() <= 100 && room.front() != '.' && !room.starts_with("h-");
  for (char c : room)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) plain = false;
  if (plain) return std::string(room);
  return "h-" + hex(base::sha256(room));
}

fs::path kv_store_file(const fs::path& state_folder, bool room_scope, std::string_view room) {
  if (room_scope) return state_folder / "rooms" / (room_file_stem(room) + ".json");
  return state_folder / "kv.json";
}

std::string kv_file_text(const std::map<std::string, std::string>& entries) {
  std::string out = R"({"v":1,"kv":{)";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
    json::append_string(out, value);
  }
  out += "}}";
  return out;
}

std::expected<std::map<std::string, std::string>, KvFileProblem> kv_file_read(std::string_view text) {
  auto not_a_store = [](std::string detail) {
    return std::unexpected(KvFileProblem{KvFileProblem::Kind::NotAStore, std::move(detail), 0});
  };
  // A repeated key makes the file unusable here, as the map could keep only one of the two values.
  auto parsed = strict_json::read(text, {.refuse_duplicate_keys = true});
  if (!parsed) return not_a_store(parsed.error().message);
  const nlohmann::json* version = nullptr;
  const nlohmann::json* kv = nullptr;
  if (parsed->is_object()) {
    if (auto v = parsed->find("v"); v != parsed->end()) version = &*v;
    if (auto k = parsed->find("kv"); k != parsed->end()) kv = &*k;
  } else if (parsed->is_array() && parsed->size() == 2) {
    // The pair form is accepted as well: [1,{"a":"b"}] reads like {"v":1,"kv":{"a":"b"}}.
    version = &(*parsed)[0];
    kv = &(*parsed)[1];
  } else {
    return not_a_store("expected a store object");
  }
  if (!version) return not_a_store("missing field `v`");
  if (!kv) return not_a_store("missing field `kv`");
  // -1, 1.0 and "1" are refused here as no format number at all, while 2 goes on to the format
  // check at the end.
  if (!version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX)
    return not_a_store("`v` isn't a format number");
  if (!kv->is_object()) return not_a_store("`kv` isn't an object");
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : kv->items()) {
    if (!value.is_string()) return not_a_store(fmt::format("the value of `{}` isn't a text", key));
    entries.emplace(key, value.get<std::string>());
  }
  // Checked last, so another format is reported only for a file that otherwise has the shape of a
  // store. Version 2 with a number among its values is `NotAStore`.
  if (version->get<uint64_t>() != 1)
    return std::unexpected(KvFileProblem{KvFileProblem::Kind::OtherFormat, {}, version->get<uint64_t>()});
  return entries;
}

void kv_set_aside(const fs::path& file, std::string_view reason) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  fs::path aside = file;
  // Appended to the whole file name, so the file stays in its folder: "kv.json" becomes
  // "kv.json.unreadable-" and the milliseconds.
  aside += ".unreadable-" + std::to_string(ms);
  std::error_code error;
  fs::rename(file, aside, error);
  if (error)
    store_log.warn("vesk: {} is unreadable because {}, and couldn't be set aside: {}", file.string(), reason,
                   error.message());
  else
    store_log.warn("vesk: set {} aside as {} because {}", file.string(), aside.string(), reason);
}

KvStoreRef vesk_kv_load(KvOpenStores& open, const fs::path& file) {
  // The path text is the identity of a store and isn't normalised, so callers must spell the same
  // file the same way to share it.
  const std::string key = file.string();
  std::lock_guard open_lock(open.mutex);
  if (auto found = open.stores.find(key); found != open.stores.end()) return found->second;
  auto& registry = kv_registry();
  std::unique_lock lock(registry.mutex);
  KvStoreRef store;
  // Ends with no entry (load it), or with a live store (share it). An expired entry means a
  // release is under way; waiting gives up the registry lock, which that release needs to erase
  // the entry. The lookup is repeated after waking because another waiter may have loaded the file
  // first.
  for (;;) {
    auto found = registry.stores.find(key);
    if (found == registry.stores.end()) break;
    if ((store = found->second.store.lock())) break;
    registry.released.wait(lock);  // its last holder is still saving it
  }
  if (!store) {
    // Loaded under the registry lock, so two openers can't both read the file and end up with
    // separate stores. Other loads that need the registry wait for this read.
    store = load_from_disk(file);
    registry.stores[key] = {store, store.get()};
  }
  lock.unlock();
  open.stores.emplace(key, store);
  return store;
}

std::expected<void, std::string> save_json_file_safely(KvStore& store) {
  // Cleared before the copy is taken. A change that found the flag still set had already raised
  // `revision`, so the copy below includes it; a later change finds it clear and queues a new
  // flush. Clearing after the copy could leave a change without a flush.
  store.flush_queued.exchange(false);
  std::map<std::string, std::string> copy;
  uint64_t revision = 0;
  {
    std::lock_guard lock(store.mutex);
    if (store.revision == store.saved_revision) return {};
    // Copied so that the mutex isn't held during the disk write and setters needn't wait for it.
    copy = store.entries;
    revision = store.revision;
  }
  std::error_code error;
  const fs::path folder = store.path.has_parent_path() ? store.path.parent_path() : fs::path(".");
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("couldn't make {}: {}", folder.string(), error.message()));
  auto written = base::write_file_atomically(store.path, kv_file_text(copy));
  // `saved_revision` is left alone on failure, so the store stays dirty and the next flush or
  // release tries again.
  if (!written) return std::unexpected(written.error().message);
  writes_made.fetch_add(1);
  std::lock_guard lock(store.mutex);
  // Records the revision that was copied, not the current one. If revision 5 was copied and a
  // setter made it 6 during the write, 5 is stored and the store is still dirty.
  store.saved_revision = std::max(store.saved_revision, revision);
  return {};
}

bool kv_set(const KvStoreRef& store, const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(store->mutex);
    auto found = store->entries.find(key);
    if (found != store->entries.end()) {
      // Setting the same value again doesn't raise `revision`, so it causes no write.
      if (found->second == value) return false;
      // The key was counted when it was added, so only the value's size is exchanged: "ab" going
      // from "xyz" to "q" takes 5 to 3.
      store->used_bytes = store->used_bytes - found->second.size() + value.size();
      found->second = value;
    } else {
      store->used_bytes += key.size() + value.size();
      store->entries.emplace(key, value);
    }
    ++store->revision;
  }
  kv_request_flush(store);
  return true;
}

bool kv_remove(const KvStoreRef& store, const std::string& key) {
  {
    std::lock_guard lock(store->mutex);
    auto found = store->entries.find(key);
    if (found == store->entries.end()) return false;
    // Done before the erase, which destroys the value whose size is needed.
    store->used_bytes -= key.size() + found->second.size();
    store->entries.erase(found);
    ++store->revision;
  }
  kv_request_flush(store);
  return true;
}

void kv_request_flush(const KvStoreRef& store) {
  if (store->flush_queued.exchange(true)) return;
  // The first flush request of the process starts the thread; the static's initialisation runs
  // once even when several threads arrive together.
  static std::shared_ptr<FlushChannel> channel = kv_flusher_start();
  channel->try_send(std::weak_ptr<KvStore>(store));
}

void kv_save_all_open() {
  // Declared outside the locked block, so these references are dropped after the registry mutex is
  // free. If one turns out to be the last, its release locks that mutex.
  std::vector<KvStoreRef> open;
  {
    auto& registry = kv_registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& [path, entry] : registry.stores)
      if (auto store = entry.store.lock()) open.push_back(std::move(store));
  }
  for (const auto& store : open)
    if (auto saved = save_json_file_safely(*store); !saved)
      store_log.warn("vesk: couldn't save {}: {}", store->path.string(), saved.error());
}

uint64_t kv_writes_made() { return writes_made.load(); }

}  // namespace tolvane
