// The thread-safe repaint waker over SDL's event queue.
#include "app/window/waker.hpp"

#include <SDL.h>

#include <limits>

namespace tolvane::app {
namespace {

// Requests lower a shared atomic deadline to the earliest time asked for, then push an SDL event
// unless woken_ says one is pending. The runner's take_deadline reopens that flag and empties the
// deadline.
constexpr std::int64_t no_deadline = std::numeric_limits<std::int64_t>::max();

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

RepaintWaker::RepaintWaker(std::uint32_t event_type)
    : event_type_(event_type), deadline_ns_(no_deadline) {}

void RepaintWaker::request_repaint() { request_repaint_after(std::chrono::steady_clock::duration::zero()); }

void RepaintWaker::request_repaint_after(std::chrono::steady_clock::duration delay) {
  std::int64_t at = steady_ns(std::chrono::steady_clock::now() + delay);
  std::int64_t seen = deadline_ns_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends once another thread has stored an
  // earlier deadline.
  while (at < seen && !deadline_ns_.compare_exchange_weak(seen, at, std::memory_order_acq_rel)) {
  }
  wake();
}

void RepaintWaker::wake() {
  if (!alive_.load(std::memory_order_acquire)) return;
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  SDL_Event event{};
  event.type = event_type_;
  // Without this reset, a failed push would leave later requests waiting on an event that was
  // never queued.
  if (SDL_PushEvent(&event) != 1) woken_.store(false, std::memory_order_release);
}

std::int64_t RepaintWaker::take_deadline() {
  // Cleared before the deadline is taken; the reverse order could leave a new deadline with no
  // event to announce it.
  woken_.store(false, std::memory_order_release);
  return deadline_ns_.exchange(no_deadline, std::memory_order_acq_rel);
}

void RepaintWaker::shut_down() { alive_.store(false, std::memory_order_release); }

}  // namespace tolvane::app
