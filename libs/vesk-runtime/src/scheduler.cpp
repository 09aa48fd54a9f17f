// The run-slot scheduler and the pacing of one instance: admission and
// release, the frame rate, the frame and snapshot steps, status reports
// without repeats, the hand-over of the guest's queued events, and the
// deadline the instance thread sleeps until.
#include "scheduler.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "instance_state.hpp"

namespace vesk {
namespace {

// One per process, never freed: instance threads may outlive any owner.
// The lock is held for the count, the swap of the waiting list and the
// wakes (which never block), never across a guest call.
struct Scheduler {
  std::mutex mutex;
  std::vector<std::shared_ptr<Waker>> waiting;  // refused instances, in refusal order
  uint64_t max_running = 8;
  // Can exceed max_running after the limit is lowered: with 6 running and a new limit of 4, nobody
  // is stopped, but new requests are refused until fewer than 4 run.
  uint64_t running = 0;
};

// The local static runs its initialiser once, even when several instance threads arrive together.
Scheduler& scheduler() {
  static Scheduler* made = new Scheduler();
  return *made;
}

// Under the lock: every waiting instance is woken and forgotten; the first
// to take the lock again gets the slot, the others queue again.
void wake_all_waiting(Scheduler& s) {
  auto taken = std::exchange(s.waiting, {});
  for (auto& waker : taken) waker->wake();
}

constexpr double first_frame_step_ms = 16.7;
constexpr double longest_frame_step_ms = 1000;
// Counted in frames, so the time depends on the rate: half a second at 60 per second, two seconds
// at 15.
constexpr uint32_t idle_after_frames = 30;
// Compared with "greater than", so a frame may still be drawn while 2 are in flight; drawing
// pauses at 3.
constexpr uint64_t most_frames_in_flight = 2;
constexpr auto image_poll = std::chrono::milliseconds(30);

// 60 per second gives 16,666,666 ns, 15 gives 66,666,666 ns and 2 gives half a second.
Clock::duration frame_period(const InstanceState& state) {
  return std::chrono::nanoseconds(1'000'000'000 / frame_rate(state));
}

std::optional<Clock::time_point> frame_due(const InstanceState& state) {
  if (!state.guest || !state.admitted || !state.visible) return std::nullopt;
  // No deadline at all, so the thread does not spin while the count is too high.
  if (state.frames_in_flight->load() > most_frames_in_flight) return std::nullopt;
  // The earliest possible time makes the first frame due at once, whatever `now` is.
  if (!state.last_frame) return Clock::time_point::min();
  return *state.last_frame + frame_period(state);
}

std::optional<Clock::time_point> snapshot_due(const InstanceState& state) {
  if (!state.guest || !state.admitted || !state.visible || !has_export(*state.guest, VeskExport::OaSnapshot))
    return std::nullopt;
  return state.last_snapshot + state.snapshot_interval;
}

}  // namespace

void set_max_running(uint64_t value) {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.mutex);
  s.max_running = value == 0 ? 1 : value;
  // A raised limit may have opened several slots; each woken instance has to ask through
  // take_run_slot again.
  wake_all_waiting(s);
}

uint64_t max_running() {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.mutex);
  return s.max_running;
}

bool take_run_slot(const std::shared_ptr<Waker>& waker) {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.mutex);
  if (s.running < s.max_running) {
    ++s.running;
    return true;
  }
  // Each refusal adds an entry, so an instance that asks twice before a wake stands here twice;
  // the second wake is dropped if the first is still pending.
  s.waiting.push_back(waker);
  return false;
}

void give_back_run_slot() {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.mutex);
  // The count is unsigned: going below 0 would wrap to a huge number and refuse every later
  // request.
  if (s.running > 0) --s.running;
  wake_all_waiting(s);
}

namespace detail {
uint64_t running_slots() {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.mutex);
  return s.running;
}
}  // namespace detail

// May be called repeatedly: `admitted` keeps an instance from taking a second slot. A start
// failure or giving up is settled first, so such an instance takes no slot here.
void admit_instance(InstanceState& state) {
  if (state.start_failure) return set_status(state, RunStatus{RunStatus::Kind::Failed, *state.start_failure});
  if (state.gave_up) return;
  if (!state.admitted) {
    if (!take_run_slot(state.waker())) return set_status(state, RunStatus{RunStatus::Kind::Waiting, waiting_text});
    state.admitted = true;
  }
  // Makes the next successful frame_step ask for a full frame.
  state.full_frame = true;
  if (state.guest) return set_status(state, RunStatus{RunStatus::Kind::Running, {}});
  // With a restart already scheduled the slot is kept, but the start is left to that deadline.
  if (!state.restart_at && !state.gave_up && !state.start_failure) start_guest(state);
}

// The flag pairs each slot taken with one given back, so a second call changes nothing.
void release_run_slot(InstanceState& state) {
  if (!state.admitted) return;
  state.admitted = false;
  give_back_run_slot();
}

void set_status(InstanceState& state, RunStatus status) {
  if (status == state.status) return;
  // Copied before the move below, since the next comparison needs the status reported last.
  state.status = status;
  state.emit_event(event::Status{std::move(status)});
}

void flush_outbox(InstanceState& state) {
  if (!state.guest) return;
  // The list is swapped out first, so an event queued during sending goes to the fresh list and
  // does not disturb the loop.
  auto outgoing = std::exchange(state.guest->host->outgoing, {});
  for (auto& e : outgoing) state.emit_event(std::move(e));
}

void save_snapshot(InstanceState& state) {
  // Set before anything can return, so an attempt that yields nothing also waits a full interval
  // before the next.
  state.last_snapshot = Clock::now();
  if (!state.guest || !has_export(*state.guest, VeskExport::OaSnapshot)) return;
  auto taken = take_snapshot(*state.guest);
  // Before the result is judged, so events queued during the call reach the host ahead of the
  // snapshot or the stop.
  flush_outbox(state);
  if (!taken) return guest_stopped(state, std::move(taken.error()));
  // A call can succeed without a snapshot; the latest one is then kept.
  if (*taken) {
    state.emit_event(event::Snapshot{**taken});
    state.latest_snapshot = std::move(**taken);
  }
}

uint32_t frame_rate(const InstanceState& state) {
  // `active` lifts an idle instance back to 60 or 15 at once, without waiting for a changed frame.
  if (state.idle_frames < idle_after_frames || state.active) return state.focused ? 60 : 15;
  return 2;
}

std::optional<Clock::time_point> next_wake(const InstanceState& state, Clock::time_point now) {
  std::optional<Clock::time_point> earliest;
  auto consider = [&](std::optional<Clock::time_point> at) {
    if (at && (!earliest || *at < *earliest)) earliest = at;
  };
  if (state.guest) {
    consider(frame_due(state));
    consider(snapshot_due(state));
    // Nothing else here sets a deadline for image loads, so they are looked at every 30 ms while
    // any is pending.
    if (state.guest->host->pending_image_loads > 0) consider(now + image_poll);
  }
  consider(state.restart_at);
  // A swap waits until one second after the previous one; the first is due now.
  if (state.pending_swap) consider(state.last_swap ? *state.last_swap + std::chrono::seconds(1) : now);
  return earliest;
}

void snapshot_step(InstanceState& state, Clock::time_point now) {
  auto due = snapshot_due(state);
  if (due && *due <= now) save_snapshot(state);
}

void frame_step(InstanceState& state, Clock::time_point now) {
  auto due = frame_due(state);
  if (!due || *due > now) return;
  double step_ms = first_frame_step_ms;
  if (state.last_frame && !state.first_frame) {
    auto elapsed = now - *state.last_frame;
    // The guest is never told of negative time or of more than a second: a pause of 2500 ms is
    // passed as 1000.
    step_ms = elapsed.count() < 0 ? 0
                                  : std::min(std::chrono::duration<double, std::milli>(elapsed).count(), longest_frame_step_ms);
  }
  state.first_frame = false;
  // Set to the actual time, not the due time, so late frames are not made up for with a burst.
  state.last_frame = now;
  auto called = call_guest(*state.guest, VeskExport::OaFrame, std::span<const double>(&step_ms, 1));
  // Events the guest queued before failing still go out, ahead of the stop.
  flush_outbox(state);
  if (!called) return guest_stopped(state, std::move(called.error()));
  std::optional<event::Frame> frame = take_canvas_frame(*state.guest->host, state.full_frame);
  state.full_frame = false;
  if (!frame && !state.active) {
    // Stops at the maximum; wrapping to 0 would bring an idle instance back to the full rate.
    if (state.idle_frames < UINT32_MAX) ++state.idle_frames;
  } else {
    state.idle_frames = 0;
  }
  // Activity counts for one frame step and must be set again to keep the rate up.
  state.active = false;
  if (frame) {
    // Raised before the frame leaves, so the count already includes it when the receiver sees it.
    state.frames_in_flight->fetch_add(1);
    state.emit_event(std::move(*frame));
  }
}

}  // namespace vesk
