// Arbitrary bytes through decode, validate, instantiate and a call of every
// exported function, under fuel and a memory ceiling: whatever the input,
// the engine must answer with an error or a trap, never crash or hang.
#include <cstddef>
#include <cstdint>

#include "wasm/wasm.hpp"

namespace {

struct Ceiling : wasm::ResourceLimiter {
  bool memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= (16u << 20); }
  bool table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= 10000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wasm::Engine engine(wasm::Config{.stack_bytes = 64 * 1024, .fuel = true});
  auto module = wasm::Module::compile(engine, std::span<const uint8_t>(data, size));
  if (!module) return 0;
  wasm::Store store(engine);
  Ceiling ceiling;
  store.set_limiter(&ceiling);
  store.set_fuel(100000);
  auto instance = wasm::Instance::create(store, *module, {});
  if (!instance) return 0;
  for (const auto& e : instance->exports()) {
    if (e.kind != wasm::ExternKind::func) continue;
    auto f = instance->func(e.name);
    std::vector<wasm::Value> args;
    for (wasm::ValType t : f->type().params) args.push_back(wasm::Value::zero(t));
    store.set_fuel(100000);
    (void)f->call(store, args);
  }
  return 0;
}
