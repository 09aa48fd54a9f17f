// What loading a saved module costs next to compiling it, over the modules
// named on the command line, on an engine with the settings users run
// (fuel, epoch deadlines, NaN canonicalisation). For each module: the
// size of the saved form and the best of several timings of compiling,
// saving and loading, in processor time; with --native, on an engine that
// compiles everything first, in wall-clock time (the machine code is made
// in helper processes), with how many functions each way made native.
#include <wasm/wasm.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The thread's own processor time: on a shared, loaded machine it moves
// far less with the neighbours than the wall clock does.
double thread_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wall_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool native = false;

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    double t0 = native ? wall_ms() : thread_ms();
    f();
    best = std::min(best, (native ? wall_ms() : thread_ms()) - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wasm_load_bench [--native] [--runs N] FILE.wasm...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) native = native || std::string(argv[i]) == "--native";
  wasm::Engine engine(wasm::Config{.stack_bytes = 524288,
                                   .canonicalize_nans = true,
                                   .fuel = true,
                                   .epoch = true,
                                   .tiering = native ? wasm::Tiering::compile_all : wasm::Tiering::interpreter_only});
  int runs = 5;
  std::printf("%-44s %9s %9s %10s %9s %9s %7s\n", "module", "bytes", "saved", "compile", "save", "load", "ratio");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (arg == "--native") continue;
    std::ifstream in(arg, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    auto module = wasm::Module::compile(engine, bytes);
    if (!module) {
      std::printf("%-44s does not compile: %s\n", arg.c_str(), module.error().message.c_str());
      continue;
    }
    std::vector<uint8_t> saved = module->serialize();
    double compile = best_ms(runs, [&] { (void)wasm::Module::compile(engine, bytes); });
    double save = best_ms(runs, [&] { (void)module->serialize(); });
    bool loaded_ok = true;
    size_t loaded_native = 0;
    double load = best_ms(runs, [&] {
      auto loaded = wasm::Module::deserialize(engine, saved);
      loaded_ok = loaded_ok && loaded.has_value();
      if (loaded) loaded_native = loaded->native_functions();
    });
    std::string name = arg.substr(arg.find_last_of('/') + 1);
    std::printf("%-44s %9zu %9zu %8.2fms %7.2fms %7.2fms %6.1fx%s\n", name.c_str(), bytes.size(), saved.size(), compile,
                save, load, compile / load, loaded_ok ? "" : "  (load failed)");
    if (native)
      std::printf("%-44s native functions: %zu compiled, %zu loaded\n", "", module->native_functions(), loaded_native);
  }
  return 0;
}
