// A benchmark: the "Loaded files" text of a full record, 32 files of 16 KiB
// each (more than the record's byte cap lets it hold, so the figure bounds
// every record it can hold), as each turn's context renders it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "daemon/loaded_files.hpp"

namespace {

using namespace tolvane::daemon;

void BM_RenderFullRecord(benchmark::State& state) {
  LoadedFiles loaded;
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < loaded_files_most_entries; ++i) {
    const std::string path = fmt::format("/home/user/work/project/src/module_{:02}/file_{:02}.cpp", i % 7, i);
    std::string content;
    while (content.size() < loaded_file_clip_bytes)
      content += fmt::format("line {} of {}: some code here;\n", content.size(), path);
    content.resize(loaded_file_clip_bytes);
    const std::size_t bytes = content.size();
    loaded.files.emplace(path, LoadedFile{path, std::move(content), now, std::nullopt, bytes});
  }
  std::size_t rendered = 0;
  for (auto _ : state) {
    std::string text = loaded_files_text(loaded);
    rendered = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rendered));
}
BENCHMARK(BM_RenderFullRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
