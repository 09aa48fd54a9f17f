// The native tier against the interpreter: the input as a module, run by
// an engine that interprets it and one that compiles what it can, with
// the settings plug-ins run under (fuel, epoch deadlines, canonical NaNs).
// Instantiating, then every exported function called with arguments drawn
// from the input, must give the same results (bit for bit), the same traps
// (code, message and backtrace) and the same fuel left in both; the
// exported memories and globals must then hold the same contents. Any
// difference stops the run with both outcomes described.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "wasm/wasm.hpp"

namespace {

struct Ceiling : wasm::ResourceLimiter {
  bool memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= (16u << 20); }
  bool table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= 10000; }
};

wasm::Config config(wasm::Tiering tiering) {
  wasm::Config c;
  c.stack_bytes = 64 * 1024;
  c.fuel = true;
  c.epoch = true;
  c.canonicalize_nans = true;
  c.tiering = tiering;
  return c;
}

const wasm::Engine& interpreter() {
  static wasm::Engine e(config(wasm::Tiering::interpreter_only));
  return e;
}
const wasm::Engine& compiler() {
  static wasm::Engine e(config(wasm::Tiering::compile_all));
  return e;
}

constexpr uint64_t fuel_per_call = 100000;

// The arguments: values from the input's own bytes, mixed with the edges
// where the two tiers could differ.
class Draw {
 public:
  explicit Draw(std::span<const uint8_t> input) {
    state_ = 0xcbf29ce484222325ull;
    for (uint8_t b : input) state_ = (state_ ^ b) * 0x100000001b3ull;
  }
  uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 11 ^ state_ << 7;
  }
  wasm::Value value(wasm::ValType t) {
    static const uint64_t edges32[] = {0, 1, 2, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x7FC00000, 0x7FA00001,
                                       0xFF800000, 0x3F800000, 0x4F000000, 0x00000001, 65536, 65535};
    static const uint64_t edges64[] = {0, 1, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF,
                                       0x7FF8000000000000, 0x7FF4000000000001, 0xFFF0000000000000,
                                       0x3FF0000000000000, 0x43E0000000000000, 0x41E0000000000000, 65536};
    const uint64_t r = next();
    const bool edge = (r & 3) != 0;
    switch (t) {
      case wasm::ValType::i32:
      case wasm::ValType::f32: {
        const uint32_t bits = static_cast<uint32_t>(edge ? edges32[(r >> 2) % std::size(edges32)] : next());
        if (t == wasm::ValType::i32) return wasm::Value::from_i32(static_cast<int32_t>(bits));
        wasm::Value v = wasm::Value::zero(t);
        std::memcpy(&v.f32, &bits, 4);
        return v;
      }
      case wasm::ValType::i64:
      case wasm::ValType::f64: {
        const uint64_t bits = edge ? edges64[(r >> 2) % std::size(edges64)] : next();
        wasm::Value v = wasm::Value::zero(t);
        std::memcpy(&v.i64, &bits, 8);
        return v;
      }
      case wasm::ValType::v128: {
        // Lanes from the same edges, so vector code meets NaNs, zeros of
        // both signs and the integer limits in every lane shape.
        wasm::V128Bytes lanes;
        for (size_t k = 0; k < 16; k += 4) {
          const uint64_t pick = next();
          const uint32_t bits = static_cast<uint32_t>((pick & 1) != 0 ? edges32[(pick >> 1) % std::size(edges32)] : next());
          std::memcpy(lanes.data() + k, &bits, 4);
        }
        return wasm::Value::from_v128(lanes);
      }
      default:
        return wasm::Value::zero(t);
    }
  }

 private:
  uint64_t state_;
};

// What a step left that the guest or its host can see, as text.
std::string bits(const wasm::Value& v) {
  char buf[48];
  switch (v.type) {
    case wasm::ValType::i32:
    case wasm::ValType::f32: std::snprintf(buf, sizeof buf, "%08x", static_cast<uint32_t>(v.i32)); break;
    case wasm::ValType::i64:
    case wasm::ValType::f64: std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v.i64)); break;
    case wasm::ValType::v128: {
      std::string s;
      for (uint8_t b : v.v128) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s;
    }
    case wasm::ValType::funcref:
      if (!v.ref.func) return "null";
      return "func " + std::to_string(static_cast<const wasm::detail::FuncInst*>(v.ref.func)->index);
    case wasm::ValType::externref: return v.ref.is_null() ? "null" : "extern " + std::to_string(v.ref.host);
  }
  return buf;
}

std::string describe(const wasm::Trap& t) {
  std::string s = "trap " + std::to_string(static_cast<int>(t.code)) + " \"" + t.message + "\" at";
  for (const auto& f : t.backtrace) s += " " + std::to_string(f.func_index);
  if (t.omitted_frames) s += " (+" + std::to_string(t.omitted_frames) + ")";
  return s;
}

// One engine's run of the input.
struct Run {
  wasm::Store store;
  Ceiling ceiling;
  std::optional<wasm::Instance> instance;
  std::vector<std::string> log;

  Run(const wasm::Engine& engine, const wasm::Module& module) : store(engine) {
    store.set_limiter(&ceiling);
    (void)store.set_fuel(fuel_per_call);
    store.set_epoch_deadline(uint64_t{1} << 40);
    // Imports the fuzzer can satisfy: functions answering zeros, fresh
    // memories, tables and globals of the asked types.
    wasm::Imports imports;
    for (const wasm::ImportDesc& d : module.imports()) {
      switch (d.kind) {
        case wasm::ExternKind::func:
          imports.define(d.module, d.name,
                         wasm::Func::host(store, d.type.func,
                                          [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value> out)
                                              -> std::optional<wasm::Trap> {
                                            for (wasm::Value& v : out) v = wasm::Value::zero(v.type);
                                            return std::nullopt;
                                          }));
          break;
        case wasm::ExternKind::memory: {
          auto m = wasm::Memory::create(store, d.type.memory);
          if (!m) {
            log.push_back("import memory: " + m.error().message);
            return;
          }
          imports.define(d.module, d.name, *m);
          break;
        }
        case wasm::ExternKind::table: {
          auto t = wasm::Table::create(store, d.type.table, wasm::Value::null(d.type.table.elem));
          if (!t) {
            log.push_back("import table: " + t.error().message);
            return;
          }
          imports.define(d.module, d.name, *t);
          break;
        }
        case wasm::ExternKind::global:
          imports.define(d.module, d.name, wasm::Global::create(store, d.type.global, wasm::Value::zero(d.type.global.type)));
          break;
      }
    }
    auto made = wasm::Instance::create(store, module, imports);
    if (!made) {
      log.push_back("instantiate: " + (made.error().trap ? describe(*made.error().trap) : made.error().message));
      return;
    }
    instance = *made;
    log.push_back("instantiated, fuel " + std::to_string(store.fuel()));
  }
  void call(const std::string& name, const std::vector<wasm::Value>& args, uint64_t fuel) {
    (void)store.set_fuel(fuel);
    auto r = instance->func(name)->call(store, args);
    std::string s = name + ": ";
    if (r) {
      for (const wasm::Value& v : *r) s += bits(v) + " ";
    } else {
      s += describe(r.error());
    }
    log.push_back(s + "; fuel " + std::to_string(store.fuel()));
  }

  // The exported memories' and globals' contents.
  void record_state() {
    for (const wasm::ExportDesc& e : instance->exports()) {
      if (e.kind == wasm::ExternKind::memory) {
        wasm::Memory m = *instance->memory(e.name);
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint64_t i = 0; i < m.size_bytes(); ++i) h = (h ^ m.data()[i]) * 0x100000001b3ull;
        log.push_back("memory " + e.name + ": " + std::to_string(m.size_bytes()) + " bytes, hash " + std::to_string(h));
      } else if (e.kind == wasm::ExternKind::global) {
        log.push_back("global " + e.name + ": " + bits(instance->global(e.name)->get()));
      }
    }
  }
};

void differ(const Run& a, const Run& b) {
  std::fprintf(stderr, "the interpreter and the native tier differ\n");
  for (size_t i = 0; i < std::max(a.log.size(), b.log.size()); ++i) {
    const char* x = i < a.log.size() ? a.log[i].c_str() : "(nothing)";
    const char* y = i < b.log.size() ? b.log[i].c_str() : "(nothing)";
    std::fprintf(stderr, "%s interpreter: %s\n%s native:      %s\n", x == std::string_view(y) ? " " : "!", x,
                 x == std::string_view(y) ? " " : "!", y);
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The optimizer takes seconds over the suite's largest modules in a
  // sanitized build, past the fuzzer's time limit: small modules are where
  // the two tiers' differences show, and they compile in milliseconds.
  if (size > 8192) return 0;
  std::span<const uint8_t> input(data, size);
  auto slow = wasm::Module::compile(interpreter(), input);
  auto fast = wasm::Module::compile(compiler(), input);
  if (slow.has_value() != fast.has_value()) __builtin_trap();  // compiling does not depend on the tier
  if (!slow) return 0;
  Run a(interpreter(), *slow);
  Run b(compiler(), *fast);
  if (a.log != b.log) differ(a, b);
  if (!a.instance || !b.instance) return 0;
  Draw draw(input);
  for (const wasm::ExportDesc& e : a.instance->exports()) {
    if (e.kind != wasm::ExternKind::func) continue;
    std::vector<wasm::Value> args;
    for (wasm::ValType t : a.instance->func(e.name)->type().params) args.push_back(draw.value(t));
    // A quarter of the calls get little fuel, so they run out part way:
    // both tiers must stop at the same instruction, with the same fuel
    // left and the same memory and globals written by then.
    const uint64_t fuel = draw.next() % 4 == 0 ? draw.next() % 256 : fuel_per_call;
    a.call(e.name, args, fuel);
    b.call(e.name, args, fuel);
    if (a.log.back() != b.log.back()) differ(a, b);
  }
  a.record_state();
  b.record_state();
  if (a.log != b.log) differ(a, b);
  return 0;
}
