// The key-value copy of one instance: the key rules, the 4 MiB total kept
// as entries change, and the ordered walk of a key prefix.
#include "kv_store.hpp"

#include <base/utf8.hpp>

namespace vesk {

// Loads one scope's entries from the backend into an ordered copy, then applies changes to that
// copy and sends each accepted one back. `total` and `count` mirror the bytes and size of
// `entries`; they are computed at open and adjusted by put and delete, so code that touches
// `entries` must adjust them too. Put runs its key, value and total checks before it changes
// anything, so a refusal leaves the store as it was and sends nothing.
KvKeyProblem kv_key_problem(std::string_view key) {
  if (key.find('\n') != std::string_view::npos) return KvKeyProblem::LineBreak;
  // A UTF-8 character takes one to three bytes for one UTF-16 unit and four bytes for two, so a
  // key within the cap in bytes needs no decoding.
  if (key.size() <= kv_key_units_cap) return KvKeyProblem::None;
  uint64_t units = 0;
  for (size_t at = 0; at < key.size();) {
    const ::base::Utf8Char c = ::base::decode_utf8(key, at);
    at += c.length;
    units += c.code_point > 0xFFFF ? 2 : 1;
  }
  return units > kv_key_units_cap ? KvKeyProblem::TooLong : KvKeyProblem::None;
}

KvStore kv_store_open(StorageScope scope, std::shared_ptr<VeskServices> backend, InboundFeeds feeds) {
  KvStore store;
  store.scope = scope;
  if (backend) store.entries = backend->load(scope);
  store.count = store.entries.size();
  for (const auto& [key, value] : store.entries) store.total += key.size() + value.size();
  store.backend = std::move(backend);
  store.feeds = std::move(feeds);
  return store;
}

std::optional<std::string> kv_store_put(KvStore& store, std::string key, std::string value) {
  auto found = store.entries.find(key);
  // Zero for a new key. Replacing a 10-byte value by 4 bytes under a 3-byte key at total 100 gives
  // 7 + 100 - 13 = 94.
  const uint64_t old = found == store.entries.end() ? 0 : key.size() + found->second.size();
  switch (kv_key_problem(key)) {
    case KvKeyProblem::LineBreak: return std::string("a key with a line break in it");
    case KvKeyProblem::TooLong: return std::string("a key longer than 256 characters");
    case KvKeyProblem::None: break;
  }
  if (value.size() > kv_value_cap) return std::string("a value larger than 256 KiB");
  // A write that keeps or lowers the total passes even above the cap, so a
  // store that is already too large can still be tidied.
  const uint64_t new_total = key.size() + value.size() + store.total - old;
  if (new_total > kv_total_cap && new_total > store.total) return std::string("more than its 4 MiB of storage");
  store.total = new_total;
  if (found == store.entries.end()) {
    // Copied, not moved: the same strings are handed to the backend below.
    store.entries.emplace(key, value);
    ++store.count;
  } else {
    found->second = value;
  }
  if (store.backend)
    store.backend->send(KvChange{KvChange::Kind::Set, std::move(key), std::move(value), store.scope}, store.feeds);
  return std::nullopt;
}

void kv_store_delete(KvStore& store, std::string key) {
  if (auto found = store.entries.find(key); found != store.entries.end()) {
    // The sizes are read before the erase, which invalidates `found`.
    store.total -= found->first.size() + found->second.size();
    --store.count;
    store.entries.erase(found);
  }
  if (store.backend) store.backend->send(KvChange{KvChange::Kind::Delete, std::move(key), {}, store.scope}, store.feeds);
}

std::optional<std::string> kv_store_keys(const KvStore& store, std::string_view prefix) {
  std::string out;
  bool any = false;
  for (auto it = store.entries.lower_bound(std::string(prefix)); it != store.entries.end() && it->first.starts_with(prefix);
       ++it) {
    if (any) out += '\n';
    out += it->first;
    any = true;
  }
  // A flag, since the empty key alone also yields an empty text.
  if (!any) return std::nullopt;
  return out;
}

}  // namespace vesk
