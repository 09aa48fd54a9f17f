// Costs of the vesk runtime's hot paths, under the settings users run
// (fuel, epoch deadlines and NaN canonicalisation on): a host import's
// round trip, arming and disarming a guest call with eight threads at once,
// and the three ways to a compiled module of 1 MB (compile, sealed file,
// memory table).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cache_file.hpp"
#include "vesk/bundle.hpp"
#include "vesk/engine.hpp"
#include "vm.hpp"

namespace {
namespace fs = std::filesystem;

// The first call makes the folder and later calls return the same one. Initialising a static local
// is thread-safe, which matters because benchmark threads reach this through boot().
fs::path scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// Turns module text into wasm bytes by way of two files named after `name`. Callers running at the
// same time need different names, or they would overwrite each other's files.
std::vector<uint8_t> assemble(const std::string& text, const std::string& name) {
  fs::path wat = scratch() / (name + ".wat");
  fs::path wasm = scratch() / (name + ".wasm");
  // The temporary stream closes at the end of this statement, so the text is on file before
  // wat2wasm opens it.
  std::ofstream(wat) << text;
  std::string command = "wat2wasm " + wat.string() + " -o " + wasm.string();
  if (std::system(command.c_str()) != 0) std::abort();
  std::ifstream in(wasm, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Takes module text all the way to a guest ready for call_guest(): assemble, compile, bind the
// exports, then create it with its host state. The limits come before the host state, which takes
// its memory size from them.
vesk::GuestVm boot(const std::string& text, const std::string& name) {
  auto module = vesk::compile_cached(vesk::EngineKind::Main, std::nullopt, assemble(text, name));
  auto bound = vesk::bind_exports(vesk::EngineKind::Main, *module);
  if (!bound) std::abort();
  vesk::CallLimits limits = vesk::derive_call_limits(std::nullopt, vesk::EngineKind::Main);
  auto host = vesk::new_host_state(vesk::HostStateInputs{.granted = {vesk::VeskCapability::Canvas},
                                                         .clock = std::make_shared<const vesk::VeskClock>(),
                                                         .memory_bytes = limits.memory_bytes});
  auto vm = vesk::create_guest(std::make_shared<const vesk::BoundExports>(std::move(*bound)), std::move(host), limits);
  if (!vm) std::abort();
  return std::move(*vm);
}

// oa_key(n, _) calls fill_rect n times; oa_resize does nothing.
const std::string guest = R"(
(module
  (import "host" "fill_rect" (func $fill (param f32 f32 f32 f32)))
  (memory (export "memory") 1)
  (func (export "oa_key") (param $n i32) (param i32)
    (loop $l
      f32.const 0 f32.const 0 f32.const 1 f32.const 1 call $fill
      local.get $n i32.const 1 i32.sub local.tee $n
      br_if $l))
  (func (export "oa_resize") (param i32 i32)))
)";

void ImportRoundTrip(benchmark::State& state) {
  vesk::GuestVm vm = boot(guest, "imports");
  // The guest subtracts before it tests, so n must be at least 1: 10000 gives 10000 imports, but 0
  // would wrap round and loop 2^32 times.
  const double args[2] = {10000, 0};
  for (auto _ : state) {
    auto r = vesk::call_guest(vm, vesk::VeskExport::OaKey, args);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  // Rate and invert together give seconds per import: 100 rounds in 0.05 s are 1,000,000 imports,
  // so 5e-8, which the console prints with a nano suffix.
  state.counters["ns_per_import"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ImportRoundTrip)->Unit(benchmark::kMillisecond);

void CallArmAndDisarm(benchmark::State& state) {
  // Each thread boots its own guest before timing starts; the thread index keeps the file names
  // apart, "calls0" to "calls7".
  vesk::GuestVm vm = boot(guest, "calls" + std::to_string(state.thread_index()));
  const double args[2] = {0, 0};
  for (auto _ : state) {
    auto r = vesk::call_guest(vm, vesk::VeskExport::OaResize, args);
    benchmark::DoNotOptimize(r);
  }
}
// Wall-clock time is what shows threads holding each other up, since time spent waiting uses no
// CPU.
BENCHMARK(CallArmAndDisarm)->Threads(1)->Threads(8)->UseRealTime();

// A module of about 1 MB of code: many small functions.
const std::vector<uint8_t>& megabyte_module() {
  static const std::vector<uint8_t> bytes = [] {
    std::ostringstream text;
    text << "(module (memory (export \"memory\") 1)\n";
    // The constants start at f * 31 and run for 20, so function 0 uses 0 to 19 and function 1 uses
    // 31 to 50: no two bodies are the same.
    for (int f = 0; f < 9000; ++f) {
      text << "(func (param i32) (result i32) local.get 0";
      for (int i = 0; i < 20; ++i) text << " i32.const " << (f * 31 + i) << " i32.add i32.const 7 i32.xor";
      text << ")\n";
    }
    text << ")";
    return assemble(text.str(), "megabyte");
  }();
  return bytes;
}

void CompileCold(benchmark::State& state) {
  const auto& bytes = megabyte_module();
  for (auto _ : state) {
    // Without this, rounds after the first could be answered from memory. It runs inside the timed
    // loop, so its cost is counted too.
    vesk::detail::forget_compiled_modules();
    auto m = vesk::compile_cached(vesk::EngineKind::Main, std::nullopt, bytes);
    if (!m) state.SkipWithError(m.error().c_str());
  }
  state.counters["module_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(CompileCold)->Unit(benchmark::kMillisecond);

void LoadFromDisk(benchmark::State& state) {
  const auto& bytes = megabyte_module();
  const fs::path folder = scratch() / "cache";
  // Empties the memory table first, so that an earlier benchmark's module can't answer the priming
  // call below, which is there to fill the folder.
  vesk::detail::forget_compiled_modules();
  (void)vesk::compile_cached(vesk::EngineKind::Main, folder, bytes);
  for (auto _ : state) {
    vesk::detail::forget_compiled_modules();
    vesk::CacheOutcome outcome{};
    auto m = vesk::compile_cached(vesk::EngineKind::Main, folder, bytes, &outcome);
    // Checks where the module came from, so a silent recompile or a memory hit can't pass for a
    // disk load.
    if (!m || outcome != vesk::CacheOutcome::Disk) state.SkipWithError("not loaded from the disk cache");
  }
}
BENCHMARK(LoadFromDisk)->Unit(benchmark::kMillisecond);

void MemoryHit(benchmark::State& state) {
  const auto& bytes = megabyte_module();
  (void)vesk::compile_cached(vesk::EngineKind::Main, std::nullopt, bytes);
  // The untimed call above has already compiled the module, and nothing is forgotten between
  // rounds, so the loop times repeat lookups.
  for (auto _ : state) {
    auto m = vesk::compile_cached(vesk::EngineKind::Main, std::nullopt, bytes);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(MemoryHit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
