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
                                        const std::function<bool()>& ready) {
  CallBounds* b = bounds_of(store);
  std::shared_ptr<CallCancel> cancel = b ? b->cancel : nullptr;
  CallDeadline deadline = b ? b->deadline : std::nullopt;
  if (!cancel) {
    if (!deadline) {
      cv.wait(lock, ready);
      return std::nullopt;
    }
    if (cv.wait_until(lock, *deadline, ready)) return std::nullopt;
    return Trap::make(TrapCode::interrupt);
  }
  // The waker is registered and removed without the waiter's lock held, so
  // cancel(), which holds the flag's mutex while it takes waiters' locks,
  // never waits on a thread that waits on it.
  std::mutex* mutex = lock.mutex();
  std::function<void()> wake = [mutex, &cv] {
    std::lock_guard guard(*mutex);
    cv.notify_all();
  };
  lock.unlock();
  {
    std::lock_guard guard(cancel->mutex_);
    cancel->wakers_.push_back(&wake);
  }
  lock.lock();
  bool done = false;
  for (;;) {
    if (ready()) {
      done = true;
      break;
    }
    if (cancel->cancelled()) break;
    if (!deadline) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      done = ready();
      break;
    }
  }
  lock.unlock();
  {
    std::lock_guard guard(cancel->mutex_);
    auto& w = cancel->wakers_;
    w.erase(std::find(w.begin(), w.end(), &wake));
  }
  lock.lock();
  if (done) return std::nullopt;
  return Trap::make(TrapCode::interrupt);
}

}  // namespace wasm
