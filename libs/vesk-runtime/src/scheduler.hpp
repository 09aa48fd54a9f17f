// Run slots and frame pacing. The scheduler bounds how many vesks run
// their guest at once; a refused instance keeps its thread and waits for a
// wake. Pacing decides when an admitted, shown instance draws its next
// frame (60, 15 or 2 per second), when it saves its state, and how long its
// thread may sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "vesk/instance.hpp"

namespace vesk {

struct InstanceState;

// Wakes one instance's thread; a wake that finds one pending is dropped.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() noexcept = 0;
};

// 0 counts as 1. Wakes every waiting instance; nobody running is stopped.
void set_max_running(uint64_t max_running);
uint64_t max_running();

// The scheduler's record itself: one slot taken, or the waker queued.
bool take_run_slot(const std::shared_ptr<Waker>& waker);
// One slot given back; every waiting instance is woken.
void give_back_run_slot();

inline const char* const waiting_text = "paused \u2014 too many vesks running; close one or minimize it";

// --------------------------------------------------------- per instance

using Clock = std::chrono::steady_clock;

void admit_instance(InstanceState& state);
void release_run_slot(InstanceState& state);
// Reports `status` unless it equals the one reported last.
void set_status(InstanceState& state, RunStatus status);
void save_snapshot(InstanceState& state);
// The guest's queued events to the host, in order.
void flush_outbox(InstanceState& state);
uint32_t frame_rate(const InstanceState& state);
// When the thread must look again; nothing: only a message wakes it.
std::optional<Clock::time_point> next_wake(const InstanceState& state, Clock::time_point now);
// The periodic snapshot and the frame step, each when due at `now`.
void snapshot_step(InstanceState& state, Clock::time_point now);
void frame_step(InstanceState& state, Clock::time_point now);

namespace detail {
// Tests: the slots held right now.
uint64_t running_slots();
}  // namespace detail

}  // namespace vesk
