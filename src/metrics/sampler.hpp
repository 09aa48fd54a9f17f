// The meters' background thread "metrics-sampler": it samples only while
// the meters are shown (every second with the window focused, every four
// seconds without), publishes each result as one immutable snapshot and
// asks the window to repaint; while the meters are hidden it sleeps on its
// wake channel and costs nothing.
#pragma once

#include "metrics/snapshot.hpp"
#include "metrics/sysfs.hpp"

#include <base/channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvane::metrics {

// The wake channel: empty messages on the one bounded channel with room
// for one, as a pending wake already covers any sent after it (a burst of
// wakes costs one cycle). The UI thread sends without waiting. Closed when
// the application drops its handle.
class WakeChannel {
public:
  enum class Received { Message, Timeout, Closed };

  void send();
  void close();
  // Waits for a message or the time-out; no limit waits without waking
  // up until something arrives.
  Received receive(std::optional<SteadyClock::duration> limit);

private:
  struct Wake {};
  static constexpr std::size_t capacity = 1;
  base::Channel<Wake> channel_{capacity};
};

// Shared between the UI thread (writer) and the sampler (reader).
struct SamplerFlags {
  std::atomic<bool> active{false};  // the meters are shown
  std::atomic<bool> focused{true};  // the window has or may have focus
};

// The published snapshot and a generation counter bumped on each
// publication; the lock is held only for a pointer copy or swap.
class SnapshotSlot {
public:
  SnapshotSlot();
  void publish(std::shared_ptr<const MetricsSnapshot> snapshot);
  std::shared_ptr<const MetricsSnapshot> latest() const;
  std::uint64_t generation() const;
  // The snapshot only when the generation moved past `seen`; updates `seen`.
  std::shared_ptr<const MetricsSnapshot> newer_than(std::uint64_t& seen) const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const MetricsSnapshot> snapshot_;
  std::uint64_t generation_ = 0;
};

struct Cadence {
  SteadyClock::duration focused = std::chrono::seconds(1);
  SteadyClock::duration unfocused = std::chrono::seconds(4);
  SteadyClock::duration settle = std::chrono::milliseconds(300);  // the first CPU figures need two samples
  SteadyClock::duration min_gap = std::chrono::milliseconds(250);
};

// What the loop waits on and asks the time of: the wake channel and the
// steady clock in the program, a scripted clock in tests.
class SamplerWaiter {
public:
  virtual ~SamplerWaiter() = default;
  virtual SteadyClock::time_point now() = 0;
  virtual WakeChannel::Received wait(std::optional<SteadyClock::duration> limit) = 0;
};

// The thread's cadence: blocks while inactive, then samples at once, after
// the settle delay, then every focused or unfocused period; a wake cuts a
// wait short but two samples are never closer than the minimum gap.
// Returns when the channel closes.
void run_sampler_loop(SamplerWaiter& waiter, const SamplerFlags& flags, const Cadence& cadence,
                      const std::function<void(SteadyClock::time_point)>& take_sample);

// The application's handle on the sampler; copies share one thread, which
// ends once the last copy is gone.
class MetricsHandle {
public:
  MetricsHandle();

  // Stores the flag; a change from false to true wakes the thread.
  void set_active(bool active);
  void set_focused(bool focused);

  std::shared_ptr<const MetricsSnapshot> latest() const { return slot_->latest(); }
  const SnapshotSlot& slot() const { return *slot_; }

private:
  friend MetricsHandle start_metrics_sampler(std::function<void()>, std::function<SysfsSampler()>, Cadence);
  struct Sender {
    std::shared_ptr<WakeChannel> channel = std::make_shared<WakeChannel>();
    ~Sender() { channel->close(); }
  };
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<SamplerFlags> flags_;
  std::shared_ptr<SnapshotSlot> slot_;
};

// Spawns "metrics-sampler". The reader is built on the thread at its
// first sample. If the thread cannot be spawned a warning is logged and
// the handle's snapshot stays the initial one.
MetricsHandle start_metrics_sampler(std::function<void()> repaint,
                                    std::function<SysfsSampler()> make_reader = [] { return SysfsSampler(system_sources()); },
                                    Cadence cadence = {});

}  // namespace tolvane::metrics
