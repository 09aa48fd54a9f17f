// A benchmark: how often an idle companion loop wakes. With no events,
// nothing scheduled and no reflection due, the loop should sleep through
// each 30-second wait: one wake-up per 30 s at most. It runs the real loop
// on its real wait for a little over a minute and counts its cycles.
#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "daemon/companion.hpp"

#include <atomic>
#include <thread>

namespace {

using namespace tolvane::daemon;

void BM_IdleLoopWakeUps(benchmark::State& state) {
  tolvane::log::install_for_tests({.filter = "off", .to_stderr = false});
  for (auto _ : state) {
    DaemonLoopContext loop;
    loop.events = std::make_shared<base::Channel<DaemonEvent>>(daemon_channel_capacity);
    loop.stop = std::make_shared<std::atomic<bool>>(false);
    loop.chat = std::make_shared<DaemonShared>();
    loop.slots = std::make_shared<DaemonSlots>();
    loop.config.reflect_cadence_min = 60;
    auto cycles = std::make_shared<std::atomic<int>>(0);
    loop.schedule_run = [cycles](DaemonLoopContext&) -> std::optional<Instant> {
      ++*cycles;
      return std::nullopt;
    };
    auto events = loop.events;
    const auto span = std::chrono::seconds(state.range(0));
    std::thread runner([loop = std::move(loop)]() mutable { daemon_loop(std::move(loop)); });
    std::this_thread::sleep_for(span);
    events->close();
    runner.join();
    // The first cycle starts the loop; every later one is a wake-up.
    const double wakeups = std::max(0, cycles->load() - 1);
    state.counters["wakeups"] = wakeups;
    state.counters["wakeups_per_30s"] = wakeups * 30.0 / static_cast<double>(span.count());
  }
}
BENCHMARK(BM_IdleLoopWakeUps)->Arg(61)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
