// The process's epoch ticks and the images' words that compiled code
// reads them from (epoch_ticks.hpp says why).
#include "epoch_ticks.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime.hpp"

namespace wasm::detail {
namespace {

// Shared by every engine's ticker and every link: the words are written
// under the lock by whichever thread ticks, and compiled code reads them
// as they are.
struct Ticks {
  std::atomic<uint64_t> count{0};
  std::mutex mutex;
  std::vector<uint64_t*> words;
};

Ticks& ticks() {
  static Ticks* const t = new Ticks;  // kept for images unmapped at exit
  return *t;
}

}  // namespace

void count_epoch_tick() {
  Ticks& t = ticks();
  std::lock_guard lock(t.mutex);
  // Released: whoever sees this tick sees the epoch that moved before it.
  const uint64_t now = t.count.fetch_add(1, std::memory_order_release) + 1;
  for (uint64_t* word : t.words) std::atomic_ref<uint64_t>(*word).store(now, std::memory_order_relaxed);
}

uint64_t deadline_in_ticks(const std::atomic<uint64_t>& epoch, uint64_t deadline) {
  // The ticks first: each tick of this engine after the epoch is read
  // here comes after the ticks read, so the deadline's remaining ticks
  // of the epoch are ticks still to come.
  const uint64_t now = ticks().count.load(std::memory_order_acquire);
  const uint64_t at = epoch.load(std::memory_order_relaxed);
  if (deadline <= at) return now;
  const uint64_t left = deadline - at;
  return left > UINT64_MAX - now ? UINT64_MAX : now + left;
}

void set_deadline(StoreData& st, uint64_t deadline) {
  st.deadline = deadline;
  st.deadline_ticks = deadline_in_ticks(st.engine->epoch_counter(), deadline);
}

void watch_epoch_ticks(uint64_t* word) {
  Ticks& t = ticks();
  std::lock_guard lock(t.mutex);
  std::atomic_ref<uint64_t>(*word).store(t.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  t.words.push_back(word);
}

void drop_epoch_ticks(uint64_t* word) {
  Ticks& t = ticks();
  std::lock_guard lock(t.mutex);
  std::erase(t.words, word);
}

}  // namespace wasm::detail
