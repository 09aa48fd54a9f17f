// Components instantiated and called from the host, both ways: exports
// lifted out of the guest, host functions lowered into it through the
// versioned linker, resources with their destructors, and the refusal of
// components that need concurrency.
#include <gtest/gtest.h>

#include <thread>

#include "component_text.hpp"
#include "wasm/blocking.hpp"
#include "wasm/component.hpp"

namespace wc = wasm::component;
namespace ty = wasm::component::types;
using wc::Val;

namespace {

// A bump allocator and a memory, shared by the guests below.
const char* const libc_module = R"(
  (core module $Libc
    (memory (export "mem") 1)
    (global $next (mut i32) (i32.const 4096))
    (func (export "realloc") (param i32 i32 i32 i32) (result i32)
      (local $p i32)
      (local.set $p (i32.and (i32.add (global.get $next) (i32.sub (local.get 2) (i32.const 1)))
                             (i32.sub (i32.const 0) (local.get 2))))
      (global.set $next (i32.add (local.get $p) (local.get 3)))
      (local.get $p)))
  (core instance $libc (instantiate $Libc))
)";

// Skipping in SetUp keeps the test bodies from running when the assembler is missing. The engine
// is declared before the store because the store is built from it, and members are initialised in
// that order.
class ComponentInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!component_test::assembler_available()) GTEST_SKIP() << component_test::assembler_missing();
  }
  // Fuel is metered on this engine, so the tests give a store fuel before they call into a guest,
  // including the fresh stores some of them make for themselves.
  wasm::Engine engine{[] {
    wasm::Config c;
    c.fuel = true;
    c.epoch = true;
    return c;
  }()};
  wasm::Store store{engine};

  // For texts that are meant to compile: a refusal is recorded with the compiler's message. Tests
  // that expect a refusal call wc::Component::compile or validate themselves, so that they can
  // look at the error.
  wc::Component compile(const std::string& text) {
    auto bytes = component_test::assemble(text);
    auto c = wc::Component::compile(engine, bytes);
    EXPECT_TRUE(c) << c.error().message;
    return *c;
  }
};

// The host's string is copied into guest memory through realloc, whose bump pointer starts at
// 4096, clear of addresses 0 to 7 where echo writes its result. echo returns 0, the address of a
// pointer and length pair, which is how a lifted string result is read back. The record given to
// weigh arrives flattened into three i32s: x, the name's pointer and the name's length.
TEST_F(ComponentInstance, HostCallsAnExportWithAStringAndARecord) {
  auto component = compile(std::string("(component") + libc_module + R"(
    (core module $M
      (import "libc" "mem" (memory 1))
      (func (export "echo") (param i32 i32) (result i32)
        (i32.store (i32.const 0) (local.get 0))
        (i32.store (i32.const 4) (local.get 1))
        (i32.const 0))
      ;; point { x: u32, name: string } -> sum of x and the name's length
      (func (export "weigh") (param i32 i32 i32) (result i64)
        (i64.extend_i32_u (i32.add (local.get 0) (local.get 2)))))
    (core instance $m (instantiate $M (with "libc" (instance $libc))))
    (type $point-def (record (field "x" u32) (field "name" string)))
    (export $point "point" (type $point-def))
    (func (export "echo") (param "s" string) (result string)
      (canon lift (core func $m "echo") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
    (func (export "weigh") (param "p" $point) (result u64)
      (canon lift (core func $m "weigh") (memory (core memory $libc "mem")) (realloc (core func $libc "realloc"))))
  ))");
  wc::Linker linker(engine);
  auto instance = linker.instantiate(store, component);
  ASSERT_TRUE(instance) << instance.error().message;
  ASSERT_TRUE(store.set_fuel(1'000'000));
  store.set_epoch_deadline(100);
  auto echo = instance->func("echo");
  ASSERT_TRUE(echo);
  // The text mixes one, two and three byte characters: 7 characters in 10 bytes of UTF-8. Taking
  // one count for the other anywhere on the way would cut or garble the echo.
  auto r = echo->call(store, {Val::string("héllo ☃")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)->text, "héllo ☃");
  auto weigh = instance->func("weigh");
  ASSERT_TRUE(weigh);
  // weigh adds its first and third parameters, x = 40 and the length of "ab" = 2, giving 42.
  auto w = weigh->call(store, {Val::record({Val::u32(40), Val::string("ab")})});
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ((*w)->bits, 42u);

  EXPECT_EQ(instance->func("nothing").error(), "no export `nothing` found");
  // The host's description is the expected side and the component's export the found side. The
  // parameters agree here, so the comparison gets as far as the results.
  auto typed = echo->check(wc::FuncSignature{{ty::string()}, ty::u32(), false});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->text(), "type mismatch with results\nexpected `u32` found `string`");
}

// A fragment to be placed after libc_module, since it names $libc. The lowered log needs the
// memory to read the string but no realloc, because a u32 result puts nothing into guest memory.
// The text at address 16 is 20 bytes long, the length run passes, and run returns whatever the
// host's log answers.
const char* const logging_guest = R"(
    (import "test:demo/host@0.1.2" (instance $h
      (export "log" (func (param "s" string) (result u32)))))
    (alias export $h "log" (func $log))
    (core func $log_lowered (canon lower (func $log) (memory (core memory $libc "mem"))))
    (core module $M
      (import "libc" "mem" (memory 1))
      (import "host" "log" (func $log (param i32 i32) (result i32)))
      (data (i32.const 16) "hello from the guest")
      (func (export "run") (result i32) (call $log (i32.const 16) (i32.const 20))))
    (core instance $m (instantiate $M (with "libc" (instance $libc))
                                      (with "host" (instance (export "log" (func $log_lowered))))))
    (func (export "run") (result u32) (canon lift (core func $m "run")))
)";

// The import asks for 0.1.2, which is not defined exactly; three versions sharing its 0.1 key are.
// The highest, 0.1.7, must be the one called. It is defined second of the three, so neither taking
// the first definition nor taking the last would pass.
TEST_F(ComponentInstance, GuestCallsTheHostThroughACompatibleVersion) {
  auto component = compile(std::string("(component") + libc_module + logging_guest + ")");
  ASSERT_EQ(component.imports().size(), 1u);
  EXPECT_EQ(component.imports()[0].name, "test:demo/host@0.1.2");

  std::vector<std::string> logged;
  wc::Linker linker(engine);
  for (const char* version : {"test:demo/host@0.1.0", "test:demo/host@0.1.7", "test:demo/host@0.1.5"}) {
    auto host = linker.instance(version);
    ASSERT_TRUE(host);
    // Each lambda keeps its own copy of the version string, so the logged line tells which of the
    // three definitions was linked.
    std::string v = version;
    ASSERT_TRUE(host->define_func("log", {{ty::string()}, ty::u32(), false},
                                  [&logged, v](wasm::Store&, std::span<const Val> args) -> std::expected<std::optional<Val>, wasm::Trap> {
                                    logged.push_back(v + " " + args[0].text);
                                    return Val::u32(static_cast<uint32_t>(args[0].text.size()));
                                  }));
  }
  // The imports are resolved once here, against no store. The loop then instantiates the result in
  // two separate stores to show that it can be reused.
  auto pre = linker.instantiate_pre(component);
  ASSERT_TRUE(pre) << pre.error().message;
  for (int round = 0; round < 2; ++round) {
    wasm::Store fresh(engine);
    ASSERT_TRUE(fresh.set_fuel(1'000'000));
    auto instance = pre->instantiate(fresh);
    ASSERT_TRUE(instance) << instance.error().message;
    auto r = instance->func("run")->call(fresh, {});
    ASSERT_TRUE(r) << r.error().message;
    // The 20 is the byte length that log took from its argument, so it proves both that the string
    // reached the host whole and that the host's result came back through run.
    EXPECT_EQ((*r)->bits, 20u);
  }
  EXPECT_EQ(logged, (std::vector<std::string>(2, "test:demo/host@0.1.7 hello from the guest")));
}

// Each block has a linker of its own, so a definition from one cannot satisfy the import in the
// next. They go from no instance, to one of an incompatible version, to the exact version with
// another result type.
TEST_F(ComponentInstance, LinkingRefusesMissingImportsAndOtherTypes) {
  auto component = compile(std::string("(component") + libc_module + logging_guest + ")");
  {
    wc::Linker linker(engine);
    auto err = linker.instantiate_pre(component);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, wasm::Error::Kind::unlinkable);
    EXPECT_EQ(err.error().message, "missing import `test:demo/host@0.1.2`");
  }
  {
    wc::Linker linker(engine);
    auto host = linker.instance("test:demo/host@0.2.0");
    // Version 0.2.0 has the key 0.2 and the import has 0.1, so the instance is no candidate and
    // the import counts as missing. The null body does not matter, because linking fails before a
    // call could be made.
    ASSERT_TRUE(host->define_func("log", {{ty::string()}, ty::u32(), false}, nullptr));
    EXPECT_EQ(linker.instantiate_pre(component).error().message, "missing import `test:demo/host@0.1.2`");
  }
  {
    wc::Linker linker(engine);
    auto host = linker.instance("test:demo/host@0.1.2");
    // The version matches exactly here, so linking gets as far as comparing signatures. The
    // message puts the linker's u64 on the expected side and the component's u32 on the found
    // side.
    ASSERT_TRUE(host->define_func("log", {{ty::string()}, ty::u64(), false}, nullptr));
    EXPECT_EQ(linker.instantiate_pre(component).error().message,
              "type mismatch for import `log`\ntype mismatch with results\nexpected `u64` found `u32`");
    // A second definition is refused by name alone: this one has a different signature and is
    // still called a duplicate.
    EXPECT_EQ(host->define_func("log", {{}, std::nullopt, false}, nullptr).error().message, "`log` is defined twice");
  }
}

// A copy of a linker starts with every definition of the original, nested
// instances included, and is extended on its own: what the copy adds to an
// instance they share by name stays out of the original, and the copy
// outlives the original.
TEST_F(ComponentInstance, ACopiedLinkerIsExtendedOnItsOwn) {
  // plain imports log alone and so links against both linkers. extended also imports extra, which
  // is given to the copy, and so tells the two linkers apart.
  auto plain = compile(std::string("(component") + libc_module + logging_guest + ")");
  auto extended = compile(std::string("(component") + libc_module + R"(
    (import "test:demo/host@0.1.2" (instance $h
      (export "log" (func (param "s" string) (result u32)))
      (export "extra" (func (result u32)))))
    (core func $log (canon lower (func $h "log") (memory (core memory $libc "mem"))))
    (core func $extra (canon lower (func $h "extra")))
    (core module $M
      (import "libc" "mem" (memory 1))
      (import "host" "log" (func $log (param i32 i32) (result i32)))
      (import "host" "extra" (func $extra (result i32)))
      (data (i32.const 16) "hi")
      (func (export "run") (result i32) (i32.add (call $extra) (call $log (i32.const 16) (i32.const 2)))))
    (core instance $m (instantiate $M (with "libc" (instance $libc))
      (with "host" (instance (export "log" (func $log)) (export "extra" (func $extra))))))
    (func (export "run") (result u32) (canon lift (core func $m "run")))
  ))");
  using Answer = std::expected<std::optional<Val>, wasm::Trap>;
  std::vector<std::string> calls;
  // Held in an optional so that the original can be destroyed in the middle of the test while the
  // copy is still in use.
  std::optional<wc::Linker> original(std::in_place, engine);
  ASSERT_TRUE(original->instance("test:demo/host@0.1.2")
                  ->define_func("log", {{ty::string()}, ty::u32(), false},
                                [&calls](wasm::Store&, std::span<const Val> args) -> Answer {
                                  calls.push_back("log " + args[0].text);
                                  return Val::u32(static_cast<uint32_t>(args[0].text.size()));
                                }));
  // Copied after log is defined and before extra is, so the copy has to bring log along and the
  // original must not gain extra.
  wc::Linker copy(*original);
  auto shared = copy.instance("test:demo/host@0.1.2");
  ASSERT_TRUE(shared);
  // That log counts as a duplicate shows that instance() gave back the copied instance with its
  // contents, not a new empty one.
  EXPECT_EQ(shared->define_func("log", {{ty::string()}, ty::u32(), false}, nullptr).error().message,
            "`log` is defined twice");
  ASSERT_TRUE(shared->define_func("extra", {{}, ty::u32(), false}, [&calls](wasm::Store&, std::span<const Val>) -> Answer {
    calls.push_back("extra");
    return Val::u32(40);
  }));

  // Links and runs a component in a store of its own, so that runs share nothing but the linker
  // and the calls list. Link errors and traps both come back as text, which lets the refusal below
  // be compared directly.
  auto run = [&](const wc::Linker& linker, const wc::Component& component) -> std::expected<uint64_t, std::string> {
    wasm::Store fresh(engine);
    if (!fresh.set_fuel(1'000'000)) return std::unexpected("no fuel");
    auto instance = linker.instantiate(fresh, component);
    if (!instance) return std::unexpected(instance.error().message);
    auto r = instance->func("run")->call(fresh, {});
    if (!r) return std::unexpected(r.error().message);
    return (*r)->bits;
  };
  EXPECT_EQ(run(*original, plain), 20u);
  // The original has the instance but not the function, so the message speaks of a missing export
  // of that instance, not of a missing import.
  auto refused = run(*original, extended);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing export `extra` of instance `test:demo/host@0.1.2`");
  // The runs after this line work only if the copy holds its definitions itself and does not refer
  // back to the original.
  original.reset();
  EXPECT_EQ(run(copy, plain), 20u);
  // extra answers 40 and log answers the length of "hi", 2, so run adds up to 42.
  EXPECT_EQ(run(copy, extended), 42u);
  // The refused run left no entry, as it failed while linking. In the last run extra comes before
  // log because the operands of i32.add are evaluated from left to right.
  EXPECT_EQ(calls, (std::vector<std::string>{"log hello from the guest", "log hello from the guest", "extra", "log hi"}));
}

// The destructor receives the rep, not the handle, and adds it to a global that run returns. The
// global and the destructor live in a module instantiated first, because the resource type names
// the destructor and $M in turn imports functions made from that type.
TEST_F(ComponentInstance, GuestResourcesRunTheirDestructorOnce) {
  auto component = compile(R"((component
    (core module $Dtor
      (global $dropped (export "dropped") (mut i32) (i32.const 0))
      (func (export "dtor") (param i32) (global.set $dropped (i32.add (global.get $dropped) (local.get 0)))))
    (core instance $d (instantiate $Dtor))
    (type $r (resource (rep i32) (dtor (core func $d "dtor"))))
    (core func $new (canon resource.new $r))
    (core func $rep (canon resource.rep $r))
    (core func $drop (canon resource.drop $r))
    (core module $M
      (import "" "new" (func $new (param i32) (result i32)))
      (import "" "rep" (func $rep (param i32) (result i32)))
      (import "" "drop" (func $drop (param i32)))
      (import "d" "dropped" (global $dropped (mut i32)))
      (func (export "run") (result i32)
        (local $h i32)
        (local.set $h (call $new (i32.const 7)))
        (call $drop (local.get $h))
        (local.set $h (call $new (i32.const 30)))
        (drop (call $rep (local.get $h)))
        (call $drop (local.get $h))
        (global.get $dropped)))
    (core instance $m (instantiate $M
      (with "" (instance (export "new" (func $new)) (export "rep" (func $rep)) (export "drop" (func $drop))))
      (with "d" (instance $d))))
    (func (export "run") (result u32) (canon lift (core func $m "run")))
  ))");
  wc::Linker linker(engine);
  ASSERT_TRUE(store.set_fuel(1'000'000));
  auto instance = linker.instantiate(store, component);
  ASSERT_TRUE(instance) << instance.error().message;
  auto r = instance->func("run")->call(store, {});
  ASSERT_TRUE(r) << r.error().message;
  // The reps 7 and 30 add up to 37. Running a destructor twice would give 44 or 67, and missing
  // one would give 30 or 7, so the sum also shows which drop went wrong.
  EXPECT_EQ((*r)->bits, 37u);
}

// Exports are looked up on the compiled component first, one level at a time, and the index found
// there is later used on the instance made from it.
TEST_F(ComponentInstance, ExportsAreFoundAndTypedBeforeInstantiation) {
  auto component = compile(std::string("(component") + libc_module + R"(
    (core module $M (func (export "run") (param i32) (result i32) (local.get 0)))
    (core instance $m (instantiate $M))
    (func $run (param "n" u32) (result u32) (canon lift (core func $m "run")))
    (instance $cli (export "run" (func $run)))
    (export "wasi:cli/run@0.2.12" (instance $cli))
    (export "plain" (func $run))
  ))");
  // A null parent means the component's own top level; the index of an exported instance serves as
  // the parent for the names inside it.
  auto cli = component.export_index(nullptr, "wasi:cli/run@0.2.12");
  ASSERT_TRUE(cli);
  auto run = component.export_index(&*cli, "run");
  ASSERT_TRUE(run);
  EXPECT_EQ(component.export_index(&*cli, "walk").error(), "no export `walk` found");
  // What the index refers to is checked before the signature: this one names an instance, so it is
  // refused as not being a function.
  EXPECT_EQ(component.typed_func(*cli, {{}, std::nullopt, false}).error(),
            "export `wasi:cli/run@0.2.12` is not a function");
  EXPECT_EQ(component.typed_func(*run, {{ty::u32()}, ty::u64(), false}).error(),
            "type-checking export func `run`\ntype mismatch with results\nexpected `u64` found `u32`");
  ASSERT_TRUE(component.typed_func(*run, {{ty::u32()}, ty::u32(), false}));

  wc::Linker linker(engine);
  auto pre = linker.instantiate_pre(component);
  ASSERT_TRUE(pre) << pre.error().message;
  ASSERT_TRUE(store.set_fuel(1'000'000));
  auto instance = pre->instantiate(store);
  ASSERT_TRUE(instance);
  // The lookup goes by the index found before instantiation, so the nested path is not walked by
  // name again.
  auto f = instance->func(*run);
  ASSERT_TRUE(f);
  auto r = f->call(store, {Val::u32(7)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)->bits, 7u);
}

// The first two texts use an async function type and a stream, and the third, a plain function
// type, is the control. validate reports AsyncOnly as an ordinary answer and not as an error,
// while compile turns the same finding into an error carrying async_refusal.
TEST_F(ComponentInstance, ConcurrencyIsRecognisedAndRefused) {
  auto texts = component_test::assemble_all({
      R"((component (type (func async))))",
      R"((component (type (stream u8))))",
      R"((component (type (func (param "x" u8)))))",
  });
  ASSERT_TRUE(texts[0] && texts[1] && texts[2]);
  EXPECT_EQ(*wc::Component::validate(*texts[0]), wc::Validity::AsyncOnly);
  EXPECT_EQ(*wc::Component::validate(*texts[1]), wc::Validity::AsyncOnly);
  EXPECT_EQ(*wc::Component::validate(*texts[2]), wc::Validity::Valid);
  auto refused = wc::Component::compile(engine, *texts[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, wc::async_refusal);
}

// A plain TEST, because version_key works on strings alone and needs neither the assembler nor an
// engine.
TEST(ComponentVersions, KeysOfImportNames) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
  };
  // The key keeps the version up to its first number that is not zero, if that is the major or the
  // minor: 1.4.2 gives 1 and 0.1.3 gives 0.1. There is no key for 0.0.3, for a pre-release, for a
  // version without all three numbers, or for a name without a version. Build metadata is left
  // out, so 1.2.3+build gives 1.
  const Case cases[] = {
      {"wasi:io/streams@0.2.12", "wasi:io/streams@0.2"},
      {"wasi:io/streams@0.2.0", "wasi:io/streams@0.2"},
      {"dravik:net/topics@0.1.3", "dravik:net/topics@0.1"},
      {"dravik:net/kv@0.2.0", "dravik:net/kv@0.2"},
      {"a:b/c@1.4.2", "a:b/c@1"},
      {"a:b/c@0.0.3", std::nullopt},
      {"a:b/c@1.0.0-rc.1", std::nullopt},
      {"a:b/c@1.2.3+build", "a:b/c@1"},
      {"a:b/c", std::nullopt},
      {"a:b/c@1.2", std::nullopt},
  };
  // The name is added to the failure message, since the rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(wc::version_key(c.name), c.key) << c.name;
}

}  // namespace

// Host resources kept in the store's resource table: a connection and a
// stream that depends on it. The guest's handles name table entries; its
// drops delete them, and a connection whose stream is still open cannot go.
struct Conn {
  std::string name;
};
// Holds no data: what the test needs of a stream is its table entry and that entry's link to a
// parent.
struct Stream {};

// Two runs over the same imports. children-first drops the stream, then the connection, and
// returns the name's length, 7 for "db-main". In parent-first the plain drop around $open takes
// the handle off the wasm stack and does not drop the resource, so the stream is still open when
// drop-conn is called.
const char* const sockets_guest = R"(
    (import "test:net/sockets@0.1.0" (instance $h
      (export "conn" (type $conn (sub resource)))
      (export "stream" (type $stream (sub resource)))
      (export "[constructor]conn" (func (param "name" string) (result (own $conn))))
      (export "[method]conn.name-length" (func (param "self" (borrow $conn)) (result u32)))
      (export "[method]conn.open" (func (param "self" (borrow $conn)) (result (own $stream))))))
    (alias export $h "conn" (type $conn))
    (alias export $h "stream" (type $stream))
    (core func $new (canon lower (func $h "[constructor]conn") (memory (core memory $libc "mem"))))
    (core func $length (canon lower (func $h "[method]conn.name-length")))
    (core func $open (canon lower (func $h "[method]conn.open")))
    (core func $drop-conn (canon resource.drop $conn))
    (core func $drop-stream (canon resource.drop $stream))
    (core module $M
      (import "libc" "mem" (memory 1))
      (import "h" "new" (func $new (param i32 i32) (result i32)))
      (import "h" "length" (func $length (param i32) (result i32)))
      (import "h" "open" (func $open (param i32) (result i32)))
      (import "h" "drop-conn" (func $drop-conn (param i32)))
      (import "h" "drop-stream" (func $drop-stream (param i32)))
      (data (i32.const 16) "db-main")
      (func (export "children-first") (result i32)
        (local $c i32) (local $s i32) (local $n i32)
        (local.set $c (call $new (i32.const 16) (i32.const 7)))
        (local.set $s (call $open (local.get $c)))
        (local.set $n (call $length (local.get $c)))
        (call $drop-stream (local.get $s))
        (call $drop-conn (local.get $c))
        (local.get $n))
      (func (export "parent-first")
        (local $c i32)
        (local.set $c (call $new (i32.const 16) (i32.const 7)))
        (drop (call $open (local.get $c)))
        (call $drop-conn (local.get $c))))
    (core instance $m (instantiate $M (with "libc" (instance $libc))
      (with "h" (instance (export "new" (func $new)) (export "length" (func $length)) (export "open" (func $open))
                          (export "drop-conn" (func $drop-conn)) (export "drop-stream" (func $drop-stream))))))
    (func (export "children-first") (result u32) (canon lift (core func $m "children-first")))
    (func (export "parent-first") (canon lift (core func $m "parent-first")))
)";

// The host functions capture nothing and reach their state through the table of the store they are
// handed. That lets one pre-linked component serve two stores without their entries mixing.
TEST_F(ComponentInstance, HostResourcesLiveInTheStoresTableWithParentsAndChildren) {
  auto component = compile(std::string("(component") + libc_module + sockets_guest + ")");
  wc::Linker linker(engine);
  auto h = linker.instance("test:net/sockets@0.1.0");
  ASSERT_TRUE(h);
  // These calls return the resource types that the own and borrow types below are built from, so
  // they have to come before the functions that mention them.
  auto conn = h->define_table_resource<Conn>("conn");
  auto stream = h->define_table_resource<Stream>("stream");
  ASSERT_TRUE(conn && stream);
  using Answer = std::expected<std::optional<Val>, wasm::Trap>;
  ASSERT_TRUE(h->define_func("[constructor]conn", {{ty::string()}, ty::own(*conn), false},
                             [](wasm::Store& s, std::span<const Val> args) -> Answer {
                               // The table index becomes the resource's rep, which later calls get
                               // back in args[0].bits. A table that cannot take the entry ends the
                               // guest's call with a trap.
                               auto index = wc::resource_table(s).push(Conn{args[0].text});
                               if (!index) return std::unexpected(wc::resource_table_trap(index.error()));
                               return Val::own(*index);
                             }));
  ASSERT_TRUE(h->define_func("[method]conn.name-length", {{ty::borrow(*conn)}, ty::u32(), false},
                             [](wasm::Store& s, std::span<const Val> args) -> Answer {
                               auto c = wc::resource_table(s).get<Conn>(static_cast<uint32_t>(args[0].bits));
                               if (!c) return std::unexpected(wc::resource_table_trap(c.error()));
                               return Val::u32(static_cast<uint32_t>((*c)->name.size()));
                             }));
  ASSERT_TRUE(h->define_func("[method]conn.open", {{ty::borrow(*conn)}, ty::own(*stream), false},
                             [](wasm::Store& s, std::span<const Val> args) -> Answer {
                               auto& table = wc::resource_table(s);
                               uint32_t parent = static_cast<uint32_t>(args[0].bits);
                               // Only a live connection may have a stream.
                               if (auto c = table.get<Conn>(parent); !c)
                                 return std::unexpected(wc::resource_table_trap(c.error()));
                               // Passing the parent index records the stream as the connection's
                               // child, and that link is what makes the connection's deletion fail
                               // while the stream exists.
                               auto index = table.push(Stream{}, parent);
                               if (!index) return std::unexpected(wc::resource_table_trap(index.error()));
                               return Val::own(*index);
                             }));
  auto pre = linker.instantiate_pre(component);
  ASSERT_TRUE(pre) << pre.error().message;

  {
    wasm::Store fresh(engine);
    ASSERT_TRUE(fresh.set_fuel(1'000'000));
    auto instance = pre->instantiate(fresh);
    ASSERT_TRUE(instance) << instance.error().message;
    auto r = instance->func("children-first")->call(fresh, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)->bits, 7u);
    EXPECT_EQ(wc::resource_table(fresh).size(), 0u) << "both drops deleted their entries";
  }
  {
    // A new store brings an empty table, so the indexes used below are known: the connection is
    // pushed first and gets 0, the stream gets 1.
    wasm::Store fresh(engine);
    ASSERT_TRUE(fresh.set_fuel(1'000'000));
    auto instance = pre->instantiate(fresh);
    ASSERT_TRUE(instance) << instance.error().message;
    auto r = instance->func("parent-first")->call(fresh, {});
    ASSERT_FALSE(r);
    // The trap carries the host code because the refusal comes from the host's table and not from
    // an instruction of the guest.
    EXPECT_EQ(r.error().code, wasm::TrapCode::host);
    EXPECT_EQ(r.error().message, "resource has children");
    auto& table = wc::resource_table(fresh);
    EXPECT_EQ(table.size(), 2u) << "the connection stays while its stream lives";
    // A refused deletion must leave the entry intact, so the name and the link to the child are
    // read back after the trap.
    ASSERT_TRUE(table.get<Conn>(0));
    EXPECT_EQ((*table.get<Conn>(0))->name, "db-main");
    EXPECT_EQ(table.children(0), std::vector<uint32_t>{1});
  }
}

// A host function that blocks the guest's thread until another thread
// hands it an item; cancelling the call or reaching its deadline ends the
// wait, and the guest's call with the deadline trap.
TEST_F(ComponentInstance, BlockedHostFunctionsEndWithTheCallsCancelOrDeadline) {
  auto component = compile(R"((component
    (import "test:demo/queue@0.1.0" (instance $q (export "take" (func (result u32)))))
    (core func $take (canon lower (func $q "take")))
    (core module $M
      (import "q" "take" (func $take (result i32)))
      (func (export "run") (result i32) (call $take)))
    (core instance $m (instantiate $M (with "q" (instance (export "take" (func $take))))))
    (func (export "run") (result u32) (canon lift (core func $m "run")))
  ))");
  // items is touched under the mutex while a call is running, both by put and by the host
  // function.
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<uint32_t> items;
    void put(uint32_t v) {
      // Adding the item under the lock closes the gap between the waiter's look at items and its
      // going to sleep; without it the notification could come in between and be lost.
      std::lock_guard g(mutex);
      items.push_back(v);
      ready.notify_all();
    }
  };
  auto queue = std::make_shared<Queue>();
  wc::Linker linker(engine);
  auto q = linker.instance("test:demo/queue@0.1.0");
  ASSERT_TRUE(q->define_func("take", {{}, ty::u32(), false},
                             [queue](wasm::Store& s, std::span<const Val>) -> std::expected<std::optional<Val>, wasm::Trap> {
                               // The lock is handed to the wait, which has to let go of it while
                               // blocked, or put on the other thread could never add the item.
                               std::unique_lock lock(queue->mutex);
                               // A returned trap means the wait was ended by a cancel or the
                               // deadline. Without one the predicate held, so items is not empty
                               // and front() below is valid.
                               if (auto trap = wasm::wait_for_host_event(s, lock, queue->ready,
                                                                         [&] { return !queue->items.empty(); }))
                                 return std::unexpected(*trap);
                               uint32_t v = queue->items.front();
                               queue->items.erase(queue->items.begin());
                               return Val::u32(v);
                             }));
  auto pre = linker.instantiate_pre(component);
  ASSERT_TRUE(pre) << pre.error().message;

  using namespace std::chrono_literals;
  enum class Other { put, cancel, nothing };
  struct Case {
    const char* what;
    Other other;             // what another thread does 20 ms into the call
    bool cancel_flag;        // the call has a cancel flag
    bool deadline;           // the call has a deadline 50 ms ahead
    bool queued_before;      // an item waits before the call starts
    std::optional<uint32_t> answer;  // nullopt: the deadline trap
  };
  const Case cases[] = {
      {"an item handed over while waiting", Other::put, true, false, false, 7},
      {"an item queued before, past a deadline", Other::nothing, false, true, true, 7},
      {"cancelled while waiting", Other::cancel, true, false, false, std::nullopt},
      {"cancelled while waiting, with a deadline too", Other::cancel, true, true, false, std::nullopt},
      {"the deadline reached while waiting", Other::nothing, false, true, false, std::nullopt},
      {"the deadline reached, a cancel flag never raised", Other::nothing, true, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The linked function holds this one queue for all the rows, so an item left over would answer
    // the next row's call.
    queue->items.clear();
    // With an item already there the predicate holds at the first look, so the call has nothing to
    // wait for and the deadline no wait to end.
    if (c.queued_before) queue->put(7);
    wasm::Store fresh(engine);
    ASSERT_TRUE(fresh.set_fuel(1'000'000));
    auto instance = pre->instantiate(fresh);
    ASSERT_TRUE(instance) << instance.error().message;
    // A row with Other::cancel must also set cancel_flag, because the other thread calls through
    // this pointer and it is null otherwise.
    auto cancel = c.cancel_flag ? std::make_shared<wasm::CallCancel>() : nullptr;
    // Set after instantiation and right before the call, so that the 50 ms are spent on the call
    // and not on setting up the instance.
    wasm::set_call_bounds(fresh, cancel,
                          c.deadline ? wasm::CallDeadline(std::chrono::steady_clock::now() + 50ms) : std::nullopt);
    // It acts at 20 ms, well ahead of the 50 ms deadline, so in the row that has both a cancel and
    // a deadline the cancel should come first.
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      if (c.other == Other::put) queue->put(7);
      if (c.other == Other::cancel) cancel->cancel();
    });
    auto r = instance->func("run")->call(fresh, {});
    // Joined before the checks, because a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    other.join();
    if (c.answer) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ((*r)->bits, *c.answer);
    } else {
      ASSERT_FALSE(r);
      // A cancel and a deadline give the same code, so rows that expect no answer share these
      // checks.
      EXPECT_EQ(r.error().code, wasm::TrapCode::interrupt);
      EXPECT_TRUE(wasm::call_abandoned(fresh));
    }
  }
}

// An interface a child component exports is passed on by its parent as it
// stands when the interface names the types its functions use; one whose
// function uses a record the interface leaves out cannot be.
TEST_F(ComponentInstance, AnExportedInterfaceNamesTheTypesItsFunctionsUse) {
  // Builds the same text twice, with one difference: whether the inner $iface instance exports
  // point next to f. $Impl itself exports point either way, which is not enough. The body of f may
  // be unreachable because the component is validated and not run.
  auto child = [](bool names_point) {
    return std::string(R"((component
      (component $Impl
        (core module $m (func (export "f") (result i32) unreachable))
        (core instance $i (instantiate $m))
        (type $point-def (enum "a" "b"))
        (export $point "point" (type $point-def))
        (func $f (result $point) (canon lift (core func $i "f")))
        (instance $iface )") +
           (names_point ? R"((export "point" (type $point)) )" : "") + R"((export "f" (func $f)))
        (export "iface" (instance $iface)))
      (instance $impl (instantiate $Impl))
      (export "test:demo/iface@0.1.0" (instance $impl "iface"))))";
  };
  auto named = wc::Component::validate(component_test::assemble(child(true)));
  EXPECT_TRUE(named) << named.error().message;
  // The child is the same but for the missing type, so the refusal can be put down to that
  // omission alone.
  auto unnamed = wc::Component::validate(component_test::assemble(child(false)));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "instance not valid to be used as export");
}

// A type that names one other type twice, over and over, doubles its
// written-out size at every step while its text grows by a line: past a
// million nodes it is refused, and below that many types of the largest
// size are measured once each, not walked in full.
TEST_F(ComponentInstance, TypesAreMeasuredOnceAndRefusedPastTheLimit) {
  // Makes a chain of levels types, t0 to t(levels-1), and then extra tuples that each wrap the
  // last of them. t1 names t0 twice and t2 holds it four times, so t18, the last of 19 levels,
  // holds it 2^18 = 262,144 times.
  auto doubling = [](int levels, int extra) {
    std::string text = "(component (type $t0 (tuple u8))";
    for (int i = 1; i < levels; ++i)
      text += " (type $t" + std::to_string(i) + " (tuple $t" + std::to_string(i - 1) + " $t" + std::to_string(i - 1) + "))";
    // Two hundred of these around t18 stand for over 52 million copies of t0 when written out,
    // which is why walking each in full would be far too slow.
    for (int j = 0; j < extra; ++j) text += " (type (tuple $t" + std::to_string(levels - 1) + "))";
    return text + ")";
  };
  // 2^19 - 1 nodes in the largest, two hundred times over.
  auto below = wc::Component::validate(component_test::assemble(doubling(19, 200)));
  EXPECT_TRUE(below) << below.error().message;
  // With 21 levels, t20 holds t0 2^20 = 1,048,576 times, past a million by itself, so no extra
  // types are needed.
  auto past = wc::Component::validate(component_test::assemble(doubling(21, 0)));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "effective type size exceeds the limit");
}
