// The sampler thread, its wake channel and the snapshot slot.
#include "metrics/sampler.hpp"

#include "base/log.hpp"
#include "metrics/fold.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tolvane::metrics {
namespace {

// Runs the sampling loop on a background thread and passes its results to readers through a locked
// slot. The handle stores a flag first and sends a wake second, so the woken loop sees the new
// value. Each sample is read, folded and published before the repaint is requested, so the repaint
// can find it. The thread shares the channel, flags and slot but not the Sender: the end of the
// last handle closes the channel, and that ends the loop.
const log::Target logger{"tolvane::metrics"};

class ChannelWaiter final : public SamplerWaiter {
public:
  explicit ChannelWaiter(std::shared_ptr<WakeChannel> channel) : channel_(std::move(channel)) {}
  SteadyClock::time_point now() override { return SteadyClock::now(); }
  WakeChannel::Received wait(std::optional<SteadyClock::duration> limit) override { return channel_->receive(limit); }

private:
  std::shared_ptr<WakeChannel> channel_;
};

}  // namespace

void WakeChannel::send() {
  // Full means a wake is already pending, which is all this one would do.
  (void)channel_.try_send(Wake{});
}

void WakeChannel::close() { channel_.close(); }

WakeChannel::Received WakeChannel::receive(std::optional<SteadyClock::duration> limit) {
  std::optional<Wake> wake;
  switch (channel_.receive(wake, {}, limit)) {
    case base::ReceiveStatus::Received: return Received::Message;
    case base::ReceiveStatus::Empty: return Received::Timeout;
    case base::ReceiveStatus::Closed:
    case base::ReceiveStatus::Stopped: break;
  }
  return Received::Closed;
}

// Starts with an empty snapshot, so latest() is not null before the first sample.
SnapshotSlot::SnapshotSlot() : snapshot_(std::make_shared<const MetricsSnapshot>()) {}

void SnapshotSlot::publish(std::shared_ptr<const MetricsSnapshot> snapshot) {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    snapshot_.swap(snapshot);
  }
  // The old snapshot is released here, outside the lock.
}

std::shared_ptr<const MetricsSnapshot> SnapshotSlot::latest() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::uint64_t SnapshotSlot::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Compares, updates and copies under one lock, so `seen` matches the snapshot returned. A caller
// starting from 0 gets null until the first publish.
std::shared_ptr<const MetricsSnapshot> SnapshotSlot::newer_than(std::uint64_t& seen) const {
  std::lock_guard lock(mutex_);
  if (generation_ == seen) return nullptr;
  seen = generation_;
  return snapshot_;
}

void run_sampler_loop(SamplerWaiter& waiter, const SamplerFlags& flags, const Cadence& cadence,
                      const std::function<void(SteadyClock::time_point)>& take_sample) {
  using Received = WakeChannel::Received;
  bool warm = false;
  std::optional<SteadyClock::time_point> last;
  while (true) {
    // Hiding the meters sends no wake, so the loop notices it here once its current pause ends.
    if (!flags.active.load()) {
      if (waiter.wait(std::nullopt) == Received::Closed) return;
      // The short settle pause is due again after a hidden spell, because the next CPU figure
      // averages over the whole time asleep.
      warm = false;
      continue;
    }
    if (last) {
      bool woken = false;
      while (true) {
        // With the default gap of 250 ms, a wake 100 ms after a sample leaves 150 ms to wait here.
        // The clock is read again after a time-out in case the wait ended early; a further wake
        // goes back to check `active`.
        auto since = waiter.now() - *last;
        if (since >= cadence.min_gap) break;
        Received got = waiter.wait(cadence.min_gap - since);
        if (got == Received::Closed) return;
        if (got == Received::Message) {
          woken = true;
          break;
        }
      }
      if (woken) continue;
    }
    auto now = waiter.now();
    take_sample(now);
    last = now;
    auto pause = !warm ? cadence.settle : flags.focused.load() ? cadence.focused : cadence.unfocused;
    if (waiter.wait(pause) == Received::Closed) return;
    warm = true;
  }
}

MetricsHandle::MetricsHandle()
    : sender_(std::make_shared<Sender>()),
      flags_(std::make_shared<SamplerFlags>()),
      slot_(std::make_shared<SnapshotSlot>()) {}

void MetricsHandle::set_active(bool active) {
  // exchange returns the old value, so setting true twice wakes the thread once.
  if (!flags_->active.exchange(active) && active) sender_->channel->send();
}

void MetricsHandle::set_focused(bool focused) {
  if (!flags_->focused.exchange(focused) && focused) sender_->channel->send();
}

MetricsHandle start_metrics_sampler(std::function<void()> repaint, std::function<SysfsSampler()> make_reader,
                                    Cadence cadence) {
  MetricsHandle handle;
  try {
    std::thread thread([channel = handle.sender_->channel, flags = handle.flags_, slot = handle.slot_,
                        repaint = std::move(repaint), make_reader = std::move(make_reader), cadence] {
      // Linux allows 15 characters in a thread name, which this one fills exactly.
      pthread_setname_np(pthread_self(), "metrics-sampler");
      ChannelWaiter waiter(channel);
      std::optional<SysfsSampler> reader;
      MetricsFolder folder;
      run_sampler_loop(waiter, *flags, cadence, [&](SteadyClock::time_point now) {
        if (!reader) reader.emplace(make_reader());
        MetricsReading reading = reader->sample(now);
        slot->publish(folder.fold(reading, now));
        if (repaint) repaint();
      });
    });
    // The thread ends by itself once the handle is dropped; nothing joins it.
    thread.detach();
  } catch (const std::system_error& error) {
    logger.warn("metrics :: could not start the sampler: {}", error.what());
  }
  return handle;
}

}  // namespace tolvane::metrics
