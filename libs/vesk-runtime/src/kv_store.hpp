// A running vesk's copy of its key-value entries. Reads are answered from
// the copy; every accepted change goes to the host at once, which alone
// keeps the entries on disk and reports a change it could not keep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/instance.hpp"
#include "vesk/kv_rules.hpp"

namespace vesk {

inline constexpr uint64_t kv_read_cap = 65536;        // a key or prefix as read from the guest

struct KvStore {
  KvEntries entries;
  uint64_t count = 0;
  uint64_t total = 0;  // key plus value bytes over every entry
  StorageScope scope = StorageScope::Install;
  std::shared_ptr<VeskServices> backend;
  InboundFeeds feeds;
};

KvStore kv_store_open(StorageScope scope, std::shared_ptr<VeskServices> backend, InboundFeeds feeds);

// Nothing when stored (and handed to the host); else the refusal's reason.
std::optional<std::string> kv_store_put(KvStore& store, std::string key, std::string value);
// Removes the key when present; the delete goes to the host either way.
void kv_store_delete(KvStore& store, std::string key);
// The keys starting with `prefix`, in order, joined by line feeds; nothing
// when none does.
std::optional<std::string> kv_store_keys(const KvStore& store, std::string_view prefix);

}  // namespace vesk
