// The host's own resource table for the records behind guest handles
// (streams, sockets, pollables): typed entries addressed by a 32-bit index,
// each with an optional parent and its children, so an entry that others
// depend on cannot be deleted under them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

namespace wasm::component {

enum class ResourceTableError : uint8_t {
  NotPresent,   // no entry at that index, or a free one
  WrongType,    // the entry holds a record of another type
  HasChildren,  // delete of an entry that still has children
  Full,         // no room for a new entry
};
const char* to_string(ResourceTableError error);

class ResourceTable {
 public:
  // At most this many live entries (the index space the guest sees stays
  // well inside 32 bits).
  static constexpr uint32_t default_capacity = 1u << 20;
  explicit ResourceTable(uint32_t capacity = default_capacity) : capacity_(capacity) {}

  template <class T>
  std::expected<uint32_t, ResourceTableError> push(T value, std::optional<uint32_t> parent = std::nullopt) {
    return push_raw(std::make_shared<T>(std::move(value)), typeid(T), parent);
  }
  template <class T>
  std::expected<T*, ResourceTableError> get(uint32_t index) {
    auto p = get_raw(index, typeid(T));
    if (!p) return std::unexpected(p.error());
    return static_cast<T*>(*p);
  }
  // Removes the entry and hands its record back.
  template <class T>
  std::expected<std::shared_ptr<T>, ResourceTableError> remove(uint32_t index) {
    auto p = remove_raw(index, typeid(T));
    if (!p) return std::unexpected(p.error());
    return std::static_pointer_cast<T>(*p);
  }
  std::vector<uint32_t> children(uint32_t index) const;
  std::optional<uint32_t> parent(uint32_t index) const;
  size_t size() const { return live_; }

 private:
  struct Entry {
    std::shared_ptr<void> value;
    std::type_index type = typeid(void);
    std::optional<uint32_t> parent;
    std::vector<uint32_t> children;
    uint32_t next_free = 0;
    bool used = false;
  };
  std::expected<uint32_t, ResourceTableError> push_raw(std::shared_ptr<void> value, std::type_index type,
                                                       std::optional<uint32_t> parent);
  std::expected<void*, ResourceTableError> get_raw(uint32_t index, std::type_index type);
  std::expected<std::shared_ptr<void>, ResourceTableError> remove_raw(uint32_t index, std::type_index type);
  const Entry* entry(uint32_t index) const;

  std::vector<Entry> entries_;
  uint32_t free_ = UINT32_MAX;
  uint32_t capacity_;
  size_t live_ = 0;
};

}  // namespace wasm::component

namespace wasm {
class Store;
}

namespace wasm::component {

// The store's own resource table, made on first use and kept as long as
// the store: host functions keep the records behind the handles they give
// guests here (see `Linker::InstanceBuilder::define_table_resource`).
ResourceTable& resource_table(wasm::Store& store);

}  // namespace wasm::component
