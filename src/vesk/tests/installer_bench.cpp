// The built-in installer on an unchanged start (it only reads and
// compares) and on a first start (it writes every file), and a key-value
// store save of a few hundred entries.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "testkit/testkit.hpp"
#include "vesk/bundled.hpp"
#include "vesk/kv_store.hpp"

namespace {
namespace fs = std::filesystem;

void installer_unchanged(benchmark::State& state) {
  testkit::TempDir dir;
  const fs::path bundled = dir / "bundled";
  if (!tolvane::install_builtin_vesks(bundled)) state.SkipWithError("first install failed");
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::install_builtin_vesks(bundled));
}
BENCHMARK(installer_unchanged)->Unit(benchmark::kMillisecond);

void installer_first_start(benchmark::State& state) {
  testkit::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "bundled");
    state.ResumeTiming();
    benchmark::DoNotOptimize(tolvane::install_builtin_vesks(dir / "bundled"));
  }
}
BENCHMARK(installer_first_start)->Unit(benchmark::kMillisecond);

void kv_save_300_entries(benchmark::State& state) {
  testkit::TempDir dir;
  auto store = std::make_shared<tolvane::KvStore>(dir / "kv.json");
  for (int i = 0; i < 300; ++i) store->entries["item:" + std::to_string(i)] = std::string(200, 'x');
  for (auto _ : state) {
    store->revision++;
    benchmark::DoNotOptimize(tolvane::save_json_file_safely(*store));
  }
}
BENCHMARK(kv_save_300_entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
