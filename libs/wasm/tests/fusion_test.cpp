// The translator's fused instructions against the plain ones: every bench
// kernel gives the same result and spends the same fuel with all fusions,
// with each one left out alone (the way one is measured before it is
// dropped) and with none. The core suite runs unfused as well (spectest).
#include <wasm/wasm.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fusions.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  std::uint64_t result = 0;
  std::uint64_t fuel_spent = 0;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "result " << o.result << ", fuel spent " << o.fuel_spent;
  }
};

// Runs the kernel's export `run` as users run the engine (fuel, epoch
// deadline and NaN canonicalisation on).
Outcome run_kernel(const std::vector<std::uint8_t>& bytes, std::uint64_t fusions_off) {
  wasm::Engine engine(wasm::Config{.canonicalize_nans = true, .fuel = true, .epoch = true, .fusions_off = fusions_off});
  auto module = wasm::Module::compile(engine, bytes);
  EXPECT_TRUE(module) << module.error().message;
  if (!module) return {};
  wasm::Store store(engine);
  constexpr std::uint64_t fuel = std::uint64_t{1} << 40;
  EXPECT_TRUE(store.set_fuel(fuel));
  store.set_epoch_deadline(1);
  auto instance = wasm::Instance::create(store, *module, {});
  EXPECT_TRUE(instance) << instance.error().message;
  if (!instance) return {};
  auto run = instance->func("run");
  EXPECT_TRUE(run);
  if (!run) return {};
  auto results = run->call(store, {});
  EXPECT_TRUE(results) << results.error().message;
  if (!results || results->empty()) return {};
  const wasm::Value& v = results->front();
  const std::uint64_t bits =
      v.type == wasm::ValType::i64 ? static_cast<std::uint64_t>(v.i64) : static_cast<std::uint32_t>(v.i32);
  return {bits, fuel - store.fuel()};
}

// Where the build put the bench kernels; empty when it built none.
fs::path kernel_dir() {
#ifdef TOLVANE_WASM_KERNEL_DIR
  return TOLVANE_WASM_KERNEL_DIR;
#else
  return {};
#endif
}

// The built kernels by name; one "absent" when there are none.
std::vector<std::string> kernels() {
  std::vector<std::string> names;
  std::error_code ec;
  if (!kernel_dir().empty())
    for (const auto& e : fs::directory_iterator(kernel_dir(), ec))
      if (e.path().extension() == ".wasm") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("absent");
  return names;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FusionsOff : public testing::TestWithParam<std::string> {};

// Each row of the fusion table left out alone, then all of them at once.
TEST_P(FusionsOff, KernelGivesTheSameResultAndSpendsTheSameFuel) {
  if (GetParam() == "absent") GTEST_SKIP() << "the benchmark kernels are not built here (no clang, or benchmarks off)";
  const std::vector<std::uint8_t> bytes = read_bytes(kernel_dir() / (GetParam() + ".wasm"));
  const Outcome fused = run_kernel(bytes, 0);
  for (const auto& row : wasm::detail::fusion_table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_kernel(bytes, std::uint64_t{1} << static_cast<unsigned>(row.fusion)), fused);
  }
  SCOPED_TRACE("all");
  EXPECT_EQ(run_kernel(bytes, ~std::uint64_t{0}), fused);
}

INSTANTIATE_TEST_SUITE_P(Kernels, FusionsOff, testing::ValuesIn(kernels()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(FusionTable, LeavingFusionsOutIsPartOfTheFingerprint) {
  const wasm::Engine fused, unfused(wasm::Config{.fusions_off = ~std::uint64_t{0}}),
      one_off(wasm::Config{.fusions_off = 1});
  EXPECT_NE(fused.fingerprint(), unfused.fingerprint());
  EXPECT_NE(one_off.fingerprint(), unfused.fingerprint());
  // The default keeps the text it always had: modules saved before load.
  EXPECT_EQ(fused.fingerprint().find("fusions"), std::string::npos);
}

}  // namespace
