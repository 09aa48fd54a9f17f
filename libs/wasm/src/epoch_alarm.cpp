// The stores whose deadline an engine's ticker watches, the threads that
// run them, and the arming of those threads' alarms (epoch_alarm.hpp
// says why).
#include "epoch_alarm.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "runtime.hpp"

namespace wasm::detail {
namespace {

// Shared by every engine's ticker and every store with a deadline. Under
// the lock: the list, each store's deadline as the ticker reads it, the
// slow path's putting the floor back, and a thread's end. The ticker
// moves the epoch and then arms under the lock; the slow path puts the
// floor back and then reads the epoch under it: a tick either comes
// before that read, which sees it, or arms after the floor is back. A
// run's start names its thread's word in the store and then reads the
// epoch, without the lock; the ticker, after moving the epoch, reads the
// word named with a read-modify-write of that same place, as does the
// start: whichever comes second sees what the first did, the start the
// tick or the tick the word. The words themselves are written
// atomically, as compiled code reads them without the lock.
struct Watched {
  std::mutex mutex;
  std::vector<StoreData*> stores;
};

Watched& watched() {
  static Watched* const w = new Watched;  // kept for stores that outlive static destruction
  return *w;
}

// In the program's static thread-local block, so that its offset from the
// thread pointer is one number for every thread. Zero until the thread
// first runs compiled code with the epoch on, which puts its floor there.
[[gnu::tls_model("initial-exec")]] constinit thread_local uintptr_t thread_alarm = 0;

// The store of the innermost run with the epoch on of this thread.
constinit thread_local StoreData* thread_store = nullptr;

// A thread that ran compiled code ends under the lock: a ticker that read
// its word from a store it ran has written it by then, and a later one
// finds no store naming it.
struct ThreadEnd {
  ~ThreadEnd() { std::lock_guard lock(watched().mutex); }
};

void arm(uintptr_t& word) { std::atomic_ref<uintptr_t>(word).store(armed_alarm, std::memory_order_relaxed); }

// Read outside the lock by the store's own runs, while another thread may
// set the deadline.
uint64_t deadline_of(StoreData& st) { return std::atomic_ref<uint64_t>(st.deadline).load(std::memory_order_relaxed); }

// The word of the thread running a store, read as a run's start names it
// (Watched says why).
uintptr_t* named_word(StoreData& st) { return st.alarm_word.fetch_add(0, std::memory_order_acq_rel); }

bool reached(StoreData& st) {
  return st.engine->epoch_counter().load(std::memory_order_relaxed) >= deadline_of(st);
}

}  // namespace

uintptr_t thread_alarm_offset() {
  uintptr_t thread_pointer;
  asm("mov %%fs:0, %0" : "=r"(thread_pointer));  // the thread pointer's own address, kept at its start
  return reinterpret_cast<uintptr_t>(&thread_alarm) - thread_pointer;
}

void sound_epoch_alarms(const Engine& engine) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  const uint64_t now = engine.epoch_counter().load(std::memory_order_relaxed);
  for (StoreData* st : w.stores)
    if (st->engine == &engine && now >= st->deadline)
      if (uintptr_t* word = named_word(*st)) arm(*word);
}

void set_deadline(StoreData& st, uint64_t deadline) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  std::atomic_ref<uint64_t>(st.deadline).store(deadline, std::memory_order_relaxed);
  // Only compiled code reads the alarm, and only with the engine's epoch
  // checks on; the interpreter compares the epoch itself.
  if (!st.engine->config().epoch) return;
  if (!st.deadline_watched) {
    w.stores.push_back(&st);
    st.deadline_watched = true;
  }
  if (uintptr_t* word = named_word(st); word && reached(st)) arm(*word);
}

bool disarm_epoch_alarm(StoreData& st, uintptr_t floor) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  std::atomic_ref<uintptr_t>(thread_alarm).store(floor, std::memory_order_relaxed);
  return st.engine->epoch_counter().load(std::memory_order_relaxed) >= st.deadline;
}

void forget_deadline(StoreData& st) {
  Watched& w = watched();
  std::lock_guard lock(w.mutex);
  if (!st.deadline_watched) return;
  std::erase(w.stores, &st);
  st.deadline_watched = false;
}

// Runs with the epoch off never read the word: their code checks the
// floor itself. The others take no lock: the start and the end of a run
// are on every call from the interpreter into compiled code.
NativeRun::NativeRun(StoreData& st, uintptr_t floor) : st_(st), epoch_(st.engine->config().epoch) {
  if (!epoch_) return;
  thread_store_before_ = thread_store;
  thread_store = &st;
  // Armed, the word stays so: the first check finds the arming, which is
  // for this store or for one further out on this thread.
  std::atomic_ref<uintptr_t> word(thread_alarm);
  if (word.load(std::memory_order_relaxed) == 0) {
    static thread_local ThreadEnd end;
    (void)end;
    word.store(floor, std::memory_order_relaxed);
  }
  store_word_before_ = st.alarm_word.exchange(&thread_alarm, std::memory_order_acq_rel);
  if (reached(st)) arm(thread_alarm);
}

NativeRun::~NativeRun() {
  if (!epoch_) return;
  thread_store = thread_store_before_;
  st_.alarm_word.store(store_word_before_, std::memory_order_relaxed);
  // The runs further out, on this thread or on the one waiting in a host
  // function for this run to end, end at their next check once their
  // deadline has passed: this run's checks may have taken their arming.
  if (StoreData* outer = thread_store_before_;
      outer && outer->alarm_word.load(std::memory_order_relaxed) == &thread_alarm && reached(*outer))
    arm(thread_alarm);
  if (store_word_before_ && store_word_before_ != &thread_alarm && reached(st_)) arm(*store_word_before_);
}

}  // namespace wasm::detail
