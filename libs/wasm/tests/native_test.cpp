// The native tier against the interpreter: the same module and inputs give
// the same results, traps (code and backtrace), fuel left and memory
// contents, with the settings plug-ins run under (fuel, epoch deadlines,
// canonical NaNs).
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "call_groups.hpp"
#include "native.hpp"
#include "native_abi.hpp"
#include "opcodes.hpp"
#include "runtime.hpp"
#include "testkit/testkit.hpp"
#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using wasm::Value;
using wasm_test::wat;

wasm::Config plugin_config(wasm::Tiering tiering) {
  wasm::Config c;
  c.fuel = true;
  c.epoch = true;
  c.canonicalize_nans = true;
  c.tiering = tiering;
  return c;
}

// Everything a call leaves behind that the guest or its host can see.
struct Outcome {
  std::vector<uint64_t> results;
  std::optional<wasm::TrapCode> trap;
  std::string message;
  std::vector<uint32_t> frames;
  uint64_t omitted = 0;
  uint64_t fuel = 0;
  std::vector<uint8_t> memory;
  std::vector<int64_t> globals;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string describe(const Outcome& o) {
  std::string s = o.trap ? "trap " + o.message : "results";
  for (uint64_t r : o.results) s += " " + std::to_string(r);
  s += "; frames";
  for (uint32_t f : o.frames) s += " " + std::to_string(f);
  s += " (+" + std::to_string(o.omitted) + "); fuel " + std::to_string(o.fuel) + "; memory " +
       std::to_string(o.memory.size()) + " bytes";
  return s;
}

uint64_t bits_of(const Value& v) {
  switch (v.type) {
    case wasm::ValType::i32: return static_cast<uint32_t>(v.i32);
    case wasm::ValType::f32: { uint32_t b; std::memcpy(&b, &v.f32, 4); return b; }
    default: { uint64_t b; std::memcpy(&b, &v.i64, 8); return b; }
  }
}

// What a call gave: its results' bits, or its trap with its backtrace.
template <class Result>
void take_call(Outcome& o, const Result& r) {
  if (r) {
    for (const Value& v : *r) {
      o.results.push_back(bits_of(v));
      // A vector's upper half, and which host value a reference names
      // (a function's object is the store's own, never the same in two).
      if (v.type == wasm::ValType::v128) {
        uint64_t high;
        std::memcpy(&high, v.v128.data() + 8, 8);
        o.results.push_back(high);
      }
      if (v.type == wasm::ValType::externref || v.type == wasm::ValType::funcref)
        o.results.push_back(v.type == wasm::ValType::externref ? v.ref.host : uint64_t{v.ref.is_null()});
    }
    return;
  }
  o.trap = r.error().code;
  o.message = r.error().message;
  for (const auto& f : r.error().backtrace) o.frames.push_back(f.func_index);
  o.omitted = r.error().omitted_frames;
}

// Sets the code generator helper's test hook that leaves the functions it
// names (indices, separated by commas) in the interpreter; the engine
// never reads it, the helper it starts does at each compile.
struct RefuseHook {
  explicit RefuseHook(const char* value) {
    if (value) setenv("TOLVANE_WASM_JIT_TEST_REFUSE", value, 1);
  }
  ~RefuseHook() { unsetenv("TOLVANE_WASM_JIT_TEST_REFUSE"); }
  RefuseHook(const RefuseHook&) = delete;
  RefuseHook& operator=(const RefuseHook&) = delete;
};

// One engine and module per tier; each call gets a fresh store and
// instance (compiling is the slow part). `interpreted`: the functions the
// helper is to leave out (RefuseHook).
struct Tier {
  wasm::Engine engine;
  std::optional<wasm::Module> module;
  std::unique_ptr<wasm::Store> store_;
  std::optional<wasm::Instance> instance;

  Tier(wasm::Tiering tiering, const std::vector<uint8_t>& bytes, wasm::Config config, const char* interpreted = nullptr)
      : engine([&] { config.tiering = tiering; return config; }()) {
    RefuseHook hook(interpreted);
    auto m = wasm::Module::compile(engine, bytes);
    EXPECT_TRUE(m) << m.error().message;
    if (!m) return;
    module = *m;
    fresh();
  }
  wasm::Store& store() { return *store_; }

  void fresh() {
    instance.reset();
    store_ = std::make_unique<wasm::Store>(engine);
    // A host function the guests call, which calls back into the guest's
    // "back" export when asked to.
    auto host = wasm::Func::host(*store_, {{wasm::ValType::i32}, {wasm::ValType::i32}},
                                 [this](wasm::Caller& caller, std::span<const Value> args, std::span<Value> out)
                                     -> std::optional<wasm::Trap> {
                                   if (args[0].i32 == -1) return wasm::Trap::host_error("the host refused");
                                   if (args[0].i32 < 0) throw std::runtime_error("the host threw");
                                   if (args[0].i32 > 0) {
                                     auto r = instance->func("back")->call(caller.store(), {Value::from_i32(args[0].i32 - 1)});
                                     if (!r) return r.error();
                                     out[0] = Value::from_i32((*r)[0].i32 + 1000);
                                     return std::nullopt;
                                   }
                                   out[0] = Value::from_i32(7);
                                   return std::nullopt;
                                 });
    wasm::Imports imports;
    imports.define("host", "f", host);
    auto i = wasm::Instance::create(*store_, *module, imports);
    EXPECT_TRUE(i) << i.error().message;
    if (i) instance = *i;
  }

  bool native(const std::string& name) const {
    return instance->func(name)->raw()->entry->op == wasm::detail::op_Native;
  }

  // The call in a fresh instance.
  Outcome call(const std::string& name, const std::vector<Value>& args, uint64_t fuel) {
    fresh();
    Outcome o;
    EXPECT_TRUE(store_->set_fuel(fuel));
    store_->set_epoch_deadline(1'000'000);
    take_call(o, instance->func(name)->call(*store_, std::span<const Value>(args)));
    o.fuel = store_->fuel();
    if (auto mem = instance->memory("memory")) o.memory.assign(mem->data(), mem->data() + mem->size_bytes());
    if (auto g = instance->global("g")) o.globals.push_back(bits_of(g->get()));
    return o;
  }
};

// How a module compiled whole is cut into images: the functions' sizes
// and the direct calls between them, and the groups cut by them.
struct Grouping {
  std::vector<uint64_t> sizes;
  std::vector<wasm::detail::CallEdge> calls;
  std::vector<std::vector<uint32_t>> groups;
};
Grouping compiled_grouping(const wasm::Module& module, const wasm::Config& config) {
  const wasm::detail::ModuleData& data = module.data();
  auto plain = wasm::detail::plain_translation(data, config);
  EXPECT_TRUE(plain);
  if (!plain) return {};
  Grouping out;
  for (const auto& c : data.codes) out.sizes.push_back(c.ins.size());
  out.calls = wasm::detail::direct_calls(*plain);
  out.groups = wasm::detail::call_groups(out.sizes, out.calls, wasm::detail::batch_instructions);
  return out;
}

// Code that makes a function large enough for a group of its own though
// it never runs (its first parameter is never 12345): local `local`, of
// `type`, times `factor` plus local `plus`, five thousand times.
std::string bulk_never_run(const char* type, uint32_t local, int factor, uint32_t plus) {
  const std::string t = type;
  std::string text = "(if (" + t + ".eq (local.get 0) (" + t + ".const 12345)) (then\n";
  const std::string line = "(local.set " + std::to_string(local) + " (" + t + ".add (" + t + ".mul (local.get " +
                           std::to_string(local) + ") (" + t + ".const " + std::to_string(factor) +
                           ")) (local.get " + std::to_string(plus) + ")))\n";
  for (int i = 0; i < 5000; ++i) text += line;
  return text + "))\n";
}

// Guests that use what the native tier compiles: loops over memory,
// calls direct, indirect and to the host, globals, growth, branch tables,
// float edge cases and every kind of trap.
const char* corpus = R"((module
  (import "host" "f" (func $host (param i32) (result i32)))
  (memory (export "memory") 1 4)
  (global $g (export "g") (mut i64) (i64.const 5))
  (table 4 funcref)
  (elem (i32.const 0) $square $fib $host $sum)
  (type $unary (func (param i32) (result i32)))
  (func $square (param i32) (result i32) (i32.mul (local.get 0) (local.get 0)))
  (func $fib (export "fib") (param i32) (result i32)
    (if (result i32) (i32.lt_u (local.get 0) (i32.const 2))
      (then (local.get 0))
      (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)))
                     (call $fib (i32.sub (local.get 0) (i32.const 2)))))))
  ;; fills memory[0..n) with a byte pattern, then sums it as i32 words
  (func $sum (export "sum") (param $n i32) (result i32)
    (local $i i32) (local $acc i32)
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (i32.store8 (local.get $i) (i32.mul (local.get $i) (i32.const 37)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.set $i (i32.const 0))
    (block $done (loop $next
      (br_if $done (i32.ge_u (i32.add (local.get $i) (i32.const 4)) (local.get $n)))
      (local.set $acc (i32.xor (i32.rotl (local.get $acc) (i32.const 5)) (i32.load (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 4)))
      (br $next)))
    (global.set $g (i64.add (global.get $g) (i64.extend_i32_u (local.get $acc))))
    (local.get $acc))
  (func (export "indirect") (param $which i32) (param $x i32) (result i32)
    (call_indirect (type $unary) (local.get $x) (local.get $which)))
  (func (export "via_host") (param i32) (result i32) (i32.add (call $host (local.get 0)) (i32.const 1)))
  (func (export "back") (param i32) (result i32) (call $host (local.get 0)))
  (func (export "switch") (param i32) (result i32)
    (block $c (block $b (block $a
      (br_table $a $b $c (local.get 0)))
      (return (i32.const 10)))
      (return (i32.const 20)))
    (i32.const 30))
  (func (export "grow") (param i32) (result i32)
    (drop (memory.grow (local.get 0)))
    (i32.store (i32.const 65532) (memory.size))
    (memory.fill (i32.const 100) (i32.const 0xAB) (i32.const 50))
    (memory.copy (i32.const 200) (i32.const 90) (i32.const 40))
    (memory.size))
  (func (export "divs") (param i32 i32) (result i32) (i32.div_s (local.get 0) (local.get 1)))
  (func (export "rems") (param i64 i64) (result i64) (i64.rem_s (local.get 0) (local.get 1)))
  (func (export "load") (param i32) (result i64) (i64.load offset=8 (local.get 0)))
  (func (export "trunc") (param f64) (result i32) (i32.trunc_f64_u (local.get 0)))
  (func (export "sat") (param f32) (result i64) (i64.trunc_sat_f32_s (local.get 0)))
  (func (export "fmath") (param f32 f32) (result f32)
    (f32.add (f32.min (local.get 0) (local.get 1)) (f32.sqrt (f32.div (local.get 0) (local.get 1)))))
  (func (export "dmath") (param f64 f64) (result f64)
    (f64.sub (f64.nearest (f64.max (local.get 0) (local.get 1))) (f64.promote_f32 (f32.demote_f64 (local.get 1)))))
  (func (export "recurse") (param i32) (result i32) (i32.add (call 16 (local.get 0)) (i32.const 1)))
  (func (export "stop") (unreachable))
  (func (export "select") (param i32 i64 i64) (result i64)
    (select (i64.clz (local.get 1)) (i64.popcnt (local.get 2)) (local.get 0)))
  ;; The helper leaves these two (19 and 20) in the interpreter
  ;; (corpus_interpreted): calls cross the tiers both ways, and a trap in
  ;; one names the frames of both.
  (func $interpreted (export "interpreted") (param i32) (result i32)
    (i32.add (table.size 0) (call $fib (local.get 0))))
  (func $divides (param i32) (result i32)
    (i32.div_u (i32.const 100) (local.get 0)))
  (func (export "crossing") (param i32) (result i32)
    (i32.add (call $interpreted (local.get 0)) (call $divides (local.get 0))))
  ;; Vectors: lane arithmetic in a loop over memory, and the forms that
  ;; call the interpreter's own kernels (shuffles, min, narrowing, lane
  ;; loads and stores).
  (func (export "vsum") (param $n i32) (result f32)
    (local $i i32) (local $acc v128)
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (v128.store (local.get $i) (i32x4.mul (i32x4.splat (local.get $i)) (v128.const i32x4 1 3 0x7f800001 -1)))
      (local.set $acc (f32x4.add (local.get $acc)
                                 (f32x4.mul (v128.load (local.get $i)) (f32x4.splat (f32.const 1.5)))))
      (local.set $i (i32.add (local.get $i) (i32.const 16)))
      (br $next)))
    (f32x4.extract_lane 1 (f32x4.add (local.get $acc)
      (i8x16.shuffle 4 5 6 7 0 1 2 3 12 13 14 15 8 9 10 11 (local.get $acc) (local.get $acc)))))
  (func (export "vmix") (param i32 f32) (result v128) (local v128)
    (v128.store (i32.const 32) (v128.const i64x2 0x7ff4000000000001 -3))
    (local.set 2 (v128.load32_splat offset=4 (local.get 0)))
    (v128.store (i32.const 64) (f32x4.min (local.get 2) (f32x4.splat (local.get 1))))
    (v128.store64_lane 1 (i32.const 96)
      (i16x8.narrow_i32x4_s (i32x4.add (v128.load (i32.const 64)) (local.get 2))
                            (f64x2.div (v128.load (i32.const 32)) (f64x2.splat (f64.promote_f32 (local.get 1))))))
    (select (v128.load (i32.const 96)) (local.get 2) (local.get 0)))
  ;; A loop of direct tail calls, in constant stack in both tiers.
  (func $count (export "count") (param i32 i64) (result i64)
    (if (result i64) (i32.eqz (local.get 0)) (then (local.get 1))
      (else (return_call $count (i32.sub (local.get 0) (i32.const 1))
                                (i64.add (local.get 1) (i64.extend_i32_u (local.get 0)))))))
  ;; Tables, element and data segments, references.
  (table $t2 2 10 funcref)
  (data $passive "hello, tables")
  (elem $fs func $square $fib)
  (func (export "tables") (param i32) (result i32)
    (table.init $t2 $fs (i32.const 0) (i32.const 0) (i32.const 2))
    (drop (table.grow $t2 (ref.func $square) (local.get 0)))
    (table.set $t2 (i32.const 1) (ref.func $fib))
    (table.fill $t2 (i32.const 2) (ref.null func) (i32.const 1))
    (table.copy $t2 $t2 (i32.const 0) (i32.const 1) (i32.const 1))
    (elem.drop $fs)
    (memory.init $passive (i32.const 300) (i32.const 0) (i32.const 13))
    (data.drop $passive)
    (i32.add (i32.add (table.size $t2) (ref.is_null (table.get $t2 (i32.const 2))))
             (call_indirect $t2 (type $unary) (i32.const 7) (i32.const 0))))
  ;; A recursion through both tiers ($pong, 27, is left interpreted).
  (func $ping (export "ping") (param i32) (result i32) (i32.add (call $pong (local.get 0)) (i32.const 1)))
  (func $pong (param i32) (result i32) (i32.add (call $ping (local.get 0)) (i32.const 2)))
  ;; Indirect calls that fail: a null element, one past the table, and
  ;; a type other than the element's.
  (type $pair (func (param i32 i32) (result i32)))
  (func (export "indirect_t2") (param i32) (result i32)
    (call_indirect $t2 (type $unary) (i32.const 3) (local.get 0)))
  (func (export "mismatch") (param i32) (result i32)
    (call_indirect (type $pair) (i32.const 1) (i32.const 2) (local.get 0)))
  ;; NaNs through a loop: the accumulator is seen only when stored, when
  ;; its sign is taken and when returned; a NaN loaded from memory goes
  ;; round the loop and back to memory with its own bits.
  (func (export "nanloop") (param $a f32) (param $b f32) (param $n i32) (result f32)
    (local $acc f32) (local $kept f32) (local $i i32)
    (i32.store (i32.const 400) (i32.const 0x7FA00001))
    (local.set $kept (f32.load (i32.const 400)))
    (local.set $acc (local.get $b))
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $acc (f32.add (f32.mul (local.get $acc) (local.get $a)) (f32.const 0.5)))
      (if (f32.ne (local.get $acc) (local.get $acc))
        (then (local.set $kept (select (local.get $kept) (local.get $acc) (local.get $i)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (f32.store (i32.const 404) (local.get $acc))
    (f32.store (i32.const 408) (local.get $kept))
    (f32.store (i32.const 412) (f32.copysign (f32.const 1) (f32.mul (local.get $acc) (local.get $b))))
    (f64.store (i32.const 416) (f64.promote_f32 (f32.sqrt (local.get $acc))))
    (local.get $acc))
  ;; Two floats carried round a loop through arithmetic alone, their
  ;; bits seen only once the loop ends.
  (func (export "nanphi") (param $a f32) (param $n i32) (result i32)
    (local $x f32) (local $v f32) (local $i i32)
    (local.set $x (f32.const 1))
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $v (f32.add (local.get $v) (f32.mul (local.get $x) (local.get $a))))
      (local.set $x (f32.sub (local.get $x) (f32.mul (local.get $v) (f32.const 0.25))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (f32.store (i32.const 500) (local.get $x))
    (i32.reinterpret_f32 (local.get $v)))
  ;; Parameters and globals of every width side by side, each seen whole:
  ;; a 32-bit one as its 32 bits (an address, extended both ways), a wider
  ;; one past a vector's two slots with all its bits.
  (global $g32 (mut i32) (i32.const -5))
  (global $gf32 (mut f32) (f32.const -1.5))
  (func (export "widths") (param $a i64) (param $b i32) (param $v v128) (param $c f64) (param $d f32)
                          (param $e i64) (param $k i32) (result i64)
    (local $i i32) (local $s i64)
    (global.set $g32 (i32.add (global.get $g32) (local.get $b)))
    (global.set $gf32 (f32.neg (global.get $gf32)))
    (i64.store (i32.const 600) (i64.extend_i32_s (global.get $g32)))
    (i32.store (i32.const 608) (i32.reinterpret_f32 (global.get $gf32)))
    (f32.store (i32.const 612) (local.get $d))
    (v128.store (i32.const 616) (local.get $v))
    (local.set $i (local.get $b))
    (block $done (loop $next
      (br_if $done (i32.eqz (i32.and (local.get $i) (i32.const 7))))
      (local.set $s (i64.add (local.get $s) (i64.load8_u offset=7 (local.get $k))))
      (local.set $k (i32.add (local.get $k) (i32.const 1)))
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (br $next)))
    (i64.add
      (i64.add (i64.mul (local.get $a) (local.get $e)) (i64.reinterpret_f64 (local.get $c)))
      (i64.add (i64.add (i64.extend_i32_u (local.get $b)) (i64.extend_i32_s (local.get $b)))
               (i64.add (local.get $s) (i64.extend_i32_u (local.get $k))))))
  ;; Bulk fills and copies in a loop of direct calls, the fuel and the
  ;; records' top kept in the function's own values across them, until a
  ;; step reaches past the memory's end: the trap names both frames.
  (func $spread (param $at i32) (param $n i32) (result i32)
    (memory.fill (local.get $at) (i32.and (local.get $at) (i32.const 255)) (local.get $n))
    (memory.copy (i32.add (local.get $at) (local.get $n)) (local.get $at) (local.get $n))
    (i32.load8_u (i32.add (local.get $at) (i32.const 1))))
  (func (export "bulk") (param $step i32) (param $turns i32) (result i32)
    (local $at i32) (local $acc i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $turns)))
      (local.set $acc (i32.add (local.get $acc) (call $spread (local.get $at) (i32.const 40))))
      (local.set $at (i32.add (local.get $at) (local.get $step)))
      (local.set $turns (i32.sub (local.get $turns) (i32.const 1)))
      (br $next)))
    (local.get $acc))
))";

// The corpus's functions that stay in the interpreter, by index and by the
// names of those exported.
const char* const corpus_interpreted = "19,20,27";
const char* const interpreted_functions[] = {"interpreted"};

struct Case {
  const char* name;
  std::vector<Value> args;
};

std::vector<Case> cases() {
  const float nan32 = std::bit_cast<float>(0x7FA00001u);
  const double nan64 = std::bit_cast<double>(0xFFF4000000000001ull);
  auto widths = [&](int32_t b, int32_t k) {
    wasm::V128Bytes v{};
    for (size_t n = 0; n < v.size(); ++n) v[n] = static_cast<uint8_t>(0xF0 + n);
    return std::vector<Value>{Value::from_i64(-3), Value::from_i32(b), Value::from_v128(v), Value::from_f64(-2.5),
                              Value::from_f32(std::bit_cast<float>(0xFFA00001u)), Value::from_i64(0x100000001ll),
                              Value::from_i32(k)};
  };
  return {
      {"fib", {Value::from_i32(15)}},
      {"sum", {Value::from_i32(1000)}},
      {"sum", {Value::from_i32(70000)}},  // past the memory's end: traps midway through the loop
      {"indirect", {Value::from_i32(0), Value::from_i32(9)}},
      {"indirect", {Value::from_i32(1), Value::from_i32(10)}},
      {"indirect", {Value::from_i32(2), Value::from_i32(0)}},   // the host, through the table
      {"indirect", {Value::from_i32(4), Value::from_i32(1)}},   // past the table
      {"via_host", {Value::from_i32(0)}},
      {"via_host", {Value::from_i32(3)}},   // host calls back into the guest, three deep
      {"via_host", {Value::from_i32(-1)}},  // host trap
      {"switch", {Value::from_i32(0)}},
      {"switch", {Value::from_i32(2)}},
      {"switch", {Value::from_i32(99)}},
      {"grow", {Value::from_i32(1)}},
      {"grow", {Value::from_i32(10)}},  // past the maximum: refused
      {"divs", {Value::from_i32(7), Value::from_i32(-2)}},
      {"divs", {Value::from_i32(1), Value::from_i32(0)}},
      {"divs", {Value::from_i32(INT32_MIN), Value::from_i32(-1)}},
      {"rems", {Value::from_i64(INT64_MIN), Value::from_i64(-1)}},
      {"rems", {Value::from_i64(-7), Value::from_i64(3)}},
      {"load", {Value::from_i32(65528)}},
      {"load", {Value::from_i32(65529)}},
      {"load", {Value::from_i32(-1)}},
      {"trunc", {Value::from_f64(4294967295.5)}},
      {"trunc", {Value::from_f64(4294967296.0)}},
      {"trunc", {Value::from_f64(-0.9)}},
      {"trunc", {Value::from_f64(nan64)}},
      {"sat", {Value::from_f32(-1e30f)}},
      {"sat", {Value::from_f32(nan32)}},
      {"fmath", {Value::from_f32(-0.0f), Value::from_f32(0.0f)}},
      {"fmath", {Value::from_f32(nan32), Value::from_f32(1.0f)}},
      {"fmath", {Value::from_f32(-4.0f), Value::from_f32(1.0f)}},
      {"dmath", {Value::from_f64(2.5), Value::from_f64(-3.5)}},
      {"dmath", {Value::from_f64(nan64), Value::from_f64(1e300)}},
      {"recurse", {Value::from_i32(0)}},
      {"stop", {}},
      {"select", {Value::from_i32(1), Value::from_i64(1), Value::from_i64(-1)}},
      {"select", {Value::from_i32(0), Value::from_i64(1), Value::from_i64(-1)}},
      {"interpreted", {Value::from_i32(12)}},
      {"crossing", {Value::from_i32(9)}},
      {"crossing", {Value::from_i32(0)}},  // the interpreted callee divides by zero
      {"vsum", {Value::from_i32(4096)}},
      {"vsum", {Value::from_i32(70000)}},  // past the memory's end
      {"vmix", {Value::from_i32(28), Value::from_f32(2.5f)}},
      {"vmix", {Value::from_i32(0), Value::from_f32(nan32)}},
      {"vmix", {Value::from_i32(65532), Value::from_f32(1.0f)}},  // the lane load passes the end
      {"tables", {Value::from_i32(3)}},
      {"tables", {Value::from_i32(0)}},   // the fill passes the table's end
      {"tables", {Value::from_i32(20)}},  // the growth is refused
      {"count", {Value::from_i32(100000), Value::from_i64(5)}},
      {"indirect_t2", {Value::from_i32(0)}},  // null
      {"indirect_t2", {Value::from_i32(2)}},  // past the table
      {"mismatch", {Value::from_i32(0)}},
      {"mismatch", {Value::from_i32(2)}},  // the host, of another type
      // 0 times infinity: the hardware's NaN has the sign bit set
      {"nanloop", {Value::from_f32(std::numeric_limits<float>::infinity()), Value::from_f32(0.0f), Value::from_i32(3)}},
      {"nanloop", {Value::from_f32(nan32), Value::from_f32(1.0f), Value::from_i32(2)}},
      {"nanloop", {Value::from_f32(0.5f), Value::from_f32(1.0f), Value::from_i32(50)}},
      {"nanloop", {Value::from_f32(std::numeric_limits<float>::infinity()), Value::from_f32(0.0f), Value::from_i32(0)}},
      {"nanphi", {Value::from_f32(std::numeric_limits<float>::infinity()), Value::from_i32(3)}},
      {"nanphi", {Value::from_f32(nan32), Value::from_i32(2)}},
      {"nanphi", {Value::from_f32(0.5f), Value::from_i32(10)}},
      {"widths", widths(-1, 100)},
      {"widths", widths(0x7FFFFFFF, 65522)},  // the last byte
      {"widths", widths(-1, 65523)},          // a byte past the end
      {"widths", widths(-2, -7)},             // an address of 2^32 - 7, not -7
      {"bulk", {Value::from_i32(100), Value::from_i32(30)}},
      {"bulk", {Value::from_i32(16366), Value::from_i32(10)}},  // the fifth call's copy passes the end
      {"bulk", {Value::from_i32(21846), Value::from_i32(10)}},  // the fourth call's fill passes the end
  };
}

TEST(Native, CompilesTheCorpus) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  Tier t(wasm::Tiering::compile_all, wat(corpus, {"--enable-tail-call"}), plugin_config(wasm::Tiering::compile_all), corpus_interpreted);
  ASSERT_TRUE(t.instance);
  for (const Case& c : cases()) {
    const bool stays = std::ranges::find(interpreted_functions, std::string_view(c.name)) != std::end(interpreted_functions);
    EXPECT_EQ(t.native(c.name), !stays) << c.name;
  }
  EXPECT_EQ(t.module->native_functions(), t.module->data().codes.size() - 3);
  Tier interp(wasm::Tiering::interpreter_only, wat(corpus, {"--enable-tail-call"}), plugin_config(wasm::Tiering::interpreter_only));
  EXPECT_FALSE(interp.native("fib"));
}

// The case with ample fuel, then with every fuel amount from none up to
// what it used (sampled on long runs): both tiers run out at the same
// instruction, with the same memory written by then.
void expect_same_at_every_fuel(Tier& interp, Tier& native, const Case& c, const std::string& note = "") {
  const uint64_t ample = 100'000'000;
  Outcome expected = interp.call(c.name, c.args, ample);
  Outcome got = native.call(c.name, c.args, ample);
  EXPECT_EQ(got, expected) << c.name << note << "\n interpreter: " << describe(expected) << "\n native: " << describe(got);
  if (got != expected) return;
  const uint64_t used = ample - expected.fuel;
  const uint64_t step = std::max<uint64_t>(1, used / 100);
  for (uint64_t fuel = 0; fuel <= used; fuel += step) {
    Outcome e = interp.call(c.name, c.args, fuel);
    Outcome g = native.call(c.name, c.args, fuel);
    EXPECT_EQ(g, e) << c.name << note << " with fuel " << fuel << "\n interpreter: " << describe(e)
                    << "\n native: " << describe(g);
    if (g != e) break;
  }
}

TEST(Native, SameOutcomeAsTheInterpreterAtEveryFuelAmount) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(corpus, {"--enable-tail-call"});
  for (bool canon : {true, false}) {
    wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
    config.canonicalize_nans = canon;
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    Tier native(wasm::Tiering::compile_all, bytes, config, corpus_interpreted);
    for (const Case& c : cases()) {
      expect_same_at_every_fuel(interp, native, c, canon ? "" : " (NaNs as made)");
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Compiled code takes the fuel of stretches that only a branch enters
// (an if's arms, a br_if's fall-through, a br_table's cases) in one
// check, before the first store, call, global write or jump to shared
// code, and loops' turns in one check while the fuel is ample (from the
// head, and again where an inner loop goes on). Every fuel amount, one
// by one, must still end as the interpreter ends: out of fuel in the same
// stretch with the same fuel left (the first or last of a turn, in an
// inner loop, just before or after a call, in the callee), or at the same
// trap if the fuel covers the stretches before it, with the same memory
// and global written.
TEST(Native, FuelOwedAcrossStretchesRunsOutWhereTheInterpreterDoes) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "f" (func $host (param i32) (result i32)))
    (memory (export "memory") 1)
    (global $g (export "g") (mut i32) (i32.const 0))
    ;; Programs for the bytecode loop: 0 halt, 1 store, 2 arithmetic, 3
    ;; global write, 4 host call, 5 division by the accumulator, 6 load
    ;; past the memory's end once the accumulator is large.
    (data (i32.const 0) "\02\01\02\03\02\04\02\01\00")
    (data (i32.const 16) "\02\02\05\01\00")
    (data (i32.const 32) "\02\01\06\02\06\01\00")
    (data (i32.const 48) "\01\02\02\02\02\02\02\02\02\02\02\02\02\07")
    (func (export "back") (param i32) (result i32) (local.get 0))
    (func (export "vm") (param $pc i32) (param $acc i32) (result i32)
      (loop $next
        (block $halt (block $load (block $div (block $call (block $glob (block $pure (block $store
          (br_table $halt $store $pure $glob $call $div $load (i32.load8_u (local.get $pc))))
          ;; store
          (local.set $acc (i32.add (local.get $acc) (i32.const 3)))
          (i32.store (i32.const 100) (local.get $acc))
          (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
          (br $next))
          ;; pure
          (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 5)) (i32.const 1)))
          (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
          (br $next))
          ;; glob
          (global.set $g (local.get $acc))
          (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
          (br $next))
          ;; call
          (local.set $acc (i32.add (local.get $acc) (call $host (i32.const 0))))
          (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
          (br $next))
          ;; div
          (local.set $acc (i32.div_u (i32.const 1000000) (i32.and (local.get $acc) (i32.const 0xf0))))
          (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
          (br $next))
          ;; load
          (local.set $acc (i32.add (local.get $acc) (i32.load (i32.mul (local.get $acc) (i32.const 64)))))
          (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
          (br $next)))
      (local.get $acc))
    (func (export "arms") (param $x i32) (param $a i32) (result i32)
      (local $r i32)
      (if (i32.and (local.get $x) (i32.const 1))
        (then
          (local.set $r (i32.add (local.get $x) (i32.const 7)))
          (if (i32.and (local.get $x) (i32.const 2))
            (then (local.set $r (i32.add (local.get $r) (i32.load (local.get $a)))))
            (else (local.set $r (i32.div_s (local.get $r) (i32.sub (local.get $x) (i32.const 5)))))))
        (else (local.set $r (i32.mul (local.get $x) (i32.const 3)))))
      (if (i32.gt_u (local.get $x) (i32.const 8)) (then (unreachable)))
      (i32.store (i32.const 8) (local.get $r))
      (local.get $r))
    (func (export "exits") (param $x i32) (result i32)
      (local $r i32)
      (block $out
        (local.set $r (i32.add (local.get $x) (i32.const 1)))
        (br_if $out (i32.eqz (local.get $x)))
        (local.set $r (i32.mul (local.get $r) (local.get $r)))
        (br_if $out (i32.eq (local.get $x) (i32.const 1)))
        (global.set $g (local.get $r))
        (local.set $r (i32.rem_u (local.get $r) (i32.sub (local.get $x) (i32.const 2))))
        (br_if $out (i32.eq (local.get $x) (i32.const 3)))
        (local.set $r (i32.load (i32.mul (local.get $x) (i32.const 10000)))))
      (i32.store (i32.const 16) (local.get $r))
      (local.get $r))
    (func (export "spin") (param $n i32) (result i32)
      (local $s i32)
      (loop $l
        (local.set $s (i32.add (local.get $s) (local.get $n)))
        (if (i32.and (local.get $n) (i32.const 1)) (then (local.set $s (i32.xor (local.get $s) (i32.const 0x55)))))
        (br_if $l (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
      (local.get $s))
    ;; A loop of several stretches that calls nothing, compiled twice (its
    ;; fuel checked once a turn while ample, stretch by stretch near the
    ;; end): a store, a global written, and a division by zero or a load
    ;; past the end in either arm on some turn.
    (func (export "turns") (param $n i32) (param $step i32) (result i32)
      (local $i i32) (local $s i32)
      (loop $l
        (i32.store (i32.mul (local.get $i) (i32.const 4)) (local.get $s))
        (if (i32.and (local.get $i) (i32.const 1))
          (then (local.set $s (i32.add (local.get $s) (i32.load (i32.mul (local.get $i) (local.get $step))))))
          (else (local.set $s (i32.add (local.get $s) (i32.div_u (i32.const 1000) (i32.sub (local.get $n) (local.get $i)))))))
        (global.set $g (local.get $s))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (i32.const 40))))
      (local.get $s))
    ;; A loop that calls on each turn: a callee that divides by zero on
    ;; turn $zero, and every third turn the host, which calls back into
    ;; the guest on some turns (taking fuel the loop cannot know) and
    ;; refuses on turn $refuse.
    (func $div (param i32) (result i32) (i32.div_u (i32.const 1000) (local.get 0)))
    (func (export "calling") (param $zero i32) (param $refuse i32) (result i32)
      (local $i i32) (local $s i32)
      (loop $l
        (i32.store (i32.mul (local.get $i) (i32.const 4)) (local.get $s))
        (if (i32.and (local.get $i) (i32.const 1))
          (then (local.set $s (i32.add (local.get $s) (i32.const 3))))
          (else (local.set $s (i32.xor (local.get $s) (i32.const 5)))))
        (local.set $s (i32.add (local.get $s) (call $div (i32.sub (local.get $i) (local.get $zero)))))
        (if (i32.eqz (i32.rem_u (local.get $i) (i32.const 3)))
          (then (local.set $s (i32.add (local.get $s)
            (call $host (select (i32.const -1) (i32.shr_u (i32.and (local.get $i) (i32.const 4)) (i32.const 2))
                                (i32.eq (local.get $i) (local.get $refuse))))))))
        (global.set $g (local.get $s))
        (if (i32.and (local.get $s) (i32.const 2))
          (then (i32.store offset=200 (i32.mul (local.get $i) (i32.const 4)) (local.get $s)))
          (else (local.set $s (i32.add (local.get $s) (i32.const 1)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (i32.const 30))))
      (local.get $s))
    ;; A loop around a loop that calls nothing (compiled twice itself),
    ;; with stretches before and after it and an exit from it forward into
    ;; the outer body: a load past the end in the inner loop once $step is
    ;; large, a division by zero on turn 30 in the outer one.
    (func (export "nested") (param $step i32) (result i32)
      (local $i i32) (local $j i32) (local $s i32)
      (loop $outer
        (if (i32.and (local.get $i) (i32.const 1))
          (then (local.set $s (i32.add (local.get $s) (local.get $i))))
          (else (i32.store (i32.const 300) (local.get $s))))
        (local.set $j (i32.and (local.get $i) (i32.const 3)))
        (block $skip
          (br_if $skip (i32.eqz (local.get $j)))
          (loop $inner
            (local.set $s (i32.add (local.get $s) (i32.load (i32.mul (local.get $j) (local.get $step)))))
            (br_if $skip (i32.eq (i32.and (local.get $s) (i32.const 15)) (i32.const 7)))
            (local.set $s (i32.add (local.get $s) (i32.const 1)))
            (br_if $inner (local.tee $j (i32.sub (local.get $j) (i32.const 1))))))
        (global.set $g (local.get $s))
        (if (i32.gt_u (local.get $i) (i32.const 20))
          (then (local.set $s (i32.div_u (local.get $s) (i32.sub (local.get $i) (i32.const 30))))))
        (i32.store (i32.mul (local.get $i) (i32.const 4)) (local.get $s))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $outer (i32.lt_u (local.get $i) (i32.const 40))))
      (local.get $s))
    ;; Both: a loop around a loop that calls, calling the host itself, left
    ;; from the inner loop once the sum passes $stop.
    (func (export "nested_calls") (param $zero i32) (param $stop i32) (result i32)
      (local $i i32) (local $j i32) (local $s i32)
      (block $done
        (loop $outer
          (local.set $s (i32.add (local.get $s) (call $host (i32.const 0))))
          (if (i32.and (local.get $s) (i32.const 1))
            (then (i32.store (i32.const 400) (local.get $s)))
            (else (local.set $s (i32.mul (local.get $s) (i32.const 3)))))
          (local.set $j (i32.const 3))
          (loop $inner
            (i32.store offset=500 (i32.mul (local.get $j) (i32.const 4)) (local.get $s))
            (local.set $s (i32.add (local.get $s) (call $div (i32.sub (i32.add (local.get $i) (local.get $j)) (local.get $zero)))))
            (br_if $done (i32.gt_u (local.get $s) (local.get $stop)))
            (if (i32.and (local.get $s) (i32.const 4))
              (then (local.set $s (i32.sub (local.get $s) (i32.const 2)))))
            (br_if $inner (local.tee $j (i32.sub (local.get $j) (i32.const 1)))))
          (global.set $g (local.get $s))
          (if (i32.and (local.get $i) (i32.const 2))
            (then (local.set $s (i32.and (local.get $s) (i32.const 0xffff))))
            (else (i32.store offset=600 (i32.mul (local.get $i) (i32.const 4)) (local.get $s))))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br_if $outer (i32.lt_u (local.get $i) (i32.const 12)))))
      (local.get $s))
    ;; Code outside loops, its fuel checked once a region while the fuel
    ;; covers the region's dearest way: arms of different cost, a trap
    ;; inside a region (a load past the end, a division by zero, an
    ;; unreachable), a call ending one (the callee dividing by zero when
    ;; $x has neither bit 2 nor 3), a loop ending another, and the host
    ;; (which refuses, answers or calls back into the guest) ending the
    ;; last but one.
    (func (export "regions") (param $x i32) (param $a i32) (result i32)
      (local $r i32) (local $i i32)
      (if (i32.and (local.get $x) (i32.const 1))
        (then
          (local.set $r (i32.mul (i32.add (local.get $x) (i32.const 7)) (i32.xor (local.get $x) (i32.const 3))))
          (local.set $r (i32.add (local.get $r) (i32.rotl (local.get $r) (i32.const 5))))
          (if (i32.and (local.get $x) (i32.const 2))
            (then (local.set $r (i32.add (local.get $r) (i32.load (local.get $a)))))
            (else (local.set $r (i32.div_s (local.get $r) (i32.sub (local.get $x) (i32.const 5)))))))
        (else (local.set $r (i32.sub (local.get $x) (i32.const 3)))))
      (if (i32.gt_u (local.get $r) (i32.const 100)) (then (local.set $r (i32.shr_u (local.get $r) (i32.const 1)))))
      (global.set $g (local.get $r))
      (local.set $r (i32.add (local.get $r) (call $div (i32.and (local.get $x) (i32.const 12)))))
      (if (i32.and (local.get $r) (i32.const 4))
        (then (local.set $r (i32.add (local.get $r) (i32.load offset=4 (local.get $a)))))
        (else (i32.store (i32.const 32) (local.get $r))))
      (if (i32.eq (local.get $x) (i32.const 21)) (then (unreachable)))
      (local.set $i (i32.and (local.get $x) (i32.const 7)))
      (loop $l
        (local.set $r (i32.add (local.get $r) (local.get $i)))
        (br_if $l (i32.gt_s (local.tee $i (i32.sub (local.get $i) (i32.const 1))) (i32.const 0))))
      (if (i32.and (local.get $r) (i32.const 1))
        (then (local.set $r (i32.rem_u (local.get $r) (i32.sub (local.get $x) (i32.const 9)))))
        (else (local.set $r (i32.mul (local.get $r) (i32.const 3)))))
      (if (i32.ge_u (local.get $x) (i32.const 40))
        (then (local.set $r (i32.add (local.get $r) (call $host (i32.sub (local.get $x) (i32.const 41)))))))
      (if (i32.and (local.get $r) (i32.const 8))
        (then (local.set $r (i32.xor (local.get $r) (i32.load offset=8 (local.get $a)))))
        (else (local.set $r (i32.add (local.get $r) (i32.const 11)))))
      (i32.store (i32.const 36) (local.get $r))
      (local.get $r))
    ;; A loop whose last jump back lies inside the loop it holds, which
    ;; goes on after it, then code outside loops.
    (func (export "tangled") (param $n i32) (result i32)
      (local $i i32) (local $j i32) (local $s i32)
      (loop $outer
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (local.set $j (i32.const 0))
        (loop $inner
          (local.set $s (i32.add (local.get $s) (i32.mul (local.get $i) (local.get $j))))
          (local.set $j (i32.add (local.get $j) (i32.const 1)))
          (br_if $outer (i32.and (i32.eq (local.get $j) (i32.const 3)) (i32.lt_u (local.get $i) (local.get $n))))
          (local.set $s (i32.xor (local.get $s) (i32.const 0x33)))
          (br_if $inner (i32.lt_u (local.get $j) (i32.const 5)))))
      (if (i32.and (local.get $s) (i32.const 1))
        (then (local.set $s (i32.add (local.get $s) (i32.const 9))))
        (else (local.set $s (i32.div_u (local.get $s) (i32.sub (local.get $n) (i32.const 4))))))
      (if (i32.and (local.get $s) (i32.const 2)) (then (i32.store (i32.const 40) (local.get $s))))
      (if (i32.and (local.get $s) (i32.const 4)) (then (local.set $s (i32.mul (local.get $s) (i32.const 3)))))
      (local.get $s))
    ;; A scan for the end of a string or a '%' in a loop that calls, as
    ;; formatted output scans its format: two tests a byte, each a way out
    ;; to code that other ways reach too, where fuel owed may be settled.
    ;; A load past the end when the string has no end, a division by zero
    ;; in the callee at the $zero-th '%'.
    (data (i32.const 1000) "ab%cd%%efg%h\00")
    (data (i32.const 65530) "x%yz%w")
    (func (export "scan") (param $p i32) (param $zero i32) (result i32)
      (local $c i32) (local $n i32) (local $k i32)
      (loop $l
        (block $found
          (loop $bytes
            (local.set $c (i32.load8_u (local.get $p)))
            (br_if $found (i32.eqz (local.get $c)))
            (br_if $found (i32.eq (local.get $c) (i32.const 37)))
            (local.set $p (i32.add (local.get $p) (i32.const 1)))
            (br $bytes)))
        (if (i32.eqz (local.get $c)) (then (return (local.get $n))))
        (local.set $n (i32.add (local.get $n) (call $div (i32.sub (local.get $k) (local.get $zero)))))
        (local.set $k (i32.add (local.get $k) (i32.const 1)))
        (i32.store (i32.const 200) (local.get $n))
        (local.set $p (i32.add (local.get $p) (i32.const 1)))
        (br $l))
      (unreachable))
    ;; A scan whose loop holds code it is only left by, a call among it,
    ;; as a compiler may place the rest of an outer loop's turn within an
    ;; inner loop: the scan's own turn is compiled twice, and the way out
    ;; goes on in the checked code. The same traps as "scan".
    (func (export "inside_out") (param $p i32) (param $zero i32) (result i32)
      (local $c i32) (local $n i32) (local $k i32)
      (loop $outer
        (loop $bytes
          (local.set $c (i32.load8_u (local.get $p)))
          (local.set $p (i32.add (local.get $p) (i32.const 1)))
          (if (i32.eq (local.get $c) (i32.const 37))
            (then
              (local.set $n (i32.add (local.get $n) (call $div (i32.sub (local.get $k) (local.get $zero)))))
              (local.set $k (i32.add (local.get $k) (i32.const 1)))
              (i32.store (i32.const 200) (local.get $n))
              (br $outer)))
          (br_if $bytes (local.get $c)))
        (global.set $g (local.get $n)))
      (local.get $n))
    ;; A loop whose common way is not its dearest, which its gate at the
    ;; head must still cover while the cheap way takes less. A division by
    ;; zero on the cheap arm on turn $zero, a load past the end on the dear
    ;; arm on turn $far, a return from the cheap arm on turn $stop; the
    ;; arms join, then a br_table's cases of unequal cost (two of them to
    ;; one place) join again.
    (func (export "uneven") (param $n i32) (param $zero i32) (param $far i32) (param $stop i32) (result i32)
      (local $i i32) (local $s i32)
      (loop $l
        (if (i32.and (local.get $i) (i32.const 7))
          (then
            (local.set $s (i32.add (local.get $s) (i32.div_u (i32.const 1000) (i32.sub (local.get $i) (local.get $zero)))))
            (if (i32.eq (local.get $i) (local.get $stop)) (then (return (local.get $s)))))
          (else
            (local.set $s (i32.mul (local.get $s) (i32.const 3)))
            (local.set $s (i32.xor (local.get $s) (i32.rotl (local.get $s) (i32.const 7))))
            (local.set $s (i32.add (local.get $s)
              (i32.load (i32.mul (i32.eq (local.get $i) (local.get $far)) (i32.const 70000)))))
            (local.set $s (i32.sub (local.get $s) (i32.shr_u (local.get $s) (i32.const 3))))))
        (block $c (block $b (block $a
          (br_table $a $b $a $c (i32.and (local.get $s) (i32.const 3))))
          (local.set $s (i32.add (local.get $s) (i32.mul (local.get $i) (i32.const 9))))
          (local.set $s (i32.xor (local.get $s) (i32.const 0x1234)))
          (br $c))
          (local.set $s (i32.add (local.get $s) (i32.const 1))))
        (i32.store (i32.const 500) (local.get $s))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
      (local.get $s))
    ;; Unequal arms before and after an inner loop that has unequal arms
    ;; of its own: a load past the end in the inner loop once $step is
    ;; large, a division by zero on turn 25 on the outer loop's rare arm.
    (func (export "uneven_nested") (param $step i32) (result i32)
      (local $i i32) (local $j i32) (local $s i32)
      (loop $outer
        (if (i32.and (local.get $i) (i32.const 3))
          (then (local.set $s (i32.add (local.get $s) (i32.const 1))))
          (else
            (local.set $s (i32.mul (i32.add (local.get $s) (local.get $i)) (i32.const 7)))
            (local.set $s (i32.xor (local.get $s) (i32.shr_u (local.get $s) (i32.const 5))))))
        (local.set $j (i32.and (local.get $i) (i32.const 3)))
        (loop $inner
          (if (i32.and (local.get $j) (i32.const 1))
            (then (local.set $s (i32.add (local.get $s) (i32.load (i32.mul (local.get $j) (local.get $step))))))
            (else (local.set $s (i32.rotl (local.get $s) (i32.const 1)))))
          (br_if $inner (i32.ge_s (local.tee $j (i32.sub (local.get $j) (i32.const 1))) (i32.const 0))))
        (if (i32.eq (i32.and (local.get $i) (i32.const 7)) (i32.const 1))
          (then
            (local.set $s (i32.add (local.get $s) (i32.div_u (i32.const 99) (i32.sub (local.get $i) (i32.const 25)))))
            (local.set $s (i32.xor (local.get $s) (i32.rotl (local.get $s) (i32.const 3))))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $outer (i32.lt_u (local.get $i) (i32.const 30))))
      (local.get $s))
    ;; Code outside loops before a call: a br_table's cases of unequal
    ;; cost (a load, a division, a short one, none) joining, a return on
    ;; one way and an unreachable on another before the call, whose callee
    ;; divides by zero when $x has bit 4.
    (func (export "cases_then_call") (param $x i32) (param $a i32) (result i32)
      (local $r i32)
      (local.set $r (i32.mul (local.get $x) (i32.const 3)))
      (block $d (block $c (block $b (block $a0
        (br_table $a0 $b $c $d (i32.and (local.get $x) (i32.const 3))))
        (local.set $r (i32.add (local.get $r) (i32.load (local.get $a))))
        (local.set $r (i32.xor (local.get $r) (i32.rotl (local.get $r) (i32.const 9))))
        (local.set $r (i32.add (local.get $r) (i32.const 77)))
        (br $d))
        (local.set $r (i32.div_u (local.get $r) (i32.sub (local.get $x) (i32.const 5))))
        (br $d))
        (local.set $r (i32.add (local.get $r) (i32.const 1))))
      (if (i32.eq (local.get $x) (i32.const 7)) (then (return (local.get $r))))
      (if (i32.gt_u (local.get $x) (i32.const 60)) (then (unreachable)))
      (local.set $r (i32.add (local.get $r) (call $div (i32.sub (i32.const 16) (i32.and (local.get $x) (i32.const 16))))))
      (i32.store (i32.const 44) (local.get $r))
      (local.get $r))
    ;; Longer than a copy may be: the region is cut where a block goes on
    ;; into the next, and the checked code goes on there.
    (func (export "long") (param $x i32) (param $a i32) (result i32)
      (local $r i32)
      (local.set $r (local.get $x)))" + [] {
    std::string arms;
    for (int k = 1; k <= 90; ++k) {
      const std::string n = std::to_string(k);
      arms += "(if (i32.and (local.get $r) (i32.const " + n + "))"
              " (then (local.set $r (i32.add (local.get $r) (i32.const " + n + "))))"
              " (else (local.set $r (i32.xor (i32.rotl (local.get $r) (i32.const 3))"
              " (i32.load offset=" + std::to_string(4 * k) + " (local.get $a))))))\n";
      if (k % 30 == 0) arms += "(global.set $g (local.get $r))\n";
    }
    return arms;
  }() + R"(
      (local.get $r))))");
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  const std::pair<const char*, std::vector<Value>> cases[] = {
      {"vm", {Value::from_i32(0), Value::from_i32(1)}},       // every kind of case, then halt
      {"vm", {Value::from_i32(16), Value::from_i32(0)}},      // division by zero after two stretches owed
      {"vm", {Value::from_i32(16), Value::from_i32(3)}},      // the same division, by 16
      {"vm", {Value::from_i32(32), Value::from_i32(2000)}},   // a load past the end after a store
      {"vm", {Value::from_i32(48), Value::from_i32(1)}},      // a run of pure cases up to an unknown one
      {"vm", {Value::from_i32(70000), Value::from_i32(0)}},   // the first load already past the end
      {"arms", {Value::from_i32(3), Value::from_i32(40)}},    // then, then: load
      {"arms", {Value::from_i32(3), Value::from_i32(65534)}}, // then, then: load past the end
      {"arms", {Value::from_i32(5), Value::from_i32(0)}},     // then, else: division by zero
      {"arms", {Value::from_i32(7), Value::from_i32(0)}},     // then, then
      {"arms", {Value::from_i32(4), Value::from_i32(0)}},     // else
      {"arms", {Value::from_i32(9), Value::from_i32(0)}},     // then, else, then unreachable
      {"arms", {Value::from_i32(11), Value::from_i32(65533)}},
      {"exits", {Value::from_i32(0)}},
      {"exits", {Value::from_i32(1)}},
      {"exits", {Value::from_i32(2)}},  // remainder by zero after the global is written
      {"exits", {Value::from_i32(3)}},
      {"exits", {Value::from_i32(4)}},
      {"exits", {Value::from_i32(7)}},  // load past the end
      {"spin", {Value::from_i32(9)}},
      {"turns", {Value::from_i32(100), Value::from_i32(4)}},     // every turn
      {"turns", {Value::from_i32(20), Value::from_i32(4)}},      // division by zero on turn 20
      {"turns", {Value::from_i32(100), Value::from_i32(3000)}},  // a load past the end on turn 23
      {"calling", {Value::from_i32(1000), Value::from_i32(1000)}},  // every turn
      {"calling", {Value::from_i32(17), Value::from_i32(1000)}},    // the callee divides by zero on turn 17
      {"calling", {Value::from_i32(0), Value::from_i32(1000)}},     // and on the first turn
      {"calling", {Value::from_i32(1000), Value::from_i32(21)}},    // the host refuses on turn 21
      {"nested", {Value::from_i32(4)}},                             // division by zero on turn 30
      {"nested", {Value::from_i32(30000)}},                         // a load past the end in the inner loop
      {"nested_calls", {Value::from_i32(1000), Value::from_i32(-1)}},   // every turn
      {"nested_calls", {Value::from_i32(20), Value::from_i32(-1)}},     // the callee divides by zero
      {"nested_calls", {Value::from_i32(1000), Value::from_i32(5000)}}, // left from the inner loop
      {"regions", {Value::from_i32(7), Value::from_i32(40)}},     // the dear arms, every region
      {"regions", {Value::from_i32(6), Value::from_i32(40)}},     // the cheap arm
      {"regions", {Value::from_i32(3), Value::from_i32(65534)}},  // a load past the end in the first region
      {"regions", {Value::from_i32(5), Value::from_i32(40)}},     // a division by zero in the first region
      {"regions", {Value::from_i32(1), Value::from_i32(40)}},     // the callee divides by zero
      {"regions", {Value::from_i32(21), Value::from_i32(40)}},    // unreachable in the region after the call
      {"regions", {Value::from_i32(9), Value::from_i32(40)}},     // remainder by zero after the loop, or not
      {"regions", {Value::from_i32(13), Value::from_i32(65530)}}, // past the end after the call, or not
      {"regions", {Value::from_i32(40), Value::from_i32(40)}},    // the host refuses
      {"regions", {Value::from_i32(41), Value::from_i32(65526)}}, // the host answers; past the end after it, or not
      {"regions", {Value::from_i32(44), Value::from_i32(40)}},    // the host calls back into the guest
      {"tangled", {Value::from_i32(3)}},
      {"tangled", {Value::from_i32(4)}},  // division by zero after the loops, or not
      {"scan", {Value::from_i32(1000), Value::from_i32(-1)}},   // to the string's end
      {"scan", {Value::from_i32(1000), Value::from_i32(2)}},    // the callee divides by zero at the third '%'
      {"scan", {Value::from_i32(65530), Value::from_i32(-1)}},  // a load past the end
      {"inside_out", {Value::from_i32(1000), Value::from_i32(-1)}},
      {"inside_out", {Value::from_i32(1000), Value::from_i32(2)}},
      {"inside_out", {Value::from_i32(65530), Value::from_i32(-1)}},
      {"uneven", {Value::from_i32(40), Value::from_i32(1000), Value::from_i32(1000), Value::from_i32(1000)}},
      {"uneven", {Value::from_i32(40), Value::from_i32(13), Value::from_i32(1000), Value::from_i32(1000)}},  // cheap arm traps
      {"uneven", {Value::from_i32(40), Value::from_i32(1000), Value::from_i32(16), Value::from_i32(1000)}},  // dear arm traps
      {"uneven", {Value::from_i32(40), Value::from_i32(1000), Value::from_i32(1000), Value::from_i32(21)}},  // returns
      {"uneven_nested", {Value::from_i32(4)}},      // division by zero on turn 25
      {"uneven_nested", {Value::from_i32(30000)}},  // a load past the end in the inner loop
      {"cases_then_call", {Value::from_i32(4), Value::from_i32(40)}},     // the dear case, the load
      {"cases_then_call", {Value::from_i32(0), Value::from_i32(65534)}},  // the load past the end
      {"cases_then_call", {Value::from_i32(5), Value::from_i32(40)}},     // division by zero
      {"cases_then_call", {Value::from_i32(6), Value::from_i32(40)}},     // the short case
      {"cases_then_call", {Value::from_i32(3), Value::from_i32(40)}},     // no case code
      {"cases_then_call", {Value::from_i32(7), Value::from_i32(40)}},     // returns before the call
      {"cases_then_call", {Value::from_i32(20), Value::from_i32(40)}},    // the callee divides by zero
      {"cases_then_call", {Value::from_i32(61), Value::from_i32(40)}},    // unreachable
      {"long", {Value::from_i32(5), Value::from_i32(0)}},
      {"long", {Value::from_i32(5), Value::from_i32(65300)}},  // a load past the end once $r is even
  };
  for (const auto& [name, args] : cases) {
    ASSERT_TRUE(native.native(name)) << name;
    const uint64_t ample = 1'000'000;
    Outcome expected = interp.call(name, args, ample);
    const uint64_t used = ample - expected.fuel;
    for (uint64_t fuel = 0; fuel <= used + 1; ++fuel) {
      Outcome e = fuel > used ? expected : interp.call(name, args, fuel);
      Outcome g = native.call(name, args, fuel > used ? ample : fuel);
      ASSERT_EQ(g, e) << name << "(" << args[0].i32 << ") with fuel " << fuel << "\n interpreter: " << describe(e)
                      << "\n native: " << describe(g);
    }
  }
}

// A br_table whose index can take only a few values (a byte loaded, a
// masked or shifted field) is compiled as a table of every one of them,
// without the compare with its length: each value past the cases must
// still take the default, as in the interpreter, inside a bytecode loop
// too (fuel and a store in its cases, a trap in one), whatever the fuel.
TEST(Native, BranchTablesOfSmallIndicesGoWhereTheInterpreterGoes) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  std::string bytes_0_to_255;
  for (int b = 0; b < 256; ++b) bytes_0_to_255 += "\\" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
  // A table of n cases on $i, case k returning 100 + k, the default -1.
  auto table = [](int n) {
    std::string opens, labels, arms;
    for (int k = n - 1; k >= 0; --k) opens += "(block $c" + std::to_string(k) + " ";
    for (int k = 0; k < n; ++k) labels += "$c" + std::to_string(k) + " ";
    for (int k = 0; k < n; ++k) arms += "(return (i32.const " + std::to_string(100 + k) + ")))";
    return "(block $d " + opens + "(br_table " + labels + "$d (local.get $i)))" + arms + " (i32.const -1)";
  };
  const auto bytes = wat(R"((module
    (memory (export "memory") 1)
    (global $g (export "g") (mut i32) (i32.const 0))
    (data (i32.const 0) ")" + bytes_0_to_255 + R"(")
    (func (export "byte") (param $a i32) (result i32) (local $i i32)
      (local.set $i (i32.load8_u (local.get $a))))" + table(70) + R"()
    (func (export "field") (param $x i32) (result i32) (local $i i32)
      (local.set $i (i32.and (i32.shr_u (local.get $x) (i32.const 3)) (i32.const 31))))" + table(10) + R"()
    (func (export "top") (param $x i32) (result i32) (local $i i32)
      (local.set $i (i32.shr_u (local.get $x) (i32.const 28))))" + table(10) + R"()
    ;; Runs the low four bits of the bytes from $pc until a zero: cases
    ;; 1-8 change the sum, 4 stores it, 6 writes the global, 9 divides by
    ;; its low bits; the default (10-15) and every case but 0 add 1000.
    (func (export "run") (param $pc i32) (result i32) (local $s i32)
      (loop $next
        (block $d (block $9 (block $8 (block $7 (block $6 (block $5 (block $4 (block $3 (block $2 (block $1 (block $0
          (br_table $0 $1 $2 $3 $4 $5 $6 $7 $8 $9 $d (i32.and (i32.load8_u (local.get $pc)) (i32.const 15))))
          (return (local.get $s)))
          (local.set $s (i32.add (local.get $s) (i32.const 1))) (br 8))
          (local.set $s (i32.mul (local.get $s) (i32.const 3))) (br 7))
          (local.set $s (i32.xor (local.get $s) (i32.const 0x55))) (br 6))
          (i32.store (i32.const 1000) (local.get $s)) (br 5))
          (local.set $s (i32.add (local.get $s) (i32.const 4))) (br 4))
          (global.set $g (local.get $s)) (br 3))
          (local.set $s (i32.rotl (local.get $s) (i32.const 3))) (br 2))
          (local.set $s (i32.sub (local.get $s) (i32.const 9))) (br 1))
          (local.set $s (i32.div_u (local.get $s) (i32.and (local.get $s) (i32.const 3)))))
        (local.set $s (i32.add (local.get $s) (i32.const 1000)))
        (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
        (br $next))
      (unreachable))))");
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  for (const std::string name : {"byte", "field", "top"}) {
    ASSERT_TRUE(native.native(name)) << name;
    for (uint32_t v = 0; v < 256; ++v) {
      // A byte's address; for the others, arguments whose fields take
      // every value, the bits around them set.
      const uint32_t arg = name == "byte" ? v : name == "field" ? (v << 3) ^ 0xA5A5A507u : (v << 24) | 0x00FFFFFFu;
      const Outcome e = interp.call(name, {Value::from_i32(static_cast<int32_t>(arg))}, 1'000'000);
      const Outcome g = native.call(name, {Value::from_i32(static_cast<int32_t>(arg))}, 1'000'000);
      ASSERT_EQ(g, e) << name << "(" << arg << ")\n interpreter: " << describe(e) << "\n native: " << describe(g);
    }
  }
  // From 1, every byte (a division by zero on the way); from 0x4a on, no
  // division; from 256, the zero past the table at once.
  for (int32_t pc : {1, 3, 0x4a, 0xe0, 256}) expect_same_at_every_fuel(interp, native, {"run", {Value::from_i32(pc)}});
}

// Accesses through a second memory and through a 64-bit one, vector ones
// too, with their bounds checked as the interpreter checks them.
TEST(Native, OtherMemoriesAndWideAddresses) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (memory $m0 1)
    (memory $m1 (export "memory") i64 1 2)
    (func (export "mm") (param i32 i64) (result i64)
      (i64.store $m1 offset=8 (local.get 1) (i64.extend_i32_u (local.get 0)))
      (i32.store8 $m0 (local.get 0) (i32.const 7))
      (v128.store $m1 (i64.const 32) (v128.load $m0 (local.get 0)))
      (drop (memory.grow $m1 (i64.const 1)))
      (memory.fill $m1 (i64.const 100) (i32.const 9) (i64.const 10))
      (memory.copy $m0 $m1 (i32.const 200) (i64.const 100) (i32.const 10))
      (i64.add (i64.load $m1 (local.get 1)) (i64.extend_i32_u (i32.load8_u $m0 (i32.const 200)))))))",
                         {"--enable-multi-memory", "--enable-memory64"});
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  ASSERT_TRUE(native.native("mm"));
  const std::pair<int32_t, int64_t> cases[] = {
      {0, 0}, {16, 72000}, {65535, 0}, {1, 65528}, {1, 131064}, {1, -1},
  };
  for (auto [a, b] : cases) {
    Outcome expected = interp.call("mm", {Value::from_i32(a), Value::from_i64(b)}, 1'000'000);
    Outcome got = native.call("mm", {Value::from_i32(a), Value::from_i64(b)}, 1'000'000);
    EXPECT_EQ(got, expected) << a << ", " << b << "\n interpreter: " << describe(expected) << "\n native: " << describe(got);
  }
}

// Indirect calls through a table that cannot grow (its maximum its
// minimum), whose bound compiled code takes as a constant and whose
// elements' start it reads once: every index at and past the edges, a
// null element, a host function, a type other than the element's, and a
// loop that rewrites the element it calls on each turn (its elements
// must still be read at each call), beside a table that grows under its
// calls.
TEST(Native, IndirectCallsThroughTablesOfFixedSize) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "f" (func $host (param i32) (result i32)))
    (memory (export "memory") 1)
    (global $g (export "g") (mut i64) (i64.const 0))
    (type $unary (func (param i32) (result i32)))
    (type $pair (func (param i32 i32) (result i32)))
    (table $fixed 6 6 funcref)
    (table $growing 1 8 funcref)
    (elem (table $fixed) (i32.const 0) func $inc $dbl $host)
    (elem (table $fixed) (i32.const 4) func $add)
    (func $inc (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (func $dbl (param i32) (result i32) (i32.shl (local.get 0) (i32.const 1)))
    (func $add (param i32 i32) (result i32) (i32.add (local.get 0) (local.get 1)))
    (func (export "call") (param $i i32) (param $x i32) (result i32)
      (call_indirect $fixed (type $unary) (local.get $x) (local.get $i)))
    ;; n turns, each setting element 5 to $inc or $dbl by the turn's parity
    ;; and calling it, the index through memory; turn `stop` calls one
    ;; past the end instead.
    (func (export "loop") (param $n i32) (param $stop i32) (result i32)
      (local $i i32) (local $acc i32)
      (block $done (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (if (i32.and (local.get $i) (i32.const 1))
          (then (table.set $fixed (i32.const 5) (ref.func $dbl)))
          (else (table.set $fixed (i32.const 5) (ref.func $inc))))
        (i32.store (i32.const 64) (select (i32.const 6) (i32.const 5) (i32.eq (local.get $i) (local.get $stop))))
        (local.set $acc (call_indirect $fixed (type $unary) (local.get $acc) (i32.load (i32.const 64))))
        (global.set $g (i64.extend_i32_u (local.get $acc)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
      (local.get $acc))
    ;; the growing table: grown by one each turn, then called past its old end
    (func (export "grown") (param $n i32) (result i32)
      (local $i i32) (local $acc i32)
      (block $done (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (drop (table.grow $growing (ref.func $inc) (i32.const 1)))
        (local.set $acc (call_indirect $growing (type $unary) (local.get $acc) (i32.add (local.get $i) (i32.const 1))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
      (local.get $acc))
    (elem declare func $inc $dbl))
  )");
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  ASSERT_TRUE(native.native("call") && native.native("loop") && native.native("grown"));
  auto call = [](int32_t i, int32_t x) { return Case{"call", {Value::from_i32(i), Value::from_i32(x)}}; };
  auto loop = [](int32_t n, int32_t stop) { return Case{"loop", {Value::from_i32(n), Value::from_i32(stop)}}; };
  const Case cases[] = {
      call(0, 41), call(1, 21), call(2, 0),  // the host
      call(3, 1),                             // null
      call(4, 1),                             // another type
      call(5, 1),                             // null, the last element
      call(6, 1), call(-1, 1), call(INT32_MIN, 1), call(0x7FFFFFFF, 1),  // past the end
      loop(20, -1), loop(7, 4),  // turn 4 calls one past the end
      {"grown", {Value::from_i32(7)}},
      {"grown", {Value::from_i32(9)}},  // the eighth growth is refused: its call passes the end
  };
  for (const Case& c : cases) expect_same_at_every_fuel(interp, native, c);
}

// One call_indirect site called again and again while the table changes
// under it between calls: an element replaced by another function of the
// same type, by one of another type or by null, and the table grown (its
// elements move), each done by the caller itself, by a host function (which
// calls back into the guest to do it) or by the callee that the site just
// called. Every call must see the table as it is then, with the
// interpreter's traps, backtraces and fuel: a function of the same type
// declared under a type of its own is called, one of another type traps
// after the same site called a good one, and an index just past the end
// traps after growth. The first table grows (its elements' start read as
// a growing table's is) or cannot (read from the context), and the
// callee that changes it runs compiled or interpreted.
TEST(Native, IndirectCallsSeeTheTableAsItIsAtEachCall) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  // A step of a script: what to do to the table, by whom (0 the caller, 1
  // the host, 2 the callee $changing when the step calls it) and the index
  // then called.
  enum Change : int32_t { none = 0, to_inc = 1, to_null = 2, to_other_type = 3, grow = 4 };
  struct Step {
    Change change;
    int32_t by, index;
  };
  using Script = std::vector<Step>;
  constexpr int32_t caller = 0, host = 1, callee = 2;
  // Elements: 0 $inc, 1 $dbl (a type of its own, the same as $unary), 2
  // $changing, 3 $other (another type); the growth adds four $dbl.
  const std::vector<Script> scripts = {
      {{none, caller, 1}, {to_inc, host, 1}, {none, caller, 1}, {to_null, host, 1}},
      {{none, caller, 1}, {to_other_type, host, 1}},
      {{none, caller, 0}, {grow, host, 5}, {grow, host, 8}, {none, caller, 0}, {grow, host, 12}, {grow, host, 16}},
      {{to_inc, callee, 2}, {none, caller, 1}, {to_null, callee, 2}, {none, caller, 1}},
      {{none, caller, 1}, {to_other_type, callee, 2}, {none, caller, 1}},
      {{grow, callee, 2}, {none, caller, 6}, {none, caller, 7}, {none, caller, 8}},
      {{none, caller, 1}, {to_inc, caller, 1}, {grow, caller, 7}, {to_null, caller, 1}},
      {{none, caller, 3}},
      {{none, caller, 4}},
      {{grow, caller, 8}},
  };
  std::string data;
  std::vector<std::pair<int32_t, int32_t>> at;  // each script's address and steps
  auto word = [&](int32_t v) {
    char hex[20];
    for (int k = 0; k < 4; ++k) {
      std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned>(v >> (8 * k)) & 0xFFu);
      data += hex;
    }
  };
  int32_t next = 0;
  for (const Script& s : scripts) {
    at.emplace_back(next, static_cast<int32_t>(s.size()));
    for (const Step& step : s) {
      word(step.change | step.by << 4);
      word(step.index);
    }
    next += static_cast<int32_t>(s.size() * 8);
  }
  auto module_text = [&](const char* limits) {
    return std::string(R"((module
    (import "host" "f" (func $host (param i32) (result i32)))
    (memory (export "memory") 1)
    (global $g (export "g") (mut i64) (i64.const 0))
    (global $change (mut i32) (i32.const 0))
    (type $unary (func (param i32) (result i32)))
    (type $same (func (param i32) (result i32)))
    (type $wide (func (param i64) (result i32)))
    (table $t )") + limits + R"( funcref)
    (elem (table $t) (i32.const 0) func $inc $dbl $changing $other)
    (elem declare func $inc $dbl $other)
    (func $inc (type $unary) (i32.add (local.get 0) (i32.const 1)))
    (func $dbl (type $same) (i32.add (i32.shl (local.get 0) (i32.const 1)) (i32.const 3)))
    (func $other (type $wide) (i32.wrap_i64 (local.get 0)))
    (func $apply (param $c i32)
      (if (i32.eq (local.get $c) (i32.const 1)) (then (table.set $t (i32.const 1) (ref.func $inc))))
      (if (i32.eq (local.get $c) (i32.const 2)) (then (table.set $t (i32.const 1) (ref.null func))))
      (if (i32.eq (local.get $c) (i32.const 3)) (then (table.set $t (i32.const 1) (ref.func $other))))
      (if (i32.eq (local.get $c) (i32.const 4)) (then
        (global.set $g (i64.add (global.get $g) (i64.extend_i32_s (table.grow $t (ref.func $dbl) (i32.const 4))))))))
    ;; the callee that changes the table it was called through
    (func $changing (type $unary)
      (call $apply (global.get $change))
      (global.set $change (i32.const 0))
      (i32.add (local.get 0) (i32.const 100)))
    ;; what the host calls back
    (func (export "back") (param i32) (result i32) (call $apply (global.get $change)) (i32.const 0))
    (func (export "run") (param $at i32) (param $n i32) (result i32)
      (local $acc i32) (local $by i32)
      (block $done (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (global.set $change (i32.and (i32.load (local.get $at)) (i32.const 15)))
        (local.set $by (i32.shr_u (i32.load (local.get $at)) (i32.const 4)))
        (if (i32.eqz (local.get $by)) (then (call $apply (global.get $change))))
        (if (i32.eq (local.get $by) (i32.const 1)) (then (drop (call $host (i32.const 1)))))
        (local.set $acc (call_indirect $t (type $unary) (local.get $acc) (i32.load offset=4 (local.get $at))))
        (global.set $g (i64.add (i64.mul (global.get $g) (i64.const 31)) (i64.extend_i32_u (local.get $acc))))
        (local.set $at (i32.add (local.get $at) (i32.const 8)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
      (local.get $acc))
    (data (i32.const 0) ")" + data + R"("))
  )";
  };
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  for (const char* limits : {"4 16", "8 8"}) {
    const auto bytes = wat(module_text(limits));
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    for (const char* interpreted : {static_cast<const char*>(nullptr), "5"}) {
      Tier native(wasm::Tiering::compile_all, bytes, config, interpreted);
      ASSERT_TRUE(native.native("run") && native.native("back"));
      ASSERT_EQ(native.instance->func("run")->raw()->instance->funcs[5]->entry->op == wasm::detail::op_Native,
                interpreted == nullptr);
      for (size_t k = 0; k < scripts.size(); ++k)
        expect_same_at_every_fuel(interp, native, {"run", {Value::from_i32(at[k].first), Value::from_i32(at[k].second)}},
                                  std::string(" (table ") + limits + (interpreted ? ", $changing interpreted" : "") +
                                      ", script " + std::to_string(k) + ")");
    }
  }
}

// Loops and runs of accesses through the first memory that pass its end:
// the compiled code traps at the same access as the interpreter, with the
// stores before it done and the same fuel left, also where a callee grows
// the memory inside the loop (compiled or interpreted), where a later
// access lies inside an earlier one's bytes, and where a load is checked
// for a later access's bytes (only loads and arithmetic that cannot trap
// between them).
const char* bounds_module = R"((module
  (memory (export "memory") 1 3)
  ;; grows the memory by a page at call `when` (function 0)
  (func $grow_at (param $i i32) (param $when i32)
    (if (i32.eq (local.get $i) (local.get $when)) (then (drop (memory.grow (i32.const 1))))))
  ;; word i to at + 4i, and the byte 2 past it read back, i from 0 to n
  (func (export "up") (param $at i32) (param $n i32) (result i32)
    (local $i i32) (local $p i32) (local $acc i32)
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $p (i32.add (local.get $at) (i32.shl (local.get $i) (i32.const 2))))
      (i32.store (local.get $p) (i32.add (local.get $i) (i32.const 0x01010101)))
      (local.set $acc (i32.add (local.get $acc) (i32.load8_u offset=2 (local.get $p))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.get $acc))
  ;; halfwords down from at, two apart, n of them: passes below zero
  ;; (wrapping to the top of the address space)
  (func (export "down") (param $at i32) (param $n i32) (result i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (i32.store16 offset=6 (local.get $at) (local.get $n))
      (local.set $at (i32.sub (local.get $at) (i32.const 2)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next)))
    (local.get $at))
  ;; 64-bit words in a loop whose every pass calls $grow_at first
  (func (export "growing") (param $n i32) (param $when i32) (result i32)
    (local $i i32)
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (call $grow_at (local.get $i) (local.get $when))
      (i64.store offset=65472 (i32.shl (local.get $i) (i32.const 3)) (i64.extend_i32_u (local.get $i)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (memory.size))
  ;; accesses to one address whose later ones lie inside earlier ones, or
  ;; past them, with and without a store between
  (func (export "inside") (param $a i32) (result i32)
    (i32.add (i32.load offset=8 (local.get $a)) (i32.load16_u offset=4 (local.get $a))))
  (func (export "past") (param $a i32) (result i32)
    (local $x i32)
    (local.set $x (i32.load8_u (local.get $a)))
    (i32.store offset=4 (local.get $a) (i32.const 0x55555555))
    (i32.add (local.get $x) (i32.load offset=8 (local.get $a))))
  ;; a division that may trap, a load through another address, and the
  ;; address changed, between two loads through it
  (func (export "divides") (param $a i32) (param $d i32) (result i32)
    (i32.add (i32.add (i32.load8_u (local.get $a)) (i32.div_u (i32.const 7) (local.get $d)))
             (i32.load offset=8 (local.get $a))))
  (func (export "others") (param $a i32) (param $b i32) (result i32)
    (i32.add (i32.add (i32.load8_u (local.get $a)) (i32.load8_u (local.get $b)))
             (i32.load offset=8 (local.get $a))))
  (func (export "moved") (param $a i32) (result i32)
    (local $x i32)
    (local.set $x (i32.load8_u (local.get $a)))
    (local.set $a (i32.const 16))
    (i32.add (local.get $x) (i32.load offset=8 (local.get $a))))
  (func (export "before") (param $a i32) (result i64)
    (i64.add (i64.load offset=1 (local.get $a)) (i64.extend_i32_u (i32.load8_u offset=8 (local.get $a)))))
  ;; offsets near the largest: the access's end lies past 4 GiB
  (func (export "far") (param $a i32) (result i32)
    (i32.add (i32.load8_u offset=65535 (local.get $a)) (i32.load offset=0xFFFFFFF0 (local.get $a))))
))";

TEST(Native, BoundsChecksTrapAtTheAccessThatPassesTheEnd) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(bounds_module);
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  const auto i32 = [](int64_t v) { return Value::from_i32(static_cast<int32_t>(v)); };
  const Case cases[] = {
      {"up", {i32(0), i32(1000)}},
      {"up", {i32(65536 - 4000), i32(1000)}},      // ends exactly at the end
      {"up", {i32(65536 - 4000), i32(1001)}},      // passes it on the last pass
      {"up", {i32(65536 - 4 * 37 + 1), i32(100)}}, // unaligned: the store of pass 36 straddles it
      {"up", {i32(65536 - 4 * 37 - 1), i32(100)}}, // the read of pass 36 passes it, its store fits
      {"up", {i32(-8), i32(4)}},                   // wraps round to 0 after two passes
      {"down", {i32(100), i32(50)}},               // ends at 0
      {"down", {i32(100), i32(60)}},               // passes below 0
      {"down", {i32(65520), i32(10)}},             // starts 2 bytes past the end
      {"down", {i32(65526), i32(10)}},             // starts at the last halfword
      {"growing", {i32(40), i32(3)}},              // grown before the loop passes the first page
      {"growing", {i32(40), i32(20)}},             // too late: traps at pass 8
      {"growing", {i32(40), i32(-1)}},             // never grown
      {"growing", {i32(8200), i32(0)}},            // traps at the second page's end
      {"inside", {i32(65524)}},
      {"inside", {i32(65525)}},
      {"inside", {i32(65528)}},
      {"inside", {i32(-4)}},
      {"past", {i32(65524)}},
      {"past", {i32(65525)}},    // the store is done, the last read traps
      {"past", {i32(65529)}},    // the store traps
      {"past", {i32(65536)}},    // the first read traps
      {"divides", {i32(65524), i32(1)}},
      {"divides", {i32(65530), i32(0)}},   // the division traps before the second load would
      {"divides", {i32(65530), i32(1)}},
      {"others", {i32(65530), i32(70000)}},  // the other address's load traps first
      {"others", {i32(65524), i32(65536)}},
      {"moved", {i32(65530)}},              // the second load is through the new address
      {"before", {i32(65527)}},
      {"before", {i32(65528)}},  // the first read passes the end
      {"far", {i32(0)}},
      {"far", {i32(1)}},
  };
  // All compiled, then with the callee that grows the memory interpreted.
  for (const char* interpreted : {static_cast<const char*>(nullptr), "0"}) {
    Tier native(wasm::Tiering::compile_all, bytes, config, interpreted);
    ASSERT_TRUE(native.native("up"));
    for (const Case& c : cases) {
      std::string note = std::string(" (") + std::to_string(c.args[0].i32);
      if (c.args.size() > 1) note += ", " + std::to_string(c.args[1].i32);
      note += interpreted ? ") with the callee interpreted" : ")";
      expect_same_at_every_fuel(interp, native, c, note);
    }
  }
  // The cases reach what they are about: the memory grown, the traps.
  EXPECT_EQ(interp.call("growing", {i32(40), i32(3)}, 1'000'000).results, std::vector<uint64_t>{2});
  EXPECT_EQ(interp.call("growing", {i32(40), i32(20)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(interp.call("up", {i32(65536 - 4000), i32(1001)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(interp.call("past", {i32(65525)}, 1'000'000).memory[65529], 0x55);
}

// Loops over memory shaped as a C library's fill, copy, move and compare
// (the guests' own, without bulk memory): counted loops, each turn
// checking the addresses it steps through. `A` and `M` stand for the
// address type and its instructions.
const char* memory_loops_module = R"((module
  MEMORY
  (data (M.const 96) "the quick brown fox jumps over the lazy dog, then naps 0123456789")
  (data (M.const 200) "the quick brown fox jumps over the lazy cat")
  (data (M.const 65459) "pack my box with five dozen liquor jugs, sphinx of black quartz: judge my vow")
  ;; n bytes of v from p, the count stepping down
  (func (export "fill") (param $p A) (param $v i32) (param $n A)
    (block $done
      (br_if $done (M.eqz (local.get $n)))
      (loop $next
        (i32.store8 (local.get $p) (local.get $v))
        (local.set $p (M.add (local.get $p) (M.const 1)))
        (local.set $n (M.sub (local.get $n) (M.const 1)))
        (br_if $next (M.ne (local.get $n) (M.const 0))))))
  ;; n words of 8 bytes from p, and a check of p's first byte every turn
  (func (export "fill_words") (param $p A) (param $n A) (result i32)
    (local $i A) (local $sum i32)
    (block $done (loop $next
      (br_if $done (M.ge_u (local.get $i) (local.get $n)))
      (i64.store offset=8 (M.add (local.get $p) (M.shl (local.get $i) (M.const 3)))
                 (i64.const 0x0101010101010101))
      (local.set $sum (i32.add (local.get $sum) (i32.load8_u (local.get $p))))
      (local.set $i (M.add (local.get $i) (M.const 1)))
      (br $next)))
    (local.get $sum))
  ;; n bytes from s to d, first to last
  (func (export "copy") (param $d A) (param $s A) (param $n A)
    (local $i A)
    (block $done (loop $next
      (br_if $done (M.eq (local.get $i) (local.get $n)))
      (i32.store8 (M.add (local.get $d) (local.get $i)) (i32.load8_u (M.add (local.get $s) (local.get $i))))
      (local.set $i (M.add (local.get $i) (M.const 1)))
      (br $next))))
  ;; n bytes from s to d, last to first: a move where d lies past s
  (func (export "move_back") (param $d A) (param $s A) (param $n A)
    (block $done (loop $next
      (br_if $done (M.eqz (local.get $n)))
      (local.set $n (M.sub (local.get $n) (M.const 1)))
      (i32.store8 (M.add (local.get $d) (local.get $n)) (i32.load8_u (M.add (local.get $s) (local.get $n))))
      (br $next))))
  ;; the first difference of n bytes at a and b, or 0
  (func (export "compare") (param $a A) (param $b A) (param $n A) (result i32)
    (local $x i32) (local $y i32)
    (block $done (loop $next
      (br_if $done (M.eqz (local.get $n)))
      (local.set $x (i32.load8_u (local.get $a)))
      (local.set $y (i32.load8_u (local.get $b)))
      (if (i32.ne (local.get $x) (local.get $y)) (then (return (i32.sub (local.get $x) (local.get $y)))))
      (local.set $a (M.add (local.get $a) (M.const 1)))
      (local.set $b (M.add (local.get $b) (M.const 1)))
      (local.set $n (M.sub (local.get $n) (M.const 1)))
      (br $next)))
    (i32.const 0))
  ;; n bytes of a pattern from p, the memory grown by a page at turn `when`
  (func (export "fill_growing") (param $p A) (param $n A) (param $when A)
    (local $i A)
    (block $done (loop $next
      (br_if $done (M.ge_u (local.get $i) (local.get $n)))
      (if (M.eq (local.get $i) (local.get $when)) (then (drop (memory.grow (M.const 1)))))
      (i32.store8 (M.add (local.get $p) (local.get $i)) (i32.const 0x5A))
      (local.set $i (M.add (local.get $i) (M.const 1)))
      (br $next))))
))";

// A fixture written once with placeholders for the memory's width, each
// filled in with its narrow or its wide form.
struct Placeholder {
  std::string_view name, narrow, wide;
};
std::string filled_in(std::string text, bool wide, std::initializer_list<Placeholder> placeholders) {
  for (const Placeholder& p : placeholders) {
    const std::string_view to = wide ? p.wide : p.narrow;
    for (size_t at = text.find(p.name); at != std::string::npos; at = text.find(p.name, at + to.size()))
      text.replace(at, p.name.size(), to);
  }
  return text;
}

std::string memory_loops(bool wide) {
  return filled_in(memory_loops_module, wide,
                   {{"MEMORY", "(memory (export \"memory\") 1 3)", "(memory (export \"memory\") i64 1 3)"},
                    {"(M.", "(i32.", "(i64."},
                    {" A)", " i32)", " i64)"}});
}

// Each loop in bounds, out of bounds at its first, a middle and its last
// turn, at no turn (a zero count), wrapping round at 2^32, over
// overlapping ranges, and with the memory grown during it, at every fuel
// amount: the same trap, fuel left and memory as the interpreter. Then
// the same on a 64-bit memory.
TEST(Native, CountedLoopsOverMemoryEndAsTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  for (bool wide : {false, true}) {
    const auto bytes = wat(memory_loops(wide), {"--enable-memory64"});
    const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    Tier native(wasm::Tiering::compile_all, bytes, config);
    ASSERT_TRUE(native.native("fill") && native.native("copy") && native.native("compare"));
    auto a = [&](int64_t v) { return wide ? Value::from_i64(v) : Value::from_i32(static_cast<int32_t>(v)); };
    const auto i32 = [](int32_t v) { return Value::from_i32(v); };
    constexpr int64_t end = 65536;
    const Case cases[] = {
        {"fill", {a(100), i32(7), a(40)}},
        {"fill", {a(end - 40), i32(7), a(40)}},   // ends at the end
        {"fill", {a(end), i32(7), a(40)}},        // the first turn traps
        {"fill", {a(end - 20), i32(7), a(40)}},   // a middle one
        {"fill", {a(end - 39), i32(7), a(40)}},   // the last
        {"fill", {a(end + 5), i32(7), a(0)}},     // no turn
        {"fill", {a(-4), i32(7), a(8)}},          // the address wraps round to 0
        {"fill", {a(0), i32(7), a(-1)}},          // turns without end, until the end of the memory
        {"fill_words", {a(16), a(20)}},
        {"fill_words", {a(16), a(5)}},
        {"fill_words", {a(end - 168), a(20)}},    // the last word ends at the end
        {"fill_words", {a(end - 167), a(20)}},    // the last word passes it
        {"fill_words", {a(end - 88), a(20)}},     // a middle one
        {"fill_words", {a(end - 8), a(20)}},      // the first
        {"fill_words", {a(end), a(0)}},
        {"copy", {a(200), a(100), a(50)}},
        {"copy", {a(101), a(100), a(50)}},        // overlapping: the first byte spread forward
        {"copy", {a(100), a(101), a(50)}},
        {"copy", {a(100), a(end - 25), a(50)}},   // the source passes the end midway
        {"copy", {a(end - 50), a(100), a(51)}},   // the destination at the last turn
        {"copy", {a(end), a(100), a(1)}},
        {"copy", {a(end), a(end), a(0)}},
        {"move_back", {a(101), a(100), a(50)}},   // overlapping, as a move copies it
        {"move_back", {a(100), a(101), a(50)}},
        {"move_back", {a(end - 10), a(100), a(50)}},  // the first turn traps
        {"move_back", {a(100), a(end - 49), a(50)}},  // so does its read
        {"move_back", {a(end), a(0), a(0)}},
        {"move_back", {a(0), a(-20), a(30)}},     // the source wraps round below 0
        {"compare", {a(100), a(200), a(64)}},
        {"compare", {a(100), a(100), a(64)}},
        {"compare", {a(100), a(204), a(64)}},        // a difference at turn 36
        {"compare", {a(100), a(204), a(36)}},        // equal to the last turn
        {"compare", {a(end - 64), a(100), a(64)}},
        {"compare", {a(end - 32), a(100), a(64)}},   // equal up to the end, then traps
        {"compare", {a(end - 32), a(end - 64), a(64)}},
        {"compare", {a(end), a(100), a(0)}},
        {"fill_growing", {a(end - 10), a(20), a(5)}},   // grown before it passes the end
        {"fill_growing", {a(end - 10), a(20), a(15)}},  // too late
        {"fill_growing", {a(100), a(20), a(25)}},       // never grown
    };
    for (const Case& c : cases) {
      std::string note = std::string(wide ? " (64-bit" : " (32-bit");
      for (const Value& v : c.args) note += ", " + std::to_string(wide && v.type == wasm::ValType::i64 ? v.i64 : v.i32);
      expect_same_at_every_fuel(interp, native, c, note + ")");
    }
    // The cases reach what they are about.
    EXPECT_EQ(interp.call("fill", {a(end - 20), i32(7), a(40)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
    EXPECT_FALSE(interp.call("fill", {a(end - 40), i32(7), a(40)}, 1'000'000).trap);
    EXPECT_EQ(interp.call("copy", {a(101), a(100), a(50)}, 1'000'000).memory[150], 'q');
    EXPECT_EQ(interp.call("move_back", {a(101), a(100), a(50)}, 1'000'000).memory[150], 's');
    EXPECT_EQ(interp.call("compare", {a(100), a(204), a(64)}, 1'000'000).results, std::vector<uint64_t>{1});
    EXPECT_EQ(interp.call("compare", {a(100), a(204), a(36)}, 1'000'000).results, std::vector<uint64_t>{0});
    EXPECT_FALSE(interp.call("fill_growing", {a(end - 10), a(20), a(5)}, 1'000'000).trap);
  }
}

// Addresses carried round loops, which the code generator widens to 64
// bits where they are used: stepped up and down past 2^32 (a wrapped
// address is below 2^32 and traps as one), a callee's result on the way
// in, chosen each turn from two, and the lower half of a 64-bit link read
// from memory whose upper half is not zero. Their 32-bit values are
// returned as well, signed and not.
const char* carried_addresses_module = R"((module
  (memory (export "memory") 1 3)
  (func $past (param i32) (result i32) (i32.add (local.get 0) (i32.const 3)))
  (func (export "walk") (param $p i32) (param $q i32) (param $step i32) (param $n i32) (result i32)
    (local $acc i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (local.set $acc (i32.add (local.get $acc) (i32.load8_u (local.get $p))))
      (i32.store8 offset=1 (local.get $q) (local.get $acc))
      (local.set $p (i32.add (local.get $p) (local.get $step)))
      (local.set $q (i32.sub (local.get $q) (i32.const 1)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next)))
    (i32.add (i32.mul (local.get $acc) (i32.const 31)) (i32.xor (local.get $p) (local.get $q))))
  (func (export "choose") (param $p i32) (param $n i32) (result i32)
    (local $q i32) (local $acc i32)
    (local.set $q (call $past (local.get $p)))
    (block $done (loop $next
      (br_if $done (i32.le_s (local.get $n) (i32.const 0)))
      (if (i32.and (local.get $n) (i32.const 1))
        (then (local.set $p (i32.add (local.get $p) (i32.const 1))))
        (else (local.set $p (local.get $q)) (local.set $q (i32.add (local.get $q) (i32.const -7)))))
      (local.set $acc (i32.xor (i32.rotl (local.get $acc) (i32.const 5)) (i32.load16_u (local.get $p))))
      (i32.store (local.get $q) (local.get $acc))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next)))
    (i32.add (local.get $acc) (i32.shr_s (local.get $p) (i32.const 1))))
  (func (export "wrapped") (param $p i32) (param $n i32) (result i32)
    (local $acc i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (local.set $acc (i32.add (local.get $acc) (i32.load8_u (local.get $p))))
      (i32.store8 offset=1 (local.get $p) (local.get $n))
      (local.set $p (i32.wrap_i64 (i64.load offset=8 (local.get $p))))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next)))
    (i32.add (local.get $acc) (local.get $p)))
  ;; lists whose links are 64 bits, the address in their lower half: 96 and
  ;; 112 link to each other, 128 to 0xFFF8 (whose link passes the end)
  (data (i32.const 96) "\01\02\03\04\05\06\07\08\70\00\00\00\00\00\cd\ab")
  (data (i32.const 112) "\11\12\13\14\15\16\17\18\60\00\00\00\ff\ff\ff\ff")
  (data (i32.const 128) "\21\22\23\24\25\26\27\28\f8\ff\00\00\01\00\00\00"))
)";

TEST(Native, AddressesCarriedRoundLoopsAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(carried_addresses_module);
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  ASSERT_TRUE(native.native("walk") && native.native("choose") && native.native("wrapped"));
  const auto i32 = [](int64_t v) { return Value::from_i32(static_cast<int32_t>(v)); };
  constexpr int64_t end = 65536;
  const Case cases[] = {
      {"walk", {i32(96), i32(300), i32(1), i32(16)}},
      {"walk", {i32(end - 6), i32(300), i32(1), i32(20)}},     // the read passes the end at turn 7
      {"walk", {i32(7), i32(300), i32(-2), i32(10)}},          // the read wraps round below 0 at turn 5
      {"walk", {i32(100), i32(3), i32(1), i32(10)}},           // the write's address wraps, its offset passes 2^32
      {"walk", {i32(end - 1), i32(end - 2), i32(1), i32(1)}},  // both at the memory's last byte
      {"walk", {i32(-16), i32(300), i32(8), i32(2)}},          // stepped up past 2^32: 0xFFFFFFF0 traps
      {"walk", {i32(40), i32(300), i32(0), i32(0)}},           // no turn
      {"choose", {i32(96), i32(20)}},
      {"choose", {i32(end - 8), i32(9)}},  // the odd turns step the read off the end
      {"choose", {i32(-3), i32(5)}},       // the callee's result wraps round to 0, the read at 0xFFFFFFFE
      {"choose", {i32(2), i32(6)}},        // the write steps below 0
      {"wrapped", {i32(96), i32(12)}},
      {"wrapped", {i32(128), i32(3)}},  // the second turn's link passes the end
      {"wrapped", {i32(-1), i32(2)}},   // 0xFFFFFFFF traps at once
  };
  for (const Case& c : cases)
    expect_same_at_every_fuel(interp, native, c,
                              " (" + std::to_string(c.args[0].i32) + ", " + std::to_string(c.args[1].i32) + ")");
  // The cases reach what they are about: a run to its end, the traps.
  EXPECT_FALSE(interp.call("walk", {i32(96), i32(300), i32(1), i32(16)}, 1'000'000).trap);
  EXPECT_EQ(interp.call("walk", {i32(-16), i32(300), i32(8), i32(2)}, 1'000'000).trap,
            wasm::TrapCode::memory_out_of_bounds);
  EXPECT_FALSE(interp.call("choose", {i32(96), i32(20)}, 1'000'000).trap);
  EXPECT_EQ(interp.call("choose", {i32(2), i32(6)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_FALSE(interp.call("wrapped", {i32(96), i32(12)}, 1'000'000).trap);
  EXPECT_EQ(interp.call("wrapped", {i32(128), i32(3)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
}

// Checks made fewer after optimization (bounds_checks.cpp): a later
// access through an address an earlier check covered, after a call that
// may grow the memory (through the host, which calls back into "back"),
// inside a loop, through a copy of the address in another local, with a
// store, a global written or a division between, accesses the memory's
// least size covers or does not, beside addresses whose sum wraps at
// 2^32; runs of stores through one address to ends further on, whose
// first check tests the furthest, and the access that passes the end
// still traps with the stores before it done (a division, fuel running
// out or a branch joining between); then the same through a second
// memory and a 64-bit one, whose checks stay as they are. `M`, `T` and `A` stand for the memory each
// access names, its address type and its instructions.
const char* settled_checks_module = R"((module
  (import "host" "f" (func $host (param i32) (result i32)))
  MEMORIES
  (global $g (export "g") (mut i64) (i64.const 0))
  ;; bytes to read, so that a read at another address reads otherwise
  (data (memory M) (A 0) "\01\02\03\04\05\06\07\08\09\0a\0b\0c\0d\0e\0f\10\11\12\13\14\15\16\17\18")
  (data (memory M) (A 65496) "\21\22\23\24\25\26\27\28\29\2a\2b\2c\2d\2e\2f\30\31\32\33\34\35\36\37\38\39\3a\3b\3c\3d\3e\3f\40\41\42\43\44\45\46\47\48")
  (func (export "back") (param i32) (result i32) (drop (memory.grow M (A 1))) (i32.const 0))
  ;; read wide, then narrower after a call that grows the memory if $w is 1
  (func (export "after_call") (param $a T) (param $w i32) (result i64)
    (local $x i64)
    (local.set $x (i64.load M offset=8 (local.get $a)))
    (drop (call $host (local.get $w)))
    (i64.add (local.get $x) (i64.extend_i32_u (i32.load M offset=4 (local.get $a)))))
  ;; read narrow, then wider after the call: checked again
  (func (export "wider_after_call") (param $a T) (param $w i32) (result i64)
    (local $x i64)
    (local.set $x (i64.extend_i32_u (i32.load8_u M (local.get $a))))
    (drop (call $host (local.get $w)))
    (i64.add (local.get $x) (i64.load M offset=8 (local.get $a))))
  ;; a loop storing and reading inside what the read before it covered
  (func (export "loop") (param $a T) (param $n i32) (result i32)
    (local $acc i32) (local $i i32)
    (local.set $acc (i32.load M offset=12 (local.get $a)))
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $acc (i32.add (local.get $acc) (i32.load8_u M offset=3 (local.get $a))))
      (i32.store8 M offset=1 (local.get $a) (local.get $i))
      (global.set $g (i64.extend_i32_u (local.get $acc)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.get $acc))
  ;; three reads of one address, the later two through a copy of it
  (func (export "copied") (param $a T) (result i32)
    (local $b T)
    (local.set $b (local.get $a))
    (i32.add (i32.add (i32.load8_u M (local.get $a)) (i32.load16_u M offset=4 (local.get $b)))
             (i32.load M offset=8 (local.get $b))))
  (func (export "copied_store") (param $a T) (result i32)
    (local $b T) (local $x i32)
    (local.set $b (local.get $a))
    (local.set $x (i32.load8_u M (local.get $a)))
    (i32.store16 M offset=2 (local.get $b) (i32.const 0x5555))
    (i32.add (local.get $x) (i32.load M offset=8 (local.get $b))))
  (func (export "copied_global") (param $a T) (result i32)
    (local $b T) (local $x i32)
    (local.set $b (local.get $a))
    (local.set $x (i32.load8_u M (local.get $a)))
    (global.set $g (i64.const 77))
    (i32.add (local.get $x) (i32.load M offset=8 (local.get $b))))
  (func (export "copied_divide") (param $a T) (param $d i32) (result i32)
    (local $b T)
    (local.set $b (local.get $a))
    (i32.add (i32.add (i32.load8_u M (local.get $a)) (i32.div_u (i32.const 7) (local.get $d)))
             (i32.load M offset=8 (local.get $b))))
  ;; bytes' entries in a table ending at the memory's least size, or one
  ;; past it, and words at fixed addresses inside it and past it
  (func (export "table") (param $x T) (param $y T) (result i32)
    (i32.add (i32.load8_u M offset=65280 (A.and (local.get $x) (A 255)))
             (i32.load8_u M offset=65281 (A.and (local.get $y) (A 255)))))
  (func (export "fixed") (param $past i32) (result i32)
    (i32.add (i32.load M (A 65532))
             (if (result i32) (local.get $past) (then (i32.load16_u M (A 65535))) (else (i32.const 0)))))
  ;; the second address the first plus 8, which wraps round to 0 at the top
  (func (export "wrapped") (param $a T) (result i32)
    (i32.add (i32.load8_u M (A.add (local.get $a) (A 8))) (i32.load M offset=16 (local.get $a))))
  ;; a read with fuel owed (in the stretch a branch never taken enters
  ;; alone), three stores through the same address, each further on, and
  ;; another read: a division between the first two stores (7 / $d is the
  ;; second's byte), the last store and the read in stretches of their own
  (func (export "stores") (param $a T) (param $d i32) (result i64)
    (local $x i32)
    (block $never
      (br_if $never (i32.const 0))
      (local.set $x (i32.load8_u M offset=1 (local.get $a)))
      (i64.store M (local.get $a) (i64.const 0x1111111111111111))
      (i32.store8 M offset=9 (local.get $a) (i32.div_u (i32.const 7) (local.get $d))))
    (i64.store M offset=16 (local.get $a) (i64.const 0x3333333333333333))
    (block $never (br_if $never (i32.const 0)))
    (i64.add (i64.load M offset=24 (local.get $a)) (i64.extend_i32_u (local.get $x))))
  ;; a fill as the C library's, four words a turn
  (func (export "fill") (param $a T) (param $n i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (i64.store M (local.get $a) (i64.const -1))
      (i64.store M offset=8 (local.get $a) (i64.const -2))
      (i64.store M offset=16 (local.get $a) (i64.const -3))
      (i64.store M offset=24 (local.get $a) (i64.const -4))
      (local.set $a (A.add (local.get $a) (A 32)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next))))
  ;; the same with each word's address a sum of its own, as a C compiler
  ;; makes them
  (func (export "fill_sums") (param $a T) (param $n i32)
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (i64.store M (local.get $a) (i64.const -1))
      (i64.store M (A.add (local.get $a) (A 24)) (i64.const -4))
      (i64.store M (A.add (local.get $a) (A 16)) (i64.const -3))
      (i64.store M (A.add (local.get $a) (A 8)) (i64.const -2))
      (local.set $a (A.add (local.get $a) (A 32)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next))))
  ;; a read through such a sum that an earlier read covers
  (func (export "sum_covered") (param $a T) (result i32)
    (i32.add (i32.load M offset=16 (local.get $a)) (i32.load8_u M (A.add (local.get $a) (A 8)))))
  ;; a copy of three words: the reads' checks and the writes' interleaved
  (func (export "copy") (param $a T) (param $b T)
    (i64.store M (local.get $a) (i64.load M (local.get $b)))
    (i64.store M offset=8 (local.get $a) (i64.load M offset=8 (local.get $b)))
    (i64.store M offset=16 (local.get $a) (i64.load M offset=16 (local.get $b))))
  ;; eighteen bytes copied as two words and a half, as a C compiler copies
  ;; a small structure: the optimizer merges the two addresses' checks at
  ;; each step into one branch
  (func (export "copy18") (param $a T) (param $b T)
    (i64.store M (local.get $a) (i64.load M (local.get $b)))
    (i64.store M offset=8 (local.get $a) (i64.load M offset=8 (local.get $b)))
    (i32.store16 M offset=16 (local.get $a) (i32.load16_u M offset=16 (local.get $b))))
  ;; stores through one address right after a call, where a gate checks
  ;; the fuel of the straight code after it: both ways after the gate
  ;; begin with the same check, which the optimizer makes one compare
  (func $nothing)
  (func (export "gated") (param $a T) (param $c i32) (result i64)
    (call $nothing)
    (i32.store8 M offset=5 (local.get $a) (i32.const 0x11))
    (i32.store8 M offset=8 (local.get $a) (i32.const 0x22))
    (i32.store8 M offset=11 (local.get $a) (i32.const 0x33))
    (if (local.get $c) (then (global.set $g (i64.const 5))))
    (if (i32.eq (local.get $c) (i32.const 2)) (then (global.set $g (i64.const 6))))
    (if (i32.eq (local.get $c) (i32.const 3)) (then (global.set $g (i64.const 7))))
    (if (i32.eq (local.get $c) (i32.const 4)) (then (global.set $g (i64.const 8))))
    (i64.load M (local.get $a)))
  ;; reads through sums of one address and constants below it, as a C
  ;; compiler addresses a frame's fields: the first covers the next two,
  ;; not the last, which reaches further
  (func (export "sums_below") (param $a T) (result i64)
    (i64.add
      (i64.add (i64.load M offset=24 (A.add (local.get $a) (A -32)))
               (i64.extend_i32_u (i32.load M (A.add (local.get $a) (A -16)))))
      (i64.add (i64.extend_i32_u (i32.load M (A.add (local.get $a) (A -4))))
               (i64.load M (A.add (local.get $a) (A -4))))))
  ;; the same as stores, each done before the one that passes the end
  (func (export "stores_below") (param $a T)
    (i64.store M offset=24 (A.add (local.get $a) (A -32)) (i64.const 0x1111111111111111))
    (i32.store M (A.add (local.get $a) (A -8)) (i32.const 0x22222222))
    (i64.store M (A.add (local.get $a) (A -4)) (i64.const 0x3333333333333333)))
  ;; a read below one that passed, which the first does not show unwrapped
  (func (export "below_checked") (param $a T) (result i32)
    (i32.add (i32.load M offset=8 (local.get $a)) (i32.load M (A.add (local.get $a) (A -8)))))
  ;; a word stored and read back in parts through the same address, as a
  ;; structure copied into the guest's stack has its fields read: a byte
  ;; stored through another address between may land inside it, and a
  ;; callee may write it
  (func (export "read_back") (param $a T) (param $b T) (result i64)
    (i64.store M offset=16 (local.get $a) (i64.const 0x8877665544332211))
    (i32.store8 M offset=3 (local.get $b) (i32.const 0x99))
    (i64.add
      (i64.add (i64.extend_i32_u (i32.load M offset=20 (local.get $a)))
               (i64.shl (i64.load16_u M offset=17 (local.get $a)) (i64.const 32)))
      (i64.shl (i64.load8_u M offset=23 (local.get $a)) (i64.const 48))))
  (func $poke (param $b T) (i32.store8 M offset=21 (local.get $b) (i32.const 0x77)))
  (func (export "read_back_call") (param $a T) (param $b T) (result i64)
    (i64.store M offset=16 (local.get $a) (i64.const 0x8877665544332211))
    (call $poke (local.get $b))
    (i64.add (i64.extend_i32_u (i32.load M offset=20 (local.get $a)))
             (i64.shl (i64.load16_u M offset=18 (local.get $a)) (i64.const 32))))
  ;; two addresses read in one stretch, whose checks the optimizer merges
  ;; into one branch: after a call that may grow the memory, the first
  ;; address again within what it was read to before, the second not
  (func (export "merged_after_call") (param $a T) (param $b T) (param $w i32) (result i32)
    (local $x i32)
    (local.set $x (i32.load M offset=4 (local.get $a)))
    (drop (call $host (local.get $w)))
    (i32.add (local.get $x) (i32.add (i32.load M offset=2 (local.get $a)) (i32.load M (local.get $b)))))
  ;; both read in one stretch, then each again within that after the call
  (func (export "merged_before_call") (param $a T) (param $b T) (param $w i32) (result i32)
    (local $x i32)
    (local.set $x (i32.add (i32.load M offset=4 (local.get $a)) (i32.load M offset=8 (local.get $b))))
    (drop (call $host (local.get $w)))
    (i32.add (local.get $x) (i32.add (i32.load16_u M offset=6 (local.get $a)) (i32.load M (local.get $b)))))
  ;; the same, the second read chosen by a branch after the merged reads
  (func (export "merged_if") (param $a T) (param $b T) (param $c i32) (result i32)
    (local $x i32)
    (local.set $x (i32.add (i32.load M (local.get $a)) (i32.load M (local.get $b))))
    (if (result i32) (local.get $c)
      (then (i32.add (local.get $x) (i32.load M offset=4 (local.get $a))))
      (else (i32.sub (local.get $x) (i32.load M offset=2 (local.get $b))))))
  ;; two bytes read in one stretch, one from a table of sixteen whose
  ;; last lies past the memory's least size: the optimizer merges their
  ;; checks as both passing
  (func (export "merged_bytes") (param $a T) (param $b T) (result i32)
    (i32.add (i32.load8_u M offset=65521 (A.and (local.get $a) (A 15))) (i32.load8_u M (local.get $b))))
  ;; two stores with a branch joining between them
  (func (export "joined") (param $a T) (param $c i32)
    (i64.store M (local.get $a) (i64.const 0x1111111111111111))
    (if (local.get $c) (then (global.set $g (i64.const 5))))
    (i64.store M offset=8 (local.get $a) (i64.const 0x2222222222222222)))
))";

std::string settled_checks(bool others) {
  return filled_in(settled_checks_module, others,
                   {{"MEMORIES", "(memory $m (export \"memory\") 1 4)",
                     "(memory $m 1 4) (memory $wide (export \"memory\") i64 1 4)"},
                    {" M ", " $m ", " $wide "},
                    {" M)", " $m)", " $wide)"},
                    {"(A.add", "(i32.add", "(i64.add"},
                    {"(A.and", "(i32.and", "(i64.and"},
                    {"(A ", "(i32.const ", "(i64.const "},
                    {"$a T)", "$a i32)", "$a i64)"},
                    {"$b T)", "$b i32)", "$b i64)"},
                    {"$x T)", "$x i32)", "$x i64)"},
                    {"$y T)", "$y i32)", "$y i64)"}});
}

TEST(Native, ChecksMadeFewerTrapWhereTheInterpreterDoes) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  for (bool others : {false, true}) {
    const auto bytes = wat(settled_checks(others), {"--enable-multi-memory", "--enable-memory64"});
    const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    // The function growing the memory compiled, then interpreted.
    for (const char* interpreted : {static_cast<const char*>(nullptr), "1"}) {
      Tier native(wasm::Tiering::compile_all, bytes, config, interpreted);
      ASSERT_TRUE(native.native("copied") && native.native("loop") && native.native("stores") && native.native("fill") &&
                  native.native("fill_sums") && native.native("copy") && native.native("gated"));
      auto a = [&](int64_t v) { return others ? Value::from_i64(v) : Value::from_i32(static_cast<int32_t>(v)); };
      const auto i32 = [](int32_t v) { return Value::from_i32(v); };
      const Case cases[] = {
          {"after_call", {a(65520), i32(0)}},
          {"after_call", {a(65520), i32(1)}},
          {"after_call", {a(65521), i32(1)}},       // the first read passes the end
          {"after_call", {a(-8), i32(0)}},
          {"wider_after_call", {a(65528), i32(0)}},  // the second read passes the end after the call
          {"wider_after_call", {a(65528), i32(1)}},  // the call grew the memory first
          {"wider_after_call", {a(65536), i32(1)}},
          {"loop", {a(65520), i32(5)}},
          {"loop", {a(65521), i32(5)}},  // before the loop
          {"loop", {a(0), i32(0)}},
          {"copied", {a(65524)}},
          {"copied", {a(65525)}},  // the last read passes the end
          {"copied", {a(65530)}},
          {"copied", {a(65531)}},  // the second and the last
          {"copied", {a(65536)}},  // the first
          {"copied", {a(-1)}},
          {"copied_store", {a(65524)}},
          {"copied_store", {a(65525)}},  // the store is done, the read after it passes the end
          {"copied_store", {a(65533)}},  // the store passes it
          {"copied_global", {a(65525)}},  // the global is written, the read after it passes the end
          {"copied_global", {a(65536)}},
          {"copied_divide", {a(65530), i32(0)}},  // the division traps before the read would
          {"copied_divide", {a(65530), i32(1)}},
          {"copied_divide", {a(65524), i32(1)}},
          {"table", {a(0), a(254)}},
          {"table", {a(255), a(255)}},  // the second passes the end
          {"table", {a(-1), a(0x100)}},
          {"fixed", {i32(0)}},
          {"fixed", {i32(1)}},  // past the end
          {"wrapped", {a(65516)}},
          {"wrapped", {a(65517)}},
          {"wrapped", {a(-8)}},   // the first address wraps round to 0, the second passes the end
          {"wrapped", {a(-16)}},
          {"stores", {a(65504), i32(1)}},
          {"stores", {a(65505), i32(1)}},  // the first read passes the end, the stores done
          {"stores", {a(65513), i32(1)}},  // the last store passes it, the two before it done
          {"stores", {a(65526), i32(1)}},
          {"stores", {a(65527), i32(1)}},  // the second passes it, the first done
          {"stores", {a(65527), i32(0)}},  // the division traps after the first store
          {"stores", {a(65529), i32(1)}},  // the first passes it
          {"stores", {a(-8), i32(1)}},
          {"fill", {a(65408), i32(4)}},
          {"fill", {a(65420), i32(4)}},  // the last turn's third store passes the end
          {"fill", {a(65430), i32(4)}},  // its second
          {"fill", {a(65436), i32(4)}},  // its first
          {"fill_sums", {a(65408), i32(4)}},
          {"fill_sums", {a(65420), i32(4)}},  // the last turn's second store passes the end
          {"fill_sums", {a(65436), i32(4)}},  // its first
          {"fill_sums", {a(-8), i32(1)}},
          {"sum_covered", {a(65516)}},
          {"sum_covered", {a(65517)}},
          {"sum_covered", {a(-8)}},  // the sum wraps round to 0, the first read passes the end
          {"copy", {a(0), a(65512)}},
          {"copy", {a(0), a(65513)}},  // the last read passes the end, two words copied
          {"copy", {a(0), a(65522)}},  // the second read, one word copied
          {"copy", {a(65522), a(0)}},  // the second write
          {"copy", {a(65530), a(65530)}},
          {"copy18", {a(0), a(65518)}},
          {"copy18", {a(0), a(65519)}},    // the last read passes the end, two words copied
          {"copy18", {a(0), a(65521)}},    // the second read, one word copied
          {"copy18", {a(65518), a(0)}},
          {"copy18", {a(65519), a(0)}},    // the last write
          {"copy18", {a(65527), a(100)}},  // the second write
          {"copy18", {a(65536), a(0)}},    // the first
          {"copy18", {a(-8), a(-8)}},
          {"sums_below", {a(32)}},
          {"sums_below", {a(65532)}},
          {"sums_below", {a(65533)}},  // the last read passes the end
          {"sums_below", {a(65536)}},
          {"sums_below", {a(65537)}},  // the first
          {"sums_below", {a(16)}},     // the first sum wraps round
          {"sums_below", {a(-1)}},
          {"stores_below", {a(65532)}},
          {"stores_below", {a(65533)}},  // the last store passes the end, the two before it done
          {"stores_below", {a(65537)}},  // the first
          {"stores_below", {a(8)}},      // the first sum wraps round
          {"below_checked", {a(8)}},
          {"below_checked", {a(4)}},  // the first read passes, the second's sum wraps round
          {"below_checked", {a(65525)}},
          {"read_back", {a(100), a(200)}},
          {"read_back", {a(100), a(114)}},    // the byte lands in the word's second byte
          {"read_back", {a(100), a(117)}},    // in the half read back
          {"read_back", {a(65512), a(0)}},    // the word ends at the end
          {"read_back", {a(65513), a(0)}},    // the word's store passes it
          {"read_back", {a(100), a(65533)}},  // the byte's store passes it, the word stored
          {"read_back", {a(-16), a(0)}},      // the word's address is 2^32, not 0
          {"read_back_call", {a(100), a(200)}},
          {"read_back_call", {a(100), a(100)}},  // the callee writes inside the half read back
          {"read_back_call", {a(100), a(97)}},   // inside the second read
          {"read_back_call", {a(65512), a(65515)}},  // the callee's store passes the end, the word stored
          {"merged_after_call", {a(100), a(200), i32(0)}},
          {"merged_after_call", {a(65528), a(65532), i32(0)}},  // every read ends at the end
          {"merged_after_call", {a(65529), a(0), i32(0)}},      // the first read passes it, before the call
          {"merged_after_call", {a(0), a(65533), i32(0)}},      // the second address, after the call
          {"merged_after_call", {a(0), a(65533), i32(1)}},      // the call grew the memory first
          {"merged_after_call", {a(-4), a(0), i32(0)}},
          {"merged_before_call", {a(100), a(200), i32(0)}},
          {"merged_before_call", {a(65528), a(65524), i32(1)}},
          {"merged_before_call", {a(65529), a(0), i32(0)}},      // the first address's part fails
          {"merged_before_call", {a(0), a(65525), i32(0)}},      // the second's
          {"merged_before_call", {a(65529), a(65525), i32(1)}},  // both
          {"merged_before_call", {a(0), a(-8), i32(0)}},
          {"merged_if", {a(100), a(200), i32(1)}},
          {"merged_if", {a(65528), a(0), i32(1)}},
          {"merged_if", {a(65529), a(0), i32(1)}},  // the merged reads pass, the one after them not
          {"merged_if", {a(65529), a(0), i32(0)}},
          {"merged_if", {a(0), a(65530), i32(0)}},  // the other way's read passes the end
          {"merged_if", {a(65533), a(0), i32(1)}},  // the merged check's first part fails
          {"merged_if", {a(0), a(65533), i32(0)}},  // its second
          {"merged_bytes", {a(14), a(65535)}},
          {"merged_bytes", {a(15), a(0)}},      // the table's last byte lies past the end
          {"merged_bytes", {a(0), a(65536)}},   // the other byte
          {"merged_bytes", {a(31), a(-1)}},     // both
          {"joined", {a(65528), i32(0)}},
          {"joined", {a(65528), i32(1)}},  // the global is written, the second store passes the end
          {"joined", {a(65529), i32(1)}},
          {"gated", {a(65520), i32(1)}},
          {"gated", {a(65525), i32(3)}},  // the last store passes the end, the first two done
          {"gated", {a(65528), i32(0)}},  // the second passes it
          {"gated", {a(65531), i32(0)}},  // the first
      };
      for (const Case& c : cases) {
        std::string note = std::string(" (") + std::to_string(others ? c.args[0].i64 : c.args[0].i32);
        if (c.args.size() > 1) note += ", " + std::to_string(c.args[1].i32);
        note += others ? ") through the 64-bit memory" : ")";
        if (interpreted) note += " with the growing function interpreted";
        expect_same_at_every_fuel(interp, native, c, note);
      }
    }
  }
  // The cases reach what they are about.
  Tier interp(wasm::Tiering::interpreter_only, wat(settled_checks(false), {"--enable-multi-memory", "--enable-memory64"}),
              plugin_config(wasm::Tiering::interpreter_only));
  EXPECT_EQ(interp.call("wider_after_call", {Value::from_i32(65528), Value::from_i32(0)}, 1'000'000).trap,
            wasm::TrapCode::memory_out_of_bounds);
  EXPECT_FALSE(interp.call("wider_after_call", {Value::from_i32(65528), Value::from_i32(1)}, 1'000'000).trap);
  EXPECT_EQ(interp.call("copied_store", {Value::from_i32(65525)}, 1'000'000).memory[65527], 0x55);
  EXPECT_EQ(interp.call("copied_divide", {Value::from_i32(65530), Value::from_i32(0)}, 1'000'000).trap,
            wasm::TrapCode::integer_divide_by_zero);
  const Outcome read = interp.call("stores", {Value::from_i32(65505), Value::from_i32(1)}, 1'000'000);
  EXPECT_EQ(read.trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(read.memory[65521], 0x33);
  const Outcome second = interp.call("stores", {Value::from_i32(65527), Value::from_i32(1)}, 1'000'000);
  EXPECT_EQ(second.trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(second.memory[65534], 0x11);
  EXPECT_EQ(interp.call("stores", {Value::from_i32(65527), Value::from_i32(0)}, 1'000'000).trap,
            wasm::TrapCode::integer_divide_by_zero);
  const Outcome turn = interp.call("fill", {Value::from_i32(65420), Value::from_i32(4)}, 1'000'000);
  EXPECT_EQ(turn.trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(turn.memory[65524], 0xFE);
  const Outcome sums = interp.call("fill_sums", {Value::from_i32(65420), Value::from_i32(4)}, 1'000'000);
  EXPECT_EQ(sums.trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(sums.memory[65516], 0xFF);
  EXPECT_EQ(interp.call("copy", {Value::from_i32(0), Value::from_i32(65522)}, 1'000'000).trap,
            wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(interp.call("sums_below", {Value::from_i32(65532)}, 1'000'000).results,
            std::vector<uint64_t>{0x44434241403f3e3dull + 0x38373635 + 0x44434241 + 0x4847464544434241ull});
  EXPECT_EQ(interp.call("sums_below", {Value::from_i32(65533)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  const Outcome below = interp.call("stores_below", {Value::from_i32(65533)}, 1'000'000);
  EXPECT_EQ(below.trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(below.memory[65526], 0x22);
  EXPECT_EQ(below.memory[65530], 0x11);
  EXPECT_EQ(interp.call("below_checked", {Value::from_i32(4)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  const auto i32s = [](std::initializer_list<int32_t> values) {
    std::vector<Value> out;
    for (int32_t v : values) out.push_back(Value::from_i32(v));
    return out;
  };
  EXPECT_EQ(interp.call("merged_after_call", i32s({0, 65533, 0}), 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_FALSE(interp.call("merged_after_call", i32s({0, 65533, 1}), 1'000'000).trap);
  EXPECT_EQ(interp.call("merged_if", i32s({65529, 0, 1}), 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_FALSE(interp.call("merged_if", i32s({65529, 0, 0}), 1'000'000).trap);
  EXPECT_EQ(interp.call("merged_bytes", i32s({15, 0}), 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_FALSE(interp.call("merged_bytes", i32s({14, 65535}), 1'000'000).trap);
}

// A guest's bytecode loop, as a matcher or a parser runs one: each case
// reads or writes a structure at fixed offsets from a pointer the loop
// never changes, locals below the guest's stack pointer, and one case
// calls. The addresses and their bounds-check sums do not change inside
// the loop; compiled code computes them where each case uses them. The
// program is read from memory: 0 ends, 1-6 are the cases.
const char* const machine_module = R"((module
  (memory 1)
  (global $sp (mut i32) (i32.const 4096))
  (data (i32.const 0) "\01\02\03\04\05\06\01\03\02\05\04\06\00")
  (data (i32.const 16) "\04\06\05\03\02\01\01\01\03\00")
  (data (i32.const 32) "\01\02\03\04\05\06\01\02\03\04\05\06")
  (data (i32.const 44) "\00\00\00\00\02\02\06\01\00")
  (data (i32.const 1024) "\07\3c\71\a6\db\10\45\7a\af\e4\19\4e\83\b8\ed\22\57\8c\c1\f6\2b\60\95\ca\ff\34\69\9e\d3\08\3d\72\a7\dc\11\46\7b\b0\e5\1a\4f\84\b9\ee\23\58\8d\c2\f7\2c\61\96\cb\00\35\6a\9f\d4\09\3e\73\a8\dd\12\47\7c\b1\e6\1b\50\85\ba")
  (data (i32.const 65440) "\0b\30\55\7a\9f\c4\e9\0e\33\58\7d\a2\c7\ec\11\36\5b\80\a5\ca\ef\14\39\5e\83\a8\cd\f2\17\3c\61\86\ab\d0\f5\1a\3f\64\89\ae\d3\f8\1d\42\67\8c\b1\d6\fb\20\45\6a\8f\b4\d9\fe\23\48\6d\92\b7\dc\01\26\4b\70\95\ba\df\04\29\4e\73\98\bd\e2\07\2c\51\76\9b\c0\e5\0a\2f\54\79\9e\c3\e8\0d\32\57\7c\a1\c6")
  (func $mix (param $x i32) (param $y i32) (result i32)
    (i32.xor (i32.mul (local.get $x) (i32.const 31)) (local.get $y)))
  (func (export "machine") (param $p i32) (param $code i32) (result i32)
    (local $acc i32) (local $pc i32) (local $fp i32)
    (local.set $fp (i32.sub (global.get $sp) (i32.const 64)))
    (global.set $sp (local.get $fp))
    (i32.store offset=56 (local.get $fp) (i32.const 5))
    (block $halt
      (loop $next
        (block $c6 (block $c5 (block $c4 (block $c3 (block $c2 (block $c1 (block $end
          (br_table $end $c1 $c2 $c3 $c4 $c5 $c6 $end
            (i32.load8_u (i32.add (local.get $code) (local.get $pc)))))
          (br $halt))
          ;; 1: two fields, one kept on the stack
          (local.set $acc (i32.add (local.get $acc) (i32.load offset=0 (local.get $p))))
          (i32.store offset=56 (local.get $fp) (i32.add (local.get $acc) (i32.load8_u offset=9 (local.get $p))))
          (br $c6))
          ;; 2: a field through an address the guest computes (it wraps)
          (local.set $acc (i32.xor (local.get $acc)
                                   (i32.load (i32.add (local.get $p) (i32.const 12)))))
          (local.set $acc (i32.add (local.get $acc) (i32.load offset=56 (local.get $fp))))
          (br $c6))
          ;; 3: a store and a narrow read further on
          (i32.store offset=40 (local.get $p) (local.get $acc))
          (local.set $acc (i32.add (local.get $acc) (i32.load16_u offset=52 (local.get $p))))
          (br $c6))
          ;; 4: a call with fields for arguments
          (local.set $acc (call $mix (i32.load offset=20 (local.get $p)) (local.get $acc)))
          (i32.store offset=8 (local.get $fp) (local.get $acc))
          (br $c6))
          ;; 5: the structure's last bytes and a local read back
          (local.set $acc (i32.sub (local.get $acc) (i32.load8_s offset=71 (local.get $p))))
          (local.set $acc (i32.add (local.get $acc) (i32.load offset=8 (local.get $fp))))
          (i64.store offset=60 (local.get $p) (i64.extend_i32_u (local.get $acc)))
          (br $c6))
        ;; 6 and every case: the next instruction
        (local.set $pc (i32.add (local.get $pc) (i32.const 1)))
        (br $next)))
    (global.set $sp (i32.add (local.get $fp) (i32.const 64)))
    (i32.add (local.get $acc) (i32.load offset=56 (local.get $fp))))
))";

TEST(Native, ALoopOverAStructureAtAFixedPointerAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(machine_module);
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  ASSERT_TRUE(native.native("machine"));
  const auto i32 = [](int64_t v) { return Value::from_i32(static_cast<int32_t>(v)); };
  const Case cases[] = {
      {"machine", {i32(1024), i32(0)}},
      {"machine", {i32(1024), i32(32)}},
      {"machine", {i32(65536 - 72), i32(0)}},   // the structure's last byte is the memory's
      {"machine", {i32(65536 - 71), i32(16)}},  // case 5 reads a byte past the end
      {"machine", {i32(65536 - 53), i32(0)}},   // case 3's read passes it, after its store
      {"machine", {i32(65536 - 14), i32(0)}},   // case 1's fields fit, case 2's does not
      {"machine", {i32(-12), i32(48)}},         // case 2's address wraps round to 0, case 1's passes 2^32
      {"machine", {i32(-4), i32(48)}},
  };
  for (const Case& c : cases) expect_same_at_every_fuel(interp, native, c, " (" + std::to_string(c.args[0].i32) + ")");
  // The cases reach what they are about: a run to its end, the traps.
  EXPECT_FALSE(interp.call("machine", {i32(1024), i32(32)}, 1'000'000).trap);
  EXPECT_EQ(interp.call("machine", {i32(65536 - 71), i32(16)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
  EXPECT_EQ(interp.call("machine", {i32(-12), i32(48)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
}

// A structure's fields addressed before a loop that calls, inside it and
// on the way out of it (a retry loop left at once, as luaD_precall's),
// where the optimizer shares one address among them: the accesses past
// the loop trap, and run out of fuel, where the interpreter's do, with
// the memory it leaves.
TEST(Native, FieldsUsedPastALoopThatCallsAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (memory 1)
    (global $turns (mut i32) (i32.const 0))
    (data (i32.const 1024) "\01\00\00\00\02\00\00\00\03\00\00\00\04\00\00\00\05\00\00\00\06\00\00\00\07\00\00\00")
    (func $field (param $at i32) (result i32)
      (global.set $turns (i32.add (global.get $turns) (i32.const 1)))
      (i32.load (local.get $at)))
    (func (export "retry") (param $p i32) (param $n i32) (result i32)
      (local $i i32) (local $s i32)
      (local.set $s (i32.load offset=4 (local.get $p)))
      (loop $again
        (local.set $s (i32.add (local.get $s) (call $field (i32.add (local.get $p) (i32.const 8)))))
        (i32.store offset=12 (local.get $p) (local.get $s))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $again (i32.lt_u (local.get $i) (local.get $n))))
      (i32.store offset=16 (local.get $p) (local.get $s))
      (i32.add (i32.add (local.get $s) (i32.load offset=20 (local.get $p)))
               (i32.load (i32.add (local.get $p) (i32.const 24))))))
  )");
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  ASSERT_TRUE(native.native("retry"));
  const auto i32 = [](int64_t v) { return Value::from_i32(static_cast<int32_t>(v)); };
  const Case cases[] = {
      {"retry", {i32(1024), i32(1)}},         // one turn, as a retry loop most often takes
      {"retry", {i32(1024), i32(5)}},
      {"retry", {i32(65536 - 28), i32(2)}},   // every field in the memory, the last at its end
      {"retry", {i32(65536 - 24), i32(2)}},   // the last read past the loop passes the end
      {"retry", {i32(65536 - 20), i32(2)}},   // so does the one before it, after the store
      {"retry", {i32(65536 - 12), i32(3)}},   // the call's read fits, the loop's store does not
      {"retry", {i32(-24), i32(1)}},          // past the memory: the first field traps
  };
  for (const Case& c : cases) expect_same_at_every_fuel(interp, native, c, " (" + std::to_string(c.args[0].i32) + ")");
  // The cases reach what they are about: a run to its end, a trap past the loop.
  EXPECT_FALSE(interp.call("retry", {i32(65536 - 28), i32(2)}, 1'000'000).trap);
  EXPECT_EQ(interp.call("retry", {i32(65536 - 24), i32(2)}, 1'000'000).trap, wasm::TrapCode::memory_out_of_bounds);
}

// Runaway recursion ends in the stack-overflow trap at the same depth:
// compiled frames count against the budget as interpreted ones do, also
// when the recursion goes through both tiers.
TEST(Native, RecursionOverflowsAtTheInterpretersDepth) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(corpus, {"--enable-tail-call"});
  for (uint64_t budget : {uint64_t{4096}, uint64_t{512 * 1024}}) {
    wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
    config.stack_bytes = budget;
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    Tier native(wasm::Tiering::compile_all, bytes, config, corpus_interpreted);
    // Each call between the tiers takes machine stack that the
    // interpreter's calls do not (much more under the sanitizers): a
    // recursion crossing them at every call is held to a small budget,
    // which the machine's stack holds.
    for (const char* name : {"recurse", "ping"}) {
      if (std::string_view(name) == "ping" && budget > 4096) continue;
      Outcome e = interp.call(name, {Value::from_i32(0)}, 1'000'000'000);
      Outcome g = native.call(name, {Value::from_i32(0)}, 1'000'000'000);
      ASSERT_EQ(e.trap, wasm::TrapCode::stack_overflow);
      EXPECT_EQ(g, e) << name << " with " << budget << " bytes\n interpreter: " << describe(e) << "\n native: " << describe(g);
    }
  }
}


// Compiled frames keep the call records' top in registers across their
// calls, so the records must stay where they are while a host function
// re-enters the guest and recurses deep there. Each case: compiled frames
// five deep call the host, whose run goes `x / 2` compiled frames deep
// into an interpreted one that traps when `x` is odd;
// else, back in the outer frames, a compiled call into an interpreted one
// into a compiled one traps. Either backtrace names every frame of both
// runs as the interpreter's does, and a run too deep for the budget
// overflows at the interpreter's depth.
TEST(Native, RecordsStayExactAcrossAHostReentryThatRecursesDeep) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "f" (func $host (param i32) (result i32)))
    (func $deep (export "deep") (param i32) (result i32)
      (if (result i32) (i32.lt_u (local.get 0) (i32.const 2))
        (then (call $bottom (local.get 0)))
        (else (i32.add (call $deep (i32.sub (local.get 0) (i32.const 2))) (i32.const 1)))))
    (func $bottom (export "bottom") (param i32) (result i32)
      (if (local.get 0) (then unreachable)) (i32.const 0))
    (func (export "back") (param i32) (result i32) (call $deep (local.get 0)))
    (func $outer (param i32 i32) (result i32)
      (if (result i32) (local.get 0)
        (then (i32.add (call $outer (i32.sub (local.get 0) (i32.const 1)) (local.get 1)) (i32.const 1)))
        (else (i32.add (call $host (i32.add (local.get 1) (i32.const 1))) (call $mid (local.get 1))))))
    (func $mid (export "mid") (param i32) (result i32) (i32.add (call $leaf (local.get 0)) (i32.const 3)))
    (func $leaf (param i32) (result i32) (i32.div_u (local.get 0) (i32.and (local.get 0) (i32.const 1))))
    (func (export "run") (param i32) (result i32) (call $outer (i32.const 5) (local.get 0)))))");
  wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config, "2,5");
  ASSERT_TRUE(native.instance);
  ASSERT_TRUE(native.native("deep"));
  ASSERT_FALSE(native.native("bottom"));
  ASSERT_FALSE(native.native("mid"));
  for (int32_t x : {0, 1, 200, 201, 6000, 6001, 10'000'000}) {
    Outcome e = interp.call("run", {Value::from_i32(x)}, 1'000'000'000);
    Outcome g = native.call("run", {Value::from_i32(x)}, 1'000'000'000);
    ASSERT_TRUE(e.trap) << x;
    EXPECT_EQ(g, e) << x << "\n interpreter: " << describe(e) << "\n native: " << describe(g);
  }
}

// The module, with every function native where the tier compiles all
// first (a function left to the interpreter would test nothing there).
std::optional<wasm::Module> compiled(wasm::Engine& engine, const std::vector<uint8_t>& bytes, wasm::Tiering tiering) {
  auto module = wasm::Module::compile(engine, bytes);
  if (!module) {
    ADD_FAILURE() << module.error().message;
    return std::nullopt;
  }
  if (tiering == wasm::Tiering::compile_all && module->native_functions() != module->data().codes.size()) {
    ADD_FAILURE() << module->native_functions() << " of " << module->data().codes.size() << " functions native";
    return std::nullopt;
  }
  return *module;
}

// A host function bringing the store's deadline to now, as the
// embedder's clock passing it during a call would.
wasm::Func deadline_now(wasm::Store& store) {
  return wasm::Func::host(store, {{}, {}},
                          [](wasm::Caller& caller, std::span<const Value>, std::span<Value>) -> std::optional<wasm::Trap> {
                            caller.store().set_epoch_deadline(0);
                            return std::nullopt;
                          });
}

// Runs `name` in an instance of `module` whose "host" "now" is
// deadline_now, with fuel to spare and the deadline far off, expecting
// the deadline to end it; the instance, for what the run left there.
std::optional<wasm::Instance> run_to_interrupt(wasm::Store& store, const wasm::Module& module, const char* name,
                                               wasm::Tiering tiering) {
  const char* tier = tiering == wasm::Tiering::compile_all ? " compiled" : " interpreted";
  wasm::Imports imports;
  imports.define("host", "now", deadline_now(store));
  auto instance = wasm::Instance::create(store, module, imports);
  if (!instance) {
    ADD_FAILURE() << instance.error().message;
    return std::nullopt;
  }
  EXPECT_TRUE(store.set_fuel(1'000'000));
  store.set_epoch_deadline(1'000'000);
  auto r = instance->func(name)->call(store, {});
  if (r) ADD_FAILURE() << name << tier << " returned";
  else EXPECT_EQ(r.error().code, wasm::TrapCode::interrupt) << name << tier;
  return std::move(*instance);
}

// A host function that brings the epoch deadline forward, called by a
// compiled callee: its compiled callers see the new deadline at their
// next check, as the interpreter's do, whether the callee was called
// directly or through the table, and whether that check comes after the
// call, at the head of a loop around it, or at a loop's head a handler
// of the callee's exception goes back to.
TEST(Native, ADeadlineTheHostBringsForwardReachesTheCallers) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "now" (func $now))
    (type $void (func))
    (tag $oops)
    (table 1 funcref)
    (elem (i32.const 0) $callee)
    (func $callee (call $now))
    (func $thrower (call $now) (throw $oops))
    ;; the call in the loop's first turn only: the head's check ends it
    (func (export "around") (result i32) (local i32)
      (loop $l
        (if (i32.eqz (local.get 0)) (then (call $callee)))
        (br_if $l (i32.lt_u (local.tee 0 (i32.add (local.get 0) (i32.const 1))) (i32.const 3))))
      (i32.const 7))
    (func (export "caught") (result i32) (local i32)
      (loop $l
        (local.set 0 (i32.add (local.get 0) (i32.const 1)))
        (if (i32.eq (local.get 0) (i32.const 1))
          (then (try (do (call $thrower)) (catch_all (br $l))))))
      (i32.const 8))
    (func $spin (param i32) (result i32)
      (loop $l (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (i32.const 5))
    (func (export "direct") (result i32) (call $callee) (call $spin (i32.const 1000)))
    (func (export "indirect") (result i32) (call_indirect (type $void) (i32.const 0)) (call $spin (i32.const 1000)))
    (func (export "looping") (result i32) (call $callee)
      (loop $l (br_if $l (i32.const 0)))
      (i32.const 6))))",
                         {"--enable-exceptions"});
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    wasm::Engine engine(plugin_config(tiering));
    auto module = compiled(engine, bytes, tiering);
    ASSERT_TRUE(module);
    for (const char* name : {"direct", "indirect", "looping", "around", "caught"}) {
      wasm::Store store(engine);
      run_to_interrupt(store, *module, name, tiering);
    }
  }
}

// The same from within loops, where the compiled checks find the
// deadline in different places: a loop that calls reads it at its head,
// one that calls nothing keeps a copy read as it is entered (its inner
// loops share it), one entered by a jump reads it at its head. Each turn
// counts in a global, which tells where the call ended: at the first
// check after the host moved the deadline, in both tiers.
TEST(Native, ADeadlineMovedInALoopEndsItAtTheNextCheck) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "now" (func $now))
    (global $turns (export "turns") (mut i32) (i32.const 0))
    (func $turn
      (global.set $turns (i32.add (global.get $turns) (i32.const 1))))
    ;; a turn, and the host's call at the given one
    (func $tick (param i32)
      (call $turn)
      (if (i32.eq (global.get $turns) (local.get 0)) (then (call $now))))
    (func (export "calling") (result i32)
      (loop $l (call $tick (i32.const 3)) (br_if $l (i32.lt_u (global.get $turns) (i32.const 100))))
      (i32.const 0))
    (func (export "inner") (result i32) (local i32)
      (loop $outer
        (call $tick (i32.const 12))
        (local.set 0 (i32.const 10))
        (loop $inner
          (global.set $turns (i32.add (global.get $turns) (i32.const 1)))
          (br_if $inner (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
        (br_if $outer (i32.lt_u (global.get $turns) (i32.const 1000))))
      (i32.const 0))
    (func (export "nested") (result i32) (local i32)
      (call $tick (i32.const 1))
      (loop $outer
        (local.set 0 (i32.const 10))
        (loop $inner
          (global.set $turns (i32.add (global.get $turns) (i32.const 1)))
          (br_if $inner (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
        (br_if $outer (i32.lt_u (global.get $turns) (i32.const 1000))))
      (i32.const 0))
    (func (export "jumped") (result i32)
      (call $tick (i32.const 1))
      (block $b (br_if $b (global.get $turns)) (call $turn))
      (loop $l
        (global.set $turns (i32.add (global.get $turns) (i32.const 1)))
        (br_if $l (i32.lt_u (global.get $turns) (i32.const 1000))))
      (i32.const 0))
    (func (export "later") (result i32) (local i32)
      (loop $outer
        (call $tick (i32.const 2))
        (br_if $outer (i32.lt_u (global.get $turns) (i32.const 2))))
      (local.set 0 (i32.const 10))
      (loop $l
        (global.set $turns (i32.add (global.get $turns) (i32.const 1)))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (i32.const 0))))");
  // By function, the turns counted when the interrupt ends the call.
  const std::pair<const char*, int32_t> cases[] = {
      {"calling", 3}, {"inner", 12}, {"nested", 1}, {"jumped", 1}, {"later", 2}};
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    wasm::Engine engine(plugin_config(tiering));
    auto module = compiled(engine, bytes, tiering);
    ASSERT_TRUE(module);
    const char* tier = tiering == wasm::Tiering::compile_all ? " compiled" : " interpreted";
    for (auto [name, turns] : cases) {
      wasm::Store store(engine);
      auto instance = run_to_interrupt(store, *module, name, tiering);
      ASSERT_TRUE(instance);
      EXPECT_EQ(instance->global("turns")->get().i32, turns) << name << tier;
    }
  }
}

// Runs `spin` of `bytes` with `arg` in the interpreter and compiled, the
// deadline's callback running at every check and leaving other values in
// every register the C convention lets a callee change (the epoch's
// helper keeps the general ones itself, not the vector ones or r11): in
// each tier, the result and how many times the callback ran.
std::vector<std::pair<uint64_t, int>> spin_past_clobbering_callbacks(const std::vector<uint8_t>& bytes, uint64_t fuel,
                                                                     int32_t arg) {
  std::vector<std::pair<uint64_t, int>> outcomes;
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    wasm::Engine engine(plugin_config(tiering));
    auto module = compiled(engine, bytes, tiering);
    EXPECT_TRUE(module);
    if (!module) return {};
    wasm::Store store(engine);
    auto instance = wasm::Instance::create(store, *module, {});
    EXPECT_TRUE(instance) << instance.error().message;
    if (!instance || !store.set_fuel(fuel)) return {};
    store.set_epoch_deadline(0);
    int callbacks = 0;
    store.on_epoch_deadline([&](wasm::Store&) {
#if defined(__x86_64__)
      asm volatile(
          "xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\txorps %%xmm2, %%xmm2\n\txorps %%xmm3, %%xmm3\n\t"
          "xorps %%xmm4, %%xmm4\n\txorps %%xmm5, %%xmm5\n\txorps %%xmm6, %%xmm6\n\txorps %%xmm7, %%xmm7\n\t"
          "xorps %%xmm8, %%xmm8\n\txorps %%xmm9, %%xmm9\n\txorps %%xmm10, %%xmm10\n\txorps %%xmm11, %%xmm11\n\t"
          "xorps %%xmm12, %%xmm12\n\txorps %%xmm13, %%xmm13\n\txorps %%xmm14, %%xmm14\n\txorps %%xmm15, %%xmm15\n\t"
          "movq $-1, %%rcx\n\tmovq $-1, %%rdx\n\tmovq $-1, %%rsi\n\tmovq $-1, %%rdi\n\t"
          "movq $-1, %%r8\n\tmovq $-1, %%r9\n\tmovq $-1, %%r10\n\tmovq $-1, %%r11" ::: "xmm0", "xmm1", "xmm2", "xmm3",
          "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "rcx",
          "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");
#endif
      ++callbacks;
      return wasm::EpochAction::keep_going_for(0);
    });
    auto r = instance->func("spin")->call(store, {Value::from_i32(arg)});
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    outcomes.emplace_back((*r)[0].i64, callbacks);
  }
  return outcomes;
}

// The epoch's helper runs the embedder's callback, which may use every
// register the C convention leaves to the caller, the vector ones
// included. A loop that keeps floats, vectors and integers in registers
// across its head, whose check calls the callback at every turn, ends
// with the interpreter's values.
TEST(Native, ValuesInRegistersOutliveTheDeadlineCallback) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (func (export "spin") (param i32) (result i64)
      (local f64 f32 v128 i64 i64)
      (local.set 1 (f64.const 0.25)) (local.set 2 (f32.const 3.5))
      (local.set 3 (v128.const i32x4 1 2 3 4)) (local.set 4 (i64.const 7)) (local.set 5 (i64.const 11))
      (loop $l
        (local.set 1 (f64.add (f64.mul (local.get 1) (f64.const 1.0625)) (f64.convert_i32_u (local.get 0))))
        (local.set 2 (f32.sub (f32.mul (local.get 2) (f32.const 0.75)) (f32.const 0.5)))
        (local.set 3 (i32x4.add (i32x4.mul (local.get 3) (local.get 3)) (i32x4.splat (local.get 0))))
        (local.set 4 (i64.rotl (i64.mul (local.get 4) (i64.const 31)) (local.get 5)))
        (local.set 5 (i64.add (local.get 5) (i64.extend_i32_u (local.get 0))))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (i64.xor (i64.xor (i64.reinterpret_f64 (local.get 1)) (i64.extend_i32_u (i32.reinterpret_f32 (local.get 2))))
               (i64.xor (i64.xor (i64x2.extract_lane 0 (local.get 3)) (i64x2.extract_lane 1 (local.get 3)))
                        (i64.xor (local.get 4) (local.get 5)))))))");
  const auto outcomes = spin_past_clobbering_callbacks(bytes, 1'000'000, 200);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_GE(outcomes[0].second, 200);
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

// The same for values a caller keeps across its calls of a function of
// its own image, which the code generator knows the registers of: the
// callback the callee's loop runs may still leave other values in any
// register the callee's calls of the engine may change. (The callee
// calls itself, so that it is not inlined.)
TEST(Native, ValuesInRegistersOutliveACalleesDeadlineCallback) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (func $step (param i32) (result i32) (local i32)
      (local.set 1 (local.get 0))
      (loop $l (br_if $l (local.tee 1 (i32.sub (local.get 1) (i32.const 1)))))
      (if (result i32) (i32.gt_u (local.get 0) (i32.const 2))
        (then (i32.add (call $step (i32.shr_u (local.get 0) (i32.const 1))) (i32.const 3)))
        (else (local.get 0))))
    (func (export "spin") (param i32) (result i64) (local f64 f32 i64 i64)
      (local.set 1 (f64.const 0.25)) (local.set 2 (f32.const 3.5)) (local.set 3 (i64.const 7))
      (local.set 4 (i64.const 11))
      (loop $l
        (local.set 1 (f64.add (f64.mul (local.get 1) (f64.const 1.0625)) (f64.convert_i32_u (call $step (local.get 0)))))
        (local.set 2 (f32.sub (f32.mul (local.get 2) (f32.const 0.75)) (f32.convert_i32_u (call $step (i32.const 9)))))
        (local.set 3 (i64.rotl (i64.mul (local.get 3) (i64.const 31)) (local.get 4)))
        (local.set 4 (i64.add (local.get 4) (i64.extend_i32_u (call $step (local.get 0)))))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (i64.xor (i64.xor (i64.reinterpret_f64 (local.get 1)) (i64.extend_i32_u (i32.reinterpret_f32 (local.get 2))))
               (i64.xor (local.get 3) (local.get 4))))))");
  const auto outcomes = spin_past_clobbering_callbacks(bytes, 10'000'000, 60);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_GE(outcomes[0].second, 1000);
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

// A caller sees the memory as its callee left it. Each callee below
// grows the memory by a page and writes a byte into the new page (or
// does not grow it) in its own way, at the bottom of a recursion that
// keeps it from being inlined; its caller used the memory before the call
// and reads that byte after it, in bounds only once the memory grew. The
// deadline's callback grows it at one check within a callee that cannot
// otherwise, two calls deep, so both callers must see it.
TEST(Native, CallersSeeTheMemoryGrownByTheirCallees) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "grow" (func $host_grow))
    (memory (export "memory") 1 8)
    (type $t (func (param i32) (result i32)))
    (table 1 funcref)
    (elem (i32.const 0) $grow)
    (func $grow (param i32) (result i32)
      (if (local.get 0) (then (return (call $grow (i32.sub (local.get 0) (i32.const 1))))))
      (drop (memory.grow (i32.const 1)))
      (i32.store8 (i32.const 65544) (i32.const 42))
      (i32.const 0))
    (func $through (param i32) (result i32)
      (if (local.get 0) (then (return (call $through (i32.sub (local.get 0) (i32.const 1))))))
      (call $grow (i32.const 0)))
    (func $import (param i32) (result i32)
      (if (local.get 0) (then (return (call $import (i32.sub (local.get 0) (i32.const 1))))))
      (call $host_grow)
      (i32.const 0))
    (func $indirect (param i32) (result i32)
      (if (local.get 0) (then (return (call $indirect (i32.sub (local.get 0) (i32.const 1))))))
      (call_indirect (type $t) (i32.const 0) (i32.const 0)))
    (func $leaf (param i32) (result i32)
      (if (local.get 0) (then (return (call $leaf (i32.sub (local.get 0) (i32.const 1))))))
      (i32.load (i32.const 16)))
    (func (export "grow") (result i32)
      (i32.store (i32.const 16) (i32.const 5))
      (drop (call $grow (i32.const 2)))
      (i32.add (i32.load (i32.const 16)) (i32.load8_u (i32.const 65544))))
    (func (export "through") (result i32)
      (i32.store (i32.const 16) (i32.const 5))
      (drop (call $through (i32.const 2)))
      (i32.add (i32.load (i32.const 16)) (i32.load8_u (i32.const 65544))))
    (func (export "import") (result i32)
      (i32.store (i32.const 16) (i32.const 5))
      (drop (call $import (i32.const 2)))
      (i32.add (i32.load (i32.const 16)) (i32.load8_u (i32.const 65544))))
    (func (export "indirect") (result i32)
      (i32.store (i32.const 16) (i32.const 5))
      (drop (call $indirect (i32.const 2)))
      (i32.add (i32.load (i32.const 16)) (i32.load8_u (i32.const 65544))))
    (func (export "deadline") (result i32)
      (i32.store (i32.const 16) (i32.const 5))
      (drop (call $leaf (i32.const 2)))
      (i32.add (i32.load (i32.const 16)) (i32.load8_u (i32.const 65544))))
    (func (export "early") (result i32)
      (drop (i32.load8_u (i32.const 65544)))
      (call $grow (i32.const 2)))
    (func (export "leaf") (result i32)
      (i32.store (i32.const 16) (i32.const 5))
      (i32.add (call $leaf (i32.const 2)) (i32.load (i32.const 65532))))
    (func (export "leaf_past") (result i32)
      (i32.store (i32.const 16) (i32.const 5))
      (i32.add (call $leaf (i32.const 2)) (i32.load (i32.const 65533))))))");
  struct Row {
    const char* name;
    std::optional<int32_t> result;  // nullopt: out of bounds
  };
  const Row rows[] = {{"grow", 47},  {"through", 47}, {"import", 47}, {"indirect", 47},
                      {"deadline", 48}, {"early", std::nullopt}, {"leaf", 5}, {"leaf_past", std::nullopt}};
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    wasm::Engine engine(plugin_config(tiering));
    auto module = compiled(engine, bytes, tiering);
    ASSERT_TRUE(module);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (tiering == wasm::Tiering::compile_all ? " compiled" : " interpreted"));
      wasm::Store store(engine);
      wasm::Imports imports;
      imports.define("host", "grow",
                     wasm::Func::host(store, {{}, {}},
                                      [](wasm::Caller& caller, std::span<const Value>, std::span<Value>)
                                          -> std::optional<wasm::Trap> {
                                        auto memory = caller.memory();
                                        const uint8_t byte = 42;
                                        if (!memory || !memory->grow(caller.store(), 1) ||
                                            !memory->write(65544, {&byte, 1}))
                                          return wasm::Trap::host_error("no growth");
                                        return std::nullopt;
                                      }));
      auto instance = wasm::Instance::create(store, *module, imports);
      ASSERT_TRUE(instance) << instance.error().message;
      ASSERT_TRUE(store.set_fuel(1'000'000));
      // Checks at the caller's entry, then at each of the callee's three.
      int checks = 0;
      const bool deadline = std::string_view(row.name) == "deadline";
      store.set_epoch_deadline(deadline ? 0 : 1'000'000);
      store.on_epoch_deadline([&](wasm::Store& s) {
        if (++checks == 3) {
          auto memory = instance->memory("memory");
          const uint8_t byte = 43;
          EXPECT_TRUE(memory && memory->grow(s, 1) && memory->write(65544, {&byte, 1}));
        }
        return wasm::EpochAction::keep_going_for(0);
      });
      auto r = instance->func(row.name)->call(store, {});
      if (row.result) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ((*r)[0].i32, *row.result);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds);
      }
      if (deadline) {
        EXPECT_EQ(checks, 4);
      }
    }
  }
}

// Compiled code keeps its own copy of the first memory's place and size
// and reads the first global (a C program's stack pointer) through a
// pointer of its own. A callee that grows the memory and moves the global
// (an interpreted one, which calls compiled code back; a compiled one; a
// tail call; the host calling back in) leaves its caller reading past the
// old end and the new global, or trapping just past the new end, as in
// the interpreter, at every fuel amount; with $mid interpreted and with
// every function compiled.
TEST(Native, CallersSeeTheMemoryAndFirstGlobalAsTheirCalleesLeaveThem) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "f" (func $host (param i32) (result i32)))
    (global $sp (export "g") (mut i32) (i32.const 4096))
    (memory (export "memory") 1 4)
    (type $u (func (param i32) (result i32)))
    (table 3 funcref)
    (elem (i32.const 0) $mid $leaf $host)
    ;; 1: pushes the stack pointer and writes it at the address given
    (func $leaf (param i32) (result i32)
      (global.set $sp (i32.sub (global.get $sp) (i32.const 16)))
      (i32.store (local.get 0) (global.get $sp))
      (i32.load8_u (i32.const 65544)))
    ;; 2: grows by a page, writes past the old end, calls $leaf there
    (func $mid (param i32) (result i32)
      (drop (memory.grow (i32.const 1)))
      (i32.store8 (i32.const 65544) (local.get 0))
      (global.set $sp (i32.add (global.get $sp) (i32.const 100)))
      (call $leaf (i32.const 65560)))
    (func $tail (param i32) (result i32) (return_call $mid (local.get 0)))
    (func $tail_indirect (param i32) (result i32)
      (return_call_indirect (type $u) (local.get 0) (i32.const 0)))
    (func $tail_host (param i32) (result i32) (return_call $host (i32.const 1)))
    (func $tail_indirect_host (param i32) (result i32)
      (return_call_indirect (type $u) (i32.const 1) (i32.const 2)))
    (func (export "back") (param i32) (result i32) (call $mid (i32.add (local.get 0) (i32.const 7))))
    (func (export "direct") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call $mid (local.get 0)))
      (i32.add (i32.add (i32.load (i32.const 65560)) (i32.load8_u (i32.const 65544))) (global.get $sp)))
    (func (export "indirect") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call_indirect (type $u) (local.get 0) (i32.const 0)))
      (i32.add (i32.add (i32.load (i32.const 65560)) (i32.load8_u (i32.const 65544))) (global.get $sp)))
    (func (export "tail") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call $tail (local.get 0)))
      (i32.add (i32.add (i32.load (i32.const 65560)) (i32.load8_u (i32.const 65544))) (global.get $sp)))
    (func (export "tail_indirect") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call $tail_indirect (local.get 0)))
      (i32.add (i32.add (i32.load (i32.const 65560)) (i32.load8_u (i32.const 65544))) (global.get $sp)))
    (func (export "tail_host") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call $tail_host (local.get 0)))
      (i32.add (i32.add (i32.load (i32.const 65560)) (i32.load8_u (i32.const 65544))) (global.get $sp)))
    (func (export "tail_indirect_host") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call $tail_indirect_host (local.get 0)))
      (i32.add (i32.add (i32.load (i32.const 65560)) (i32.load8_u (i32.const 65544))) (global.get $sp)))
    (func (export "via_host") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call $host (i32.const 1)))
      (i32.add (i32.add (i32.load (i32.const 65560)) (i32.load8_u (i32.const 65544))) (global.get $sp)))
    (func (export "twice") (param i32) (result i32)
      (drop (call $mid (local.get 0)))
      (drop (call_indirect (type $u) (local.get 0) (i32.const 0)))
      (i32.add (i32.load (i32.const 196604)) (global.get $sp)))
    (func (export "past") (param i32) (result i32)
      (i32.store (i32.const 16) (global.get $sp))
      (drop (call $mid (local.get 0)))
      (i32.store (i32.const 131068) (global.get $sp))
      (i32.load (i32.const 131069)))))",
                         {"--enable-tail-call"});
  wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  for (const char* interpreted : {"2", static_cast<const char*>(nullptr)}) {
    Tier native(wasm::Tiering::compile_all, bytes, config, interpreted);
    ASSERT_TRUE(native.instance);
    ASSERT_TRUE(native.native("direct"));
    ASSERT_EQ(native.native("back"), true);
    const std::string note = interpreted ? " ($mid interpreted)" : " (all compiled)";
    for (const char* name : {"direct", "indirect", "tail", "tail_indirect", "tail_host", "tail_indirect_host", "via_host", "twice", "past"}) {
      expect_same_at_every_fuel(interp, native, Case{name, {Value::from_i32(9)}}, note);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// An exception the deadline's callback throws unwinds through the
// compiled loop whose check called it, as one from a host function does.
TEST(Native, AnExceptionFromTheDeadlineCallbackPassesThroughCompiledCode) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (func $leaf (export "leaf") (result i32) (i32.const 7))
    (func (export "spin") (param i32) (result i32)
      (loop $l (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (call $leaf))))");
  wasm::Engine engine(plugin_config(wasm::Tiering::compile_all));
  auto module = compiled(engine, bytes, wasm::Tiering::compile_all);
  ASSERT_TRUE(module);
  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *module, {});
  ASSERT_TRUE(instance) << instance.error().message;
  ASSERT_TRUE(store.set_fuel(1'000'000));
  const std::pair<const char*, std::vector<Value>> calls[] = {{"spin", {Value::from_i32(5)}}, {"leaf", {}}};
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    store.set_epoch_deadline(0);
    store.on_epoch_deadline([](wasm::Store&) -> wasm::EpochAction { throw std::runtime_error("late"); });
    EXPECT_THROW((void)instance->func(name)->call(store, args), std::runtime_error);
    EXPECT_EQ(store.data().frames.size(), 0u);
  }
  store.set_epoch_deadline(1'000'000);
  auto r = instance->func("spin")->call(store, {Value::from_i32(5)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i32, 7);
}

// The same when the host is called from another instance's compiled
// code, which runs with a view of its own: the callee's loop after the
// call and its caller's loop after it returns each stop at their next
// check.
TEST(Native, ADeadlineMovedInAnotherInstanceReachesBothViews) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto callee = wat(R"((module
    (import "host" "now" (func $now))
    (global $turns (export "turns") (mut i32) (i32.const 0))
    ;; the host called before its loop (1) or after it (2)
    (func (export "work") (param i32) (local i32)
      (if (i32.eq (local.get 0) (i32.const 1)) (then (call $now)))
      (local.set 1 (i32.const 10))
      (loop $l
        (global.set $turns (i32.add (global.get $turns) (i32.const 1)))
        (br_if $l (local.tee 1 (i32.sub (local.get 1) (i32.const 1)))))
      (if (i32.eq (local.get 0) (i32.const 2)) (then (call $now))))))");
  const auto caller = wat(R"((module
    (import "b" "work" (func $work (param i32)))
    (global $turns (export "turns") (mut i32) (i32.const 0))
    ;; the callee told to call the host as it is (param 1) on the given
    ;; turn (param 0)
    (func (export "run") (param i32 i32) (result i32)
      (loop $l
        (global.set $turns (i32.add (global.get $turns) (i32.const 1)))
        (call $work (select (local.get 1) (i32.const 0) (i32.eq (global.get $turns) (local.get 0))))
        (br_if $l (i32.lt_u (global.get $turns) (i32.const 100))))
      (i32.const 0))))");
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    wasm::Engine engine(plugin_config(tiering));
    auto b_module = wasm::Module::compile(engine, callee);
    auto a_module = wasm::Module::compile(engine, caller);
    ASSERT_TRUE(b_module && a_module);
    if (tiering == wasm::Tiering::compile_all) {
      ASSERT_EQ(b_module->native_functions(), b_module->data().codes.size());
      ASSERT_EQ(a_module->native_functions(), a_module->data().codes.size());
    }
    const char* tier = tiering == wasm::Tiering::compile_all ? " compiled" : " interpreted";
    // By where the callee calls the host: the turns of the caller and the
    // callee when the interrupt ends the call. On the caller's third turn
    // the callee has run ten turns twice and stops at its own loop's head,
    // or runs its third ten and returns to the caller's check.
    for (auto [how, a_turns, b_turns] : {std::tuple{1, 3, 20}, std::tuple{2, 3, 30}}) {
      wasm::Store store(engine);
      auto now = deadline_now(store);
      wasm::Imports b_imports;
      b_imports.define("host", "now", now);
      auto b = wasm::Instance::create(store, *b_module, b_imports);
      ASSERT_TRUE(b) << b.error().message;
      wasm::Imports a_imports;
      a_imports.define("b", "work", *b->func("work"));
      auto a = wasm::Instance::create(store, *a_module, a_imports);
      ASSERT_TRUE(a) << a.error().message;
      ASSERT_TRUE(store.set_fuel(1'000'000));
      store.set_epoch_deadline(1'000'000);
      auto r = a->func("run")->call(store, {Value::from_i32(3), Value::from_i32(how)});
      ASSERT_FALSE(r) << how << tier;
      EXPECT_EQ(r.error().code, wasm::TrapCode::interrupt) << how << tier;
      EXPECT_EQ(a->global("turns")->get().i32, a_turns) << how << tier;
      EXPECT_EQ(b->global("turns")->get().i32, b_turns) << how << tier;
    }
  }
}

// A trap's frames by index and name, innermost first.
using Frames = std::vector<std::pair<uint32_t, std::string>>;
Frames named_frames(const wasm::Trap& trap) {
  Frames frames;
  for (const auto& f : trap.backtrace) frames.emplace_back(f.func_index, f.name);
  return frames;
}

// Compiled code names itself in the records of its calls by its index in
// its own instance, so a backtrace across instances must find each
// frame's function in the right one. Three modules, their functions
// named apart at the same indices: the app calls the library through its
// import, the library calls in a loop through its own table (a callee
// that calls) and then through a table it imports
// from a third instance, where a direct call goes one deeper. Either the
// library's own callee's callee traps (5) or the third instance's
// innermost (2); both tiers name the same frames.
TEST(Native, BacktraceNamesEveryFrameInItsOwnInstance) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto far = wat(R"((module
    (type $t (func (param i32) (result i32)))
    (table (export "table") 1 funcref)
    (elem (i32.const 0) $far_outer)
    (func $far_inner (param i32) (result i32)
      (if (i32.eqz (i32.and (local.get 0) (i32.const 1))) (then unreachable))
      (local.get 0))
    (func $far_outer (type $t) (i32.add (call $far_inner (local.get 0)) (i32.const 1)))))");
  const auto lib = wat(R"((module
    (import "far" "table" (table $far 1 funcref))
    (type $t (func (param i32) (result i32)))
    (table $near 1 funcref)
    (elem (table $near) (i32.const 0) func $lib_leaf)
    (func $lib_div (param i32) (result i32) (i32.div_u (i32.const 7) (i32.sub (local.get 0) (i32.const 3))))
    (func $lib_leaf (type $t) (i32.add (call $lib_div (local.get 0)) (i32.const 1)))
    (func $lib_loop (param i32) (result i32) (local $sum i32)
      (loop $l
        (local.set $sum (i32.add (local.get $sum) (call_indirect $near (type $t) (local.get 0) (i32.const 0))))
        (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
        (br_if $l (i32.gt_s (local.get 0) (i32.const 0))))
      (i32.add (local.get $sum) (call_indirect $far (type $t) (local.get $sum) (i32.const 0))))
    (func $lib_entry (export "entry") (param i32) (result i32) (call $lib_loop (local.get 0)))))");
  const auto app = wat(R"((module
    (import "lib" "entry" (func $entry (param i32) (result i32)))
    (func $app_b (param i32) (result i32) (call $entry (local.get 0)))
    (func $app_a (param i32) (result i32) (i32.add (call $app_b (local.get 0)) (i32.const 1)))
    (func $app_run (export "run") (param i32) (result i32) (call $app_a (local.get 0)))))");
  std::map<int32_t, Frames> first;
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    const char* tier = tiering == wasm::Tiering::compile_all ? " compiled" : " interpreted";
    wasm::Engine engine(plugin_config(tiering));
    auto far_module = compiled(engine, far, tiering);
    auto lib_module = compiled(engine, lib, tiering);
    auto app_module = compiled(engine, app, tiering);
    ASSERT_TRUE(far_module && lib_module && app_module);
    for (int32_t x : {5, 2}) {
      wasm::Store store(engine);
      auto far_instance = wasm::Instance::create(store, *far_module, {});
      ASSERT_TRUE(far_instance) << far_instance.error().message;
      wasm::Imports lib_imports;
      lib_imports.define("far", "table", *far_instance->export_of("table"));
      auto lib_instance = wasm::Instance::create(store, *lib_module, lib_imports);
      ASSERT_TRUE(lib_instance) << lib_instance.error().message;
      wasm::Imports app_imports;
      app_imports.define("lib", "entry", *lib_instance->func("entry"));
      auto app_instance = wasm::Instance::create(store, *app_module, app_imports);
      ASSERT_TRUE(app_instance) << app_instance.error().message;
      ASSERT_TRUE(store.set_fuel(1'000'000));
      store.set_epoch_deadline(1'000'000);
      auto r = app_instance->func("run")->call(store, {Value::from_i32(x)});
      ASSERT_FALSE(r) << x << tier;
      const Frames frames = named_frames(r.error());
      if (tiering == wasm::Tiering::interpreter_only) {
        const Frames expected = x == 5 ? Frames{{0, "lib_div"}, {1, "lib_leaf"}, {2, "lib_loop"}, {3, "lib_entry"}}
                                       : Frames{{0, "far_inner"}, {1, "far_outer"}, {2, "lib_loop"}, {3, "lib_entry"}};
        Frames outer{{1, "app_b"}, {2, "app_a"}, {3, "app_run"}};
        Frames all = expected;
        all.insert(all.end(), outer.begin(), outer.end());
        EXPECT_EQ(frames, all) << x << tier;
        first[x] = frames;
      } else {
        EXPECT_EQ(frames, first[x]) << x << tier;
      }
    }
  }
}

// A function of this instance called from compiled code may tail-call
// out of it, to an imported function or through an imported table: the
// frame within the caller's record is then the other instance's, and the
// caller must still be named in its own. Called once and from a loop
// (where the record is written at the entry), both tiers alike.
TEST(Native, BacktraceNamesTheCallerOfATailCallIntoAnotherInstance) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto other = wat(R"((module
    (type $t (func (param i32) (result i32)))
    (table (export "table") 1 funcref)
    (elem (i32.const 0) $other_g)
    (func $other_h (param i32) (result i32)
      (if (i32.eqz (local.get 0)) (then unreachable))
      (local.get 0))
    (func $other_g (export "g") (type $t) (i32.add (call $other_h (i32.sub (local.get 0) (i32.const 1))) (i32.const 1)))))",
                          {"--enable-tail-call"});
  const auto app = wat(R"((module
    (type $t (func (param i32) (result i32)))
    (import "other" "g" (func $g (type $t)))
    (import "other" "table" (table $far 1 funcref))
    (func $app_direct (param i32) (result i32) (return_call $g (local.get 0)))
    (func $app_indirect (param i32) (result i32) (return_call_indirect $far (type $t) (local.get 0) (i32.const 0)))
    (func $app_once (export "once") (param i32) (result i32)
      (i32.add (call $app_direct (local.get 0)) (call $app_indirect (local.get 0))))
    (func $app_loop (export "loop") (param i32) (result i32) (local $n i32) (local $sum i32)
      (local.set $n (i32.const 3))
      (loop $l
        (local.set $sum (i32.add (local.get $sum) (call $app_indirect (local.get 0))))
        (local.set $sum (i32.add (local.get $sum) (call $app_direct (local.get 0))))
        (br_if $l (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
      (local.get $sum))))",
                        {"--enable-tail-call"});
  std::map<std::string, Frames> first;
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    const char* tier = tiering == wasm::Tiering::compile_all ? " compiled" : " interpreted";
    wasm::Engine engine(plugin_config(tiering));
    auto other_module = compiled(engine, other, tiering);
    auto app_module = compiled(engine, app, tiering);
    ASSERT_TRUE(other_module && app_module);
    for (const char* name : {"once", "loop"}) {
      wasm::Store store(engine);
      auto other_instance = wasm::Instance::create(store, *other_module, {});
      ASSERT_TRUE(other_instance) << other_instance.error().message;
      wasm::Imports imports;
      imports.define("other", "g", *other_instance->func("g"));
      imports.define("other", "table", *other_instance->export_of("table"));
      auto app_instance = wasm::Instance::create(store, *app_module, imports);
      ASSERT_TRUE(app_instance) << app_instance.error().message;
      ASSERT_TRUE(store.set_fuel(1'000'000));
      store.set_epoch_deadline(1'000'000);
      auto r = app_instance->func(name)->call(store, {Value::from_i32(1)});
      ASSERT_FALSE(r) << name << tier;
      const Frames frames = named_frames(r.error());
      if (tiering == wasm::Tiering::interpreter_only) {
        const std::string caller = std::string("app_") + name;
        EXPECT_EQ(frames, (Frames{{0, "other_h"}, {1, "other_g"}, {std::string(name) == "once" ? 3u : 4u, caller}}))
            << name << tier;
        first[name] = frames;
      } else {
        EXPECT_EQ(frames, first[name]) << name << tier;
      }
    }
  }
}

// A function its image calls directly takes its parameters and gives its
// results in registers, its other callers going through its body, which
// moves them to and from the frame. Fourteen parameters of every kind
// (more than the registers; a v128 takes two), six results, passed
// between it and a caller in its image and in another, itself (its
// recursion), the engine, a table and a tail call, NaN bits as made or
// canonical; the callee calls the host and an interpreted function with
// its parameters, traps deep in its recursion and below it in the
// interpreter: results, backtraces, memory and fuel at every amount are
// the interpreter's, with the function in its callers' image and apart.
// Without the tail call, the table's call enters the callee's form for
// indirect calls (its parameters in registers and, past them, on the
// machine's stack).
TEST(Native, ValuesPassedInRegistersAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  // The arguments of a call of $many from `n` and `x`: $c = n - 3, which it
  // divides by and recurses on while at least 40 (by 40 a step).
  const std::string args = R"((i32.add (local.get $n) (i32.const 1000)) (i64.const -5) (f32.const 1.5)
      (f64.reinterpret_i64 (i64.const 0x7FF4000000000001)) (v128.const i32x4 1 2 3 4) (local.get $x)
      (ref.func $many) (i32.sub (local.get $n) (i32.const 3)) (i64.extend_i32_s (local.get $n))
      (f32.reinterpret_i32 (i32.const 0x7FA00001)) (f64.reinterpret_i64 (i64.const 0xFFF4000000000002))
      (v128.const i64x2 -1 0x123456789) (i32.mul (local.get $n) (i32.const 5)) (i64.const 0x100000001))";
  // A caller keeping the results in memory and summing what remains.
  auto caller = [&](const char* name, const std::string& call) {
    return std::string("(func (export \"") + name + R"(") (param $n i32) (param $x externref) (result i64)
        (local $r1 f64) (local $r2 v128)
        (local $r3 i32) (local $r4 f32) (local $r5 externref)
      )" + call + R"(
      (local.set $r5) (local.set $r4) (local.set $r3) (local.set $r2) (local.set $r1)
      (v128.store (i32.const 0) (local.get $r2))
      (f64.store (i32.const 16) (local.get $r1))
      (f32.store (i32.const 24) (local.get $r4))
      (i32.store (i32.const 28) (local.get $r3))
      (i64.add (i64.extend_i32_u (ref.is_null (local.get $r5)))))
)";
  };
  auto module = [&](bool apart, bool tail) {
    return R"((module
    (import "host" "f" (func $host (param i32) (result i32)))
    (type $t (func (param i32 i64 f32 f64 v128 externref funcref i32 i64 f32 f64 v128 i32 i64)
                   (result i64 f64 v128 i32 f32 externref)))
    (memory (export "memory") 1)
    (global $g (export "g") (mut i64) (i64.const 0))
    (table 1 funcref)
    (elem (i32.const 0) $many)
    ;; 1: left to the interpreter; traps when its first is 1100
    (func $interp (param i32 i64 f64 v128) (result i32)
      (if (i32.eq (local.get 0) (i32.const 1100)) (then unreachable))
      (i32.add (i32.xor (local.get 0) (i32.wrap_i64 (local.get 1)))
               (i32.add (i32.wrap_i64 (i64.reinterpret_f64 (local.get 2))) (i32x4.extract_lane 2 (local.get 3)))))
    (func (export "back") (param i32) (result i32) (i32.add (local.get 0) (i32.const 5)))
    ;; 3
    (func $many (export "many") (type $t) (local $k i32)
)" + (apart ? bulk_never_run("i32", 14, 3, 7) + bulk_never_run("i32", 14, 5, 0) : std::string()) +
           R"((i32.store (i32.const 40) (local.get 12))
      (global.set $g (i64.add (global.get $g) (local.get 13)))
      (i32.store (i32.const 44) (call $host (i32.and (local.get 12) (i32.const 1))))
      (i32.store (i32.const 48) (call $interp (local.get 0) (local.get 1) (local.get 10) (local.get 4)))
      (if (i32.ge_u (local.get 7) (i32.const 40))
        (then (return (call $many (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (local.get 5)
                                  (local.get 6) (i32.sub (local.get 7) (i32.const 40)) (local.get 8) (local.get 9)
                                  (local.get 10) (local.get 11) (local.get 12) (local.get 13)))))
      (i64.add (i64.extend_i32_u (i32.div_u (local.get 0) (local.get 7))) (i64.mul (local.get 1) (local.get 8)))
      (local.get 10)
      (i64x2.add (local.get 4) (local.get 11))
      (i32.add (ref.is_null (local.get 6)) (i32.mul (local.get 12) (i32.const 3)))
      (f32.add (local.get 2) (local.get 9))
      (local.get 5))
)" + caller("direct", "(call $many " + args + ")") +
           caller("indirect", "(call_indirect (type $t) " + args + " (i32.const 0))") +
           (tail ? R"((func (export "tail") (param $n i32) (param $x externref) (result i64 f64 v128 i32 f32 externref)
      (return_call $many )" + args + R"()))"
                 : std::string()) +
           "\n  )";
  };
  const wasm::V128Bytes v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto direct = [&](int32_t c) {
    return std::vector<Value>{Value::from_i32(77), Value::from_i64(-9), Value::from_f32(std::bit_cast<float>(0xFFA00001u)),
                              Value::from_f64(2.5), Value::from_v128(v), Value::externref(3), Value::null(wasm::ValType::funcref),
                              Value::from_i32(c), Value::from_i64(1ll << 40), Value::from_f32(-0.0f),
                              Value::from_f64(std::bit_cast<double>(0x7FF8000000000003ull)), Value::from_v128(v),
                              Value::from_i32(4), Value::from_i64(-1)};
  };
  for (auto [apart, tail] : {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
    const auto bytes = wat(module(apart, tail), {"--enable-tail-call"});
    for (bool canon : {true, false}) {
      const std::string note = std::string(apart ? " (apart" : " (together") + (tail ? "" : ", no tail call") +
                               (canon ? ")" : ", NaNs as made)");
      wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
      config.canonicalize_nans = canon;
      Tier interp(wasm::Tiering::interpreter_only, bytes, config);
      Tier native(wasm::Tiering::compile_all, bytes, config, "1");
      ASSERT_TRUE(interp.instance && native.instance);
      ASSERT_EQ(native.module->native_functions(), native.module->data().codes.size() - 1);
      ASSERT_EQ(compiled_grouping(*native.module, config).groups.size(), apart ? 2u : 1u);
      ASSERT_EQ(native.instance->func("many")->raw()->native_indirect != 0, !tail) << note;
      const Case cases[] = {
          {"direct", {Value::from_i32(20), Value::externref(9)}},
          {"direct", {Value::from_i32(3), Value::externref(9)}},    // the callee divides by zero
          {"direct", {Value::from_i32(123), Value::externref(9)}},  // does, three calls of its own deep
          {"direct", {Value::from_i32(130), Value::externref(9)}},  // returns from there, the host calling back in
          {"direct", {Value::from_i32(100), Value::externref(9)}},  // the interpreted function it calls traps
          {"indirect", {Value::from_i32(130), Value::externref(9)}},
          {"indirect", {Value::from_i32(3), Value::externref(9)}},
          {"tail", {Value::from_i32(130), Value::externref(9)}},
          {"tail", {Value::from_i32(123), Value::externref(9)}},
          {"many", direct(85)},
          {"many", direct(0)},
      };
      for (const Case& c : cases)
        if (tail || std::string_view(c.name) != "tail") expect_same_at_every_fuel(interp, native, c, note);
    }
  }
}

// Calls through a table of callees of every shape in a module without
// tail calls, where each enters its callee's form for indirect calls:
// none to six parameters of every number type (past the registers, and a
// v128 as two), none to three results, a callee its
// image also calls directly and ones only a table reaches, a recursion
// through the table that traps deep down, a trap in a callee, NaNs as
// made or canonical: results, backtraces, memory and fuel at every amount
// are the interpreter's.
TEST(Native, IndirectCallsOfEveryShapeAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (memory (export "memory") 1)
    (global $g (export "g") (mut i64) (i64.const 0))
    (type $none (func))
    (type $unary (func (param i32) (result i32)))
    (type $mix (func (param i64 f32 f64 i32) (result f64)))
    (type $wide (func (param i32 i64 v128 f32 f64 i32) (result i32 i64)))
    (type $vec (func (param v128 v128) (result v128)))
    (type $three (func (param f32 f64 i64) (result f32 f64 i64)))
    (table 6 6 funcref)
    (elem (i32.const 0) $bump $fact $mix $wide $vec $three)
    (func $bump (type $none) (global.set $g (i64.add (global.get $g) (i64.const 1))))
    ;; n! through the table, trapping at 13 on its way down
    (func $fact (type $unary)
      (if (result i32) (i32.le_u (local.get 0) (i32.const 1))
        (then (i32.const 1))
        (else
          (if (i32.eq (local.get 0) (i32.const 13)) (then unreachable))
          (i32.mul (local.get 0) (call_indirect (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 1))))))
    (func $mix (type $mix)
      (f64.add (f64.convert_i64_s (local.get 0))
               (f64.mul (f64.promote_f32 (local.get 1)) (f64.add (local.get 2) (f64.convert_i32_s (local.get 3))))))
    ;; divides by its last
    (func $wide (type $wide)
      (i32.add (i32.div_u (local.get 0) (local.get 5)) (i32x4.extract_lane 3 (local.get 2)))
      (i64.add (local.get 1) (i64.trunc_sat_f64_s (f64.add (local.get 4) (f64.promote_f32 (local.get 3))))))
    (func $vec (type $vec) (f32x4.add (local.get 0) (local.get 1)))
    (func $three (type $three)
      (f32.sqrt (local.get 0)) (f64.neg (local.get 1)) (i64.rotl (local.get 2) (i64.const 7)))
    ;; each callee through the table (n turns of $bump), $mix directly too
    (func (export "run") (param $n i32) (param $x f32) (param $d i32) (result i64)
      (local $i i32) (local $a i32) (local $b i64) (local $f f32) (local $y f64)
      (block $done (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (call_indirect (type $none) (i32.const 0))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
      (i32.store (i32.const 0) (call_indirect (type $unary) (local.get $n) (i32.const 1)))
      (f64.store (i32.const 8)
        (call_indirect (type $mix) (i64.const -7) (local.get $x) (f64.const 0.25) (local.get $n) (i32.const 2)))
      (f64.store (i32.const 16) (call $mix (i64.const 3) (local.get $x) (f64.const -1) (local.get $d)))
      (call_indirect (type $wide) (i32.add (local.get $n) (i32.const 100)) (i64.const 0x100000000)
        (v128.const i32x4 1 2 3 4) (local.get $x) (f64.const 2.5) (local.get $d) (i32.const 3))
      (local.set $b) (local.set $a)
      (v128.store (i32.const 32)
        (call_indirect (type $vec) (v128.const f32x4 1 2 3 4) (f32x4.splat (local.get $x)) (i32.const 4)))
      (call_indirect (type $three) (local.get $x) (f64.const 9) (i64.extend_i32_u (local.get $n)) (i32.const 5))
      (local.set $b (i64.xor (local.get $b)))
      (local.set $y) (local.set $f)
      (f32.store (i32.const 48) (local.get $f))
      (f64.store (i32.const 56) (local.get $y))
      (i64.add (local.get $b) (i64.extend_i32_u (local.get $a))))
  ))");
  const float nan = std::bit_cast<float>(0x7FA00001u);
  const Case cases[] = {
      {"run", {Value::from_i32(5), Value::from_f32(1.5f), Value::from_i32(2)}},
      {"run", {Value::from_i32(0), Value::from_f32(-0.0f), Value::from_i32(7)}},
      {"run", {Value::from_i32(6), Value::from_f32(nan), Value::from_i32(1)}},
      {"run", {Value::from_i32(13), Value::from_f32(2.0f), Value::from_i32(1)}},  // $fact traps
      {"run", {Value::from_i32(20), Value::from_f32(2.0f), Value::from_i32(1)}},  // seven calls deep
      {"run", {Value::from_i32(4), Value::from_f32(2.0f), Value::from_i32(0)}},   // $wide divides by zero
  };
  for (bool canon : {true, false}) {
    wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
    config.canonicalize_nans = canon;
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    Tier native(wasm::Tiering::compile_all, bytes, config);
    ASSERT_TRUE(interp.instance && native.instance);
    ASSERT_EQ(native.module->native_functions(), native.module->data().codes.size());
    const wasm::detail::InstanceData& inst = *native.instance->func("run")->raw()->instance;
    for (uint32_t f = 0; f < 6; ++f) ASSERT_NE(inst.funcs[f]->native_indirect, 0u) << f;
    for (const Case& c : cases) expect_same_at_every_fuel(interp, native, c, canon ? "" : " (NaNs as made)");
  }
}

// A table two instances share, each putting its own functions in it (by
// its element segment, and by table.copy and table.set as it runs), the
// host's too: a call through it finds a function of its own instance
// (its form for indirect calls), of the other or the host's (through the
// engine), chains of such calls cross back and forth between the two and
// trap deep down, with the interpreter's results, backtraces and fuel at
// every amount.
TEST(Native, IndirectCallsThroughATableTwoInstancesShare) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "env" "table" (table $t 12 funcref))
    (import "env" "base" (global $base i32))
    (import "env" "id" (global $id i32))
    (import "env" "host" (func $host (param i32) (result i32)))
    (type $unary (func (param i32) (result i32)))
    (type $pair (func (param i32 i32) (result i32)))
    (elem (table $t) (global.get $base) func $get $deep $pair $host)
    (elem declare func $get)
    ;; which instance ran it, and 100 / x: a trap at 0
    (func $get (type $unary)
      (i32.add (i32.mul (global.get $id) (i32.const 1000)) (i32.div_u (i32.const 100) (local.get 0))))
    ;; through element x % 8 with x / 8: a path through the table in octal
    (func $deep (type $unary)
      (i32.add (i32.const 1)
        (call_indirect $t (type $unary) (i32.shr_u (local.get 0) (i32.const 3)) (i32.and (local.get 0) (i32.const 7)))))
    (func $pair (type $pair) (local.get 0))
    ;; element `to` made element `from` (or this instance's $get, for
    ;; from -1), then n calls through `at` with x, summed
    (func (export "run") (param $to i32) (param $from i32) (param $at i32) (param $x i32) (param $n i32) (result i32)
      (local $acc i32)
      (if (i32.ge_s (local.get $from) (i32.const 0))
        (then (table.copy $t $t (local.get $to) (local.get $from) (i32.const 1)))
        (else (table.set $t (local.get $to) (ref.func $get))))
      (block $done (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (i32.add (local.get $acc) (call_indirect $t (type $unary) (local.get $x) (local.get $at))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
      (local.get $acc))
  ))");
  // The first instance's elements at 0-3, the second's at 4-7: $get,
  // $deep, $pair (another type) and the host's; 8 and 9 set as they run,
  // 10 and 11 null.
  struct Shared {
    wasm::Store store;
    std::optional<wasm::Instance> first, second;
    Shared(const wasm::Engine& engine, const wasm::Module& module) : store(engine) {
      auto table = wasm::Table::create(store, wasm::TableType{wasm::ValType::funcref, {12, 12}},
                                       Value::null(wasm::ValType::funcref));
      EXPECT_TRUE(table);
      if (!table) return;
      auto host = wasm::Func::host(store, {{wasm::ValType::i32}, {wasm::ValType::i32}},
                                   [](wasm::Caller&, std::span<const Value> args, std::span<Value> out)
                                       -> std::optional<wasm::Trap> {
                                     out[0] = Value::from_i32(args[0].i32 + 5000);
                                     return std::nullopt;
                                   });
      for (int32_t k = 0; k < 2; ++k) {
        wasm::Imports imports;
        imports.define("env", "table", *table);
        imports.define("env", "base", wasm::Global::create(store, {wasm::ValType::i32, false}, Value::from_i32(4 * k)));
        imports.define("env", "id", wasm::Global::create(store, {wasm::ValType::i32, false}, Value::from_i32(k + 1)));
        imports.define("env", "host", host);
        auto i = wasm::Instance::create(store, module, imports);
        EXPECT_TRUE(i) << i.error().message;
        if (!i) return;
        (k == 0 ? first : second) = *i;
      }
    }
    Outcome call(bool on_second, const std::vector<Value>& args, uint64_t fuel) {
      Outcome o;
      EXPECT_TRUE(store.set_fuel(fuel));
      store.set_epoch_deadline(1'000'000);
      take_call(o, (on_second ? *second : *first).func("run")->call(store, std::span<const Value>(args)));
      o.fuel = store.fuel();
      return o;
    }
  };
  struct Call {
    bool on_second;
    int32_t to, from, at, x, n;
  };
  const Call calls[] = {
      {false, 8, -1, 0, 7, 3},        // its own $get
      {false, 8, -1, 4, 7, 3},        // the other's
      {true, 8, -1, 8, 7, 2},         // its own, set in the table by itself
      {false, 9, -1, 9, 7, 2},        // then the first's at 8 and 9 each
      {true, 8, 9, 8, 7, 2},          // the first's, copied by the second
      {false, 8, 3, 8, 7, 2},         // the host's, copied
      {false, 8, -1, 1, 0145, 2},     // $deep: its own, the other's, the other's $get
      {true, 8, -1, 5, 0141, 1},      // its own $deep, the other's, its own $get
      {true, 8, -1, 5, 0015, 1},      // its own, the other's, then the first's $get with 0: a trap
      {false, 8, -1, 1, 01, 1},       // $deep calling itself to the trap
      {false, 8, -1, 1, 02, 1},       // $deep reaching $pair: another type
      {true, 8, -1, 5, 013, 1},       // $deep reaching the host's
      {false, 8, -1, 10, 7, 1},       // null
      {false, 8, -1, 12, 7, 1},       // past the end
  };
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  wasm::Engine interp_engine(config);
  auto interp_module = wasm::Module::compile(interp_engine, bytes);
  ASSERT_TRUE(interp_module) << interp_module.error().message;
  wasm::Engine native_engine([&] { wasm::Config c = config; c.tiering = wasm::Tiering::compile_all; return c; }());
  auto native_module = wasm::Module::compile(native_engine, bytes);
  ASSERT_TRUE(native_module) << native_module.error().message;
  ASSERT_EQ(native_module->native_functions(), 4u);
  Shared interp(interp_engine, *interp_module), native(native_engine, *native_module);
  ASSERT_TRUE(interp.second && native.second);
  ASSERT_NE(native.first->func("run")->raw()->instance->funcs[1]->native_indirect, 0u);
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string("run(") + std::to_string(c.to) + ", " + std::to_string(c.from) + ", " +
                 std::to_string(c.at) + ", " + std::to_string(c.x) + ", " + std::to_string(c.n) + ") on the " +
                 (c.on_second ? "second" : "first"));
    const std::vector<Value> args{Value::from_i32(c.to), Value::from_i32(c.from), Value::from_i32(c.at),
                                  Value::from_i32(c.x), Value::from_i32(c.n)};
    const uint64_t ample = 100'000'000;
    const Outcome expected = interp.call(c.on_second, args, ample);
    ASSERT_EQ(native.call(c.on_second, args, ample), expected) << describe(expected);
    const uint64_t used = ample - expected.fuel;
    for (uint64_t fuel = 0; fuel <= used; ++fuel) {
      const Outcome e = interp.call(c.on_second, args, fuel);
      const Outcome g = native.call(c.on_second, args, fuel);
      ASSERT_EQ(g, e) << "with fuel " << fuel << "\n interpreter: " << describe(e) << "\n native: " << describe(g);
    }
  }
}

// Waits (a generous while: a loaded machine compiles slowly) until the
// module has `n` functions compiled.
bool compiled_soon(const wasm::Module& module, size_t n) {
  for (int i = 0; i < 6000 && module.native_functions() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return module.native_functions() == n;
}

// A tiered engine runs each function in the interpreter until its calls
// and loop back-edges reach the threshold; the function is then compiled
// on the "wasm-jit" thread, and its next call runs compiled with the same
// result and the same fuel. A function that only loops gets hot by its
// back-edges; one the compiler does not take (here the helper is told to
// leave it out) stays interpreted.
TEST(Native, TieredFunctionCompilesInTheBackgroundOnceHot) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  RefuseHook refuse("2");
  wasm::Config config = plugin_config(wasm::Tiering::tiered);
  config.tier_up_count = 50;
  wasm::Engine engine(config);
  auto module = wasm::Module::compile(engine, wat(R"((module
    (func $fib (export "fib") (param i32) (result i32)
      (if (result i32) (i32.lt_u (local.get 0) (i32.const 2))
        (then (local.get 0))
        (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)))
                       (call $fib (i32.sub (local.get 0) (i32.const 2)))))))
    (func $spin (export "spin") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (local.get 0)))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (local.get 1))
    (func $tail (export "tail") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
        (else (call $tail (i32.sub (local.get 0) (i32.const 1))))))))",
                                                 {"--enable-tail-call"}));
  ASSERT_TRUE(module);
  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *module, {});
  ASSERT_TRUE(instance);
  auto run = [&](const char* name, int32_t arg) {
    EXPECT_TRUE(store.set_fuel(1'000'000));
    store.set_epoch_deadline(1000);
    auto r = instance->func(name)->call(store, {Value::from_i32(arg)});
    EXPECT_TRUE(r) << name;
    return std::pair{r ? (*r)[0].i32 : -1, 1'000'000 - store.fuel()};
  };
  auto fib = *instance->func("fib");

  // Below the threshold nothing is asked for.
  EXPECT_EQ(run("fib", 5).first, 5);  // 15 calls
  EXPECT_EQ(run("spin", 10).first, 55);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(module->native_functions(), 0u);

  const auto interpreted = run("fib", 15);
  EXPECT_EQ(interpreted.first, 610);
  ASSERT_TRUE(compiled_soon(*module, 1));
  EXPECT_TRUE(testkit::has_thread_named("wasm-jit"));
  const auto native = run("fib", 15);
  EXPECT_EQ(fib.raw()->entry->op, wasm::detail::op_Native);
  EXPECT_EQ(native, interpreted);  // the same work costs the same in both tiers

  EXPECT_EQ(run("spin", 100).first, 5050);  // one call, 100 back-edges
  ASSERT_TRUE(compiled_soon(*module, 2));
  EXPECT_EQ(run("spin", 100).first, 5050);
  EXPECT_EQ(instance->func("spin")->raw()->entry->op, wasm::detail::op_Native);

  EXPECT_EQ(run("tail", 100).first, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run("tail", 100).first, 0);
  EXPECT_NE(instance->func("tail")->raw()->entry->op, wasm::detail::op_Native);

  // A new instance of the module starts with what is compiled.
  wasm::Store other(engine);
  auto again = wasm::Instance::create(other, *module, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->func("fib")->raw()->entry->op, wasm::detail::op_Native);
}

// Hot means counted up quickly: calls spread over more than a second start
// the count over and compile nothing (so guests that idle never load the
// code generator); the same calls made at once do.
TEST(Native, CallsSpreadOverTimeAreNotHot) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  wasm::Config config = plugin_config(wasm::Tiering::tiered);
  config.tier_up_count = 3;
  wasm::Engine engine(config);
  auto module = wasm::Module::compile(engine, wat(R"((module
    (func (export "f") (param i32) (result i32) (i32.mul (local.get 0) (i32.const 3)))))"));
  ASSERT_TRUE(module);
  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *module, {});
  ASSERT_TRUE(instance);
  auto f = *instance->func("f");
  auto calls = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(store.set_fuel(1000));
      store.set_epoch_deadline(1000);
      auto r = f.call(store, {Value::from_i32(i)});
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)[0].i32, 3 * i);
    }
  };
  calls(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  calls(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(module->native_functions(), 0u);
  calls(3);
  EXPECT_TRUE(compiled_soon(*module, 1));
}

// A tiered module loaded from its serialised form tiers up like one just
// compiled; an engine compiling everything compiles a loaded module too.
TEST(Native, LoadedModulesTierUpToo) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (func $fib (export "fib") (param i32) (result i32)
      (if (result i32) (i32.lt_u (local.get 0) (i32.const 2))
        (then (local.get 0))
        (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)))
                       (call $fib (i32.sub (local.get 0) (i32.const 2)))))))))");
  for (wasm::Tiering tiering : {wasm::Tiering::tiered, wasm::Tiering::compile_all}) {
    wasm::Config config = plugin_config(tiering);
    config.tier_up_count = 10;
    wasm::Engine engine(config);
    auto compiled = wasm::Module::compile(engine, bytes);
    ASSERT_TRUE(compiled);
    auto module = wasm::Module::deserialize(engine, compiled->serialize());
    ASSERT_TRUE(module) << module.error().message;
    wasm::Store store(engine);
    auto instance = wasm::Instance::create(store, *module, {});
    ASSERT_TRUE(instance);
    ASSERT_TRUE(store.set_fuel(1'000'000));
    store.set_epoch_deadline(1000);
    auto r = instance->func("fib")->call(store, {Value::from_i32(12)});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].i32, 144);
    EXPECT_TRUE(compiled_soon(*module, 1)) << static_cast<int>(tiering);
  }
}

// A module compiled whole is saved with its machine code, which a load on
// this machine links instead of compiling again; an engine that does not
// compile loads the same bytes and ignores the code.
TEST(Native, SavedModulesCarryTheirMachineCode) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(corpus, {"--enable-tail-call"});
  Tier native(wasm::Tiering::compile_all, bytes, plugin_config(wasm::Tiering::compile_all), corpus_interpreted);
  Tier interp(wasm::Tiering::interpreter_only, bytes, plugin_config(wasm::Tiering::interpreter_only));
  const std::vector<uint8_t> saved = native.module->serialize();
  EXPECT_GT(saved.size(), interp.module->serialize().size() + 1000);
  ASSERT_EQ(native.module->data().native->images.size(), 1u);

  auto loaded = wasm::Module::deserialize(native.engine, saved);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->native_functions(), native.module->native_functions());
  ASSERT_EQ(loaded->data().native->images.size(), 1u);
  EXPECT_EQ(loaded->data().native->images[0].object, native.module->data().native->images[0].object);
  EXPECT_EQ(loaded->serialize(), saved);
  auto plain = wasm::Module::deserialize(interp.engine, saved);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->native_functions(), 0u);

  native.module = *loaded;
  interp.module = *plain;
  for (const Case& c : cases()) {
    Outcome expected = interp.call(c.name, c.args, 100'000'000);
    Outcome got = native.call(c.name, c.args, 100'000'000);
    EXPECT_EQ(got, expected) << c.name << "\n interpreter: " << describe(expected) << "\n native: " << describe(got);
  }
}

// Machine code saved by another code generator version or for a machine
// with other features is never linked: the load compiles the module again
// (its code then carries this machine's key) and runs as the interpreter
// does.
TEST(Native, SavedMachineCodeOfAnotherMakerIsCompiledAgain) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(corpus, {"--enable-tail-call"});
  Tier native(wasm::Tiering::compile_all, bytes, plugin_config(wasm::Tiering::compile_all), corpus_interpreted);
  Tier interp(wasm::Tiering::interpreter_only, bytes, plugin_config(wasm::Tiering::interpreter_only));
  const std::string key = native.module->data().native->images.at(0).key;
  const std::vector<uint8_t> saved = native.module->serialize();
  const auto at = std::search(saved.begin(), saved.end(), key.begin(), key.end());
  ASSERT_NE(at, saved.end());
  ASSERT_TRUE(key.starts_with("llvm 19.")) << key;
  const size_t features = key.rfind(';');
  ASSERT_NE(features, std::string::npos);
  ASSERT_LT(features + 2, key.size()) << "no CPU features in " << key;
  struct Change {
    const char* what;
    size_t offset;  // in the key
    char to;
  };
  const Change changes[] = {
      {"another code generator version", 6, '8'},  // llvm 18.x
      {"other CPU features", features + 2, '~'},    // the first feature renamed
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> other = saved;
    other[static_cast<size_t>(at - saved.begin()) + c.offset] = static_cast<uint8_t>(c.to);
    std::string other_key = key;
    other_key[c.offset] = c.to;
    // Sealed: the caller vouches for the bytes, so the altered key is read
    // as saved rather than refused as damage.
    auto loaded = wasm::Module::deserialize_sealed(native.engine, other);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_NE(loaded->data().native, nullptr);
    EXPECT_EQ(loaded->native_functions(), native.module->native_functions());
    ASSERT_EQ(loaded->data().native->images.size(), 1u);
    EXPECT_EQ(loaded->data().native->images[0].key, key);
    EXPECT_NE(loaded->data().native->images[0].key, other_key);
    native.module = *loaded;
    for (const Case& k : cases()) {
      Outcome expected = interp.call(k.name, k.args, 100'000'000);
      Outcome got = native.call(k.name, k.args, 100'000'000);
      EXPECT_EQ(got, expected) << k.name << "\n interpreter: " << describe(expected) << "\n native: " << describe(got);
    }
  }
}

// A file saved before modules carried several images holds one image as
// its key, flags and object, with no count of images before them. Such a
// file is refused, whether its fingerprint names the format it was
// written in or (written wrongly) the current one: its flags are never
// read as a count of images, nor its object as flags. Its loader then
// compiles the module again.
TEST(Native, SavedModulesOfTheSingleImageFormatAreRefused) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(corpus, {"--enable-tail-call"});
  Tier native(wasm::Tiering::compile_all, bytes, plugin_config(wasm::Tiering::compile_all), corpus_interpreted);
  const std::vector<uint8_t> saved = native.module->serialize();
  ASSERT_EQ(native.module->data().native->images.size(), 1u);
  const std::string key = native.module->data().native->images[0].key;
  // The saved form's parts: its magic, fingerprint and body.
  uint64_t fingerprint_size = 0;
  std::memcpy(&fingerprint_size, saved.data() + 8, 8);
  const auto fingerprint_at = saved.begin() + 16;
  const std::string fingerprint(fingerprint_at, fingerprint_at + static_cast<std::ptrdiff_t>(fingerprint_size));
  const auto body_at = fingerprint_at + static_cast<std::ptrdiff_t>(fingerprint_size) + 8;
  const std::vector<uint8_t> body(body_at, saved.end() - 8);
  auto framed = [&](const std::string& fp, const std::vector<uint8_t>& part) {
    std::vector<uint8_t> out(saved.begin(), saved.begin() + 8);
    auto put64 = [&](uint64_t v) {
      uint8_t b[8];
      std::memcpy(b, &v, 8);
      out.insert(out.end(), b, b + 8);
    };
    put64(fp.size());
    out.insert(out.end(), fp.begin(), fp.end());
    put64(part.size());
    out.insert(out.end(), part.begin(), part.end());
    put64(0);  // no digest: loaded sealed
    return out;
  };
  // The format before this one, by the number the fingerprint starts with.
  constexpr std::string_view prefix = "tolvane-wasm format ";
  ASSERT_TRUE(fingerprint.starts_with(prefix)) << fingerprint;
  size_t digits = 0;
  const int format = std::stoi(fingerprint.substr(prefix.size()), &digits);
  const std::string older_fingerprint =
      std::string(prefix) + std::to_string(format - 1) + fingerprint.substr(prefix.size() + digits);
  ASSERT_TRUE(wasm::Module::deserialize_sealed(native.engine, framed(fingerprint, body)));
  // The single-image layout: the count of images after the key taken out.
  std::vector<uint8_t> single = body;
  const auto at = std::search(single.begin(), single.end(), key.begin(), key.end());
  ASSERT_NE(at, single.end());
  const auto count_at = at + static_cast<std::ptrdiff_t>(key.size());
  ASSERT_EQ(*count_at, 1u);
  single.erase(count_at);
  const std::vector<uint8_t> older = framed(older_fingerprint, single), current = framed(fingerprint, single);
  for (const auto* file : {&older, &current}) {
    SCOPED_TRACE(file == &older ? "named as the older format" : "named as the current format");
    // Sealed: the digest is not what refuses it.
    auto loaded = wasm::Module::deserialize_sealed(native.engine, *file);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find(file == &older ? "other settings" : "malformed"), std::string::npos)
        << loaded.error().message;
  }
}

// ---- exceptions and tail calls

// Guests that throw and catch (in the same function, across calls direct
// and through the table, legacy handlers with rethrow and delegate,
// payloads of every kind), throw past the host (which stops an
// exception as a trap), keep an exception while many others come and go,
// and make tail calls through the table (to compiled code, to the host,
// trapping, a deep chain, one a direct tail call hands on to its caller)
// and to the host directly.
const char* exceptions_corpus = R"((module
  (import "host" "f" (func $host (param i32) (result i32)))
  (memory (export "memory") 1)
  (global $g (export "g") (mut i64) (i64.const 0))
  (tag $e (param i32))
  (tag $big (param i32 i64 f64 v128 externref funcref))
  (type $unary (func (param i32) (result i32)))
  (type $binary (func (param i32 i32) (result i32)))
  (table $t 7 funcref)
  (elem (table $t) (i32.const 0) func $thrower $double $host $down $hop $pair)
  (table $tailing 1 funcref)
  (elem (table $tailing) (i32.const 0) func $tail_host)
  (func $thrower (param i32) (result i32)
    (i32.store (i32.const 16) (local.get 0))
    (if (i32.and (local.get 0) (i32.const 1)) (then (throw $e (local.get 0))))
    (i32.mul (local.get 0) (i32.const 2)))
  (func $double (param i32) (result i32) (i32.shl (local.get 0) (i32.const 1)))
  (func (export "catch") (param i32) (result i32)
    (try (result i32)
      (do (call $thrower (local.get 0)))
      (catch $e (i32.add (i32.const 1000)))))
  (func (export "indirect") (param i32 i32) (result i32)
    (try (result i32)
      (do
        (try (result i32)
          (do (call_indirect $t (type $unary) (local.get 1) (local.get 0)))
          (catch_all
            (global.set $g (i64.add (global.get $g) (i64.const 1)))
            (rethrow 0))))
      (catch $e (i32.sub (i32.const 0) (i32.const 0)) (i32.sub))))
  (func (export "big") (param i32) (result i32 i64 f64 i32) (local $func i32)
    (try (result i32 i64 f64 i32)
      (do
        (throw $big (local.get 0) (i64.extend_i32_s (local.get 0)) (f64.convert_i32_s (local.get 0))
                    (i32x4.splat (local.get 0)) (ref.null extern) (ref.func $double)))
      (catch $big
        (local.set $func (ref.is_null))
        (drop)
        (i32.add (i32x4.extract_lane 3) (local.get $func)))))
  (func (export "uncaught") (param i32) (result i32) (i32.add (call $thrower (local.get 0)) (i32.const 1)))
  (func (export "legacy") (param i32) (result i32) (local i32)
    (try (result i32)
      (do
        (try (result i32)
          (do
            (try (result i32)
              (do (call $thrower (local.get 0)))
              (delegate 0)))
          (catch $e
            (local.set 1)
            (if (i32.gt_u (local.get 1) (i32.const 10)) (then (rethrow 1)))
            (i32.add (local.get 1) (i32.const 1)))))
      (catch_all (i32.const -5))))
  (func $back (export "back") (param i32) (result i32)
    (if (i32.eqz (local.get 0)) (then (throw $e (i32.const 42))))
    (call $host (local.get 0)))
  (func (export "via_host") (param i32) (result i32)
    (try (result i32)
      (do (call $host (local.get 0)))
      (catch_all (i32.const -1))))
  (func (export "tail") (param i32 i32) (result i32)
    (return_call_indirect $t (type $unary) (local.get 1) (local.get 0)))
  (func $down (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 77))
      (else (return_call_indirect $t (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 4)))))
  (func $hop (param i32) (result i32)
    (return_call_indirect $t (type $unary) (local.get 0) (i32.const 3)))
  (func (export "deep") (param i32) (result i32) (return_call $down (local.get 0)))
  (func (export "tail_throw") (param i32) (result i32)
    (try (result i32)
      (do (call $tailer (local.get 0)))
      (catch $e (i32.add (i32.const 5000)))))
  (func $tailer (param i32) (result i32)
    (try (result i32)
      (do (return_call_indirect $t (type $unary) (local.get 0) (i32.const 0)))
      (catch_all (i32.const -9))))
  (func $tail_host (export "tail_host") (param i32) (result i32) (return_call $host (local.get 0)))
  (func $churn (param i32)
    (loop $l
      (try (do (throw $e (local.get 0))) (catch $e (drop)))
      (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1))))))
  (func (export "kept") (param i32) (result i32)
    (try (result i32)
      (do
        (try (result i32)
          (do (throw $e (i32.const 321)))
          (catch $e (drop) (call $churn (local.get 0)) (rethrow 0))))
      (catch $e)))
  (func $pair (param i32 i32) (result i32) (i32.add (local.get 0) (local.get 1)))
  (func $nest (export "nest") (param i32) (result i32)
    (try (result i32)
      (do (call $nest (i32.add (local.get 0) (i32.const 1))))
      (catch $e (i32.add (i32.const 1)))))
  (func $pass (param i32) (result i32) (return_call_indirect $t (type $unary) (local.get 0) (i32.const 0)))
  (func $relay (param i32) (result i32) (return_call $pass (local.get 0)))
  (func (export "relayed") (param i32) (result i32) (i32.add (call $relay (local.get 0)) (i32.const 1)))
  (func (export "host_tailed") (param i32) (result i32)
    (i32.add (i32.mul (call $tail_host (local.get 0)) (i32.const 3))
             (call_indirect $tailing (type $unary) (local.get 0) (i32.const 0))))
))";

// Run with these functions left in the interpreter, the same guests throw
// and catch across the tiers both ways: compiled callers and handlers
// around interpreted throwers, chains and a compiled frame keeping an
// exception (1: $thrower, 15: $tailer, 17: $churn), and the
// other way round (3: catch, 4: indirect, 7: legacy, 12: $hop,
// 14: tail_throw, 18: kept).
const char* const interpreted_throwers = "1,15,17";
const char* const interpreted_catchers = "3,4,7,12,14,18";

std::vector<Case> exception_cases() {
  auto i32 = [](int32_t v) { return Value::from_i32(v); };
  return {
      {"catch", {i32(4)}},           {"catch", {i32(5)}},
      {"indirect", {i32(0), i32(3)}},  // caught by catch_all, rethrown, caught by tag
      {"indirect", {i32(1), i32(3)}},  {"indirect", {i32(7), i32(3)}},  {"indirect", {i32(6), i32(3)}},
      {"indirect", {i32(5), i32(3)}},  // the element's type differs
      {"big", {i32(7)}},             {"big", {i32(-3)}},
      {"uncaught", {i32(3)}},        {"uncaught", {i32(2)}},
      {"legacy", {i32(3)}},          {"legacy", {i32(11)}},  {"legacy", {i32(4)}},
      {"via_host", {i32(0)}},        {"via_host", {i32(1)}},  // thrown in the guest the host called: a trap
      {"via_host", {i32(3)}},        {"via_host", {i32(-1)}},
      {"tail", {i32(1), i32(21)}},   {"tail", {i32(0), i32(7)}},  {"tail", {i32(0), i32(8)}},
      {"tail", {i32(2), i32(0)}},    {"tail", {i32(2), i32(1)}},  {"tail", {i32(2), i32(-1)}},
      {"tail", {i32(5), i32(1)}},    {"tail", {i32(6), i32(1)}},  {"tail", {i32(7), i32(1)}},
      {"deep", {i32(100'000)}},
      {"tail_throw", {i32(3)}},      {"tail_throw", {i32(4)}},
      {"tail_host", {i32(0)}},       {"tail_host", {i32(2)}},     {"tail_host", {i32(-1)}},
      {"kept", {i32(10'000)}},  // more than are kept before the unreachable ones are freed
      {"nest", {i32(0)}},  // a handler in every frame of a recursion that overflows the stack budget
      // A tail call handed on through a direct tail call, to the caller of
      // both to make while $thrower is interpreted.
      {"relayed", {i32(4)}},         {"relayed", {i32(3)}},
      // A compiled callee whose tail call the engine made (to the host)
      // returns to a compiled caller, its result in the frame.
      {"host_tailed", {i32(0)}},     {"host_tailed", {i32(-1)}},
  };
}

// Every case gives the interpreter's outcome (results, trap and
// backtrace, fuel, memory) compiled whole, with either set of functions
// left interpreted, and tiered with a low threshold (the functions
// compiled while the cases run), at every fuel amount.
TEST(Native, ExceptionsAndTailCallsAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(exceptions_corpus, {"--enable-tail-call", "--enable-exceptions"});
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier whole(wasm::Tiering::compile_all, bytes, config);
  Tier throwers(wasm::Tiering::compile_all, bytes, config, interpreted_throwers);
  Tier catchers(wasm::Tiering::compile_all, bytes, config, interpreted_catchers);
  wasm::Config low = config;
  low.tier_up_count = 1;
  Tier tiered(wasm::Tiering::tiered, bytes, low);
  ASSERT_TRUE(whole.module && throwers.module && catchers.module && tiered.module);
  EXPECT_EQ(whole.module->native_functions(), whole.module->data().codes.size());
  EXPECT_EQ(throwers.module->native_functions(), whole.module->data().codes.size() - 3);
  EXPECT_EQ(catchers.module->native_functions(), whole.module->data().codes.size() - 6);
  EXPECT_TRUE(throwers.native("catch"));
  EXPECT_FALSE(catchers.native("catch"));
  struct Named {
    const char* name;
    Tier* tier;
  };
  const Named tiers[] = {{"compiled", &whole}, {"throwers interpreted", &throwers},
                         {"catchers interpreted", &catchers}, {"tiered", &tiered}};
  for (const Case& c : exception_cases()) {
    const uint64_t ample = 100'000'000;
    const Outcome expected = interp.call(c.name, c.args, ample);
    const uint64_t used = ample - expected.fuel;
    const uint64_t step = std::max<uint64_t>(1, used / 50);
    for (const Named& t : tiers) {
      SCOPED_TRACE(c.name);
      Outcome got = t.tier->call(c.name, c.args, ample);
      ASSERT_EQ(got, expected) << c.name << " " << t.name << "\n interpreter: " << describe(expected)
                               << "\n native: " << describe(got);
      for (uint64_t fuel = 0; fuel <= used; fuel += step) {
        Outcome e = interp.call(c.name, c.args, fuel);
        Outcome g = t.tier->call(c.name, c.args, fuel);
        ASSERT_EQ(g, e) << c.name << " " << t.name << " with fuel " << fuel << "\n interpreter: " << describe(e)
                        << "\n native: " << describe(g);
      }
    }
  }
  EXPECT_GT(tiered.module->native_functions(), 0u);
}

// A chain of tail calls through the table runs in constant machine stack
// compiled, and across the tiers (every other link interpreted): a
// million links would not fit the machine's stack as calls.
TEST(Native, ADeepTailChainThroughTheTableRunsInConstantStack) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(exceptions_corpus, {"--enable-tail-call", "--enable-exceptions"});
  wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  config.stack_bytes = 4096;
  for (const char* interpreted : {static_cast<const char*>(nullptr), "12"}) {
    Tier t(wasm::Tiering::compile_all, bytes, config, interpreted);
    ASSERT_TRUE(t.native("deep"));
    Outcome o = t.call("deep", {Value::from_i32(1'000'000)}, UINT64_MAX);
    ASSERT_FALSE(o.trap) << describe(o);
    EXPECT_EQ(o.results, std::vector<uint64_t>{77});
  }
}

// Two functions tiered up one after the other are compiled apart, so a
// tail call from one to the other through the table jumps into another
// image's code: the chain between them still runs in constant machine
// stack, and to the interpreter's result.
TEST(Native, ATailChainBetweenFunctionsCompiledApartRunsInConstantStack) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  wasm::Config config = plugin_config(wasm::Tiering::tiered);
  config.tier_up_count = 3;
  config.stack_bytes = 4096;
  wasm::Engine engine(config);
  auto module = wasm::Module::compile(engine, wat(R"((module
    (type $unary (func (param i32) (result i32)))
    (table 2 funcref)
    (elem (i32.const 0) $a $b)
    (func $a (export "a") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 77))
        (else (return_call_indirect (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 1)))))
    (func $b (export "b") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 88))
        (else (return_call_indirect (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 0)))))))",
                                                  {"--enable-tail-call"}));
  ASSERT_TRUE(module) << module.error().message;
  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *module, {});
  ASSERT_TRUE(instance);
  auto call = [&](const char* name, int32_t n) -> std::optional<int32_t> {
    EXPECT_TRUE(store.set_fuel(UINT64_MAX));
    store.set_epoch_deadline(UINT64_MAX);
    auto r = instance->func(name)->call(store, {Value::from_i32(n)});
    if (!r) return std::nullopt;
    return (*r)[0].i32;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call("a", 0), 77);
  ASSERT_TRUE(compiled_soon(*module, 1));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call("b", 0), 88);
  ASSERT_TRUE(compiled_soon(*module, 2));
  EXPECT_EQ(call("a", 1'000'000), 77);
  EXPECT_EQ(call("b", 1'000'001), 77);
  EXPECT_EQ(call("a", 999'999), 88);
}

// Functions tiered up in different batches call each other at their
// bodies through the module's table, whichever was linked first, and a
// callee still interpreted through the engine: results, traps with their
// backtraces, fuel at every amount and the stack budget are the
// interpreter's at each step, for direct and indirect calls.
TEST(Native, CallsBetweenBatchesAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (type $unary (func (param i32) (result i32)))
    (table 4 funcref)
    (elem (i32.const 0) $leaf $rec $ta $tb)
    ;; 0: traps on zero, so the trap's backtrace names its callers
    (func $leaf (export "leaf") (param i32) (result i32)
      (i32.add (i32.div_u (i32.const 1000) (local.get 0)) (local.get 0)))
    ;; 1: calls $leaf directly and through the table, unless negative
    (func $caller (export "caller") (param i32) (result i32)
      (if (result i32) (i32.lt_s (local.get 0) (i32.const 0)) (then (i32.sub (i32.const 0) (local.get 0)))
        (else (i32.add (call $leaf (local.get 0))
                       (call_indirect (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 0))))))
    ;; 2: calls $caller, whose code is older
    (func $top (export "top") (param i32) (result i32)
      (i32.mul (call $caller (local.get 0)) (i32.const 3)))
    ;; 3 and 4: a recursion between two functions, one call direct and
    ;; the other through the table
    (func $rec (export "rec") (param i32) (result i32)
      (if (result i32) (i32.le_s (local.get 0) (i32.const 0)) (then (i32.const 1))
        (else (i32.add (call $rec2 (i32.sub (local.get 0) (i32.const 1))) (i32.const 1)))))
    (func $rec2 (export "rec2") (param i32) (result i32)
      (if (result i32) (i32.le_s (local.get 0) (i32.const 0)) (then (i32.const 2))
        (else (i32.add (call_indirect (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 1))
                       (i32.const 2)))))
    ;; 5 and 6: a chain of tail calls through the table between them,
    ;; which divides by its count at the end
    (func $ta (export "ta") (param i32) (result i32)
      (if (result i32) (i32.le_s (local.get 0) (i32.const 0)) (then (i32.div_u (i32.const 7) (local.get 0)))
        (else (return_call_indirect (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 3)))))
    (func $tb (export "tb") (param i32) (result i32)
      (if (result i32) (i32.le_s (local.get 0) (i32.const 0)) (then (i32.const 8))
        (else (return_call_indirect (type $unary) (i32.sub (local.get 0) (i32.const 1)) (i32.const 2)))))))",
                         {"--enable-tail-call"});
  wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  config.stack_bytes = 4096;
  // High enough that the comparisons below never make a function hot:
  // each function is made hot alone, by calls that reach no other (twice
  // the count: the first only starts the count's window).
  config.tier_up_count = 1000;
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier t(wasm::Tiering::tiered, bytes, config);
  ASSERT_TRUE(t.instance);
  size_t compiled = 0;
  auto heat = [&](const char* name) {
    for (int i = 0; i < 2100; ++i) {
      ASSERT_TRUE(t.store().set_fuel(1'000'000));
      t.store().set_epoch_deadline(1'000'000);
      ASSERT_TRUE(t.instance->func(name)->call(t.store(), {Value::from_i32(-1)})) << name;
    }
    ASSERT_TRUE(compiled_soon(*t.module, ++compiled)) << name;
    t.fresh();  // an instance made now enters what is compiled
  };
  auto same = [&](const char* name, int32_t arg) {
    SCOPED_TRACE(std::string(name) + "(" + std::to_string(arg) + ")");
    const std::vector<Value> args{Value::from_i32(arg)};
    const uint64_t ample = 100'000'000;
    const Outcome expected = interp.call(name, args, ample);
    ASSERT_EQ(t.call(name, args, ample), expected) << describe(expected);
    const uint64_t used = ample - expected.fuel;
    for (uint64_t fuel = 0; fuel <= used; fuel += std::max<uint64_t>(1, used / 50)) {
      const Outcome e = interp.call(name, args, fuel);
      const Outcome g = t.call(name, args, fuel);
      ASSERT_EQ(g, e) << "with fuel " << fuel << "\n interpreter: " << describe(e) << "\n tiered: " << describe(g);
    }
  };
  // $caller compiled, $leaf interpreted: both calls go through the engine.
  heat("caller");
  ASSERT_TRUE(t.native("caller"));
  ASSERT_FALSE(t.native("leaf"));
  for (int32_t arg : {5, 0, 1}) same("caller", arg);
  // $leaf compiled after its caller: the older code calls the newer.
  heat("leaf");
  ASSERT_TRUE(t.native("leaf"));
  for (int32_t arg : {5, 0, 1}) same("caller", arg);
  // $top compiled last calls into older code, two batches deep.
  heat("top");
  for (int32_t arg : {5, 0, 1}) same("top", arg);
  // A recursion crossing tiers at every call, then between batches, runs
  // out of the budget at the interpreter's depth.
  heat("rec");
  ASSERT_FALSE(t.native("rec2"));
  for (int32_t arg : {7, 1'000'000}) same("rec", arg);
  heat("rec2");
  ASSERT_TRUE(t.native("rec2"));
  for (int32_t arg : {7, 1'000'000}) same("rec", arg);
  for (int32_t arg : {8, 1'000'001}) same("rec2", arg);
  // Tail calls between batches jump from body to body, in constant stack.
  heat("ta");
  for (int32_t arg : {5, 6}) same("ta", arg);
  heat("tb");
  for (int32_t arg : {5, 6, 100'001}) same("ta", arg);
}

// A small function called in a loop by three functions that each fill a
// group of a module compiled whole is compiled again into the images of
// the others, which call their copy directly. Trapping in it (divided by
// zero when called from each of the three), running out of fuel in it or
// around it at every amount, in a module compiled whole and in one loaded
// from its saved form, ends as in the interpreter: the same trap, the
// same backtrace through whichever image called it, the same fuel left.
TEST(Native, ACopiedCalleeEndsAsTheInterpreterFromEveryImage) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  std::string text = R"((module
    (func $hub (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get 1) (i32.const 3))))
      (i32.add (i32.div_u (i32.const 1000) (local.get 0)) (local.get 1)))
  )";
  // Each large enough for a group of its own, though its bulk never runs.
  for (int f = 0; f < 3; ++f) {
    text += "(func (param i32) (result i32) (local i32 i32)\n" + bulk_never_run("i32", 1, 3 + f, 0);
    text += "(loop $l\n(local.set 1 (i32.add (local.get 1)\n(call $hub (i32.sub (local.get 0) (i32.add (local.get 2) "
            "(i32.const " + std::to_string(f) + "))))))\n"
            "(br_if $l (i32.lt_u (local.tee 2 (i32.add (local.get 2) (i32.const 1))) (i32.const 3))))\n"
            "(local.get 1))\n";
  }
  text += R"((func (export "run") (param i32) (result i32)
      (i32.add (call 1 (local.get 0)) (i32.add (call 2 (local.get 0)) (call 3 (local.get 0))))))
  )";
  const auto bytes = wat(text);
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  ASSERT_TRUE(interp.instance && native.instance);
  // The groups the module was compiled in: $hub (0) in one, copied to the
  // two others.
  const wasm::detail::ModuleData& data = native.module->data();
  const auto [sizes, calls, groups] = compiled_grouping(*native.module, config);
  const auto copies = wasm::detail::callee_copies(groups, sizes, calls, wasm::detail::group_copies);
  ASSERT_EQ(groups.size(), 3u);
  ASSERT_EQ(std::count(copies.begin(), copies.end(), std::vector<uint32_t>{0}), 2);
  ASSERT_EQ(data.native->images.size(), 3u);
  EXPECT_EQ(native.module->native_functions(), data.codes.size());

  auto same_at_every_fuel = [&](Tier& t, const char* note) {
    for (int32_t arg : {10, 2, 3, 4}) {
      SCOPED_TRACE(std::string(note) + " run(" + std::to_string(arg) + ")");
      const std::vector<Value> args{Value::from_i32(arg)};
      const uint64_t ample = 1'000'000;
      const Outcome expected = interp.call("run", args, ample);
      EXPECT_EQ(expected.trap.has_value(), arg != 10);
      if (arg != 10) {
        EXPECT_EQ(expected.frames.size(), 3u) << describe(expected);
      }
      for (uint64_t fuel = 0; fuel <= ample - expected.fuel; ++fuel) {
        const Outcome e = interp.call("run", args, fuel);
        const Outcome g = t.call("run", args, fuel);
        ASSERT_EQ(g, e) << "with fuel " << fuel << "\n interpreter: " << describe(e) << "\n native: " << describe(g);
      }
      ASSERT_EQ(t.call("run", args, ample), expected);
    }
  };
  same_at_every_fuel(native, "compiled");
  auto loaded = wasm::Module::deserialize(native.engine, native.module->serialize());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->data().native->images.size(), 3u);
  native.module = *loaded;
  same_at_every_fuel(native, "loaded");
}

// Two functions, each large enough for an image of its own in a module
// compiled whole, recurse into each other, so every call crosses images,
// one way and the other; the first also calls a small function the code
// generator left out (2), which the engine runs. Results, traps with
// their backtraces through the crossings (at the bottom, in the function
// left out, past the stack's budget) and the fuel left at every amount
// are the interpreter's: compiled, and loaded from the saved form in an
// engine of its own.
TEST(Native, CallsBetweenImagesGoBothWaysAsInTheInterpreter) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::string text = "(module\n(func $a (export \"a\") (param i32 i32) (result i32) (local i32)\n" + bulk_never_run("i32", 2, 3, 0) +
                           R"((if (result i32) (i32.le_s (local.get 0) (i32.const 0))
        (then (i32.div_u (i32.const 1000) (local.get 1)))
        (else (i32.add (call $b (i32.sub (local.get 0) (i32.const 1)) (local.get 1))
                       (call $c (local.get 0))))))
    (func $b (export "b") (param i32 i32) (result i32) (local i32)
)" + bulk_never_run("i32", 2, 5, 0) + R"((if (result i32) (i32.le_s (local.get 0) (i32.const 0))
        (then (i32.div_u (i32.const 2000) (local.get 1)))
        (else (i32.mul (call $a (i32.sub (local.get 0) (i32.const 1)) (local.get 1)) (i32.const 3)))))
    (func $c (export "c") (param i32) (result i32)
      (i32.div_u (i32.const 77) (i32.sub (local.get 0) (i32.const 5)))))
  )";
  const auto bytes = wat(text);
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config, "2");
  ASSERT_TRUE(interp.instance && native.instance);
  const auto groups = compiled_grouping(*native.module, config).groups;
  ASSERT_EQ(groups.size(), 2u);
  auto group_of = [&](uint32_t f) { return std::ranges::find(groups[0], f) != groups[0].end() ? 0 : 1; };
  ASSERT_NE(group_of(0), group_of(1));
  EXPECT_TRUE(native.native("a"));
  EXPECT_TRUE(native.native("b"));
  EXPECT_FALSE(native.native("c"));

  auto check = [&](Tier& t, const char* note) {
    SCOPED_TRACE(note);
    const wasm::detail::NativeModule& code = *t.module->data().native;
    ASSERT_EQ(code.images.size(), 2u);
    const Case runs[] = {
        {"a", {Value::from_i32(4), Value::from_i32(1)}},          // to the bottom and back
        {"b", {Value::from_i32(9), Value::from_i32(0)}},          // divides by zero at the bottom
        {"a", {Value::from_i32(7), Value::from_i32(1)}},          // the function left out traps on its way back
        {"a", {Value::from_i32(1'000'000), Value::from_i32(1)}},  // past the stack's budget
    };
    for (const Case& c : runs) {
      expect_same_at_every_fuel(interp, t, c, std::string(" ") + note);
      if (testing::Test::HasFailure()) return;
    }
  };
  check(native, "compiled");
  const auto saved = native.module->serialize();
  Tier fresh(wasm::Tiering::compile_all, wat("(module)"), config);
  auto loaded = wasm::Module::deserialize(fresh.engine, saved);
  ASSERT_TRUE(loaded) << loaded.error().message;
  fresh.module = *loaded;
  fresh.fresh();
  EXPECT_FALSE(fresh.native("c"));
  check(fresh, "loaded");
}

// A caller keeping a dozen integers and floats live across calls of
// callees that touch few registers and many: a leaf, a callee calling
// the leaf, a recursive pair, a function of another image (through its
// door) and the leaf or its caller through the table: whatever the code
// keeps in registers across a call, and however little a callee
// touches, every result, trap with its backtrace, fuel amount and byte
// of memory must be the interpreter's.
TEST(Native, ValuesLiveAcrossCallsOfEveryKindOfCallee) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  std::string text = R"((module
    (type $bin (func (param i64 i64) (result i64)))
    (memory (export "memory") 1)
    (table 2 funcref)
    (elem (i32.const 0) $leaf $mid)
    ;; 0: a few instructions; traps on a zero divisor
    (func $leaf (param i64 i64) (result i64)
      (i64.add (i64.div_u (local.get 0) (local.get 1)) (local.get 1)))
    ;; 1: calls the leaf twice, with values of its own live across
    (func $mid (param i64 i64) (result i64) (local i64 i64 i64 i64)
      (local.set 2 (i64.mul (local.get 0) (i64.const 3)))
      (local.set 3 (i64.xor (local.get 1) (i64.const 0x5555)))
      (local.set 4 (i64.rotl (local.get 0) (local.get 1)))
      (local.set 5 (call $leaf (local.get 2) (i64.or (local.get 1) (i64.const 1))))
      (local.set 5 (i64.add (local.get 5) (call $leaf (local.get 3) (i64.or (local.get 4) (i64.const 1)))))
      (i64.add (i64.add (local.get 2) (local.get 3)) (i64.add (local.get 4) (local.get 5))))
    ;; 2 and 3: a recursion between two functions
    (func $even (param i32) (result i64)
      (if (result i64) (i32.eqz (local.get 0)) (then (i64.const 1))
        (else (i64.add (call $odd (i32.sub (local.get 0) (i32.const 1))) (i64.const 2)))))
    (func $odd (param i32) (result i64)
      (if (result i64) (i32.eqz (local.get 0)) (then (i64.const 7))
        (else (i64.mul (call $even (i32.sub (local.get 0) (i32.const 1))) (i64.const 3)))))
    ;; 4: large enough for an image of its own, though its bulk never
    ;; runs; traps on a zero divisor
    (func $far (param i64 i64) (result i64) (local i64)
)";
  text += bulk_never_run("i64", 2, 7, 1);
  text += R"(      (i64.sub (i64.rem_s (local.get 0) (local.get 1)) (local.get 2)))
    ;; 5: run(n, d, e, deep): n turns; the leaf's divisor reaches zero at
    ;; turn d, the far function's at turn e; the pair recurses deep + i
    (func (export "run") (param $n i32) (param $d i64) (param $e i64) (param $deep i32) (result i64)
      (local $i i32) (local $a i64) (local $b i64) (local $c i64) (local $f i64) (local $g i64) (local $h i64)
      (local $k i64) (local $x f64) (local $y f64) (local $z f32)
      (local.set $a (i64.add (local.get $d) (i64.const 11)))
      (local.set $b (i64.mul (local.get $e) (i64.const 13)))
      (local.set $c (i64.xor (local.get $d) (i64.const 0x1234)))
      (local.set $f (i64.extend_i32_u (local.get $n)))
      (local.set $g (i64.shl (local.get $d) (i64.const 7)))
      (local.set $h (i64.sub (local.get $e) (i64.const 3)))
      (local.set $k (i64.rotr (local.get $d) (local.get $e)))
      (local.set $x (f64.convert_i64_s (local.get $d)))
      (local.set $y (f64.const 0.25))
      (local.set $z (f32.const -1.5))
      (loop $l
        (local.set $a (i64.add (local.get $a)
          (call $leaf (i64.add (local.get $b) (local.get $k))
                      (i64.sub (local.get $d) (i64.extend_i32_u (local.get $i))))))
        (local.set $b (i64.xor (local.get $b) (call $mid (local.get $c) (local.get $a))))
        (local.set $c (i64.add (local.get $c)
          (call_indirect (type $bin) (local.get $g) (i64.or (local.get $h) (i64.const 1))
                         (i32.and (local.get $i) (i32.const 1)))))
        (local.set $f (i64.add (local.get $f) (call $even (i32.add (local.get $deep) (local.get $i)))))
        (local.set $g (i64.add (local.get $g)
          (call $far (i64.add (local.get $h) (local.get $a))
                     (i64.sub (local.get $e) (i64.extend_i32_u (local.get $i))))))
        (local.set $x (f64.add (f64.mul (local.get $x) (f64.const 1.5)) (f64.convert_i64_s (local.get $a))))
        (local.set $y (f64.div (local.get $y) (f64.sub (local.get $x) (local.get $x))))
        (local.set $z (f32.add (local.get $z) (f32.demote_f64 (local.get $x))))
        (local.set $h (i64.mul (local.get $h) (i64.const 5)))
        (local.set $k (i64.add (local.get $k) (local.get $f)))
        (i64.store (i32.shl (local.get $i) (i32.const 3))
          (i64.xor (i64.xor (local.get $a) (local.get $b)) (i64.xor (local.get $c) (local.get $g))))
        (br_if $l (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 1))) (local.get $n))))
      (i64.add (i64.add (i64.add (local.get $a) (local.get $b)) (i64.add (local.get $c) (local.get $f)))
        (i64.add (i64.add (local.get $g) (local.get $h))
          (i64.add (i64.add (local.get $k) (i64.reinterpret_f64 (local.get $x)))
            (i64.add (i64.reinterpret_f64 (local.get $y)) (i64.extend_i32_u (i32.reinterpret_f32 (local.get $z))))))))
  ))";
  const auto bytes = wat(text);
  const wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  Tier interp(wasm::Tiering::interpreter_only, bytes, config);
  Tier native(wasm::Tiering::compile_all, bytes, config);
  ASSERT_TRUE(interp.instance && native.instance);
  // $far in an image of its own, the rest together.
  const wasm::detail::ModuleData& data = native.module->data();
  const auto groups = compiled_grouping(*native.module, config).groups;
  ASSERT_EQ(groups.size(), 2u);
  const auto& far_group = std::ranges::find(groups[0], 4u) != groups[0].end() ? groups[0] : groups[1];
  EXPECT_EQ(far_group, std::vector<uint32_t>{4});
  EXPECT_EQ(native.module->native_functions(), data.codes.size());

  struct Run {
    int32_t n;
    int64_t d, e;
    int32_t deep;
  };
  const Run runs[] = {
      {30, 1000, 1000, 0},    // no trap
      {30, 9, 1000, 0},       // the leaf divides by zero in turn 9
      {30, 1000, 4, 0},       // the far function does in turn 4
      {30, 0, 1000, 0},       // the leaf at once
      {3, 1000, 1000, 1'000'000},  // the pair recurses past the stack's budget
  };
  for (const Run& r : runs) {
    const Case c{"run", {Value::from_i32(r.n), Value::from_i64(r.d), Value::from_i64(r.e), Value::from_i32(r.deep)}};
    expect_same_at_every_fuel(interp, native, c,
                              " (" + std::to_string(r.n) + ", " + std::to_string(r.d) + ", " + std::to_string(r.e) +
                                  ", " + std::to_string(r.deep) + ")");
  }
}

// One module instantiated twice in one store, the second importing the
// first's $get: each table holds a function of its own instance and one
// of the other made from the same code, which compiled code enters only
// with that instance's globals. The calls through the tables, before and
// after their callee tiers up while both instances live, and in a module
// compiled whole and loaded from its saved form, end as in the
// interpreter at every fuel amount: results, traps with their
// backtraces, fuel left.
TEST(Native, IndirectCallsReachTheCalleesOwnInstanceInEveryTier) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "peer" "get" (func $peer (param i32) (result i32)))
    (type $unary (func (param i32) (result i32)))
    (global $own (mut i32) (i32.const 0))
    (table 4 funcref)
    (elem (i32.const 0) $get $peer $pair)
    ;; this instance's global and 100 / x: which instance ran it, or a trap
    (func $get (export "get") (param i32) (result i32)
      (i32.add (global.get $own) (i32.div_u (i32.const 100) (local.get 0))))
    (func $pair (param i32 i32) (result i32) (local.get 0))
    (func (export "set") (param i32) (global.set $own (local.get 0)))
    ;; n calls through element i, summed
    (func (export "dispatch") (param $i i32) (param $x i32) (param $n i32) (result i32)
      (local $acc i32)
      (block $done (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $acc (i32.add (local.get $acc) (call_indirect (type $unary) (local.get $x) (local.get $i))))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
      (local.get $acc))))");
  struct Pair {
    wasm::Store store;
    std::optional<wasm::Instance> first, second;
    Pair(const wasm::Engine& engine, const wasm::Module& module) : store(engine) {
      wasm::Imports host;
      host.define("peer", "get",
                  wasm::Func::host(store, {{wasm::ValType::i32}, {wasm::ValType::i32}},
                                   [](wasm::Caller&, std::span<const Value> args, std::span<Value> out)
                                       -> std::optional<wasm::Trap> {
                                     out[0] = Value::from_i32(args[0].i32 + 5000);
                                     return std::nullopt;
                                   }));
      auto a = wasm::Instance::create(store, module, host);
      EXPECT_TRUE(a) << a.error().message;
      if (!a) return;
      wasm::Imports peer;
      peer.define("peer", "get", *a->func("get"));
      auto b = wasm::Instance::create(store, module, peer);
      EXPECT_TRUE(b) << b.error().message;
      if (!b) return;
      first = *a;
      second = *b;
      for (auto [instance, value] : {std::pair{&*first, 1000}, std::pair{&*second, 2000}}) {
        EXPECT_TRUE(store.set_fuel(1'000'000));
        store.set_epoch_deadline(1'000'000);
        EXPECT_TRUE(instance->func("set")->call(store, {Value::from_i32(value)}));
      }
    }
    Outcome call(bool on_second, const char* name, const std::vector<Value>& args, uint64_t fuel) {
      wasm::Instance& instance = on_second ? *second : *first;
      Outcome o;
      EXPECT_TRUE(store.set_fuel(fuel));
      store.set_epoch_deadline(1'000'000);
      take_call(o, instance.func(name)->call(store, std::span<const Value>(args)));
      o.fuel = store.fuel();
      return o;
    }
  };
  struct Call {
    bool on_second;
    int32_t element, x, n;
  };
  const Call calls[] = {
      {true, 0, 7, 3},  {true, 1, 7, 3},  // its own $get, then the first's
      {true, 0, 0, 2},  {true, 1, 0, 2},  // each traps in the callee
      {true, 2, 7, 1},  {true, 3, 7, 1},  {true, 4, 7, 1},  // another type, null, past the end
      {false, 0, 7, 3}, {false, 1, 7, 3},  // the first's own, then the host's
  };
  wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
  // High enough that the comparisons never make a function hot: each is
  // made hot by calls of its own (twice the count: the first only starts
  // the count's window).
  config.tier_up_count = 20'000;
  wasm::Engine interp_engine(config);
  auto interp_module = wasm::Module::compile(interp_engine, bytes);
  ASSERT_TRUE(interp_module) << interp_module.error().message;
  Pair interp(interp_engine, *interp_module);
  ASSERT_TRUE(interp.second);
  auto same = [&](Pair& p, const std::string& stage) {
    for (const Call& c : calls) {
      SCOPED_TRACE(stage + ": dispatch(" + std::to_string(c.element) + ", " + std::to_string(c.x) + ", " +
                   std::to_string(c.n) + ") on the " + (c.on_second ? "second" : "first"));
      const std::vector<Value> args{Value::from_i32(c.element), Value::from_i32(c.x), Value::from_i32(c.n)};
      const uint64_t ample = 100'000'000;
      const Outcome expected = interp.call(c.on_second, "dispatch", args, ample);
      ASSERT_EQ(p.call(c.on_second, "dispatch", args, ample), expected) << describe(expected);
      const uint64_t used = ample - expected.fuel;
      for (uint64_t fuel = 0; fuel <= used; ++fuel) {
        const Outcome e = interp.call(c.on_second, "dispatch", args, fuel);
        const Outcome g = p.call(c.on_second, "dispatch", args, fuel);
        ASSERT_EQ(g, e) << "with fuel " << fuel << "\n interpreter: " << describe(e) << "\n native: " << describe(g);
      }
    }
  };
  auto native = [](const wasm::Instance& instance) {
    const wasm::detail::FuncInst* f = instance.func("get")->raw();
    return f->entry->op == wasm::detail::op_Native && f->native_key != 0 && f->native_entry;
  };

  // Tiered, both instances living through it: the caller compiled first,
  // then the callee, whose functions in each instance tier up as they are
  // next called.
  wasm::Engine tiered_engine([&] { wasm::Config c = config; c.tiering = wasm::Tiering::tiered; return c; }());
  auto tiered_module = wasm::Module::compile(tiered_engine, bytes);
  ASSERT_TRUE(tiered_module) << tiered_module.error().message;
  Pair tiered(tiered_engine, *tiered_module);
  ASSERT_TRUE(tiered.second);
  same(tiered, "interpreted");
  auto heat = [&](const char* name, std::vector<Value> args, size_t compiled) {
    for (int i = 0; i < 40'100; ++i) ASSERT_TRUE(tiered.call(true, name, args, 1'000'000).results.size()) << name;
    ASSERT_TRUE(compiled_soon(*tiered_module, compiled)) << name;
  };
  heat("dispatch", {Value::from_i32(0), Value::from_i32(1), Value::from_i32(0)}, 1);
  same(tiered, "the caller compiled");
  heat("get", {Value::from_i32(1)}, 2);
  same(tiered, "both compiled");
  EXPECT_TRUE(native(*tiered.first) && native(*tiered.second));

  // Compiled whole, and loaded from its saved form with its machine code.
  wasm::Engine whole_engine([&] { wasm::Config c = config; c.tiering = wasm::Tiering::compile_all; return c; }());
  auto whole_module = wasm::Module::compile(whole_engine, bytes);
  ASSERT_TRUE(whole_module) << whole_module.error().message;
  ASSERT_EQ(whole_module->native_functions(), 4u);
  auto loaded = wasm::Module::deserialize(whole_engine, whole_module->serialize());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->native_functions(), 4u);
  for (const auto& [module, stage] : {std::pair{&*whole_module, "compiled whole"}, std::pair{&*loaded, "loaded"}}) {
    Pair p(whole_engine, *module);
    ASSERT_TRUE(p.second);
    EXPECT_TRUE(native(*p.first) && native(*p.second)) << stage;
    same(p, stage);
  }
}

// Tags are matched by identity across instances: an exception thrown by
// one instance is caught by another's handler naming the tag it imported,
// never by one naming a tag of its own with the same type, and the same
// holds compiled, interpreted and with the two instances in different
// tiers.
TEST(Native, ExceptionsCrossInstancesByTheirTags) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto thrower = wat(R"((module
    (tag $e (export "e") (param i32))
    (func (export "throw") (param i32) (result i32)
      (if (i32.eqz (local.get 0)) (then (unreachable)))
      (throw $e (local.get 0)))))",
                           {"--enable-exceptions"});
  const auto catcher = wat(R"((module
    (import "a" "e" (tag $e (param i32)))
    (import "a" "throw" (func $throw (param i32) (result i32)))
    (tag $own (param i32))
    (func (export "catch") (param i32) (result i32)
      (try (result i32)
        (do (call $throw (local.get 0)))
        (catch $own (drop) (i32.const -1))
        (catch $e (i32.add (i32.const 100)))))
    (func (export "own") (param i32) (result i32)
      (try (result i32)
        (do (call $throw (local.get 0)))
        (catch $own (drop) (i32.const -1))))
    ;; A tail call into the other instance: the thrower stands in its frame.
    (func (export "catch_tail") (param i32) (result i32)
      (try (result i32)
        (do (call $tail (local.get 0)))
        (catch $e (i32.add (i32.const 200)))))
    (func $tail (param i32) (result i32) (return_call $throw (local.get 0))))
  )",
                           {"--enable-exceptions", "--enable-tail-call"});
  struct Run {
    std::vector<int32_t> results;
    std::optional<wasm::TrapCode> trap;
    std::vector<uint32_t> frames;
    bool operator==(const Run&) const = default;
  };
  // Both instances in one store of an engine of `tiering`, the helper
  // leaving out `interpreted` (index 0 is the thrower's function, 1 to 4
  // the catcher's).
  auto run_all = [&](wasm::Tiering tiering, const char* interpreted) {
    wasm::Engine engine(plugin_config(tiering));
    RefuseHook hook(interpreted);
    auto a = wasm::Module::compile(engine, thrower);
    auto b = wasm::Module::compile(engine, catcher);
    EXPECT_TRUE(a) << a.error().message;
    EXPECT_TRUE(b) << b.error().message;
    std::vector<Run> runs;
    if (!a || !b) return runs;
    wasm::Store store(engine);
    auto ia = wasm::Instance::create(store, *a, {});
    EXPECT_TRUE(ia);
    wasm::Imports imports;
    imports.define("a", "e", *ia->export_of("e"));
    imports.define("a", "throw", *ia->export_of("throw"));
    auto ib = wasm::Instance::create(store, *b, imports);
    EXPECT_TRUE(ib);
    if (!ia || !ib) return runs;
    const std::pair<const char*, int32_t> calls[] = {{"catch", 5},      {"catch", 0},     {"own", 5},
                                                     {"own", 0},        {"catch_tail", 5}, {"catch_tail", 0}};
    for (auto [name, arg] : calls) {
      EXPECT_TRUE(store.set_fuel(1'000'000));
      store.set_epoch_deadline(1000);
      auto r = ib->func(name)->call(store, {Value::from_i32(arg)});
      Run run;
      if (r) {
        for (const Value& v : *r) run.results.push_back(v.i32);
      } else {
        run.trap = r.error().code;
        for (const auto& f : r.error().backtrace) run.frames.push_back(f.func_index);
      }
      runs.push_back(run);
    }
    if (tiering == wasm::Tiering::compile_all) {
      const size_t left_out = !interpreted ? 0 : std::string_view(interpreted) == "0" ? 1 : 2;
      EXPECT_EQ(a->native_functions() + b->native_functions(), 5 - left_out);
    }
    return runs;
  };
  const std::vector<Run> expected = run_all(wasm::Tiering::interpreter_only, nullptr);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected[0].results, std::vector<int32_t>{105});
  EXPECT_EQ(expected[4].results, std::vector<int32_t>{205});
  EXPECT_EQ(expected[1].trap, wasm::TrapCode::unreachable);
  EXPECT_EQ(expected[2].trap, wasm::TrapCode::uncaught_exception);
  for (const char* interpreted : {static_cast<const char*>(nullptr), "0", "1,2", "3,4"}) {
    EXPECT_EQ(run_all(wasm::Tiering::compile_all, interpreted), expected) << (interpreted ? interpreted : "all compiled");
  }
}

// A host function's exception passes through compiled frames unchanged,
// and the store runs guests afterwards.
TEST(Native, HostExceptionPassesThroughCompiledCode) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  Tier t(wasm::Tiering::compile_all, wat(corpus, {"--enable-tail-call"}), plugin_config(wasm::Tiering::compile_all), corpus_interpreted);
  ASSERT_TRUE(t.native("via_host"));
  EXPECT_THROW(t.call("via_host", {Value::from_i32(-2)}, 1'000'000), std::runtime_error);
  EXPECT_EQ(t.store().data().frames.size(), 0u);
  auto r = t.instance->func("fib")->call(t.store(), {Value::from_i32(10)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i32, 55);
}

// A compiled loop checks the deadline at its head: it ends at the tick
// that reaches the deadline. The ticker waits at that tick until the call
// has ended, so a call that overran would leave the epoch past it.
TEST(Native, CompiledLoopEndsAtItsEpochDeadline) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  Tier t(wasm::Tiering::compile_all, wat(R"((module (func (export "spin") (loop (br 0)))))"),
         plugin_config(wasm::Tiering::compile_all));
  ASSERT_TRUE(t.native("spin"));
  ASSERT_TRUE(t.store().set_fuel(UINT64_MAX));
  t.store().set_epoch_deadline(3);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread ticker([&] {
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::unique_lock lock(m);
      if (done) return;
      t.engine.increment_epoch();
      if (t.engine.epoch() == 3) cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; });
    }
  });
  auto r = t.instance->func("spin")->call(t.store(), {});
  const uint64_t epoch_at_end = t.engine.epoch();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  ticker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::interrupt);
  EXPECT_EQ(epoch_at_end, 3u);
}

// Calls `n` deep, the deepest spinning `turns` turns (-1: as good as
// forever), and a recursion without end; every check of the epoch the
// interpreter makes, at each entry and loop head, compiled code makes
// against the store's alarm, which is also the machine stack's floor.
// `telling`: spin tells the host ("host" "spinning") once that it has
// begun, so that a ticker can wait for a call to be spinning.
std::string deep_calls(bool telling = false) {
  return std::string("(module\n") + (telling ? "  (import \"host\" \"spinning\" (func $spinning))\n" : "") +
         "  (func $spin (param i32) (result i32)\n" + (telling ? "    (call $spinning)\n" : "") +
         R"(    (block $done (loop $l
      (br_if $done (i32.eqz (local.get 0)))
      (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
      (br $l)))
    (i32.const 0))
  (func $deep (export "deep") (param i32 i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0))
      (then (call $spin (local.get 1)))
      (else (i32.add (call $deep (i32.sub (local.get 0) (i32.const 1)) (local.get 1)) (i32.const 1)))))
  (func $recurse (export "recurse") (param i32) (result i32)
    (i32.add (call $recurse (i32.add (local.get 0) (i32.const 1))) (i32.const 1)))))";
}

// The deadline's callback renewing it for no ticks at all, so the next
// check reaches it again, and stopping the call at its n-th run: each
// tier stops at the same check, the entry's of a function deep in the
// calls or a loop's head, with the same backtrace and fuel left. Its
// first check being the entry's, a deadline passed before the call ends
// it there without the callback.
TEST(Native, ARenewedDeadlineEndsDeepCallsAtTheInterpretersCheck) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(deep_calls());
  // deep(5, 3): six entries of deep, one of spin, four of its loop's head
  // (the last leaves).
  constexpr int checks = 11;
  struct Case {
    const char* what;
    bool callback;
    int stop_at;  // the callback's run that stops the call (0: never)
  };
  const Case cases[] = {
      {"passed before the call, no callback", false, 0},
      {"stopped at the first check", true, 1},
      {"stopped at an entry deep in the calls", true, 4},
      {"stopped at spin's entry", true, 7},
      {"stopped at a loop's head", true, 9},
      {"stopped at the last check", true, checks},
      {"renewed at every check", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<Outcome, int>> seen;
    for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
      wasm::Engine engine(plugin_config(tiering));
      auto module = compiled(engine, bytes, tiering);
      ASSERT_TRUE(module);
      wasm::Store store(engine);
      auto instance = wasm::Instance::create(store, *module, {});
      ASSERT_TRUE(instance) << instance.error().message;
      ASSERT_TRUE(store.set_fuel(1'000'000));
      store.set_epoch_deadline(0);
      int callbacks = 0;
      if (c.callback)
        store.on_epoch_deadline([&](wasm::Store&) {
          ++callbacks;
          return callbacks == c.stop_at ? wasm::EpochAction::stop() : wasm::EpochAction::keep_going_for(0);
        });
      Outcome o;
      const Value args[] = {Value::from_i32(5), Value::from_i32(3)};
      take_call(o, instance->func("deep")->call(store, std::span<const Value>(args)));
      o.fuel = store.fuel();
      seen.emplace_back(std::move(o), callbacks);
    }
    ASSERT_EQ(seen.size(), 2u);
    const auto& [interpreted, interpreted_callbacks] = seen[0];
    const auto& [native, native_callbacks] = seen[1];
    EXPECT_EQ(interpreted_callbacks, c.callback ? (c.stop_at ? c.stop_at : checks) : 0);
    EXPECT_EQ(native_callbacks, interpreted_callbacks);
    EXPECT_EQ(interpreted.trap.has_value(), !c.callback || c.stop_at != 0);
    EXPECT_EQ(native, interpreted) << "\n interpreter: " << describe(interpreted) << "\n native: " << describe(native);
  }
}

// Two stores of one engine, running one compiled module on two threads,
// each with a deadline of its own: a tick arms only the store whose
// deadline it reaches, and each call ends at its own, the one spinning
// deep in calls with every frame in its backtrace, as in the
// interpreter. The ticker starts once both calls are spinning (a thread
// slow to begin would otherwise meet its deadline at its first entry),
// and waits at each deadline's tick until that call has ended, so a call
// that overran would see a later epoch.
TEST(Native, TwoStoresOnTwoThreadsEndAtTheirOwnDeadlines) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(deep_calls(true));
  std::vector<Outcome> backtraces[2];
  for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
    SCOPED_TRACE(tiering == wasm::Tiering::compile_all ? "compiled" : "interpreted");
    wasm::Engine engine(plugin_config(tiering));
    auto module = compiled(engine, bytes, tiering);
    ASSERT_TRUE(module);
    struct Run {
      int32_t depth;
      uint64_t deadline;
      Outcome outcome;
      uint64_t epoch_at_end = 0;
      bool spinning = false;
      bool done = false;
    };
    Run runs[2] = {{0, 2, {}}, {40, 4, {}}};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> threads;
    for (Run& run : runs)
      threads.emplace_back([&, &run = run] {
        wasm::Store store(engine);
        wasm::Imports imports;
        imports.define("host", "spinning",
                       wasm::Func::host(store, {{}, {}},
                                        [&](wasm::Caller&, std::span<const Value>, std::span<Value>)
                                            -> std::optional<wasm::Trap> {
                                          std::lock_guard lock(m);
                                          run.spinning = true;
                                          cv.notify_all();
                                          return std::nullopt;
                                        }));
        auto instance = wasm::Instance::create(store, *module, imports);
        // Fuel for seconds of spinning: a deadline missed ends out of fuel.
        if (!instance || !store.set_fuel(10'000'000'000)) {
          ADD_FAILURE() << "no instance";
        } else {
          store.set_epoch_deadline(run.deadline);
          const Value args[] = {Value::from_i32(run.depth), Value::from_i32(-1)};
          take_call(run.outcome, instance->func("deep")->call(store, std::span<const Value>(args)));
        }
        std::lock_guard lock(m);
        run.epoch_at_end = engine.epoch();
        run.spinning = run.done = true;
        cv.notify_all();
      });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return runs[0].spinning && runs[1].spinning; });
      while (engine.epoch() < 4 && !(runs[0].done && runs[1].done)) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
        engine.increment_epoch();
        for (Run& run : runs)
          if (engine.epoch() == run.deadline) cv.wait_for(lock, std::chrono::seconds(5), [&] { return run.done; });
      }
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(runs[i].outcome.trap, wasm::TrapCode::interrupt);
      EXPECT_EQ(runs[i].epoch_at_end, runs[i].deadline);
      EXPECT_EQ(runs[i].outcome.frames.size(), static_cast<size_t>(runs[i].depth) + 2);
      backtraces[i].push_back(runs[i].outcome);
    }
  }
  for (const std::vector<Outcome>& b : backtraces) {
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].frames, b[0].frames);
  }
}

// Compiled code's recursion on a thread of a small machine stack, the
// stack budget far larger: the machine's stack runs out first, and that
// ends the call as the stack overflow with the recursing function named,
// whatever the deadline does meanwhile (far off, reached at every check
// and renewed by the callback). The store ran on another thread first,
// whose stack's floor its alarm held.
TEST(Native, TheMachineStackRunsOutWithADeadlineAsWithout) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  wasm::Config config = plugin_config(wasm::Tiering::compile_all);
  config.stack_bytes = 64 * 1024 * 1024;
  wasm::Engine engine(config);
  auto module = compiled(engine, wat(deep_calls()), wasm::Tiering::compile_all);
  ASSERT_TRUE(module);
  for (bool renewed : {false, true}) {
    SCOPED_TRACE(renewed ? "the deadline reached at every check" : "the deadline far off");
    wasm::Store store(engine);
    auto instance = wasm::Instance::create(store, *module, {});
    ASSERT_TRUE(instance) << instance.error().message;
    ASSERT_TRUE(store.set_fuel(UINT64_MAX));
    int callbacks = 0;
    store.set_epoch_deadline(renewed ? 0 : 1'000'000);
    store.on_epoch_deadline([&](wasm::Store&) {
      ++callbacks;
      return wasm::EpochAction::keep_going_for(0);
    });
    const Value warm[] = {Value::from_i32(3), Value::from_i32(3)};
    ASSERT_TRUE(instance->func("deep")->call(store, std::span<const Value>(warm)));
    const int before = callbacks;
    struct Shared {
      wasm::Store* store;
      wasm::Instance* instance;
      Outcome outcome;
    } shared{&store, &*instance, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 2 * 1024 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto& s = *static_cast<Shared*>(p);
                    take_call(s.outcome, s.instance->func("recurse")->call(*s.store, {Value::from_i32(0)}));
                    return nullptr;
                  },
                  &shared),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(shared.outcome.trap, wasm::TrapCode::stack_overflow) << shared.outcome.message;
    ASSERT_FALSE(shared.outcome.frames.empty());
    EXPECT_EQ(shared.outcome.frames.front(), 2u);
    // Well short of what the budget holds (at least 56 bytes a call).
    EXPECT_LT(shared.outcome.frames.size() + shared.outcome.omitted, config.stack_bytes / 56);
    if (renewed) EXPECT_GT(callbacks - before, 1000) << shared.outcome.frames.size() << " + " << shared.outcome.omitted;
    else EXPECT_EQ(callbacks, 0);
  }
}

// A host function running a guest further in on the same thread, of
// another store or of the same one, whose loop's check takes the arming
// of the tick that reached the outer store's deadline: the outer call
// still ends at its next check once the inner one returns, as in the
// interpreter, and the inner call of another store runs on, its own
// deadline far off. The tick is the inner guest's own import, so it
// comes while the inner run runs.
TEST(Native, AnOuterDeadlinePassedDuringAnInnerRunEndsTheOuterCallAtItsNextCheck) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "tick" (func $tick))
    (import "host" "nested" (func $nested))
    (func (export "outer") (call $nested) (loop (br 0)))
    (func (export "inner") (local i32)
      (call $tick)
      (local.set 0 (i32.const 100))
      (loop (br_if 0 (local.tee 0 (i32.sub (local.get 0) (i32.const 1))))))))");
  for (bool same_store : {false, true}) {
    SCOPED_TRACE(same_store ? "the same store further in" : "another store further in");
    std::vector<std::pair<Outcome, Outcome>> seen;  // by tier: the outer call's, the inner one's
    for (wasm::Tiering tiering : {wasm::Tiering::interpreter_only, wasm::Tiering::compile_all}) {
      wasm::Engine engine(plugin_config(tiering));
      auto module = compiled(engine, bytes, tiering);
      ASSERT_TRUE(module);
      wasm::Store outer_store(engine), other_store(engine);
      wasm::Store& inner_store = same_store ? outer_store : other_store;
      wasm::Instance* inner = nullptr;
      Outcome outer_outcome, inner_outcome;
      int nested_calls = 0;
      auto imports_for = [&](wasm::Store& store) {
        wasm::Imports imports;
        imports.define("host", "tick",
                       wasm::Func::host(store, {{}, {}},
                                        [&](wasm::Caller&, std::span<const Value>, std::span<Value>)
                                            -> std::optional<wasm::Trap> {
                                          engine.increment_epoch();
                                          return std::nullopt;
                                        }));
        imports.define("host", "nested",
                       wasm::Func::host(store, {{}, {}},
                                        [&](wasm::Caller&, std::span<const Value>, std::span<Value>)
                                            -> std::optional<wasm::Trap> {
                                          ++nested_calls;
                                          take_call(inner_outcome, inner->func("inner")->call(inner_store, {}));
                                          return std::nullopt;
                                        }));
        return imports;
      };
      auto outer = wasm::Instance::create(outer_store, *module, imports_for(outer_store));
      ASSERT_TRUE(outer) << outer.error().message;
      auto other = wasm::Instance::create(other_store, *module, imports_for(other_store));
      ASSERT_TRUE(other) << other.error().message;
      inner = same_store ? &*outer : &*other;
      // Fuel for seconds of spinning: a deadline missed ends out of fuel.
      ASSERT_TRUE(outer_store.set_fuel(1'000'000'000));
      ASSERT_TRUE(other_store.set_fuel(1'000'000));
      outer_store.set_epoch_deadline(1);
      if (!same_store) other_store.set_epoch_deadline(1'000'000);
      take_call(outer_outcome, outer->func("outer")->call(outer_store, {}));
      outer_outcome.fuel = outer_store.fuel();
      inner_outcome.fuel = inner_store.fuel();
      EXPECT_EQ(nested_calls, 1);
      EXPECT_EQ(outer_outcome.trap, wasm::TrapCode::interrupt) << describe(outer_outcome);
      if (same_store) EXPECT_EQ(inner_outcome.trap, wasm::TrapCode::interrupt) << describe(inner_outcome);
      else EXPECT_EQ(inner_outcome.trap, std::nullopt) << describe(inner_outcome);
      seen.emplace_back(std::move(outer_outcome), std::move(inner_outcome));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, seen[0].first) << "\n interpreter: " << describe(seen[0].first)
                                            << "\n native: " << describe(seen[1].first);
    EXPECT_EQ(seen[1].second, seen[0].second) << "\n interpreter: " << describe(seen[0].second)
                                              << "\n native: " << describe(seen[1].second);
  }
}

}  // namespace

// Compiled code checks its store's alarm, which only the store's own
// engine arms, and is shared by stores of every engine. A loop of code
// compiled by this engine, by another one or loaded from another one's
// saved bytes ends exactly when its own engine's epoch passes the
// deadline, each time the callback renews it, however often another
// engine ticks meanwhile. The ticker waits at each
// tick that reaches a deadline until the callback has run, so a callback
// that came late or early would see another epoch.
TEST(Native, ALoopEndsAtItsOwnEnginesDeadlineWhateverElseTicks) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module (func (export "spin") (loop (br 0)))))");
  const wasm::Config config = plugin_config(wasm::Tiering::compile_all);
  wasm::Engine other(config), own(config);
  auto by_other = wasm::Module::compile(other, bytes);
  auto by_own = wasm::Module::compile(own, bytes);
  ASSERT_TRUE(by_other && by_own);
  auto loaded = wasm::Module::deserialize(own, by_other->serialize());
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::pair<const char*, const wasm::Module*> ways[] = {
      {"compiled by its own engine", &*by_own},
      {"compiled by another engine", &*by_other},
      {"loaded from another engine's saved bytes", &*loaded},
  };
  for (const auto& [way, module] : ways) {
    SCOPED_TRACE(way);
    wasm::Store store(own);
    // Fuel for seconds of spinning: a deadline missed ends out of fuel.
    ASSERT_TRUE(store.set_fuel(10'000'000'000));
    auto instance = wasm::Instance::create(store, *module, {});
    ASSERT_TRUE(instance) << instance.error().message;
    ASSERT_EQ(instance->func("spin")->raw()->entry->op, wasm::detail::op_Native);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // each callback's epochs: its own engine's, the other's
    bool done = false;
    const uint64_t start = own.epoch(), other_start = other.epoch();
    store.set_epoch_deadline(3);
    store.on_epoch_deadline([&](wasm::Store&) {
      std::lock_guard lock(m);
      seen.emplace_back(own.epoch() - start, other.epoch() - other_start);
      cv.notify_all();
      return seen.size() == 1 ? wasm::EpochAction::keep_going_for(2) : wasm::EpochAction::stop();
    });
    std::thread ticker([&] {
      for (int tick = 1; tick <= 5; ++tick) {
        for (int i = 0; i < 40; ++i) {
          other.increment_epoch();
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::unique_lock lock(m);
        if (done) return;
        own.increment_epoch();
        const size_t callbacks = tick == 3 ? 1 : tick == 5 ? 2 : 0;
        if (callbacks) cv.wait_for(lock, std::chrono::seconds(2), [&] { return done || seen.size() >= callbacks; });
      }
    });
    auto r = instance->func("spin")->call(store, {});
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    ticker.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, wasm::TrapCode::interrupt);
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{3, 120}, {5, 200}};
    EXPECT_EQ(seen, expected);
  }
}

// Guest code the deadline's callback runs starts past the frames of the
// run it interrupted. Once the callback has moved the deadline on, that
// guest code goes to its end; while the deadline is still passed, its
// first check calls the callback again, one level deeper each time, until
// the host calls are too deep and the innermost run ends in the stack
// overflow, and each outer one then goes on. $run keeps a local in its
// frame across the call in which the deadline is reached: interpreted,
// over its compiled callee, as well as all in one tier.
TEST(Native, GuestCodeRunFromTheDeadlinesCallback) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(R"((module
    (import "host" "now" (func $now))
    (func $work (export "work") (param i32) (result i32) (local i32)
      (loop
        (local.set 1 (i32.add (local.get 1) (local.get 0)))
        (br_if 0 (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (local.get 1))
    (func (export "run") (param i32) (result i32) (local i32)
      (local.set 1 (i32.mul (local.get 0) (i32.const 100)))
      (call $now)
      (i32.add (call $work (local.get 0)) (local.get 1)))))");
  struct Seen {
    int callbacks = 0;
    std::vector<std::string> nested;  // what each of the callback's runs gave, innermost first
    std::optional<int32_t> result;
    bool operator==(const Seen&) const = default;
  };
  auto text = [](const Seen& s) {
    std::string out = std::to_string(s.callbacks) + " callbacks:";
    for (const std::string& n : s.nested) out += " " + n;
    return out + (s.result ? " result " + std::to_string(*s.result) : " trapped");
  };
  auto run = [&](wasm::Tiering tiering, const char* interpreted, bool moved) {
    wasm::Engine engine(plugin_config(tiering));
    std::optional<wasm::Module> module;
    {
      RefuseHook hook(interpreted);
      module = interpreted ? std::optional<wasm::Module>(*wasm::Module::compile(engine, bytes))
                           : compiled(engine, bytes, tiering);
    }
    Seen seen;
    if (!module) return seen;
    wasm::Store store(engine);
    wasm::Imports imports;
    imports.define("host", "now", deadline_now(store));
    auto instance = wasm::Instance::create(store, *module, imports);
    EXPECT_TRUE(instance) << instance.error().message;
    if (!instance) return seen;
    EXPECT_EQ(instance->func("run")->raw()->entry->op == wasm::detail::op_Native, tiering == wasm::Tiering::compile_all && !interpreted);
    EXPECT_EQ(instance->func("work")->raw()->entry->op == wasm::detail::op_Native, tiering == wasm::Tiering::compile_all);
    EXPECT_TRUE(store.set_fuel(1'000'000'000));
    store.set_epoch_deadline(1'000'000);
    store.on_epoch_deadline([&](wasm::Store& s) {
      ++seen.callbacks;
      if (moved) s.set_epoch_deadline(1'000'000);
      auto r = instance->func("work")->call(s, {Value::from_i32(10)});
      seen.nested.push_back(r ? std::to_string((*r)[0].i32) : r.error().message);
      return wasm::EpochAction::keep_going_for(1'000'000);
    });
    auto r = instance->func("run")->call(store, {Value::from_i32(5)});
    if (r) seen.result = (*r)[0].i32;
    return seen;
  };
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "the deadline moved on first" : "the deadline still passed");
    const Seen interp = run(wasm::Tiering::interpreter_only, nullptr, moved);
    EXPECT_EQ(interp.result, std::optional<int32_t>(515)) << text(interp);
    if (moved) {
      EXPECT_EQ(interp.nested, std::vector<std::string>{"55"});
    } else {
      ASSERT_GT(interp.callbacks, 2);
      EXPECT_EQ(interp.nested.front(), "call stack exhausted");
      EXPECT_EQ(std::count(interp.nested.begin(), interp.nested.end(), "55"), interp.callbacks - 1) << text(interp);
    }
    const Seen native = run(wasm::Tiering::compile_all, nullptr, moved);
    EXPECT_TRUE(native == interp) << "compiled " << text(native) << "\n interpreter " << text(interp);
    const Seen mixed = run(wasm::Tiering::compile_all, "2", moved);
    EXPECT_TRUE(mixed == interp) << "mixed " << text(mixed) << "\n interpreter " << text(interp);
  }
}
