// The cancel flag and deadline of a call, and the wait of a host function
// that either bounds.
#include "wasm/blocking.hpp"

#include <algorithm>

#include "runtime.hpp"

namespace wasm {

namespace {

struct CallBounds {
  std::shared_ptr<CallCancel> cancel;
  CallDeadline deadline;
};

CallBounds* bounds_of(Store& store) { return static_cast<CallBounds*>(store.data().call_bounds.get()); }

}  // namespace

void CallCancel::cancel() {
  flag_.store(true, std::memory_order_release);
  // Each waker takes its waiter's lock before it notifies, so a waiter
  // that has just found the flag down is already waiting when it comes.
  std::lock_guard guard(mutex_);
  for (auto* wake : wakers_) (*wake)();
}

void set_call_bounds(Store& store, std::shared_ptr<CallCancel> cancel, CallDeadline deadline) {
  auto& slot = store.data().call_bounds;
  if (!cancel && !deadline) {
    slot.reset();
    return;
  }
  slot = std::make_shared<CallBounds>(CallBounds{std::move(cancel), deadline});
}

std::optional<Trap> call_abandoned(Store& store) {
  const CallBounds* b = bounds_of(store);
  if (!b) return std::nullopt;
  if ((b->cancel && b->cancel->cancelled()) || (b->deadline && std::chrono::steady_clock::now() >= *b->deadline))
    return Trap::make(TrapCode::interrupt);
  return std::nullopt;
}

std::optional<Trap> wait_for_host_event(Store& store, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                        const std::function<bool()>& ready,
                                        std::optional<std::chrono::steady_clock::time_point> until) {
  CallBounds* b = bounds_of(store);
  std::shared_ptr<CallCancel> cancel = b ? b->cancel : nullptr;
  const CallDeadline deadline = b ? b->deadline : std::nullopt;
  // The instant the wait gives up by itself: the call's deadline or the
  // caller's own, whichever comes first.
  CallDeadline wake = deadline;
  if (until && (!wake || *until < *wake)) wake = until;
  // After a timed wait ran out: nullopt when the caller's instant came (or
  // `ready()` holds), else the deadline trap.
  auto timed_out = [&]() -> std::optional<Trap> {
    if (ready()) return std::nullopt;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Trap::make(TrapCode::interrupt);
    return std::nullopt;
  };
  if (!cancel) {
    if (!wake) {
      cv.wait(lock, ready);
      return std::nullopt;
    }
    if (cv.wait_until(lock, *wake, ready)) return std::nullopt;
    return timed_out();
  }
  // The waker is registered and removed without the waiter's lock held, so
  // cancel(), which holds the flag's mutex while it takes waiters' locks,
  // never waits on a thread that waits on it.
  std::mutex* mutex = lock.mutex();
  std::function<void()> wake_up = [mutex, &cv] {
    std::lock_guard guard(*mutex);
    cv.notify_all();
  };
  lock.unlock();
  {
    std::lock_guard guard(cancel->mutex_);
    cancel->wakers_.push_back(&wake_up);
  }
  lock.lock();
  std::optional<Trap> out;
  for (;;) {
    if (ready()) break;
    if (cancel->cancelled()) {
      out = Trap::make(TrapCode::interrupt);
      break;
    }
    if (!wake) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, *wake) == std::cv_status::timeout) {
      out = timed_out();
      break;
    }
  }
  lock.unlock();
  {
    std::lock_guard guard(cancel->mutex_);
    auto& w = cancel->wakers_;
    w.erase(std::find(w.begin(), w.end(), &wake_up));
  }
  lock.lock();
  return out;
}

}  // namespace wasm
