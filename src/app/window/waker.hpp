// The repaint handle any thread may hold: asking for a frame pushes one
// wake-up event into the window's event queue, and further requests are
// folded into it until the runner has taken it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tolvane::app {

class RepaintWaker {
public:
  explicit RepaintWaker(std::uint32_t event_type);

  // A frame as soon as possible. Thread-safe; cheap when a wake-up is
  // already on its way.
  void request_repaint();

  // A frame within `delay`. Thread-safe.
  void request_repaint_after(std::chrono::steady_clock::duration delay);

  // Runner side: takes the pending wake-up and the earliest requested
  // deadline (nanoseconds on the steady clock, or max when none).
  std::int64_t take_deadline();

  // Runner side: after this, requests do nothing (the event queue is gone).
  void shut_down();

  std::uint32_t event_type() const { return event_type_; }

private:
  void wake();

  std::uint32_t event_type_;
  // Set while a wake-up event sits in the queue; the runner clears it when
  // it takes the event, so a burst of requests pushes one event.
  std::atomic<bool> woken_{false};
  // The earliest deadline any thread asked for, min-merged lock-free.
  std::atomic<std::int64_t> deadline_ns_;
  std::atomic<bool> alive_{true};
};

using RepaintHandle = std::shared_ptr<RepaintWaker>;

}  // namespace tolvane::app
