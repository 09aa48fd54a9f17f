// A vesk's key-value data as the host keeps it: one shared `KvStore` per
// store file (a vesk's own "kv.json" or one file per room), loaded once,
// set aside when damaged, written whole and forced to disk, and saved by
// the flusher a short while after a burst of changes, on release and at
// exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane {

// Store files above this size are never read.
inline constexpr uint64_t kv_file_read_cap = 16777216;  // 16 MiB

struct KvStore {
  explicit KvStore(std::filesystem::path file) : path(std::move(file)) {}
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  const std::filesystem::path path;
  // Shared by vesk threads, the UI thread, the flusher and the exit save:
  // `entries` and the counters change only under `mutex`.
  mutable std::mutex mutex;
  std::map<std::string, std::string> entries;
  uint64_t used_bytes = 0;  // key plus value bytes over every entry
  uint64_t revision = 0;
  uint64_t saved_revision = 0;
  // A flush request is on its way; outside the lock, changed by exchange.
  std::atomic<bool> flush_queued{false};

  bool dirty() const {
    std::lock_guard lock(mutex);
    return revision != saved_revision;
  }
};

using KvStoreRef = std::shared_ptr<KvStore>;

// The stores one tile host has opened, kept alive while the tile lives.
struct KvOpenStores {
  std::mutex mutex;
  std::unordered_map<std::string, KvStoreRef> stores;  // by path text
};

// The file stem of a room's store: the name itself when it is plainly
// safe as a file name, else "h-" and the SHA-256 of the name in hex.
std::string room_file_stem(std::string_view room);
// The store file of a vesk's state folder: "kv.json", or
// "rooms/<stem>.json" for the room scope.
std::filesystem::path kv_store_file(const std::filesystem::path& state_folder, bool room_scope,
                                    std::string_view room);

// The shared store of the file, from the tile's open stores, another
// holder, or loaded from disk (a damaged file set aside, an empty store).
// Never fails. Waits while the same file's last holder is still saving it.
KvStoreRef vesk_kv_load(KvOpenStores& open, const std::filesystem::path& file);

// Writes the store's file when it is dirty; the error text otherwise.
[[nodiscard]] std::expected<void, std::string> save_json_file_safely(KvStore& store);

// The store file's text: {"v":1,"kv":{...}} with no white space, keys in
// byte order.
std::string kv_file_text(const std::map<std::string, std::string>& entries);
// Reads a store file's text: the entries, or why it isn't a store.
struct KvFileProblem {
  enum class Kind : uint8_t { NotAStore, OtherFormat } kind = Kind::NotAStore;
  std::string detail;    // the reader's message (NotAStore)
  uint64_t version = 0;  // the format found (OtherFormat)
};
[[nodiscard]] std::expected<std::map<std::string, std::string>, KvFileProblem> kv_file_read(std::string_view text);

// Moves an unusable store file aside as its name + ".unreadable-" + ms
// since 1970, and logs why.
void kv_set_aside(const std::filesystem::path& file, std::string_view reason);

// Changing a store: under its lock, then a flush request. `kv_set`
// answers false when nothing changed.
bool kv_set(const KvStoreRef& store, const std::string& key, const std::string& value);
bool kv_remove(const KvStoreRef& store, const std::string& key);

// Asks the flusher to save the store about 400 ms after the first change
// since its last save. Never waits on the disk.
void kv_request_flush(const KvStoreRef& store);
// Saves every store still open; the exit handler calls it.
void kv_save_all_open();

// Writes made by `save_json_file_safely` in this process (tests count
// them to see bursts coalesce).
uint64_t kv_writes_made();

}  // namespace tolvane
