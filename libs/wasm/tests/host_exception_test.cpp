// A C++ exception thrown by the embedder's code during a guest call (a host
// function, the epoch callback, the limiter) reaches the caller unchanged,
// never as a trap, and leaves the store usable and destructible: the
// native-depth count, the guest stack and the call records are given back.
#include <gtest/gtest.h>

#include <stdexcept>

#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

struct HostFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* guest = R"(
(module
  (import "host" "bottom" (func $bottom (param i32)))
  (memory (export "memory") 1)
  (global $depth (mut i32) (i32.const 0))
  (func $deep (export "deep") (param $n i32)
    global.get $depth i32.const 1 i32.add global.set $depth
    local.get $n i32.eqz
    if local.get $n call $bottom return end
    local.get $n i32.const 1 i32.sub call $deep)
  (func $endless (export "endless")
    global.get $depth i32.const 1 i32.add global.set $depth
    call $endless)
  (func (export "reset") i32.const 0 global.set $depth)
  (func (export "depth") (result i32) global.get $depth)
  (func (export "spin") (loop $l br $l))
  (func (export "grow") (result i32) i32.const 1 memory.grow)
  (func (export "reenter") (param $n i32) local.get $n call $bottom))
)";

struct Fixture {
  wasm::Engine engine{wasm::Config{.epoch = true}};
  wasm::Store store{engine};
  std::function<void(wasm::Caller&, int32_t)> bottom = [](wasm::Caller&, int32_t) {};
  std::optional<wasm::Instance> instance;

  Fixture() {
    auto module = wasm::Module::compile(engine, wasm_test::wat(guest));
    EXPECT_TRUE(module) << module.error().message;
    wasm::Linker linker(engine);
    auto defined = linker.define_func("host", "bottom", {{wasm::ValType::i32}, {}},
                                      [this](wasm::Caller& caller, std::span<const wasm::Value> args, std::span<wasm::Value>) {
                                        bottom(caller, args[0].i32);
                                        return std::optional<wasm::Trap>{};
                                      });
    EXPECT_TRUE(defined);
    store.set_epoch_deadline(1'000'000);
    auto made = linker.instantiate(store, *module);
    EXPECT_TRUE(made) << made.error().message;
    instance = *made;
  }
  wasm::Func func(const char* name) { return *instance->func(name); }
  // How deep the guest gets before its stack budget runs out.
  int32_t stack_reach() {
    (void)func("reset").call(store, {});
    auto trapped = func("endless").call(store, {});
    EXPECT_FALSE(trapped);
    EXPECT_EQ(trapped.error().code, wasm::TrapCode::stack_overflow);
    return func("depth").call(store, {})->at(0).i32;
  }
};

TEST(HostException, ReachesTheCallerUnchangedAndTheStoreGoesOn) {
  Fixture f;
  const int32_t reach = f.stack_reach();
  f.bottom = [](wasm::Caller&, int32_t) { throw HostFailure("host broke"); };
  // More throws than the native-depth bound (64): a depth not given back
  // would leave every later call refused with a stack-overflow trap.
  for (int i = 0; i < 100; ++i) {
    try {
      (void)f.func("deep").call(f.store, {wasm::Value::from_i32(500)});
      FAIL() << "the exception was swallowed";
    } catch (const HostFailure& e) {
      EXPECT_STREQ(e.what(), "host broke");
    }
  }
  f.bottom = [](wasm::Caller&, int32_t) {};
  auto ok = f.func("deep").call(f.store, {wasm::Value::from_i32(10)});
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
  // The guest stack and call records the throwing calls held were given
  // back: the guest reaches exactly as deep as before.
  EXPECT_EQ(f.stack_reach(), reach);
}

TEST(HostException, PassesThroughAReenteredGuest) {
  Fixture f;
  const int32_t reach = f.stack_reach();
  // The host function calls the guest again, which calls the host again,
  // and the innermost one throws.
  f.bottom = [&f, outer = true](wasm::Caller&, int32_t) mutable {
    if (!outer) throw HostFailure("inner");
    outer = false;
    (void)f.func("deep").call(f.store, {wasm::Value::from_i32(200)});
  };
  EXPECT_THROW((void)f.func("deep").call(f.store, {wasm::Value::from_i32(300)}), HostFailure);
  f.bottom = [](wasm::Caller&, int32_t) {};
  EXPECT_EQ(f.stack_reach(), reach);
}

TEST(HostException, FromTheEpochCallbackAndTheLimiter) {
  Fixture f;
  f.store.on_epoch_deadline([](wasm::Store&) -> wasm::EpochAction { throw HostFailure("deadline broke"); });
  f.store.set_epoch_deadline(1);
  f.engine.increment_epoch();
  EXPECT_THROW((void)f.func("spin").call(f.store, {}), HostFailure);
  f.store.on_epoch_deadline([](wasm::Store&) { return wasm::EpochAction::stop(); });
  f.store.set_epoch_deadline(1);
  f.engine.increment_epoch();
  auto interrupted = f.func("spin").call(f.store, {});
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().code, wasm::TrapCode::interrupt);

  struct Throwing : wasm::ResourceLimiter {
    bool memory_growing(uint64_t, uint64_t, std::optional<uint64_t>) override { throw HostFailure("limiter broke"); }
    bool table_growing(uint64_t, uint64_t, std::optional<uint64_t>) override { return true; }
  } limiter;
  f.store.set_epoch_deadline(1'000'000);
  f.store.set_limiter(&limiter);
  EXPECT_THROW((void)f.func("grow").call(f.store, {}), HostFailure);
  // Instantiation asks the limiter for the initial memory: the exception
  // leaves Instance::create the same way.
  auto module = wasm::Module::compile(f.engine, wasm_test::wat("(module (memory 1))"));
  ASSERT_TRUE(module);
  EXPECT_THROW((void)wasm::Instance::create(f.store, *module, {}), HostFailure);
  f.store.set_limiter(nullptr);
  auto grown = f.func("grow").call(f.store, {});
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->at(0).i32, 1);
}

}  // namespace
