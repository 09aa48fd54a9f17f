// Every vector instruction compiled by the native tier against the same
// instruction interpreted: one function per instruction (and per lane,
// offset or shuffle pattern), called on vectors holding the lanes where
// the two could part (NaNs quiet and signalling with payloads, zeros of
// both signs, the integer and conversion edges) and on addresses at and
// past the memory's end. Results bit for bit, traps, fuel left and memory
// contents must agree, with NaNs canonical and as made.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "opcodes.hpp"
#include "runtime.hpp"
#include "simd/simd.hpp"
#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using wasm::Value;
using wasm::ValType;
using wasm::V128Bytes;

V128Bytes of_u32(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  V128Bytes v;
  const uint32_t w[4] = {a, b, c, d};
  std::memcpy(v.data(), w, 16);
  return v;
}
V128Bytes of_u64(uint64_t a, uint64_t b) {
  V128Bytes v;
  const uint64_t w[2] = {a, b};
  std::memcpy(v.data(), w, 16);
  return v;
}
V128Bytes of_u16(std::array<uint16_t, 8> w) {
  V128Bytes v;
  std::memcpy(v.data(), w.data(), 16);
  return v;
}

// Lanes where a lowering can go wrong, in every shape.
std::vector<V128Bytes> vectors() {
  std::vector<V128Bytes> v = {
      of_u64(0, 0),
      of_u64(~0ull, ~0ull),
      of_u32(0x80808080u, 0x7F7F7F7Fu, 0x01FF00FEu, 0x10F08001u),
      of_u16({0x8000, 0x7FFF, 0x0001, 0xFFFF, 0x00FF, 0xFF80, 0x0100, 0x807F}),
      of_u32(0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00010000u),
      // f32: canonical, signalling with a payload, negative and quiet, -0
      of_u32(0x7FC00000u, 0x7FA00001u, 0xFFC00123u, 0x80000000u),
      of_u32(0x7F800000u, 0xFF800000u, 0x3FC00000u, 0xC0200000u),  // inf, -inf, 1.5, -2.5
      of_u32(0x3F000000u, 0xBF000000u, 0x40200000u, 0x40600000u),  // 0.5, -0.5, 2.5, 3.5
      of_u32(0x4F000000u, 0xCF000001u, 0x4F800000u, 0x00000001u),  // 2^31, past -2^31, 2^32, denormal
      of_u32(0x7F900000u, 0x00000000u, 0xFFA00000u, 0x3F800000u),
      // f64: signalling with a payload and -0; canonical and huge
      of_u64(0x7FF4000000000001ull, 0x8000000000000000ull),
      of_u64(0x7FF8000000000000ull, 0x7E37E43C8800759Cull),
      of_u64(0xBFE0000000000000ull, 0x4004000000000000ull),  // -0.5, 2.5
      of_u64(0x41DFFFFFFFE00000ull, 0xC1E0000001CCCCCDull),  // 2^31 - 0.5, below -2^31
      of_u64(0x41F0000000000000ull, 0xFFF8000000000abcull),  // 2^32, a negative NaN
  };
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 3; ++i) {
    uint64_t w[2];
    for (uint64_t& x : w) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      x = state ^ (state >> 29);
    }
    v.push_back(of_u64(w[0], w[1]));
  }
  return v;
}

const std::vector<uint64_t> scalars32 = {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 0xFFFFFFFF, 0x80000000,
                                         0x7FC00000, 0x7FA00001, 0xFFC00001, 0x3FC00000};
const std::vector<uint64_t> scalars64 = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x7FF4000000000001ull,
                                         0xFFF8000000000000ull, 0x3FF8000000000000ull, 63, 64};

Value scalar(ValType t, uint64_t bits) {
  Value v = Value::from_i64(0);
  v.type = t;
  if (t == ValType::i32 || t == ValType::f32) {
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&v.i32, &b, 4);
  } else {
    std::memcpy(&v.i64, &bits, 8);
  }
  return v;
}

constexpr uint32_t page = 65536;
// Offsets in the instructions, and addresses: the first bytes, the last
// ones an access of each size may touch (with either offset), past them,
// and far out.
constexpr uint32_t offsets[] = {0, 5};
std::vector<uint32_t> addresses(unsigned bytes, uint32_t offset) {
  return {0, 3, 17, page - bytes - offset, page - bytes - offset + 1, page - offset, 0xFFFFFFF0u};
}

// One function of the module: its text, what it is called with.
struct Case {
  std::string name;
  std::string text;
  std::vector<ValType> params;
  unsigned access_bytes = 0;
  uint32_t offset = 0;
};

const char* scalar_name(ValType t) {
  switch (t) {
    case ValType::i32: return "i32";
    case ValType::i64: return "i64";
    case ValType::f32: return "f32";
    case ValType::f64: return "f64";
    default: return "v128";
  }
}

// The operands and result of a signature.
struct Shape {
  std::vector<ValType> params;
  std::optional<ValType> result;
};
Shape shape_of(wasm::SimdSignature s) {
  using S = wasm::SimdSignature;
  const ValType v = ValType::v128;
  switch (s) {
    case S::NoneToV128: return {{}, v};
    case S::I32ToV128: return {{ValType::i32}, v};
    case S::I64ToV128: return {{ValType::i64}, v};
    case S::F32ToV128: return {{ValType::f32}, v};
    case S::F64ToV128: return {{ValType::f64}, v};
    case S::V128ToV128: return {{v}, v};
    case S::V128ToI32: return {{v}, ValType::i32};
    case S::V128ToI64: return {{v}, ValType::i64};
    case S::V128ToF32: return {{v}, ValType::f32};
    case S::V128ToF64: return {{v}, ValType::f64};
    case S::V128V128ToV128: return {{v, v}, v};
    case S::V128V128V128ToV128: return {{v, v, v}, v};
    case S::V128I32ToV128: return {{v, ValType::i32}, v};
    case S::V128I64ToV128: return {{v, ValType::i64}, v};
    case S::V128F32ToV128: return {{v, ValType::f32}, v};
    case S::V128F64ToV128: return {{v, ValType::f64}, v};
    case S::I32V128ToV128: return {{ValType::i32, v}, v};
    case S::I32V128ToNone: return {{ValType::i32, v}, std::nullopt};
  }
  return {};
}

// Byte selectors of shuffles: within a, within b, mixed, reversed.
const char* const shuffles[] = {
    "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
    "16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31",
    "0 16 1 17 2 18 3 19 4 20 5 21 6 22 7 23",
    "31 14 29 12 27 10 25 8 7 22 5 20 3 18 1 16",
    "4 5 6 7 0 1 2 3 12 13 14 15 8 9 10 11",
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const wasm::SimdOpInfo& row : wasm::simd_rows::all) {
    if (row.immediate == wasm::SimdImmediate::Const) continue;  // no operands to vary
    const Shape shape = shape_of(row.signature);
    std::string head = "(param";
    for (ValType t : shape.params) head += std::string(" ") + scalar_name(t);
    head += ")";
    if (shape.result) head += std::string(" (result ") + scalar_name(*shape.result) + ")";
    std::string operands;
    for (size_t k = 0; k < shape.params.size(); ++k) operands += " (local.get " + std::to_string(k) + ")";
    auto add = [&](const std::string& suffix, const std::string& immediate, uint32_t offset = 0) {
      Case c;
      c.name = std::string(row.name) + suffix;
      c.params = shape.params;
      c.access_bytes = row.access_bytes;
      c.offset = offset;
      c.text = "(func (export \"" + c.name + "\") " + head + " (" + row.name + immediate + operands + "))";
      out.push_back(c);
    };
    switch (row.immediate) {
      case wasm::SimdImmediate::None: add("", ""); break;
      case wasm::SimdImmediate::Lane:
        for (unsigned lane : {0u, row.lane_count - 1u}) add(" " + std::to_string(lane), " " + std::to_string(lane));
        break;
      case wasm::SimdImmediate::Shuffle:
        for (const char* lanes : shuffles) add(std::string(" ") + lanes, std::string(" ") + lanes);
        break;
      case wasm::SimdImmediate::MemArg:
        for (uint32_t k : offsets) add(" offset=" + std::to_string(k), " offset=" + std::to_string(k), k);
        break;
      case wasm::SimdImmediate::MemArgLane:
        for (uint32_t k : offsets) {
          for (unsigned lane : {0u, row.lane_count - 1u}) {
            const std::string imm = " offset=" + std::to_string(k) + " " + std::to_string(lane);
            add(imm, imm, k);
          }
        }
        break;
      case wasm::SimdImmediate::Const: break;
    }
  }
  // Min and max with one operand a constant, which the code generator may
  // shape to what it knows of it (no NaN, no zero, the sign of a zero):
  // a clamp's bound, zeros of both signs, NaNs and infinities.
  const char* const bounds[][2] = {
      {"f32x4", "-100 -100 100 100"}, {"f32x4", "0 -0 -0 0"}, {"f32x4", "nan -inf inf 1.5"},
      {"f64x2", "-100 100"},          {"f64x2", "-0 0"},      {"f64x2", "nan:0x4 -inf"},
  };
  for (const auto& [shape, lanes] : bounds) {
    for (const char* op : {"min", "max"}) {
      for (bool first : {true, false}) {
        const std::string k = std::string("(v128.const ") + shape + " " + lanes + ")";
        Case c;
        c.name = std::string(shape) + "." + op + (first ? " of " : " with ") + lanes;
        c.params = {ValType::v128};
        c.text = "(func (export \"" + c.name + "\") (param v128) (result v128) (" + shape + "." + op + " " +
                 (first ? k + " (local.get 0)" : "(local.get 0) " + k) + "))";
        out.push_back(c);
      }
    }
  }
  return out;
}

// The memory starts with the test vectors, at its start and at its end.
std::string module_text(const std::vector<Case>& all) {
  std::string data;
  char hex[8];
  for (const V128Bytes& v : vectors()) {
    for (uint8_t b : v) {
      std::snprintf(hex, sizeof hex, "\\%02x", b);
      data += hex;
    }
  }
  const size_t size = vectors().size() * 16;
  std::string text = "(module (memory (export \"memory\") 1)\n(data (i32.const 0) \"" + data + "\")\n(data (i32.const " +
                     std::to_string(page - size) + ") \"" + data + "\")\n";
  for (const Case& c : all) text += c.text + "\n";
  return text + ")";
}

std::string hex_of(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

// What a call left: results as bits, or the trap; the fuel left; for a
// store, what the memory holds.
std::string outcome(wasm::Store& store, wasm::Instance& instance, const std::string& name, const std::vector<Value>& args,
                    bool stores) {
  EXPECT_TRUE(store.set_fuel(1'000'000));
  auto r = instance.func(name)->call(store, std::span<const Value>(args));
  std::string s;
  if (r) {
    for (const Value& v : *r) {
      if (v.type == ValType::v128) s += hex_of(v.v128.data(), 16) + " ";
      else if (v.type == ValType::i32 || v.type == ValType::f32) s += hex_of(reinterpret_cast<const uint8_t*>(&v.i32), 4) + " ";
      else s += hex_of(reinterpret_cast<const uint8_t*>(&v.i64), 8) + " ";
    }
  } else {
    s += "trap " + r.error().message + " ";
  }
  s += "fuel " + std::to_string(store.fuel());
  if (!stores) return s;
  wasm::Memory m = *instance.memory("memory");
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < m.size_bytes(); ++i) h = (h ^ m.data()[i]) * 0x100000001b3ull;
  return s + " memory " + std::to_string(h);
}

// The argument lists of a case: every vector (pairs of them for two
// vector operands, and against a few for three), scalars from the edges,
// addresses at the memory's ends.
std::vector<std::vector<Value>> arguments(const Case& c) {
  const std::vector<V128Bytes> vs = vectors();
  std::vector<std::vector<Value>> lists{{}};
  for (size_t k = 0; k < c.params.size(); ++k) {
    std::vector<Value> choices;
    const ValType t = c.params[k];
    if (t == ValType::v128) {
      const size_t vector_params = static_cast<size_t>(std::count(c.params.begin(), c.params.end(), ValType::v128));
      // A third vector operand (bitselect's mask) draws from fewer.
      const size_t n = vector_params == 3 && k == 2 ? 4 : vs.size();
      for (size_t i = 0; i < n; ++i) choices.push_back(Value::from_v128(vs[(i * 7) % vs.size()]));
    } else if (c.access_bytes != 0 && k == 0) {
      for (uint32_t a : addresses(c.access_bytes, c.offset)) choices.push_back(Value::from_i32(static_cast<int32_t>(a)));
    } else {
      for (uint64_t b : (t == ValType::i32 || t == ValType::f32) ? scalars32 : scalars64) choices.push_back(scalar(t, b));
    }
    std::vector<std::vector<Value>> grown;
    for (const auto& l : lists) {
      for (const Value& v : choices) {
        grown.push_back(l);
        grown.back().push_back(v);
      }
    }
    lists = std::move(grown);
  }
  return lists;
}

struct Side {
  wasm::Engine engine;
  std::optional<wasm::Module> module;
  std::optional<wasm::Store> store;
  std::optional<wasm::Instance> instance;

  Side(wasm::Tiering tiering, bool canonical, const std::vector<uint8_t>& bytes)
      : engine([&] {
          wasm::Config c;
          c.fuel = true;
          c.epoch = true;
          c.canonicalize_nans = canonical;
          c.tiering = tiering;
          return c;
        }()) {
    auto m = wasm::Module::compile(engine, bytes);
    EXPECT_TRUE(m) << m.error().message;
    if (!m) return;
    module = *m;
    store.emplace(engine);
    store->set_epoch_deadline(1'000'000);
    auto i = wasm::Instance::create(*store, *module, wasm::Imports{});
    EXPECT_TRUE(i) << i.error().message;
    if (i) instance = *i;
  }
};

TEST(VectorLowering, EveryInstructionAsTheInterpreterRunsIt) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::vector<Case> all = cases();
  const std::vector<uint8_t> bytes = wasm_test::wat(module_text(all));
  for (bool canonical : {true, false}) {
    Side interp(wasm::Tiering::interpreter_only, canonical, bytes);
    Side native(wasm::Tiering::compile_all, canonical, bytes);
    ASSERT_TRUE(interp.instance && native.instance);
    EXPECT_EQ(native.module->native_functions(), all.size());
    for (const Case& c : all) {
      ASSERT_EQ(native.instance->func(c.name)->raw()->entry->op, wasm::detail::op_Native) << c.name;
      for (const std::vector<Value>& args : arguments(c)) {
        const bool stores = c.access_bytes != 0 && native.instance->func(c.name)->type().results.empty();
        const std::string expected = outcome(*interp.store, *interp.instance, c.name, args, stores);
        const std::string got = outcome(*native.store, *native.instance, c.name, args, stores);
        if (got == expected) continue;
        std::string given;
        for (const Value& v : args) {
          given += v.type == ValType::v128 ? hex_of(v.v128.data(), 16) + " " : std::to_string(v.i64) + " ";
        }
        FAIL() << c.name << (canonical ? "" : " (NaNs as made)") << " on " << given << "\n interpreter: " << expected
               << "\n native:      " << got;
      }
    }
  }
}

}  // namespace

namespace {

// Vectors a loop carries from one iteration to the next (each held as one
// vector across the loop, not as two halves): two that trade places, one
// rebuilt from its own halves in the other order, one grown by a scalar
// lane, and a nested loop's, with the loops ending where the fuel does.
constexpr const char* carried = R"((module
  (memory (export "memory") 1)
  (func (export "carry") (param $n i32) (param $a v128) (param $b v128) (result v128)
    (local $t v128) (local $c v128) (local $i i32) (local $j i32)
    (local.set $c (local.get $a))
    (loop $outer
      (local.set $j (i32.const 3))
      (loop $inner
        (local.set $t (local.get $a))
        (local.set $a (i32x4.add (local.get $b) (i8x16.swizzle (local.get $a) (local.get $b))))
        (local.set $b (local.get $t))
        (local.set $c (i64x2.replace_lane 0
          (i64x2.replace_lane 1 (local.get $c) (i64x2.extract_lane 0 (local.get $c)))
          (i64.add (i64x2.extract_lane 1 (local.get $c)) (i64.extend_i32_u (local.get $i)))))
        (br_if $inner (local.tee $j (i32.sub (local.get $j) (i32.const 1)))))
      (local.set $c (f32x4.min (local.get $c) (local.get $a)))
      (v128.store (i32.const 16) (local.get $c))
      (br_if $outer (i32.lt_u (local.tee $i (i32.add (local.get $i) (i32.const 1))) (local.get $n))))
    (v128.xor (v128.xor (local.get $a) (local.get $b)) (local.get $c))))
)";

TEST(VectorLowering, VectorsCarriedByLoopsKeepTheirLanes) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::vector<uint8_t> bytes = wasm_test::wat(carried);
  const std::vector<V128Bytes> vs = vectors();
  for (bool canonical : {true, false}) {
    Side interp(wasm::Tiering::interpreter_only, canonical, bytes);
    Side native(wasm::Tiering::compile_all, canonical, bytes);
    ASSERT_TRUE(interp.instance && native.instance);
    ASSERT_EQ(native.instance->func("carry")->raw()->entry->op, wasm::detail::op_Native);
    for (int n : {1, 2, 50}) {
      for (size_t k = 0; k + 1 < vs.size(); k += 3) {
        const std::vector<Value> args = {Value::from_i32(n), Value::from_v128(vs[k]), Value::from_v128(vs[k + 1])};
        EXPECT_EQ(outcome(*native.store, *native.instance, "carry", args, true),
                  outcome(*interp.store, *interp.instance, "carry", args, true))
            << "n " << n << ", vectors " << k << " and " << k + 1;
      }
    }
  }
}

}  // namespace

namespace {

// Float results used again: by arithmetic, by a comparison, and by
// instructions that see a NaN's bits (a bit operation, a pseudo-minimum,
// a lane, a store), each on NaNs of every kind.
constexpr const char* chains = R"((module
  (memory (export "memory") 1)
  (func (export "sum") (param v128 v128 v128) (result v128)
    (f32x4.add (f32x4.mul (local.get 0) (local.get 1)) (local.get 2)))
  (func (export "compare") (param v128 v128 v128) (result v128)
    (f64x2.lt (f64x2.sub (local.get 0) (local.get 1)) (local.get 2)))
  (func (export "bits") (param v128 v128 v128) (result v128)
    (v128.xor (f32x4.mul (local.get 0) (local.get 1)) (f32x4.div (local.get 2) (local.get 1))))
  (func (export "pseudo") (param v128 v128 v128) (result v128)
    (f32x4.pmin (f32x4.div (local.get 0) (local.get 1)) (f32x4.sqrt (local.get 2))))
  (func (export "lane") (param v128 v128 v128) (result f64)
    (f64.add (f64x2.extract_lane 1 (f64x2.mul (local.get 0) (local.get 1))) (f64.const 1)))
  (func (export "kept") (param v128 v128 v128) (result v128) (local v128)
    (local.set 3 (f32x4.sub (local.get 0) (local.get 1)))
    (v128.store (i32.const 0) (local.get 3))
    (f32x4.max (f32x4.add (local.get 3) (local.get 2)) (local.get 3))))
)";

TEST(VectorLowering, FloatResultsUsedAgainKeepTheInterpretersBits) {
  if (auto why = wasm::native_tier_unavailable()) GTEST_SKIP() << "no native code generator: " << *why;
  const std::vector<uint8_t> bytes = wasm_test::wat(chains);
  const std::vector<V128Bytes> vs = vectors();
  for (bool canonical : {true, false}) {
    Side interp(wasm::Tiering::interpreter_only, canonical, bytes);
    Side native(wasm::Tiering::compile_all, canonical, bytes);
    ASSERT_TRUE(interp.instance && native.instance);
    for (const char* name : {"sum", "compare", "bits", "pseudo", "lane", "kept"}) {
      ASSERT_EQ(native.instance->func(name)->raw()->entry->op, wasm::detail::op_Native) << name;
      for (size_t i = 0; i < vs.size(); ++i) {
        for (size_t j = 0; j < vs.size(); ++j) {
          const std::vector<Value> args = {Value::from_v128(vs[i]), Value::from_v128(vs[j]),
                                           Value::from_v128(vs[(i + j) % vs.size()])};
          ASSERT_EQ(outcome(*native.store, *native.instance, name, args, true),
                    outcome(*interp.store, *interp.instance, name, args, true))
              << name << (canonical ? "" : " (NaNs as made)") << " on vectors " << i << ", " << j;
        }
      }
    }
  }
}

}  // namespace
