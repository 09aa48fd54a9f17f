// Builders and printers for v128 values in the SIMD tests: vectors written
// lane by lane in a shape, and a readable dump when an expectation fails.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "simd/simd.hpp"

namespace wasm {

// Lets GoogleTest print a failing vector as its bytes, lane 0 first.
inline void PrintTo(const V128& v, std::ostream* os) {
  char text[16 * 3 + 1];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(text + i * 3, 4, "%02x ", v.bytes[i]);
  }
  *os << "[" << text << "]";
}

namespace simd_test {

template <class T, std::size_t N>
V128 lanes(const std::array<T, N>& values) {
  static_assert(N * sizeof(T) == 16);
  V128 v;
  std::memcpy(v.bytes, values.data(), 16);
  return v;
}

template <class T>
T lane(const V128& v, unsigned i) {
  T x;
  std::memcpy(&x, v.bytes + i * sizeof(T), sizeof(T));
  return x;
}

inline V128 i8x16(std::array<std::int8_t, 16> v) { return lanes(v); }
inline V128 u8x16(std::array<std::uint8_t, 16> v) { return lanes(v); }
inline V128 i16x8(std::array<std::int16_t, 8> v) { return lanes(v); }
inline V128 u16x8(std::array<std::uint16_t, 8> v) { return lanes(v); }
inline V128 i32x4(std::array<std::int32_t, 4> v) { return lanes(v); }
inline V128 u32x4(std::array<std::uint32_t, 4> v) { return lanes(v); }
inline V128 i64x2(std::array<std::int64_t, 2> v) { return lanes(v); }
inline V128 u64x2(std::array<std::uint64_t, 2> v) { return lanes(v); }
inline V128 f32x4(std::array<float, 4> v) { return lanes(v); }
inline V128 f64x2(std::array<double, 2> v) { return lanes(v); }

template <class T>
V128 splat_of(T x) {
  std::array<T, 16 / sizeof(T)> v;
  v.fill(x);
  return lanes(v);
}

inline float f32_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
inline double f64_from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

}  // namespace simd_test
}  // namespace wasm
