// The sampler thread's cadence on a scripted clock, and the real thread on
// a fixture tree: asleep while hidden, sampling once shown, gone once the
// application drops its handle.
#include "metrics/sampler.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tolvane::metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock that jumps to the end of each wait or to the next scripted event.
class ScriptedWaiter final : public SamplerWaiter {
public:
  // Events must be listed in ascending order of `at`, since `next_` walks the list once and never
  // looks back. A script for a shown sampler needs a closing event, or its limited waits go on
  // timing out.
  struct Event {
    // Counted from `start`, not from the event before.
    SteadyClock::duration at;
    std::function<void()> change;  // flag changes made together with the wake
    bool close = false;
  };
  ScriptedWaiter(std::vector<Event> events) : events_(std::move(events)) {}

  SteadyClock::time_point now() override { return start + elapsed_; }
  WakeChannel::Received wait(std::optional<SteadyClock::duration> limit) override {
    // Once the script has run out, an unlimited wait would sleep for ever, so it reports Closed
    // and ends the loop.
    if (next_ == events_.size()) {
      if (!limit) return WakeChannel::Received::Closed;
      elapsed_ += *limit;
      return WakeChannel::Received::Timeout;
    }
    const Event& e = events_[next_];
    // The comparison is strict, so an event due exactly when the wait ends wins over the timeout.
    if (limit && elapsed_ + *limit < e.at) {
      elapsed_ += *limit;
      return WakeChannel::Received::Timeout;
    }
    // An event whose time has already passed fires at once without turning the clock back.
    elapsed_ = std::max(elapsed_, e.at);
    ++next_;
    if (e.change) e.change();
    return e.close ? WakeChannel::Received::Closed : WakeChannel::Received::Message;
  }

  const SteadyClock::time_point start = SteadyClock::now();

private:
  std::vector<Event> events_;
  std::size_t next_ = 0;
  SteadyClock::duration elapsed_{};
};

// Runs the loop on the calling thread until the waiter reports Closed. Times are seconds from
// `start`, rounded to milliseconds so they compare equal to literals such as 2.3.
std::vector<double> sample_times(ScriptedWaiter& waiter, SamplerFlags& flags) {
  std::vector<double> times;
  run_sampler_loop(waiter, flags, Cadence{}, [&](SteadyClock::time_point now) {
    times.push_back(std::round(std::chrono::duration<double>(now - waiter.start).count() * 1000.0) / 1000.0);
  });
  return times;
}

TEST(SamplerCadence, HiddenFromStartUpNeverSamples) {
  SamplerFlags flags;
  ScriptedWaiter waiter({{100s, {}, true}});
  EXPECT_TRUE(sample_times(waiter, flags).empty());
}

TEST(SamplerCadence, ShownSamplesAtOnceThenAfterTheSettleDelayThenEverySecond) {
  SamplerFlags flags;
  // After 5.3 the next sample would be due at 6.3, past the close at 6.
  ScriptedWaiter waiter({{2s, [&] { flags.active = true; }}, {6s, {}, true}});
  EXPECT_EQ(sample_times(waiter, flags), (std::vector<double>{2.0, 2.3, 3.3, 4.3, 5.3}));
}

TEST(SamplerCadence, UnfocusedSamplesEveryFourSeconds) {
  SamplerFlags flags;
  flags.active = true;
  flags.focused = false;
  // The settle delay stays 0.3 s without focus; the four-second steps begin after it, and 16.3
  // lies past the close.
  ScriptedWaiter waiter({{13s, {}, true}});
  EXPECT_EQ(sample_times(waiter, flags), (std::vector<double>{0.0, 0.3, 4.3, 8.3, 12.3}));
}

TEST(SamplerCadence, WakesInQuickSuccessionKeepSamplesAQuarterSecondApart) {
  SamplerFlags flags;
  flags.active = true;
  // The wakes at 50 and 100 ms bring the second sample forward from 0.3 to 0.25 but no closer. The
  // one after would be due at 1.25, past the close.
  ScriptedWaiter waiter({{50ms, {}}, {100ms, {}}, {1s, {}, true}});
  EXPECT_EQ(sample_times(waiter, flags), (std::vector<double>{0.0, 0.25}));
}

TEST(SamplerCadence, HidingTakesEffectAfterTheCurrentWaitAndShowingSettlesAgain) {
  SamplerFlags flags;
  flags.active = true;
  ScriptedWaiter waiter({{1500ms, [&] { flags.active = false; }},
                         {10s, [&] { flags.active = true; }},
                         {11500ms, {}, true}});
  // 0, 0.3, 1.3; the hide at 1.5 wakes the wait, which ends the round; the
  // show at 10 samples at once, then 0.3 later, then every second.
  EXPECT_EQ(sample_times(waiter, flags), (std::vector<double>{0.0, 0.3, 1.3, 10.0, 10.3, 11.3}));
}

TEST(SamplerCadence, FocusRegainedCutsTheLongWaitShort) {
  SamplerFlags flags;
  flags.active = true;
  flags.focused = false;
  // Without the wake the third sample would come at 4.3. The one due at 4.0 ties with the close,
  // and the event wins.
  ScriptedWaiter waiter({{2s, [&] { flags.focused = true; }}, {4s, {}, true}});
  EXPECT_EQ(sample_times(waiter, flags), (std::vector<double>{0.0, 0.3, 2.0, 3.0}));
}

// Linux lists each thread of the process here, and `comm` ends in a newline. The name has 15
// characters, the longest the kernel keeps.
bool sampler_thread_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (testkit::read_file(task.path() / "comm") == "metrics-sampler\n") return true;
  return false;
}

template <typename F>
bool eventually(F&& condition) {
  auto until = SteadyClock::now() + 20s;
  while (SteadyClock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

TEST(SamplerThread, SleepsWhileHiddenSamplesWhenShownAndEndsWithItsHandle) {
  const char* source = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  fs::path root = source ? fs::path(source) / "src/metrics/tests/data/root"
                         : fs::path(__FILE__).parent_path() / "data" / "root";
  auto repaints = std::make_shared<std::atomic<int>>(0);
  // Watches the counter without owning it, so its expiry shows that the repaint callback has been
  // destroyed.
  std::weak_ptr<std::atomic<int>> alive = repaints;
  std::optional<MetricsHandle> handle = start_metrics_sampler(
      [repaints] { ++*repaints; },
      [root] {
        SysfsSources s;
        s.root = root;
        return SysfsSampler(s);
      });
  // The callback must be the sole owner from here on; with this reference kept, `alive` could
  // never expire.
  repaints.reset();
  ASSERT_TRUE(eventually(sampler_thread_running));
  // Before the first sample there is already a snapshot to read, with a count of zero.
  EXPECT_EQ(handle->latest()->samples, 0u);
  EXPECT_EQ(handle->slot().generation(), 0u);

  handle->set_active(true);
  ASSERT_TRUE(eventually([&] { return handle->latest()->samples >= 2; }));
  auto snapshot = handle->latest();
  EXPECT_TRUE(snapshot->memory);
  EXPECT_FALSE(snapshot->disks.empty());
  EXPECT_GE(alive.lock()->load(), 2);

  // `newer_than` moves `seen` up to the generation it hands out, so two published samples leave it
  // at 2 or more.
  std::uint64_t seen = 0;
  EXPECT_NE(handle->slot().newer_than(seen), nullptr);
  EXPECT_GE(seen, 2u);

  handle->set_active(false);
  handle.reset();
  EXPECT_TRUE(eventually([&] { return alive.expired(); })) << "the thread kept running";
  EXPECT_FALSE(sampler_thread_running());
}

}  // namespace
}  // namespace tolvane::metrics
