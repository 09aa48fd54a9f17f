// What one instance's thread owns: its guest, its build, its pacing and
// failure history, and its ends of the channels to the host. Shared by the
// loop (instance.cpp) and the pacing steps (scheduler.cpp); no other
// thread touches an InstanceState.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "abi.hpp"
#include "scheduler.hpp"
#include "vesk/instance.hpp"
#include "vm.hpp"

namespace vesk {
namespace detail {

struct RealtimeMessage {
  std::shared_ptr<const std::string> topic;
  std::shared_ptr<const std::string> payload;
};

struct StorageRefusal {
  std::string what;
  std::string reason;
};

// The channels between the host and one instance, with one lock and one
// condition so the instance can wait on all of its receivers at once with
// a deadline: commands and events (unbounded: the event cap bounds the
// counted events and frames are paced by their in-flight count), the wake
// signal (room for one), and the two inbound feeds.
struct HandleChannels final : Waker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<VeskCommand> commands;
  bool wake_pending = false;
  std::deque<VeskEvent> events;
  // Room messages: at most 4096 waiting, and at most 8 MiB of topic and
  // payload bytes (`queued_bytes`), so a flooding room cannot grow an
  // instance's memory without bound.
  std::deque<RealtimeMessage> realtime;
  std::deque<StorageRefusal> refusals;
  bool thread_running = false;
  bool handle_released = false;
  // Shared with every holder of the feeds without the lock: the bytes
  // offered and not yet taken, and the offers refused since last taken.
  std::atomic<uint64_t> queued_bytes{0};
  std::atomic<uint64_t> link_dropped{0};

  void wake() noexcept override {
    std::lock_guard lock(mutex);
    wake_pending = true;
    changed.notify_all();
  }
};

inline constexpr size_t realtime_feed_room = 4096;
inline constexpr uint64_t realtime_feed_bytes = 8388608;

}  // namespace detail

struct InstanceState {
  std::shared_ptr<detail::HandleChannels> channels;
  InboundFeeds feeds;

  // From the request.
  std::shared_ptr<const PreparedVesk> prepared;
  CapabilitySet granted;
  std::shared_ptr<VeskServices> services;
  std::function<void()> repaint;
  std::shared_ptr<const VeskClock> clock;
  std::optional<std::vector<uint8_t>> initial_data;
  float display_scale = 1.0f;
  uint32_t instance_tag = 0;
  std::shared_ptr<std::atomic<uint64_t>> frames_in_flight;
  std::shared_ptr<std::atomic<uint64_t>> notices_in_flight;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::string name;  // "vesk-" and up to 48 slug characters: the name in logs
  bool realtime_enabled = false;

  RunStatus status;
  std::deque<Clock::time_point> stop_history;
  std::optional<GuestVm> guest;
  std::optional<std::string> start_failure;
  std::optional<std::vector<uint8_t>> latest_snapshot;
  Clock::time_point last_snapshot;
  Clock::duration snapshot_interval = std::chrono::seconds(15);

  // Realtime token bucket: 1000 at once, 1000 a second.
  double realtime_capacity = 1000;
  double realtime_tokens = 1000;
  Clock::time_point realtime_last_refill;

  std::optional<Clock::time_point> last_frame;
  uint32_t idle_frames = 0;
  bool visible = true;
  bool focused = true;
  bool active = true;
  bool first_frame = true;

  std::optional<Clock::time_point> restart_at;
  std::optional<Clock::time_point> last_swap;
  std::shared_ptr<const PreparedVesk> pending_swap;
  std::optional<Clock::time_point> last_drop_report;
  std::shared_ptr<const BoundExports> compiled;

  uint64_t dropped_notices = 0;
  uint64_t realtime_dropped = 0;
  bool admitted = false;
  bool gave_up = false;
  bool repaint_needed = false;
  bool full_frame = true;

  // The one way the thread sends an event (the cap on counted events).
  void emit_event(VeskEvent event);
  std::shared_ptr<Waker> waker() const { return channels; }
};

// The guest's life cycle (instance.cpp), used by the pacing steps.
void start_guest(InstanceState& state);
void guest_stopped(InstanceState& state, CallFault fault);

}  // namespace vesk
