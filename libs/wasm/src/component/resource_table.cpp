// The host resource table: a free list over a vector of typed entries with
// parent and child links.
#include "wasm/component_resource_table.hpp"

#include <algorithm>

#include "runtime.hpp"

namespace wasm::component {

// Keeps host values behind small integer indexes, with the table itself made on first request and
// held in the store's data. Pushing takes a slot, reading and removing demand the type the value
// was pushed with, and an entry with children has to lose them before it can go. Removed slots
// form a linked list through next_free that pushes draw on first, so an index can come to stand
// for a later value. Errors are returned and leave the table as it was.
const char* to_string(ResourceTableError error) {
  switch (error) {
    case ResourceTableError::NotPresent: return "resource not present";
    case ResourceTableError::WrongType: return "resource is of another type";
    case ResourceTableError::HasChildren: return "resource has children";
    case ResourceTableError::Full: return "resource table is full";
  }
  return "resource table error";
}

ResourceTable& resource_table(wasm::Store& store) {
  auto& slot = store.data().resource_table;
  if (!slot) slot = std::make_shared<ResourceTable>();
  return *static_cast<ResourceTable*>(slot.get());
}

const ResourceTable::Entry* ResourceTable::entry(uint32_t index) const {
  if (index >= entries_.size() || !entries_[index].used) return nullptr;
  return &entries_[index];
}

std::expected<uint32_t, ResourceTableError> ResourceTable::push_raw(std::shared_ptr<void> value, std::type_index type,
                                                                    std::optional<uint32_t> parent) {
  if (parent && !entry(*parent)) return std::unexpected(ResourceTableError::NotPresent);
  if (live_ >= capacity_) return std::unexpected(ResourceTableError::Full);
  uint32_t index;
  // UINT32_MAX marks an empty free list. Slots come back last in, first out: after removing 3 and
  // then 5, the next pushes get 5 and then 3.
  if (free_ != UINT32_MAX) {
    index = free_;
    free_ = entries_[index].next_free;
  } else {
    index = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[index];
  e.value = std::move(value);
  e.type = type;
  e.parent = parent;
  e.children.clear();
  e.used = true;
  if (parent) entries_[*parent].children.push_back(index);
  ++live_;
  return index;
}

std::expected<void*, ResourceTableError> ResourceTable::get_raw(uint32_t index, std::type_index type) {
  const Entry* e = entry(index);
  if (!e) return std::unexpected(ResourceTableError::NotPresent);
  if (e->type != type) return std::unexpected(ResourceTableError::WrongType);
  return e->value.get();
}

std::expected<std::shared_ptr<void>, ResourceTableError> ResourceTable::remove_raw(uint32_t index,
                                                                                   std::type_index type) {
  const Entry* c = entry(index);
  if (!c) return std::unexpected(ResourceTableError::NotPresent);
  if (c->type != type) return std::unexpected(ResourceTableError::WrongType);
  if (!c->children.empty()) return std::unexpected(ResourceTableError::HasChildren);
  Entry& e = entries_[index];
  if (e.parent) {
    // The parent's list has to forget the index, or it would keep refusing the parent's removal
    // and later list a reused slot as its child.
    auto& siblings = entries_[*e.parent].children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), index), siblings.end());
  }
  std::shared_ptr<void> out = std::move(e.value);
  // Resetting the entry comes before the next_free write, which it would otherwise wipe out.
  e = Entry{};
  e.next_free = free_;
  free_ = index;
  --live_;
  return out;
}

std::vector<uint32_t> ResourceTable::children(uint32_t index) const {
  const Entry* e = entry(index);
  return e ? e->children : std::vector<uint32_t>{};
}

std::optional<uint32_t> ResourceTable::parent(uint32_t index) const {
  const Entry* e = entry(index);
  return e ? e->parent : std::nullopt;
}

}  // namespace wasm::component
