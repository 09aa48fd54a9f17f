// Integer-lane SIMD operations: wrapping and saturating arithmetic, min/max,
// rounding average, shifts, comparisons, bitwise operations, lane tests and
// the width changes (narrow, extend, extended multiply, pairwise add, dot).
// Arithmetic that can overflow runs in the unsigned type of its width, or in
// a wider type before saturating, so no input has undefined behaviour.
#include "simd_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace wasm::simd {
namespace {

using i8 = std::int8_t;
using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;

// ---- wrapping arithmetic (unsigned lanes, so overflow wraps) ----

template <class U>
constexpr auto add = [](U a, U b) { return static_cast<U>(static_cast<u64>(a) + b); };
// Both operands are widened to 64 bits, the difference wraps there, and the cast keeps the low
// bits, which is the difference modulo the lane's range: for u8, 3 - 5 gives 254. Those bits are
// the same for signed lanes, so one instance per width serves both.
template <class U>
constexpr auto sub = [](U a, U b) { return static_cast<U>(static_cast<u64>(a) - b); };
// The u64 cast matters most for u16: left to integer promotion, 65535 * 65535 would be computed in
// signed int and overflow. The low bits of a product depend only on the low bits of its operands,
// so signed lanes use this as well.
template <class U>
constexpr auto mul = [](U a, U b) { return static_cast<U>(static_cast<u64>(a) * b); };
// Zero stays zero, and a lane with only its top bit set maps to itself: for u8, 0 - 0x80 keeps the
// low byte 0x80.
template <class U>
constexpr auto neg = [](U a) { return static_cast<U>(u64{0} - a); };

// abs of the most negative value wraps to itself.
template <class S>
constexpr auto abs_wrap = [](S a) {
  using U = UnsignedOf<S>;
  // The conversion to unsigned is modular, so it is defined for every input: an i8 of -5 becomes
  // 251 and -128 becomes 128.
  const U u = static_cast<U>(a);
  // Negating the unsigned copy avoids the signed overflow that -a would have at the minimum of i32
  // or i64. For i8 -5, 0 - 251 leaves the low byte 5. The sign test reads a, not u, so S must be a
  // signed type or nothing would ever be negated.
  return a < 0 ? static_cast<U>(u64{0} - u) : u;
};

// ---- saturating arithmetic: exact in 32 bits, then clamped ----

template <class T>
constexpr T saturate(i32 x) {
  // Both limits of T must be representable in i32, which holds for the 8-bit and 16-bit types used
  // here. With u32 the upper limit would convert to -1, below the lower one, and clamp requires
  // ordered bounds. For u8, -3 becomes 0 and 300 becomes 255.
  return static_cast<T>(std::clamp<i32>(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
// Two lanes of at most 16 bits cannot overflow an i32 sum, so only the clamp changes the value:
// for i8, 100 + 100 = 200 becomes 127. The braces reject u32 and 64-bit lanes at compile time as
// narrowing, but i32 would compile and could overflow.
template <class T>
constexpr auto add_sat = [](T a, T b) { return saturate<T>(i32{a} + i32{b}); };
// For unsigned lanes the exact difference may be negative, which is why it is taken in signed i32:
// for u8, 3 - 5 = -2 clamps to 0. For i8, -100 - 100 = -200 clamps to -128.
template <class T>
constexpr auto sub_sat = [](T a, T b) { return saturate<T>(i32{a} - i32{b}); };

// T alone decides signed or unsigned order: for the bytes 0xFF and 0x01 the minimum is 0xFF as i8
// (-1) but 0x01 as u8.
template <class T>
constexpr auto min_lane = [](T a, T b) { return a < b ? a : b; };
template <class T>
constexpr auto max_lane = [](T a, T b) { return a < b ? b : a; };

// Rounding average of unsigned lanes: (a + b + 1) / 2 without overflow.
template <class U>
constexpr auto avgr = [](U a, U b) { return static_cast<U>((u32{a} + u32{b} + 1) >> 1); };

// Q15 fixed-point multiply with rounding; only -1 * -1 leaves the range.
constexpr auto q15mulr_sat = [](i16 a, i16 b) { return saturate<i16>((i32{a} * i32{b} + 0x4000) >> 15); };

// std::popcount accepts only unsigned types, hence the u8 parameter. The result is between 0 and
// 8, so the cast back loses nothing.
constexpr auto popcnt = [](u8 a) { return static_cast<u8>(std::popcount(a)); };

// ---- shifts: the count is taken modulo the lane width ----

template <class U>
V128 shl(V128 a, u32 count) {
  // The width in bits is a power of two, so the mask equals the modulo: for u8 a count of 9 shifts
  // by 1, and a count of 8 leaves the lanes unchanged. Without it a count at or past the width
  // would be undefined in C++.
  const unsigned n = count & (sizeof(U) * 8 - 1);
  // The scalar n applies to each lane, and bits shifted out of a lane are dropped instead of
  // entering its neighbour.
  return vector_of<U>(lanes_of<U>(a) << n);
}

// Right shift of a signed lane is arithmetic; of an unsigned one, logical.
template <class T>
V128 shr(V128 a, u32 count) {
  const unsigned n = count & (sizeof(T) * 8 - 1);
  // The element type of the vector selects the kind of shift: 0x80 shifted by 1 gives 0xC0 as i8
  // and 0x40 as u8.
  return vector_of<T>(lanes_of<T>(a) >> n);
}

// ---- comparisons ----

template <class T>
constexpr auto eq = [](T a, T b) { return a == b; };
// Equality does not depend on signedness, so the kernel table instantiates eq and ne with unsigned
// types only. These predicates return bool; compare_lanes turns that into an all-ones or all-zero
// lane.
template <class T>
constexpr auto ne = [](T a, T b) { return a != b; };
// The ordered predicates do depend on T: 0x80 is less than 0x01 as i8 (-128 < 1) and greater as u8
// (128 > 1).
template <class T>
constexpr auto lt = [](T a, T b) { return a < b; };
template <class T>
constexpr auto gt = [](T a, T b) { return a > b; };
template <class T>
constexpr auto le = [](T a, T b) { return a <= b; };
template <class T>
constexpr auto ge = [](T a, T b) { return a >= b; };

// ---- whole-vector bitwise operations ----

V128 v128_not(V128 a) { return vector_of<u64>(~lanes_of<u64>(a)); }
// No carry passes between bits here, so splitting the vector into two u64 halves gives the right
// result for lanes of every width.
V128 v128_and(V128 a, V128 b) { return vector_of<u64>(lanes_of<u64>(a) & lanes_of<u64>(b)); }
// The second operand is the inverted one, the opposite of the SSE2 andnot intrinsic, which inverts
// its first. With a = 1100 and b = 1010 in binary the result is 0100.
V128 v128_andnot(V128 a, V128 b) { return vector_of<u64>(lanes_of<u64>(a) & ~lanes_of<u64>(b)); }
V128 v128_or(V128 a, V128 b) { return vector_of<u64>(lanes_of<u64>(a) | lanes_of<u64>(b)); }
V128 v128_xor(V128 a, V128 b) { return vector_of<u64>(lanes_of<u64>(a) ^ lanes_of<u64>(b)); }

// Bits of a where c is set, of b where it is clear.
V128 v128_bitselect(V128 a, V128 b, V128 c) {
  // The choice is made bit by bit, so a mask need not be uniform within a lane; the full-lane
  // masks from compare_lanes select whole lanes.
  const Native<u64> mask = lanes_of<u64>(c);
  // In one byte, a = 0xF0, b = 0x0F and c = 0xCC give 0xC0 | 0x03 = 0xC3.
  return vector_of<u64>((lanes_of<u64>(a) & mask) | (lanes_of<u64>(b) & ~mask));
}

// ---- lane tests ----

u32 any_true(V128 a) {
  const Native<u64> x = lanes_of<u64>(a);
  // The comparison with zero happens at 64 bits; narrowing to u32 first would miss a vector whose
  // only set bits lie in the upper part of a half.
  return (x[0] | x[1]) != 0 ? 1 : 0;
}

// Unlike any_true, this depends on the lane width: the bytes 01 00 hold a zero lane as u8 but form
// the nonzero lane 0x0001 as u16. The table therefore has one instance per width.
template <class U>
u32 all_true(V128 a) {
  const Native<U> x = lanes_of<U>(a);
  u32 all = 1;
  for (unsigned i = 0; i < lane_count<U>; ++i) {
    // One zero lane clears the result for good, since later lanes can only be ANDed into it.
    all &= x[i] != 0 ? 1u : 0u;
  }
  return all;
}

// Bit i of the result is the sign bit of lane i.
template <class U>
u32 bitmask(V128 a) {
  const Native<U> x = lanes_of<U>(a);
  u32 mask = 0;
  for (unsigned i = 0; i < lane_count<U>; ++i) {
    // U must be unsigned, so that the shift leaves exactly 0 or 1; a signed lane would bring in
    // copies of its sign and set unrelated bits of the mask. The shift also has to precede the
    // cast, or a u64 lane would lose bit 63. For u8, a lane 3 of 0x80 contributes 1 << 3 = 8.
    mask |= static_cast<u32>(x[i] >> (sizeof(U) * 8 - 1)) << i;
  }
  return mask;
}

// ---- width changes ----

// Lanes of a then lanes of b, each saturated from the signed wide lane into
// the narrow one (signed or unsigned by Narrow).
template <class Wide, class Narrow>
V128 narrow(V128 a, V128 b) {
  // Narrow must be half as wide as Wide, so that the lanes of a and b together fill the result
  // exactly.
  constexpr unsigned half = lane_count<Wide>;
  const Native<Wide> x = lanes_of<Wide>(a);
  const Native<Wide> y = lanes_of<Wide>(b);
  Native<Narrow> r{};
  for (unsigned i = 0; i < half; ++i) {
    // The source is read as signed even when Narrow is unsigned: an i16 of -5 becomes 0 as u8, and
    // 300 becomes 255 as u8 or 127 as i8. Wide can be at most i32, the parameter type of saturate;
    // a wider lane would be cut down before the clamp.
    r[i] = saturate<Narrow>(x[i]);
    r[half + i] = saturate<Narrow>(y[i]);
  }
  return vector_of<Narrow>(r);
}

// Widens the low or high half of the lanes of a; Narrow's signedness picks
// sign or zero extension.
template <class Narrow, class Wide, bool high>
V128 extend(V128 a) {
  constexpr unsigned count = lane_count<Wide>;
  // The high half starts where the low one ends: for i8 to i16, count is 8, so the lanes read are
  // 0 to 7 or 8 to 15.
  constexpr unsigned first = high ? count : 0;
  const Native<Narrow> x = lanes_of<Narrow>(a);
  Native<Wide> r{};
  for (unsigned i = 0; i < count; ++i) {
    // The cast preserves the value, so the byte 0xFF becomes 0xFFFF from i8 (-1) and 0x00FF from
    // u8 (255).
    r[i] = static_cast<Wide>(x[first + i]);
  }
  return vector_of<Wide>(r);
}

// Full-width product of the low or high half lanes. The product is formed
// in 64 bits so unsigned 16-bit operands cannot overflow a promoted int.
template <class Narrow, class Wide, bool high>
V128 extmul(V128 a, V128 b) {
  constexpr unsigned count = lane_count<Wide>;
  constexpr unsigned first = high ? count : 0;
  using Product = std::conditional_t<std::is_signed_v<Narrow>, i64, u64>;
  const Native<Narrow> x = lanes_of<Narrow>(a);
  const Native<Narrow> y = lanes_of<Narrow>(b);
  Native<Wide> r{};
  for (unsigned i = 0; i < count; ++i) {
    // The product always fits Wide, so the final cast drops no significant bits: i8 -128 * -128 =
    // 16384 fits i16, and u16 65535 * 65535 = 4294836225 fits u32 though not int.
    r[i] = static_cast<Wide>(static_cast<Product>(x[first + i]) * static_cast<Product>(y[first + i]));
  }
  return vector_of<Wide>(r);
}

// r[i] = a[2i] + a[2i+1], widened first so it never overflows.
template <class Narrow, class Wide>
V128 extadd_pairwise(V128 a) {
  const Native<Narrow> x = lanes_of<Narrow>(a);
  Native<Wide> r{};
  for (unsigned i = 0; i < lane_count<Wide>; ++i) {
    // Narrow is at most 16 bits, so the i32 sum is exact, and it also fits Wide: two u8 lanes
    // reach at most 510, two i8 lanes at least -256.
    r[i] = static_cast<Wide>(i32{x[2 * i]} + i32{x[2 * i + 1]});
  }
  return vector_of<Wide>(r);
}

// r[i] = a[2i]*b[2i] + a[2i+1]*b[2i+1]; the one sum that exceeds i32
// (both pairs -32768 * -32768) wraps.
V128 dot_i16x8(V128 a, V128 b) {
  const Native<i16> x = lanes_of<i16>(a);
  const Native<i16> y = lanes_of<i16>(b);
  // Unsigned result lanes make the conversion from the 64-bit sum a plain reduction modulo 2^32;
  // negative sums keep their two's complement bits.
  Native<u32> r{};
  for (unsigned i = 0; i < 4; ++i) {
    // Only the first factor of each product is widened explicitly; the other follows by the usual
    // conversions. The extreme case is 2^30 + 2^30 = 2^31, stored as 0x80000000, which reads as
    // -2147483648 in a signed lane.
    r[i] = static_cast<u32>(i64{x[2 * i]} * y[2 * i] + i64{x[2 * i + 1]} * y[2 * i + 1]);
  }
  return vector_of<u32>(r);
}

}  // namespace

// Maps an instruction to its kernel without running it: each row names a template instance, and
// the make_ helper stores its address together with the matching kind. The type arguments carry
// the meaning of the instruction, since a row with the wrong signedness still compiles and only
// gives wrong results.
SimdKernel integer_kernel(SimdOp op) {
  switch (op) {
    case SimdOp::I8x16Eq: return make_binary(&compare_lanes<u8, eq<u8>>);
    case SimdOp::I8x16Ne: return make_binary(&compare_lanes<u8, ne<u8>>);
    case SimdOp::I8x16LtS: return make_binary(&compare_lanes<i8, lt<i8>>);
    case SimdOp::I8x16LtU: return make_binary(&compare_lanes<u8, lt<u8>>);
    case SimdOp::I8x16GtS: return make_binary(&compare_lanes<i8, gt<i8>>);
    case SimdOp::I8x16GtU: return make_binary(&compare_lanes<u8, gt<u8>>);
    case SimdOp::I8x16LeS: return make_binary(&compare_lanes<i8, le<i8>>);
    case SimdOp::I8x16LeU: return make_binary(&compare_lanes<u8, le<u8>>);
    case SimdOp::I8x16GeS: return make_binary(&compare_lanes<i8, ge<i8>>);
    case SimdOp::I8x16GeU: return make_binary(&compare_lanes<u8, ge<u8>>);
    case SimdOp::I16x8Eq: return make_binary(&compare_lanes<u16, eq<u16>>);
    case SimdOp::I16x8Ne: return make_binary(&compare_lanes<u16, ne<u16>>);
    case SimdOp::I16x8LtS: return make_binary(&compare_lanes<i16, lt<i16>>);
    case SimdOp::I16x8LtU: return make_binary(&compare_lanes<u16, lt<u16>>);
    case SimdOp::I16x8GtS: return make_binary(&compare_lanes<i16, gt<i16>>);
    case SimdOp::I16x8GtU: return make_binary(&compare_lanes<u16, gt<u16>>);
    case SimdOp::I16x8LeS: return make_binary(&compare_lanes<i16, le<i16>>);
    case SimdOp::I16x8LeU: return make_binary(&compare_lanes<u16, le<u16>>);
    case SimdOp::I16x8GeS: return make_binary(&compare_lanes<i16, ge<i16>>);
    case SimdOp::I16x8GeU: return make_binary(&compare_lanes<u16, ge<u16>>);
    case SimdOp::I32x4Eq: return make_binary(&compare_lanes<u32, eq<u32>>);
    case SimdOp::I32x4Ne: return make_binary(&compare_lanes<u32, ne<u32>>);
    case SimdOp::I32x4LtS: return make_binary(&compare_lanes<i32, lt<i32>>);
    case SimdOp::I32x4LtU: return make_binary(&compare_lanes<u32, lt<u32>>);
    case SimdOp::I32x4GtS: return make_binary(&compare_lanes<i32, gt<i32>>);
    case SimdOp::I32x4GtU: return make_binary(&compare_lanes<u32, gt<u32>>);
    case SimdOp::I32x4LeS: return make_binary(&compare_lanes<i32, le<i32>>);
    case SimdOp::I32x4LeU: return make_binary(&compare_lanes<u32, le<u32>>);
    case SimdOp::I32x4GeS: return make_binary(&compare_lanes<i32, ge<i32>>);
    case SimdOp::I32x4GeU: return make_binary(&compare_lanes<u32, ge<u32>>);
    case SimdOp::I64x2Eq: return make_binary(&compare_lanes<u64, eq<u64>>);
    case SimdOp::I64x2Ne: return make_binary(&compare_lanes<u64, ne<u64>>);
    // The ordered 64-bit comparisons have signed rows only, while narrower lanes have both signed
    // and unsigned ones.
    case SimdOp::I64x2LtS: return make_binary(&compare_lanes<i64, lt<i64>>);
    case SimdOp::I64x2GtS: return make_binary(&compare_lanes<i64, gt<i64>>);
    case SimdOp::I64x2LeS: return make_binary(&compare_lanes<i64, le<i64>>);
    case SimdOp::I64x2GeS: return make_binary(&compare_lanes<i64, ge<i64>>);

    case SimdOp::V128Not: return make_unary(&v128_not);
    case SimdOp::V128And: return make_binary(&v128_and);
    case SimdOp::V128AndNot: return make_binary(&v128_andnot);
    case SimdOp::V128Or: return make_binary(&v128_or);
    case SimdOp::V128Xor: return make_binary(&v128_xor);
    case SimdOp::V128Bitselect: return make_ternary(&v128_bitselect);
    case SimdOp::V128AnyTrue: return make_test(&any_true);

    // abs_wrap needs the signed type to see the sign, whereas neg runs on unsigned lanes;
    // unary_lanes casts the unsigned result of abs_wrap back to i8.
    case SimdOp::I8x16Abs: return make_unary(&unary_lanes<i8, abs_wrap<i8>>);
    case SimdOp::I8x16Neg: return make_unary(&unary_lanes<u8, neg<u8>>);
    case SimdOp::I8x16Popcnt: return make_unary(&unary_lanes<u8, popcnt>);
    case SimdOp::I8x16AllTrue: return make_test(&all_true<u8>);
    case SimdOp::I8x16Bitmask: return make_test(&bitmask<u8>);
    // Both narrowing rows read i16 lanes; the S or U ending corresponds to the target type alone.
    case SimdOp::I8x16NarrowI16x8S: return make_binary(&narrow<i16, i8>);
    case SimdOp::I8x16NarrowI16x8U: return make_binary(&narrow<i16, u8>);
    case SimdOp::I8x16Shl: return make_shift(&shl<u8>);
    case SimdOp::I8x16ShrS: return make_shift(&shr<i8>);
    case SimdOp::I8x16ShrU: return make_shift(&shr<u8>);
    case SimdOp::I8x16Add: return make_binary(&binary_lanes<u8, add<u8>>);
    case SimdOp::I8x16AddSatS: return make_binary(&binary_lanes<i8, add_sat<i8>>);
    case SimdOp::I8x16AddSatU: return make_binary(&binary_lanes<u8, add_sat<u8>>);
    case SimdOp::I8x16Sub: return make_binary(&binary_lanes<u8, sub<u8>>);
    case SimdOp::I8x16SubSatS: return make_binary(&binary_lanes<i8, sub_sat<i8>>);
    case SimdOp::I8x16SubSatU: return make_binary(&binary_lanes<u8, sub_sat<u8>>);
    case SimdOp::I8x16MinS: return make_binary(&binary_lanes<i8, min_lane<i8>>);
    case SimdOp::I8x16MinU: return make_binary(&binary_lanes<u8, min_lane<u8>>);
    case SimdOp::I8x16MaxS: return make_binary(&binary_lanes<i8, max_lane<i8>>);
    case SimdOp::I8x16MaxU: return make_binary(&binary_lanes<u8, max_lane<u8>>);
    // The average rounds halves up: 1 and 2 give (1 + 2 + 1) >> 1 = 2, and 255 with 255 stays 255.
    case SimdOp::I8x16AvgrU: return make_binary(&binary_lanes<u8, avgr<u8>>);

    case SimdOp::I16x8ExtaddPairwiseI8x16S: return make_unary(&extadd_pairwise<i8, i16>);
    case SimdOp::I16x8ExtaddPairwiseI8x16U: return make_unary(&extadd_pairwise<u8, u16>);
    case SimdOp::I32x4ExtaddPairwiseI16x8S: return make_unary(&extadd_pairwise<i16, i32>);
    case SimdOp::I32x4ExtaddPairwiseI16x8U: return make_unary(&extadd_pairwise<u16, u32>);

    case SimdOp::I16x8Abs: return make_unary(&unary_lanes<i16, abs_wrap<i16>>);
    case SimdOp::I16x8Neg: return make_unary(&unary_lanes<u16, neg<u16>>);
    // With 16384 for both lanes, (2^28 + 0x4000) >> 15 = 8192. With -32768 for both, the shift
    // yields 32768, which saturate brings down to 32767.
    case SimdOp::I16x8Q15mulrSatS: return make_binary(&binary_lanes<i16, q15mulr_sat>);
    case SimdOp::I16x8AllTrue: return make_test(&all_true<u16>);
    case SimdOp::I16x8Bitmask: return make_test(&bitmask<u16>);
    case SimdOp::I16x8NarrowI32x4S: return make_binary(&narrow<i32, i16>);
    case SimdOp::I16x8NarrowI32x4U: return make_binary(&narrow<i32, u16>);
    // The last template argument selects the half: false for the low lanes, true for the high
    // ones.
    case SimdOp::I16x8ExtendLowI8x16S: return make_unary(&extend<i8, i16, false>);
    case SimdOp::I16x8ExtendHighI8x16S: return make_unary(&extend<i8, i16, true>);
    case SimdOp::I16x8ExtendLowI8x16U: return make_unary(&extend<u8, u16, false>);
    case SimdOp::I16x8ExtendHighI8x16U: return make_unary(&extend<u8, u16, true>);
    case SimdOp::I16x8Shl: return make_shift(&shl<u16>);
    case SimdOp::I16x8ShrS: return make_shift(&shr<i16>);
    case SimdOp::I16x8ShrU: return make_shift(&shr<u16>);
    case SimdOp::I16x8Add: return make_binary(&binary_lanes<u16, add<u16>>);
    case SimdOp::I16x8AddSatS: return make_binary(&binary_lanes<i16, add_sat<i16>>);
    case SimdOp::I16x8AddSatU: return make_binary(&binary_lanes<u16, add_sat<u16>>);
    case SimdOp::I16x8Sub: return make_binary(&binary_lanes<u16, sub<u16>>);
    case SimdOp::I16x8SubSatS: return make_binary(&binary_lanes<i16, sub_sat<i16>>);
    case SimdOp::I16x8SubSatU: return make_binary(&binary_lanes<u16, sub_sat<u16>>);
    case SimdOp::I16x8Mul: return make_binary(&binary_lanes<u16, mul<u16>>);
    case SimdOp::I16x8MinS: return make_binary(&binary_lanes<i16, min_lane<i16>>);
    case SimdOp::I16x8MinU: return make_binary(&binary_lanes<u16, min_lane<u16>>);
    case SimdOp::I16x8MaxS: return make_binary(&binary_lanes<i16, max_lane<i16>>);
    case SimdOp::I16x8MaxU: return make_binary(&binary_lanes<u16, max_lane<u16>>);
    case SimdOp::I16x8AvgrU: return make_binary(&binary_lanes<u16, avgr<u16>>);
    case SimdOp::I16x8ExtmulLowI8x16S: return make_binary(&extmul<i8, i16, false>);
    case SimdOp::I16x8ExtmulHighI8x16S: return make_binary(&extmul<i8, i16, true>);
    case SimdOp::I16x8ExtmulLowI8x16U: return make_binary(&extmul<u8, u16, false>);
    case SimdOp::I16x8ExtmulHighI8x16U: return make_binary(&extmul<u8, u16, true>);

    case SimdOp::I32x4Abs: return make_unary(&unary_lanes<i32, abs_wrap<i32>>);
    case SimdOp::I32x4Neg: return make_unary(&unary_lanes<u32, neg<u32>>);
    case SimdOp::I32x4AllTrue: return make_test(&all_true<u32>);
    case SimdOp::I32x4Bitmask: return make_test(&bitmask<u32>);
    case SimdOp::I32x4ExtendLowI16x8S: return make_unary(&extend<i16, i32, false>);
    case SimdOp::I32x4ExtendHighI16x8S: return make_unary(&extend<i16, i32, true>);
    case SimdOp::I32x4ExtendLowI16x8U: return make_unary(&extend<u16, u32, false>);
    case SimdOp::I32x4ExtendHighI16x8U: return make_unary(&extend<u16, u32, true>);
    case SimdOp::I32x4Shl: return make_shift(&shl<u32>);
    case SimdOp::I32x4ShrS: return make_shift(&shr<i32>);
    case SimdOp::I32x4ShrU: return make_shift(&shr<u32>);
    case SimdOp::I32x4Add: return make_binary(&binary_lanes<u32, add<u32>>);
    case SimdOp::I32x4Sub: return make_binary(&binary_lanes<u32, sub<u32>>);
    case SimdOp::I32x4Mul: return make_binary(&binary_lanes<u32, mul<u32>>);
    case SimdOp::I32x4MinS: return make_binary(&binary_lanes<i32, min_lane<i32>>);
    case SimdOp::I32x4MinU: return make_binary(&binary_lanes<u32, min_lane<u32>>);
    case SimdOp::I32x4MaxS: return make_binary(&binary_lanes<i32, max_lane<i32>>);
    case SimdOp::I32x4MaxU: return make_binary(&binary_lanes<u32, max_lane<u32>>);
    // The dot product adds neighbouring products within one result lane, while the extmul rows
    // below keep each product in a lane of its own.
    case SimdOp::I32x4DotI16x8S: return make_binary(&dot_i16x8);
    case SimdOp::I32x4ExtmulLowI16x8S: return make_binary(&extmul<i16, i32, false>);
    case SimdOp::I32x4ExtmulHighI16x8S: return make_binary(&extmul<i16, i32, true>);
    case SimdOp::I32x4ExtmulLowI16x8U: return make_binary(&extmul<u16, u32, false>);
    case SimdOp::I32x4ExtmulHighI16x8U: return make_binary(&extmul<u16, u32, true>);

    case SimdOp::I64x2Abs: return make_unary(&unary_lanes<i64, abs_wrap<i64>>);
    case SimdOp::I64x2Neg: return make_unary(&unary_lanes<u64, neg<u64>>);
    case SimdOp::I64x2AllTrue: return make_test(&all_true<u64>);
    case SimdOp::I64x2Bitmask: return make_test(&bitmask<u64>);
    case SimdOp::I64x2ExtendLowI32x4S: return make_unary(&extend<i32, i64, false>);
    case SimdOp::I64x2ExtendHighI32x4S: return make_unary(&extend<i32, i64, true>);
    case SimdOp::I64x2ExtendLowI32x4U: return make_unary(&extend<u32, u64, false>);
    case SimdOp::I64x2ExtendHighI32x4U: return make_unary(&extend<u32, u64, true>);
    case SimdOp::I64x2Shl: return make_shift(&shl<u64>);
    case SimdOp::I64x2ShrS: return make_shift(&shr<i64>);
    case SimdOp::I64x2ShrU: return make_shift(&shr<u64>);
    case SimdOp::I64x2Add: return make_binary(&binary_lanes<u64, add<u64>>);
    case SimdOp::I64x2Sub: return make_binary(&binary_lanes<u64, sub<u64>>);
    // Keeps the low 64 bits of the product; the extmul rows that follow give full products, but
    // from 32-bit lanes.
    case SimdOp::I64x2Mul: return make_binary(&binary_lanes<u64, mul<u64>>);
    case SimdOp::I64x2ExtmulLowI32x4S: return make_binary(&extmul<i32, i64, false>);
    case SimdOp::I64x2ExtmulHighI32x4S: return make_binary(&extmul<i32, i64, true>);
    case SimdOp::I64x2ExtmulLowI32x4U: return make_binary(&extmul<u32, u64, false>);
    case SimdOp::I64x2ExtmulHighI32x4U: return make_binary(&extmul<u32, u64, true>);

    // Instructions of the other areas end here and get a kernel of kind Const. An integer
    // instruction added to SimdOp without a row would take the same path, and because a default
    // exists the compiler's switch warning would not normally point it out.
    default: return not_in_area();
  }
}

}  // namespace wasm::simd
