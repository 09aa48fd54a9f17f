// The stores whose deadline an engine's ticker watches, and the arming
// of their alarms (epoch_alarm.hpp says why).
#include "epoch_alarm.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "runtime.hpp"

namespace wasm::detail {
namespace {

// Shared by every engine's ticker and every store with a deadline. Under
// the lock: the list, each store's deadline as the ticker reads it, and
// the slow path's putting the floor back. The ticker moves the epoch and
// then arms under the lock; the slow path puts the floor back and then
// reads the epoch under it: a tick either comes before that read, which
// sees it, or arms after the floor is back. The alarms themselves are
// written atomically, as compiled code reads them without the lock.
struct Watched {
  std::mutex mutex;
  std::vector<StoreData*> stores;
};

Watched& watched() {
  static Watched* const w = new Watched;  // kept for stores that outlive static destruction
  return *w;
}

void arm(StoreData& st) { std::atomic_ref<uintptr_t>(st.native_alarm).store(armed_alarm, std::memory_order_relaxed); }

}  // namespace

void sound_epoch_alarms(const Engine& engine) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  const uint64_t now = engine.epoch_counter().load(std::memory_order_relaxed);
  for (StoreData* st : w.stores)
    if (st->engine == &engine && now >= st->deadline) arm(*st);
}

void set_deadline(StoreData& st, uint64_t deadline) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  st.deadline = deadline;
  // Only compiled code reads the alarm, and only with the engine's epoch
  // checks on; the interpreter compares the epoch itself.
  if (!st.engine->config().epoch) return;
  if (!st.deadline_watched) {
    w.stores.push_back(&st);
    st.deadline_watched = true;
  }
  if (st.engine->epoch_counter().load(std::memory_order_relaxed) >= deadline) arm(st);
}

bool disarm_epoch_alarm(StoreData& st, uintptr_t floor) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  std::atomic_ref<uintptr_t>(st.native_alarm).store(floor, std::memory_order_relaxed);
  return st.engine->epoch_counter().load(std::memory_order_relaxed) >= st.deadline;
}

void forget_deadline(StoreData& st) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  if (!st.deadline_watched) return;
  std::erase(w.stores, &st);
  st.deadline_watched = false;
}

}  // namespace wasm::detail
