// The process-wide table of the WASI host's records: handles handed out
// under one lock, freed slots used again first.
#include "wasi/handles.hpp"

namespace wasm::wasi::detail {

Handles& Handles::get() {
  static Handles* handles = new Handles();  // outlives every context, even at exit
  return *handles;
}

std::optional<uint32_t> Handles::add(WasiCtx& owner, std::shared_ptr<Record> record) {
  uint32_t rep;
  {
    std::lock_guard lock(mutex_);
    // Freed slots form a chain through next_free, the last freed first: after 3 and then 5 are
    // freed, add() hands out 5, then 3.
    if (free_ != UINT32_MAX) {
      rep = free_;
      free_ = entries_[rep].next_free;
    } else {
      // Tested only before growing, since a full table can still reuse a freed slot.
      if (entries_.size() >= capacity) return std::nullopt;
      rep = static_cast<uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    entries_[rep].record = std::move(record);
    entries_[rep].owner = &owner;
  }
  owner.reps().insert(rep);
  return rep;
}

std::shared_ptr<Record> Handles::find(const WasiCtx& owner, uint32_t rep) {
  std::lock_guard lock(mutex_);
  // A freed slot has a null owner, so it fails the same test as a slot held by another context.
  if (rep >= entries_.size() || entries_[rep].owner != &owner) return nullptr;
  return entries_[rep].record;
}

void Handles::remove(uint32_t rep) {
  std::shared_ptr<Record> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  // A second removal must stop here: a slot chained twice would be handed to two records.
  if (rep >= entries_.size() || !entries_[rep].owner) return;
  entries_[rep].owner->reps().erase(rep);
  gone = std::move(entries_[rep].record);
  entries_[rep].owner = nullptr;
  entries_[rep].next_free = free_;
  free_ = rep;
}

void Handles::release(WasiCtx& owner) {
  // Declared before the lock and so destroyed after the unlock: no record's destructor runs with
  // the mutex held.
  std::vector<std::shared_ptr<Record>> gone;
  std::lock_guard lock(mutex_);
  for (uint32_t rep : owner.reps()) {
    if (rep >= entries_.size() || entries_[rep].owner != &owner) continue;
    gone.push_back(std::move(entries_[rep].record));
    entries_[rep].owner = nullptr;
    entries_[rep].next_free = free_;
    free_ = rep;
  }
  owner.reps().clear();
}

}  // namespace wasm::wasi::detail
