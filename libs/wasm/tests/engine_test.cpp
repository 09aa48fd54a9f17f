// The engine's embedding guarantees: fuel, epoch deadlines and their
// callback, the limiter, the stack budget, traps with backtraces, host
// functions and NaN canonicalisation.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>
#include <testkit/testkit.hpp>

#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using wasm::Value;

using wasm_test::wat;

struct Guest {
  wasm::Engine engine;
  wasm::Store store;
  std::optional<wasm::Module> module;
  std::optional<wasm::Instance> instance;

  explicit Guest(wasm::Config config) : engine(config), store(engine) {}
  wasm::Result<wasm::Instance> load(const std::string& text, const wasm::Imports& imports = {}) {
    auto m = wasm::Module::compile(engine, wat(text));
    if (!m) return std::unexpected(m.error());
    module = *m;
    auto i = wasm::Instance::create(store, *module, imports);
    if (i) instance = *i;
    return i;
  }
  std::expected<std::vector<Value>, wasm::Trap> call(const std::string& name, std::vector<Value> args = {}) {
    return instance->func(name)->call(store, args);
  }
};

const char* spin = R"((module (func (export "spin") (loop (br 0)))))";

TEST(Engine, CheckJitProbeAddsTwoAndThree) {
  // The 41-byte module exporting add(i32, i32) -> i32.
  const uint8_t add[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01, 0x60, 0x02, 0x7f,
                         0x7f, 0x01, 0x7f, 0x03, 0x02, 0x01, 0x00, 0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64,
                         0x00, 0x00, 0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b};
  static_assert(sizeof add == 41);
  wasm::Engine engine;
  auto module = wasm::Module::compile(engine, add);
  ASSERT_TRUE(module) << module.error().message;
  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *module, {});
  ASSERT_TRUE(instance);
  auto f = instance->func("add");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type(), (wasm::FuncType{{wasm::ValType::i32, wasm::ValType::i32}, {wasm::ValType::i32}}));
  auto r = f->call(store, {Value::from_i32(2), Value::from_i32(3)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i32, 5);
}

TEST(Engine, InfiniteLoopEndsWithinOneTickOfItsDeadline) {
  Guest g({.epoch = true});
  ASSERT_TRUE(g.load(spin));
  g.store.set_epoch_deadline(3);
  // The ticker pauses at the deadline tick until the call has ended (or two
  // seconds passed), so a call that ends within one tick leaves the epoch
  // exactly at the deadline however loaded the machine is.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread ticker([&] {
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::unique_lock lock(m);
      if (done) return;
      g.engine.increment_epoch();
      if (g.engine.epoch() == 3) cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; });
    }
  });
  auto r = g.call("spin");
  uint64_t epoch_at_end = g.engine.epoch();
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

TEST(Engine, EpochCallbackContinuesThenItsHostErrorReachesTheCaller) {
  Guest g({.epoch = true});
  ASSERT_TRUE(g.load(spin));
  int calls = 0;
  g.store.on_epoch_deadline([&](wasm::Store&) {
    if (++calls < 3) return wasm::EpochAction::keep_going_for(1);
    return wasm::EpochAction::failure("the call ran out of time");
  });
  g.store.set_epoch_deadline(1);
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      g.engine.increment_epoch();
    }
  });
  auto r = g.call("spin");
  done = true;
  ticker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.error().code, wasm::TrapCode::host);
  EXPECT_EQ(r.error().message, "the call ran out of time");
}

TEST(Engine, LoopEndsByFuel) {
  Guest g({.fuel = true});
  ASSERT_TRUE(g.load(spin));
  g.store.set_fuel(100000);
  auto r = g.call("spin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::out_of_fuel);
  EXPECT_LT(g.store.fuel(), 10u);
}

TEST(Engine, FuelLeftIsExactForStraightLineCode) {
  Guest g({.fuel = true});
  ASSERT_TRUE(g.load(R"((module (func (export "f") (param i32) (result i32)
      local.get 0 i32.const 2 i32.mul i32.const 1 i32.add)))"));
  g.store.set_fuel(1000);
  auto r = g.call("f", {Value::from_i32(20)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i32, 41);
  EXPECT_EQ(g.store.fuel(), 995u);  // five instructions, one unit each
}

TEST(Engine, FuelRunsOutExactlyAtTheBoundary) {
  Guest g({.fuel = true});
  ASSERT_TRUE(g.load(R"((module (func (export "f") (result i32) i32.const 1 i32.const 2 i32.add)))"));
  g.store.set_fuel(3);
  ASSERT_TRUE(g.call("f"));
  EXPECT_EQ(g.store.fuel(), 0u);
  auto r = g.call("f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::out_of_fuel);
}

struct CeilingLimiter : wasm::ResourceLimiter {
  uint64_t max_bytes;
  bool refused = false;
  explicit CeilingLimiter(uint64_t max) : max_bytes(max) {}
  bool memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
    if (desired > max_bytes) {
      refused = true;
      return false;
    }
    return true;
  }
  bool table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= 100; }
  uint64_t memories() const override { return 1; }
};

TEST(Engine, RefusedMemoryGrowAnswersMinusOneAndSetsTheFlag) {
  Guest g({});
  CeilingLimiter limiter(3 * 65536);
  g.store.set_limiter(&limiter);
  ASSERT_TRUE(g.load(R"((module (memory (export "memory") 1)
      (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)))"));
  EXPECT_EQ((*g.call("grow", {Value::from_i32(5)}))[0].i32, -1);
  EXPECT_TRUE(limiter.refused);
  EXPECT_EQ((*g.call("grow", {Value::from_i32(2)}))[0].i32, 1);  // exactly the ceiling is allowed
  EXPECT_EQ(g.instance->memory("memory")->pages(), 3u);
}

TEST(Engine, RefusedInitialSizesAndCountsFailInstantiation) {
  {
    Guest g({});
    CeilingLimiter limiter(65536);
    g.store.set_limiter(&limiter);
    auto r = g.load("(module (memory 2))");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wasm::Error::Kind::limit);
    EXPECT_TRUE(limiter.refused);
  }
  {
    Guest g({});
    CeilingLimiter limiter(65536);
    g.store.set_limiter(&limiter);
    auto r = g.load("(module (table 101 funcref))");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wasm::Error::Kind::limit);
  }
  {
    Guest g({});
    CeilingLimiter limiter(65536 * 4);
    g.store.set_limiter(&limiter);
    ASSERT_TRUE(g.load("(module (memory 1))"));
    auto second = g.load("(module (memory 1))");  // one memory per store
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, wasm::Error::Kind::limit);
  }
}

TEST(Engine, DeepRecursionTrapsWithStackOverflow) {
  for (uint64_t budget : {uint64_t{4096}, uint64_t{512 * 1024}, uint64_t{8 << 20}}) {
    Guest g({.stack_bytes = budget});
    ASSERT_TRUE(g.load(R"((module (func $f (export "f") (param i64) (result i64)
        local.get 0 i64.const 1 i64.add call $f)))"));
    auto r = g.call("f", {Value::from_i64(0)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, wasm::TrapCode::stack_overflow);
    EXPECT_EQ(r.error().message, "call stack exhausted");
  }
}

TEST(Engine, ModerateRecursionFitsTheDefaultBudget) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (func $sum (export "sum") (param i32) (result i32)
      local.get 0 i32.eqz if (result i32) i32.const 0 else
      local.get 0 local.get 0 i32.const 1 i32.sub call $sum i32.add end)))"));
  auto r = g.call("sum", {Value::from_i32(2000)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i32, 2001000);
}

TEST(Engine, TrapCarriesCodeMessageAndNamedBacktrace) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
      (func $inner (param i32) (result i32) i32.const 1 local.get 0 i32.div_u)
      (func $outer (export "outer") (param i32) (result i32) local.get 0 call $inner)))"));
  auto r = g.call("outer", {Value::from_i32(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::integer_divide_by_zero);
  EXPECT_EQ(r.error().message, "integer divide by zero");
  ASSERT_EQ(r.error().backtrace.size(), 2u);
  EXPECT_EQ(r.error().backtrace[0].func_index, 0u);
  EXPECT_EQ(r.error().backtrace[0].name, "inner");
  EXPECT_EQ(r.error().backtrace[1].name, "outer");
}

// Regression: a trap's backtrace named every frame, 1.68 million of them
// (204 MB) for a runaway recursion under a 64 MiB stack budget. It keeps
// the innermost and outermost frames and says how many it left out.
TEST(Engine, DeepBacktraceKeepsItsEndsAndCountsWhatItLeavesOut) {
  const char* chain = R"((module
      (func $leaf (param i32) (result i32) (if (i32.eq (local.get 0) (i32.const -1)) (then unreachable)) (local.get 0))
      (func $rec (param i32) (result i32)
        (if (result i32) (i32.eqz (local.get 0))
          (then (call $leaf (i32.const -1)))
          (else (call $rec (i32.sub (local.get 0) (i32.const 1))))))
      (func $forever (param i32) (result i32) (call $forever (local.get 0)))
      (func $entry (export "entry") (param i32) (result i32) (call $rec (local.get 0)))
      (func $runaway (export "runaway") (param i32) (result i32) (call $forever (local.get 0)))))";
  constexpr size_t half = wasm::max_backtrace_frames / 2;
  struct Case {
    int depth;  // calls of $rec: the chain is entry, rec x (depth + 1), leaf
    size_t omitted;
  };
  for (const Case c : {Case{10, 0}, Case{125, 0}, Case{126, 1}, Case{5000, 5003 - 128}}) {
    SCOPED_TRACE(c.depth);
    Guest g({.stack_bytes = 16u << 20});
    ASSERT_TRUE(g.load(chain));
    auto r = g.call("entry", {Value::from_i32(c.depth)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, wasm::TrapCode::unreachable);
    EXPECT_EQ(r.error().omitted_frames, c.omitted);
    const auto& bt = r.error().backtrace;
    ASSERT_EQ(bt.size(), std::min<size_t>(c.depth + 3, wasm::max_backtrace_frames));
    EXPECT_EQ(bt.front().name, "leaf");
    EXPECT_EQ(bt.back().name, "entry");
    for (size_t i = 1; i + 1 < bt.size(); ++i) EXPECT_EQ(bt[i].name, "rec") << i;
  }
  // Runaway recursion that exhausts a large budget.
  Guest g({.stack_bytes = 64u << 20});
  ASSERT_TRUE(g.load(chain));
  auto r = g.call("runaway", {Value::from_i32(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::stack_overflow);
  ASSERT_EQ(r.error().backtrace.size(), wasm::max_backtrace_frames);
  EXPECT_GT(r.error().omitted_frames, 100000u);
  EXPECT_EQ(r.error().backtrace[0].name, "forever");
  EXPECT_EQ(r.error().backtrace[half].name, "forever");
  EXPECT_EQ(r.error().backtrace.back().name, "runaway");
}

TEST(Engine, HostFunctionsReceiveArgumentsAndCanEndTheCall) {
  Guest g({});
  std::vector<int32_t> seen;
  wasm::Imports imports;
  using wasm::ValType;
  imports.define("env", "twice", wasm::Func::host(g.store, {{ValType::i32}, {ValType::i32}},
                                                  [&](wasm::Caller&, std::span<const Value> in, std::span<Value> out)
                                                      -> std::optional<wasm::Trap> {
                                                    seen.push_back(in[0].i32);
                                                    if (in[0].i32 < 0) return wasm::Trap::host_error("negative");
                                                    out[0] = Value::from_i32(in[0].i32 * 2);
                                                    return std::nullopt;
                                                  }));
  ASSERT_TRUE(g.load(R"((module (import "env" "twice" (func $twice (param i32) (result i32)))
      (func (export "f") (param i32) (result i32) local.get 0 call $twice i32.const 1 i32.add)))",
                     imports));
  EXPECT_EQ((*g.call("f", {Value::from_i32(20)}))[0].i32, 41);
  auto r = g.call("f", {Value::from_i32(-1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::host);
  EXPECT_EQ(r.error().message, "negative");
  EXPECT_EQ(seen, (std::vector<int32_t>{20, -1}));
}

TEST(Engine, MemoryAccessOutsideTheSandboxTraps) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (memory 1)
      (func (export "load") (param i32) (result i64) local.get 0 i64.load offset=4)
      (func (export "fill") (param i32 i32) local.get 0 i32.const 7 local.get 1 memory.fill)))"));
  for (int32_t addr : {65536 - 12, 65536 - 11, -1, INT32_MIN}) {
    auto r = g.call("load", {Value::from_i32(addr)});
    if (addr == 65536 - 12) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r) << addr;
      EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds);
    }
  }
  EXPECT_FALSE(g.call("fill", {Value::from_i32(65000), Value::from_i32(1000)}));
  EXPECT_TRUE(g.call("fill", {Value::from_i32(65000), Value::from_i32(536)}));
}

// The setting covers vector arithmetic too, whether the instruction runs
// in a handler of its own (f32x4.add, f32x4.min) or through its kernel
// (f32x4.sqrt).
TEST(Engine, NanCanonicalisationIsASetting) {
  const char* text = R"((module
    (func (export "add") (param f32 f32) (result f32) local.get 0 local.get 1 f32.add)
    (func (export "vadd") (param f32 f32) (result f32)
      (f32x4.extract_lane 0 (f32x4.add (f32x4.splat (local.get 0)) (f32x4.splat (local.get 1)))))
    (func (export "vmin") (param f32 f32) (result f32)
      (f32x4.extract_lane 0 (f32x4.min (f32x4.splat (local.get 0)) (f32x4.splat (local.get 1)))))
    (func (export "vsqrt") (param f32 f32) (result f32)
      (f32x4.extract_lane 0 (f32x4.sqrt (f32x4.splat (local.get 0)))))))";
  float snan_ish;
  uint32_t bits = 0x7FA00001;  // a NaN with a payload
  std::memcpy(&snan_ish, &bits, 4);
  for (bool canon : {false, true}) {
    Guest g({.canonicalize_nans = canon});
    ASSERT_TRUE(g.load(text));
    for (const char* f : {"add", "vadd", "vmin", "vsqrt"}) {
      auto r = g.call(f, {Value::from_f32(snan_ish), Value::from_f32(1.0f)});
      ASSERT_TRUE(r) << f;
      uint32_t out = (*r)[0].f32_bits();
      if (canon) EXPECT_EQ(out, 0x7FC00000u) << f;
      else EXPECT_EQ(out & 0x7FFFFFu, 0x600001u) << f;  // payload kept, made quiet
    }
  }
}

// An address computed as a value plus a constant is fused with the access
// that uses it; the sum must still wrap at 32 bits before the offset is
// added, stay visible where a tee put it, be checked against the end of
// memory, and read the local as it was when the addition ran. A vector
// constant used at once keeps its value too, and a counter stepped and
// tested in one instruction must leave its final value behind.
TEST(Engine, FusedAddressArithmeticKeepsItsMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (memory 1)
    (data (i32.const 4) "\2a\00\00\00")
    (func (export "load") (param i32) (result i32)
      (i32.load offset=4 (i32.add (local.get 0) (i32.const 8))))
    (func (export "tee") (param i32) (result i32) (local i32)
      (i32.add (i32.load (local.tee 1 (i32.add (local.get 0) (i32.const 4)))) (local.get 1)))
    (func (export "store_own_address") (param i32) (result i32) (local i32)
      (i32.store (local.tee 1 (i32.add (local.get 0) (i32.const 16))) (local.get 1))
      (i32.load (i32.add (local.get 0) (i32.const 16))))
    (func (export "vshift") (param i32) (result i32) (local v128)
      (local.set 1 (i32x4.shr_s (v128.load (i32.add (local.get 0) (i32.const 4))) (i32.const 33)))
      (v128.store (i32.add (local.get 0) (i32.const 32)) (local.get 1))
      (i32.load (i32.add (local.get 0) (i32.const 32))))
    (func (export "late_write") (param i32) (result i32)
      (i32.store (i32.add (local.get 0) (i32.const 8)) (local.tee 0 (i32.const 1000)))
      (i32.load (i32.const 8)))
    (func (export "scaled") (param i32) (result i32)
      (i32.store (i32.add (i32.shl (local.get 0) (i32.const 34)) (i32.const 64)) (i32.const 77))
      (i32.load (i32.add (i32.shl (local.get 0) (i32.const 2)) (i32.const 64))))
    (func (export "scaled_tee") (param i32) (result i32) (local i32)
      (i32.add (i32.load (local.tee 1 (i32.add (i32.shl (local.get 0) (i32.const 2)) (i32.const 4))))
               (local.get 1)))
    (func (export "vconst") (param i32) (result i32)
      (i32x4.extract_lane 1 (i32x4.sub (i32x4.splat (local.get 0)) (v128.const i32x4 3 4 5 6))))
    (func (export "vconst_tee") (param i32) (result i32) (local v128)
      (drop (i32x4.sub (i32x4.splat (local.get 0)) (local.tee 1 (v128.const i32x4 3 4 5 6))))
      (i32x4.extract_lane 2 (local.get 1)))
    (func (export "abs") (param i32) (result i32)
      (i32.store offset=8 (i32.const 65520) (local.get 0))
      (i32.load offset=4 (i32.const 65524)))
    (func (export "abs_past_end") (param i32) (result i32) (i32.load offset=4 (i32.const 65530)))
    (func (export "abs_wide") (param i32) (result i32) (i32.load offset=0xFFFFFFFF (i32.const -1)))
    (func (export "count") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $l (local.tee 0 (i32.add (local.get 0) (i32.const -1)))))
      (i32.add (i32.mul (local.get 1) (i32.const 100)) (local.get 0)))))"));
  struct Case {
    const char* func;
    uint32_t arg;
    std::optional<uint32_t> result;  // nullopt: out of bounds
  };
  const Case cases[] = {
      {"load", 0xFFFFFFF8u, 42},       // -8 + 8 wraps to 0, then offset 4
      {"load", 65536 - 16, 0},         // the last word
      {"load", 65536 - 15, std::nullopt},
      {"load", 0xFFFFFFF0u, std::nullopt},  // wraps to -8, far past the end
      {"tee", 0, 42 + 4},
      {"store_own_address", 100, 116},
      {"store_own_address", 65536 - 19, std::nullopt},
      {"vshift", 0, 21},               // a count of 33 shifts by 1
      {"vshift", 65536 - 20, std::nullopt},  // the load fits, the store does not
      {"late_write", 0, 1000},         // the address is the local before the value's write to it
      {"scaled", 1, 77},               // a count of 34 shifts by 2
      {"scaled", 0x40000000u, 77},     // the shift wraps to 0
      {"scaled", 16368, std::nullopt},
      {"scaled_tee", 0, 42 + 4},
      {"vconst", 10, 6},               // a vector constant as the second operand
      {"vconst_tee", 10, 5},           // ... still written to the local it was kept in
      {"abs", 1234, 1234},             // constant addresses, offsets added
      {"abs_past_end", 0, std::nullopt},
      {"abs_wide", 0, std::nullopt},   // address and offset near 4 GiB each, no wrap
      {"count", 5, 500},
      {"count", 1, 100},
  };
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_i32(static_cast<int32_t>(c.arg))});
    if (!c.result) {
      ASSERT_FALSE(r) << c.func << " " << c.arg;
      EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds) << c.func << " " << c.arg;
      continue;
    }
    ASSERT_TRUE(r) << c.func << " " << c.arg << ": " << r.error().message;
    EXPECT_EQ(static_cast<uint32_t>((*r)[0].i32), *c.result) << c.func << " " << c.arg;
  }
}

// A jump on a float comparison: a NaN makes the comparison false, so the
// jump taken when it fails must still be taken (it is not the opposite
// comparison), with a constant or a second value.
TEST(Engine, JumpsOnFloatComparisonsTreatNanAsFalse) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "if_const") (param f64 f64) (result i32)
      (if (result i32) (f64.le (local.get 0) (f64.const 4)) (then (i32.const 1)) (else (i32.const 0))))
    (func (export "br_if_const") (param f64 f64) (result i32)
      (block $yes (br_if $yes (f64.le (local.get 0) (f64.const 4))) (return (i32.const 0)))
      (i32.const 1))
    (func (export "if_values") (param f64 f64) (result i32)
      (if (result i32) (f64.le (local.get 0) (local.get 1)) (then (i32.const 1)) (else (i32.const 0))))
    (func (export "br_if_values") (param f64 f64) (result i32)
      (block $yes (br_if $yes (f64.le (local.get 0) (local.get 1))) (return (i32.const 0)))
      (i32.const 1))
    (func (export "f32_lt_unless") (param f64 f64) (result i32)
      (if (result i32) (f32.lt (f32.demote_f64 (local.get 0)) (f32.const 4))
        (then (i32.const 1)) (else (i32.const 0))))))"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    int32_t le_4;  // x <= 4, and x <= 4 given as the second value
    int32_t lt_4;
  };
  const Case cases[] = {{3.0, 1, 1}, {4.0, 1, 0}, {5.0, 0, 0}, {-0.0, 1, 1}, {nan, 0, 0}};
  for (const Case& c : cases) {
    for (const char* f : {"if_const", "br_if_const", "if_values", "br_if_values", "f32_lt_unless"}) {
      auto r = g.call(f, {Value::from_f64(c.x), Value::from_f64(4.0)});
      ASSERT_TRUE(r) << f;
      int32_t want = std::string(f) == "f32_lt_unless" ? c.lt_4 : c.le_4;
      EXPECT_EQ((*r)[0].i32, want) << f << " " << c.x;
    }
  }
  // NaN as the second value as well.
  auto r = g.call("br_if_values", {Value::from_f64(1.0), Value::from_f64(nan)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i32, 0);
}

// A counter stepped by a constant and compared at once: signed and
// unsigned comparisons, with a value or a constant, jumping back, forward
// and past an else, with the sum wrapping at 32 bits.
TEST(Engine, CounterStepAndCompareKeepTheirMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "up_signed") (param i32 i32) (result i32) (local i32)
      (loop $l
        (local.set 2 (i32.add (local.get 2) (i32.const 1)))
        (br_if $l (i32.lt_s (local.tee 0 (i32.add (local.get 0) (i32.const 3))) (local.get 1))))
      (i32.add (i32.mul (local.get 2) (i32.const 1000)) (local.get 0)))
    (func (export "up_to_20") (param i32 i32) (result i32) (local i32)
      (loop $l
        (local.set 2 (i32.add (local.get 2) (i32.const 1)))
        (br_if $l (i32.lt_u (local.tee 0 (i32.add (local.get 0) (i32.const 3))) (i32.const 20))))
      (i32.add (i32.mul (local.get 2) (i32.const 1000)) (local.get 0)))
    (func (export "down_to") (param i32 i32) (result i32) (local i32)
      (loop $l
        (local.set 2 (i32.add (local.get 2) (i32.const 1)))
        (br_if $l (i32.lt_s (local.get 1) (local.tee 0 (i32.add (local.get 0) (i32.const -2))))))
      (i32.add (i32.mul (local.get 2) (i32.const 1000)) (local.get 0)))
    (func (export "forward") (param i32 i32) (result i32)
      (block $out
        (br_if $out (i32.ge_u (local.tee 0 (i32.add (local.get 0) (i32.const 5))) (i32.const 10)))
        (return (i32.const -1)))
      (local.get 0))
    (func (export "if_else") (param i32 i32) (result i32)
      (if (result i32) (i32.gt_u (local.tee 0 (i32.add (local.get 0) (i32.const 1))) (local.get 1))
        (then (local.get 0)) (else (i32.const 99))))))"));
  struct Case {
    const char* func;
    int32_t x, y, result;
  };
  const Case cases[] = {
      {"up_signed", -10, 5, 5005},  // -7 -4 -1 2 5: unsigned, -7 would end it at once
      {"up_signed", 100, 5, 1103},
      {"up_to_20", 0, 0, 7021},
      {"up_to_20", -4, 0, 1000 - 1},  // -1 is past 20 unsigned
      {"down_to", 10, 3, 4002},     // the counter on the right: 8 6 4 2
      {"down_to", 10, -3, 7000 - 4},  // signed: 8 6 4 2 0 -2 -4
      {"forward", 3, 0, -1},
      {"forward", 7, 0, 12},
      {"if_else", -1, 0, 99},  // the sum wraps to 0
      {"if_else", 5, 0, 6},
  };
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_i32(c.x), Value::from_i32(c.y)});
    ASSERT_TRUE(r) << c.func;
    EXPECT_EQ((*r)[0].i32, c.result) << c.func << " " << c.x << " " << c.y;
  }
}

// A counter stepped, compared with a constant and jumped on right after a
// second counter's step: for every comparison, signed and unsigned around
// the wrap, the loop runs as often and leaves both counters as the
// instructions apart would; a step of the counter itself just before is
// done first, and a step before the loop's label runs once.
TEST(Engine, TwoCountersSteppedByOneJumpKeepTheirMeaning) {
  struct Cmp {
    const char* name;
    bool (*holds)(int32_t, int32_t);
  };
  const Cmp cmps[] = {
      {"eq", [](int32_t a, int32_t b) { return a == b; }},
      {"ne", [](int32_t a, int32_t b) { return a != b; }},
      {"lt_s", [](int32_t a, int32_t b) { return a < b; }},
      {"lt_u", [](int32_t a, int32_t b) { return uint32_t(a) < uint32_t(b); }},
      {"gt_s", [](int32_t a, int32_t b) { return a > b; }},
      {"gt_u", [](int32_t a, int32_t b) { return uint32_t(a) > uint32_t(b); }},
      {"le_s", [](int32_t a, int32_t b) { return a <= b; }},
      {"le_u", [](int32_t a, int32_t b) { return uint32_t(a) <= uint32_t(b); }},
      {"ge_s", [](int32_t a, int32_t b) { return a >= b; }},
      {"ge_u", [](int32_t a, int32_t b) { return uint32_t(a) >= uint32_t(b); }},
  };
  // Per comparison: the counter's step and limit; the second counter steps by 7.
  struct Loop {
    int32_t step, limit;
  };
  auto loop_of = [](const std::string& cmp) {
    if (cmp == "eq") return Loop{0, 5};
    if (cmp == "ne") return Loop{3, 21};
    if (cmp.starts_with("lt") || cmp.starts_with("le")) return Loop{3, 20};
    return Loop{-3, -5};
  };
  std::string text = "(module";
  for (const Cmp& c : cmps) {
    const Loop l = loop_of(c.name);
    text += std::string("(func (export \"") + c.name + "\") (param i32) (result i64) (local i32 i32)" +
            "(loop $l (local.set 2 (i32.add (local.get 2) (i32.const 7)))" + "(br_if $l (i32." + c.name +
            " (local.tee 0 (i32.add (local.get 0) (i32.const " + std::to_string(l.step) + "))) (i32.const " +
            std::to_string(l.limit) + "))))" +
            "(i64.or (i64.shl (i64.extend_i32_u (local.get 2)) (i64.const 32)) (i64.extend_i32_u (local.get 0))))";
  }
  text += R"((func (export "same") (param i32) (result i32)
    (loop $l
      (local.set 0 (i32.add (local.get 0) (i32.const 100)))
      (br_if $l (i32.lt_u (local.tee 0 (i32.add (local.get 0) (i32.const 1))) (i32.const 1000))))
    (local.get 0))
  (func (export "label") (param i32) (result i32) (local i32)
    (local.set 1 (i32.add (local.get 1) (i32.const 7)))
    (loop $l (br_if $l (i32.lt_u (local.tee 0 (i32.add (local.get 0) (i32.const 3))) (i32.const 20))))
    (i32.add (i32.mul (local.get 1) (i32.const 1000)) (local.get 0)))))";
  Guest g({});
  ASSERT_TRUE(g.load(text));
  const int32_t starts[] = {0, 5, -7, 19, 2147483646, -2147483647, -1};
  for (const Cmp& c : cmps) {
    const Loop l = loop_of(c.name);
    for (int32_t start : starts) {
      uint32_t counter = static_cast<uint32_t>(start), second = 0;
      int runs = 0;
      do {
        second += 7;
        counter += static_cast<uint32_t>(l.step);
      } while (c.holds(static_cast<int32_t>(counter), l.limit) && ++runs < 100000);
      if (runs >= 100000) continue;  // would not end
      auto r = g.call(c.name, {Value::from_i32(start)});
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(static_cast<uint64_t>((*r)[0].i64), (uint64_t{second} << 32) | counter) << c.name << " from " << start;
    }
  }
  auto same = g.call("same", {Value::from_i32(5)});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)[0].i32, 5 + 10 * 101);  // 106 207 ... 1015
  auto label = g.call("label", {Value::from_i32(0)});
  ASSERT_TRUE(label);
  EXPECT_EQ((*label)[0].i32, 7 * 1000 + 21);
}

// A loop beginning with an i32 addition of a constant, whose back edge is
// a counter's compare-and-jump, has the jump do that addition as it jumps:
// the addition still runs once per pass (and not after the last), with or
// without a second counter, and a branch from elsewhere to the loop still
// runs it.
TEST(Engine, LoopHeadAdditionDoneByTheBackEdgeKeepsItsMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "one") (param i32) (result i64) (local i32 i32 i32)
      (local.set 1 (local.get 0))
      (loop $l
        (local.set 2 (i32.add (local.get 1) (i32.const 1000)))
        (local.set 3 (i32.xor (i32.mul (local.get 3) (i32.const 3)) (local.get 2)))
        (br_if $l (i32.lt_u (local.tee 1 (i32.add (local.get 1) (i32.const 3))) (i32.const 20))))
      (i64.or (i64.shl (i64.extend_i32_u (i32.add (local.get 2) (local.get 3))) (i64.const 32))
              (i64.extend_i32_u (local.get 1))))
    (func (export "two") (param i32) (result i64) (local i32 i32 i32)
      (local.set 1 (local.get 0))
      (loop $l
        (local.set 2 (i32.add (local.get 1) (i32.const 1000)))
        (local.set 3 (i32.add (local.get 3) (i32.const 7)))
        (br_if $l (i32.lt_u (local.tee 1 (i32.add (local.get 1) (i32.const 3))) (i32.const 20))))
      (i64.or (i64.shl (i64.extend_i32_u (i32.add (local.get 2) (local.get 3))) (i64.const 32))
              (i64.extend_i32_u (local.get 1))))
    (func (export "other_edge") (param i32) (result i64) (local i32 i32 i32)
      (local.set 1 (local.get 0))
      (local.set 3 (i32.const 1))
      (loop $l
        (local.set 2 (i32.add (local.get 1) (i32.const 1000)))
        (if (local.get 3) (then (local.set 3 (i32.const 0)) (local.set 1 (i32.const 50)) (br $l)))
        (br_if $l (i32.lt_u (local.tee 1 (i32.add (local.get 1) (i32.const 3))) (i32.const 20))))
      (i64.or (i64.shl (i64.extend_i32_u (local.get 2)) (i64.const 32)) (i64.extend_i32_u (local.get 1))))))"));
  auto run = [&](const char* func, uint32_t start) {
    auto r = g.call(func, {Value::from_i32(static_cast<int32_t>(start))});
    EXPECT_TRUE(r) << func;
    return r ? static_cast<uint64_t>((*r)[0].i64) : 0;
  };
  for (uint32_t start : {0u, 1u, 5u, 17u, 19u, 20u, 0xFFFFFFF0u}) {
    uint32_t counter = start, head = 0, mixed = 0, second = 0;
    do {
      head = counter + 1000;
      mixed = (mixed * 3) ^ head;
      second += 7;
      counter += 3;
    } while (counter < 20);
    EXPECT_EQ(run("one", start), (uint64_t{head + mixed} << 32) | counter) << start;
    EXPECT_EQ(run("two", start), (uint64_t{head + second} << 32) | counter) << start;
  }
  // The first pass branches back from elsewhere with the counter at 50: the
  // loop's addition runs again, then the back edge ends the loop.
  EXPECT_EQ(run("other_edge", 0), (uint64_t{1050} << 32) | 53);
}

// An operand shifted by a constant and used at once by xor, add or or, on
// either side, with counts past 31 taken modulo 32.
TEST(Engine, ShiftedOperandsKeepTheirMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "xor_shl") (param i32 i32) (result i32) (i32.xor (i32.shl (local.get 0) (i32.const 13)) (local.get 0)))
    (func (export "xor_shr") (param i32 i32) (result i32) (i32.xor (local.get 1) (i32.shr_u (local.get 0) (i32.const 49))))
    (func (export "add_shl") (param i32 i32) (result i32) (i32.add (local.get 1) (i32.shl (local.get 0) (i32.const 3))))
    (func (export "or_shr") (param i32 i32) (result i32) (i32.or (i32.shr_u (local.get 0) (i32.const 7)) (local.get 1)))
    (func (export "kept") (param i32 i32) (result i32) (local i32)
      (i32.xor (local.tee 2 (i32.shl (local.get 0) (i32.const 4))) (local.get 2)))))"));
  struct Case {
    const char* func;
    uint32_t (*expected)(uint32_t, uint32_t);
  };
  const Case cases[] = {
      {"xor_shl", [](uint32_t x, uint32_t) { return x ^ (x << 13); }},
      {"xor_shr", [](uint32_t x, uint32_t y) { return y ^ (x >> 17); }},
      {"add_shl", [](uint32_t x, uint32_t y) { return y + (x << 3); }},
      {"or_shr", [](uint32_t x, uint32_t y) { return (x >> 7) | y; }},
      {"kept", [](uint32_t, uint32_t) { return 0u; }},  // the shift written to a local is still read
  };
  for (const Case& c : cases) {
    for (uint32_t x : {0x9e3779b9u, 0xFFFFFFFFu, 1u}) {
      const uint32_t y = 0x12345678u;
      auto r = g.call(c.func, {Value::from_i32(static_cast<int32_t>(x)), Value::from_i32(static_cast<int32_t>(y))});
      ASSERT_TRUE(r) << c.func;
      EXPECT_EQ(static_cast<uint32_t>((*r)[0].i32), c.expected(x, y)) << c.func << " " << x;
    }
  }
}

// The same on i32x4 lanes with v128.xor, v128.or and i32x4.add, either
// side: every lane shifted by the constant (taken modulo 32), none mixed
// with another lane, and a shift kept by local.tee still written.
TEST(Engine, VectorShiftedOperandsKeepTheirMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "xor_shl") (param v128 v128) (result v128) (v128.xor (i32x4.shl (local.get 0) (i32.const 45)) (local.get 1)))
    (func (export "xor_shr") (param v128 v128) (result v128) (v128.xor (local.get 1) (i32x4.shr_u (local.get 0) (i32.const 7))))
    (func (export "add_shl") (param v128 v128) (result v128) (i32x4.add (local.get 1) (i32x4.shl (local.get 0) (i32.const 3))))
    (func (export "add_shr") (param v128 v128) (result v128) (i32x4.add (i32x4.shr_u (local.get 0) (i32.const 33)) (local.get 1)))
    (func (export "or_shl") (param v128 v128) (result v128) (v128.or (i32x4.shl (local.get 0) (i32.const 31)) (local.get 1)))
    (func (export "or_shr") (param v128 v128) (result v128) (v128.or (local.get 1) (i32x4.shr_u (local.get 0) (i32.const 32))))
    (func (export "kept") (param v128 v128) (result v128) (local v128)
      (v128.xor (local.tee 2 (i32x4.shl (local.get 0) (i32.const 4))) (local.get 2)))))"));
  struct Case {
    const char* func;
    uint32_t (*expected)(uint32_t, uint32_t);
  };
  const Case cases[] = {
      {"xor_shl", [](uint32_t x, uint32_t y) { return (x << 13) ^ y; }},
      {"xor_shr", [](uint32_t x, uint32_t y) { return y ^ (x >> 7); }},
      {"add_shl", [](uint32_t x, uint32_t y) { return y + (x << 3); }},
      {"add_shr", [](uint32_t x, uint32_t y) { return (x >> 1) + y; }},
      {"or_shl", [](uint32_t x, uint32_t y) { return (x << 31) | y; }},
      {"or_shr", [](uint32_t x, uint32_t y) { return y | x; }},
      {"kept", [](uint32_t, uint32_t) { return 0u; }},
  };
  const uint32_t xs[4] = {0x9e3779b9u, 0xFFFFFFFFu, 1u, 0x80000001u};
  const uint32_t ys[4] = {0x12345678u, 0xFFFFFFFFu, 0u, 0x7FFFFFFFu};
  wasm::V128Bytes x, y;
  std::memcpy(x.data(), xs, 16);
  std::memcpy(y.data(), ys, 16);
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_v128(x), Value::from_v128(y)});
    ASSERT_TRUE(r) << c.func;
    uint32_t lanes[4];
    std::memcpy(lanes, (*r)[0].v128.data(), 16);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lanes[i], c.expected(xs[i], ys[i])) << c.func << " lane " << i;
  }
}

// Whether the i32 comparison named as in the text format ("lt_s", "ge_u",
// ...) holds for x and y.
bool i32_comparison_holds(const std::string& c, int32_t x, int32_t y) {
  const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
  if (c == "eq") return x == y;
  if (c == "ne") return x != y;
  if (c == "lt_s") return x < y;
  if (c == "lt_u") return ux < uy;
  if (c == "gt_s") return x > y;
  if (c == "gt_u") return ux > uy;
  if (c == "le_s") return x <= y;
  if (c == "le_u") return ux <= uy;
  if (c == "ge_s") return x >= y;
  return ux >= uy;
}

// Vector operations taking an operand shifted by a constant, each with its
// lanes computed here.
struct ShiftedVectorOp {
  const char* combine;
  const char* shift;
  uint32_t (*combined)(uint32_t shifted, uint32_t other);
};
constexpr ShiftedVectorOp shifted_vector_ops[] = {
    {"v128.xor", "i32x4.shl", [](uint32_t s, uint32_t o) { return s ^ o; }},
    {"v128.xor", "i32x4.shr_u", [](uint32_t s, uint32_t o) { return s ^ o; }},
    {"i32x4.add", "i32x4.shl", [](uint32_t s, uint32_t o) { return s + o; }},
    {"i32x4.add", "i32x4.shr_u", [](uint32_t s, uint32_t o) { return s + o; }},
    {"v128.or", "i32x4.shl", [](uint32_t s, uint32_t o) { return s | o; }},
    {"v128.or", "i32x4.shr_u", [](uint32_t s, uint32_t o) { return s | o; }},
};

// An i32x4 addition whose result a shifted-operand operation takes at
// once: for each operation, shifted operand on either side,
// counts taken modulo 32, sums that carry out of a lane and wrap, against
// the lanes computed here; a sum kept by a local.tee is still written.
TEST(Engine, VectorSumsShiftedAtOnceKeepTheirMeaning) {
  const auto& ops = shifted_vector_ops;
  const uint32_t counts[] = {0, 7, 31, 45};
  std::string text = "(module";
  for (const ShiftedVectorOp& op : ops)
    for (uint32_t n : counts) {
      const std::string name = std::string(op.combine) + op.shift + std::to_string(n);
      const std::string shifted = "(" + std::string(op.shift) + " (i32x4.add (local.get 0) (local.get 1)) (i32.const " +
                                  std::to_string(n) + "))";
      const std::string head = "(param v128 v128 v128) (result v128) (" + std::string(op.combine) + " ";
      text += "(func (export \"" + name + "_left\") " + head + shifted + " (local.get 2)))";
      text += "(func (export \"" + name + "_right\") " + head + "(local.get 2) " + shifted + "))";
    }
  text += R"((func (export "kept") (param v128 v128 v128) (result v128) (local v128)
    (i32x4.replace_lane 0
      (v128.xor (i32x4.shr_u (local.tee 3 (i32x4.add (local.get 0) (local.get 1))) (i32.const 7)) (local.get 2))
      (i32x4.extract_lane 1 (local.get 3))))))";
  Guest g({});
  ASSERT_TRUE(g.load(text));
  const uint32_t xs[4] = {0x9e3779b9u, 0xFFFFFFFFu, 1u, 0x80000001u};
  const uint32_t ys[4] = {0x9e3779b9u, 2u, 0x7FFFFFFFu, 0x80000000u};
  const uint32_t zs[4] = {0x12345678u, 0xFFFFFFFFu, 0u, 0x7FFFFFFFu};
  auto v128 = [](const uint32_t* lanes) {
    wasm::V128Bytes b;
    std::memcpy(b.data(), lanes, 16);
    return Value::from_v128(b);
  };
  auto lanes_of = [&](const std::string& func) {
    std::array<uint32_t, 4> out{};
    auto r = g.call(func, {v128(xs), v128(ys), v128(zs)});
    EXPECT_TRUE(r) << func;
    if (r) std::memcpy(out.data(), (*r)[0].v128.data(), 16);
    return out;
  };
  for (const ShiftedVectorOp& op : ops)
    for (uint32_t n : counts) {
      const bool left = std::string(op.shift) == "i32x4.shl";
      std::array<uint32_t, 4> expected{};
      for (int i = 0; i < 4; ++i) {
        const uint32_t sum = xs[i] + ys[i];
        expected[i] = op.combined(left ? sum << (n & 31) : sum >> (n & 31), zs[i]);
      }
      const std::string name = std::string(op.combine) + op.shift + std::to_string(n);
      EXPECT_EQ(lanes_of(name + "_left"), expected) << name;
      EXPECT_EQ(lanes_of(name + "_right"), expected) << name;
    }
  const std::array<uint32_t, 4> kept = lanes_of("kept");
  EXPECT_EQ(kept[0], xs[1] + ys[1]);
  EXPECT_EQ(kept[1], ((xs[1] + ys[1]) >> 7) ^ zs[1]);
}

// A shifted-operand operation whose shifted operand a v128.load just made
// loads it itself: for each operation, the address a slot or a slot plus a
// constant, the other operand the loaded value itself (kept by a
// local.tee, so still written before it is read) or another, against the
// lanes computed here; past the end it traps.
TEST(Engine, VectorValuesShiftedAsLoadedKeepTheirMeaning) {
  const auto& ops = shifted_vector_ops;
  const uint32_t n = 35;  // taken modulo 32
  std::string text = R"((module (memory 1)
    (func (export "put") (param i32 v128) (v128.store (local.get 0) (local.get 1))))";
  for (int i = 0; i < static_cast<int>(std::size(ops)); ++i) {
    const std::string op = ops[i].combine, shift = ops[i].shift, k = std::to_string(n), id = std::to_string(i);
    const std::string head = "(param i32 v128) (result v128) (local v128) ";
    auto shifted = [&](const std::string& value) { return "(" + shift + " " + value + " (i32.const " + k + "))"; };
    const std::string plain = "(v128.load offset=16 (local.get 0))";
    const std::string added = "(v128.load offset=16 (i32.add (local.get 0) (i32.const 8)))";
    text += "(func (export \"self" + id + "\") " + head + "(" + op + " " + shifted("(local.tee 2 " + plain + ")") +
            " (local.get 2)))";
    text += "(func (export \"other" + id + "\") " + head + "(" + op + " " + shifted(plain) + " (local.get 1)))";
    text += "(func (export \"added" + id + "\") " + head + "(" + op + " (local.get 1) " +
            shifted("(local.tee 2 " + added + ")") + "))";
  }
  Guest g({});
  ASSERT_TRUE(g.load(text + ")"));
  auto v128 = [](const std::array<uint32_t, 4>& lanes) {
    wasm::V128Bytes b;
    std::memcpy(b.data(), lanes.data(), 16);
    return Value::from_v128(b);
  };
  const std::array<uint32_t, 4> other = {0x12345678u, 0xFFFFFFFFu, 0u, 0x7FFFFFFFu};
  const std::array<uint32_t, 4> at16 = {0x9e3779b9u, 0xFFFFFFFFu, 1u, 0x80000001u};
  const std::array<uint32_t, 4> at24 = {0xdeadbeefu, 0x00010000u, 0x7FFFFFFFu, 3u};
  const int32_t base = 96;
  ASSERT_TRUE(g.call("put", {Value::from_i32(base + 16), v128(at16)}));
  ASSERT_TRUE(g.call("put", {Value::from_i32(base + 32), v128(at24)}));
  // The address plus 8 reads the first's upper half and the second's lower.
  const std::array<uint32_t, 4> straddling = {at16[2], at16[3], at24[0], at24[1]};
  for (int i = 0; i < static_cast<int>(std::size(ops)); ++i) {
    const bool left = std::string(ops[i].shift) == "i32x4.shl";
    auto shifted = [&](uint32_t x) { return left ? x << (n & 31) : x >> (n & 31); };
    std::array<uint32_t, 4> self{}, with_other{}, added{};
    for (int l = 0; l < 4; ++l) {
      self[l] = ops[i].combined(shifted(at16[l]), at16[l]);
      with_other[l] = ops[i].combined(shifted(at16[l]), other[l]);
      added[l] = ops[i].combined(shifted(straddling[l]), other[l]);
    }
    auto lanes = [&](const std::string& func) {
      std::array<uint32_t, 4> out{};
      auto r = g.call(func + std::to_string(i), {Value::from_i32(base), v128(other)});
      EXPECT_TRUE(r) << func << " " << ops[i].combine << " " << ops[i].shift;
      if (r) std::memcpy(out.data(), (*r)[0].v128.data(), 16);
      return out;
    };
    EXPECT_EQ(lanes("self"), self) << ops[i].combine << " " << ops[i].shift;
    EXPECT_EQ(lanes("other"), with_other) << ops[i].combine << " " << ops[i].shift;
    EXPECT_EQ(lanes("added"), added) << ops[i].combine << " " << ops[i].shift;
  }
  // The last 16 bytes load; a byte further, or an address past 4 GiB, traps
  // (the slot plus a constant wraps first, as an i32 addition does).
  struct Case {
    const char* func;
    int32_t at;
    bool traps;
  };
  const Case ends[] = {{"self0", 65536 - 32, false}, {"self0", 65536 - 31, true}, {"self0", -1, true},
                       {"added3", 65536 - 40, false}, {"added3", 65536 - 39, true}, {"added3", -1, false},
                       {"added3", -20, true}};
  for (const Case& c : ends) {
    auto r = g.call(c.func, {Value::from_i32(c.at), v128(other)});
    EXPECT_EQ(!r, c.traps) << c.func << " " << c.at;
    if (!r) {
      EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds);
    }
  }
}

// A float vector clamped between two constants (max then min, or min then
// max): its lanes match, bit for bit, those of the two instructions kept
// apart by a local.tee, NaNs and signed zeros included.
TEST(Engine, VectorClampsMatchTheTwoInstructions) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "f32_maxmin") (param v128) (result v128)
      (f32x4.min (f32x4.max (local.get 0) (v128.const f32x4 -1 -0 0 -inf)) (v128.const f32x4 1 0 -0 nan)))
    (func (export "f32_maxmin_apart") (param v128) (result v128) (local v128)
      (f32x4.min (local.tee 1 (f32x4.max (local.get 0) (v128.const f32x4 -1 -0 0 -inf))) (v128.const f32x4 1 0 -0 nan)))
    (func (export "f32_minmax") (param v128) (result v128)
      (f32x4.max (f32x4.min (local.get 0) (v128.const f32x4 1 0 -0 inf)) (v128.const f32x4 -1 -0 0 nan)))
    (func (export "f32_minmax_apart") (param v128) (result v128) (local v128)
      (f32x4.max (local.tee 1 (f32x4.min (local.get 0) (v128.const f32x4 1 0 -0 inf))) (v128.const f32x4 -1 -0 0 nan)))
    (func (export "f64_maxmin") (param v128) (result v128)
      (f64x2.min (f64x2.max (local.get 0) (v128.const f64x2 -0 -1)) (v128.const f64x2 0 nan)))
    (func (export "f64_maxmin_apart") (param v128) (result v128) (local v128)
      (f64x2.min (local.tee 1 (f64x2.max (local.get 0) (v128.const f64x2 -0 -1))) (v128.const f64x2 0 nan)))
    (func (export "f64_minmax") (param v128) (result v128)
      (f64x2.max (f64x2.min (local.get 0) (v128.const f64x2 0 1)) (v128.const f64x2 -0 -1)))
    (func (export "f64_minmax_apart") (param v128) (result v128) (local v128)
      (f64x2.max (local.tee 1 (f64x2.min (local.get 0) (v128.const f64x2 0 1))) (v128.const f64x2 -0 -1)))))"));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float f32_inputs[][4] = {{2, -0.0f, -0.0f, 3}, {0, 0, 0, 0}, {nan, -nan, 0.5f, -inf}, {-5, inf, 1e30f, -1e-40f}};
  const double f64_inputs[][2] = {{-0.0, 2}, {0.0, -3}, {std::numeric_limits<double>::quiet_NaN(), 0.5}, {-1e300, 1e-310}};
  auto call = [&](const char* func, const void* lanes) {
    wasm::V128Bytes in;
    std::memcpy(in.data(), lanes, 16);
    auto r = g.call(func, {Value::from_v128(in)});
    EXPECT_TRUE(r) << func;
    return r ? (*r)[0].v128 : wasm::V128Bytes{};
  };
  for (const char* func : {"f32_maxmin", "f32_minmax"})
    for (const auto& lanes : f32_inputs)
      EXPECT_EQ(call(func, lanes), call((std::string(func) + "_apart").c_str(), lanes)) << func << " " << lanes[0];
  for (const char* func : {"f64_maxmin", "f64_minmax"})
    for (const auto& lanes : f64_inputs)
      EXPECT_EQ(call(func, lanes), call((std::string(func) + "_apart").c_str(), lanes)) << func << " " << lanes[0];
  // And the values themselves: clamped, -0 below +0, a NaN bound gives NaN.
  float out[4];
  const wasm::V128Bytes r = call("f32_maxmin", f32_inputs[0]);
  std::memcpy(out, r.data(), 16);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_TRUE(out[1] == 0 && std::signbit(out[1]));
  EXPECT_TRUE(out[2] == 0 && std::signbit(out[2]));
  EXPECT_TRUE(std::isnan(out[3]));
}

// A clamp between bounds with neither NaN nor zero lanes takes a shorter
// form; every lane still matches, bit for bit, the two instructions kept
// apart: a signalling NaN comes out quieted with its payload, signed zeros
// and values equal to a bound stay as they are, and a lower bound above the
// upper one still applies max then min in order.
TEST(Engine, VectorClampsBetweenNonZeroBoundsMatchTheTwoInstructions) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "f32_maxmin") (param v128) (result v128)
      (f32x4.min (f32x4.max (local.get 0) (v128.const i32x4 0xc2c80000 0xff800000 0x00000001 0x40e00000))
                 (v128.const i32x4 0x42c80000 0x40a00000 0x00000002 0x40400000)))
    (func (export "f32_maxmin_apart") (param v128) (result v128) (local v128)
      (f32x4.min (local.tee 1 (f32x4.max (local.get 0) (v128.const i32x4 0xc2c80000 0xff800000 0x00000001 0x40e00000)))
                 (v128.const i32x4 0x42c80000 0x40a00000 0x00000002 0x40400000)))
    (func (export "f32_minmax") (param v128) (result v128)
      (f32x4.max (f32x4.min (local.get 0) (v128.const i32x4 0x42c80000 0x7f800000 0x80000001 0x40400000))
                 (v128.const i32x4 0xc2c80000 0xc0a00000 0x80000002 0x40e00000)))
    (func (export "f32_minmax_apart") (param v128) (result v128) (local v128)
      (f32x4.max (local.tee 1 (f32x4.min (local.get 0) (v128.const i32x4 0x42c80000 0x7f800000 0x80000001 0x40400000)))
                 (v128.const i32x4 0xc2c80000 0xc0a00000 0x80000002 0x40e00000)))
    (func (export "f64_maxmin") (param v128) (result v128)
      (f64x2.min (f64x2.max (local.get 0) (v128.const i64x2 0xfe37e43c8800759c 0x0000000000000001))
                 (v128.const i64x2 0x7ff0000000000000 0x3ff0000000000000)))
    (func (export "f64_maxmin_apart") (param v128) (result v128) (local v128)
      (f64x2.min (local.tee 1 (f64x2.max (local.get 0) (v128.const i64x2 0xfe37e43c8800759c 0x0000000000000001)))
                 (v128.const i64x2 0x7ff0000000000000 0x3ff0000000000000)))
    (func (export "f64_minmax") (param v128) (result v128)
      (f64x2.max (f64x2.min (local.get 0) (v128.const i64x2 0x3ff0000000000000 0x8000000000000001))
                 (v128.const i64x2 0xfff0000000000000 0xc000000000000000)))
    (func (export "f64_minmax_apart") (param v128) (result v128) (local v128)
      (f64x2.max (local.tee 1 (f64x2.min (local.get 0) (v128.const i64x2 0x3ff0000000000000 0x8000000000000001)))
                 (v128.const i64x2 0xfff0000000000000 0xc000000000000000)))))"));
  auto call = [&](const std::string& func, const void* lanes) {
    wasm::V128Bytes in;
    std::memcpy(in.data(), lanes, 16);
    auto r = g.call(func, {Value::from_v128(in)});
    EXPECT_TRUE(r) << func;
    return r ? (*r)[0].v128 : wasm::V128Bytes{};
  };
  // Each input in every lane: signalling and quiet NaNs with payloads, signed
  // zeros and infinities, the smallest subnormals (equal to a bound), and
  // numbers inside, outside and on the bounds.
  const uint32_t f32_inputs[] = {0x7fa00001, 0xffc12345, 0x7fc00000, 0x00000000, 0x80000000, 0x7f800000, 0xff800000,
                                 0x00000001, 0x80000001, 0x43160000, 0xc3160000, 0x40800000, 0x42c80000, 0xc2c80000};
  for (const char* func : {"f32_maxmin", "f32_minmax"})
    for (uint32_t bits : f32_inputs) {
      const uint32_t lanes[4] = {bits, bits, bits, bits};
      EXPECT_EQ(call(func, lanes), call(std::string(func) + "_apart", lanes)) << func << " " << std::hex << bits;
    }
  const uint64_t f64_inputs[] = {0x7ff4000000000001, 0xfff8000000abcdef, 0x0000000000000000, 0x8000000000000000,
                                 0x7ff0000000000000, 0xfff0000000000000, 0x0000000000000001, 0x8000000000000001,
                                 0x4000000000000000, 0xfe7e43c8800759c0, 0x3ff0000000000000};
  for (const char* func : {"f64_maxmin", "f64_minmax"})
    for (uint64_t bits : f64_inputs) {
      const uint64_t lanes[2] = {bits, bits};
      EXPECT_EQ(call(func, lanes), call(std::string(func) + "_apart", lanes)) << func << " " << std::hex << bits;
    }
  // And the values themselves: a signalling NaN quieted, payload kept; a
  // number clamped; a lower bound above the upper one gives the upper.
  const uint32_t in[4] = {0x7fa00001, 0x43160000, 0x00000000, 0x40800000};
  uint32_t out[4];
  const wasm::V128Bytes r = call("f32_maxmin", in);
  std::memcpy(out, r.data(), 16);
  EXPECT_EQ(out[0], 0x7fe00001u);
  EXPECT_EQ(out[1], 0x40a00000u);
  EXPECT_EQ(out[2], 0x00000001u);
  EXPECT_EQ(out[3], 0x40400000u);
}

// A vector operation whose result a v128.store takes at once, with or
// without a constant operand: operands in order, the offset added, and an
// access past the end traps before anything is written.
TEST(Engine, VectorResultsStoredAtOnceKeepTheirMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (memory 1)
    (func (export "sub") (param i32 v128 v128) (v128.store offset=4 (local.get 0) (i32x4.sub (local.get 1) (local.get 2))))
    (func (export "sub_k") (param i32 v128) (v128.store offset=8 (local.get 0) (i32x4.sub (local.get 1) (v128.const i32x4 1 2 3 -4))))
    (func (export "kept") (param i32 v128 v128) (result v128) (local v128)
      (v128.store (local.get 0) (local.tee 3 (i32x4.sub (local.get 1) (local.get 2))))
      (local.get 3))
    (func (export "read") (param i32) (result v128) (v128.load (local.get 0)))))"));
  const uint32_t xs[4] = {10, 0, 0x80000000u, 7};
  const uint32_t ys[4] = {3, 1, 1, 0xFFFFFFFFu};
  wasm::V128Bytes x, y;
  std::memcpy(x.data(), xs, 16);
  std::memcpy(y.data(), ys, 16);
  auto lanes_at = [&](int32_t at) {
    auto r = g.call("read", {Value::from_i32(at)});
    EXPECT_TRUE(r) << at;
    std::array<uint32_t, 4> lanes{};
    if (r) std::memcpy(lanes.data(), (*r)[0].v128.data(), 16);
    return lanes;
  };
  ASSERT_TRUE(g.call("sub", {Value::from_i32(16), Value::from_v128(x), Value::from_v128(y)}));
  EXPECT_EQ(lanes_at(20), (std::array<uint32_t, 4>{7, 0xFFFFFFFFu, 0x7FFFFFFFu, 8}));
  ASSERT_TRUE(g.call("sub_k", {Value::from_i32(32), Value::from_v128(x)}));
  EXPECT_EQ(lanes_at(40), (std::array<uint32_t, 4>{9, 0xFFFFFFFEu, 0x7FFFFFFDu, 11}));
  auto kept = g.call("kept", {Value::from_i32(64), Value::from_v128(x), Value::from_v128(y)});
  ASSERT_TRUE(kept);
  EXPECT_EQ(lanes_at(64), (std::array<uint32_t, 4>{7, 0xFFFFFFFFu, 0x7FFFFFFFu, 8}));
  EXPECT_EQ((*kept)[0].v128, [&] { wasm::V128Bytes b; std::memcpy(b.data(), lanes_at(64).data(), 16); return b; }());
  // The last 16 bytes fit; a byte further, or an address that would wrap, traps.
  EXPECT_TRUE(g.call("sub", {Value::from_i32(65536 - 20), Value::from_v128(x), Value::from_v128(y)}));
  EXPECT_TRUE(g.call("sub_k", {Value::from_i32(65536 - 24), Value::from_v128(x)}));
  struct Case {
    const char* func;
    int32_t at;
  };
  for (const Case& c : {Case{"sub", 65536 - 19}, Case{"sub_k", 65536 - 23}, Case{"sub", -1}, Case{"sub_k", -1}}) {
    const bool with_y = std::string(c.func) == "sub";
    std::vector<Value> args{Value::from_i32(c.at), Value::from_v128(x)};
    if (with_y) args.push_back(Value::from_v128(y));
    auto r = g.call(c.func, args);
    ASSERT_FALSE(r) << c.func << " " << c.at;
    EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds);
  }
  EXPECT_EQ(lanes_at(65536 - 16), (std::array<uint32_t, 4>{9, 0xFFFFFFFEu, 0x7FFFFFFDu, 11}));
}

// A vector operation with a constant whose other operand a v128.load just
// made, whether the address was a slot or a slot plus a constant (whose sum
// a local.tee still keeps): the loaded value stays the first operand, the
// offset is added, and past the end it traps.
TEST(Engine, VectorLoadsJoinedToAConstantOperationKeepTheirMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (memory 1)
    (data (i32.const 0) "\00\01\02\03\04\05\06\07\08\09\0a\0b\0c\0d\0e\0f\10\11\12\13\14\15\16\17\18\19\1a\1b\1c\1d\1e\1f\20\21\22\23\24\25\26\27\28\29\2a\2b\2c\2d\2e\2f\30\31\32\33\34\35\36\37\38\39\3a\3b\3c\3d\3e\3f")
    (func (export "plain") (param i32) (result v128)
      (i32x4.sub (v128.load offset=4 (local.get 0)) (v128.const i32x4 1 2 3 4)))
    (func (export "added") (param i32) (result v128)
      (i32x4.sub (v128.load offset=4 (i32.add (local.get 0) (i32.const 8))) (v128.const i32x4 1 2 3 4)))
    (func (export "added_kept") (param i32) (result v128) (local i32)
      (i32x4.replace_lane 3
        (i32x4.sub (v128.load offset=4 (local.tee 1 (i32.add (local.get 0) (i32.const 8)))) (v128.const i32x4 1 2 3 4))
        (local.get 1)))))"));
  // Byte i of memory is i below 64, then 0.
  auto word = [](uint32_t at) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; ++i) w |= (at + i < 64 ? at + i : 0) << (8 * i);
    return w;
  };
  auto lanes = [&](const char* func, int32_t at) {
    auto r = g.call(func, {Value::from_i32(at)});
    EXPECT_TRUE(r) << func << " " << at;
    std::array<uint32_t, 4> out{};
    if (r) std::memcpy(out.data(), (*r)[0].v128.data(), 16);
    return out;
  };
  for (uint32_t at : {0u, 3u, 44u}) {
    std::array<uint32_t, 4> plain{}, added{};
    for (uint32_t i = 0; i < 4; ++i) {
      plain[i] = word(at + 4 + 4 * i) - (i + 1);
      added[i] = word(at + 12 + 4 * i) - (i + 1);
    }
    EXPECT_EQ(lanes("plain", static_cast<int32_t>(at)), plain) << at;
    EXPECT_EQ(lanes("added", static_cast<int32_t>(at)), added) << at;
    added[3] = at + 8;
    EXPECT_EQ(lanes("added_kept", static_cast<int32_t>(at)), added) << at;
  }
  // The last 16 bytes load; a byte further, or an address that would wrap, traps.
  EXPECT_EQ(lanes("plain", 65536 - 20), (std::array<uint32_t, 4>{0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 0xFFFFFFFCu}));
  EXPECT_EQ(lanes("added", 65536 - 28)[0], 0xFFFFFFFFu);
  struct Case {
    const char* func;
    int32_t at;
  };
  for (const Case& c : {Case{"plain", 65536 - 19}, Case{"added", 65536 - 27}, Case{"plain", -1}, Case{"added", -9}}) {
    auto r = g.call(c.func, {Value::from_i32(c.at)});
    ASSERT_FALSE(r) << c.func << " " << c.at;
    EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds);
  }
}

// A vector operation whose other operand a plain v128.load just made loads
// it itself: for every operation, with the load second (and first, which
// only integer operations take, theirs commuting bit for bit), the lanes
// match those of the two instructions kept apart by a local.tee, NaN
// payloads and signed zeros included; the offset is added, and past the end
// it traps.
TEST(Engine, VectorOperationsOnALoadedOperandMatchTheTwoInstructions) {
  const char* ops[] = {"v128.and",  "v128.andnot", "v128.or",   "v128.xor",  "i8x16.add", "i8x16.sub", "i16x8.add",
                       "i16x8.sub", "i16x8.mul",   "i32x4.add", "i32x4.sub", "i32x4.mul", "i64x2.add", "i64x2.sub",
                       "i64x2.mul", "f32x4.add",   "f32x4.sub", "f32x4.mul", "f32x4.div", "f32x4.min", "f32x4.max",
                       "f64x2.add", "f64x2.sub",   "f64x2.mul", "f64x2.div", "f64x2.min", "f64x2.max"};
  std::string text = R"((module (memory 1)
    (func (export "put") (param i32 v128) (v128.store (local.get 0) (local.get 1))))";
  for (int i = 0; i < static_cast<int>(std::size(ops)); ++i) {
    const std::string op = ops[i], n = std::to_string(i);
    const std::string load = "(v128.load offset=16 (local.get 1))", kept = "(local.tee 2 " + load + ")";
    const std::string head = "(param v128 i32) (result v128) (local v128) (" + op + " ";
    text += "(func (export \"second" + n + "\") " + head + "(local.get 0) " + load + "))";
    text += "(func (export \"second_apart" + n + "\") " + head + "(local.get 0) " + kept + "))";
    text += "(func (export \"first" + n + "\") " + head + load + " (local.get 0)))";
    text += "(func (export \"first_apart" + n + "\") " + head + kept + " (local.get 0)))";
  }
  Guest g({});
  ASSERT_TRUE(g.load(text + ")"));
  auto v128 = [](std::array<uint32_t, 4> lanes) {
    wasm::V128Bytes b;
    std::memcpy(b.data(), lanes.data(), 16);
    return Value::from_v128(b);
  };
  // Pairs (operand, loaded value): NaNs with different payloads on both
  // sides (a float operation's NaN comes from one operand in particular),
  // signed zeros, subnormals, carries across lanes, ordinary numbers.
  const std::array<uint32_t, 4> pairs[][2] = {
      {{0x7fa00001, 0xffc00002, 0x7fc00003, 0x00000000}, {0x7fc00011, 0x7fa00012, 0x3f800000, 0x80000000}},
      {{0x80000000, 0x00000000, 0x00000001, 0xffffffff}, {0x00000000, 0x80000000, 0x80000001, 0x00000001}},
      {{0x3fc00000, 0xc0200000, 0x7f7fffff, 0x7ff80000}, {0x40400000, 0x3e800000, 0x7f7fffff, 0x00000000}},
      {{0x00000000, 0x7ff40000, 0x00000000, 0xfff80000}, {0x00000001, 0x7ff80000, 0x00000000, 0x80000000}},
  };
  for (int i = 0; i < static_cast<int>(std::size(ops)); ++i)
    for (const auto& pair : pairs)
      for (int32_t at : {0, 5}) {
        ASSERT_TRUE(g.call("put", {Value::from_i32(at + 16), v128(pair[1])}));
        for (const char* form : {"second", "first"}) {
          const std::string fused = form + std::to_string(i), apart = std::string(form) + "_apart" + std::to_string(i);
          auto r = g.call(fused, {v128(pair[0]), Value::from_i32(at)});
          auto e = g.call(apart, {v128(pair[0]), Value::from_i32(at)});
          ASSERT_TRUE(r && e) << ops[i];
          EXPECT_EQ((*r)[0].v128, (*e)[0].v128) << ops[i] << " " << form << " at " << at << " " << std::hex << pair[0][0];
        }
      }
  // The last 16 bytes load; a byte further, or an address that would wrap, traps.
  ASSERT_TRUE(g.call("second9", {v128({1, 2, 3, 4}), Value::from_i32(65536 - 32)}));
  for (int32_t at : {65536 - 31, -1, -16}) {
    auto r = g.call("second9", {v128({1, 2, 3, 4}), Value::from_i32(at)});
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds);
  }
}

// A product added to at once is rounded twice, as the two instructions
// are (a fused multiply-add would keep the product's low bits), and its
// NaNs follow the canonicalisation setting.
TEST(Engine, MultiplyThenAddRoundsTwice) {
  const char* text = R"((module
    (func (export "f64") (param f64 f64 f64) (result f64) (f64.add (f64.mul (local.get 0) (local.get 1)) (local.get 2)))
    (func (export "f32") (param f32 f32 f32) (result f32) (f32.add (f32.mul (local.get 0) (local.get 1)) (local.get 2)))))";
  for (bool canon : {false, true}) {
    Guest g({.canonicalize_nans = canon});
    ASSERT_TRUE(g.load(text));
    const double e64 = std::ldexp(1.0, -30);
    auto d = g.call("f64", {Value::from_f64(1 + e64), Value::from_f64(1 - e64), Value::from_f64(-1)});
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0].f64, 0.0);  // fused: -2^-60
    const float e32 = std::ldexp(1.0f, -13);
    auto f = g.call("f32", {Value::from_f32(1 + e32), Value::from_f32(1 - e32), Value::from_f32(-1)});
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0].f32, 0.0f);  // fused: -2^-26
    float nan_payload = std::bit_cast<float>(0x7FA00001u);
    auto n = g.call("f32", {Value::from_f32(nan_payload), Value::from_f32(1), Value::from_f32(0)});
    ASSERT_TRUE(n);
    if (canon) EXPECT_EQ((*n)[0].f32_bits(), 0x7FC00000u);
    else EXPECT_EQ((*n)[0].f32_bits() & 0x7FFFFFu, 0x600001u);
  }
}

// A difference or a product by a constant added to at once, on either side
// of the addition: each step rounds as its own instruction would, the
// operands keep their order, and NaNs follow the canonicalisation setting.
TEST(Engine, FloatStepsAddedToAtOnceRoundEachStep) {
  const char* text = R"((module
    (func (export "sub_add") (param f64 f64 f64) (result f64) (f64.add (f64.sub (local.get 0) (local.get 1)) (local.get 2)))
    (func (export "add_sub") (param f64 f64 f64) (result f64) (f64.add (local.get 2) (f64.sub (local.get 0) (local.get 1))))
    (func (export "muli_add") (param f64 f64 f64) (result f64) (f64.add (f64.mul (local.get 0) (f64.const 0.1)) (local.get 1)))
    (func (export "add_muli") (param f64 f64 f64) (result f64) (f64.add (local.get 1) (f64.mul (local.get 0) (f64.const 0.1))))
    (func (export "sub_add32") (param f32 f32 f32) (result f32) (f32.add (f32.sub (local.get 0) (local.get 1)) (local.get 2)))
    (func (export "add_sub32") (param f32 f32 f32) (result f32) (f32.add (local.get 2) (f32.sub (local.get 0) (local.get 1))))
    (func (export "muli_add32") (param f32 f32 f32) (result f32) (f32.add (f32.mul (local.get 0) (f32.const 0.1)) (local.get 1)))
    (func (export "add_muli32") (param f32 f32 f32) (result f32) (f32.add (local.get 1) (f32.mul (local.get 0) (f32.const 0.1))))))";
  const double big = std::ldexp(1.0, 60);
  struct Case {
    double a, b, c;
  };
  const Case cases[] = {{big, -1.0, -big}, {1 + std::ldexp(1.0, -30), 1.0, 3.0}, {7.25, 0.75, -1e-17}, {-0.0, 0.0, -0.0}};
  for (bool canon : {false, true}) {
    Guest g({.canonicalize_nans = canon});
    ASSERT_TRUE(g.load(text));
    for (const Case& c : cases) {
      auto call64 = [&](const char* f) {
        auto r = g.call(f, {Value::from_f64(c.a), Value::from_f64(c.b), Value::from_f64(c.c)});
        EXPECT_TRUE(r) << f;
        return r ? std::bit_cast<uint64_t>((*r)[0].f64) : 0;
      };
      const double diff = c.a - c.b, product = c.a * 0.1;
      EXPECT_EQ(call64("sub_add"), std::bit_cast<uint64_t>(diff + c.c)) << c.a;
      EXPECT_EQ(call64("add_sub"), std::bit_cast<uint64_t>(c.c + diff)) << c.a;
      EXPECT_EQ(call64("muli_add"), std::bit_cast<uint64_t>(product + c.b)) << c.a;
      EXPECT_EQ(call64("add_muli"), std::bit_cast<uint64_t>(c.b + product)) << c.a;
      const float a = static_cast<float>(c.a), b = static_cast<float>(c.b), k = static_cast<float>(c.c);
      auto call32 = [&](const char* f) {
        auto r = g.call(f, {Value::from_f32(a), Value::from_f32(b), Value::from_f32(k)});
        EXPECT_TRUE(r) << f;
        return r ? (*r)[0].f32_bits() : 0;
      };
      const float diff32 = a - b, product32 = a * 0.1f;
      EXPECT_EQ(call32("sub_add32"), std::bit_cast<uint32_t>(diff32 + k)) << a;
      EXPECT_EQ(call32("add_sub32"), std::bit_cast<uint32_t>(k + diff32)) << a;
      EXPECT_EQ(call32("muli_add32"), std::bit_cast<uint32_t>(product32 + b)) << a;
      EXPECT_EQ(call32("add_muli32"), std::bit_cast<uint32_t>(b + product32)) << a;
    }
    // A NaN with a payload: canonical when asked for, else still a NaN.
    const float nan_payload = std::bit_cast<float>(0x7FA00001u);
    for (const char* f : {"sub_add32", "add_sub32", "muli_add32", "add_muli32"}) {
      auto n = g.call(f, {Value::from_f32(nan_payload), Value::from_f32(1), Value::from_f32(0)});
      ASSERT_TRUE(n) << f;
      if (canon) EXPECT_EQ((*n)[0].f32_bits(), 0x7FC00000u) << f;
      else EXPECT_TRUE(std::isnan((*n)[0].f32)) << f;
    }
  }
}

// Regression: a comparison kept in a local by local.tee and then jumped on
// was fused with the jump, and the local was never written.
TEST(Engine, AConditionKeptInALocalIsWrittenBeforeTheJump) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "lt") (param i32 i32) (result i32) (local i32)
      (block (br_if 0 (local.tee 2 (i32.lt_s (local.get 0) (local.get 1)))))
      (local.get 2))
    (func (export "lt_const") (param i32 i32) (result i32) (local i32)
      (block (br_if 0 (local.tee 2 (i32.lt_s (local.get 0) (i32.const 5)))))
      (local.get 2))
    (func (export "eqz") (param i32 i32) (result i32) (local i32)
      (block (br_if 0 (local.tee 2 (i32.eqz (local.get 0)))))
      (local.get 2))
    (func (export "f64_le") (param i32 i32) (result i32) (local i32)
      (if (local.tee 2 (f64.le (f64.convert_i32_s (local.get 0)) (f64.const 5)))
        (then (nop)))
      (local.get 2))))"));
  struct Case {
    const char* func;
    int32_t x, y, result;
  };
  const Case cases[] = {
      {"lt", 1, 2, 1}, {"lt", 2, 1, 0}, {"lt_const", 1, 0, 1}, {"lt_const", 9, 0, 0},
      {"eqz", 0, 0, 1}, {"eqz", 3, 0, 0}, {"f64_le", 1, 0, 1}, {"f64_le", 9, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_i32(c.x), Value::from_i32(c.y)});
    ASSERT_TRUE(r) << c.func;
    EXPECT_EQ((*r)[0].i32, c.result) << c.func << " " << c.x;
  }
}

// A select on a comparison just made becomes one instruction, and a jump
// on the negation of one (i32.eqz of it) keeps its meaning: every i32
// comparison, with a second value or a constant, signed and unsigned at
// their boundaries, and the float ones with a NaN, which fails every
// comparison but ne.
TEST(Engine, ComparisonsSelectedOnAndJumpedOnNegatedKeepTheirMeaning) {
  const char* comparisons[] = {"eq", "ne", "lt_s", "lt_u", "gt_s", "gt_u", "le_s", "le_u", "ge_s", "ge_u"};
  std::string text = "(module";
  for (const char* c : comparisons) {
    const std::string n = c;
    text += "(func (export \"sel_" + n + "\") (param i32 i32 i64 i64) (result i64)"
            " (select (local.get 2) (local.get 3) (i32." + n + " (local.get 0) (local.get 1))))";
    text += "(func (export \"sel_const_" + n + "\") (param i32 i32 i64 i64) (result i64)"
            " (select (local.get 2) (local.get 3) (i32." + n + " (local.get 0) (i32.const -2))))";
    text += "(func (export \"unless_" + n + "\") (param i32 i32) (result i32)"
            " (block (br_if 0 (i32.eqz (i32." + n + " (local.get 0) (local.get 1)))) (return (i32.const 1)))"
            " (i32.const 0))";
  }
  text += R"(
    (func (export "unless_f64_le") (param f64 f64) (result i32)
      (block (br_if 0 (i32.eqz (f64.le (local.get 0) (local.get 1)))) (return (i32.const 1)))
      (i32.const 0))
    (func (export "unless_f32_ne_const") (param f64 f64) (result i32)
      (block (br_if 0 (i32.eqz (f32.ne (f32.demote_f64 (local.get 0)) (f32.const 2)))) (return (i32.const 1)))
      (i32.const 0))
    (func (export "unless_teed") (param i32 i32) (result i32) (local i32)
      (block (br_if 0 (i32.eqz (local.tee 2 (i32.lt_s (local.get 0) (local.get 1))))))
      (local.get 2)))";
  text += ")";
  Guest g({});
  ASSERT_TRUE(g.load(text)) << text;

  const auto holds = i32_comparison_holds;
  const int64_t if_true = 0x1122334455667788, if_false = -0x0102030405060708;
  const int32_t values[] = {-2, -1, 0, 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  for (const char* c : comparisons) {
    for (int32_t x : values) {
      for (int32_t y : values) {
        const std::vector<Value> args = {Value::from_i32(x), Value::from_i32(y), Value::from_i64(if_true),
                                         Value::from_i64(if_false)};
        auto r = g.call(std::string("sel_") + c, args);
        ASSERT_TRUE(r) << c;
        EXPECT_EQ((*r)[0].i64, holds(c, x, y) ? if_true : if_false) << c << " " << x << " " << y;
        r = g.call(std::string("sel_const_") + c, args);
        ASSERT_TRUE(r) << c;
        EXPECT_EQ((*r)[0].i64, holds(c, x, -2) ? if_true : if_false) << c << " " << x << " with -2";
        r = g.call(std::string("unless_") + c, {Value::from_i32(x), Value::from_i32(y)});
        ASSERT_TRUE(r) << c;
        EXPECT_EQ((*r)[0].i32, holds(c, x, y) ? 1 : 0) << "unless " << c << " " << x << " " << y;
      }
    }
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct FloatCase {
    const char* func;
    double x, y;
    int32_t result;  // 1 when the comparison held
  };
  const FloatCase float_cases[] = {
      {"unless_f64_le", 1, 2, 1}, {"unless_f64_le", 2, 2, 1}, {"unless_f64_le", 3, 2, 0},
      {"unless_f64_le", nan, 2, 0}, {"unless_f64_le", 1, nan, 0},
      {"unless_f32_ne_const", 2, 0, 0}, {"unless_f32_ne_const", 3, 0, 1}, {"unless_f32_ne_const", nan, 0, 1},
  };
  for (const FloatCase& c : float_cases) {
    auto r = g.call(c.func, {Value::from_f64(c.x), Value::from_f64(c.y)});
    ASSERT_TRUE(r) << c.func;
    EXPECT_EQ((*r)[0].i32, c.result) << c.func << " " << c.x << " " << c.y;
  }
  // The comparison kept in a local by local.tee is still written.
  for (auto [x, y, want] : {std::tuple{1, 2, 1}, std::tuple{2, 1, 0}}) {
    auto r = g.call("unless_teed", {Value::from_i32(x), Value::from_i32(y)});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].i32, want) << x << " " << y;
  }
}

// Vector constants ride in the code after the instruction using them:
// kept in locals (whose producer then writes the local), used by an
// operation at once, at the head of a loop a branch lands on, and in a
// loop run many times.
TEST(Engine, VectorConstantsKeepTheirValues) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "consts") (param i32) (result i32) (local v128 v128)
      (local.set 1 (v128.const i32x4 1 2 3 4))
      (local.set 2 (i32x4.add (local.get 1) (v128.const i32x4 10 20 30 40)))
      (loop $l
        (local.set 1 (i32x4.mul (v128.const i32x4 2 2 2 2) (local.get 1)))
        (local.set 2 (i32x4.add (local.get 2) (v128.const i32x4 -1 0 1 2)))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (i32.add
        (i32.add (i32x4.extract_lane 0 (local.get 1)) (i32x4.extract_lane 3 (local.get 1)))
        (i32.add (i32x4.extract_lane 0 (local.get 2)) (i32x4.extract_lane 3 (local.get 2)))))
    (func (export "splat_const") (result v128)
      (f32x4.max (v128.const f32x4 -1 2 -0 0) (v128.const f32x4 0 -3 0 -0)))))"));
  for (int32_t n : {1, 5}) {
    auto r = g.call("consts", {Value::from_i32(n)});
    ASSERT_TRUE(r);
    // lane 0: 1 << n and 11 - n; lane 3: 4 << n and 44 + 2n
    EXPECT_EQ((*r)[0].i32, (1 << n) + (4 << n) + (11 - n) + (44 + 2 * n)) << n;
  }
  auto r = g.call("splat_const");
  ASSERT_TRUE(r);
  float lanes[4];
  std::memcpy(lanes, (*r)[0].v128.data(), 16);
  EXPECT_EQ(lanes[0], 0.0f);
  EXPECT_EQ(lanes[1], 2.0f);
  EXPECT_FALSE(std::signbit(lanes[2]));  // max(-0, +0) is +0, either way round
  EXPECT_FALSE(std::signbit(lanes[3]));
}

// A shift by a constant then or'ed or added with a constant is one
// instruction: counts past 31 wrap, the sum wraps at 32 bits, a shifted
// value kept by local.tee is still written, and as an address it still
// joins the access, unless a tee keeps the shifted value.
TEST(Engine, ShiftThenConstantKeepsItsMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (memory 1)
    (func (export "shl_or") (param i32) (result i32)
      (i32.or (i32.shl (local.get 0) (i32.const 1)) (i32.const 1)))
    (func (export "shl_add_wraps") (param i32) (result i32)
      (i32.add (i32.shl (local.get 0) (i32.const 33)) (i32.const -5)))
    (func (export "teed") (param i32) (result i32) (local i32)
      (i32.add (i32.or (local.tee 1 (i32.shl (local.get 0) (i32.const 3))) (i32.const 7))
               (i32.mul (local.get 1) (i32.const 1000))))
    (func (export "store_load") (param i32) (result i32) (local i32)
      (i32.store (i32.add (i32.shl (local.get 0) (i32.const 2)) (i32.const 16)) (i32.const 77))
      (i32.add (i32.load (i32.add (local.tee 1 (i32.shl (local.get 0) (i32.const 2))) (i32.const 16)))
               (local.get 1)))))"));
  struct Case {
    const char* func;
    int32_t x, result;
  };
  const Case cases[] = {
      {"shl_or", 5, 11}, {"shl_or", -1, -1}, {"shl_or", 0x40000000, std::numeric_limits<int32_t>::min() + 1},
      {"shl_add_wraps", 4, 3}, {"shl_add_wraps", 1, -3}, {"shl_add_wraps", 0x7fffffff, -7},
      {"teed", 2, 16023}, {"teed", 0, 7},
      {"store_load", 3, 77 + 12}, {"store_load", 0, 77},
  };
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_i32(c.x)});
    ASSERT_TRUE(r) << c.func;
    EXPECT_EQ((*r)[0].i32, c.result) << c.func << " " << c.x;
  }
  // Past the end of memory the fused access traps.
  auto r = g.call("store_load", {Value::from_i32(16380)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds);
}

// A select on bits under a mask, and an i32 sum or xor rotated by a
// constant: every case against the same computation kept apart by a local
// (which must still be written),
// across masks of no, one, the top and several bits, selects of i64 and
// f64 values (a NaN's bits pass unchanged), counts past 31 and right
// rotations.
TEST(Engine, MaskedSelectsAndRotatedResultsMatchTheInstructionsApart) {
  struct Form {
    const char* name;
    const char* params;
    const char* result;
    const char* body;  // $v is the value: an operation's result at once, or read back from local 9
  };
  const Form forms[] = {
      {"sel_low", "(param i32 i32 i32)", "i32", "(select (local.get 1) (local.get 2) $v)"},
      {"sel_i64", "(param i32 i64 i64)", "i64", "(select (local.get 1) (local.get 2) $v)"},
      {"sel_f64", "(param i32 f64 f64)", "f64", "(select (local.get 1) (local.get 2) $v)"},
  };
  const char* masks[] = {"0", "1", "0x80000000", "0x0ff0"};
  std::string text = "(module";
  auto apart = [](const std::string& op) { return "(local.set 9 " + op + ") (local.get 9)"; };
  auto with = [](std::string body, const std::string& v) { return body.replace(body.find("$v"), 2, v); };
  for (const Form& f : forms) {
    for (unsigned m = 0; m < std::size(masks); ++m) {
      const std::string op = std::string("(i32.and (local.get 0) (i32.const ") + masks[m] + "))";
      const std::string head = std::string(f.params) + " (result " + f.result + ") (local i32 i32 i32 i32 i32 i32 i32)";
      text += "(func (export \"" + std::string(f.name) + std::to_string(m) + "\") " + head + " " + with(f.body, op) + ")";
      text += "(func (export \"" + std::string(f.name) + std::to_string(m) + "_apart\") " + head + " " +
              with(f.body, "(block (result i32) " + apart(op) + ")") + ")";
    }
  }
  const char* rotations[] = {"(i32.rotl (i32.add (local.get 0) (local.get 1)) (i32.const 1))",
                             "(i32.rotl (i32.xor (local.get 0) (local.get 1)) (i32.const 16))",
                             "(i32.rotr (i32.add (local.get 1) (local.get 0)) (i32.const 7))",
                             "(i32.rotr (i32.xor (local.get 0) (local.get 1)) (i32.const 0))",
                             "(i32.rotl (i32.add (local.get 0) (local.get 0)) (i32.const 45))",
                             "(i32.rotr (i32.xor (local.get 1) (local.get 0)) (i32.const 32))"};
  for (unsigned i = 0; i < std::size(rotations); ++i) {
    std::string joined = rotations[i], kept = rotations[i];
    // Apart: the operation's result goes through local 2 first.
    const size_t inner = kept.find("(i32.", 1), close = kept.find("))", inner) + 1;
    kept = kept.substr(0, inner) + "(local.tee 2 " + kept.substr(inner, close - inner) + ")" + kept.substr(close);
    const std::string head = "(param i32 i32) (result i32) (local i32)";
    text += "(func (export \"rot" + std::to_string(i) + "\") " + head + " " + joined + ")";
    text += "(func (export \"rot" + std::to_string(i) + "_apart\") " + head + " " + kept + ")";
  }
  text += ")";
  Guest g({});
  ASSERT_TRUE(g.load(text)) << text;

  const int32_t conds[] = {0, 1, 2, 0x10, 0x0100, std::numeric_limits<int32_t>::min(), -1, 0x7ffff00e};
  const int64_t if_true = 0x1122334455667788, if_false = -0x0102030405060708;
  const uint64_t nan_bits = 0x7ff4000000000123;  // a signalling NaN with a payload
  for (unsigned m = 0; m < std::size(masks); ++m) {
    const uint32_t mask = static_cast<uint32_t>(std::stoul(masks[m], nullptr, 0));
    for (int32_t c : conds) {
      const bool taken = (static_cast<uint32_t>(c) & mask) != 0;
      const std::string n = std::to_string(m);
      for (const char* suffix : {"", "_apart"}) {
        auto r = g.call("sel_low" + n + suffix, {Value::from_i32(c), Value::from_i32(7), Value::from_i32(-9)});
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)[0].i32, taken ? 7 : -9) << "mask " << masks[m] << " cond " << c << suffix;
        r = g.call("sel_i64" + n + suffix, {Value::from_i32(c), Value::from_i64(if_true), Value::from_i64(if_false)});
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)[0].i64, taken ? if_true : if_false) << "mask " << masks[m] << " cond " << c << suffix;
        r = g.call("sel_f64" + n + suffix,
                   {Value::from_i32(c), Value::from_f64(std::bit_cast<double>(nan_bits)), Value::from_f64(-0.0)});
        ASSERT_TRUE(r);
        EXPECT_EQ(std::bit_cast<uint64_t>((*r)[0].f64), taken ? nan_bits : 0x8000000000000000u)
            << "mask " << masks[m] << " cond " << c << suffix;
      }
    }
  }

  uint32_t (*const expected[])(uint32_t, uint32_t) = {
      [](uint32_t x, uint32_t y) { return std::rotl(x + y, 1); },
      [](uint32_t x, uint32_t y) { return std::rotl(x ^ y, 16); },
      [](uint32_t x, uint32_t y) { return std::rotr(y + x, 7); },
      [](uint32_t x, uint32_t y) { return x ^ y; },
      [](uint32_t x, uint32_t) { return std::rotl(x + x, 13); },
      [](uint32_t x, uint32_t y) { return y ^ x; },
  };
  const uint32_t values[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x9e3779b9u, 0x7fffffffu};
  for (unsigned i = 0; i < std::size(rotations); ++i) {
    for (uint32_t x : values) {
      for (uint32_t y : values) {
        const std::vector<Value> args = {Value::from_i32(static_cast<int32_t>(x)), Value::from_i32(static_cast<int32_t>(y))};
        for (const char* suffix : {"", "_apart"}) {
          auto r = g.call("rot" + std::to_string(i) + suffix, args);
          ASSERT_TRUE(r);
          EXPECT_EQ(static_cast<uint32_t>((*r)[0].i32), expected[i](x, y)) << rotations[i] << suffix << " " << x << " " << y;
        }
      }
    }
  }
}

// A value xor'ed with itself shifted (x ^= x >> k) right after an xor with
// a shifted operand made it: every pair of directions, counts of 0, 31 and
// past 31, the first's other operand apart from its shifted one, and the
// first's result still written to its local. Pairs with the second xor
// taking another operand, or shifting the first's input, keep their
// meaning too.
TEST(Engine, XorShiftPairsMatchTheStepsApart) {
  struct Pair {
    const char* first;
    unsigned j;
    const char* second;
    unsigned k;
    const char* other;  // the second xor's unshifted operand
  };
  const Pair pairs[] = {
      {"shl", 13, "shr_u", 17, "2"}, {"shl", 45, "shl", 5, "2"},   {"shr_u", 7, "shl", 31, "2"},
      {"shr_u", 31, "shr_u", 0, "2"}, {"shl", 0, "shr_u", 32, "2"}, {"shr_u", 1, "shl", 1, "2"},
      {"shl", 3, "shr_u", 9, "1"},  // another operand: stays apart
      {"shl", 3, "shr_u", 9, "0"},  // the first's input: stays apart
  };
  std::string text = "(module";
  for (unsigned i = 0; i < std::size(pairs); ++i) {
    const Pair& p = pairs[i];
    text += "(func (export \"pair" + std::to_string(i) + "\") (param i32 i32) (result i32) (local i32 i32)" +
            "(local.set 2 (i32.xor (i32." + p.first + " (local.get 0) (i32.const " + std::to_string(p.j) +
            ")) (local.get 1)))" + "(local.set 3 (i32.xor (local.get " + p.other + ") (i32." + p.second +
            " (local.get 2) (i32.const " + std::to_string(p.k) + "))))" +
            "(i32.add (local.get 3) (i32.mul (local.get 2) (i32.const 3))))";
  }
  text += ")";
  Guest g({});
  ASSERT_TRUE(g.load(text)) << text;

  auto shift = [](const char* dir, uint32_t v, unsigned n) {
    return std::string(dir) == "shl" ? v << (n & 31) : v >> (n & 31);
  };
  const uint32_t values[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x9e3779b9u, 0x12345678u};
  for (unsigned i = 0; i < std::size(pairs); ++i) {
    const Pair& p = pairs[i];
    for (uint32_t x : values) {
      for (uint32_t y : {0u, 0xdeadbeefu}) {
        const uint32_t t = shift(p.first, x, p.j) ^ y;
        const uint32_t other = std::string(p.other) == "2" ? t : std::string(p.other) == "1" ? y : x;
        const uint32_t want = (other ^ shift(p.second, t, p.k)) + t * 3;
        auto r = g.call("pair" + std::to_string(i), {Value::from_i32(static_cast<int32_t>(x)),
                                                     Value::from_i32(static_cast<int32_t>(y))});
        ASSERT_TRUE(r);
        EXPECT_EQ(static_cast<uint32_t>((*r)[0].i32), want) << "pair " << i << " x " << x << " y " << y;
      }
    }
  }
}

// A float jump on a sum just computed, compared with a constant: every
// comparison of both types, taken when it holds or when it fails, against
// the same jump on a sum kept in a local; NaN sums (a NaN operand,
// infinities of both signs) fail every comparison but ne, and the sum is
// rounded to its type before it is compared.
TEST(Engine, FloatJumpsOnASumMatchTheAdditionApart) {
  const char* comparisons[] = {"eq", "ne", "lt", "gt", "le", "ge"};
  const double constants[] = {4.0, 0.30000000000000004, -0.0};
  std::string text = "(module";
  for (const char* type : {"f32", "f64"}) {
    for (const char* c : comparisons) {
      for (unsigned k = 0; k < std::size(constants); ++k) {
        char constant[64];
        std::snprintf(constant, sizeof constant, "%a", constants[k]);
        const std::string t = type, name = t + "_" + c + std::to_string(k);
        const std::string sum = "(" + t + ".add (local.get 0) (local.get 1))";
        for (bool apart : {false, true}) {
          const std::string value = apart ? "(local.tee 2 " + sum + ")" : sum;
          const std::string cmp = "(" + t + "." + c + " " + value + " (" + t + ".const " + constant + "))";
          const std::string head = "(param " + t + " " + t + ") (result i32) (local " + t + ")";
          const std::string suffix = apart ? "_apart" : "";
          text += "(func (export \"if_" + name + suffix + "\") " + head + " (block (br_if 0 " + cmp +
                  ") (return (i32.const 0))) (i32.const 1))";
          text += "(func (export \"unless_" + name + suffix + "\") " + head + " (block (br_if 0 (i32.eqz " + cmp +
                  ")) (return (i32.const 0))) (i32.const 1))";
        }
      }
    }
  }
  text += ")";
  Guest g({});
  ASSERT_TRUE(g.load(text)) << text;

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> operands[] = {{1, 3},      {2, 2.5},  {3, 0.5},   {0.1, 0.2}, {nan, 1},
                                                {1, nan},    {inf, -inf}, {-0.0, 0.0}, {-0.0, -0.0}, {1e308, 1e308},
                                                {0.3, 4e-17}};
  auto holds = [](const std::string& c, auto x, auto y) {
    if (c == "eq") return x == y;
    if (c == "ne") return x != y;
    if (c == "lt") return x < y;
    if (c == "gt") return x > y;
    if (c == "le") return x <= y;
    return x >= y;
  };
  for (const char* type : {"f32", "f64"}) {
    const bool f64 = std::string(type) == "f64";
    for (const char* c : comparisons) {
      for (unsigned k = 0; k < std::size(constants); ++k) {
        const std::string name = std::string(type) + "_" + c + std::to_string(k);
        for (auto [x, y] : operands) {
          const bool held = f64 ? holds(c, x + y, constants[k])
                                : holds(c, static_cast<float>(x) + static_cast<float>(y), static_cast<float>(constants[k]));
          const std::vector<Value> args = f64 ? std::vector<Value>{Value::from_f64(x), Value::from_f64(y)}
                                              : std::vector<Value>{Value::from_f32(static_cast<float>(x)),
                                                                   Value::from_f32(static_cast<float>(y))};
          for (const char* suffix : {"", "_apart"}) {
            auto r = g.call("if_" + name + suffix, args);
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)[0].i32, held ? 1 : 0) << "if " << name << suffix << " " << x << " + " << y;
            r = g.call("unless_" + name + suffix, args);
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)[0].i32, held ? 0 : 1) << "unless " << name << suffix << " " << x << " + " << y;
          }
        }
      }
    }
  }
}

// Two loads at scaled addresses compared at once by a jump or a select:
// every comparison, the first value on either side, values at the
// edges of signed and unsigned order, a second address read from the
// first value, and a trap at either access.
TEST(Engine, LoadsComparedAtOnceKeepTheirMeaning) {
  const char* comparisons[] = {"eq", "ne", "lt_s", "lt_u", "gt_s", "gt_u", "le_s", "le_u", "ge_s", "ge_u"};
  const std::string at_i = "(i32.load (i32.add (i32.shl (local.get 0) (i32.const 2)) (i32.const 16)))";
  const std::string at_j = "(i32.load (i32.add (i32.shl (local.get 1) (i32.const 2)) (i32.const 16)))";
  std::string text = R"((module (memory 1)
    (data (i32.const 16) "\fe\ff\ff\ff\ff\ff\ff\ff\00\00\00\00\01\00\00\00\00\00\00\80\ff\ff\ff\7f\05\00\00\00"))";
  for (const char* c : comparisons) {
    const std::string n = c;
    // A value of 1 when the comparison of a[i] with a[j] holds.
    text += "(func (export \"jump_" + n + "\") (param i32 i32) (result i32)"
            " (block (br_if 0 (i32." + n + " " + at_i + " " + at_j + ")) (return (i32.const 0))) (i32.const 1))";
    text += "(func (export \"select_" + n + "\") (param i32 i32 i32 i32) (result i32)"
            " (select (local.get 2) (local.get 3) (i32." + n + " " + at_i + " " + at_j + ")))";
    // The same with a[j] on the left, loaded second.
    text += "(func (export \"jump_swapped_" + n + "\") (param i32 i32) (result i32) (local i32 i32)"
            " (local.set 2 " + at_i + ") (local.set 3 " + at_j + ")"
            " (block (br_if 0 (i32." + n + " (local.get 3) (local.get 2))) (return (i32.const 0))) (i32.const 1))";
    text += "(func (export \"select_swapped_" + n + "\") (param i32 i32 i32 i32) (result i32) (local i32 i32)"
            " (local.set 4 " + at_i + ") (local.set 5 " + at_j + ")"
            " (select (local.get 2) (local.get 3) (i32." + n + " (local.get 5) (local.get 4))))";
  }
  // The second address is the first value (a[6] holds 5), or is kept in
  // the local the first value went to.
  text += R"(
    (func (export "chase") (param i32 i32 i32 i32) (result i32) (local i32)
      (select (local.get 2) (local.get 3)
        (i32.lt_s (local.tee 4 (i32.load (i32.add (i32.shl (local.get 0) (i32.const 2)) (i32.const 16))))
                  (i32.load (i32.add (i32.shl (local.get 4) (i32.const 2)) (i32.const 16))))))
    (func (export "overwritten") (param i32 i32 i32 i32) (result i32) (local i32)
      (select (local.get 2) (local.get 3)
        (i32.lt_s (local.tee 4 (i32.load (i32.add (i32.shl (local.get 0) (i32.const 2)) (i32.const 16))))
                  (i32.load (local.tee 4 (i32.add (i32.shl (local.get 1) (i32.const 2)) (i32.const 16)))))))))";
  Guest g({});
  ASSERT_TRUE(g.load(text)) << text;

  const int32_t a[] = {-2, -1, 0, 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 5};
  const auto holds = i32_comparison_holds;
  // Selects answer 1 or 0 through their operands, as the jumps do.
  auto call = [&](const std::string& func, int32_t i, int32_t j) {
    if (func.starts_with("jump")) return g.call(func, {Value::from_i32(i), Value::from_i32(j)});
    return g.call(func, {Value::from_i32(i), Value::from_i32(j), Value::from_i32(1), Value::from_i32(0)});
  };
  for (const char* c : comparisons) {
    for (int32_t i = 0; i < 6; ++i) {
      for (int32_t j = 0; j < 6; ++j) {
        for (const char* form : {"jump_", "select_"}) {
          auto r = call(form + std::string(c), i, j);
          ASSERT_TRUE(r) << form << c;
          EXPECT_EQ((*r)[0].i32, holds(c, a[i], a[j]) ? 1 : 0) << form << c << " " << a[i] << " " << a[j];
          r = call(form + std::string("swapped_") + c, i, j);
          ASSERT_TRUE(r) << form << c;
          EXPECT_EQ((*r)[0].i32, holds(c, a[j], a[i]) ? 1 : 0) << form << "swapped " << c << " " << a[j] << " " << a[i];
        }
      }
    }
    // Either access past the end traps, whichever the other does.
    for (auto [i, j] : {std::pair{16380, 0}, std::pair{0, 16380}, std::pair{0x20000000, 0}, std::pair{0, 0x10000000}}) {
      for (const char* form : {"jump_", "select_", "jump_swapped_", "select_swapped_"}) {
        auto r = call(form + std::string(c), i, j);
        ASSERT_FALSE(r) << form << c << " " << i << " " << j;
        EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds) << form << c;
      }
    }
  }
  // chase: whether a[i] < a[a[i]].
  for (int32_t i : {2, 3, 6}) {  // 0 < -2 no, 1 < -1 no, 5 < INT_MAX
    auto r = call("chase", i, 0);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ((*r)[0].i32, a[i] < a[a[i]] ? 1 : 0) << i;
  }
  std::expected<std::vector<Value>, wasm::Trap> r;
  // overwritten: the first value is compared, not the address the local
  // holds by then.
  for (auto [i, j] : {std::pair{2, 3}, std::pair{3, 2}, std::pair{5, 0}, std::pair{4, 5}}) {
    r = call("overwritten", i, j);
    ASSERT_TRUE(r) << i << " " << j;
    EXPECT_EQ((*r)[0].i32, a[i] < a[j] ? 1 : 0) << i << " " << j;
  }
  // A shift past 32 bits wraps: index 2^30 + 1 reads a[1].
  r = call("jump_lt_s", 0x40000001, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i32, a[1] < a[0] ? 1 : 0);
  r = call("select_gt_s", 0x40000001, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i32, a[1] > a[0] ? 1 : 0);
}

// Two i32 stores in a row run as one: in their order (the second wins at
// one address), runs of three and four all written, and a second store
// past the end traps after the first is written, a first one before the
// second is.
TEST(Engine, StoresInPairsKeepTheirMeaningAndOrder) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (memory 1)
    (func (export "two") (param i32 i32 i32 i32) (result i32)
      (i32.store (local.get 0) (local.get 2))
      (i32.store (local.get 1) (local.get 3))
      (i32.load (local.get 0)))
    (func (export "four") (param i32 i32 i32 i32) (result i32)
      (i32.store (local.get 0) (local.get 1))
      (i32.store offset=4 (local.get 0) (local.get 2))
      (i32.store offset=8 (local.get 0) (local.get 3))
      (i32.store offset=12 (local.get 0) (local.get 1))
      (i32.add (i32.add (i32.load (local.get 0)) (i32.load offset=4 (local.get 0)))
               (i32.add (i32.load offset=8 (local.get 0)) (i32.load offset=12 (local.get 0)))))
    (func (export "three") (param i32 i32 i32 i32) (result i32)
      (i32.store (local.get 0) (local.get 1))
      (i32.store offset=4 (local.get 0) (local.get 2))
      (i32.store offset=8 (local.get 0) (local.get 3))
      (i32.add (i32.load (local.get 0)) (i32.add (i32.load offset=4 (local.get 0)) (i32.load offset=8 (local.get 0)))))
    (func (export "peek") (param i32) (result i32) (i32.load (local.get 0)))))"));
  auto call = [&](const char* func, int32_t w, int32_t x, int32_t y, int32_t z) {
    return g.call(func, {Value::from_i32(w), Value::from_i32(x), Value::from_i32(y), Value::from_i32(z)});
  };
  auto peek = [&](int32_t at) {
    auto r = g.call("peek", {Value::from_i32(at)});
    return r ? (*r)[0].i32 : -1;
  };
  struct Case {
    const char* func;
    int32_t w, x, y, z;
    std::optional<int32_t> result;  // nullopt: out of bounds
    int32_t peek_at, peeked;        // a word after the call, trap or not
  };
  const Case cases[] = {
      {"two", 100, 200, 11, 22, 11, 200, 22},
      {"two", 100, 100, 11, 22, 22, 100, 22},                   // the second store wins
      {"two", 100, 102, 11, 22, 11 + (22 << 16), 102, 22},     // its bytes over the first's
      {"two", 300, 65534, 33, 44, std::nullopt, 300, 33},      // past the end after the first is written
      {"two", -4, 400, 55, 66, std::nullopt, 400, 0},          // before the second is
      {"three", 128, 5, 6, 7, 18, 136, 7},
      {"four", 64, 1, 2, 3, 7, 76, 1},
      {"four", 65536 - 12, 1, 2, 9, std::nullopt, 65536 - 4, 9},  // the last past the end, three written
  };
  for (const Case& c : cases) {
    auto r = call(c.func, c.w, c.x, c.y, c.z);
    if (!c.result) {
      ASSERT_FALSE(r) << c.func << " " << c.w << " " << c.x;
      EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds) << c.func;
    } else {
      ASSERT_TRUE(r) << c.func << " " << c.w << " " << c.x;
      EXPECT_EQ((*r)[0].i32, *c.result) << c.func << " " << c.w << " " << c.x;
    }
    EXPECT_EQ(peek(c.peek_at), c.peeked) << c.func << " " << c.w << " " << c.x;
  }
}

// An i32 product by a constant added to at once is one instruction: with a
// constant or a value on either side, wrapping at 32 bits, and a product
// kept in a local still written; a copy just before a shift-and-or is
// written first, whichever of its two slots the shift reads.
TEST(Engine, ProductsAddedToAndCopiesBeforeAShiftKeepTheirMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "mul_add_const") (param i32 i32) (result i32)
      (i32.add (i32.mul (local.get 0) (i32.const 1664525)) (i32.const 1013904223)))
    (func (export "mul_add_left") (param i32 i32) (result i32)
      (i32.add (i32.mul (local.get 0) (i32.const -31)) (local.get 1)))
    (func (export "mul_add_right") (param i32 i32) (result i32)
      (i32.add (local.get 1) (i32.mul (local.get 0) (i32.const 31))))
    (func (export "mul_teed") (param i32 i32) (result i32) (local i32)
      (i32.xor (i32.add (local.tee 2 (i32.mul (local.get 0) (i32.const 3))) (local.get 1))
               (i32.mul (local.get 2) (i32.const 256))))
    (func (export "chain") (param i32 i32) (result i32)
      (local.set 1 (i32.add (i32.mul (local.get 1) (i32.const 31)) (local.get 0)))
      (local.set 1 (i32.add (i32.mul (local.get 1) (i32.const 31)) (i32.const 7)))
      (local.get 1))
    (func (export "copy_from") (param i32 i32) (result i32) (local i32)
      (local.set 2 (local.get 0))
      (local.set 0 (i32.or (i32.shl (local.get 0) (i32.const 1)) (i32.const 1)))
      (i32.add (i32.mul (local.get 2) (i32.const 65536)) (local.get 0)))
    (func (export "copy_into") (param i32 i32) (result i32) (local i32)
      (local.set 2 (local.get 0))
      (local.set 1 (i32.or (i32.shl (local.get 2) (i32.const 3)) (i32.const 5)))
      (i32.add (i32.mul (local.get 2) (i32.const 65536)) (local.get 1)))
    (func (export "copy_kept") (param i32 i32) (result i32) (local i32 i32)
      (local.set 2 (local.get 0))
      (local.set 3 (i32.or (local.tee 2 (i32.shl (local.get 0) (i32.const 33))) (i32.const 1)))
      (i32.add (i32.mul (local.get 2) (i32.const 65536)) (local.get 3)))))"));
  struct Case {
    const char* func;
    uint32_t x, y, result;
  };
  const uint32_t x = 0x89abcdefu, y = 0x12345678u;
  const Case cases[] = {
      {"mul_add_const", 12345, 0, 12345u * 1664525u + 1013904223u},
      {"mul_add_const", x, 0, x * 1664525u + 1013904223u},  // wraps
      {"mul_add_left", x, y, x * static_cast<uint32_t>(-31) + y},
      {"mul_add_left", 0, y, y},
      {"mul_add_right", x, y, y + x * 31u},
      {"mul_add_right", 0xffffffffu, 31, 0},
      {"mul_teed", 5, 1, (15u + 1u) ^ (15u * 256u)},
      {"mul_teed", x, y, (x * 3u + y) ^ (x * 3u * 256u)},
      {"chain", 9, 2, (2u * 31u + 9u) * 31u + 7u},
      {"chain", x, y, (y * 31u + x) * 31u + 7u},
      {"copy_from", 5, 0, 5u * 65536u + 11u},
      {"copy_from", 0x80000001u, 0, 0x80000001u * 65536u + 3u},  // the shift drops the top bit
      {"copy_into", 6, 0, 6u * 65536u + (48u | 5u)},
      {"copy_kept", 3, 0, 6u * 65536u + 7u},  // the tee overwrites the copy: the count of 33 shifts by 1
  };
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_i32(static_cast<int32_t>(c.x)), Value::from_i32(static_cast<int32_t>(c.y))});
    ASSERT_TRUE(r) << c.func;
    EXPECT_EQ(static_cast<uint32_t>((*r)[0].i32), c.result) << c.func << " " << c.x << " " << c.y;
  }
}

// Setting a declared local to zero before anything wrote it, on the way
// straight from the entry, is left out (locals start at zero); after a
// block's end or inside a loop, where another value may have been written,
// it must still happen.
// `local.tee L; local.set M; local.get L` (a counter stepped into a
// temporary, as compilers write `++i < n`): when nothing else reads L, the
// tee writes nothing and the read takes M. Every other shape must still
// see L written.
TEST(Engine, ACounterTeedIntoATemporaryReadsTheValueSet) {
  const std::string module = R"((module
    (func (export "count") (param i32) (result i32) (local i32 i32 i32)
      (loop $l
        (local.set 3 (i32.add (local.get 3) (local.get 1)))
        (br_if $l (i32.lt_u (local.tee 2 (i32.add (local.get 1) (i32.const 1))) (local.set 1) (local.get 2)
                            (local.get 0))))
      (i32.add (local.get 3) (i32.mul (local.get 1) (i32.const 1000))))
    (func (export "read_after") (param i32) (result i32) (local i32 i32)
      (loop $l
        (br_if $l (i32.lt_u (local.tee 2 (i32.add (local.get 1) (i32.const 2))) (local.set 1) (local.get 2)
                            (local.get 0))))
      (i32.add (local.get 2) (i32.mul (local.get 1) (i32.const 1000))))
    (func (export "set_overwritten") (param i32) (result i32) (local i32 i32)
      (local.set 1 (local.get 0))
      (local.tee 2 (i32.mul (local.get 1) (i32.const 3)))
      (local.set 1)
      (local.get 2)
      (local.set 1 (i32.const 99))
      (i32.add (i32.mul (local.get 1) (i32.const 1000))))
    (func (export "from_itself") (param i32) (result i32) (local i32)
      (local.get 0) (i32.const 5) (i32.add) (local.tee 1) (local.set 0) (local.get 1)
      (i32.mul (local.get 0) (i32.const 1000)) (i32.add))
    (func (export "twice") (param i32) (result i32) (local i32 i32)
      (local.tee 2 (i32.add (local.get 0) (i32.const 1))) (local.set 1) (local.get 2)
      (local.tee 2 (i32.add (local.get 1) (i32.const 1))) (local.set 1) (local.get 2)
      (i32.mul (i32.const 1000)) (i32.add))
    (func (export "vector") (param i32) (result i32) (local v128 v128)
      (local.set 1 (i32x4.splat (local.get 0)))
      (local.tee 2 (i32x4.add (local.get 1) (v128.const i32x4 1 2 3 4))) (local.set 1) (local.get 2)
      (i32x4.extract_lane 3)
      (i32.mul (i32x4.extract_lane 1 (local.get 1)) (i32.const 1000)) (i32.add))
    (func (export "wide_sum") (param i32) (result i32) (local i64 i64 f64 f64)
      (local.set 1 (i64.extend_i32_s (local.get 0)))
      (local.tee 2 (i64.sub (local.get 1) (i64.const 10))) (local.set 1) (local.get 2)
      (i32.wrap_i64)
      (local.set 3 (f64.convert_i32_s (local.get 0)))
      (local.tee 4 (f64.mul (local.get 3) (f64.const 0.5))) (local.set 3) (local.get 4)
      (i32.trunc_f64_s)
      (i32.add)
      (i32.add (i32.wrap_i64 (local.get 1)) (i32.trunc_f64_s (local.get 3)))
      (i32.mul (i32.const 1000)) (i32.add))))";
  struct Case {
    const char* func;
    int32_t x, result;
  };
  const Case cases[] = {
      {"count", 5, 10 + 5 * 1000},  // 0 + 1 + 2 + 3 + 4, and the counter ends at 5
      {"count", 1, 0 + 1000},
      {"read_after", 7, 8 + 8 * 1000},  // the temporary is read after the loop
      {"set_overwritten", 4, 12 + 99 * 1000},  // the value read back is the one set, not the later 99
      {"from_itself", 2, 7 + 7 * 1000},
      {"twice", 1, 2 + 3 * 1000},
      {"vector", 10, 14 + 12 * 1000},
      {"wide_sum", 40, (30 + 20) + (30 + 20) * 1000},
      {"wide_sum", -7, (-17 + -3) + (-17 + -3) * 1000},
  };
  // With fuel first: a counter read wrongly then ends in a trap rather
  // than a loop that never ends.
  for (bool fuel : {true, false}) {
    Guest g({.fuel = fuel});
    ASSERT_TRUE(g.load(module));
    for (const Case& c : cases) {
      if (fuel) g.store.set_fuel(1'000'000);
      auto r = g.call(c.func, {Value::from_i32(c.x)});
      ASSERT_TRUE(r) << c.func << ": " << r.error().message;
      EXPECT_EQ((*r)[0].i32, c.result) << c.func << " " << c.x << (fuel ? " with fuel" : "");
    }
  }
}

// A counter stepped, then a bound read from memory or a global, then the
// comparison and jump: the step moves past the read to join the jump.
// Each function has a twin that keeps them apart, and reads that write
// the step's slots keep their place.
TEST(Engine, ACounterStepMovedPastItsBoundKeepsItsMeaning) {
  const std::string module = R"((module
    (memory 1)
    (global $bound (mut i32) (i32.const 0))
    (func (export "memory_bound") (param i32) (result i32) (local i32 i32)
      (i32.store (i32.const 8) (local.get 0))
      (loop $l
        (local.set 2 (i32.add (local.get 2) (local.get 1)))
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get 1) (i32.load (i32.const 8)))))
      (i32.add (local.get 2) (i32.mul (local.get 1) (i32.const 1000))))
    (func (export "memory_bound_apart") (param i32) (result i32) (local i32 i32)
      (i32.store (i32.const 8) (local.get 0))
      (loop $l
        (local.set 2 (i32.add (local.get 2) (local.get 1)))
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get 1) (i32.load (i32.add (local.get 2) (i32.sub (i32.const 8) (local.get 2)))))))
      (i32.add (local.get 2) (i32.mul (local.get 1) (i32.const 1000))))
    (func (export "global_bound") (param i32) (result i32) (local i32)
      (global.set $bound (local.get 0))
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.const 3)))
        (br_if $l (i32.gt_s (global.get $bound) (local.get 1))))
      (local.get 1))
    (func (export "global_bound_apart") (param i32) (result i32) (local i32)
      (global.set $bound (local.get 0))
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.const 3)))
        (br_if $l (i32.gt_s (i32.or (global.get $bound) (i32.const 0)) (local.get 1))))
      (local.get 1))
    (func (export "read_overwrites_counter") (param i32) (result i32) (local i32)
      (i32.store (i32.const 8) (i32.const 7))
      (block $b
        (local.set 1 (i32.add (local.get 0) (i32.const 1)))
        (local.set 1 (i32.load (i32.const 8)))
        (br_if $b (i32.lt_u (local.get 1) (local.get 0)))
        (return (i32.const -1)))
      (local.get 1))
    (func (export "read_overwrites_operand") (param i32) (result i32) (local i32)
      (i32.store (i32.const 8) (i32.const 7))
      (block $b
        (local.set 1 (i32.add (local.get 0) (i32.const 1)))
        (local.set 0 (i32.load (i32.const 8)))
        (br_if $b (i32.lt_u (local.get 1) (local.get 0)))
        (return (i32.sub (i32.const 0) (local.get 1))))
      (local.get 1))
    (func (export "bound_out_of_bounds") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get 1) (i32.load offset=65534 (i32.const 0)))))
      (local.get 1))))";
  struct Case {
    const char* func;
    int32_t x;
    std::optional<int32_t> result;  // none: out of bounds
  };
  const Case cases[] = {
      {"memory_bound", 5, 10 + 5 * 1000},  // 0 + 1 + 2 + 3 + 4, the counter ends at 5
      {"memory_bound", 0, 0 + 1 * 1000},   // once through: 1 < 0 fails
      {"global_bound", 10, 12},
      {"global_bound", -4, 3},
      {"read_overwrites_counter", 9, 7},   // compares the 7 read, not 9 + 1
      {"read_overwrites_counter", 5, -1},
      {"read_overwrites_operand", 9, -10},  // 10 < 7 fails: the step read 9 before the 7 was read
      {"read_overwrites_operand", 3, 4},   // 4 < 7
      {"bound_out_of_bounds", 0, std::nullopt},
  };
  for (bool fuel : {true, false}) {  // with fuel first, as a loop gone wrong then ends
    Guest g({.fuel = fuel});
    ASSERT_TRUE(g.load(module));
    for (const Case& c : cases) {
      const std::string name = c.func;
      for (const std::string& f : {name, name + "_apart"}) {
        if (!g.instance->func(f)) continue;
        if (fuel) g.store.set_fuel(1'000'000);
        auto r = g.call(f, {Value::from_i32(c.x)});
        if (!c.result) {
          ASSERT_FALSE(r) << f;
          EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds) << f;
          continue;
        }
        ASSERT_TRUE(r) << f << ": " << r.error().message;
        EXPECT_EQ((*r)[0].i32, *c.result) << f << " " << c.x << (fuel ? " with fuel" : "");
      }
    }
  }
}

// A float vector product by a constant whose result a sum with a loaded
// operand takes at once: for each form of the product (of a
// value, of a load, of a load at a slot plus a constant) and both lane
// types, lane for lane bit-exact with the two kept apart (NaN lanes, signed
// zeros, overflow to infinity), and a load out of bounds traps with
// nothing stored.
TEST(Engine, AVectorProductSummedAtOnceKeepsItsMeaning) {
  std::string text = R"((module
    (memory 1)
    (global $g (mut i32) (i32.const 0))
    (func (export "put") (param i32 i64) (i64.store (local.get 0) (local.get 1)))
    (func (export "get") (param i32) (result i64) (i64.load (local.get 0))))";
  struct Form {
    const char* name;
    const char* product;  // of the value at $x, the constant k
  };
  const Form forms[] = {
      {"value", "(T.mul (T.neg (v128.load (local.get $x))) K)"},
      {"load", "(T.mul (v128.load offset=16 (local.get $x)) K)"},
      {"load_plus", "(T.mul (v128.load (i32.add (local.get $x) (i32.const 16))) K)"},
  };
  const std::pair<const char*, const char*> types[] = {
      {"f32x4", "(v128.const i32x4 0x40000000 0x80000000 0x7fc00123 0x7f7fffff)"},  // 2, -0, a NaN, the largest
      {"f64x2", "(v128.const i64x2 0xbff0000000000000 0x7ff8000000000abc)"},        // -1, a NaN
  };
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  for (const auto& [type, k] : types) {
    for (const Form& form : forms) {
      const std::string product = replace(replace(form.product, "T.", std::string(type) + "."), "K", k);
      for (bool apart : {false, true}) {
        text += std::string("\n    (func (export \"") + type + "_" + form.name + (apart ? "_apart" : "") +
                "\") (param $x i32) (param $y i32) (local $p v128)\n      (local.set $p " + product + ")\n" +
                (apart ? "      (global.set $g (i32.const 1))\n" : "") + "      (v128.store (i32.const 256) (" + type +
                ".add (local.get $p) (v128.load (local.get $y)))))";
      }
    }
  }
  text += ")";
  Guest g({});
  ASSERT_TRUE(g.load(text));
  // Lanes of x and y, as two halves of a vector each; x is read at 0 (the
  // value's form) or at 16.
  const uint64_t f32_lanes[][2] = {
      {0x3fc000003f800000ull, 0xbf80000040400000ull},  // 1, 1.5 | 3, -1
      {0x8000000000000000ull, 0x7f8000017fc00001ull},  // 0, -0 | a quiet NaN, a signalling one
      {0x7f7fffff00800000ull, 0xff8000007f800000ull},  // the smallest normal, the largest | inf, -inf
      {0x0000000100000000ull, 0x7fc0beef80000000ull},  // 0, a subnormal | -0, a NaN
  };
  const uint64_t f64_lanes[][2] = {
      {0x3ff8000000000000ull, 0x4008000000000000ull},  // 1.5, 3
      {0x8000000000000000ull, 0x7ff0000000000001ull},  // -0, a signalling NaN
      {0x7ff8000000000123ull, 0x0000000000000001ull},  // a NaN, a subnormal
      {0x7fefffffffffffffull, 0xfff0000000000000ull},  // the largest, -inf
  };
  auto put = [&](uint32_t at, uint64_t v) {
    ASSERT_TRUE(g.call("put", {Value::from_i32(static_cast<int32_t>(at)), Value::from_i64(static_cast<int64_t>(v))}));
  };
  auto result = [&](const std::string& f, uint32_t x, uint32_t y) -> std::optional<std::array<uint64_t, 2>> {
    put(256, 0x5555555555555555ull);
    put(264, 0x5555555555555555ull);
    auto r = g.call(f, {Value::from_i32(static_cast<int32_t>(x)), Value::from_i32(static_cast<int32_t>(y))});
    if (!r) {
      EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds) << f;
      auto low = g.call("get", {Value::from_i32(256)}), high = g.call("get", {Value::from_i32(264)});
      EXPECT_EQ(static_cast<uint64_t>((*low)[0].i64), 0x5555555555555555ull) << f << ": stored before the trap";
      EXPECT_EQ(static_cast<uint64_t>((*high)[0].i64), 0x5555555555555555ull) << f << ": stored before the trap";
      return std::nullopt;
    }
    auto low = g.call("get", {Value::from_i32(256)}), high = g.call("get", {Value::from_i32(264)});
    return std::array<uint64_t, 2>{static_cast<uint64_t>((*low)[0].i64), static_cast<uint64_t>((*high)[0].i64)};
  };
  int compared = 0;
  for (const auto& [type, k] : types) {
    const bool f32 = std::string(type) == "f32x4";
    const auto& lanes = f32 ? f32_lanes : f64_lanes;
    for (const auto& x : lanes) {
      for (const auto& y : lanes) {
        for (uint32_t at : {0u, 16u}) {
          put(at, x[0]);
          put(at + 8, x[1]);
        }
        put(64, y[0]);
        put(72, y[1]);
        for (const Form& form : forms) {
          const std::string f = std::string(type) + "_" + form.name;
          auto joined = result(f, 0, 64), kept = result(f + "_apart", 0, 64);
          ASSERT_TRUE(joined && kept) << f;
          EXPECT_EQ(*joined, *kept) << f << " x " << std::hex << x[0] << " " << x[1] << " y " << y[0] << " " << y[1];
          ++compared;
        }
      }
    }
    // 1.5 * 2 + 3 = 6 in the first f32 lane, 1.5 * -1 + 4.5 = 3 in the
    // first f64 lane (the value's form negates -1.5 first).
    put(0, f32 ? 0xbfc00000ull : 0xbff8000000000000ull);
    put(16, f32 ? 0x3fc00000ull : 0x3ff8000000000000ull);
    put(64, f32 ? 0x40400000ull : 0x4012000000000000ull);
    for (const Form& form : forms) {
      auto r = result(std::string(type) + "_" + form.name, 0, 64);
      ASSERT_TRUE(r);
      EXPECT_EQ(f32 ? (*r)[0] & 0xffffffffu : (*r)[0], f32 ? 0x40c00000ull : 0x4008000000000000ull) << type << " " << form.name;
    }
    // Either load out of bounds: the trap, and nothing stored.
    for (const Form& form : forms) {
      const std::string f = std::string(type) + "_" + form.name;
      EXPECT_FALSE(result(f, 0, 65536 - 8)) << f;
      EXPECT_FALSE(result(f, 65536 - 8, 64)) << f;
    }
  }
  EXPECT_EQ(compared, 2 * 16 * 3);
}

// A float vector clamp between constants whose result a product by a
// constant stored at once takes: both orders of the clamp,
// with bounds that are plain numbers and with zero and NaN bounds, both
// lane types, lane for lane bit-exact with the two kept apart, and a store
// out of bounds traps with nothing stored.
TEST(Engine, AClampScaledIntoMemoryAtOnceKeepsItsMeaning) {
  struct Type {
    const char* name;
    const char *plain_low, *plain_high, *odd_low, *odd_high, *scale;
  };
  const Type types[] = {
      {"f32x4", "(v128.const f32x4 -100 -100 -100 -100)", "(v128.const f32x4 100 100 100 100)",
       "(v128.const i32x4 0x80000000 0 0x7fc00042 0xbf800000)", "(v128.const i32x4 0 0x80000000 0x3f800000 0x7fc00077)",
       "(v128.const i32x4 0x3f7fbe77 0xbf800000 0x7fc00005 0x71800000)"},  // 0.999, -1, a NaN, 2^100
      {"f64x2", "(v128.const f64x2 -100 -100)", "(v128.const f64x2 100 100)",
       "(v128.const i64x2 0x8000000000000000 0x7ff8000000000042)", "(v128.const i64x2 0 0x3ff0000000000000)",
       "(v128.const i64x2 0x7ff8000000000005 0x7e00000000000000)"},  // a NaN, 2^993
  };
  std::string text = R"((module
    (memory 1)
    (global $g (mut i32) (i32.const 0))
    (func (export "put") (param i32 i64) (i64.store (local.get 0) (local.get 1)))
    (func (export "get") (param i32) (result i64) (i64.load (local.get 0))))";
  for (const Type& t : types) {
    const std::string T = t.name;
    for (bool odd : {false, true}) {
      const std::string low = odd ? t.odd_low : t.plain_low, high = odd ? t.odd_high : t.plain_high;
      const std::string x = "(" + T + ".neg (v128.load (local.get $x)))";
      const std::pair<std::string, std::string> clamps[] = {
          {"max_min", "(" + T + ".min (" + T + ".max " + x + " " + low + ") " + high + ")"},
          {"min_max", "(" + T + ".max (" + T + ".min " + x + " " + high + ") " + low + ")"},
      };
      for (const auto& [order, clamp] : clamps) {
        const std::string name = T + "_" + order + (odd ? "_odd" : "");
        text += "\n    (func (export \"" + name + "\") (param $x i32) (param $out i32)\n      (v128.store (local.get $out) (" +
                T + ".mul " + clamp + " " + t.scale + ")))";
        text += "\n    (func (export \"" + name + "_apart\") (param $x i32) (param $out i32) (local $c v128)\n      (local.set $c " +
                clamp + ")\n      (global.set $g (i32.const 1))\n      (v128.store (local.get $out) (" + T +
                ".mul (local.get $c) " + t.scale + ")))";
      }
    }
  }
  text += ")";
  Guest g({});
  ASSERT_TRUE(g.load(text));
  auto put = [&](uint32_t at, uint64_t v) {
    ASSERT_TRUE(g.call("put", {Value::from_i32(static_cast<int32_t>(at)), Value::from_i64(static_cast<int64_t>(v))}));
  };
  auto get = [&](uint32_t at) { return static_cast<uint64_t>((*g.call("get", {Value::from_i32(static_cast<int32_t>(at))}))[0].i64); };
  const uint64_t f32_lanes[][2] = {
      {0x3fc000003f800000ull, 0xc2f00000c3480000ull},  // 1, 1.5 | -200, -120
      {0x8000000000000000ull, 0x7f8000017fc00001ull},  // 0, -0 | a quiet NaN, a signalling one
      {0x7f7fffff00800000ull, 0xff8000007f800000ull},  // the smallest normal, the largest | inf, -inf
      {0x0000000142c80000ull, 0x7fc0beefc2c80000ull},  // 100, a subnormal | -100, a NaN
  };
  const uint64_t f64_lanes[][2] = {
      {0x3ff8000000000000ull, 0xc069000000000000ull},  // 1.5, -200
      {0x8000000000000000ull, 0x7ff0000000000001ull},  // -0, a signalling NaN
      {0x7ff8000000000123ull, 0x0000000000000001ull},  // a NaN, a subnormal
      {0x7fefffffffffffffull, 0xfff0000000000000ull},  // the largest, -inf
  };
  int compared = 0;
  for (const Type& t : types) {
    const bool f32 = std::string(t.name) == "f32x4";
    for (const auto& x : f32 ? f32_lanes : f64_lanes) {
      put(0, x[0]);
      put(8, x[1]);
      for (const char* order : {"max_min", "min_max"}) {
        for (const char* odd : {"", "_odd"}) {
          const std::string f = std::string(t.name) + "_" + order + odd;
          std::array<uint64_t, 2> out[2];
          for (int apart = 0; apart < 2; ++apart) {
            put(64, 0x5555555555555555ull);
            put(72, 0x5555555555555555ull);
            ASSERT_TRUE(g.call(apart ? f + "_apart" : f, {Value::from_i32(0), Value::from_i32(64)})) << f;
            out[apart] = {get(64), get(72)};
          }
          EXPECT_EQ(out[0], out[1]) << f << " x " << std::hex << x[0] << " " << x[1];
          ++compared;
          // Out of bounds: the trap, and nothing stored.
          put(65528, 0x5555555555555555ull);
          auto r = g.call(f, {Value::from_i32(0), Value::from_i32(65536 - 8)});
          ASSERT_FALSE(r) << f;
          EXPECT_EQ(r.error().code, wasm::TrapCode::memory_out_of_bounds) << f;
          EXPECT_EQ(get(65528), 0x5555555555555555ull) << f;
        }
      }
    }
  }
  EXPECT_EQ(compared, 2 * 4 * 4);
  // -(1.5) stays inside the bounds, times 0.999 in the first lane.
  put(0, 0x3fc00000ull);
  ASSERT_TRUE(g.call("f32x4_max_min", {Value::from_i32(0), Value::from_i32(64)}));
  EXPECT_EQ(get(64) & 0xffffffffu, std::bit_cast<uint32_t>(-1.5f * 0.999f));
}

TEST(Engine, LocalsSetToZeroKeepTheirMeaning) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "after_block") (param i32) (result i32) (local i32 i64 f64)
      (local.set 1 (i32.const 0))
      (local.set 2 (i64.const 0))
      (local.set 3 (f64.const 0))
      (block (br_if 0 (local.get 0)) (local.set 1 (i32.const 5)))
      (local.set 1 (i32.const 0))
      (i32.add (local.get 1) (i32.add (i32.wrap_i64 (local.get 2)) (i32.trunc_f64_s (local.get 3)))))
    (func (export "in_loop") (param i32) (result i32) (local i32 i32)
      (loop $l
        (local.set 1 (i32.const 0))
        (local.set 2 (i32.add (local.get 2) (local.get 1)))
        (local.set 1 (i32.const 7))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (i32.add (local.get 2) (i32.mul (local.get 1) (i32.const 100))))
    (func (export "tee") (param i32) (result i32) (local i32)
      (i32.add (local.tee 1 (i32.const 0)) (i32.add (local.get 0) (local.get 1))))))"));
  struct Case {
    const char* func;
    int32_t x, result;
  };
  const Case cases[] = {
      {"after_block", 0, 0}, {"after_block", 1, 0}, {"in_loop", 1, 700}, {"in_loop", 3, 700}, {"tee", 9, 9},
  };
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_i32(c.x)});
    ASSERT_TRUE(r) << c.func;
    EXPECT_EQ((*r)[0].i32, c.result) << c.func << " " << c.x;
  }
}

// A call whose single result a local.set (or tee) takes writes it straight
// to the local, whoever answers: a function of the module, a host
// function, or one reached through the table. Wider results stay in place.
// (Tail calls: the proposals' tests.)
TEST(Engine, CallResultsReachTheLocalThatTakesThem) {
  Guest g({});
  wasm::Imports imports;
  using wasm::ValType;
  imports.define("env", "twice", wasm::Func::host(g.store, {{ValType::i32}, {ValType::i32}},
                                                  [](wasm::Caller&, std::span<const Value> in, std::span<Value> out)
                                                      -> std::optional<wasm::Trap> {
                                                    out[0] = Value::from_i32(in[0].i32 * 2);
                                                    return std::nullopt;
                                                  }));
  ASSERT_TRUE(g.load(R"((module
    (import "env" "twice" (func $twice (param i32) (result i32)))
    (type $unary (func (param i32) (result i32)))
    (table funcref (elem $inc $twice))
    (func $inc (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (func $pair (param i32) (result i32 i32) (local.get 0) (i32.sub (i32.const 0) (local.get 0)))
    (func (export "direct") (param i32 i32) (result i32) (local i32 i32)
      (local.set 2 (call $inc (local.get 0)))
      (local.set 3 (call $twice (local.get 2)))
      (i32.add (i32.mul (local.get 2) (i32.const 1000)) (local.get 3)))
    (func (export "indirect") (param i32 i32) (result i32) (local i32)
      (local.set 2 (call_indirect (type $unary) (local.get 0) (local.get 1)))
      (i32.add (local.get 2) (i32.mul (local.tee 2 (call_indirect (type $unary) (local.get 2) (local.get 1)))
                                      (i32.const 0))))
    (func (export "tee") (param i32 i32) (result i32) (local i32)
      (i32.add (local.tee 2 (call $inc (local.get 0))) (i32.mul (local.get 2) (i32.const 10))))
    (func (export "pair") (param i32 i32) (result i32) (local i32 i32)
      (call $pair (local.get 0))
      (local.set 3)
      (local.set 2)
      (i32.add (i32.mul (local.get 2) (i32.const 1000)) (local.get 3)))))",
                     imports));
  struct Case {
    const char* func;
    int32_t x, y, result;
  };
  const Case cases[] = {
      {"direct", 4, 0, 5010},        // inc 4 = 5, twice 5 = 10
      {"indirect", 4, 0, 5},         // inc through the table
      {"indirect", 4, 1, 8},         // twice, a host function
      {"tee", 6, 0, 77},             // 7, and 70 read back from the local
      {"pair", 6, 0, 6000 - 6},
  };
  for (const Case& c : cases) {
    auto r = g.call(c.func, {Value::from_i32(c.x), Value::from_i32(c.y)});
    ASSERT_TRUE(r) << c.func << ": " << r.error().message;
    EXPECT_EQ((*r)[0].i32, c.result) << c.func << " " << c.x << " " << c.y;
  }
}

// A function returning an i32 operation's result at once: to the host, to
// a caller's local, to a caller's operand, through a table, by `return` or
// at the end, and recursively, with a branch landing between the
// operation and the return, or two values returned; every shape must give
// the operation's value.
TEST(Engine, OperationsReturningTheirResultKeepTheirMeaning) {
  Guest g({});
  auto loaded = g.load(R"((module
    (type $binary (func (param i32 i32) (result i32)))
    (table funcref (elem $add $sub $mul $and $or $xor))
    (func $add (export "add") (type $binary) (i32.add (local.get 0) (local.get 1)))
    (func $sub (export "sub") (type $binary) (return (i32.sub (local.get 0) (local.get 1))))
    (func $mul (export "mul") (type $binary) (i32.mul (local.get 0) (local.get 1)))
    (func $and (export "and") (type $binary) (i32.and (local.get 0) (local.get 1)))
    (func $or (export "or") (type $binary) (i32.or (local.get 0) (local.get 1)))
    (func $xor (export "xor") (type $binary) (i32.xor (local.get 0) (local.get 1)))
    (func (export "via_local") (param i32 i32 i32) (result i32) (local i32)
      (local.set 3 (call_indirect (type $binary) (local.get 0) (local.get 1) (local.get 2)))
      (local.get 3))
    (func (export "via_operand") (param i32 i32 i32) (result i32)
      (i32.add (i32.const 0) (call_indirect (type $binary) (local.get 0) (local.get 1) (local.get 2))))
    (func (export "sub_direct") (param i32 i32 i32) (result i32) (local i32)
      (local.set 3 (call $sub (local.get 0) (local.get 1)))
      (i32.sub (local.get 3) (i32.sub (call $sub (local.get 0) (local.get 1)) (local.get 2))))
    (func (export "teed") (param i32 i32) (result i32) (local i32)
      (drop (local.tee 2 (i32.sub (local.get 0) (local.get 1))))
      (i32.sub (local.get 1) (local.get 0))
      (drop)
      (local.get 2))
    (func (export "landing") (param i32 i32) (result i32)
      (block (result i32)
        (i32.sub (local.get 0) (local.get 1))
        (br_if 0 (i32.eqz (local.get 1)))
        (drop)
        (i32.xor (local.get 0) (local.get 1))))
    (func $pair (param i32 i32) (result i32 i32) (local.get 0) (i32.sub (local.get 0) (local.get 1)))
    (func (export "pair") (param i32 i32) (result i32)
      (call $pair (local.get 0) (local.get 1))
      (i32.mul (i32.const 1000))
      (i32.add))
    (func $fib (export "fib") (param i32 i32) (result i32)
      (if (result i32) (i32.lt_u (local.get 0) (i32.const 2))
        (then (local.get 0))
        (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)) (i32.const 0))
                       (call $fib (i32.sub (local.get 0) (i32.const 2)) (i32.const 0))))))))");
  ASSERT_TRUE(loaded) << loaded.error().message;
  struct Op {
    const char* name;
    uint32_t (*f)(uint32_t, uint32_t);
  };
  const Op ops[] = {
      {"add", [](uint32_t a, uint32_t b) { return a + b; }}, {"sub", [](uint32_t a, uint32_t b) { return a - b; }},
      {"mul", [](uint32_t a, uint32_t b) { return a * b; }}, {"and", [](uint32_t a, uint32_t b) { return a & b; }},
      {"or", [](uint32_t a, uint32_t b) { return a | b; }},  {"xor", [](uint32_t a, uint32_t b) { return a ^ b; }},
  };
  const uint32_t values[][2] = {{0, 0}, {7, 3}, {3, 7}, {0xffffffffu, 1}, {0x80000000u, 0x80000000u},
                                {0x89abcdefu, 0x12345678u}};
  auto i32 = [](uint32_t v) { return Value::from_i32(static_cast<int32_t>(v)); };
  auto u32 = [](const Value& v) { return static_cast<uint32_t>(v.i32); };
  for (size_t k = 0; k < std::size(ops); ++k) {
    for (const auto& v : values) {
      const uint32_t want = ops[k].f(v[0], v[1]);
      auto direct = g.call(ops[k].name, {i32(v[0]), i32(v[1])});
      ASSERT_TRUE(direct) << ops[k].name;
      EXPECT_EQ(u32((*direct)[0]), want) << ops[k].name << " " << v[0] << " " << v[1];
      for (const char* caller : {"via_local", "via_operand"}) {
        auto r = g.call(caller, {i32(v[0]), i32(v[1]), i32(static_cast<uint32_t>(k))});
        ASSERT_TRUE(r) << caller << " " << ops[k].name;
        EXPECT_EQ(u32((*r)[0]), want) << caller << " " << ops[k].name << " " << v[0] << " " << v[1];
      }
    }
  }
  struct Case {
    const char* func;
    uint32_t x, y, z, result;
  };
  const Case cases[] = {
      {"sub_direct", 10, 3, 2, 2},                   // 7 - (7 - 2)
      {"sub_direct", 0, 1, 0, 0},                    // wraps both ways
      {"teed", 10, 3, 0, 7},                         // the local keeps the difference
      {"landing", 10, 0, 0, 10},                     // the branch takes the difference
      {"landing", 10, 3, 0, 10u ^ 3u},               // the end returns the xor
      {"pair", 10, 3, 0, 7010},                      // both of two results
      {"fib", 20, 0, 0, 6765},
      {"fib", 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<Value> args{i32(c.x), i32(c.y)};
    if (std::string_view(c.func) == "sub_direct") args.push_back(i32(c.z));
    auto r = g.call(c.func, args);
    ASSERT_TRUE(r) << c.func << ": " << r.error().message;
    EXPECT_EQ(u32((*r)[0]), c.result) << c.func << " " << c.x << " " << c.y;
  }
}

// A host function entering the guest again while guest calls are under
// it: the inner run may move the return records, and the outer run must
// carry on from where they are now, for its results and for a trap's
// backtrace.
TEST(Engine, GuestEnteredAgainFromAHostFunctionReturnsThroughItsCallers) {
  Guest g({});
  wasm::Imports imports;
  using wasm::ValType;
  imports.define("env", "reenter", wasm::Func::host(g.store, {{ValType::i32}, {ValType::i32}},
                                                    [&g](wasm::Caller& caller, std::span<const Value> in, std::span<Value> out)
                                                        -> std::optional<wasm::Trap> {
                                                      auto r = g.instance->func("down")->call(
                                                          caller.store(), {Value::from_i32(in[0].i32), Value::from_i32(0)});
                                                      if (!r) return r.error();
                                                      out[0] = (*r)[0];
                                                      return std::nullopt;
                                                    }));
  ASSERT_TRUE(g.load(R"((module
    (import "env" "reenter" (func $reenter (param i32) (result i32)))
    (func $down (export "down") (param $n i32) (param $inner i32) (result i32)
      (if (result i32) (i32.eqz (local.get $n))
        (then (if (result i32) (local.get $inner)
          (then (call $reenter (local.get $inner)))
          (else (i32.const 1000))))
        (else (i32.add (local.get $n) (call $down (i32.sub (local.get $n) (i32.const 1)) (local.get $inner))))))
    (func $boom (export "boom") (param $n i32) (result i32)
      (if (result i32) (i32.eqz (local.get $n))
        (then (drop (call $reenter (i32.const 300))) (unreachable))
        (else (i32.add (local.get $n) (call $boom (i32.sub (local.get $n) (i32.const 1)))))))))",
                     imports));
  // 200 + ... + 1, then the inner run's 300 + ... + 1 + 1000.
  auto r = g.call("down", {Value::from_i32(200), Value::from_i32(300)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i32, 200 * 201 / 2 + 300 * 301 / 2 + 1000);
  for (int round = 0; round < 2; ++round) {  // and again, with the records' room already grown
    auto trap = g.call("boom", {Value::from_i32(50)});
    ASSERT_FALSE(trap);
    EXPECT_EQ(trap.error().code, wasm::TrapCode::unreachable);
    ASSERT_EQ(trap.error().backtrace.size(), 51u);
    for (const wasm::TrapFrame& f : trap.error().backtrace) EXPECT_EQ(f.name, "boom");
  }
}

// A trap from a run inside a host function carries its own frames out; the
// frames of the run around it are added to the same cap.
TEST(Engine, BacktraceThroughAHostFunctionKeepsOneCap) {
  Guest g({.stack_bytes = 16u << 20});
  wasm::Imports imports;
  using wasm::ValType;
  imports.define("env", "reenter", wasm::Func::host(g.store, {{ValType::i32}, {}},
                                                    [&g](wasm::Caller& caller, std::span<const Value> in, std::span<Value>)
                                                        -> std::optional<wasm::Trap> {
                                                      auto r = g.instance->func("inner")->call(caller.store(), {in[0]});
                                                      if (!r) return r.error();
                                                      return std::nullopt;
                                                    }));
  ASSERT_TRUE(g.load(R"((module
    (import "env" "reenter" (func $reenter (param i32)))
    (func $inner (export "inner") (param $n i32)
      (if (i32.eqz (local.get $n)) (then unreachable) (else (call $inner (i32.sub (local.get $n) (i32.const 1))))))
    (func $outer (export "outer") (param $n i32) (param $k i32)
      (if (i32.eqz (local.get $n)) (then (call $reenter (local.get $k)))
        (else (call $outer (i32.sub (local.get $n) (i32.const 1)) (local.get $k)))))))",
                     imports));
  struct Case {
    int outer, inner;
  };
  for (const Case c : {Case{20, 30}, Case{300, 30}, Case{20, 300}, Case{300, 300}}) {
    SCOPED_TRACE(std::to_string(c.outer) + " " + std::to_string(c.inner));
    auto r = g.call("outer", {Value::from_i32(c.outer), Value::from_i32(c.inner)});
    ASSERT_FALSE(r);
    const size_t frames = static_cast<size_t>(c.outer + 1 + c.inner + 1);
    const auto& bt = r.error().backtrace;
    ASSERT_EQ(bt.size(), std::min(frames, wasm::max_backtrace_frames));
    EXPECT_EQ(r.error().omitted_frames, frames - bt.size());
    // Innermost first: the inner run's frames, then the outer run's; a kept
    // frame i past the first half is frame `frames - (size - i)` of the whole.
    for (size_t i = 0; i < bt.size(); ++i) {
      const size_t k = i < bt.size() / 2 || frames == bt.size() ? i : frames - (bt.size() - i);
      EXPECT_EQ(bt[i].name, k <= static_cast<size_t>(c.inner) ? "inner" : "outer") << i;
    }
  }
}

TEST(Engine, BadModulesAreRejectedWithTheirKind) {
  wasm::Engine engine;
  const uint8_t not_wasm[] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto a = wasm::Module::compile(engine, not_wasm);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, wasm::Error::Kind::malformed);
  EXPECT_EQ(a.error().message, "magic header not detected");
  auto b = wasm::Module::compile(engine, wat("(module (func (result i32) i64.const 0))"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, wasm::Error::Kind::invalid);
  EXPECT_EQ(b.error().message, "type mismatch");
}

}  // namespace

namespace {

TEST(Engine, TypedCallsCarryEveryNumberTypeAndRefuseAnotherSignature) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module
    (func (export "mix") (param i32 i64 f32 f64) (result f64 i64 i32 f32)
      local.get 3 local.get 1 local.get 0 local.get 2)
    (func (export "div") (param i32 i32) (result i32) (i32.div_s (local.get 0) (local.get 1)))
    (func (export "nothing"))))"));
  auto mix = g.instance->func("mix")->typed<std::tuple<double, int64_t, int32_t, float>(int32_t, int64_t, float, double)>();
  ASSERT_TRUE(mix);
  const float nan_with_payload = std::bit_cast<float>(0x7fa00001u);
  auto r = mix->call(g.store, -7, INT64_MIN, nan_with_payload, -0.0);
  ASSERT_TRUE(r);
  auto [d, l, i, f] = *r;
  EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(l, INT64_MIN);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(std::bit_cast<uint32_t>(f), 0x7fa00001u);

  // Unsigned types read the same bits.
  auto div = g.instance->func("div")->typed<uint32_t(uint32_t, uint32_t)>();
  ASSERT_TRUE(div);
  EXPECT_EQ(*div->call(g.store, 0xfffffffcu, 2u), 0xfffffffeu);
  auto trapped = div->call(g.store, 1u, 0u);
  ASSERT_FALSE(trapped);
  EXPECT_EQ(trapped.error().code, wasm::TrapCode::integer_divide_by_zero);

  ASSERT_TRUE(g.instance->func("nothing")->typed<void()>());
  EXPECT_TRUE(g.instance->func("nothing")->typed<void()>()->call(g.store));
  // Any difference in a parameter or result type, or in their count, is
  // refused before a call can be made.
  EXPECT_FALSE(g.instance->func("div")->typed<int64_t(int32_t, int32_t)>());
  EXPECT_FALSE(g.instance->func("div")->typed<int32_t(int32_t, float)>());
  EXPECT_FALSE(g.instance->func("div")->typed<int32_t(int32_t)>());
  EXPECT_FALSE(g.instance->func("div")->typed<void(int32_t, int32_t)>());
  EXPECT_FALSE(g.instance->func("nothing")->typed<int32_t()>());
}

TEST(Engine, UntypedCallsRefuseArgumentsOfAnotherShape) {
  Guest g({});
  ASSERT_TRUE(g.load(R"((module (func (export "id") (param i32) (result i32) local.get 0)))"));
  auto wrong_count = g.call("id", {});
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().message, "wrong number of arguments");
  auto wrong_type = g.call("id", {Value::from_f32(1)});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message, "argument type mismatch");
}

}  // namespace
