// A benchmark: reading back a schedule.jsonl of a million lines at start,
// about a month of a five-second repetition (each fire adds a "fired" and
// an "add" line): half the lines add a repeating reminder, half retire the
// entry added before them, so one entry is left pending.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/log.hpp"
#include "daemon/schedule.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::daemon;

constexpr int line_count = 1'000'000;

fs::path make_log() {
  const fs::path folder = fs::temp_directory_path() / ("schedule_load_bench." + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream out(folder / "schedule.jsonl", std::ios::trunc);
  UtcTime at = *parse_rfc3339("2026-05-04T10:00:00Z");
  for (int i = 0; i < line_count / 2; ++i) {
    ScheduleEntry entry = schedule_entry_new(at, "hydrate", ScheduleKind{ScheduleKind::Reminder{"drink some water"}},
                                             Recurrence{5, std::nullopt, std::nullopt}, false, at);
    out << log_entry_line(LogEntry{LogEntry::Add{entry}}) << '\n';
    if (i + 1 < line_count / 2) out << log_entry_line(LogEntry{LogEntry::Fired{entry.id, at}}) << '\n';
    at += std::chrono::seconds(5);
  }
  out << "\n";
  return folder;
}

void BM_ScheduleLoadMillionLines(benchmark::State& state) {
  log::install_for_tests({.filter = "off", .to_stderr = false});
  const fs::path folder = make_log();
  for (auto _ : state) {
    auto store = schedule_load(folder);
    if (!store || store->pending.size() != 1) state.SkipWithError("the log did not read back");
    benchmark::DoNotOptimize(store);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_ScheduleLoadMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
