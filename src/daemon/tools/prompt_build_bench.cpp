// A benchmark: building one brain turn's five messages with the companion's
// loaded files full (32 files of 16 KiB each, more than the record's byte
// cap lets it hold, rendered as the turn's context renders them), a
// daemon.md of 200 lines read from disk, eight memories and a long terminal
// tail. The target is 2 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "daemon/brain_prompt.hpp"
#include "daemon/knowledge.hpp"
#include "daemon/loaded_files.hpp"

namespace {

using namespace tolvane::daemon;
namespace fs = std::filesystem;

struct Setup {
  // The process id keeps two runs at once from sharing a folder, which the destructor of the first
  // to end would delete under the other.
  fs::path folder = fs::temp_directory_path() / ("prompt-bench-" + std::to_string(::getpid()));
  std::shared_ptr<std::mutex> persona_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<PersonaState> persona = std::make_shared<PersonaState>();
  std::shared_ptr<KnowledgeShared> memories;
  LoadedFiles loaded;
  TurnContext context;

  Setup() {
    fs::create_directories(folder);
    // Stays open until the constructor returns, when its destructor flushes the last lines; the
    // file is therefore complete before the first turn reads it.
    std::ofstream daemon_md(folder / "daemon.md");
    for (int i = 0; i < 200; ++i) daemon_md << "- [2026-12-19T10:00Z] a reflection line number " << i << "\n";
    persona->daemon_md_path = folder / "daemon.md";
    memories = knowledge_shared_new(folder, "tolvane-memories", std::nullopt);
    for (int i = 0; i < 16; ++i) {
      MemoryRecord memory;
      memory.tags = {"build", "notes"};
      memory.body = "Odrel keeps his notes tidy before a release build, item " + std::to_string(i);
      memories->recent_cache.push_back(memory);
    }
    const auto now = std::chrono::system_clock::now();
    for (std::size_t f = 0; f < loaded_files_most_entries; ++f) {
      const std::string path = "/home/odrel/project/src/file_" + std::to_string(f) + ".rs";
      std::string content;
      while (content.size() < loaded_file_clip_bytes)
        content += "    let value = compute(" + std::to_string(content.size()) + "); // a `tick` here\n";
      // The loop stops at the first line that reaches the clip, so the text can overshoot and is
      // cut here, even in mid-line, to give every file the same size.
      content.resize(loaded_file_clip_bytes);
      // Taken before the move in the next line, after which the size of `content` can't be relied
      // on.
      const std::size_t bytes = content.size();
      loaded.files.emplace(path, LoadedFile{path, std::move(content), now, std::nullopt, bytes});
    }
    for (int i = 0; i < 50; ++i) context.terminal_tail += "cargo: compiling crate " + std::to_string(i) + "\n";
    context.terminal_prefix = context.terminal_tail;
    context.chat_tail = "Odrel: tidy notes.txt\nDaemon: on it";
    context.wall_clock = "Saturday 2026-12-19 10:00:00";
    context.live_schedule = "- 10:30 reminder: stand up";
    context.git_state = "branch: main (2 dirty file(s))";
    context.compaction_summary = "Odrel worked on the build script.";
    context.persona_mutex = persona_mutex;
    context.persona = persona;
    context.memories = memories;
  }
  // The `error_code` overload reports a failed removal instead of throwing, since an exception
  // leaving a destructor would end the program.
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

void BM_TurnRequestWithFullLoadedFiles(benchmark::State& state) {
  Setup setup;
  DaemonConfig settings;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Inside the timed loop because each turn renders the files anew; the setup itself is built
    // once, before timing.
    setup.context.loaded_files = loaded_files_text(setup.loaded);
    auto request = turn_request_build("brain-model", settings, setup.context,
                                      TurnInput{TurnInput::Message{"tidy notes.txt", false}}, "");
    // Reset each round so that the counter shows the size of one request rather than the sum over
    // all iterations.
    bytes = 0;
    for (const auto& message : request.messages) bytes += message.text.size();
    benchmark::DoNotOptimize(request);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TurnRequestWithFullLoadedFiles)->Unit(benchmark::kMillisecond);

}  // namespace

// Takes the place of `BENCHMARK_MAIN` so that logging is switched off first and log output can't
// add to the measured time.
int main(int argc, char** argv) {
  tolvane::log::install_for_tests({.filter = "off", .to_stderr = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
