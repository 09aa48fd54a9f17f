// Guests on the real engine: linking and binding refusals with their
// texts, calls under fuel, deadline and memory ceiling, the import fuel
// charge, start failures, abort, host exceptions, argument conversion, the
// log limiter on a fake clock, requests and payload transfers.
#include "vm.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "guest.hpp"
#include "imports.hpp"
#include "ticker.hpp"

namespace vesk {
namespace {

using vesk_test::wat;

// Compiles the text and binds its exports. A compile error and a binding error come back through
// the same string, so the caller sees whichever step refused first.
std::expected<BoundExports, std::string> bind_text(const std::string& text, const std::vector<std::string>& flags = {},
                                                   std::span<const HostImport> table = host_import_table()) {
  auto module = compile_cached(EngineKind::Main, std::nullopt, wat(text, flags));
  if (!module) return std::unexpected(module.error());
  return bind_exports(EngineKind::Main, *module, table);
}

// The limits of a vesk whose manifest sets none: 9,000,000,000 fuel, 500 ms, 64 MiB and 1000 fuel
// an import call, as the Limits test below spells out.
CallLimits test_limits() { return derive_call_limits(std::nullopt, EngineKind::Main); }

// Lets a test write *g for the running guest. The operator doesn't check that there is one, so a
// test asserts g.vm before using it.
struct Guest {
  std::expected<GuestVm, CallFault> vm;
  GuestVm& operator*() { return *vm; }
};

// Takes a guest from text to a started instance. A binding refusal is recorded as a test failure
// here and also handed back as a fault, so the caller's own assertion on vm stops the test before
// it touches a guest that doesn't exist.
Guest boot(const std::string& text, CallLimits limits = test_limits(), CapabilitySet granted = {},
           std::span<const HostImport> table = host_import_table()) {
  auto bound = bind_text(text, {}, table);
  EXPECT_TRUE(bound) << (bound ? "" : bound.error());
  if (!bound) return Guest{std::unexpected(CallFault{bound.error()})};
  // The host state and the guest are given the same memory ceiling, both from `limits`.
  auto host = new_host_state(HostStateInputs{.granted = granted,
                                             .clock = std::make_shared<const VeskClock>(),
                                             .memory_bytes = limits.memory_bytes});
  return Guest{create_guest(std::make_shared<const BoundExports>(std::move(*bound)), std::move(host), limits)};
}

// For calls that must fail. If the call succeeds, the failure is recorded and the answer is an
// empty string, so r.error() isn't read from a result that holds no error.
std::string fault_of(GuestVm& vm, VeskExport index, std::vector<double> args = {}) {
  auto r = call_guest(vm, index, args);
  EXPECT_FALSE(r);
  return r ? "" : r.error().message;
}

// Pairs small modules with the refusal each must get. Mostly one thing is wrong per module; the
// last one has both a short oa_key and a memory that is really a global, and the refusal must name
// oa_key.
TEST(Link, RefusalsNameTheImportOrExport) {
  const std::string mem = "(memory (export \"memory\") 1)";
  struct Case {
    std::string text;
    // Only the start of the message is compared, because some refusals end in the engine's own
    // wording, such as what follows "the module doesn't compile: ".
    std::string want;
    // Extra flags for turning the text into a module; the shared memory case needs threads enabled
    // to get that far.
    std::vector<std::string> flags = {};
  } cases[] = {
      {"(module (import \"host\" \"print\" (func)) " + mem + ")", "it imports host.print, which this app doesn't provide (yet)"},
      {"(module (import \"env\" \"memory\" (memory 1)))", "it imports env.memory, which this app doesn't provide (yet)"},
      {"(module (import \"wasi_snapshot_preview1\" \"fd_write\" (func (param i32 i32 i32 i32) (result i32))) " + mem + ")",
       "it imports wasi_snapshot_preview1.fd_write; a vesk may import only from host (and env.abort / env.seed)"},
      {"(module (import \"host\" \"log\" (func (param v128 i32))) " + mem + ")",
       "it imports host.log with v128 as a parameter; only numbers cross"},
      {"(module (import \"host\" \"random\" (func (result externref))) " + mem + ")",
       "it imports host.random expecting a reference back; only numbers cross"},
      {"(module (import \"host\" \"clear\" (func (param f32 f32 f32))) (import \"host\" \"clear\" (func (param f32 f32 f32))) " +
           mem + ")",
       "host.clear couldn't be linked: "},
      {"(module (import \"host\" \"play_tone\" (func (param f32 f32 f32))) " + mem + ")",
       "it imports host.play_tone with 3 parameters, and host.play_tone takes 4"},
      {"(module (import \"host\" \"log\" (func (param i32))) " + mem + ")",
       "it imports host.log with 1 parameter, and host.log takes 2"},
      {"(module (import \"host\" \"log\" (func (param i32 i32) (result i32))) " + mem + ")",
       "it imports host.log expecting a value back, and host.log answers nothing"},
      {"(module (import \"host\" \"random\" (func (result i32 i32))) " + mem + ")",
       "it imports host.random expecting 2 results; an import answers at most one"},
      {"(module (import \"host\" \"clear\" (global f32)) " + mem + ")",
       "it imports host.clear as something other than a function"},
      {"(module)", "it doesn't export its memory"},
      {"(module (global (export \"memory\") i32 (i32.const 0)))", "it exports \"memory\" as something other than a memory"},
      {"(module (memory (export \"memory\") i64 1))", "its memory is 64-bit; a vesk's memory is 32-bit"},
      {"(module (memory (export \"memory\") 1 1 shared))", "the module doesn't compile: ", {"--enable-threads"}},
      {"(module " + mem + " (func (export \"oa_frame\") (param f32 f32)))",
       "it exports oa_frame taking 2 parameters; oa_frame takes 1"},
      {"(module " + mem + " (func (export \"oa_alloc\") (param i32)))",
       "it exports oa_alloc without an answer; oa_alloc answers a number"},
      {"(module " + mem + " (func (export \"oa_key\") (param v128 i32)))", "it exports oa_key with a parameter that isn't a number"},
      {"(module " + mem + " (func (export \"oa_init\") (param i32 i32 f32 i32) (result i32 i32) i32.const 0 i32.const 0))",
       "it exports oa_init answering something other than one number"},
      {"(module " + mem + " (global (export \"oa_event\") i32 (i32.const 0)))",
       "it exports oa_event as something other than a function"},
      {"(module (func (export \"oa_key\") (param i32)) (global (export \"memory\") i32 (i32.const 0)))",
       "it exports oa_key taking 1 parameters; oa_key takes 2"},
  };
  for (const auto& c : cases) {
    // A module may be refused at compiling or at binding, so the error is taken from whichever
    // step gave it.
    auto module = compile_cached(EngineKind::Main, std::nullopt, wat(c.text, c.flags));
    std::string error = module ? bind_exports(EngineKind::Main, *module).error() : module.error();
    EXPECT_TRUE(error.starts_with(c.want)) << c.text << "\n  got: " << error;
  }
  // What binds: any number types in the ABI's places, unknown exports ignored.
  auto ok = bind_text("(module"
                      " (import \"host\" \"play_tone\" (func (param f32 f32 i32 f32)))"
                      " (import \"host\" \"random\" (func)) " + mem +
                      " (func (export \"oa_key\") (param i64 f64)) (func (export \"OA_FRAME\") (param i32 i32))"
                      " (func (export \"oa_init\") (param i32 i32 f32 i32) (result i32) i32.const 0))");
  ASSERT_TRUE(ok) << ok.error();
  // OA_FRAME differs from oa_frame in case, so it counts as unknown and its two parameters aren't
  // held against it. The memory isn't in this list either, which leaves oa_key and oa_init.
  ASSERT_EQ(ok->exports.size(), 2u);
  EXPECT_EQ(ok->exports[0].index, VeskExport::OaKey);
  EXPECT_EQ(ok->exports[1].index, VeskExport::OaInit);
}

// One guest for the deadline, fuel and memory tests. oa_frame spins without imports; oa_key spins
// calling an import and counts its rounds, which oa_wheel reads back. oa_resize grows the memory
// from 1 page by 1023, to 1024 pages or 64 MiB, then asks for one more and keeps the answer for
// oa_pointer. That answer starts at 7, so a -1 read later must come from a refused growth.
// oa_event always traps by dividing by zero.
const std::string spin_guest = R"(
(module
  (import "host" "random" (func $random (result f64)))
  (memory (export "memory") 1)
  (global $count (mut i32) (i32.const 0))
  (global $grew (mut i32) (i32.const 7))
  (func (export "oa_frame") (param f32) (loop $l br $l))
  (func (export "oa_key") (param i32 i32)
    (loop $l
      global.get $count i32.const 1 i32.add global.set $count
      call $random drop
      br $l))
  (func (export "oa_wheel") (param f32 f32) (result i32) global.get $count)
  (func (export "oa_resize") (param i32 i32)
    i32.const 1023 memory.grow drop
    i32.const 1 memory.grow global.set $grew)
  (func (export "oa_pointer") (param i32 f32 f32 i32) (result i32) global.get $grew)
  (func (export "oa_event") (param i32 i32 i32 i32 i32) (result i32) i32.const 1 i32.const 0 i32.div_s))
)";

TEST(GuestCalls, AnEndlessFrameEndsAtItsDeadline) {
  Guest g = boot(spin_guest);
  ASSERT_TRUE(g.vm);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fault_of(*g, VeskExport::OaFrame, {16.6}), "a frame took longer than it's allowed");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // 500 ms is the default deadline, so an earlier end would mean something other than the deadline
  // stopped the call.
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  // About one tick (10 ms) after the deadline; generous for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(700));
  // With the call over, no demand on the ticker may be left behind.
  EXPECT_EQ(detail::ticker_demand(), 0u);
  // The stop flag reaches a running call within a tick, with the time text.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  (*g).host->stop_requested = stop;
  // The 50 ms wait lets the call below get going first. A flag already set when a call begins
  // gives a different text, as the last line of this test shows.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop->store(true);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(fault_of(*g, VeskExport::OaFrame, {16.6}), "a frame took longer than it's allowed");
  // 400 ms lies under the 500 ms deadline, so an end this early can only be the flag's doing, set
  // about 50 ms in.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // The thread must be joined before it goes out of scope, or its destructor ends the whole
  // program. The checks between its start and this join are therefore EXPECTs, which don't return
  // early.
  stopper.join();
  // The flag is still set, so this call meets it at the outset and reports the stop itself instead
  // of the time text.
  EXPECT_EQ(fault_of(*g, VeskExport::OaFrame, {16.6}), "it was stopped");
}

// Holding the ticker takes the deadline out of play, so the endless loops can end only by running
// out of fuel. The limit is cut to 10,000,000 to make that quick.
TEST(GuestCalls, WithoutTicksFuelEndsTheCallAndImportsPayTheirCharge) {
  CallLimits limits = test_limits();
  limits.fuel_per_call = 10'000'000;
  Guest g = boot(spin_guest, limits);
  ASSERT_TRUE(g.vm);
  // The hold isn't tied to this guest, so it has to be released again before the test ends.
  detail::hold_ticker(true);
  EXPECT_EQ(fault_of(*g, VeskExport::OaFrame, {16.6}), "it did more work in one frame than it's allowed");
  // A loop of import calls: each pays 1000 on top of its few instructions,
  // so the fuel lasts about 10,000 rounds instead of about a million.
  auto r = call_guest(*g, VeskExport::OaKey, std::vector<double>{0, 0});
  // The frame call before this one used up its fuel, yet oa_key still ran thousands of rounds: the
  // fuel is set afresh per call and isn't shared between them.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "it did more work handling input than it's allowed");
  EXPECT_EQ(r.error().kind, CallFaultKind::Work);
  detail::hold_ticker(false);
  auto rounds = call_guest(*g, VeskExport::OaWheel, std::vector<double>{0, 0});
  ASSERT_TRUE(rounds && *rounds);
  // 10,000,000 fuel at 1000 an import call allows at most 10,000 rounds. The handful of
  // instructions around each call costs a little more, which puts the count slightly below that;
  // 9000 leaves room for it.
  EXPECT_GE((*rounds)->value.i32, 9000);
  EXPECT_LE((*rounds)->value.i32, 10000);
}

// A refused growth is not itself a fault: the guest gets -1 and carries on. The host remembers it,
// though, and a later failure is then put down to memory.
TEST(GuestCalls, MemoryCeiling) {
  Guest g = boot(spin_guest);
  ASSERT_TRUE(g.vm);
  ASSERT_TRUE(call_guest(*g, VeskExport::OaResize, std::vector<double>{0, 0}));  // up to 64 MiB, then one page more
  auto grew = call_guest(*g, VeskExport::OaPointer, std::vector<double>{0, 0, 0, 0});
  ASSERT_TRUE(grew && *grew);
  EXPECT_EQ((*grew)->value.i32, -1);  // refused, and the guest ran on
  // 1024 pages of 65,536 bytes: the growth up to the ceiling went through, and the one extra page
  // added nothing.
  EXPECT_EQ((*g).host->memory->size_bytes(), 64u * 1048576);
  // oa_event divides by zero, yet the fault speaks of memory, because a guest that was refused
  // memory earlier probably fails for that reason.
  auto later = call_guest(*g, VeskExport::OaEvent, std::vector<double>{0, 0, 0, 0, 0});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "it used more memory than it's allowed (64 MB)");
  EXPECT_EQ(later.error().kind, CallFaultKind::Memory);
  // The fault names the call that failed, not oa_resize, where the growth was refused.
  EXPECT_EQ(later.error().export_index, VeskExport::OaEvent);
}

// Failures before any export can be called: a start function that traps or never ends, a memory of
// 1025 pages against a ceiling of 1024, and a table one element over the limit. Too much memory
// has its own kind; the others count as start failures.
TEST(GuestCalls, StartFailures) {
  struct Case {
    std::string text;
    std::string want;
    CallFaultKind kind;
  } cases[] = {
      {"(module (memory (export \"memory\") 1) (func $s i32.const 1 i32.const 0 i32.div_s drop) (start $s))",
       "it couldn't start: it crashed: it divided by zero", CallFaultKind::Start},
      {"(module (memory (export \"memory\") 1025))", "it needs more memory to start than it's allowed (64 MB)",
       CallFaultKind::Memory},
      {"(module (memory (export \"memory\") 1) (table 100001 funcref))", "it couldn't start: ", CallFaultKind::Start},
      {"(module (memory (export \"memory\") 1) (func $s (loop $l br $l)) (start $s))",
       "it couldn't start: starting up took longer than it's allowed", CallFaultKind::Start},
  };
  // Shortened from 500 ms so that the endless start function is cut off quickly.
  CallLimits short_deadline = test_limits();
  short_deadline.deadline_ms = 50;
  for (const auto& c : cases) {
    Guest g = boot(c.text, short_deadline);
    ASSERT_FALSE(g.vm) << c.text;
    EXPECT_TRUE(g.vm.error().message.starts_with(c.want)) << g.vm.error().message;
    EXPECT_EQ(g.vm.error().kind, c.kind) << c.text;
    // No export was being called yet, so the fault names none.
    EXPECT_FALSE(g.vm.error().export_index);
  }
  // The other side of the table limit: 100,000 elements are accepted where 100,001 were refused
  // above.
  EXPECT_TRUE(boot("(module (memory (export \"memory\") 1) (table 100000 funcref))").vm);
}

// The guest hands abort a message address, a second address, a line and a column. oa_key passes
// 20, where the text begins; the length, 8 bytes for four UTF-16 units, sits at 16.
TEST(GuestCalls, AbortGivesUpWithItsMessageOnceOnly) {
  // "boom" as UTF-16 with its byte length in the four bytes before it.
  const std::string text = R"(
  (module
    (import "env" "abort" (func $abort (param i32 i32 i32 i32)))
    (memory (export "memory") 1)
    (data (i32.const 16) "\08\00\00\00b\00o\00o\00m\00")
    (func (export "oa_key") (param i32 i32) i32.const 20 i32.const 0 i32.const 12 i32.const 3 call $abort)
    (func (export "oa_wheel") (param f32 f32) (result i32) i32.const 0 i32.const 0 i32.const -1 i32.const 9 call $abort i32.const 0)
    (func (export "oa_resize") (param i32 i32) unreachable))
  )";
  Guest g = boot(text);
  ASSERT_TRUE(g.vm);
  EXPECT_EQ(fault_of(*g, VeskExport::OaKey, {0, 0}), "it gave up at 12:3: boom");
  // A later call that fails on its own is not taken for the old abort.
  EXPECT_EQ(fault_of(*g, VeskExport::OaResize, {0, 0}), "it crashed: it reached code that should never run");
  // Line -1 is read as unsigned, giving 4294967295. The message address is 0 here, so the text
  // ends after the position.
  EXPECT_EQ(fault_of(*g, VeskExport::OaWheel, {0, 0}), "it gave up at 4294967295:9");
}

// A type of its own, so the test can tell this exception from one thrown by the engine or the
// standard library.
struct HostFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Stands in for an import's body; it throws before giving any answer.
std::expected<double, std::string> throwing_log(HostState&, std::span<const double>) { throw HostFailure("host broke"); }

TEST(GuestCalls, AHostExceptionReachesTheCallerNotATrap) {
  // A copy, so the table the other tests bind against keeps its real bodies.
  std::vector<HostImport> table(host_import_table().begin(), host_import_table().end());
  // Relies on log being the first entry. If the table's order changed, the guest's log would keep
  // its normal body and nothing would be thrown.
  table[0].body = throwing_log;
  Guest g = boot(R"((module (import "host" "log" (func $log (param i32 i32))) (memory (export "memory") 1)
      (func (export "oa_key") (param i32 i32) i32.const 0 i32.const 0 call $log)
      (func (export "oa_resize") (param i32 i32))))",
                 test_limits(), {}, table);
  ASSERT_TRUE(g.vm);
  // The exception comes out of call_guest with its type intact, not as a CallFault with a crash
  // text.
  EXPECT_THROW((void)call_guest(*g, VeskExport::OaKey, std::vector<double>{0, 0}), HostFailure);
  // The ticker demand is given back when the call ends by an exception too, and the guest can
  // still be called afterwards.
  EXPECT_EQ(detail::ticker_demand(), 0u);
  EXPECT_TRUE(call_guest(*g, VeskExport::OaResize, std::vector<double>{0, 0}));
}

// oa_key stores its two arguments as i32 and i64, and oa_resize and oa_wheel hand them back, so
// each conversion is seen from the guest's side. The guest is booted with no capabilities, which
// makes its imports answer their refused values.
TEST(GuestCalls, NumbersCrossAsTheirDeclaredTypes) {
  Guest g = boot(R"((module
      (import "host" "kv_get" (func $kv_i32 (param i32 i32 i32 i32) (result i32)))
      (import "host" "random" (func $random (result f64)))
      (memory (export "memory") 1)
      (global $a (mut i32) (i32.const 0)) (global $b (mut i64) (i64.const 0))
      (func (export "oa_key") (param i32 i64) local.get 0 global.set $a local.get 1 global.set $b)
      (func (export "oa_resize") (param i32 i32) (result i32) global.get $a)
      (func (export "oa_wheel") (param f32 f32) (result i64) global.get $b)
      (func (export "oa_init") (param i32 i32 f32 i32) (result i32) i32.const 0 i32.const 0 i32.const 0 i32.const 0 call $kv_i32)
      (func (export "oa_alloc") (param i32) (result f64) call $random))
  )");
  ASSERT_TRUE(g.vm);
  struct Case {
    double in;
    // Fractions are cut towards zero and whole numbers wrap modulo 2^32: 4294967297 is 2^32 + 1
    // and becomes 1, while 4294967295 becomes -1. NaN and infinity become 0.
    int32_t want;
  } ints[] = {{3.9, 3}, {-1.0, -1}, {4294967297.0, 1}, {NAN, 0}, {4294967295.0, -1}, {INFINITY, 0}};
  for (const auto& c : ints) {
    ASSERT_TRUE(call_guest(*g, VeskExport::OaKey, std::vector<double>{c.in, 1e300}));
    EXPECT_EQ((*call_guest(*g, VeskExport::OaResize, std::vector<double>{0, 0}))->value.i32, c.want) << c.in;
  }
  // i64 doesn't wrap like i32: 1e300 is far out of range and is clamped to the largest value.
  EXPECT_EQ((*call_guest(*g, VeskExport::OaWheel, std::vector<double>{0, 0}))->value.i64, INT64_MAX);
  // Without their capabilities imports answer their refused values, in
  // the guest's declared type.
  EXPECT_EQ((*call_guest(*g, VeskExport::OaInit, std::vector<double>{0, 0, 0, 0}))->value.i32, -1);
  EXPECT_EQ((*call_guest(*g, VeskExport::OaAlloc, std::vector<double>{0}))->value.f64, 0.5);
  // A missing export: nothing, and no fuel spent.
  (*g).store->set_fuel(123).value();
  auto none = call_guest(*g, VeskExport::OaFrame, std::vector<double>{0});
  ASSERT_TRUE(none);
  // Two layers: the outer result holds no fault, and the optional inside it is empty because there
  // was nothing to call.
  EXPECT_FALSE(*none);
  EXPECT_EQ((*g).store->fuel(), 123u);
  // One below the smallest int32 wraps round to the largest: -2147483649 + 2^32 = 2147483647.
  EXPECT_EQ(to_int32(-2147483649.0), 2147483647);
  EXPECT_EQ(to_uint32(-1.0), 4294967295u);
}

// The memory begins with a UTF-8 byte order mark (3 bytes), then "hi", then a stray 0xff. The mark
// is dropped from the text, and the stray byte becomes U+FFFD, which takes three bytes.
TEST(GuestText, ReadsOnlyWhatLiesInsideTheMemory) {
  Guest g = boot(R"((module (memory (export "memory") 1) (data (i32.const 0) "\ef\bb\bfhi\ff")))");
  ASSERT_TRUE(g.vm);
  const auto& memory = (*g).host->memory;
  // One page of 65,536 bytes, so this is the first address past the memory.
  const double end = 65536;
  struct Case {
    double ptr, len;
    uint64_t cap;
    // Empty where the read must be refused, which is different from an empty text. A NaN length
    // counts as 0, so reading at `end` gives "" while `end + 1` is refused even with nothing to
    // read. A NaN address counts as 0, and there the first two bytes of the cut-off mark come out
    // as one U+FFFD each.
    std::optional<std::string> want;
  } cases[] = {
      {0, 5, 65536, "hi"},
      {0, 6, 65536, "hi\xEF\xBF\xBD"},
      {0, 3, 65536, ""},
      {3, 2, 65536, "hi"},
      {-1, 1, 65536, std::nullopt},
      {0, 65537, 65536, std::nullopt},
      {0, 65536, 65536, std::string(65536 - 6, '\0').insert(0, "hi\xEF\xBF\xBD")},
      {end - 1, 2, 65536, std::nullopt},
      {end, NAN, 65536, ""},
      {end + 1, NAN, 65536, std::nullopt},
      {9007199254740992.0, 0, 65536, std::nullopt},
      {NAN, 2, 65536, std::string("\xEF\xBF\xBD\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    auto text = read_guest_text(memory, c.ptr, c.len, c.cap);
    if (!c.want) {
      EXPECT_FALSE(text) << c.ptr << "," << c.len;
    } else {
      ASSERT_TRUE(text) << c.ptr << "," << c.len;
      EXPECT_EQ(*text, *c.want) << c.ptr << "," << c.len;
    }
  }
}

// max_fuel scales fuel and deadline together, with 2,000,000 as the plain rate. 5,000,000 gives
// 2.5 times both: 22,500,000,000 fuel and 1250 ms. The factor stays between a half (max_fuel 1)
// and four (10,000,000 would be five). Zero or less counts as not set.
TEST(Limits, DerivedFromTheManifest) {
  struct Case {
    std::optional<Limits> limits;
    EngineKind kind;
    // For 2,002,000 the deadline works out at 500.5 ms and is rounded to 501, while the fuel is
    // exactly 9,009,000,000, so it isn't derived from the rounded deadline. Memory is capped at 1
    // GiB, and the portable engine gets a tenth of the fuel and of the import charge but the same
    // deadline.
    CallLimits want;
  } cases[] = {
      {std::nullopt, EngineKind::Main, {9'000'000'000, 500, 67108864, 1000}},
      {std::nullopt, EngineKind::Portable, {900'000'000, 500, 67108864, 100}},
      {Limits{.max_fuel = 1}, EngineKind::Main, {4'500'000'000, 250, 67108864, 1000}},
      {Limits{.max_fuel = 0}, EngineKind::Main, {9'000'000'000, 500, 67108864, 1000}},
      {Limits{.max_fuel = -5}, EngineKind::Main, {9'000'000'000, 500, 67108864, 1000}},
      {Limits{.max_fuel = 2'002'000}, EngineKind::Main, {9'009'000'000, 501, 67108864, 1000}},
      {Limits{.max_fuel = 10'000'000}, EngineKind::Main, {36'000'000'000, 2000, 67108864, 1000}},
      {Limits{.max_fuel = 5'000'000}, EngineKind::Main, {22'500'000'000, 1250, 67108864, 1000}},
      {Limits{.max_memory_mb = 0}, EngineKind::Main, {9'000'000'000, 500, 67108864, 1000}},
      {Limits{.max_memory_mb = 16}, EngineKind::Main, {9'000'000'000, 500, 16777216, 1000}},
      {Limits{.max_memory_mb = 5000}, EngineKind::Main, {9'000'000'000, 500, 1073741824, 1000}},
  };
  for (const auto& c : cases) {
    CallLimits got = derive_call_limits(c.limits, c.kind);
    EXPECT_EQ(got.fuel_per_call, c.want.fuel_per_call);
    EXPECT_EQ(got.deadline_ms, c.want.deadline_ms);
    EXPECT_EQ(got.memory_bytes, c.want.memory_bytes);
    EXPECT_EQ(got.import_fuel_cost, c.want.import_fuel_cost);
  }
}

// std::get throws on an event of another kind, so a stray event fails the test instead of being
// passed over.
std::vector<std::string> notice_texts(const std::vector<VeskEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(std::get<event::Notice>(e).text);
  return out;
}

// A token bucket: a fresh limiter lets 50 lines through at one instant and counts the other 10 as
// dropped.
TEST(LogLimiter, FiftyAtOnceThenTheDroppedCount) {
  LogLimiter limiter;
  std::vector<VeskEvent> out;
  for (int i = 0; i < 60; ++i) limiter.admit(1000, "line " + std::to_string(i), out);
  EXPECT_EQ(out.size(), 50u);
  EXPECT_EQ(limiter.dropped, 10u);
  out.clear();
  limiter.admit(1100, "later", out);  // 100 ms: five tokens back
  // The count of dropped lines goes out ahead of the next line that is admitted, so it appears
  // where the gap was.
  EXPECT_EQ(notice_texts(out), (std::vector<std::string>{"(10 log lines dropped)", "later"}));
  // A clock stepped backwards adds nothing and loses nothing.
  double tokens = limiter.tokens;
  out.clear();
  limiter.admit(500, "back", out);
  // Only the line's own token is gone. If the 600 ms step back were counted as elapsed time,
  // tokens would be taken away as well.
  EXPECT_DOUBLE_EQ(limiter.tokens, tokens - 1);
  EXPECT_EQ(out.size(), 1u);
}

// Each kind has its own cap, while the ids come from one counter. 64 AI requests fill that kind,
// and a request of another kind still opens.
TEST(Requests, IdsWrapAndKindsAreCappedApart) {
  HostState host;
  for (int i = 0; i < 64; ++i) EXPECT_NE(open_request(host, request_ai), request_refused);
  EXPECT_EQ(open_request(host, request_ai), request_refused);
  uint32_t other = open_request(host, request_host_call);
  // The refused request used up no id: after 1 to 64 the next is 65.
  EXPECT_EQ(other, 65u);
  // Closing under the wrong kind is refused and leaves the request open, so the right kind can
  // still close it on the next line, but only once.
  EXPECT_FALSE(close_request(host, other, request_ai));
  EXPECT_TRUE(close_request(host, other, request_host_call));
  EXPECT_FALSE(close_request(host, other, request_host_call));
  // 2147483647 is the largest id that stays positive when the guest reads it as an i32. After it
  // the counter goes to 1, not 0.
  host.next_request_id = 2147483647u;
  EXPECT_EQ(open_request(host, request_text_prompt), 2147483647u);
  EXPECT_EQ(open_request(host, request_text_prompt), 1u);

  // This state is built directly and not through new_host_state, so the test gives it a clock
  // before asking for notices.
  host.clock = std::make_shared<const VeskClock>();
  for (int i = 0; i < 10; ++i) note_bad_bytes(host, "log");
  auto texts = notice_texts(host.outgoing);
  // Ten bad calls give only four notices and the last one counts 8, as reporting at 1, 2, 4 and 8
  // would. A guest repeating its mistake can't flood the log.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[3],
            "this app: log was handed bytes outside the vesk's memory or over the size limit and did nothing (8 so far)");
}

TEST(Transfers, PayloadsInAndSnapshotsOut) {
  // oa_key sets what the other two exports answer: its first argument is the address oa_alloc
  // gives, its second the value oa_snapshot gives. The text "saved" lies ready at 4096.
  const std::string text = R"(
  (module (memory (export "memory") 1)
    (global $at (mut i64) (i64.const 1024))
    (global $snap (mut i64) (i64.const 0))
    (data (i32.const 4096) "saved")
    (func (export "oa_alloc") (param i32) (result i64) global.get $at)
    (func (export "oa_key") (param i64 i64) local.get 0 global.set $at local.get 1 global.set $snap)
    (func (export "oa_snapshot") (result i64) global.get $snap))
  )";
  Guest g = boot(text);
  ASSERT_TRUE(g.vm);
  GuestVm& vm = *g;
  std::vector<uint8_t> payload = {1, 2, 3};
  auto placed = send_payload_to_guest(vm, payload);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->address, 1024u);
  // The third byte, at 1024 + 2, shows that the payload was copied in whole.
  EXPECT_EQ(vm.host->memory->data()[1026], 3);
  // Ending exactly at the memory's end is placed; a byte further is not.
  ASSERT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{65533, 0}));
  // 65533 + 3 = 65536, exactly the memory's size. From 65534 the payload would end at 65537, one
  // byte too far.
  EXPECT_EQ(send_payload_to_guest(vm, payload)->address, 65533u);
  ASSERT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{65534, 0}));
  // The transfer itself succeeds; only the address is missing, since a bad answer from oa_alloc
  // costs the message its payload and is no fault.
  EXPECT_FALSE(send_payload_to_guest(vm, payload)->address);
  // The i64 answer -1 is taken as unsigned, so the notice shows 18446744073709551615.
  ASSERT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{-1, 0}));
  EXPECT_FALSE(send_payload_to_guest(vm, payload)->address);
  EXPECT_EQ(notice_texts(vm.host->outgoing),
            (std::vector<std::string>{
                "this app: oa_alloc(3) answered 65534, outside the vesk's 65536-byte memory; the message went without its payload",
                "this app: oa_alloc(3) answered 18446744073709551615, outside the vesk's 65536-byte memory; the message went "
                "without its payload"}));
  // Emptied so that the last check sees only the notices about snapshots.
  vm.host->outgoing.clear();

  // A snapshot answer packs the address into the upper 32 bits and the length into the lower 32.
  // 4096 shifted up is 2^44, and with the 5 added it still fits a double exactly, so it reaches
  // the guest unchanged.
  ASSERT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{0, static_cast<double>((uint64_t{4096} << 32) | 5)}));
  auto snapshot = take_snapshot(vm);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ(std::string((*snapshot)->begin(), (*snapshot)->end()), "saved");
  ASSERT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{0, 100}));  // address 0: nothing, silently
  EXPECT_FALSE(*take_snapshot(vm));
  // 65530 + 10 = 65540 runs past the 65,536 bytes. This is the only snapshot notice expected
  // below, which also shows that address 0 above was silent.
  ASSERT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{0, static_cast<double>((uint64_t{65530} << 32) | 10)}));
  EXPECT_FALSE(*take_snapshot(vm));
  EXPECT_EQ(notice_texts(vm.host->outgoing),
            (std::vector<std::string>{
                "this app: oa_snapshot pointed at 10 bytes at 65530, outside the vesk's 65536-byte memory; it wasn't kept"}));
}

// oa_event keeps its five arguments at 8000: kind, id, ok, pointer, length.
TEST(Transfers, EventsCarryTheirPayloadOrGoWithout) {
  // The guest writes down what oa_event was given, so the test can read the arguments as they
  // arrived. oa_alloc's answer can be moved through oa_key.
  Guest g = boot(R"(
  (module (memory (export "memory") 1)
    (global $at (mut i32) (i32.const 1024))
    (func (export "oa_alloc") (param i32) (result i32) global.get $at)
    (func (export "oa_key") (param i32 i32) local.get 0 global.set $at)
    (func (export "oa_event") (param i32 i32 i32 i32 i32)
      (i32.store (i32.const 8000) (local.get 0)) (i32.store (i32.const 8004) (local.get 1))
      (i32.store (i32.const 8008) (local.get 2)) (i32.store (i32.const 8012) (local.get 3))
      (i32.store (i32.const 8016) (local.get 4))))
  )");
  ASSERT_TRUE(g.vm);
  GuestVm& vm = *g;
  // Copies the five 32-bit values out of guest memory; they stay there until the next event
  // overwrites them.
  auto seen = [&] {
    std::array<int32_t, 5> args{};
    std::memcpy(args.data(), vm.host->memory->data() + 8000, sizeof args);
    return args;
  };
  const std::vector<uint8_t> small = {'h', 'i'};
  ASSERT_TRUE(deliver_guest_event(vm, 2, 7, true, small));
  EXPECT_EQ(seen(), (std::array<int32_t, 5>{2, 7, 1, 1024, 2}));
  EXPECT_EQ(vm.host->memory->data()[1025], 'i');
  // A failed result still carries its payload: only `ok` changes to 0, and the pointer and length
  // arrive as before.
  ASSERT_TRUE(deliver_guest_event(vm, 2, 8, false, small));
  EXPECT_EQ(seen(), (std::array<int32_t, 5>{2, 8, 0, 1024, 2}));
  // Over the limit the event still arrives, with no payload and no `ok`.
  ASSERT_TRUE(deliver_guest_event(vm, 3, 9, true, std::vector<uint8_t>(PAYLOAD_LIMIT + 1, 'x')));
  // Kind and id are kept, so the guest can still match the event to its request, while a true `ok`
  // is turned into 0 because the payload didn't come along.
  EXPECT_EQ(seen(), (std::array<int32_t, 5>{3, 9, 0, 0, 0}));
  // Not placed (the guest answered an address past its memory): the same.
  ASSERT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{65535, 0}));
  // Two bytes at 65535 would end at 65537, past the memory, so they aren't placed.
  ASSERT_TRUE(deliver_guest_event(vm, 4, 10, true, small));
  EXPECT_EQ(seen(), (std::array<int32_t, 5>{4, 10, 0, 0, 0}));
}

}  // namespace
}  // namespace vesk
