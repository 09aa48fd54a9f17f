// The code generator runs in a helper process: a helper that dies while
// compiling (as the generator's instruction selection may end it) or hangs
// past its time limit loses that batch only. The functions of the batch
// run interpreted with the interpreter's results, fuel and traps, the next
// batch gets a fresh helper, and a helper that fails on every batch is
// given up. An engine destroyed while its helper hangs does not wait for
// it, and a helper whose engine goes away ends. The helper itself
// survives any damaged request, and the program never maps the generator.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "native.hpp"
#include "native_wire.hpp"
#include "opcodes.hpp"
#include "native_compiler.hpp"
#include "runtime.hpp"
#include "serialize.hpp"
#include "testkit/testkit.hpp"
#include "wasm/wasm.hpp"
#include "wat.hpp"

extern char** environ;

namespace {

using wasm::Value;
using wasm_test::wat;

wasm::Config plugin_config(wasm::Tiering tiering) {
  wasm::Config c;
  c.fuel = true;
  c.epoch = true;
  c.canonicalize_nans = true;
  c.tiering = tiering;
  c.tier_up_count = 50;
  return c;
}

// `run` called with `arg` under a fuel and deadline generous for the test:
// its result and the fuel left, which must agree whichever tier ran it.
std::pair<int32_t, uint64_t> run_with_fuel(wasm::Store& st, wasm::Instance& in, int32_t arg) {
  EXPECT_TRUE(st.set_fuel(100'000'000));
  st.set_epoch_deadline(1'000'000);
  auto r = in.func("run")->call(st, {Value::from_i32(arg)});
  EXPECT_TRUE(r);
  return {r ? (*r)[0].i32 : 0, st.fuel()};
}

// $sum (0) loops, and traps two calls deep for a negative count; $spin (1)
// and the three after it only loop.
const char* const guest = R"((module
  (func $sum (export "sum") (param i32) (result i32) (local i32)
    (if (i32.lt_s (local.get 0) (i32.const 0)) (then (drop (call $deep (local.get 0)))))
    (block $out (loop $l
      (br_if $out (i32.eqz (local.get 0)))
      (local.set 1 (i32.add (local.get 1) (local.get 0)))
      (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
      (br $l)))
    (local.get 1))
  (func $spin (export "spin") (param i32) (result i32) (local i32)
    (loop $l
      (local.set 1 (i32.add (local.get 1) (local.get 0)))
      (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
    (local.get 1))
  (func (export "a") (param i32) (result i32) (i32.mul (call $spin (local.get 0)) (i32.const 2)))
  (func (export "b") (param i32) (result i32) (i32.mul (call $spin (local.get 0)) (i32.const 3)))
  (func (export "c") (param i32) (result i32) (i32.mul (call $spin (local.get 0)) (i32.const 5)))
  (func $deep (param i32) (result i32) (i32.div_u (local.get 0) (i32.const 0))))
)";

// What a call leaves that the guest's host sees.
struct Outcome {
  int32_t result = 0;
  std::optional<wasm::TrapCode> trap;
  std::vector<uint32_t> frames;
  uint64_t fuel = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

struct Guest {
  wasm::Engine engine;
  std::optional<wasm::Module> module;
  wasm::Store store;
  std::optional<wasm::Instance> instance;
  // `limit`: the helper's time limit, set before anything compiles.
  explicit Guest(wasm::Tiering tiering, std::optional<std::chrono::milliseconds> limit = std::nullopt)
      : engine(plugin_config(tiering)), module([&] {
          if (limit) engine.native_compiler().set_time_limit(*limit);
          auto m = wasm::Module::compile(engine, wat(guest));
          EXPECT_TRUE(m) << m.error().message;
          return m ? std::optional<wasm::Module>(*m) : std::nullopt;
        }()),
        store(engine) {
    auto i = wasm::Instance::create(store, *module, {});
    EXPECT_TRUE(i) << i.error().message;
    if (i) instance = *i;
  }
  Outcome call(const char* name, int32_t arg, uint64_t fuel = 1'000'000) {
    EXPECT_TRUE(store.set_fuel(fuel));
    store.set_epoch_deadline(1'000'000);
    auto r = instance->func(name)->call(store, {Value::from_i32(arg)});
    Outcome o;
    if (r) {
      o.result = (*r)[0].i32;
    } else {
      o.trap = r.error().code;
      for (const auto& f : r.error().backtrace) o.frames.push_back(f.func_index);
    }
    o.fuel = store.fuel();
    return o;
  }
  bool native(const char* name) const { return instance->func(name)->raw()->entry->op == wasm::detail::op_Native; }
  // Waits (a generous while: a loaded machine compiles slowly) until the
  // background compile has settled function `defined`, compiled or not.
  bool settled(uint32_t defined) const {
    const auto& slot = module->data().tier->slots[defined];
    for (int i = 0; i < 6000 && !slot.ready.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return slot.ready.load() != nullptr;
  }
};

// Sets one of the helper's test hooks for one test; the engine never reads
// it, the helper it starts does.
struct FaultHook {
  const char* variable;
  FaultHook(const char* name, const char* value) : variable(name) { setenv(variable, value, 1); }
  ~FaultHook() { unsetenv(variable); }
  FaultHook(const FaultHook&) = delete;
  FaultHook& operator=(const FaultHook&) = delete;
};

// The ways a helper fails a batch, and what the engine logs for each. A
// hung helper is given a short limit so the test does not wait long, yet
// one of the helper's own time, which it compiles the other batches well
// within however loaded the machine; one stuck waiting, using no
// time, is taken for hung at four times the limit. So is a spinning one
// that a loaded machine gave less than a quarter of a core meanwhile: it
// is logged either way.
struct Fault {
  const char* variable;
  const char* logged;  // what the log says the helper did
  std::optional<std::chrono::milliseconds> limit;
  const char* logged_starved = nullptr;  // or this, on a loaded machine
};
const Fault faults[] = {
    {"TOLVANE_WASM_JIT_TEST_ABORT", "was killed by signal 6", std::nullopt},
    {"TOLVANE_WASM_JIT_TEST_SPIN", "ran for 1 s without answering", std::chrono::seconds(1),
     "did not answer within 4 s"},
    {"TOLVANE_WASM_JIT_TEST_HANG", "did not answer within 4 s", std::chrono::seconds(1)},
};

// The helpers that took a batch and hang, not yet reaped.
size_t hanging_helpers() { return testkit::children_named(getpid(), "jit-hanging"); }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// How often the log says the helper failed as `fault` does, `before` and
// `after` the words for what it did.
size_t count_failures(const std::string& log, const Fault& fault, const std::string& before,
                      const std::string& after) {
  size_t n = count_of(log, before + fault.logged + after);
  if (fault.logged_starved) n += count_of(log, before + fault.logged_starved + after);
  return n;
}

bool generator_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libLLVM") != std::string::npos) return true;
  return false;
}

TEST(NativeCompiler, AHelperThatDiesOrHangsLosesOnlyItsBatch) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.variable);
    FaultHook hook(fault.variable, "0");  // $sum
    Guest interp(wasm::Tiering::interpreter_only);
    Guest tiered(wasm::Tiering::tiered, fault.limit);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tiered.call("sum", 100), interp.call("sum", 100));  // 100 back-edges: hot
    ASSERT_TRUE(tiered.settled(0));
    EXPECT_FALSE(tiered.native("sum"));
    EXPECT_EQ(hanging_helpers(), 0u) << "a hung helper was left running or unreaped";
    // The batch the helper failed on runs interpreted, exactly as before:
    // results, fuel, traps with their backtraces, fuel running out.
    for (uint64_t fuel : {1'000'000ull, 40ull}) {
      for (int32_t arg : {100, 7, -1}) {
        SCOPED_TRACE("sum(" + std::to_string(arg) + ") with fuel " + std::to_string(fuel));
        const Outcome expected = interp.call("sum", arg, fuel);
        EXPECT_EQ(tiered.call("sum", arg, fuel), expected);
      }
    }
    EXPECT_EQ(interp.call("sum", -1).frames, (std::vector<uint32_t>{5, 0}));
    // The next batch gets a fresh helper and compiles.
    EXPECT_EQ(tiered.call("spin", 100), interp.call("spin", 100));
    ASSERT_TRUE(tiered.settled(1));
    EXPECT_EQ(tiered.module->native_functions(), 1u);
    EXPECT_EQ(tiered.call("spin", 1000), interp.call("spin", 1000));
    EXPECT_TRUE(tiered.native("spin"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_failures(log, fault, "its helper ", " compiling function 0;"), 1u) << log;
    EXPECT_EQ(count_of(log, "helper"), 1u) << log;
    EXPECT_FALSE(generator_mapped());
  }
}

// A helper the machine gives little time is slow, not hung: one that
// sleeps past its limit before it compiles, using none of its own time,
// still delivers, and the function runs compiled.
TEST(NativeCompiler, AHelperGivenNoTimeIsNotTakenForHung) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  FaultHook hook("TOLVANE_WASM_JIT_TEST_NAP", "0");  // $sum: 4 s asleep, under a limit of 2 s
  Guest interp(wasm::Tiering::interpreter_only);
  Guest tiered(wasm::Tiering::tiered, std::chrono::seconds(2));
  testing::internal::CaptureStderr();
  EXPECT_EQ(tiered.call("sum", 100), interp.call("sum", 100));  // 100 back-edges: hot
  ASSERT_TRUE(tiered.settled(0));
  for (int32_t arg : {100, 7, -1}) EXPECT_EQ(tiered.call("sum", arg, 40), interp.call("sum", arg, 40));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tiered.native("sum")) << log;
  EXPECT_EQ(count_of(log, "helper"), 0u) << log;
}

// Functions that get hot together are compiled in groups of a bounded
// size, so a small one is not held behind (nor lost with) a large one: the
// helper dies compiling $big, and $small, hot at the same moment, still
// runs compiled.
TEST(NativeCompiler, ALargeFunctionIsCompiledApartFromTheSmallOnesHotWithIt) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  FaultHook hook("TOLVANE_WASM_JIT_TEST_ABORT", "0");  // $big
  std::string big;
  for (int i = 0; i < 9000; ++i) big += "(local.set 1 (i32.add (i32.mul (local.get 1) (i32.const 3)) (local.get 0)))\n";
  const std::string text = R"((module
    (func $big (param i32) (result i32) (local i32)
      )" + big + R"( (local.get 1))
    (func $small (param i32) (result i32) (i32.mul (local.get 0) (i32.const 7)))
    (func (export "run") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.add (call $big (local.get 0)) (call $small (local.get 0)))))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (local.get 1)))
  )";
  wasm::Engine interp_engine(plugin_config(wasm::Tiering::interpreter_only));
  wasm::Engine engine(plugin_config(wasm::Tiering::tiered));
  auto interp_module = wasm::Module::compile(interp_engine, wat(text));
  auto module = wasm::Module::compile(engine, wat(text));
  ASSERT_TRUE(module && interp_module);
  ASSERT_GT(module->data().codes[0].ins.size(), wasm::detail::batch_instructions);
  wasm::Store interp_store(interp_engine), store(engine);
  auto interp = wasm::Instance::create(interp_store, *interp_module, {});
  auto instance = wasm::Instance::create(store, *module, {});
  ASSERT_TRUE(interp && instance);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_with_fuel(store, *instance, 150), run_with_fuel(interp_store, *interp, 150));  // $big and $small: hot at once
  const auto& slots = module->data().tier->slots;
  for (int i = 0; i < 6000 && !(slots[0].ready.load() && slots[1].ready.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(slots[0].ready.load() && slots[1].ready.load());
  EXPECT_EQ(run_with_fuel(store, *instance, 150), run_with_fuel(interp_store, *interp, 150));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "was killed by signal 6 compiling function 0;"), 1u) << log;
  auto& tier = *module->data().tier;
  std::lock_guard lock(tier.mutex);  // "run" may be compiling meanwhile
  for (const auto& native : tier.code)
    if (native->entries[1]) return;
  ADD_FAILURE() << "$small was lost with $big's batch";
}

// Three functions, each more than half a group so that no two share one,
// and "run", which calls each of them its argument's count of times.
std::vector<uint8_t> module_of_several_groups() {
  std::string text = "(module\n";
  for (int f = 0; f < 3; ++f) {
    text += "(func $f" + std::to_string(f) + " (param i32) (result i32) (local i32)\n";
    for (int i = 0; i < 5000; ++i)
      text += "(local.set 1 (i32.add (i32.mul (local.get 1) (i32.const " + std::to_string(3 + f) +
              ")) (local.get 0)))\n";
    text += "(local.get 1))\n";
  }
  text += R"((func (export "run") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1)
          (i32.add (call $f0 (local.get 0)) (i32.add (call $f1 (local.get 0)) (call $f2 (local.get 0))))))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (local.get 1)))
  )";
  return wat(text);
}

// run(20)'s result and fuel left, or its trap, with `fuel`.
using RunOutcome = std::tuple<int32_t, std::optional<wasm::TrapCode>, uint64_t>;
RunOutcome run_outcome(wasm::Store& st, wasm::Instance& in, uint64_t fuel) {
  EXPECT_TRUE(st.set_fuel(fuel));
  st.set_epoch_deadline(1'000'000);
  auto r = in.func("run")->call(st, {Value::from_i32(20)});
  return {r ? (*r)[0].i32 : 0, r ? std::nullopt : std::optional(r.error().code), st.fuel()};
}

// run(20) with ample fuel and with amounts that run out at points spread
// over it (in each of the three functions, on calls and returns).
std::vector<uint64_t> fuel_amounts(uint64_t used) {
  std::vector<uint64_t> amounts{100'000'000, 0, 1, used - 1, used};
  for (uint64_t i = 1; i < 16; ++i) amounts.push_back(used * i / 16 + i);
  return amounts;
}

// The outcomes of run(20) with fuel_amounts(), by the interpreter.
struct Expected {
  std::vector<uint64_t> fuel;
  std::vector<RunOutcome> outcomes;
};
Expected interpreted_outcomes(const std::vector<uint8_t>& bytes) {
  wasm::Engine engine(plugin_config(wasm::Tiering::interpreter_only));
  auto module = wasm::Module::compile(engine, bytes);
  EXPECT_TRUE(module);
  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *module, {});
  EXPECT_TRUE(instance);
  Expected e;
  e.fuel = fuel_amounts(100'000'000 - std::get<2>(run_outcome(store, *instance, 100'000'000)));
  for (uint64_t fuel : e.fuel) e.outcomes.push_back(run_outcome(store, *instance, fuel));
  return e;
}

void expect_outcomes(const wasm::Engine& engine, const wasm::Module& module, const Expected& expected) {
  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, module, {});
  ASSERT_TRUE(instance);
  for (size_t i = 0; i < expected.fuel.size(); ++i)
    EXPECT_EQ(run_outcome(store, *instance, expected.fuel[i]), expected.outcomes[i]) << "fuel " << expected.fuel[i];
}

// A module compiled whole is compiled in groups of bounded size, so a large
// one never makes one compile that outruns its time limit, and a group
// whose helper dies loses only its own functions. Saved, it carries every
// group's image: loaded, it runs with the same functions native and
// compiles nothing. One whose helper died is saved without code (a helper
// lost to a busy machine must not leave functions interpreted for good):
// loaded, it compiles again, this time whole.
TEST(NativeCompiler, ALargeModuleCompiledWholeIsCompiledInGroups) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::vector<uint8_t> bytes = module_of_several_groups();
  const Expected expected = interpreted_outcomes(bytes);
  // One helper, or three compiling the groups side by side: a group whose
  // helper dies loses only its functions, and the others' helpers go on.
  // (Not a hang here: its short limit would hold for the other groups too,
  // and a loaded machine may take longer over them.)
  struct Case {
    size_t helpers;
    const Fault* fault;  // on $f1; none: every group compiles
  };
  const Case cases[] = {{1, nullptr}, {1, &faults[0]}, {3, nullptr}, {3, &faults[0]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.helpers) + " helpers, " + (c.fault ? c.fault->variable : "every group compiles"));
    std::optional<FaultHook> hook;
    if (c.fault) hook.emplace(c.fault->variable, "1");
    wasm::Engine engine(plugin_config(wasm::Tiering::compile_all));
    engine.native_compiler().set_pool_size(c.helpers);
    testing::internal::CaptureStderr();
    auto module = wasm::Module::compile(engine, bytes);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(module);
    const auto& codes = module->data().codes;
    for (uint32_t f = 0; f < 3; ++f) ASSERT_GT(codes[f].ins.size() * 2, wasm::detail::batch_instructions);
    const auto& native = module->data().native;
    ASSERT_TRUE(native);
    for (uint32_t f = 0; f < codes.size(); ++f)
      EXPECT_EQ(native->entries[f] != 0, !c.fault || f != 1) << "function " << f;
    EXPECT_EQ(module->native_functions(), c.fault ? codes.size() - 1 : codes.size());
    if (c.fault) {
      EXPECT_EQ(count_of(log, std::string(c.fault->logged) + " compiling function 1;"), 1u) << log;
      EXPECT_EQ(count_of(log, "helper"), 1u) << log;
    } else {
      EXPECT_EQ(count_of(log, "helper"), 0u) << log;
    }
    EXPECT_EQ(hanging_helpers(), 0u);
    // The compile done, the helpers started beside the first have ended.
    EXPECT_LE(testkit::children_named(getpid(), "tolvane-jit"), 1u);
    expect_outcomes(engine, *module, expected);

    const std::vector<uint8_t> saved = module->serialize();
    if (c.fault) {
      EXPECT_TRUE(native->images.empty());
      hook.reset();
      wasm::Engine other(plugin_config(wasm::Tiering::compile_all));
      auto loaded = wasm::Module::deserialize(other, saved);
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(loaded->native_functions(), codes.size());
      expect_outcomes(other, *loaded, expected);
      continue;
    }
    // Loaded by another engine, whose helper would die on any compile: it
    // links every image and compiles nothing.
    ASSERT_GE(native->images.size(), 3u);
    FaultHook any_compile_dies("TOLVANE_WASM_JIT_TEST_ABORT", "*");
    wasm::Engine other(plugin_config(wasm::Tiering::compile_all));
    testing::internal::CaptureStderr();
    auto loaded = wasm::Module::deserialize(other, saved);
    const std::string load_log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(count_of(load_log, "helper"), 0u) << load_log;
    const auto& again = loaded->data().native;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->images.size(), native->images.size());
    for (uint32_t f = 0; f < codes.size(); ++f) {
      EXPECT_EQ(again->entries[f] != 0, native->entries[f] != 0) << "function " << f;
      EXPECT_EQ(again->bodies[f] != 0, native->bodies[f] != 0) << "function " << f;
    }
    EXPECT_EQ(loaded->native_functions(), module->native_functions());
    EXPECT_EQ(loaded->serialize(), saved);
    expect_outcomes(other, *loaded, expected);
  }
}

// The saved form of a module compiled in several groups, framed again
// around a body of `body_size` bytes of it: what a file sealed by its
// writer holds when that writer cut the body short. Its digest is not
// filled in (it is loaded sealed).
std::vector<uint8_t> reframed(const std::vector<uint8_t>& saved, size_t body_at, size_t body_size) {
  std::vector<uint8_t> out(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(body_at));
  const uint64_t size = body_size;
  std::memcpy(out.data() + body_at - 8, &size, 8);
  out.insert(out.end(), saved.begin() + static_cast<std::ptrdiff_t>(body_at),
             saved.begin() + static_cast<std::ptrdiff_t>(body_at + body_size));
  out.resize(out.size() + 8);
  return out;
}

// A saved module of several images cut short or altered anywhere in them
// is refused (its loader then compiles it again), never read past its end;
// one its loader vouches for whose images do not all link has its code
// compiled again, never some images run and the others not.
TEST(NativeCompiler, ADamagedSaveOfSeveralImagesIsRefusedOrCompiledAgain) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::vector<uint8_t> bytes = module_of_several_groups();
  const Expected expected = interpreted_outcomes(bytes);
  wasm::Engine engine(plugin_config(wasm::Tiering::compile_all));
  auto module = wasm::Module::compile(engine, bytes);
  ASSERT_TRUE(module);
  const std::vector<uint8_t> saved = module->serialize();
  const auto& images = module->data().native->images;
  ASSERT_GE(images.size(), 3u);
  const size_t functions = module->data().codes.size();
  // Where each image's object and its function flags lie in the saved form.
  std::vector<size_t> object_at, flags_at;
  for (const auto& image : images) {
    auto at = std::search(saved.begin(), saved.end(), image.object.begin(), image.object.end());
    ASSERT_NE(at, saved.end());
    object_at.push_back(static_cast<size_t>(at - saved.begin()));
    size_t length_bytes = 1;
    for (uint64_t n = image.object.size(); n >= 0x80; n >>= 7) ++length_bytes;
    flags_at.push_back(object_at.back() - length_bytes - functions);
    ASSERT_EQ(std::vector<uint8_t>(saved.begin() + static_cast<std::ptrdiff_t>(flags_at.back()),
                                   saved.begin() + static_cast<std::ptrdiff_t>(flags_at.back() + functions)),
              image.compiled);
  }
  uint64_t fingerprint_size = 0;
  std::memcpy(&fingerprint_size, saved.data() + 8, 8);
  const size_t body_at = 8 + 8 + fingerprint_size + 8, body_size = saved.size() - body_at - 8;

  // Cut short: the file itself (its length no longer what its header
  // says), or a body cut short in its writer's hands and sealed so,
  // anywhere from the key before the images to the last byte.
  std::vector<size_t> file_cuts{body_at, flags_at[0], object_at[1] + 100, saved.size() - 9, saved.size() - 1};
  for (size_t cut : file_cuts) {
    const std::span<const uint8_t> part(saved.data(), cut);
    EXPECT_FALSE(wasm::Module::deserialize(engine, part)) << "file cut at " << cut;
    EXPECT_FALSE(wasm::Module::deserialize_sealed(engine, part)) << "file cut at " << cut;
  }
  std::vector<size_t> body_cuts;
  const size_t images_at = flags_at[0] - body_at - 64;
  for (size_t cut = images_at; cut < flags_at[0] - body_at + 16; ++cut) body_cuts.push_back(cut);
  for (size_t i = 0; i < images.size(); ++i)
    for (size_t cut : {flags_at[i] - body_at, object_at[i] - body_at - 1, object_at[i] - body_at,
                       object_at[i] - body_at + images[i].object.size() - 1})
      body_cuts.push_back(cut);
  for (size_t step = 1; step < 200; ++step) body_cuts.push_back(images_at + (body_size - images_at) * step / 200);
  body_cuts.push_back(body_size - 1);
  for (size_t cut : body_cuts)
    EXPECT_FALSE(wasm::Module::deserialize_sealed(engine, reframed(saved, body_at, cut))) << "body cut at " << cut;
  ASSERT_TRUE(wasm::Module::deserialize_sealed(engine, reframed(saved, body_at, body_size)));

  // Altered: a byte of any image is caught by the digest of a file loaded
  // from disk. Loaded sealed, images of another code generator, or an
  // image that no longer links (made for another processor, not an object
  // to link, or said to hold a function it lacks), have the whole module
  // compiled again, a link failure logged once per reason; flags no writer
  // makes are refused.
  for (size_t i = 0; i < images.size(); ++i) {
    std::vector<uint8_t> altered = saved;
    altered[object_at[i] + images[i].object.size() / 2] ^= 0x10;
    auto r = wasm::Module::deserialize(engine, altered);
    ASSERT_FALSE(r) << "image " << i;
    EXPECT_NE(r.error().message.find("digest"), std::string::npos) << r.error().message;
  }
  uint32_t missing = 0;  // a function the last image does not hold
  while (missing < functions && images.back().compiled[missing]) ++missing;
  ASSERT_LT(missing, functions);
  const uint16_t arm = EM_AARCH64;
  const std::string& key = images.front().key;
  ASSERT_TRUE(key.starts_with("llvm 19.")) << key;
  const auto key_at = std::search(saved.begin(), saved.end(), key.begin(), key.end());
  ASSERT_NE(key_at, saved.end());
  struct Alteration {
    const char* what;
    size_t at;
    uint8_t to;
    bool refused;
    const char* logged;  // what the log says once, when compiled again
  };
  const Alteration alterations[] = {
      {"the first image for another processor", object_at.front() + offsetof(Elf64_Ehdr, e_machine),
       static_cast<uint8_t>(arm), false, "another kind of processor"},
      {"the last image not a relocatable object", object_at.back() + offsetof(Elf64_Ehdr, e_type), ET_EXEC, false,
       "not a relocatable object"},
      {"the last image said to hold a function it lacks", flags_at.back() + missing, 1, false, "lacks function"},
      // llvm 18.x: made by another code generator, so none of it is linked.
      {"the images' key naming another code generator", static_cast<size_t>(key_at - saved.begin()) + 6, '8', false,
       nullptr},
      {"a function flag that is neither 0 nor 1", flags_at[1], 2, true, nullptr},
  };
  for (const Alteration& a : alterations) {
    SCOPED_TRACE(a.what);
    std::vector<uint8_t> altered = saved;
    altered[a.at] = a.to;
    testing::internal::CaptureStderr();
    auto loaded = wasm::Module::deserialize_sealed(engine, altered);
    const std::string log = testing::internal::GetCapturedStderr();
    if (a.refused) {
      ASSERT_FALSE(loaded);
      EXPECT_NE(loaded.error().message.find("malformed"), std::string::npos) << loaded.error().message;
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message;
    if (a.logged) {
      EXPECT_EQ(count_of(log, a.logged), 1u) << log;
    }
    EXPECT_EQ(count_of(log, "helper"), 0u) << log;
    EXPECT_EQ(loaded->native_functions(), functions);
    const auto& again = loaded->data().native->images;
    ASSERT_EQ(again.size(), images.size());
    for (const auto& image : again) {
      EXPECT_EQ(image.key, key);
      Elf64_Ehdr eh;
      std::memcpy(&eh, image.object.data(), sizeof eh);
      EXPECT_EQ(eh.e_machine, EM_X86_64);
    }
    EXPECT_EQ(again.back().compiled, images.back().compiled);
    expect_outcomes(engine, *loaded, expected);
  }
}

// Tiered batches compile side by side on the engine's helpers: one whose
// helper hangs holds up none of the others. $big gets hot first and its
// helper hangs (under an hour's limit); $small, hot later, is compiled by
// another helper meanwhile and runs natively with the interpreter's
// results and fuel; the engine then ends at once, the hung helper killed.
TEST(NativeCompiler, ABatchIsNotHeldBehindOneWhoseHelperHangs) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  FaultHook hook("TOLVANE_WASM_JIT_TEST_HANG", "0");  // $big
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "(local.set 1 (i32.add (i32.mul (local.get 1) (i32.const 3)) (local.get 0)))\n";
  const std::string text = R"((module
    (func $big (export "big") (param i32) (result i32) (local i32)
      (loop $l
        )" + big + R"(
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (local.get 1))
    (func $small (export "small") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (i32.mul (local.get 0) (i32.const 7))))
        (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (local.get 1)))
  )";
  wasm::Engine interp_engine(plugin_config(wasm::Tiering::interpreter_only));
  auto interp_module = wasm::Module::compile(interp_engine, wat(text));
  ASSERT_TRUE(interp_module);
  wasm::Store interp_store(interp_engine);
  auto interp = wasm::Instance::create(interp_store, *interp_module, {});
  ASSERT_TRUE(interp);
  // Result and fuel left, or the trap, of one call.
  auto call = [](wasm::Store& st, wasm::Instance& in, const char* name, int32_t arg, uint64_t fuel) {
    EXPECT_TRUE(st.set_fuel(fuel));
    st.set_epoch_deadline(1'000'000);
    auto r = in.func(name)->call(st, {Value::from_i32(arg)});
    return std::tuple(r ? (*r)[0].i32 : 0, r ? std::nullopt : std::optional(r.error().code), st.fuel());
  };
  testing::internal::CaptureStderr();
  {
    wasm::Engine engine(plugin_config(wasm::Tiering::tiered));
    engine.native_compiler().set_pool_size(2);
    engine.native_compiler().set_time_limit(std::chrono::hours(1));
    auto module = wasm::Module::compile(engine, wat(text));
    ASSERT_TRUE(module);
    wasm::Store store(engine);
    auto instance = wasm::Instance::create(store, *module, {});
    ASSERT_TRUE(instance);
    EXPECT_EQ(call(store, *instance, "big", 100, 10'000'000), call(interp_store, *interp, "big", 100, 10'000'000));
    for (int i = 0; i < 6000 && hanging_helpers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(hanging_helpers(), 1u);
    EXPECT_EQ(call(store, *instance, "small", 100, 1'000'000), call(interp_store, *interp, "small", 100, 1'000'000));
    const auto& slots = module->data().tier->slots;
    for (int i = 0; i < 6000 && !slots[1].ready.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(slots[1].ready.load()) << "$small waited behind $big";
    EXPECT_EQ(slots[0].ready.load(), nullptr);
    EXPECT_EQ(hanging_helpers(), 1u);
    EXPECT_EQ(module->native_functions(), 1u) << "$small was not compiled";
    for (uint64_t fuel = 0; fuel < 60; ++fuel)
      EXPECT_EQ(call(store, *instance, "small", 9, fuel), call(interp_store, *interp, "small", 9, fuel)) << fuel;
    EXPECT_EQ(call(store, *instance, "small", 1000, 1'000'000), call(interp_store, *interp, "small", 1000, 1'000'000));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hanging_helpers(), 0u) << "the hung helper was not killed and reaped";
  EXPECT_EQ(count_of(log, "helper"), 0u) << log;
}

TEST(NativeCompiler, AModuleCompiledWholeRunsInterpretedWhenTheHelperDiesOrHangs) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.variable);
    FaultHook hook(fault.variable, "1");  // $spin, in the one batch of the whole module
    Guest interp(wasm::Tiering::interpreter_only);
    testing::internal::CaptureStderr();
    Guest whole(wasm::Tiering::compile_all, fault.limit);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(whole.module->native_functions(), 0u);
    EXPECT_EQ(count_failures(log, fault, "", " compiling all functions"), 1u) << log;
    EXPECT_EQ(hanging_helpers(), 0u);
    for (int32_t arg : {10, -1}) EXPECT_EQ(whole.call("sum", arg), interp.call("sum", arg));
    EXPECT_EQ(whole.call("c", 30), interp.call("c", 30));
  }
}

// A helper that fails every batch is started again for each one until it
// has died or hung max_helper_deaths times; no helper is started after
// that, and every function still runs, interpreted.
TEST(NativeCompiler, AHelperThatFailsEveryBatchIsGivenUp) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.variable);
    FaultHook hook(fault.variable, "*");
    Guest interp(wasm::Tiering::interpreter_only);
    Guest tiered(wasm::Tiering::tiered, fault.limit);
    testing::internal::CaptureStderr();
    const char* names[] = {"sum", "spin"};
    for (uint32_t f = 0; f < 2; ++f) {
      EXPECT_EQ(tiered.call(names[f], 200), interp.call(names[f], 200));
      ASSERT_TRUE(tiered.settled(f)) << names[f];
    }
    // Called often, a, b and c get hot one at a time.
    const char* callers[] = {"a", "b", "c"};
    for (uint32_t f = 2; f < 5; ++f) {
      for (int i = 0; i < 120; ++i) ASSERT_EQ(tiered.call(callers[f - 2], 3), interp.call(callers[f - 2], 3));
      ASSERT_TRUE(tiered.settled(f)) << callers[f - 2];
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_failures(log, fault, "its helper ", ""), 3u) << log;
    EXPECT_EQ(count_of(log, "died or hung 3 times; no more functions are compiled"), 1u) << log;
    EXPECT_EQ(tiered.module->native_functions(), 0u);
    EXPECT_EQ(hanging_helpers(), 0u);
    for (const char* name : {"sum", "spin", "a", "b", "c"}) EXPECT_EQ(tiered.call(name, 9), interp.call(name, 9));
  }
}

// The pool counts the cores the program may run on: confined to one, an
// engine runs one helper (four on one core would each take four times as
// long and outrun their time limits).
TEST(NativeCompiler, AnEngineConfinedToOneCoreRunsOneHelper) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int core = 0;
  while (!CPU_ISSET(core, &before)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const size_t confined = wasm::detail::helper_pool_size();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(confined, 1u);
  const size_t free = wasm::detail::helper_pool_size();
  EXPECT_GE(free, 1u);
  EXPECT_LE(free, std::max<size_t>(1, static_cast<size_t>(CPU_COUNT(&before)) / 2));
}

// A compile's time limit against compiles measured on this kind of
// machine, one function each (a bytecode loop's shape, compiled in the
// program, the largest through the helper): each had several times its
// time, though its compile grows faster than its size; a batch of many
// small functions keeps the share per instruction it had; and no limit
// passes the hour, whatever the batch holds.
TEST(NativeCompiler, ACompilesTimeLimitGrowsAsLargeFunctionsCompileTimeDoes) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const milliseconds base = wasm::detail::helper_time_limit;
  const struct {
    uint64_t instructions;
    int compiled_s;
  } measured[] = {{9'554, 5}, {18'914, 10}, {37'666, 33}, {75'099, 128}, {112'650, 240}, {150'708, 647}};
  for (const auto& m : measured) {
    SCOPED_TRACE(m.instructions);
    const uint64_t one[] = {m.instructions};
    EXPECT_GE(wasm::detail::compile_time_limit(base, one), seconds(4 * m.compiled_s));
  }
  const std::vector<uint64_t> small(1000, 20);
  EXPECT_GE(wasm::detail::compile_time_limit(base, small), base + seconds(20'000 / 500));
  EXPECT_LT(wasm::detail::compile_time_limit(base, small), base + seconds(20'000 / 500 + 1));
  const uint64_t huge[] = {10'000'000};
  EXPECT_EQ(wasm::detail::compile_time_limit(base, huge), wasm::detail::longest_time_limit);
  EXPECT_EQ(wasm::detail::compile_time_limit(std::chrono::hours(2), huge), std::chrono::hours(2));
  EXPECT_EQ(wasm::detail::compile_time_limit(milliseconds(250), {}), milliseconds(250));
}

// A helper's allocator is asked for huge pages through its environment;
// the rest of the program's environment goes along as it was, and a
// setting of the user's own (huge pages off, other tunables) is kept.
TEST(NativeCompiler, AHelpersEnvironmentAsksForHugePagesAndKeepsTheUsers) {
  using Env = std::vector<std::string>;
  const struct {
    Env from, want;
  } cases[] = {
      {{}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      {{"HOME=/h", "PATH=/bin"}, {"HOME=/h", "PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      {{"GLIBC_TUNABLES="}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      {{"A=1", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", "B=2"},
       {"A=1", "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", "B=2"}},
      {{"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}},
      {{"NOT_GLIBC_TUNABLES=x"}, {"NOT_GLIBC_TUNABLES=x", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> from;
    for (const std::string& v : c.from) from.push_back(v.c_str());
    from.push_back(nullptr);
    EXPECT_EQ(wasm::detail::helper_environment(from.data()), c.want) << (c.from.empty() ? "" : c.from.back());
  }
}

// An engine destroyed while its helper hangs ends it and does not wait for
// the time limit (an hour here: waiting for it would hold the test until
// CTest ends it).
TEST(NativeCompiler, AnEngineEndsAtOnceWhileItsHelperHangs) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  FaultHook hook("TOLVANE_WASM_JIT_TEST_HANG", "*");
  testing::internal::CaptureStderr();
  {
    Guest tiered(wasm::Tiering::tiered, std::chrono::hours(1));
    tiered.call("sum", 100);
    // Until the helper has taken the batch (a loaded machine is slow).
    for (int i = 0; i < 6000 && hanging_helpers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(hanging_helpers(), 1u);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hanging_helpers(), 0u) << "the hung helper was not killed and reaped";
  EXPECT_EQ(count_of(log, "helper"), 0u) << "an engine's own ending is not a helper's failure: " << log;
}

// A helper started as the engine starts it, with a socket as its standard
// input and output, and its first message, its hello, read; `fd` is the
// engine's end.
struct StartedHelper {
  pid_t pid = -1;
  int fd = -1;
  std::vector<uint8_t> hello;
};
std::optional<StartedHelper> start_helper() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  char path[] = TOLVANE_WASM_JIT_PATH;
  char* argv[] = {path, nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
  if (spawned != 0) {
    close(sv[0]);
    return std::nullopt;
  }
  StartedHelper started{pid, sv[0], {}};
  wasm::detail::wire::Kind kind{};
  if (!wasm::detail::wire::receive_message(started.fd, kind, started.hello) ||
      kind != wasm::detail::wire::Kind::hello) {
    close(started.fd);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return started;
}

// A helper whose engine's process ends while it compiles (killed: the
// kernel closes the engine's end of the socket) ends at once, rather than
// going on with a batch nobody will take, which for a whole module takes
// minutes. Here the batch never ends (the helper waits, as one stuck on a
// lock would), so only the hang-up can end it.
TEST(NativeCompiler, AHelperEndsWhenItsEngineGoesAway) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  namespace wire = wasm::detail::wire;
  FaultHook hook("TOLVANE_WASM_JIT_TEST_HANG", "0");  // $sum
  wasm::Engine engine(plugin_config(wasm::Tiering::interpreter_only));
  auto module = wasm::Module::compile(engine, wat(guest));
  ASSERT_TRUE(module) << module.error().message;
  const std::optional<StartedHelper> started = start_helper();
  ASSERT_TRUE(started) << "the helper did not start and greet";
  const pid_t pid = started->pid;
  const int fd = started->fd;
  if (started->hello.empty() || started->hello[0] != 1) {
    close(fd);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "the helper has no code generator";
  }
  wire::Writer w;  // the whole module, as the engine asks for it
  w.u64(0);
  wire::write_config(w, engine.config());
  w.u8(1);
  w.u32(0);
  w.u32(0);
  w.bytes(wasm::detail::write_module_body(module->data(), true));
  ASSERT_TRUE(wire::send_message(fd, wire::Kind::compile, w.out));
  for (int i = 0; i < 6000 && hanging_helpers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hanging_helpers(), 1u) << "the helper did not take the batch";
  close(fd);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended == 0; ++i) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the helper went on after its engine's end closed";
  }
  ASSERT_EQ(ended, pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The helper process itself, sent damaged requests: each one ends it
// quietly (an exit, never a signal), and never after allocating what a
// damaged size claims.
TEST(NativeCompiler, TheHelperEndsQuietlyOnADamagedRequest) {
  namespace wire = wasm::detail::wire;
  auto request = [](std::vector<uint8_t> body_of_indices, uint32_t count) {
    wire::Writer w;
    w.u64(0);
    wire::write_config(w, wasm::Config{});
    w.u8(0);
    w.u32(count);
    w.out.insert(w.out.end(), body_of_indices.begin(), body_of_indices.end());
    return w.out;
  };
  auto header = [](uint32_t magic, uint64_t size) {
    std::vector<uint8_t> out(sizeof(wire::Header));
    const wire::Header h{magic, static_cast<uint32_t>(wire::Kind::compile), size};
    std::memcpy(out.data(), &h, sizeof h);
    return out;
  };
  auto then = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> full = request({}, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // then the engine's end closes
  };
  const Case cases[] = {
      {"a header cut short", std::vector<uint8_t>(7, 0)},
      {"another magic", then(header(0x12345678, full.size()), full)},
      {"a body larger than any", header(wire::magic, wire::max_body + 1)},
      {"a body cut short", then(header(wire::magic, 4096), full)},
      {"more indices than the body holds", then(header(wire::magic, full.size()), request({}, 1u << 30))},
      {"a module size past the body", then(header(wire::magic, full.size() + 8),
                                            then(full, std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<StartedHelper> started = start_helper();
    ASSERT_TRUE(started) << "the helper did not start and greet";
    const pid_t pid = started->pid;
    const int fd = started->fd;
    wire::Kind kind{};
    wire::write_all(fd, c.bytes.data(), c.bytes.size());
    shutdown(fd, SHUT_WR);
    std::vector<uint8_t> answer;
    EXPECT_FALSE(wire::receive_message(fd, kind, answer)) << "the helper answered";
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

}  // namespace
