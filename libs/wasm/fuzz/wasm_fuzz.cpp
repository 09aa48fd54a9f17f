// Arbitrary bytes through decode, validate, instantiate and a call of every
// exported function, under fuel and a memory ceiling, and through the
// loading of serialised modules: whatever the input, the engine must answer
// with an error or a trap, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "serialize.hpp"
#include "wasm/wasm.hpp"

namespace {

struct Ceiling : wasm::ResourceLimiter {
  bool memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= (16u << 20); }
  bool table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= 10000; }
};

const wasm::Engine& engine() {
  static wasm::Engine e(wasm::Config{.stack_bytes = 64 * 1024, .fuel = true});
  return e;
}

// The input as a serialised module and as the body of one: the first stops
// at the header or the digest, the second reaches every field reader (no
// digest guards it here), and what it accepts is checked to be consistent
// but not run, since only the digest vouches for translated code.
void load_serialised(std::span<const uint8_t> bytes) {
  auto refused = wasm::Module::deserialize(engine(), bytes);
  if (refused) __builtin_trap();  // arbitrary bytes never carry a valid digest
  (void)wasm::detail::read_module_body(bytes);
}

// A module that compiled must load back from its own serialised form, and
// the form with one byte changed must be refused.
void round_trip(const wasm::Module& module, std::span<const uint8_t> input) {
  std::vector<uint8_t> blob = module.serialize();
  auto loaded = wasm::Module::deserialize(engine(), blob);
  if (!loaded) __builtin_trap();
  if (loaded->serialize() != blob) __builtin_trap();
  size_t at = input.empty() ? 0 : (input[0] * 2654435761u) % blob.size();
  blob[at] ^= 0x20;
  if (wasm::Module::deserialize(engine(), blob)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  load_serialised(input);
  auto module = wasm::Module::compile(engine(), input);
  if (!module) return 0;
  round_trip(*module, input);
  wasm::Store store(engine());
  Ceiling ceiling;
  store.set_limiter(&ceiling);
  (void)store.set_fuel(100000);
  auto instance = wasm::Instance::create(store, *module, {});
  if (!instance) return 0;
  for (const auto& e : instance->exports()) {
    if (e.kind != wasm::ExternKind::func) continue;
    auto f = instance->func(e.name);
    std::vector<wasm::Value> args;
    for (wasm::ValType t : f->type().params) args.push_back(wasm::Value::zero(t));
    (void)store.set_fuel(100000);
    (void)f->call(store, args);
  }
  return 0;
}
