// What compiling in the helper process costs against compiling in the
// program: for each module given, one batch of its functions (the first
// eight, as a tier-up batch might be) compiled through a helper (its start
// and the module's first sending counted apart) and by the code generator
// linked into this benchmark, machine code linked in both, with the
// settings plug-ins run under (fuel, epoch deadlines, canonical NaNs).
//
//   wasm_native_compile_bench module.wasm...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native.hpp"
#include "native_abi.hpp"
#include "native_compiler.hpp"
#include "native_link.hpp"
#include "runtime.hpp"
#include "wasm/wasm.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace wasm::detail;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr int rounds = 9;

}  // namespace

int main(int argc, char** argv) {
  wasm::Config config;
  config.fuel = config.epoch = config.canonicalize_nans = true;
  config.tiering = wasm::Tiering::tiered;
  wasm::Engine engine(config);
  std::printf("%-28s %5s %12s %12s %12s %12s\n", "module", "batch", "helper 1st", "helper", "in-process 1st",
              "in-process");
  bool first_in_process = true;
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto module = wasm::Module::compile(engine, bytes);
    if (!module) {
      std::fprintf(stderr, "%s: %s\n", argv[a], module.error().message.c_str());
      return 1;
    }
    const ModuleData& m = module->data();
    std::vector<uint32_t> batch;
    for (uint32_t f = 0; f < m.codes.size() && batch.size() < 8; ++f) batch.push_back(f);
    const Helpers helpers = native_helpers();
    const NativeSimdRow* simd = native_simd_rows(config.canonicalize_nans);

    auto link = [&](const NativeImage& image) {
      NativeModule out;
      out.entries.assign(m.codes.size(), 0);
      out.stubs.resize(m.codes.size());
      if (!image.object.empty()) (void)link_native(image.object, image.compiled, helpers, simd, handler_table(), out);
      return out.compiled;
    };

    // Through a helper of its own: its start and the first sending of the
    // module, then the same batch again.
    NativeCompiler compiler;
    auto t = Clock::now();
    size_t made = link(compiler.compile(m, m.tier->id, &batch, config).image);
    const double helper_first = ms_since(t);
    std::vector<double> helper;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      made = link(compiler.compile(m, m.tier->id, &batch, config).image);
      helper.push_back(ms_since(t));
    }

    // In this process: the plain translation is made once per module, as a
    // tier keeps it.
    std::vector<uint8_t> only(m.codes.size(), 0);
    for (uint32_t f : batch) only[f] = 1;
    auto in_process = [&] {
      static std::unique_ptr<ModuleData> plain;
      static const ModuleData* of = nullptr;
      if (of != &m) {
        plain = plain_translation(m, config);
        of = &m;
      }
      NativeImage image;
      std::string refused;
      tolvane_wasm_native_compile(NativeRequest{&m, plain.get(), &config, helpers, &only, simd}, image, refused);
      return link(image);
    };
    if (first_in_process && tolvane_wasm_native_start()) {
      std::fprintf(stderr, "the code generator does not start here\n");
      return 1;
    }
    t = Clock::now();
    size_t made_here = in_process();
    const double local_first = ms_since(t);
    std::vector<double> local;
    for (int r = 0; r < rounds; ++r) {
      t = Clock::now();
      made_here = in_process();
      local.push_back(ms_since(t));
    }
    std::string name = argv[a];
    name = name.substr(name.rfind('/') + 1);
    std::printf("%-28s %2zu/%-2zu %10.1f ms %9.1f ms %12.1f ms %9.1f ms%s\n", name.c_str(), made, batch.size(),
                helper_first, median(helper), local_first, median(local),
                first_in_process ? "  (1st in-process includes the generator's start)" : "");
    if (made != made_here) std::printf("  the two made different functions: %zu against %zu\n", made, made_here);
    first_in_process = false;
  }
  return 0;
}
