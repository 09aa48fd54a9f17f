// Host functions that block the guest's thread (waiting for data, a timer,
// another thread) and what stands in for abandoning the call they block:
// a cancel flag any thread may raise and a deadline for the call. A host
// function waits through `wait_for_host_event`; when the call is cancelled
// or its deadline passes, the wait ends with the deadline trap, which the
// host function returns so the guest's call ends there.
//
//   auto cancel = std::make_shared<wasm::CallCancel>();
//   wasm::set_call_bounds(store, cancel, std::chrono::steady_clock::now() + 30s);
//   ... the export call; another thread may call cancel->cancel() ...
//
//   // in a host function:
//   std::unique_lock lock(queue.mutex);
//   if (auto trap = wasm::wait_for_host_event(store, lock, queue.ready, [&] { return !queue.items.empty(); }))
//     return std::unexpected(*trap);
//
// Guest code itself is bounded by the store's epoch deadline and fuel, as
// always; these bounds reach the time a host function spends waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wasm/wasm.hpp"

namespace wasm {

// The flag of one call. Raising it wakes every host function waiting for
// that call; it stays raised (make a new one for the next call).
class CallCancel {
 public:
  // Any thread, but not while holding the lock a waiter waits with (the
  // wake takes that lock).
  void cancel();
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }

 private:
  friend std::optional<Trap> wait_for_host_event(Store&, std::unique_lock<std::mutex>&, std::condition_variable&,
                                                 const std::function<bool()>&,
                                                 std::optional<std::chrono::steady_clock::time_point>);
  std::atomic<bool> flag_{false};
  std::mutex mutex_;  // guards wakers_; never held while a waiter holds its own lock
  std::vector<std::function<void()>*> wakers_;
};

using CallDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The bounds of the calls the store runs from now on: a cancel flag (null:
// none) and a deadline (none: unbounded).
void set_call_bounds(Store& store, std::shared_ptr<CallCancel> cancel, CallDeadline deadline);

// The deadline trap when the store's call is cancelled or past its
// deadline; nullopt while it may go on.
std::optional<Trap> call_abandoned(Store& store);

// Waits on `cv` (with `lock` held on its mutex, as the condition variable's
// own wait) until `ready()` holds (nullopt), or the store's call is
// cancelled or reaches its deadline (the deadline trap; `ready()` is asked
// once more first, so an event that came in time still counts). With
// `until`, the wait also ends (nullopt) once that instant passes, for a
// host function with a timer of its own; the caller asks `ready()` again.
// `lock` is held again when it returns.
std::optional<Trap> wait_for_host_event(Store& store, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                        const std::function<bool()>& ready,
                                        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

}  // namespace wasm
