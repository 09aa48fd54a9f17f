// Serialised modules: everything the pre-decoded form holds (segments,
// tables, globals, vector constants, names, imports, exception tags, every
// field of the translated code however wide) survives the trip and runs the
// same, and the field reader stays inside any bytes it is given.
#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

#include "module.hpp"
#include "serialize.hpp"
#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using wasm::Value;
using wasm::ValType;

const char* rich = R"((module
  (type $bin (func (param i32 i32) (result i32)))
  (import "env" "scale" (func $scale (param i32) (result i32)))
  (import "env" "base" (global $base i32))
  (memory (export "memory") 1 4)
  (table 4 funcref)
  (global $counter (mut i32) (global.get $base))
  (global $v (mut v128) (v128.const i32x4 1 2 3 4))
  (data (i32.const 16) "active bytes")
  (data $passive "passive")
  (elem (i32.const 0) $add $sub)
  (elem $later func $mul)
  (func $add (type $bin) (i32.add (local.get 0) (local.get 1)))
  (func $sub (type $bin) (i32.sub (local.get 0) (local.get 1)))
  (func $mul (type $bin) (i32.mul (local.get 0) (local.get 1)))
  (func $run (export "run") (param $x i32) (result i32)
    (memory.init $passive (i32.const 100) (i32.const 0) (i32.const 7))
    (table.init $later (i32.const 2) (i32.const 0) (i32.const 1))
    (global.set $counter (i32.add (global.get $counter) (i32.const 1)))
    (i32.add
      (i32.add (call_indirect (type $bin) (local.get $x) (i32.const 3) (i32.const 0))
               (call_indirect (type $bin) (local.get $x) (i32.const 3) (i32.const 1)))
      (i32.add (call_indirect (type $bin) (local.get $x) (i32.const 3) (i32.const 2))
               (i32.add (i32.add (i32.load8_u (i32.const 100)) (i32.load8_u (i32.const 16)))
                        (i32.add (call $scale (global.get $counter))
                                 (i32x4.extract_lane 2 (i32x4.add (global.get $v) (v128.const i32x4 10 20 30 40))))))))
  (func $bad (export "bad") (param i32) (result i32)
    (call_indirect (type $bin) (i32.const 1) (i32.const 1) (local.get 0)))
))";

struct Outcome {
  std::vector<std::string> seen;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Instantiates and calls `run` and `bad` a few times, noting every answer,
// trap and backtrace.
Outcome exercise(const wasm::Engine& engine, const wasm::Module& module) {
  Outcome out;
  wasm::Store store(engine);
  wasm::Imports imports;
  imports.define("env", "scale",
                 wasm::Func::host(store, {{ValType::i32}, {ValType::i32}},
                                  [](wasm::Caller&, std::span<const Value> in, std::span<Value> res) {
                                    res[0] = Value::from_i32(in[0].i32 * 1000);
                                    return std::optional<wasm::Trap>();
                                  }));
  imports.define("env", "base", wasm::Global::create(store, {ValType::i32, false}, Value::from_i32(7)));
  auto instance = wasm::Instance::create(store, module, imports);
  if (!instance) {
    out.seen.push_back("instantiate: " + instance.error().message);
    return out;
  }
  for (int32_t x : {0, 5, -9}) {
    auto r = instance->func("run")->call(store, {Value::from_i32(x)});
    out.seen.push_back(r ? wasm::to_string((*r)[0]) : r.error().message);
  }
  for (int32_t slot : {0, 3, 9}) {
    auto r = instance->func("bad")->call(store, {Value::from_i32(slot)});
    if (r) {
      out.seen.push_back(wasm::to_string((*r)[0]));
    } else {
      out.seen.push_back(r.error().message + " in " + r.error().backtrace.at(0).name);
    }
  }
  return out;
}

TEST(Serialize, EveryPartOfTheModuleSurvivesAndRunsTheSame) {
  wasm::Engine engine;
  auto module = wasm::Module::compile(engine, wasm_test::wat(rich));
  ASSERT_TRUE(module) << module.error().message;
  auto loaded = wasm::Module::deserialize(engine, module->serialize());
  ASSERT_TRUE(loaded) << loaded.error().message;

  Outcome original = exercise(engine, *module);
  // At x = 0: add 3, sub -3, mul 0, 'p' 112, 'a' 97, scale of 7 + 1, lane 3 + 30.
  const std::vector<std::string> expected = {
      "8242:i32", "9267:i32", "10197:i32", "2:i32",
      "uninitialized element in bad", "undefined element in bad"};
  EXPECT_EQ(original.seen, expected);
  EXPECT_EQ(exercise(engine, *loaded), original);

  // The listings carry the same types.
  auto listing = [](const wasm::Module& m) {
    std::vector<std::string> out;
    for (const auto& i : m.imports())
      out.push_back(i.module + "." + i.name + " " + std::to_string(static_cast<int>(i.kind)) + " " +
                    wasm::to_string(i.type.func) + " " + wasm::to_string(i.type.global.type));
    for (const auto& e : m.exports())
      out.push_back(e.name + " " + wasm::to_string(e.type.func) + " " + std::to_string(e.type.memory.limits.min) + "-" +
                    std::to_string(e.type.memory.limits.max.value_or(0)));
    return out;
  };
  EXPECT_EQ(listing(*loaded), listing(*module));
  EXPECT_EQ(listing(*module).back(), "bad (i32) -> (i32) 0-0");
}

// Translated code is saved packed, each field as wide as its value needs:
// zero, small and the widest values of every field, and records whose
// fields do not fit the short form, come back exactly, handlers bound.
TEST(Serialize, TranslatedCodeComesBackExactlyWhateverItsFieldWidths) {
  // Vector locals, two slots each, put a slot past two bytes; i64
  // constants fill all eight bytes of an immediate; a vector constant and a
  // wide memory offset take the rest of the shapes.
  std::string many_locals = "(func (export \"wide\") (param i64) (result i64) (local i64 i64)";
  many_locals += " (local";
  for (int i = 0; i < 40000; ++i) many_locals += " v128";
  many_locals += ") (local i32)";
  many_locals += R"(
    (local.set 40003 (i32.const -1))
    (local.set 1 (i64.add (local.get 0) (i64.const 0x123456789abcdef0)))
    (local.set 2 (i64.load offset=0x7ffffff0 (i32.wrap_i64 (local.get 1))))
    (i64.add (i64.extend_i32_u (local.get 40003)) (i64.const -81985529216486896)))
  )";
  const std::string text = R"((module
    (memory 1)
    (func (export "small") (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (func (export "vector") (result i32)
      (i32x4.extract_lane 3 (i32x4.mul (v128.const i32x4 1 2 3 0x7fffffff) (v128.const i32x4 5 6 7 2))))
    )" + many_locals + ")";
  wasm::Engine engine(wasm::Config{.stack_bytes = 4 << 20, .canonicalize_nans = true, .fuel = true, .epoch = true});
  auto module = wasm::Module::compile(engine, wasm_test::wat(text));
  ASSERT_TRUE(module) << module.error().message;
  auto loaded = wasm::Module::deserialize(engine, module->serialize());
  ASSERT_TRUE(loaded) << loaded.error().message;

  const auto& before = module->data().codes;
  const auto& after = loaded->data().codes;
  ASSERT_EQ(after.size(), before.size());
  bool wide_slot = false, wide_imm = false;
  for (size_t f = 0; f < before.size(); ++f) {
    ASSERT_EQ(after[f].ins.size(), before[f].ins.size()) << "function " << f;
    for (size_t i = 0; i < before[f].ins.size(); ++i) {
      const wasm::detail::Ins &x = before[f].ins[i], &y = after[f].ins[i];
      EXPECT_TRUE(x.op == y.op && x.x == y.x && x.a == y.a && x.b == y.b && x.c == y.c && x.imm == y.imm &&
                  x.handler == y.handler)
          << "function " << f << " record " << i;
      wide_slot = wide_slot || std::max({x.a, x.b, x.c}) > 0xffff;
      wide_imm = wide_imm || x.imm > 0xffffffffu;
    }
    EXPECT_EQ(after[f].v128_consts, before[f].v128_consts);
    EXPECT_EQ(after[f].max_slots, before[f].max_slots);
  }
  EXPECT_TRUE(wide_slot && wide_imm) << "the module no longer reaches the widest fields";

  wasm::Store store(engine);
  auto instance = wasm::Instance::create(store, *loaded, {});
  ASSERT_TRUE(instance);
  (void)store.set_fuel(1'000'000);
  store.set_epoch_deadline(1'000'000);
  EXPECT_EQ(instance->func("small")->call(store, {Value::from_i32(41)}).value().at(0).i32, 42);
  EXPECT_EQ(instance->func("vector")->call(store, {}).value().at(0).i32, static_cast<int32_t>(0xfffffffe));
  auto wide = instance->func("wide")->call(store, {Value::from_i64(0)});
  ASSERT_FALSE(wide);  // the load lies far past the one page
  EXPECT_EQ(wide.error().message, "out of bounds memory access");
}

// Exception tags are part of the module, not of its code: a saved module
// still throws and catches with them.
TEST(Serialize, ExceptionTagsSurvive) {
  testkit::TempDir dir;
  testkit::write_file(dir / "m.wat", R"((module
    (tag $e (param i32))
    (tag $other)
    (func (export "f") (param i32) (result i32)
      (try (result i32)
        (do (if (local.get 0) (then (throw $e (local.get 0)))) (i32.const -1))
        (catch $other (i32.const -2))
        (catch $e (i32.add (i32.const 100)))))))");
  auto r = testkit::run({"wat2wasm", "--enable-exceptions", (dir / "m.wat").string(), "-o", (dir / "m.wasm").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string file = testkit::read_file(dir / "m.wasm");
  wasm::Engine engine;
  auto module = wasm::Module::compile(engine, std::vector<uint8_t>(file.begin(), file.end()));
  ASSERT_TRUE(module) << module.error().message;
  auto loaded = wasm::Module::deserialize(engine, module->serialize());
  ASSERT_TRUE(loaded) << loaded.error().message;
  for (const wasm::Module* m : {&*module, &*loaded}) {
    wasm::Store store(engine);
    auto instance = wasm::Instance::create(store, *m, {});
    ASSERT_TRUE(instance) << instance.error().message;
    EXPECT_EQ(instance->func("f")->call(store, {Value::from_i32(5)}).value().at(0).i32, 105);
    EXPECT_EQ(instance->func("f")->call(store, {Value::from_i32(0)}).value().at(0).i32, -1);
  }
}

// Function bodies travel only for an engine that makes machine code from
// them: an interpreter's saved module leaves them behind and still runs the
// same, and an engine that compiles, though of the same fingerprint,
// refuses that blob rather than run a module it has nothing to compile from.
TEST(Serialize, BodiesTravelOnlyWhereMachineCodeIsMadeFromThem) {
  const auto bytes = wasm_test::wat(R"((module
    (func (export "f") (param i32) (result i32)
      (if (result i32) (local.get 0)
        (then (i32.add (local.get 0) (i32.const 100)))
        (else (i32.const -1))))))");
  wasm::Engine interp;
  wasm::Engine whole(wasm::Config{.tiering = wasm::Tiering::compile_all});
  ASSERT_EQ(interp.fingerprint(), whole.fingerprint());
  auto plain = wasm::Module::compile(interp, bytes);
  auto native = wasm::Module::compile(whole, bytes);
  ASSERT_TRUE(plain && native);
  const std::vector<uint8_t> plain_blob = plain->serialize(), native_blob = native->serialize();

  auto loaded = wasm::Module::deserialize(interp, plain_blob);
  ASSERT_TRUE(loaded) << loaded.error().message;
  for (const auto& code : loaded->data().codes) EXPECT_EQ(code.body, nullptr);
  wasm::Store store(interp);
  auto instance = wasm::Instance::create(store, *loaded, {});
  ASSERT_TRUE(instance) << instance.error().message;
  EXPECT_EQ(instance->func("f")->call(store, {Value::from_i32(5)}).value().at(0).i32, 105);
  EXPECT_EQ(loaded->serialize(), plain_blob);

  auto refused = wasm::Module::deserialize(whole, plain_blob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, wasm::Error::Kind::malformed);

  auto carried = wasm::Module::deserialize(interp, native_blob);
  ASSERT_TRUE(carried) << carried.error().message;
  const auto& original = native->data().codes.at(0);
  const auto& code = carried->data().codes.at(0);
  ASSERT_NE(code.body, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(code.body, code.body_end), std::vector<uint8_t>(original.body, original.body_end));
}

// The reader takes any bytes: every prefix of a real body and every single
// byte changed in it gives an error or a module whose indices all hold,
// never a read outside the input (the sanitizer build watches that).
// A blob whose bytes the caller sealed itself loads without the engine's
// digest: it runs the same, a changed digest no longer stops it, and every
// other refusal still does.
TEST(Serialize, ASealedBlobSkipsOnlyTheDigest) {
  wasm::Engine engine;
  auto module = wasm::Module::compile(engine, wasm_test::wat(rich));
  ASSERT_TRUE(module);
  const std::vector<uint8_t> blob = module->serialize();
  auto loaded = wasm::Module::deserialize_sealed(engine, blob);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(exercise(engine, *loaded), exercise(engine, *module));

  auto digest_changed = blob;
  digest_changed.back() ^= 1;
  EXPECT_FALSE(wasm::Module::deserialize(engine, digest_changed));
  EXPECT_TRUE(wasm::Module::deserialize_sealed(engine, digest_changed));

  wasm::Engine other(wasm::Config{.fuel = true});
  auto elsewhere = wasm::Module::compile(other, wasm_test::wat(rich));
  ASSERT_TRUE(elsewhere);
  auto longer = blob;
  longer.push_back(0);
  const std::pair<const char*, std::vector<uint8_t>> refused[] = {
      {"cut short", std::vector<uint8_t>(blob.begin(), blob.end() - 9)},
      {"longer", longer},
      {"not a blob", std::vector<uint8_t>(blob.size(), 0)},
      {"another engine's", elsewhere->serialize()},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    auto r = wasm::Module::deserialize_sealed(engine, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wasm::Error::Kind::malformed);
  }
}

TEST(Serialize, BodyReaderStaysInsideDamagedInput) {
  wasm::Engine engine;
  auto module = wasm::Module::compile(engine, wasm_test::wat(rich));
  ASSERT_TRUE(module);
  const std::vector<uint8_t> body = wasm::detail::write_module_body(module->data());
  ASSERT_TRUE(wasm::detail::read_module_body(body));
  for (size_t n = 0; n < body.size(); ++n) {
    auto r = wasm::detail::read_module_body(std::span(body).first(n));
    ASSERT_FALSE(r) << "a body cut to " << n << " bytes was read";
    EXPECT_EQ(r.error().kind, wasm::Error::Kind::malformed);
  }
  size_t accepted = 0;
  for (size_t at = 0; at < body.size(); ++at) {
    for (uint8_t change : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      auto damaged = body;
      damaged[at] ^= change;
      if (wasm::detail::read_module_body(damaged)) ++accepted;
    }
  }
  // Most single changes fall in code, names or bytes and still read; the
  // digest, not the reader, is what refuses those.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
