// Arbitrary bytes as a component through decode, validate, compile,
// instantiation against an empty linker and a call of every exported
// function with zero values, under fuel and a memory ceiling: whatever the
// input, the engine must answer with an error or a trap, never crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wasm/component.hpp"

namespace {

namespace wc = wasm::component;

struct Ceiling : wasm::ResourceLimiter {
  bool memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= (16u << 20); }
  bool table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= 10000; }
};

const wasm::Engine& engine() {
  static wasm::Engine e(wasm::Config{.stack_bytes = 64 * 1024, .fuel = true});
  return e;
}

wc::Val zero(const wc::ValueType& t, int depth = 0) {
  using K = wc::TypeKind;
  switch (t.kind) {
    case K::Bool: return wc::Val::boolean(false);
    case K::F32: return wc::Val::f32(0);
    case K::F64: return wc::Val::f64(0);
    case K::Char: return wc::Val::character(U'a');
    case K::String: return wc::Val::string("fuzz");
    case K::List: return wc::Val::list({});
    case K::Map: return wc::Val::list({});
    case K::FixedList: {
      std::vector<wc::Val> items;
      for (uint32_t i = 0; i < t.length && depth < 8; ++i) items.push_back(zero(*t.elem, depth + 1));
      return wc::Val::list(std::move(items));
    }
    case K::Record: {
      std::vector<wc::Val> items;
      for (const auto& f : t.fields) items.push_back(zero(*f.type, depth + 1));
      return wc::Val::record(std::move(items));
    }
    case K::Tuple: {
      std::vector<wc::Val> items;
      for (const auto& i : t.items) items.push_back(zero(*i, depth + 1));
      return wc::Val::tuple(std::move(items));
    }
    case K::Variant: return t.cases[0].type ? wc::Val::variant(0, zero(*t.cases[0].type, depth + 1)) : wc::Val::variant(0);
    case K::Enum: return wc::Val::enumeration(0);
    case K::Option: return wc::Val::none();
    case K::Result: return t.ok ? wc::Val::ok(zero(*t.ok, depth + 1)) : wc::Val::ok();
    case K::Flags: return wc::Val::flags(0);
    case K::Own: return wc::Val::own(1);
    case K::Borrow: return wc::Val::borrow(1);
    default: return wc::Val::integer(t.kind, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without the preamble almost every input would stop at the first bytes;
  // give it unless the input brings one of its own.
  static const uint8_t preamble[8] = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
  std::vector<uint8_t> bytes;
  if (size < 4 || data[0] != 0x00 || data[1] != 0x61) bytes.assign(preamble, preamble + 8);
  bytes.insert(bytes.end(), data, data + size);

  (void)wc::Component::validate(bytes);
  auto component = wc::Component::compile(engine(), bytes);
  if (!component) return 0;
  wasm::Store store(engine());
  Ceiling ceiling;
  store.set_limiter(&ceiling);
  (void)store.set_fuel(100'000);
  wc::Linker linker(engine());
  auto instance = linker.instantiate(store, *component);
  if (!instance) return 0;
  for (const auto& name : instance->export_names()) {
    auto f = instance->func(name);
    if (!f) continue;
    std::vector<wc::Val> args;
    for (const auto& p : f->signature().params) args.push_back(zero(*p));
    (void)store.set_fuel(100'000);
    (void)f->call(store, args);
  }
  return 0;
}
