// Serialised modules: everything the pre-decoded form holds (segments,
// tables, globals, vector constants, names, imports) survives the trip and
// runs the same, and the field reader stays inside any bytes it is given.
#include <gtest/gtest.h>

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

// The reader takes any bytes: every prefix of a real body and every single
// byte changed in it gives an error or a module whose indices all hold,
// never a read outside the input (the sanitizer build watches that).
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
