// Benchmarks of the trigger observer. Throughput: terminal reports through
// the real thread while the main loop takes nothing (stuck in a long brain
// call), so every trigger after the first of its kind is coalesced. Idle:
// how often an observer with nothing to do wakes, over a simulated day of
// its own schedule, and over 31 real seconds the real observer and file
// watcher threads (their voluntary context switches).
#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "daemon/observer.hpp"
#include "daemon/watcher.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tolvane::daemon;

ObserverSetup setup_over(std::shared_ptr<base::Channel<CompanionCommand>> commands,
                         std::shared_ptr<base::Channel<DaemonEvent>> events) {
  return ObserverSetup{.commands = std::move(commands),
                       .events = std::move(events),
                       .heartbeat_interval = 20min,
                       .last_brain_call = {},
                       .ambient = true,
                       .post_system_line = {},
                       .clock = {},
                       .uniform = {}};
}

// A terminal building something: mostly plain lines, every tenth an error,
// now and then a large chunk and a typed command.
std::vector<CompanionCommand> reports(std::size_t count) {
  const std::string plain = "   Compiling tolvane-daemon v0.15.1 (/home/oskren/src/tolvane/src/daemon) [======>   ] 61%";
  const std::string failing = "error[E0308]: mismatched types in src/daemon/observer.cpp:120:5 — expected u32, found u64";
  std::vector<CompanionCommand> out;
  out.reserve(count);
  // The tests overlap and the first one wins. Report 0 is typed input, 10 is a 120-byte error, 13
  // a 65536-byte plain chunk and 130 a large chunk that is also an error; 970 divides by both 97
  // and 10 and comes out as typed input.
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 97 == 0) out.push_back(Activity{InputReport{.text = "cargo build --release", .pasted = false}});
    else out.push_back(Activity{OutputReport{.bytes = i % 13 == 0 ? 65536u : 120u, .preview = i % 10 == 0 ? failing : plain}});
  }
  return out;
}

void BM_ReportsWithTheLoopBusy(benchmark::State& state) {
  const auto batch = reports(static_cast<std::size_t>(state.range(0)));
  std::size_t waiting = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto commands = std::make_shared<base::Channel<CompanionCommand>>(daemon_channel_capacity);
    auto events = std::make_shared<base::Channel<DaemonEvent>>(daemon_channel_capacity);
    std::vector<CompanionCommand> copy = batch;
    auto started = start_trigger_observer(setup_over(commands, events));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    state.ResumeTiming();
    for (CompanionCommand& command : copy) commands->send(std::move(command));
    // Sent after the whole batch, so the observer meets it last and the join below returns only
    // once the reports have been worked through. Without the join the timing would cover little
    // more than the sending.
    commands->send(Shutdown{});
    started->join();
    state.PauseTiming();
    // Nothing receives from this channel, and the joined thread can add no more, so its size is
    // the number of events still waiting for the busy loop.
    waiting = events->size();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["waiting_in_loop"] = static_cast<double>(waiting);
}
BENCHMARK(BM_ReportsWithTheLoopBusy)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The observer's own schedule with nobody at the keyboard: a day of wakes.
void BM_IdleScheduleOverADay(benchmark::State& state) {
  double wakes = 0;
  double shortest_gap_s = 0;
  for (auto _ : state) {
    auto commands = std::make_shared<base::Channel<CompanionCommand>>(4);
    auto events = std::make_shared<base::Channel<DaemonEvent>>(4);
    // A made-up instant rather than the clock's: the observer is driven by the times passed to it,
    // so a day goes by without sleeping.
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    TriggerObserver observer(setup_over(commands, events), start);
    // One failure after some typing, then silence: the check runs once.
    observer.handle(Activity{InputReport{.text = "make", .pasted = false}}, start + 1s);
    observer.handle(Activity{OutputReport{.bytes = 10, .preview = "make: *** Error 2"}}, start + 2s);
    auto previous = start;
    // Starts at the full day, so an observer with no wake at all reports 24 h and passes the check
    // below. The first gap runs from `start`, not from the failure two seconds later.
    std::chrono::steady_clock::duration shortest = 24h;
    int count = 0;
    // Each wake has to move the next due time on or end the schedule; a due time that stayed put
    // would keep this loop running. A wake at exactly 24 h still counts.
    while (auto due = observer.next_wake()) {
      if (*due > start + 24h) break;
      shortest = std::min(shortest, *due - previous);
      previous = *due;
      observer.wake(*due);
      ++count;
    }
    wakes = count;
    shortest_gap_s = std::chrono::duration<double>(shortest).count();
  }
  state.counters["wakes_per_day"] = wakes;
  state.counters["shortest_gap_s"] = shortest_gap_s;
  if (shortest_gap_s < 30) state.SkipWithError("an idle observer woke twice within 30 s");
}
BENCHMARK(BM_IdleScheduleOverADay)->Iterations(1);

// The kernel's count of the named thread's voluntary context switches.
std::optional<long> voluntary_switches(std::string_view thread_name) {
  // Linux lists each thread of the process as a folder here, with its name in `comm`. The kernel
  // keeps at most 15 characters of a name, which `daemon-observer` fills exactly, so a longer name
  // would not match.
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::optional<long> found;
  while (dirent* entry = ::readdir(tasks)) {
    const std::string folder = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(folder + "/comm"), comm);
    if (comm != thread_name) continue;
    std::ifstream status(folder + "/status");
    // The prefix test leaves out the `nonvoluntary_ctxt_switches:` line. The prefix is 24
    // characters long, so `substr(24)` starts at the white space before the number, which `stol`
    // skips.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) found = std::stol(line.substr(24));
  }
  ::closedir(tasks);
  return found;
}

void BM_IdleThreadWakes(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  double wakes = 0;
  double watcher_wakes = 0;
  for (auto _ : state) {
    auto commands = std::make_shared<base::Channel<CompanionCommand>>(4);
    auto events = std::make_shared<base::Channel<DaemonEvent>>(4);
    auto started = start_trigger_observer(setup_over(commands, events));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    // The file watcher over a quiet folder beside it.
    char folder[] = "/tmp/observer-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
      state.SkipWithError("no temporary folder");
      return;
    }
    tolvane::daemon::DaemonConfig config;
    config.watch_tiles = false;
    config.watch_paths = {folder};
    auto watcher = CompanionWatcher::start(config, nullptr, nullptr, [](FileChanges) {});
    std::optional<long> before, watcher_before;
    // The new threads may not have started or taken their names yet, so this tries for up to 100
    // rounds of 10 ms, about a second. Both counts come from the same last round, which leaves
    // earlier start-up switches out of the result.
    for (int i = 0; i < 100 && (!before || !watcher_before); ++i) {
      std::this_thread::sleep_for(10ms);
      before = voluntary_switches("daemon-observer");
      watcher_before = voluntary_switches("daemon-watcher");
    }
    std::this_thread::sleep_for(seconds);
    // Read before the shutdown below: a thread that has ended has no folder left to read, and
    // stopping it could add switches of its own.
    const auto after = voluntary_switches("daemon-observer");
    const auto watcher_after = voluntary_switches("daemon-watcher");
    commands->send(Shutdown{});
    started->join();
    watcher.reset();
    ::rmdir(folder);
    if (!before || !after || !watcher_before || !watcher_after) {
      state.SkipWithError("a companion thread was not found");
      return;
    }
    wakes = static_cast<double>(*after - *before);
    watcher_wakes = static_cast<double>(*watcher_after - *watcher_before);
  }
  state.counters["observer_wakes"] = wakes;
  state.counters["watcher_wakes"] = watcher_wakes;
  state.counters["seconds"] = static_cast<double>(seconds.count());
  // Both threads share one allowance, with one wake-up to spare. For 31 seconds the limit is 61:
  // two wake-ups give 60 and pass, three give 90 and fail.
  if ((wakes + watcher_wakes) * 30 > static_cast<double>(seconds.count()) + 30)
    state.SkipWithError("an idle companion thread woke more than once per 30 s");
}
BENCHMARK(BM_IdleThreadWakes)->Arg(31)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// Written out in place of `BENCHMARK_MAIN` so that logging is off before a benchmark starts a
// thread.
int main(int argc, char** argv) {
  tolvane::log::install_for_tests({.filter = "off", .to_stderr = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
}
