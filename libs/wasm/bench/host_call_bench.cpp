// What crossing the boundary between host and guest costs: a guest calling
// a host function (measured inside a guest loop of such calls) and the host
// calling a guest export, typed and untyped, on an engine that meters fuel
// and checks an epoch deadline as an embedder's does.
#include <benchmark/benchmark.h>
#include <wasm/wasm.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace {

// (import "host" "add" (func (param i32 i32) (result i32)))
// (func (export "call_host_n") (param $n i32) (result i32)): calls host.add $n times
// (func (export "add") (param i32 i32) (result i32))
const uint8_t module_bytes[] = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0c, 0x02, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f, 0x60,
    0x01, 0x7f, 0x01, 0x7f, 0x02, 0x0c, 0x01, 0x04, 0x68, 0x6f, 0x73, 0x74, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00,
    0x03, 0x03, 0x02, 0x01, 0x00, 0x07, 0x15, 0x02, 0x0b, 0x63, 0x61, 0x6c, 0x6c, 0x5f, 0x68, 0x6f, 0x73, 0x74,
    0x5f, 0x6e, 0x00, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x02, 0x0a, 0x2c, 0x02, 0x22, 0x01, 0x01, 0x7f, 0x02,
    0x40, 0x03, 0x40, 0x20, 0x00, 0x45, 0x0d, 0x01, 0x20, 0x01, 0x20, 0x00, 0x10, 0x00, 0x21, 0x01, 0x20, 0x00,
    0x41, 0x01, 0x6b, 0x21, 0x00, 0x0c, 0x00, 0x0b, 0x0b, 0x20, 0x01, 0x0b, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01,
    0x6a, 0x0b};

struct Fixture {
  wasm::Engine engine{wasm::Config{.fuel = true, .epoch = true}};
  wasm::Store store{engine};
  std::optional<wasm::Instance> instance;

  Fixture() {
    auto module = wasm::Module::compile(engine, module_bytes);
    if (!module) fail(module.error().message);
    wasm::Linker linker(engine);
    auto defined = linker.define_func(
        "host", "add", {{wasm::ValType::i32, wasm::ValType::i32}, {wasm::ValType::i32}},
        [](wasm::Caller& caller, std::span<const wasm::Value> args, std::span<wasm::Value> results) {
          // What an import body of an embedder does first: pay for itself.
          if (auto trap = caller.consume_fuel(1)) return trap;
          results[0] = wasm::Value::from_i32(args[0].i32 + args[1].i32);
          return std::optional<wasm::Trap>();
        });
    if (!defined) fail(defined.error().message);
    auto made = linker.instantiate(store, *module);
    if (!made) fail(made.error().message);
    instance = *made;
    (void)store.set_fuel(UINT64_MAX / 2);
    store.set_epoch_deadline(UINT64_MAX / 2);
  }
  [[noreturn]] static void fail(const std::string& message) {
    std::fprintf(stderr, "host_call_bench: %s\n", message.c_str());
    std::abort();
  }
};

// One iteration is one guest-to-host call and its return, measured inside
// a guest loop of 1000 of them so the host's own call into the guest is
// spread thin.
void BM_GuestCallsHost(benchmark::State& state) {
  Fixture f;
  auto loop = f.instance->func("call_host_n")->typed<int32_t(int32_t)>();
  constexpr int32_t calls = 1000;
  for (auto _ : state) {
    auto r = loop->call(f.store, calls);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * calls);
  state.counters["ns_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * calls,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuestCallsHost);

void BM_HostCallsGuestTyped(benchmark::State& state) {
  Fixture f;
  auto add = f.instance->func("add")->typed<int32_t(int32_t, int32_t)>();
  int32_t acc = 0;
  for (auto _ : state) {
    auto r = add->call(f.store, acc, 1);
    acc = *r;
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_HostCallsGuestTyped);

void BM_HostCallsGuestUntyped(benchmark::State& state) {
  Fixture f;
  auto add = f.instance->func("add");
  int32_t acc = 0;
  for (auto _ : state) {
    auto r = add->call(f.store, {wasm::Value::from_i32(acc), wasm::Value::from_i32(1)});
    acc = (*r)[0].i32;
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_HostCallsGuestUntyped);

}  // namespace

BENCHMARK_MAIN();
