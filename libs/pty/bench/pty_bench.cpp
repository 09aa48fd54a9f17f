// Throughput of a program's output through the pseudo-terminal, the reader
// thread and the bounded queue, drained as fast as the consumer can: the
// ceiling the output pump works under.
#include "pty/session.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

void BM_OutputThroughput(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  for (auto _ : state) {
    pty::Command command{"head", {"-c", std::to_string(bytes), "/dev/zero"}, {}, std::nullopt};
    auto session = pty::Session::spawn(command, {});
    if (!session) {
      state.SkipWithError(session.error().message.c_str());
      return;
    }
    std::size_t got = 0;
    while (!(*session)->ended()) {
      if (auto chunk = (*session)->try_receive()) got += chunk->size();
      else std::this_thread::yield();
    }
    total += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_OutputThroughput)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
