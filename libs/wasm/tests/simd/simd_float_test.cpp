// Float-lane SIMD kernels and float/integer conversions: the NaN and signed
// zero rules of min/max/pmin/pmax, bit-exact abs and neg, rounding to even,
// and saturating truncation at the exact edges of the integer ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "simd_test_support.hpp"

namespace wasm {
namespace {

using namespace simd_test;

// Sign clear, exponent all ones and only the top fraction bit set. expect_lane uses this value
// twice: as the exact magnitude of a canonical NaN and as the mask that recognises a quiet one.
constexpr std::uint32_t canonical_nan32 = 0x7fc00000u;
constexpr std::uint64_t canonical_nan64 = 0x7ff8000000000000ull;
// Setting the quiet bit would turn this into 0x7fe00001, so an exact comparison tells a kernel
// that merely moves bits from one that does arithmetic on the NaN.
constexpr std::uint32_t signalling_nan32 = 0x7fa00001u;  // quiet bit clear, payload set
constexpr std::uint64_t signalling_nan64 = 0x7ff4000000000001ull;
constexpr float inf = std::numeric_limits<float>::infinity();

// What a result lane must be. Arithmetic may return any NaN of the allowed
// kind, so those lanes are checked by kind rather than by bits.
enum class Want { Bits, CanonicalNan, ArithmeticNan };

// One expected lane. The bits field counts only when want is Bits; for the two NaN kinds it is a
// zero filler that expect_lane does not read.
struct Lane32 {
  Want want;
  std::uint32_t bits;
};
// The cast keeps the sign of zero in the expectation: -0.0f becomes 0x80000000 and 0.0f becomes 0,
// although the two compare equal as floats.
Lane32 bits32(float x) { return {Want::Bits, std::bit_cast<std::uint32_t>(x)}; }
// Takes the pattern as an integer, so an expected NaN payload never has to pass through a float
// value on its way into the table.
Lane32 raw32(std::uint32_t bits) { return {Want::Bits, bits}; }
constexpr Lane32 canonical32{Want::CanonicalNan, 0};
constexpr Lane32 arithmetic32{Want::ArithmeticNan, 0};

struct Lane64 {
  Want want;
  std::uint64_t bits;
};
Lane64 bits64(double x) { return {Want::Bits, std::bit_cast<std::uint64_t>(x)}; }
Lane64 raw64(std::uint64_t bits) { return {Want::Bits, bits}; }
constexpr Lane64 canonical64{Want::CanonicalNan, 0};
constexpr Lane64 arithmetic64{Want::ArithmeticNan, 0};

// Checks one lane by its bits, for either width. The sign counts in the Bits case and is ignored
// for both NaN kinds; name and lane serve only the failure message.
template <class U>
void expect_lane(U actual, Want want, U bits, U canonical, const char* name, unsigned lane) {
  // Clears the top bit, bit 31 or bit 63 depending on U, so a negative NaN matches as well as a
  // positive one: 0xffc00000 becomes 0x7fc00000 before the comparison.
  const U magnitude = actual & ~(U{1} << (sizeof(U) * 8 - 1));
  switch (want) {
    case Want::Bits: EXPECT_EQ(actual, bits) << name << " lane " << lane; break;
    case Want::CanonicalNan: EXPECT_EQ(magnitude, canonical) << name << " lane " << lane; break;
    // For f32, 0x7fe00001 masked with 0x7fc00000 gives the mask back and passes. The signalling
    // 0x7fa00001 and infinity both give 0x7f800000 and fail.
    case Want::ArithmeticNan:
      // All exponent bits and the quiet bit set: a quiet NaN, payload free.
      EXPECT_EQ(magnitude & canonical, canonical) << name << " lane " << lane << " not a quiet NaN";
      break;
  }
}

// Everything that is not Unary is called as binary without a further check, so rows that go
// through here must name operations of one of those two kinds. A unary operation ignores b.
V128 run(SimdOp op, V128 a, V128 b) {
  const SimdKernel& k = simd_kernel(op);
  if (k.kind == SimdKernelKind::Unary) {
    return k.unary(a);
  }
  return k.binary(a, b);
}

// Expectations are held per lane rather than as one vector, because a single row may mix exact
// bits with lanes where only the kind of NaN is fixed. Unary rows leave b as {}, which makes it
// all zeros.
struct Case32 {
  SimdOp op;
  std::array<float, 4> a;
  std::array<float, 4> b;
  std::array<Lane32, 4> expected;
};

// Lanes are computed independently, so each row packs four separate cases into one call. Where a
// rule depends on operand order, the lanes of a row usually hold the same pair both ways round.
TEST(SimdFloat, F32x4Cases) {
  const float nan = f32_from_bits(canonical_nan32);
  const float snan = f32_from_bits(signalling_nan32);
  // The pmin and pmax rows fix which operand wins: the first is returned unless the second
  // compares strictly smaller or greater. So a NaN in a comes back, a NaN in b yields 1.0, and
  // zeros of opposite sign tie and return a's. In the nearest row, 0.49999997f is the float just
  // below one half; adding 0.5 and flooring would round the sum up to 1 instead of giving 0. In
  // the multiply row, 1e30 squared overflows to infinity, which is not a NaN.
  const Case32 cases[] = {
      // -0 orders below +0 in min/max, whichever side it is on.
      {SimdOp::F32x4Min, {0.0f, -0.0f, 1.0f, -inf}, {-0.0f, 0.0f, 2.0f, inf},
       {bits32(-0.0f), bits32(-0.0f), bits32(1.0f), bits32(-inf)}},
      {SimdOp::F32x4Max, {0.0f, -0.0f, 1.0f, -inf}, {-0.0f, 0.0f, 2.0f, inf},
       {bits32(0.0f), bits32(0.0f), bits32(2.0f), bits32(inf)}},
      // Any NaN operand makes min/max NaN; canonical in, canonical out.
      {SimdOp::F32x4Min, {nan, 1.0f, snan, -nan}, {1.0f, nan, 1.0f, -nan},
       {canonical32, canonical32, arithmetic32, canonical32}},
      {SimdOp::F32x4Max, {nan, 1.0f, 1.0f, 0.0f}, {1.0f, nan, snan, 0.0f},
       {canonical32, canonical32, arithmetic32, bits32(0.0f)}},
      // pmin/pmax return an operand's exact bits, a NaN's payload included.
      {SimdOp::F32x4Pmin, {snan, 1.0f, -0.0f, 0.0f}, {1.0f, snan, 0.0f, -0.0f},
       {raw32(signalling_nan32), bits32(1.0f), bits32(-0.0f), bits32(0.0f)}},
      {SimdOp::F32x4Pmax, {snan, 1.0f, -0.0f, 2.0f}, {1.0f, snan, 0.0f, 3.0f},
       {raw32(signalling_nan32), bits32(1.0f), bits32(-0.0f), bits32(3.0f)}},
      // abs and neg touch only the sign bit, even of a signalling NaN.
      {SimdOp::F32x4Abs, {snan, -0.0f, -inf, -1.5f}, {}, {raw32(signalling_nan32), bits32(0.0f), bits32(inf), bits32(1.5f)}},
      {SimdOp::F32x4Neg, {snan, 0.0f, inf, -1.5f}, {},
       {raw32(signalling_nan32 | 0x80000000u), bits32(-0.0f), bits32(-inf), bits32(1.5f)}},
      // Rounding: nearest goes to even, and every rounding keeps the sign of zero.
      {SimdOp::F32x4Nearest, {2.5f, 3.5f, -0.5f, 0.49999997f}, {}, {bits32(2.0f), bits32(4.0f), bits32(-0.0f), bits32(0.0f)}},
      {SimdOp::F32x4Ceil, {-0.5f, 1.1f, -1.9f, nan}, {}, {bits32(-0.0f), bits32(2.0f), bits32(-1.0f), canonical32}},
      {SimdOp::F32x4Floor, {0.5f, -1.1f, -0.0f, 8388609.0f}, {}, {bits32(0.0f), bits32(-2.0f), bits32(-0.0f), bits32(8388609.0f)}},
      {SimdOp::F32x4Trunc, {-0.7f, 1.9f, -inf, nan}, {}, {bits32(-0.0f), bits32(1.0f), bits32(-inf), canonical32}},
      // A signalling NaN comes out of every rounding quiet (the C library's
      // own rounding functions return it unchanged).
      {SimdOp::F32x4Ceil, {snan, snan, snan, snan}, {}, {arithmetic32, arithmetic32, arithmetic32, arithmetic32}},
      {SimdOp::F32x4Floor, {snan, snan, snan, snan}, {}, {arithmetic32, arithmetic32, arithmetic32, arithmetic32}},
      {SimdOp::F32x4Trunc, {snan, snan, snan, snan}, {}, {arithmetic32, arithmetic32, arithmetic32, arithmetic32}},
      {SimdOp::F32x4Nearest, {snan, snan, snan, snan}, {}, {arithmetic32, arithmetic32, arithmetic32, arithmetic32}},
      {SimdOp::F32x4Sqrt, {snan, snan, snan, snan}, {}, {arithmetic32, arithmetic32, arithmetic32, arithmetic32}},
      {SimdOp::F32x4Sqrt, {4.0f, -1.0f, -0.0f, inf}, {}, {bits32(2.0f), canonical32, bits32(-0.0f), bits32(inf)}},
      // Invalid operations make a canonical NaN.
      {SimdOp::F32x4Div, {0.0f, 1.0f, -1.0f, inf}, {0.0f, 0.0f, 0.0f, inf}, {canonical32, bits32(inf), bits32(-inf), canonical32}},
      {SimdOp::F32x4Sub, {inf, 1.0f, 0.0f, 0.0f}, {inf, snan, 0.0f, -0.0f}, {canonical32, arithmetic32, bits32(0.0f), bits32(0.0f)}},
      {SimdOp::F32x4Mul, {inf, 1e30f, -2.0f, 0.0f}, {0.0f, 1e30f, 3.0f, -1.0f}, {canonical32, bits32(inf), bits32(-6.0f), bits32(-0.0f)}},
  };
  for (const Case32& c : cases) {
    const V128 r = run(c.op, f32x4(c.a), f32x4(c.b));
    for (unsigned i = 0; i < 4; ++i) {
      // The lane is read back as an integer, not a float, so that the sign of a zero and the
      // payload of a NaN take part in the check.
      expect_lane<std::uint32_t>(lane<std::uint32_t>(r, i), c.expected[i].want, c.expected[i].bits, canonical_nan32,
                                 simd_op_info(c.op).name, i);
    }
  }
}

// The f64 counterpart of Case32, with two lanes to a row; b is again zero-filled and ignored for
// unary operations.
struct Case64 {
  SimdOp op;
  std::array<double, 2> a;
  std::array<double, 2> b;
  std::array<Lane64, 2> expected;
};

TEST(SimdFloat, F64x2Cases) {
  const double nan = f64_from_bits(canonical_nan64);
  const double snan = f64_from_bits(signalling_nan64);
  const double dinf = std::numeric_limits<double>::infinity();
  // Some values here need the full f64 precision. 4503599627370497 is 2^52 + 1, which has no room
  // for fraction bits, so nearest must return it unchanged. (1 + 2^-52) * (1 - 2^-52) is 1 -
  // 2^-104 exactly and rounds to 1.0, while 3.0 * 0.1 rounds to the double just above 0.3.
  const Case64 cases[] = {
      {SimdOp::F64x2Min, {0.0, -0.0}, {-0.0, 0.0}, {bits64(-0.0), bits64(-0.0)}},
      {SimdOp::F64x2Max, {0.0, -0.0}, {-0.0, 0.0}, {bits64(0.0), bits64(0.0)}},
      {SimdOp::F64x2Min, {nan, 1.0}, {1.0, snan}, {canonical64, arithmetic64}},
      {SimdOp::F64x2Max, {-nan, 1.0}, {1.0, nan}, {canonical64, canonical64}},
      {SimdOp::F64x2Pmin, {snan, 1.0}, {1.0, snan}, {raw64(signalling_nan64), bits64(1.0)}},
      {SimdOp::F64x2Pmax, {-0.0, 1.0}, {0.0, snan}, {bits64(-0.0), bits64(1.0)}},
      {SimdOp::F64x2Neg, {snan, -0.0}, {}, {raw64(signalling_nan64 | (1ull << 63)), bits64(0.0)}},
      {SimdOp::F64x2Abs, {f64_from_bits(signalling_nan64 | (1ull << 63)), -dinf}, {}, {raw64(signalling_nan64), bits64(dinf)}},
      {SimdOp::F64x2Nearest, {-2.5, 4503599627370497.0}, {}, {bits64(-2.0), bits64(4503599627370497.0)}},
      {SimdOp::F64x2Ceil, {-0.2, 0.2}, {}, {bits64(-0.0), bits64(1.0)}},
      {SimdOp::F64x2Floor, {-0.2, 0.2}, {}, {bits64(-1.0), bits64(0.0)}},
      {SimdOp::F64x2Trunc, {-0.2, -dinf}, {}, {bits64(-0.0), bits64(-dinf)}},
      {SimdOp::F64x2Trunc, {snan, nan}, {}, {arithmetic64, canonical64}},
      {SimdOp::F64x2Ceil, {snan, nan}, {}, {arithmetic64, canonical64}},
      {SimdOp::F64x2Floor, {snan, nan}, {}, {arithmetic64, canonical64}},
      {SimdOp::F64x2Nearest, {snan, nan}, {}, {arithmetic64, canonical64}},
      {SimdOp::F64x2Sqrt, {2.25, -dinf}, {}, {bits64(1.5), canonical64}},
      {SimdOp::F64x2Add, {dinf, 0.1}, {-dinf, 0.2}, {canonical64, bits64(0.1 + 0.2)}},
      {SimdOp::F64x2Mul, {1.0 + 0x1p-52, 3.0}, {1.0 - 0x1p-52, 0.1}, {bits64(1.0), bits64(0.30000000000000004)}},
  };
  for (const Case64& c : cases) {
    const V128 r = run(c.op, f64x2(c.a), f64x2(c.b));
    for (unsigned i = 0; i < 2; ++i) {
      // Choosing uint64 for the lane type moves the sign mask in expect_lane to bit 63, and it has
      // to be paired with the 64-bit canonical pattern.
      expect_lane<std::uint64_t>(lane<std::uint64_t>(r, i), c.expected[i].want, c.expected[i].bits, canonical_nan64,
                                 simd_op_info(c.op).name, i);
    }
  }
}

// A true lane is all ones, which reads as -1 in an integer lane of the same width, so the masks
// are written as integer vectors.
TEST(SimdFloat, ComparisonsFollowIeeeOrder) {
  const float nan = f32_from_bits(canonical_nan32);
  // Together with b this gives one relation per lane: NaN against NaN, -0 against +0, less than,
  // and equal infinities.
  const V128 a = f32x4({nan, -0.0f, 1.0f, -inf});
  const V128 b = f32x4({nan, 0.0f, 2.0f, -inf});
  EXPECT_EQ(simd_kernel(SimdOp::F32x4Eq).binary(a, b), i32x4({0, -1, 0, -1}));
  EXPECT_EQ(simd_kernel(SimdOp::F32x4Ne).binary(a, b), i32x4({-1, 0, -1, 0}));
  EXPECT_EQ(simd_kernel(SimdOp::F32x4Lt).binary(a, b), i32x4({0, 0, -1, 0}));
  // Lane 0 is 0 here and also under Lt: with a NaN neither relation holds, so ge cannot be built
  // as the negation of lt. Lane 1 is true because the two zeros are equal.
  EXPECT_EQ(simd_kernel(SimdOp::F32x4Ge).binary(a, b), i32x4({0, -1, 0, -1}));
  const V128 c = f64x2({f64_from_bits(canonical_nan64), 1.0});
  const V128 d = f64x2({1.0, 1.0});
  EXPECT_EQ(simd_kernel(SimdOp::F64x2Ne).binary(c, d), i64x2({-1, 0}));
  EXPECT_EQ(simd_kernel(SimdOp::F64x2Le).binary(c, d), i64x2({0, -1}));
  // The operands are swapped, so the NaN is now on the right: 1 > NaN is false, and so is 1 > 1 in
  // the other lane.
  EXPECT_EQ(simd_kernel(SimdOp::F64x2Gt).binary(d, c), i64x2({0, 0}));
}

// Truncation is toward zero, values past the range go to the nearer bound, and NaN of either sign,
// quiet or signalling, becomes 0.
TEST(SimdFloat, TruncSatClampsAtTheRangeEdges) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  const float nan = f32_from_bits(canonical_nan32);
  struct Row {
    SimdOp op;
    std::array<float, 4> in;
    V128 expected;
  };
  // Floats near 2^31 are 128 apart below it and 256 apart above, so the i32 maximum has no f32
  // form. 2147483520 is the last float below 2^31 and converts exactly; 2147483648 is already out
  // of range and clamps. In the same way 4294967040 is the last float below 2^32. For unsigned
  // lanes -0.9 reaches 0 by truncation and -1.0 by clamping.
  const Row rows[] = {
      {SimdOp::I32x4TruncSatF32x4S, {nan, 2147483648.0f, -2147483648.0f, -2147483904.0f}, i32x4({0, max, min, min})},
      {SimdOp::I32x4TruncSatF32x4S, {2147483520.0f, -1.9f, inf, -inf}, i32x4({2147483520, -1, max, min})},
      {SimdOp::I32x4TruncSatF32x4S, {-0.0f, 0.9f, f32_from_bits(signalling_nan32), -nan}, i32x4({0, 0, 0, 0})},
      {SimdOp::I32x4TruncSatF32x4U, {-0.9f, -1.0f, 4294967040.0f, 4294967296.0f},
       u32x4({0, 0, 4294967040u, 0xffffffffu})},
      {SimdOp::I32x4TruncSatF32x4U, {nan, inf, -inf, 1.9f}, u32x4({0, 0xffffffffu, 0, 1})},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(simd_kernel(r.op).unary(f32x4(r.in)), r.expected) << simd_op_info(r.op).name;
  }

  struct Row64 {
    SimdOp op;
    std::array<double, 2> in;
    V128 expected;  // lanes 2 and 3 are always zero
  };
  const double dnan = f64_from_bits(canonical_nan64);
  // Doubles can sit between the integer bound and the next integer, so both sides of each edge are
  // tried: 2147483647.9 truncates to the maximum while still in range, and 2147483648.0 has to be
  // clamped to it. The negative edge is treated alike.
  const Row64 rows64[] = {
      {SimdOp::I32x4TruncSatF64x2SZero, {2147483647.9, -2147483648.9}, i32x4({max, min, 0, 0})},
      {SimdOp::I32x4TruncSatF64x2SZero, {2147483648.0, -2147483649.0}, i32x4({max, min, 0, 0})},
      {SimdOp::I32x4TruncSatF64x2SZero, {dnan, -1.5}, i32x4({0, -1, 0, 0})},
      {SimdOp::I32x4TruncSatF64x2UZero, {4294967295.9, 4294967296.0}, u32x4({0xffffffffu, 0xffffffffu, 0, 0})},
      {SimdOp::I32x4TruncSatF64x2UZero, {-0.99, dnan}, u32x4({0, 0, 0, 0})},
  };
  for (const Row64& r : rows64) {
    EXPECT_EQ(simd_kernel(r.op).unary(f64x2(r.in)), r.expected) << simd_op_info(r.op).name;
  }
}

TEST(SimdFloat, ConversionsRoundToNearestEven) {
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and goes to the one
  // with the even significand. -16777219 is halfway between -16777218 and -16777220, where the
  // even one is further from zero, so plain truncation would fail.
  EXPECT_EQ(simd_kernel(SimdOp::F32x4ConvertI32x4S).unary(i32x4({16777217, -16777219, std::numeric_limits<std::int32_t>::min(), 0})),
            f32x4({16777216.0f, -16777220.0f, -2147483648.0f, 0.0f}));
  // Above 2^31 floats are 256 apart, so 0xffffffff rounds up to 2^32 and 0x80000001 down to 2^31.
  // A signed reading of either would give a negative result.
  EXPECT_EQ(simd_kernel(SimdOp::F32x4ConvertI32x4U).unary(u32x4({0xffffffffu, 0x80000001u, 16777217u, 1u})),
            f32x4({4294967296.0f, 2147483648.0f, 16777216.0f, 1.0f}));
  // Only the two low lanes convert, and exactly.
  EXPECT_EQ(simd_kernel(SimdOp::F64x2ConvertLowI32x4S).unary(i32x4({-1, std::numeric_limits<std::int32_t>::min(), 7, 8})),
            f64x2({-1.0, -2147483648.0}));
  // 0xffffffff must come out as 4294967295 and not -1. The 7 and 8 in the upper lanes would show
  // up if the wrong half were converted.
  EXPECT_EQ(simd_kernel(SimdOp::F64x2ConvertLowI32x4U).unary(u32x4({0xffffffffu, 0x80000000u, 7, 8})),
            f64x2({4294967295.0, 2147483648.0}));
}

TEST(SimdFloat, DemoteAndPromote) {
  // 1e300 lies far beyond the f32 range, so demotion overflows to infinity rather than stopping at
  // the largest finite float.
  const V128 demoted = simd_kernel(SimdOp::F32x4DemoteF64x2Zero).unary(f64x2({1e300, f64_from_bits(canonical_nan64)}));
  EXPECT_EQ(lane<float>(demoted, 0), inf);
  // The sign is masked off because the default kernels may return a canonical NaN of either sign.
  EXPECT_EQ(lane<std::uint32_t>(demoted, 1) & 0x7fffffffu, canonical_nan32);
  // Reading the result as 64-bit lanes covers f32 lanes 2 and 3 with one comparison.
  EXPECT_EQ(lane<std::uint64_t>(demoted, 1), 0u) << "lanes 2 and 3 must be zero";
  // Rounding to nearest even at the f32 precision boundary.
  const V128 rounded = simd_kernel(SimdOp::F32x4DemoteF64x2Zero).unary(f64x2({1.0 + 0x1p-24, 1.0 + 0x1p-24 + 0x1p-40}));
  // 1 + 2^-24 is exactly halfway between 1 and the next float, 1 + 2^-23, and the tie goes to the
  // even 1.0. The extra 2^-40 in the other lane is past halfway, so that one rounds up.
  EXPECT_EQ(lane<float>(rounded, 0), 1.0f);
  EXPECT_EQ(lane<float>(rounded, 1), 1.0f + 0x1p-23f);

  const V128 promoted = simd_kernel(SimdOp::F64x2PromoteLowF32x4).unary(f32x4({0.1f, -0.0f, 9.0f, 9.0f}));
  // The expected value is the widened float, not the double 0.1: promotion is exact and keeps the
  // rounding error 0.1f already had.
  EXPECT_EQ(promoted, f64x2({static_cast<double>(0.1f), -0.0}));
  EXPECT_TRUE(std::signbit(lane<double>(promoted, 1)));
}

// Passing true as the second argument of simd_kernel picks kernels whose computed NaNs have one
// fixed pattern, so this test can compare whole vectors where the table tests above check NaNs by
// kind.
TEST(SimdFloat, CanonicalNanKernelsMakeEveryProducedNanPositiveCanonical) {
  const float snan = f32_from_bits(signalling_nan32);
  // Differs from the canonical pattern only in its sign, so a kernel that passed its operand's NaN
  // through would be caught in lane 1.
  const float negative_nan = f32_from_bits(0xffc00000u);
  const V128 a = f32x4({snan, negative_nan, -1.0f, 2.0f});
  const V128 b = f32x4({1.0f, 1.0f, 0.0f, 0.5f});
  struct Row {
    SimdOp op;
    V128 expected;
  };
  const V128 nan4 = splat_of<std::uint32_t>(canonical_nan32);
  // Lanes 0 and 1 feed in NaNs that must be replaced. Lanes 2 and 3 start from ordinary numbers
  // and show that real results are left alone, as in 2.0 + 0.5 = 2.5; only sqrt turns the -1 in
  // lane 2 into a NaN.
  const Row rows[] = {
      {SimdOp::F32x4Add, u32x4({canonical_nan32, canonical_nan32, std::bit_cast<std::uint32_t>(-1.0f), std::bit_cast<std::uint32_t>(2.5f)})},
      {SimdOp::F32x4Min, u32x4({canonical_nan32, canonical_nan32, std::bit_cast<std::uint32_t>(-1.0f), std::bit_cast<std::uint32_t>(0.5f)})},
      // The host makes sqrt(-1) a negative NaN; the canonical one is positive.
      {SimdOp::F32x4Sqrt, u32x4({canonical_nan32, canonical_nan32, canonical_nan32, std::bit_cast<std::uint32_t>(std::sqrt(2.0f))})},
      {SimdOp::F32x4Nearest, u32x4({canonical_nan32, canonical_nan32, std::bit_cast<std::uint32_t>(-1.0f), std::bit_cast<std::uint32_t>(2.0f)})},
  };
  for (const Row& r : rows) {
    const SimdKernel& k = simd_kernel(r.op, true);
    const V128 result = k.kind == SimdKernelKind::Unary ? k.unary(a) : k.binary(a, b);
    EXPECT_EQ(result, r.expected) << simd_op_info(r.op).name;
  }
  // 0/0 in f64 lanes, and the demotion of a negative NaN.
  EXPECT_EQ(simd_kernel(SimdOp::F64x2Div, true).binary(f64x2({0.0, 1.0}), f64x2({0.0, 4.0})),
            u64x2({canonical_nan64, std::bit_cast<std::uint64_t>(0.25)}));
  // The input NaN has both its sign and a payload bit set, and neither may survive. The other
  // lanes must stay zero, so the NaN replacement may not spill into them.
  EXPECT_EQ(simd_kernel(SimdOp::F32x4DemoteF64x2Zero, true).unary(u64x2({0xfff8000000000001ull, 0})),
            u32x4({canonical_nan32, 0, 0, 0}));
  // Bit moves keep their NaN exactly, canonical table or not.
  EXPECT_EQ(simd_kernel(SimdOp::F32x4Neg, true).unary(nan4), splat_of<std::uint32_t>(0xffc00000u));
  // In lanes 0 and 1 the comparison with a NaN is false, so a's bits are returned untouched. Lane
  // 2 keeps a's -1, and lane 3 takes b's 0.5 because it is smaller than 2.
  EXPECT_EQ(simd_kernel(SimdOp::F32x4Pmin, true).binary(a, b), u32x4({signalling_nan32, 0xffc00000u,
                                                                      std::bit_cast<std::uint32_t>(-1.0f),
                                                                      std::bit_cast<std::uint32_t>(0.5f)}));
}

}  // namespace
}  // namespace wasm
