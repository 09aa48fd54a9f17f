// SHA-256 throughput of each block routine over buffers of several sizes.
// Run: <build>/libs/base/bench/sha256_bench (a benchmark, not a test).
#include "base/sha256.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

void Sha256(benchmark::State& state, base::Sha256Kernel kernel) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  if (kernel == base::Sha256Kernel::cpu && !base::sha256_cpu_available()) {
    state.SkipWithError("this CPU has no SHA instructions");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256_with(kernel, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(Sha256, portable, base::Sha256Kernel::portable)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(Sha256, cpu, base::Sha256Kernel::cpu)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
