// Values a guest and its host exchange: the value types of the engine and
// one tagged value able to hold any of them, a 128-bit vector included.
#pragma once

#include <cstdint>
#include <array>
#include <cstring>
#include <string>

namespace wasm {

enum class ValType : uint8_t {
  i32 = 0x7F,
  i64 = 0x7E,
  f32 = 0x7D,
  f64 = 0x7C,
  v128 = 0x7B,
  funcref = 0x70,
  externref = 0x6F,
};

const char* to_string(ValType type);
inline bool is_ref(ValType type) { return type == ValType::funcref || type == ValType::externref; }

// A v128 value as it crosses the embedding surface: sixteen bytes in
// little-endian lane order (lane 0 of any shape starts at byte 0).
using V128Bytes = std::array<uint8_t, 16>;

// A reference: null, a function of some store, or an opaque host value.
// Host values are kept apart from null so that extern 0 is a real value.
struct Ref {
  void* func = nullptr;     // the engine's function object, for funcref
  uint64_t host = 0;        // host value + 1, for externref; 0 is null
  bool is_null() const { return func == nullptr && host == 0; }
  friend bool operator==(const Ref&, const Ref&) = default;
};

struct Value {
  ValType type = ValType::i32;
  union {
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
    V128Bytes v128;
  };
  Ref ref;

  Value() : v128{} {}
  static Value from_i32(int32_t v) { Value x; x.type = ValType::i32; x.i32 = v; return x; }
  static Value from_i64(int64_t v) { Value x; x.type = ValType::i64; x.i64 = v; return x; }
  static Value from_f32(float v) { Value x; x.type = ValType::f32; x.f32 = v; return x; }
  static Value from_f64(double v) { Value x; x.type = ValType::f64; x.f64 = v; return x; }
  static Value from_v128(const V128Bytes& v) { Value x; x.type = ValType::v128; x.v128 = v; return x; }
  static Value null(ValType ref_type) { Value x; x.type = ref_type; return x; }
  static Value externref(uint64_t host_value) {
    Value x;
    x.type = ValType::externref;
    x.ref.host = host_value + 1;
    return x;
  }
  // The zero value of a type: 0, +0.0, all-zero vector or null.
  static Value zero(ValType t) { Value x; x.type = t; return x; }

  // The bits of a float without conversion (NaN payloads survive).
  uint32_t f32_bits() const { uint32_t b; std::memcpy(&b, &f32, 4); return b; }
  uint64_t f64_bits() const { uint64_t b; std::memcpy(&b, &f64, 8); return b; }
};

std::string to_string(const Value& value);

}  // namespace wasm
