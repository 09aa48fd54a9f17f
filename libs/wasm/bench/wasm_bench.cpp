// Times the export `run` of each benchmark kernel through the engine's
// public interface: compile, instantiate, one warm-up call, then the best of
// N calls. Prints "name<TAB>seconds<TAB>result" per module so compare.sh can
// line the figures up with other engines running the same files.
//
//   wasm_bench [--repeat N] [--no-warm-up] [--dump] [--fusions-off NAME,...|all]
//              [--native [--saved DIR]|--tiered [--tier-up N]] [kernel.wasm...]
//   (default: every built kernel)
//
// Every kernel runs as plug-ins run: fuel metered, epoch deadlines checked
// and NaNs made canonical. --native compiles every function the native
// tier takes before the first call (the compile time and how many functions
// it made native go to stderr).
// --tiered runs as plug-ins run: each function starts in the interpreter
// and is compiled in the background once hot (the first call's time, the
// warm-up that gets the functions hot, goes to stderr, and so does every
// later call's, with the time since the first call began, to show how soon
// the hot code runs natively); --tier-up N sets
// the calls and loop back-edges that make a function hot.
//
// --saved DIR keeps each module --native compiled in DIR (NAME-HASH.saved;
// the folder is made if missing) and loads it from there in later runs,
// linked as a fresh compile would be: a process's time swings with the
// machine's load by up to half, so a fair figure is the best of many
// processes, and a whole-module compile (minutes for the largest
// programs) in each would make that a night's work. A saved module that
// this build cannot load is compiled again, but one made by another
// build of the code generator with the same conventions loads: give each
// build its own DIR (corpus.sh makes one per run).
//
// --dump prints each module's translated code instead of timing it, for
// the engine's developers looking for the sequences hot loops spend on.
// --fusions-off leaves out the named rows of the translator's fusion table
// (fusions.hpp), to measure what each still gains.
// --no-warm-up leaves the warm-up call out: for counting instructions under
// valgrind, where every call is counted and the warm-up would double the
// time the count of each row takes over a whole corpus.
#include <wasm/wasm.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "fusions.hpp"
#include "module.hpp"
#include "opcodes.hpp"

namespace {

struct Options {
  int repeat = 5;
  bool warm_up = true;
  bool dump = false;
  std::uint64_t fusions_off = 0;
  wasm::Tiering tiering = wasm::Tiering::interpreter_only;
  std::uint32_t tier_up_count = wasm::Config{}.tier_up_count;
  std::filesystem::path saved;  // empty: compile in every run
  std::vector<std::filesystem::path> files;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      options.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-warm-up") {
      options.warm_up = false;
    } else if (arg == "--native") {
      options.tiering = wasm::Tiering::compile_all;
    } else if (arg == "--saved" && i + 1 < argc) {
      options.saved = argv[++i];
    } else if (arg == "--tiered") {
      options.tiering = wasm::Tiering::tiered;
    } else if (arg == "--tier-up" && i + 1 < argc) {
      options.tier_up_count = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--dump") {
      options.dump = true;
    } else if (arg == "--fusions-off" && i + 1 < argc) {
      std::string_view names = argv[++i];
      while (!names.empty()) {
        const std::string_view name = names.substr(0, names.find(','));
        names.remove_prefix(std::min(names.size(), name.size() + 1));
        if (name == "all") {
          options.fusions_off = ~std::uint64_t{0};
          continue;
        }
        const auto row = std::find_if(std::begin(wasm::detail::fusion_table), std::end(wasm::detail::fusion_table),
                                      [&](const auto& r) { return r.name == name; });
        if (row == std::end(wasm::detail::fusion_table)) {
          std::fprintf(stderr, "wasm_bench: no fusion named %.*s\n", static_cast<int>(name.size()), name.data());
          return false;
        }
        options.fusions_off |= std::uint64_t{1} << static_cast<unsigned>(row->fusion);
      }
    } else if (arg.starts_with("-")) {
      return false;
    } else {
      options.files.emplace_back(arg);
    }
  }
  if (!options.saved.empty() && options.tiering != wasm::Tiering::compile_all) return false;
  if (options.files.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_WASM_KERNEL_DIR)) {
      if (entry.path().extension() == ".wasm") {
        options.files.push_back(entry.path());
      }
    }
    std::sort(options.files.begin(), options.files.end());
  }
  return true;
}

// The i32 or i64 result as an unsigned number, the form the other
// harnesses print.
std::uint64_t result_bits(const wasm::Value& value) {
  return value.type == wasm::ValType::i64 ? static_cast<std::uint64_t>(value.i64)
                                          : static_cast<std::uint32_t>(value.i32);
}

// The name of internal instruction `op`.
std::string_view op_name(unsigned op) {
  std::string_view names = wasm::detail::op_names;
  for (; op > 0; --op) names.remove_prefix(names.find(',') + 1);
  return names.substr(0, names.find(','));
}

void dump(const wasm::Module& module) {
  const wasm::detail::ModuleData& data = module.data();
  for (size_t f = 0; f < data.codes.size(); ++f) {
    const wasm::detail::Code& code = data.codes[f];
    std::printf("function %zu: params %u, locals %u, slots %u\n", data.imported_funcs + f, code.param_slots,
                code.local_slots, code.max_slots);
    for (size_t i = 0; i < code.ins.size(); ++i) {
      const wasm::detail::Ins& in = code.ins[i];
      std::printf("  %4zu  %-18.*s x=%u a=%u b=%u c=%u imm=%#llx\n", i, static_cast<int>(op_name(in.op).size()),
                  op_name(in.op).data(), in.x, in.a, in.b, in.c, static_cast<unsigned long long>(in.imm));
    }
  }
}

// Replaced whole, so a run beside this one never reads half a module.
void keep(const wasm::Module& module, const std::filesystem::path& saved) {
  const std::vector<std::uint8_t> blob = module.serialize();
  auto written = base::write_file_atomically(saved, std::as_bytes(std::span(blob)));
  if (!written) std::fprintf(stderr, "wasm_bench: cannot keep the compiled module: %s\n", written.error().message.c_str());
}

// The module of `bytes`, loaded from `saved` when that holds one this
// engine takes, else compiled (and then kept there, when `saved` is set).
wasm::Result<wasm::Module> compile_or_load(const wasm::Engine& engine, const std::vector<std::uint8_t>& bytes,
                                           const std::filesystem::path& saved, bool& loaded) {
  loaded = false;
  if (!saved.empty()) {
    std::ifstream in(saved, std::ios::binary);
    if (in) {
      const std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      auto module = wasm::Module::deserialize(engine, blob);
      if (module) {
        // Machine code another code generator made is compiled again as
        // the module loads: kept anew, or every later run would compile.
        loaded = module->serialize() == blob;
        if (!loaded) {
          std::fprintf(stderr, "wasm_bench: compiled again, %s: its machine code is another code generator's\n",
                       saved.c_str());
          keep(*module, saved);
        }
        return module;
      }
      std::fprintf(stderr, "wasm_bench: compiling again, %s: %s\n", saved.c_str(), module.error().message.c_str());
    }
  }
  auto module = wasm::Module::compile(engine, bytes);
  if (module && !saved.empty()) keep(*module, saved);
  return module;
}

// Runs one kernel; false (with a message on stderr) when it cannot.
bool bench(const std::filesystem::path& file, int repeat, bool warm_up, bool dump_only, std::uint64_t fusions_off,
           wasm::Tiering tiering, std::uint32_t tier_up_count, const std::filesystem::path& saved_dir) {
  const bool native = tiering == wasm::Tiering::compile_all;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "wasm_bench: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  wasm::Engine engine(wasm::Config{.canonicalize_nans = true,
                                   .fuel = true,
                                   .epoch = true,
                                   .fusions_off = fusions_off,
                                   .tiering = tiering,
                                   .tier_up_count = tier_up_count});
  const auto compile_start = std::chrono::steady_clock::now();
  // Named by the bytes and the engine's settings too, so a module rebuilt
  // since, or run with other settings, is compiled anew.
  std::filesystem::path saved;
  if (!saved_dir.empty()) {
    char digest[17];
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::snprintf(digest, sizeof digest, "%016zx",
                  std::hash<std::string_view>{}(text) ^ std::hash<std::string>{}(engine.fingerprint()));
    saved = saved_dir / (file.stem().string() + "-" + digest + ".saved");
  }
  bool loaded = false;
  auto module = compile_or_load(engine, bytes, saved, loaded);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - compile_start;
  if (!module) {
    std::fprintf(stderr, "wasm_bench: %s: %s\n", file.c_str(), module.error().message.c_str());
    return false;
  }
  if (native)  // how much of it runs natively: a failed compile leaves functions interpreted
    std::fprintf(stderr, "wasm_bench: %s %s in %.3f s, %zu of %zu functions native\n", file.stem().c_str(),
                 loaded ? "loaded" : "compiled", took.count(), module->native_functions(), module->data().codes.size());
  if (dump_only) {
    std::printf("%s\n", file.c_str());
    dump(*module);
    return true;
  }
  wasm::Store store(engine);
  // Fuel and a deadline that never bind: what they cost is measured, not
  // where they stop.
  if (!store.set_fuel(UINT64_MAX)) return false;
  store.set_epoch_deadline(UINT64_MAX / 2);
  auto instance = wasm::Instance::create(store, *module, {});
  if (!instance) {
    std::fprintf(stderr, "wasm_bench: %s: %s\n", file.c_str(), instance.error().message.c_str());
    return false;
  }
  auto run = instance->func("run");
  if (!run) {
    std::fprintf(stderr, "wasm_bench: %s: no export named run\n", file.c_str());
    return false;
  }

  std::uint64_t result = 0;
  double best = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int i = warm_up ? 0 : 1; i <= repeat; ++i) {  // call 0 is the warm-up
    const auto start = std::chrono::steady_clock::now();
    if (!store.set_fuel(UINT64_MAX)) return false;
    auto results = run->call(store, {});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!results) {
      std::fprintf(stderr, "wasm_bench: %s: trap: %s\n", file.c_str(), results.error().message.c_str());
      return false;
    }
    result = results->empty() ? 0 : result_bits(results->front());
    if (i == 0 && tiering == wasm::Tiering::tiered)
      std::fprintf(stderr, "wasm_bench: %s first call %.6f s\n", file.stem().c_str(), elapsed.count());
    else if (tiering == wasm::Tiering::tiered)
      std::fprintf(stderr, "wasm_bench: %s call %d %.6f s, %.3f s in\n", file.stem().c_str(), i, elapsed.count(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (i == 1 || (i > 1 && elapsed.count() < best)) {
      best = elapsed.count();
    }
  }
  std::printf("%s\t%.6f\t%llu\n", file.stem().c_str(), best, static_cast<unsigned long long>(result));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: wasm_bench [--repeat N] [--no-warm-up] [--dump] [--fusions-off NAME,...|all] "
                 "[--native [--saved DIR]|--tiered [--tier-up N]] [kernel.wasm...]\n");
    return 2;
  }
  if (!options.saved.empty()) {
    // Made here, or every process would compile again and only say it
    // could not keep the result.
    std::error_code error;
    std::filesystem::create_directories(options.saved, error);
    if (error) {
      std::fprintf(stderr, "wasm_bench: cannot make %s: %s\n", options.saved.c_str(), error.message().c_str());
      return 1;
    }
  }
  bool ok = true;
  for (const auto& file : options.files) {
    ok = bench(file, options.repeat, options.warm_up, options.dump, options.fusions_off, options.tiering,
               options.tier_up_count, options.saved) &&
         ok;
  }
  return ok ? 0 : 1;
}
