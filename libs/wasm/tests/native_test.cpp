// The native tier against the interpreter: the same module and inputs give
// the same results, traps (code and backtrace), fuel left and memory
// contents, with the settings plug-ins run under (fuel, epoch deadlines,
// canonical NaNs).
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <string_view>
#include <stdexcept>
#include <thread>

#include "native.hpp"
#include "opcodes.hpp"
#include "runtime.hpp"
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

// One engine and module per tier; each call gets a fresh store and
// instance (compiling is the slow part).
struct Tier {
  wasm::Engine engine;
  std::optional<wasm::Module> module;
  std::unique_ptr<wasm::Store> store_;
  std::optional<wasm::Instance> instance;

  Tier(wasm::Tiering tiering, const std::vector<uint8_t>& bytes, wasm::Config config)
      : engine([&] { config.tiering = tiering; return config; }()) {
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
    auto r = instance->func(name)->call(*store_, std::span<const Value>(args));
    if (r) {
      for (const Value& v : *r) o.results.push_back(bits_of(v));
    } else {
      o.trap = r.error().code;
      o.message = r.error().message;
      for (const auto& f : r.error().backtrace) o.frames.push_back(f.func_index);
      o.omitted = r.error().omitted_frames;
    }
    o.fuel = store_->fuel();
    if (auto mem = instance->memory("memory")) o.memory.assign(mem->data(), mem->data() + mem->size_bytes());
    if (auto g = instance->global("g")) o.globals.push_back(bits_of(g->get()));
    return o;
  }
};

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
  ;; An indirect tail call (never made) keeps these two in the
  ;; interpreter: calls cross the tiers both ways, and a trap in one names
  ;; the frames of both.
  (func $interpreted (export "interpreted") (param i32) (result i32)
    (if (i32.eq (local.get 0) (i32.const -7))
      (then (return_call_indirect (type $unary) (local.get 0) (i32.const 0))))
    (i32.add (table.size 0) (call $fib (local.get 0))))
  (func $divides (param i32) (result i32)
    (if (i32.eq (local.get 0) (i32.const -7))
      (then (return_call_indirect (type $unary) (local.get 0) (i32.const 0))))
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
))";

// The corpus's functions that stay in the interpreter.
const char* const interpreted_functions[] = {"interpreted"};

struct Case {
  const char* name;
  std::vector<Value> args;
};

std::vector<Case> cases() {
  const float nan32 = std::bit_cast<float>(0x7FA00001u);
  const double nan64 = std::bit_cast<double>(0xFFF4000000000001ull);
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
  };
}

TEST(Native, CompilesTheCorpus) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  Tier t(wasm::Tiering::compile_all, wat(corpus, {"--enable-tail-call"}), plugin_config(wasm::Tiering::compile_all));
  ASSERT_TRUE(t.instance);
  for (const Case& c : cases()) {
    const bool stays = std::ranges::find(interpreted_functions, std::string_view(c.name)) != std::end(interpreted_functions);
    EXPECT_EQ(t.native(c.name), !stays) << c.name;
  }
  EXPECT_EQ(t.module->native_functions(), t.module->data().codes.size() - 2);
  Tier interp(wasm::Tiering::interpreter_only, wat(corpus, {"--enable-tail-call"}), plugin_config(wasm::Tiering::interpreter_only));
  EXPECT_FALSE(interp.native("fib"));
}

// Each case with ample fuel, then with every fuel amount from none up to
// what it used (sampled on long runs): both tiers run out at the same
// instruction, with the same memory written by then.
TEST(Native, SameOutcomeAsTheInterpreterAtEveryFuelAmount) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(corpus, {"--enable-tail-call"});
  for (bool canon : {true, false}) {
    wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
    config.canonicalize_nans = canon;
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    Tier native(wasm::Tiering::compile_all, bytes, config);
    for (const Case& c : cases()) {
      const uint64_t ample = 100'000'000;
      Outcome expected = interp.call(c.name, c.args, ample);
      Outcome got = native.call(c.name, c.args, ample);
      ASSERT_EQ(got, expected) << c.name << (canon ? "" : " (NaNs as made)") << "\n interpreter: " << describe(expected)
                               << "\n native: " << describe(got);
      const uint64_t used = ample - expected.fuel;
      const uint64_t step = std::max<uint64_t>(1, used / 100);
      for (uint64_t fuel = 0; fuel <= used; fuel += step) {
        Outcome e = interp.call(c.name, c.args, fuel);
        Outcome g = native.call(c.name, c.args, fuel);
        ASSERT_EQ(g, e) << c.name << " with fuel " << fuel << "\n interpreter: " << describe(e) << "\n native: " << describe(g);
      }
    }
  }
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

// Runaway recursion ends in the stack-overflow trap at the same depth:
// compiled frames count against the budget as interpreted ones do.
TEST(Native, RecursionOverflowsAtTheInterpretersDepth) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const auto bytes = wat(corpus, {"--enable-tail-call"});
  for (uint64_t budget : {uint64_t{4096}, uint64_t{512 * 1024}}) {
    wasm::Config config = plugin_config(wasm::Tiering::interpreter_only);
    config.stack_bytes = budget;
    Tier interp(wasm::Tiering::interpreter_only, bytes, config);
    Tier native(wasm::Tiering::compile_all, bytes, config);
    Outcome e = interp.call("recurse", {Value::from_i32(0)}, 1'000'000'000);
    Outcome g = native.call("recurse", {Value::from_i32(0)}, 1'000'000'000);
    ASSERT_EQ(e.trap, wasm::TrapCode::stack_overflow);
    EXPECT_EQ(g, e) << "interpreter: " << describe(e) << "\n native: " << describe(g);
  }
}

// Whether a thread of this process has the name.
bool thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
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
// back-edges; one the compiler does not take (an indirect tail call) stays interpreted.
TEST(Native, TieredFunctionCompilesInTheBackgroundOnceHot) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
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
    (type $u (func (param i32) (result i32)))
    (table 1 funcref)
    (func $tail (export "tail") (param i32) (result i32)
      (if (i32.eq (local.get 0) (i32.const -7)) (then (return_call_indirect (type $u) (local.get 0) (i32.const 0))))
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
  EXPECT_TRUE(thread_named("wasm-jit"));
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
  Tier native(wasm::Tiering::compile_all, bytes, plugin_config(wasm::Tiering::compile_all));
  Tier interp(wasm::Tiering::interpreter_only, bytes, plugin_config(wasm::Tiering::interpreter_only));
  const std::vector<uint8_t> saved = native.module->serialize();
  EXPECT_GT(saved.size(), interp.module->serialize().size() + 1000);
  EXPECT_FALSE(native.module->data().native->object.empty());

  auto loaded = wasm::Module::deserialize(native.engine, saved);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->native_functions(), native.module->native_functions());
  EXPECT_EQ(loaded->data().native->object, native.module->data().native->object);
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
  Tier native(wasm::Tiering::compile_all, bytes, plugin_config(wasm::Tiering::compile_all));
  Tier interp(wasm::Tiering::interpreter_only, bytes, plugin_config(wasm::Tiering::interpreter_only));
  const std::string key = native.module->data().native->object_key;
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
    EXPECT_EQ(loaded->data().native->object_key, key);
    EXPECT_NE(loaded->data().native->object_key, other_key);
    native.module = *loaded;
    for (const Case& k : cases()) {
      Outcome expected = interp.call(k.name, k.args, 100'000'000);
      Outcome got = native.call(k.name, k.args, 100'000'000);
      EXPECT_EQ(got, expected) << k.name << "\n interpreter: " << describe(expected) << "\n native: " << describe(got);
    }
  }
}

// A host function's exception passes through compiled frames unchanged,
// and the store runs guests afterwards.
TEST(Native, HostExceptionPassesThroughCompiledCode) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  Tier t(wasm::Tiering::compile_all, wat(corpus, {"--enable-tail-call"}), plugin_config(wasm::Tiering::compile_all));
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

}  // namespace
