// The proposals beyond the core suite's reach: exception references
// (try_table, throw_ref), tail calls and exceptions under fuel, deadlines
// and the stack budget, vector accesses to other and 64-bit memories, the
// feature switches and the proposals the engine refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>
#include <testkit/testkit.hpp>

#include "module.hpp"
#include "wasm/wasm.hpp"

namespace {

using wasm::Value;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- modules

Bytes wat(const std::string& text) {
  testkit::TempDir dir;
  testkit::write_file(dir / "m.wat", text);
  auto r = testkit::run({"wat2wasm", "--enable-all", "--no-check", (dir / "m.wat").string(), "-o", (dir / "m.wasm").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = testkit::read_file(dir / "m.wasm");
  return Bytes(bytes.begin(), bytes.end());
}

Bytes uleb(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A module in the binary format, assembled section by section, for what
// the system's assembler does not know (try_table, throw_ref, exnref).
class Assembler {
 public:
  uint32_t type(Bytes params, Bytes results) {
    types_.push_back(cat({{0x60}, uleb(params.size()), params, uleb(results.size()), results}));
    return static_cast<uint32_t>(types_.size() - 1);
  }
  uint32_t tag(uint32_t type) {
    tags_.push_back(cat({{0x00}, uleb(type)}));
    return static_cast<uint32_t>(tags_.size() - 1);
  }
  // `locals`: the encoded local declarations (count, then count/type pairs).
  uint32_t func(uint32_t type, Bytes locals, Bytes body, const std::string& export_name = "") {
    funcs_.push_back(uleb(type));
    Bytes code = cat({locals, body});
    codes_.push_back(cat({uleb(code.size()), code}));
    uint32_t index = static_cast<uint32_t>(funcs_.size() - 1);
    if (!export_name.empty()) exports_.push_back(cat({uleb(export_name.size()), Bytes(export_name.begin(), export_name.end()), {0x00}, uleb(index)}));
    return index;
  }
  Bytes bytes() const {
    Bytes out = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
    section(out, 1, types_);
    section(out, 3, funcs_);
    section(out, 13, tags_);
    section(out, 7, exports_);
    section(out, 10, codes_);
    return out;
  }

 private:
  static void section(Bytes& out, uint8_t id, const std::vector<Bytes>& entries) {
    if (entries.empty()) return;
    Bytes body = uleb(entries.size());
    for (const auto& e : entries) body.insert(body.end(), e.begin(), e.end());
    Bytes head = cat({{id}, uleb(body.size())});
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  std::vector<Bytes> types_, tags_, funcs_, exports_, codes_;
};

struct Guest {
  wasm::Engine engine;
  wasm::Store store;
  std::optional<wasm::Module> module;
  std::optional<wasm::Instance> instance;

  explicit Guest(wasm::Config config = {}) : engine(config), store(engine) {}
  void load(const Bytes& bytes, const wasm::Imports& imports = {}) {
    auto m = wasm::Module::compile(engine, bytes);
    ASSERT_TRUE(m) << m.error().message;
    module = *m;
    if (engine.config().tiering == wasm::Tiering::compile_all) {
      ASSERT_EQ(module->native_functions(), module->data().codes.size()) << "a function stayed in the interpreter";
    }
    auto i = wasm::Instance::create(store, *module, imports);
    ASSERT_TRUE(i) << i.error().message;
    instance = *i;
  }
  std::expected<std::vector<Value>, wasm::Trap> call(const std::string& name, std::vector<Value> args = {}) {
    return instance->func(name)->call(store, args);
  }
};

// Instruction bytes used below.
constexpr uint8_t i32 = 0x7F, exnref = 0x69, empty = 0x40;
constexpr uint8_t block = 0x02, loop = 0x03, if_ = 0x04, end = 0x0B, br_if = 0x0D, unreachable = 0x00;
constexpr uint8_t call = 0x10, throw_ = 0x08, throw_ref = 0x0A, try_table = 0x1F, drop = 0x1A;
constexpr uint8_t local_get = 0x20, local_set = 0x21, local_tee = 0x22, i32_const = 0x41;
constexpr uint8_t i32_eqz = 0x45, i32_lt_u = 0x49, i32_add = 0x6A, i32_sub = 0x6B, ref_null = 0xD0;
constexpr uint8_t try_ = 0x06, catch_ = 0x07, rethrow = 0x09, delegate = 0x18, catch_all_ = 0x19;
// try_table catch clause kinds
constexpr uint8_t catch_tag = 0x00, catch_ref = 0x01, catch_all = 0x02, catch_all_ref = 0x03;

// One module exercising every form of the newer exception encoding.
// Tag 0 carries an i32, tag 1 nothing.
Bytes exception_module() {
  Assembler a;
  uint32_t t_void = a.type({}, {});
  uint32_t t_i32 = a.type({i32}, {});
  uint32_t t_i32_i32 = a.type({i32}, {i32});
  uint32_t t_to_i32 = a.type({}, {i32});
  uint8_t t_to_i32_exnref = static_cast<uint8_t>(a.type({}, {i32, exnref}));
  uint32_t t_i32_i32_i32 = a.type({i32, i32}, {i32});
  uint8_t e0 = static_cast<uint8_t>(a.tag(t_i32));
  uint8_t e1 = static_cast<uint8_t>(a.tag(t_void));
  const Bytes no_locals = {0x00};
  // block; try_table (catch_all -> block); throw tag 1; end; end
  const Bytes throw_and_catch_e1 = {block, empty, try_table, empty, 0x01, catch_all, 0x00, throw_, e1, end, end};

  // thrower(n), function 0: n nested calls, then a throw of 42 with tag 0.
  a.func(t_i32, no_locals,
         {local_get, 0, i32_eqz, if_, empty, i32_const, 42, throw_, e0, end,
          local_get, 0, i32_const, 1, i32_sub, call, 0, end});
  // The value thrown with tag 0 reaches the enclosing block.
  a.func(t_i32_i32, no_locals,
         {block, i32, try_table, empty, 0x01, catch_tag, e0, 0x00, local_get, 0, throw_, e0, end,
          i32_const, 0x7F, end, end},
         "catch_value");
  // catch_all_ref keeps the exception; throw_ref sends it on, values intact.
  a.func(t_i32_i32, no_locals,
         {block, i32, try_table, empty, 0x01, catch_tag, e0, 0x00,
          block, exnref, try_table, empty, 0x01, catch_all_ref, 0x00, local_get, 0, throw_, e0, end, unreachable, end,
          throw_ref, end, i32_const, 0x7F, end, end},
         "rethrow_by_reference");
  // A tag without values, caught by tag after catch_all_ref and throw_ref.
  a.func(t_to_i32, no_locals,
         {block, empty, try_table, empty, 0x01, catch_tag, e1, 0x00,
          block, exnref, try_table, empty, 0x01, catch_all_ref, 0x00, throw_, e1, end, unreachable, end,
          throw_ref, end, i32_const, 0x00, 0x0F, end, i32_const, 0x07, end},
         "catch_all_ref_then_tag");
  a.func(t_void, no_locals, {throw_, e1, end}, "uncaught");
  a.func(t_void, no_locals, {ref_null, exnref, throw_ref, end}, "throw_null");
  // across_frames(n): caught n calls up from the throw.
  a.func(t_i32_i32, no_locals,
         {block, i32, try_table, empty, 0x01, catch_tag, e0, 0x00, local_get, 0, call, 0, end,
          i32_const, 0x7F, end, end},
         "across_frames");
  // A clause whose label is the function's: the value is returned.
  a.func(t_to_i32, no_locals, {try_table, empty, 0x01, catch_tag, e0, 0x00, i32_const, 9, throw_, e0, end, unreachable, end},
         "caught_into_return");
  // throw_many(n): n throws, each caught; answers n.
  a.func(t_i32_i32, {0x01, 0x01, i32},
         cat({{loop, empty}, throw_and_catch_e1,
              {local_get, 1, i32_const, 1, i32_add, local_tee, 1, local_get, 0, i32_lt_u, br_if, 0, end,
               local_get, 1, end}}),
         "throw_many");
  // keep_reference(v, n): catch_ref keeps an exception carrying v in a
  // local, n more throws come and go, then the kept one is thrown again.
  a.func(t_i32_i32_i32, {0x02, 0x01, exnref, 0x01, i32},
         cat({{block, t_to_i32_exnref, try_table, empty, 0x01, catch_ref, e0, 0x00, local_get, 0, throw_, e0, end,
               unreachable, end, local_set, 2, drop, loop, empty},
              throw_and_catch_e1,
              {local_get, 3, i32_const, 1, i32_add, local_tee, 3, local_get, 1, i32_lt_u, br_if, 0, end,
               block, i32, try_table, empty, 0x01, catch_tag, e0, 0x00, local_get, 2, throw_ref, end,
               i32_const, 0x7F, end, end}}),
         "keep_reference");
  // pass_reference(v, n): the same, the kept exception passed straight on
  // as an argument to a callee that lets n more throws come and go first.
  const uint32_t hold = a.func(a.type({i32, exnref, i32}, {i32}), {0x01, 0x01, i32},
         cat({{loop, empty},
              throw_and_catch_e1,
              {local_get, 3, i32_const, 1, i32_add, local_tee, 3, local_get, 2, i32_lt_u, br_if, 0, end,
               block, i32, try_table, empty, 0x01, catch_tag, e0, 0x00, local_get, 1, throw_ref, end,
               i32_const, 0x7F, end, end}}));
  a.func(t_i32_i32_i32, no_locals,
         {block, t_to_i32_exnref, try_table, empty, 0x01, catch_ref, e0, 0x00, local_get, 0, throw_, e0, end,
          unreachable, end, local_get, 1, call, static_cast<uint8_t>(hold), end},
         "pass_reference");
  // The two encodings together: a legacy catch_all rethrows into a
  // try_table's catch_all_ref, whose throw_ref reaches a legacy catch.
  a.func(t_i32_i32, no_locals,
         {try_, i32, block, exnref, try_table, empty, 0x01, catch_all_ref, 0x00,
          try_, empty, local_get, 0, throw_, e0, catch_all_, rethrow, 0x00, end,
          end, unreachable, end, throw_ref, catch_, e0, end, end},
         "legacy_and_reference");
  // A legacy try delegating to an enclosing try_table.
  a.func(t_i32_i32, no_locals,
         {block, i32, try_table, empty, 0x01, catch_tag, e0, 0x00,
          try_, empty, local_get, 0, throw_, e0, delegate, 0x00, end, i32_const, 0x7F, end, end},
         "delegate_to_try_table");
  return a.bytes();
}

// Exceptions and tail calls run the same in the interpreter and compiled:
// each of their tests runs in both, and compiled means every function
// (Guest::load checks).
std::vector<wasm::Tiering> tierings() {
  std::vector<wasm::Tiering> t{wasm::Tiering::interpreter_only};
  if (!wasm::native_tier_unavailable()) t.push_back(wasm::Tiering::compile_all);
  return t;
}
std::string tiering_name(const testing::TestParamInfo<wasm::Tiering>& info) {
  return info.param == wasm::Tiering::compile_all ? "Compiled" : "Interpreted";
}
class InEachTier : public testing::TestWithParam<wasm::Tiering> {
 protected:
  wasm::Config config(wasm::Config c = {}) const {
    c.tiering = GetParam();
    return c;
  }
};
class Exceptions : public InEachTier {};
class TailCalls : public InEachTier {};

TEST_P(Exceptions, TryTableClausesHandTheirValuesToTheirLabels) {
  Guest g(config());
  ASSERT_NO_FATAL_FAILURE(g.load(exception_module()));
  struct Case {
    const char* func;
    std::vector<Value> args;
    int32_t expected;
  } cases[] = {
      {"catch_value", {Value::from_i32(5)}, 5},
      {"rethrow_by_reference", {Value::from_i32(-17)}, -17},
      {"catch_all_ref_then_tag", {}, 7},
      {"across_frames", {Value::from_i32(50)}, 42},
      {"caught_into_return", {}, 9},
      {"legacy_and_reference", {Value::from_i32(61)}, 61},
      {"delegate_to_try_table", {Value::from_i32(-8)}, -8},
  };
  for (const auto& c : cases) {
    auto r = g.call(c.func, c.args);
    ASSERT_TRUE(r) << c.func << ": " << r.error().message;
    EXPECT_EQ((*r)[0].i32, c.expected) << c.func;
  }
}

TEST_P(Exceptions, UncaughtAndNullReferencesEndTheCall) {
  Guest g(config());
  ASSERT_NO_FATAL_FAILURE(g.load(exception_module()));
  auto uncaught = g.call("uncaught");
  ASSERT_FALSE(uncaught);
  EXPECT_EQ(uncaught.error().code, wasm::TrapCode::uncaught_exception);
  EXPECT_EQ(uncaught.error().message, "uncaught exception");
  auto null = g.call("throw_null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().code, wasm::TrapCode::null_reference);
  // The store is still usable after both.
  auto r = g.call("catch_value", {Value::from_i32(3)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].i32, 3);
}

// Unwinding must give back every frame it leaves: a throw from deep down,
// caught at the top, over and over within a budget that holds only one
// such descent at a time.
TEST_P(Exceptions, UnwindingReleasesTheStackBudget) {
  Guest g(config({.stack_bytes = 64 * 1024}));
  ASSERT_NO_FATAL_FAILURE(g.load(exception_module()));
  int depth = 0;
  // The deepest descent that fits, found by trying.
  for (int d = 100; d < 100000; d += 100) {
    auto r = g.call("across_frames", {Value::from_i32(d)});
    if (!r) {
      EXPECT_EQ(r.error().code, wasm::TrapCode::stack_overflow);
      break;
    }
    depth = d;
  }
  ASSERT_GT(depth, 100);
  for (int i = 0; i < 200; ++i) {
    auto r = g.call("across_frames", {Value::from_i32(depth)});
    ASSERT_TRUE(r) << "descent " << i << ": " << r.error().message;
    EXPECT_EQ((*r)[0].i32, 42);
  }
}

// Regression: every throw makes an exception object; without freeing the
// unreachable ones a long loop of throws runs into the bound on live ones.
TEST_P(Exceptions, ManyThrowsInOneCallDoNotPileUp) {
  Guest g(config());
  ASSERT_NO_FATAL_FAILURE(g.load(exception_module()));
  auto r = g.call("throw_many", {Value::from_i32(1'500'000)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i32, 1'500'000);
}

// An exception a local or a parameter still refers to survives the freeing
// of the others.
TEST_P(Exceptions, AKeptReferenceSurvivesManyOtherThrows) {
  Guest g(config());
  ASSERT_NO_FATAL_FAILURE(g.load(exception_module()));
  for (const char* func : {"keep_reference", "pass_reference"}) {
    auto r = g.call(func, {Value::from_i32(1234), Value::from_i32(50'000)});
    ASSERT_TRUE(r) << func << ": " << r.error().message;
    EXPECT_EQ((*r)[0].i32, 1234) << func;
  }
}

TEST_P(Exceptions, ALoopOfThrowsEndsByFuel) {
  Guest g(config({.fuel = true}));
  ASSERT_NO_FATAL_FAILURE(g.load(exception_module()));
  g.store.set_fuel(10'000);
  auto r = g.call("throw_many", {Value::from_i32(1'000'000'000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::out_of_fuel);
}

// The legacy encoding: a catch in the caller of the function that throws,
// and a rethrow from a nested handler reaching the outer one.
TEST_P(Exceptions, LegacyTryCatchAcrossCallsAndRethrow) {
  Guest g(config());
  ASSERT_NO_FATAL_FAILURE(g.load(wat(R"((module
    (tag $e (param i32))
    (func $deep (param i32)
      (if (i32.eqz (local.get 0)) (then (throw $e (i32.const 11))))
      (call $deep (i32.sub (local.get 0) (i32.const 1))))
    (func (export "f") (param i32) (result i32)
      (try (result i32)
        (do (try (result i32)
              (do (call $deep (local.get 0)) (i32.const 0))
              (catch $e (drop) (rethrow 0))))
        (catch $e (i32.add (i32.const 100))))))
  )")));
  auto r = g.call("f", {Value::from_i32(20)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i32, 111);
}

// ---------------------------------------------------------------- tail calls

const char* tail_calls = R"((module
  (import "host" "twice" (func $twice (param i32) (result i32)))
  (table funcref (elem $count $spin))
  (type $count_t (func (param i32) (result i32)))
  (func $count (export "count") (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0))
      (then (i32.const 7))
      (else (return_call_indirect (type $count_t) (i32.sub (local.get 0) (i32.const 1)) (i32.const 0)))))
  (func $spin (export "spin") (return_call $spin))
  (func (export "to_host") (param i32) (result i32) (return_call $twice (local.get 0))))
)";

wasm::Imports tail_call_imports(wasm::Store& store) {
  wasm::Imports imports;
  auto twice = wasm::Func::host(store, wasm::FuncType{{wasm::ValType::i32}, {wasm::ValType::i32}},
                                [](wasm::Caller&, std::span<const Value> args, std::span<Value> results) -> std::optional<wasm::Trap> {
                                  results[0] = Value::from_i32(args[0].i32 * 2);
                                  return std::nullopt;
                                });
  imports.define("host", "twice", twice);
  return imports;
}

TEST_P(TailCalls, ALongChainRunsInConstantStack) {
  // With plain calls a million frames would not fit four kilobytes.
  Guest g(config({.stack_bytes = 4096}));
  ASSERT_NO_FATAL_FAILURE(g.load(wat(tail_calls), tail_call_imports(g.store)));
  auto r = g.call("count", {Value::from_i32(1'000'000)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i32, 7);
  auto host = g.call("to_host", {Value::from_i32(21)});
  ASSERT_TRUE(host) << host.error().message;
  EXPECT_EQ((*host)[0].i32, 42);
}

// A caller's local.set takes the result of a call that hands its frame on
// by a tail call; the result must reach that local whether a host function
// or a wasm function answers in the end.
TEST_P(TailCalls, AResultReachesTheCallersLocalThroughTheChain) {
  Guest g(config());
  ASSERT_NO_FATAL_FAILURE(g.load(wat(R"((module
    (import "host" "twice" (func $twice (param i32) (result i32)))
    (type $unary (func (param i32) (result i32)))
    (table funcref (elem $via_host $via_wasm))
    (func $inc (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (func $via_host (param i32) (result i32) (return_call $twice (i32.add (local.get 0) (i32.const 100))))
    (func $via_wasm (param i32) (result i32) (return_call $inc (i32.mul (local.get 0) (i32.const 3))))
    (func (export "f") (param i32 i32) (result i32) (local i32)
      (local.set 2 (call_indirect (type $unary) (local.get 0) (local.get 1)))
      (i32.add (i32.mul (local.get 2) (i32.const 10)) (local.get 1)))
    (func (export "direct") (param i32) (result i32) (local i32)
      (local.set 1 (call $via_host (local.get 0)))
      (local.get 1)))
  )"), tail_call_imports(g.store)));
  struct Case {
    int32_t x, which, result;
  };
  for (const Case& c : {Case{4, 0, 2080}, Case{4, 1, 131}}) {
    auto r = g.call("f", {Value::from_i32(c.x), Value::from_i32(c.which)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0].i32, c.result) << c.which;
  }
  auto r = g.call("direct", {Value::from_i32(1)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i32, 202);
}

TEST_P(TailCalls, AnEndlessChainEndsByFuel) {
  Guest g(config({.fuel = true}));
  ASSERT_NO_FATAL_FAILURE(g.load(wat(tail_calls), tail_call_imports(g.store)));
  g.store.set_fuel(100'000);
  auto r = g.call("spin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::out_of_fuel);
}

TEST_P(TailCalls, AnEndlessChainEndsByItsDeadline) {
  Guest g(config({.epoch = true}));
  ASSERT_NO_FATAL_FAILURE(g.load(wat(tail_calls), tail_call_imports(g.store)));
  g.store.set_epoch_deadline(1);
  std::atomic<bool> done = false;
  std::thread ticker([&] {
    while (!done) {
      g.engine.increment_epoch();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = g.call("spin");
  done = true;
  ticker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasm::TrapCode::interrupt);
}

INSTANTIATE_TEST_SUITE_P(EachTier, Exceptions, testing::ValuesIn(tierings()), tiering_name);
INSTANTIATE_TEST_SUITE_P(EachTier, TailCalls, testing::ValuesIn(tierings()), tiering_name);

// ---------------------------------------------------------------- memories

TEST(Memories, VectorAccessesReachEveryMemory) {
  Guest g;
  ASSERT_NO_FATAL_FAILURE(g.load(wat(R"((module
    (memory $a 1)
    (memory $b 1)
    (memory $c i64 1)
    (func (export "copy") (result i64)
      (v128.store $b (i32.const 16) (v128.const i64x2 0x1122334455667788 0x99))
      (v128.store $c (i64.const 32) (v128.load $b (i32.const 16)))
      (i64.add (i64.load $c (i64.const 32)) (i64.load $a (i32.const 16))))
    (func (export "past_end") (param i64) (drop (v128.load $c (local.get 0)))))
  )")));
  auto r = g.call("copy");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i64, 0x1122334455667788);
  // Addresses near 2^64 must not wrap around into the memory.
  for (uint64_t at : {uint64_t{65536 - 15}, ~uint64_t{0} - 7, ~uint64_t{0}}) {
    auto oob = g.call("past_end", {Value::from_i64(static_cast<int64_t>(at))});
    ASSERT_FALSE(oob) << at;
    EXPECT_EQ(oob.error().code, wasm::TrapCode::memory_out_of_bounds);
  }
}

// Memory grown by a callee, by a host function called directly or in a
// tail call, is usable by the caller as soon as control comes back.
TEST(Memories, GrowthInACalleeIsSeenByTheCaller) {
  Guest g;
  wasm::Imports imports;
  using wasm::ValType;
  imports.define("env", "grow", wasm::Func::host(g.store, {{}, {}},
                                                 [](wasm::Caller& caller, std::span<const Value>, std::span<Value>)
                                                     -> std::optional<wasm::Trap> {
                                                   auto memory = caller.memory();
                                                   if (!memory || !memory->grow(caller.store(), 1))
                                                     return wasm::Trap::host_error("no growth");
                                                   return std::nullopt;
                                                 }));
  ASSERT_NO_FATAL_FAILURE(g.load(wat(R"((module (import "env" "grow" (func $host_grow))
      (memory (export "memory") 1)
      (func $guest_grow (drop (memory.grow (i32.const 1))))
      (func $tail_grow (return_call $host_grow))
      ;; the last word of the newest page, in bounds only once it has grown
      (func (export "by_guest") (result i32)
        (call $guest_grow) (i32.store (i32.const 131068) (i32.const 1)) (i32.load (i32.const 131068)))
      (func (export "by_host") (result i32)
        (call $host_grow) (i32.store (i32.const 196604) (i32.const 2)) (i32.load (i32.const 196604)))
      (func (export "by_tail_call") (result i32)
        (call $tail_grow) (i32.store (i32.const 262140) (i32.const 3)) (i32.load (i32.const 262140)))))"),
                                 imports));
  int32_t marker = 1;
  for (const char* f : {"by_guest", "by_host", "by_tail_call"}) {
    auto r = g.call(f);
    ASSERT_TRUE(r) << f << ": " << r.error().message;
    EXPECT_EQ((*r)[0].i32, marker++) << f;
  }
}

// Regression: the largest 64-bit memory's maximum in bytes is 2^64, which
// wrapped to zero on its way to the limiter, both when the memory was made
// and when it grew.
TEST(Memories, TheLimiterSeesTheLargestMaximumUnwrapped) {
  struct Recorder : wasm::ResourceLimiter {
    std::optional<uint64_t> max;
    bool memory_growing(uint64_t, uint64_t, std::optional<uint64_t> max_bytes) override {
      max = max_bytes;
      return true;
    }
    bool table_growing(uint64_t, uint64_t, std::optional<uint64_t>) override { return true; }
  } limiter;
  Guest g;
  g.store.set_limiter(&limiter);
  ASSERT_NO_FATAL_FAILURE(g.load(wat(R"((module (memory i64 1 0x1000000000000)
    (func (export "grow") (result i64) (memory.grow (i64.const 1)))))")));
  ASSERT_TRUE(limiter.max);
  EXPECT_EQ(*limiter.max, UINT64_MAX);
  limiter.max.reset();
  auto r = g.call("grow");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].i64, 1);
  ASSERT_TRUE(limiter.max);
  EXPECT_EQ(*limiter.max, UINT64_MAX);
}

// Regression: a 64-bit memory's data segment offset was read as 32 bits,
// so one past 4 GiB wrapped into the memory instead of trapping; an offset
// near 2^64 must not wrap either when the segment's length is added.
TEST(Memories, DataSegmentOffsetsOfA64BitMemoryAreReadWhole) {
  struct Case {
    const char* offset;
    const char* bytes;
    bool fits;
  };
  const Case cases[] = {
      {"0x100000000", "a", false},
      {"0x100000010", "", false},
      {"0xFFFFFFFFFFFFFFFF", "ab", false},
      {"0xFFFF", "a", true},
      {"0xFFFF", "ab", false},
      {"0x10000", "", true},
  };
  for (const Case& c : cases) {
    wasm::Engine engine;
    wasm::Store store(engine);
    auto module = wasm::Module::compile(
        engine, wat(std::string("(module (memory i64 1) (data (i64.const ") + c.offset + ") \"" + c.bytes + "\"))"));
    ASSERT_TRUE(module) << module.error().message;
    auto instance = wasm::Instance::create(store, *module, {});
    EXPECT_EQ(instance.has_value(), c.fits) << c.offset << " " << c.bytes;
    if (!instance) {
      EXPECT_EQ(instance.error().kind, wasm::Error::Kind::trap);
      ASSERT_TRUE(instance.error().trap);
      EXPECT_EQ(instance.error().trap->code, wasm::TrapCode::memory_out_of_bounds);
    }
  }
}

// A 64-bit memory whose minimum is past what this engine allocates is
// refused, not made with a wrapped size of zero bytes.
TEST(Memories, AnOversizedMinimumIsRefused) {
  wasm::Engine engine;
  wasm::Store store(engine);
  auto module = wasm::Module::compile(engine, wat("(module (memory (export \"m\") i64 0x1000000000000))"));
  ASSERT_TRUE(module) << module.error().message;
  auto instance = wasm::Instance::create(store, *module, {});
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().kind, wasm::Error::Kind::limit);
}

// ---------------------------------------------------------------- switches

TEST(Features, EachSwitchRefusesWhatItCovers) {
  struct Case {
    const char* name;
    bool wasm::Features::*flag;
    const char* text;
    const char* message;
  } cases[] = {
      {"tail calls", &wasm::Features::tail_call, R"((module (func $f (return_call $f))))", "tail calls are not enabled"},
      {"exceptions", &wasm::Features::exceptions, R"((module (tag)))", "exceptions are not enabled"},
      {"several memories", &wasm::Features::multi_memory, R"((module (memory 1) (memory 1)))", "multiple memories"},
      {"64-bit memories", &wasm::Features::memory64, R"((module (memory i64 1)))", "64-bit memories are not enabled"},
      {"extended constants", &wasm::Features::extended_const,
       R"((module (global i32 (i32.add (i32.const 1) (i32.const 2)))))", "extended constant expressions are not enabled"},
      {"SIMD", &wasm::Features::simd, R"((module (func (drop (v128.const i64x2 0 0)))))", "SIMD instructions are not enabled"},
      {"multi-value", &wasm::Features::multi_value, R"((module (func (result i32 i32) (i32.const 1) (i32.const 2))))",
       "multiple values are not enabled"},
      {"bulk memory", &wasm::Features::bulk_memory, R"((module (memory 1) (func (memory.fill (i32.const 0) (i32.const 0) (i32.const 0)))))",
       "bulk memory instructions are not enabled"},
  };
  for (const auto& c : cases) {
    Bytes bytes = wat(c.text);
    wasm::Config on;
    wasm::Engine with(on);
    auto accepted = wasm::Module::compile(with, bytes);
    EXPECT_TRUE(accepted) << c.name << ": " << (accepted ? "" : accepted.error().message);
    wasm::Config off;
    off.features.*c.flag = false;
    wasm::Engine without(off);
    auto refused = wasm::Module::compile(without, bytes);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, wasm::Error::Kind::invalid) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
}

TEST(Features, ImageRequirementsMapToTheSwitches) {
  wasm::Features all;
  for (const char* known : {"wasm:simd", "wasm:tail-call", "wasm:exceptions", "wasm:multi-value", "wasm:bulk-memory"})
    EXPECT_TRUE(all.supports(known)) << known;
  for (const char* unknown : {"wasm:threads", "wasm:gc", "net", "", "wasm:simd "}) EXPECT_FALSE(all.supports(unknown)) << unknown;
  wasm::Features core = wasm::Features::core();
  EXPECT_TRUE(core.supports("wasm:simd"));
  EXPECT_FALSE(core.supports("wasm:tail-call"));
  EXPECT_FALSE(core.supports("wasm:exceptions"));
}

// Threads, relaxed SIMD and garbage collection are not built: a module that
// uses them is refused as invalid with a message that names the proposal.
TEST(Features, UnsupportedProposalsAreRefusedByName) {
  // A module with one function of type [] -> [] whose body is `body`.
  auto with_body = [](Bytes body) {
    Bytes code = cat({{0x00}, body, {end}});
    return cat({{0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00},
                {0x01, 0x04, 0x01, 0x60, 0x00, 0x00},
                {0x03, 0x02, 0x01, 0x00},
                {0x05, 0x03, 0x01, 0x00, 0x01},
                {0x0A}, uleb(code.size() + 2), {0x01}, uleb(code.size()), code});
  };
  struct Case {
    const char* name;
    Bytes module;
    const char* message_start;
  } cases[] = {
      {"shared memory", wat("(module (memory 1 1 shared))"), "threads are not supported"},
      {"atomic load", with_body({i32_const, 0, 0xFE, 0x10, 0x02, 0x00, drop}), "threads are not supported"},
      {"relaxed SIMD", wat("(module (func (drop (i32x4.relaxed_trunc_f32x4_s (v128.const i64x2 0 0)))))"),
       "relaxed SIMD is not supported"},
      {"struct type", cat({{0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00}, {0x01, 0x03, 0x01, 0x5F, 0x00}}),
       "garbage collection is not supported"},
      {"GC instruction", with_body({0xFB, 0x1C, drop}), "garbage collection is not supported"},
      {"non-null reference local", cat({{0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00},
                                        {0x01, 0x04, 0x01, 0x60, 0x00, 0x00},
                                        {0x03, 0x02, 0x01, 0x00},
                                        {0x0A, 0x07, 0x01, 0x05, 0x01, 0x01, 0x64, 0x70, end}}),
       "garbage collection is not supported"},
  };
  wasm::Engine engine;
  for (const auto& c : cases) {
    auto m = wasm::Module::compile(engine, c.module);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, wasm::Error::Kind::invalid) << c.name << ": " << m.error().message;
    EXPECT_TRUE(m.error().message.starts_with(c.message_start)) << c.name << ": " << m.error().message;
  }
}

}  // namespace
