// The linker and pre-instances: host functions see and change the store's
// fuel mid-call, one pre-instance serves stores on many threads at once,
// and instantiating it again gives instances that do not share state.
#include <gtest/gtest.h>

#include <thread>

#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using wasm::Value;
using wasm::ValType;

// Has to agree with the `(param i32)` import in `prober`: linking matches an import by its type as
// well as by its two names.
const wasm::FuncType probe_type{{ValType::i32}, {}};

// `work` calls host.probe(1), spins `n` times, calls host.probe(2), spins
// `n` times again; every call of probe is a host call mid-guest.
const char* prober = R"((module
  (import "host" "probe" (func $probe (param i32)))
  (func $spin (param $n i32)
    (block $done (loop $again
      (br_if $done (i32.eqz (local.get $n)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $again))))
  (func (export "work") (param $n i32)
    (call $probe (i32.const 1))
    (call $spin (local.get $n))
    (call $probe (i32.const 2))
    (call $spin (local.get $n)))))";

// What one store's run of `work` leaves behind for the test, reached through the store's host
// data. The host function itself holds no state, so a single pre-instance can serve every case,
// each with its own Probe.
struct Probe {
  // One entry per probe call, in call order, taken before `act` runs. An entry therefore shows
  // what the guest left, not what `act` made of it.
  std::vector<uint64_t> fuel_seen;
  // May be empty, and is then skipped. The number it gets is the one the guest passes: 1 before
  // the first spin, 2 between the spins.
  std::function<void(wasm::Caller&, int32_t)> act;
};

// Links `prober` against a host function that finds its Probe through the calling store. The
// linker ends with this function while the returned pre-instance goes on being used. Callers must
// give each store a Probe with set_host_data before they call `work`.
wasm::InstancePre link_prober(const wasm::Engine& engine, const wasm::Module& module) {
  wasm::Linker linker(engine);
  EXPECT_TRUE(linker.define_func("host", "probe", probe_type,
                                 [](wasm::Caller& caller, std::span<const Value> args, std::span<Value>) {
                                   auto* probe = caller.store().host_data<Probe>();
                                   probe->fuel_seen.push_back(caller.fuel());
                                   if (probe->act) probe->act(caller, args[0].i32);
                                   // An empty optional means no trap, so the guest goes on after
                                   // the call.
                                   return std::optional<wasm::Trap>();
                                 }));
  auto pre = linker.instantiate_pre(module);
  EXPECT_TRUE(pre) << pre.error().message;
  return *pre;
}

TEST(Linker, HostFunctionsSeeAndSetTheFuelOfTheRunningCall) {
  wasm::Engine engine(wasm::Config{.fuel = true});
  auto module = wasm::Module::compile(engine, wasm_test::wat(prober));
  ASSERT_TRUE(module);
  auto pre = link_prober(engine, *module);

  // A spin of n costs about 8n fuel; 10,000 spins, about 80,000 each.
  const int32_t spins = 10'000;
  // `completes` tells whether `work` returns rather than traps, and `probes` how many host calls
  // it reaches before either.
  struct Case {
    const char* what;
    uint64_t fuel;
    std::function<void(wasm::Caller&, int32_t)> act;
    bool completes;
    size_t probes;
  };
  // With 100,000 fuel the first spin leaves about 20,000 at probe 2, too little for the second, so
  // the call traps after two probes. Topped up there, it has about 1,020,000 and finishes. Drained
  // at probe 1, it traps in the first spin and never reaches probe 2.
  const Case cases[] = {
      {"plenty, only watched", 1'000'000, nullptr, true, 2},
      {"enough for one spin", 100'000, nullptr, false, 2},
      {"enough for one spin, topped up between", 100'000,
       [](wasm::Caller& c, int32_t at) { if (at == 2) c.set_fuel(c.fuel() + 1'000'000); }, true, 2},
      {"plenty, drained at the first probe", 1'000'000,
       [](wasm::Caller& c, int32_t at) { if (at == 1) c.set_fuel(0); }, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, so neither fuel nor host data carries over from the one before.
    wasm::Store store(engine);
    // Shared with the store, so the test can still read what was seen once the call is over.
    auto probe = std::make_shared<Probe>();
    probe->act = c.act;
    store.set_host_data(probe);
    auto instance = pre.instantiate(store);
    ASSERT_TRUE(instance);
    auto work = instance->func("work")->typed<void(int32_t)>();
    ASSERT_TRUE(work);
    // Set after instantiation, so `work` starts with exactly this amount; the bounds on the first
    // reading below count on that.
    ASSERT_TRUE(store.set_fuel(c.fuel));
    auto r = work->call(store, spins);
    EXPECT_EQ(r.has_value(), c.completes);
    if (!r) {
      EXPECT_EQ(r.error().code, wasm::TrapCode::out_of_fuel);
    }
    // Must stop the case on a mismatch, since the entries are indexed below.
    ASSERT_EQ(probe->fuel_seen.size(), c.probes);
    // What the guest spent before each host call is already taken off.
    EXPECT_LT(probe->fuel_seen[0], c.fuel);
    // Only the few instructions leading to the first host call have run by then: of 1,000,000
    // fuel, between 999,901 and 999,999 must be left.
    EXPECT_GT(probe->fuel_seen[0], c.fuel - 100);
    // The difference between the two readings is the cost of the first spin, at least 8 * 10,000 =
    // 80,000. It is taken only where no `act` could have changed the fuel in between.
    if (c.probes == 2 && !c.act) {
      EXPECT_GE(probe->fuel_seen[0] - probe->fuel_seen[1], 8u * spins);
    }
  }
}

// The refusal comes back to the host function as a value. The function passes no trap on, so the
// guest runs to its end, which the successful call below shows.
TEST(Linker, ConsumeFuelRefusesWithoutTakingWhenShort) {
  wasm::Engine engine(wasm::Config{.fuel = true});
  auto module = wasm::Module::compile(engine, wasm_test::wat(prober));
  ASSERT_TRUE(module);
  auto pre = link_prober(engine, *module);
  wasm::Store store(engine);
  auto probe = std::make_shared<Probe>();
  std::optional<wasm::Trap> refusal;
  uint64_t before = 0, after = 0;
  probe->act = [&](wasm::Caller& c, int32_t) {
    before = c.fuel();
    // One more than is left, so the request is short whatever the guest has spent so far.
    refusal = c.consume_fuel(before + 1);
    after = c.fuel();
  };
  store.set_host_data(probe);
  auto instance = pre.instantiate(store);
  ASSERT_TRUE(instance);
  ASSERT_TRUE(store.set_fuel(1'000'000));
  // With n = 0 both spins leave at their first test. The probe still runs twice, and the values
  // checked below are those of the second call.
  ASSERT_TRUE(instance->func("work")->call(store, {Value::from_i32(0)}));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, wasm::TrapCode::out_of_fuel);
  EXPECT_EQ(after, before);
}

// A default Config does not meter fuel; set_fuel then reports an error instead of ignoring the
// amount.
TEST(Linker, StoreWithoutFuelMeteringRefusesFuel) {
  wasm::Engine engine;
  wasm::Store store(engine);
  auto r = store.set_fuel(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fuel is not enabled in this engine");
}

// One pre-instance, eight threads, each with its own store and instances,
// calling at the same time: every thread sees only its own calls.
TEST(Linker, OnePreInstanceServesStoresOnManyThreads) {
  wasm::Engine engine(wasm::Config{.fuel = true, .epoch = true});
  auto module = wasm::Module::compile(engine, wasm_test::wat(R"((module
    (import "host" "count" (func $count (param i32) (result i32)))
    (global $calls (mut i32) (i32.const 0))
    (func (export "step") (param i32) (result i32)
      (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
      (i32.add (call $count (local.get 0)) (global.get $calls)))))"));
  ASSERT_TRUE(module);
  wasm::Linker linker(engine);
  // Runs on eight threads at once, so it captures nothing and touches only the calling store's
  // total. That is why a plain int64_t is enough, without an atomic.
  ASSERT_TRUE(linker.define_func("host", "count", {{ValType::i32}, {ValType::i32}},
                                 [](wasm::Caller& caller, std::span<const Value> args, std::span<Value> results) {
                                   auto* total = caller.store().host_data<int64_t>();
                                   *total += args[0].i32;
                                   results[0] = Value::from_i32(args[0].i32 * 2);
                                   return std::optional<wasm::Trap>();
                                 }));
  auto pre = linker.instantiate_pre(*module);
  ASSERT_TRUE(pre);

  constexpr int threads = 8, calls = 2000;
  // Sized before any thread starts: each thread writes only its own element and nothing
  // reallocates, so no lock is needed.
  std::vector<int64_t> totals(threads), last(threads);
  // Threads leave their error text here for the main thread to check, as a gtest ASSERT inside the
  // lambda would return from that lambda only.
  std::vector<std::string> errors(threads);
  {
    // The jthreads join when the pool is destroyed at the end of this block, so the checks after
    // it read finished results.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      pool.emplace_back([&, t] {
        wasm::Store store(engine);
        auto total = std::make_shared<int64_t>(0);
        store.set_host_data(total);
        (void)store.set_fuel(UINT64_MAX / 2);
        store.set_epoch_deadline(UINT64_MAX / 2);
        auto instance = pre->instantiate(store);
        if (!instance) {
          errors[t] = instance.error().message;
          return;
        }
        auto step = instance->func("step")->typed<int32_t(int32_t)>();
        for (int i = 0; i < calls; ++i) {
          auto r = step->call(store, t + 1);
          if (!r) {
            errors[t] = r.error().message;
            return;
          }
          last[t] = *r;
        }
        // Reached only when every call succeeded; after an error the total stays 0.
        totals[t] = *total;
      });
    }
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(errors[t], "");
    // For t = 2 each call passes 3, so the total is 3 * 2000 = 6000. The last step returns 6 from
    // `count` plus the instance's 2000 calls, 2006.
    EXPECT_EQ(totals[t], int64_t{calls} * (t + 1));
    EXPECT_EQ(last[t], 2 * (t + 1) + calls);  // the instance's own global counted only its calls
  }
}

// Each engine numbers function types itself. A module compiled by one
// engine runs in a store of another engine of the same settings, with host
// functions of either: its indirect calls still tell a matching type from
// a mismatching one, whichever engine numbered which type first.
const char* indirect_caller = R"((module
  (type $unary (func (param i32) (result i32)))
  (type $binary (func (param i32 i32) (result i32)))
  (import "host" "triple" (func $triple (type $unary)))
  (table 2 funcref)
  (elem (i32.const 0) $triple $inc)
  (func $inc (type $unary) (i32.add (local.get 0) (i32.const 1)))
  (func (export "unary") (param i32 i32) (result i32)
    (call_indirect (type $unary) (local.get 1) (local.get 0)))
  (func (export "binary") (param i32 i32) (result i32)
    (call_indirect (type $binary) (local.get 1) (local.get 1) (local.get 0)))))";

// One compiled module is run in stores of `runner`, first with a host function made for that
// store, then with one defined through a linker of `compiler`. Both must behave alike under
// `check`.
TEST(TypeNumbering, ModulesRunInStoresOfAnotherEngineWithTheSameSettings) {
  const wasm::FuncType unary{{wasm::ValType::i32}, {wasm::ValType::i32}};
  auto triple = [](wasm::Caller&, std::span<const Value> args, std::span<Value> results) {
    results[0] = Value::from_i32(3 * args[0].i32);
    return std::optional<wasm::Trap>();
  };
  wasm::Engine compiler, runner;
  ASSERT_EQ(compiler.fingerprint(), runner.fingerprint());
  // The two engines number the same types differently.
  ASSERT_TRUE(wasm::Module::compile(runner, wasm_test::wat(R"((module (func (param f64 f64 f64))))")));
  auto module = wasm::Module::compile(compiler, wasm_test::wat(indirect_caller));
  ASSERT_TRUE(module) << module.error().message;

  // Table slot 0 holds the imported $triple and slot 1 the module's $inc, so each check covers a
  // host function and a guest one.
  auto check = [&](wasm::Store& store, wasm::Instance& instance) {
    // The first argument picks the table slot and the second, 7, is the operand: 3 * 7 = 21 from
    // slot 0, 7 + 1 = 8 from slot 1.
    auto call = [&](const char* name, int32_t slot) {
      return instance.func(name)->call(store, {Value::from_i32(slot), Value::from_i32(7)});
    };
    auto r = call("unary", 0);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].i32, 21);  // the host function
    r = call("unary", 1);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].i32, 8);  // the module's own
    // Both slots hold $unary functions, so calling either as $binary has to trap, whichever engine
    // numbered its type.
    for (int32_t slot : {0, 1}) {
      auto wrong = call("binary", slot);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().code, wasm::TrapCode::indirect_call_type_mismatch);
    }
  };
  {
    SCOPED_TRACE("imports of the store's engine");
    wasm::Store store(runner);
    wasm::Imports imports;
    imports.define("host", "triple", wasm::Func::host(store, unary, triple));
    auto instance = wasm::Instance::create(store, *module, imports);
    ASSERT_TRUE(instance) << instance.error().message;
    check(store, *instance);
  }
  {
    SCOPED_TRACE("a linker of the compiling engine");
    wasm::Linker linker(compiler);
    ASSERT_TRUE(linker.define_func("host", "triple", unary, triple));
    auto pre = linker.instantiate_pre(*module);
    ASSERT_TRUE(pre) << pre.error().message;
    wasm::Store store(runner);
    auto instance = pre->instantiate(store);
    ASSERT_TRUE(instance) << instance.error().message;
    check(store, *instance);
  }
  {
    SCOPED_TRACE("an import of the wrong type is still refused");
    wasm::Store store(runner);
    wasm::Imports imports;
    // The names match and only the parameter type differs, i64 for i32, so it is the type that
    // gets this import refused. `triple` never runs here.
    imports.define("host", "triple", wasm::Func::host(store, wasm::FuncType{{wasm::ValType::i64}, {wasm::ValType::i32}}, triple));
    EXPECT_FALSE(wasm::Instance::create(store, *module, imports));
  }
}

}  // namespace
