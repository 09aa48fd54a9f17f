// Integer-lane SIMD kernels, called through the kernel table as the
// interpreter calls them. The rows are the places integer code goes wrong:
// wrap-around, saturation bounds, signed versus unsigned readings of the
// same bits, shift counts at and past the lane width, and width changes
// whose intermediate products overflow a promoted int.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "simd_test_support.hpp"

namespace wasm {
namespace {

using namespace simd_test;

// The minimum of a two's complement type has no positive counterpart: negating -128 gives 128,
// which does not fit in 8 bits. That is why these constants mark the wrapping and saturating edges
// in the tables below.
constexpr std::int8_t i8_min = std::numeric_limits<std::int8_t>::min();
constexpr std::int16_t i16_min = std::numeric_limits<std::int16_t>::min();
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// One call and its whole expected vector. Since all lanes are compared together, lanes a row does
// not care about still need a correct expected value, which is mostly 0.
struct Case {
  SimdOp op;
  V128 a;
  V128 b;  // ignored by unary operations
  V128 expected;
};

// Dispatches on the kind stored with the kernel. Any other kind records a test failure and returns
// a zero vector, so a misplaced row is reported and the remaining rows still run. ADD_FAILURE can
// be used here because, unlike the fatal gtest macros, it does not need a function returning void.
V128 run(const Case& c) {
  const SimdKernel& k = simd_kernel(c.op);
  switch (k.kind) {
    case SimdKernelKind::Unary: return k.unary(c.a);
    case SimdKernelKind::Binary: return k.binary(c.a, c.b);
    default: ADD_FAILURE() << simd_op_info(c.op).name << " is neither unary nor binary"; return V128{};
  }
}

// Serves as the unused second operand of unary rows and, in the comparison test, as the mask with
// every lane false.
const V128 zero = splat_of<std::uint8_t>(0);

// Wrapping results are the true result modulo the lane size: 200 + 100 = 300 leaves 300 - 256 =
// 44, and 0xffff * 0xffff = 0xfffe0001 leaves 1. That last product is larger than a 32-bit int can
// hold, so a kernel that multiplies promoted signed ints would overflow. The rounding average
// needs a wider sum too: (255 + 255 + 1) / 2 = 255 takes nine bits on the way.
TEST(SimdInteger, ArithmeticCases) {
  // The Q15 row computes (a * b + 16384) >> 15 and then saturates. 16384 * 16384 gives 8192, with
  // the half bit dropped; 1 * 16384 gives 32768 >> 15 = 1; -1 * 16384 gives exactly 0. -32768 *
  // -32768 would be 32768 and is clamped to 32767. -32768 * 32767 gives -32767, which is in range.
  const Case cases[] = {
      // Wrapping.
      {SimdOp::I8x16Add, splat_of<std::uint8_t>(200), splat_of<std::uint8_t>(100), splat_of<std::uint8_t>(44)},
      {SimdOp::I16x8Sub, splat_of<std::uint16_t>(0), splat_of<std::uint16_t>(1), splat_of<std::uint16_t>(0xffff)},
      {SimdOp::I16x8Mul, splat_of<std::uint16_t>(0xffff), splat_of<std::uint16_t>(0xffff), splat_of<std::uint16_t>(1)},
      {SimdOp::I32x4Mul, splat_of<std::int32_t>(i32_max), splat_of<std::int32_t>(2), splat_of<std::int32_t>(-2)},
      {SimdOp::I64x2Mul, i64x2({i64_min, 3}), i64x2({-1, -3}), i64x2({i64_min, -9})},
      {SimdOp::I64x2Add, i64x2({-1, 5}), i64x2({1, i64_min}), i64x2({0, i64_min + 5})},
      // abs and neg of the most negative value wrap to itself.
      {SimdOp::I8x16Abs, i8x16({i8_min, -1, 1, 0, -127, 127, i8_min, -5, 0, 0, 0, 0, 0, 0, 0, 0}), zero,
       i8x16({i8_min, 1, 1, 0, 127, 127, i8_min, 5, 0, 0, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I16x8Neg, i16x8({i16_min, 1, -1, 0, 0, 0, 0, 0}), zero, i16x8({i16_min, -1, 1, 0, 0, 0, 0, 0})},
      {SimdOp::I32x4Abs, i32x4({i32_min, -7, 7, 0}), zero, i32x4({i32_min, 7, 7, 0})},
      {SimdOp::I64x2Abs, i64x2({i64_min, -2}), zero, i64x2({i64_min, 2})},
      {SimdOp::I64x2Neg, i64x2({i64_min, 2}), zero, i64x2({i64_min, -2})},
      // Saturation at both ends, signed and unsigned.
      {SimdOp::I8x16AddSatS, i8x16({127, -128, 100, -100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       i8x16({1, -1, 27, -28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       i8x16({127, -128, 127, -128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I8x16AddSatU, splat_of<std::uint8_t>(255), splat_of<std::uint8_t>(1), splat_of<std::uint8_t>(255)},
      {SimdOp::I8x16SubSatS, i8x16({-128, 127, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       i8x16({1, -1, 127, -128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       i8x16({-128, 127, -128, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I8x16SubSatU, splat_of<std::uint8_t>(0), splat_of<std::uint8_t>(1), splat_of<std::uint8_t>(0)},
      {SimdOp::I16x8AddSatS, i16x8({32767, i16_min, 1, 0, 0, 0, 0, 0}), i16x8({1, -1, 1, 0, 0, 0, 0, 0}),
       i16x8({32767, i16_min, 2, 0, 0, 0, 0, 0})},
      {SimdOp::I16x8AddSatU, splat_of<std::uint16_t>(65535), splat_of<std::uint16_t>(65535),
       splat_of<std::uint16_t>(65535)},
      {SimdOp::I16x8SubSatS, i16x8({i16_min, 32767, 0, 0, 0, 0, 0, 0}), i16x8({32767, i16_min, 0, 0, 0, 0, 0, 0}),
       i16x8({i16_min, 32767, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I16x8SubSatU, splat_of<std::uint16_t>(5), splat_of<std::uint16_t>(65535), splat_of<std::uint16_t>(0)},
      // Same bits, signed and unsigned order.
      {SimdOp::I8x16MinS, splat_of<std::uint8_t>(0x80), splat_of<std::uint8_t>(1), splat_of<std::uint8_t>(0x80)},
      {SimdOp::I8x16MinU, splat_of<std::uint8_t>(0x80), splat_of<std::uint8_t>(1), splat_of<std::uint8_t>(1)},
      {SimdOp::I16x8MaxS, splat_of<std::uint16_t>(0x8000), splat_of<std::uint16_t>(1), splat_of<std::uint16_t>(1)},
      {SimdOp::I16x8MaxU, splat_of<std::uint16_t>(0x8000), splat_of<std::uint16_t>(1),
       splat_of<std::uint16_t>(0x8000)},
      {SimdOp::I32x4MinU, splat_of<std::int32_t>(-1), splat_of<std::int32_t>(3), splat_of<std::int32_t>(3)},
      {SimdOp::I32x4MaxS, splat_of<std::int32_t>(-1), splat_of<std::int32_t>(3), splat_of<std::int32_t>(3)},
      // Rounding average rounds up and cannot overflow.
      {SimdOp::I8x16AvgrU, u8x16({255, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       u8x16({255, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       u8x16({255, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I16x8AvgrU, splat_of<std::uint16_t>(65535), splat_of<std::uint16_t>(65534),
       splat_of<std::uint16_t>(65535)},
      {SimdOp::I8x16Popcnt, u8x16({0xff, 0x55, 0, 0x80, 1, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), zero,
       u8x16({8, 4, 0, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      // Q15: -1 * -1 is the only product out of range; rounding adds half.
      {SimdOp::I16x8Q15mulrSatS, i16x8({i16_min, 16384, 1, -1, i16_min, 0, 0, 0}),
       i16x8({i16_min, 16384, 16384, 16384, 32767, 0, 0, 0}), i16x8({32767, 8192, 1, 0, -32767, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    // A nonfatal check, so one wrong operation does not hide the rows after it.
    EXPECT_EQ(run(c), c.expected) << simd_op_info(c.op).name;
  }
}

// Where an operation uses just one half of its input, most rows put different values in the two
// halves, so that reading the wrong half changes the result. For narrowing, a supplies the low
// result lanes and b the high ones.
TEST(SimdInteger, WidthChangeCases) {
  // Intermediate width is the point of many rows. 65535 * 65535 is 0xfffe0001, beyond a signed
  // 32-bit int but exact in the unsigned result lane. -128 + -128 = -256 fits only after widening
  // to 16 bits. In the dot product 1*3 + 2*4 = 11 and -3*5 + 4*6 = 9, while two products of 2^30
  // add up to 2^31, which wraps to the i32 minimum instead of saturating.
  const Case cases[] = {
      // Narrowing saturates each signed wide lane; a fills the low half.
      {SimdOp::I8x16NarrowI16x8S, i16x8({300, -300, 127, -128, 0, 1, -1, 128}),
       i16x8({-129, 32767, i16_min, 5, 0, 0, 0, 0}),
       i8x16({127, -128, 127, -128, 0, 1, -1, 127, -128, 127, -128, 5, 0, 0, 0, 0})},
      // Unsigned narrowing still reads the input as signed: -1 becomes 0.
      {SimdOp::I8x16NarrowI16x8U, i16x8({300, -1, 255, 256, 0, 1, 128, i16_min}), i16x8({7, 0, 0, 0, 0, 0, 0, -5}),
       u8x16({255, 0, 255, 255, 0, 1, 128, 0, 7, 0, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I16x8NarrowI32x4S, i32x4({70000, -70000, 5, -5}), i32x4({i32_min, i32_max, 32767, -32768}),
       i16x8({32767, i16_min, 5, -5, i16_min, 32767, 32767, i16_min})},
      {SimdOp::I16x8NarrowI32x4U, i32x4({70000, -5, 65535, 65536}), i32x4({0, 1, i32_min, 40000}),
       u16x8({65535, 0, 65535, 65535, 0, 1, 0, 40000})},
      // Extension picks the right half and the right fill.
      {SimdOp::I16x8ExtendHighI8x16S, i8x16({0, 0, 0, 0, 0, 0, 0, 0, -1, 127, i8_min, 3, 0, 0, 0, 0}), zero,
       i16x8({-1, 127, -128, 3, 0, 0, 0, 0})},
      {SimdOp::I16x8ExtendLowI8x16U, i8x16({-1, 127, i8_min, 3, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}), zero,
       i16x8({255, 127, 128, 3, 0, 0, 0, 0})},
      {SimdOp::I32x4ExtendLowI16x8S, i16x8({-2, i16_min, 1, 0, 7, 7, 7, 7}), zero, i32x4({-2, -32768, 1, 0})},
      {SimdOp::I64x2ExtendHighI32x4U, i32x4({1, 2, -1, i32_min}), zero, i64x2({0xffffffffll, 0x80000000ll})},
      {SimdOp::I64x2ExtendHighI32x4S, i32x4({1, 2, -1, i32_min}), zero, i64x2({-1, i32_min})},
      // Extended products: unsigned 16-bit operands exceed a promoted int.
      {SimdOp::I32x4ExtmulLowI16x8U, splat_of<std::uint16_t>(65535), splat_of<std::uint16_t>(65535),
       splat_of<std::uint32_t>(0xfffe0001u)},
      {SimdOp::I32x4ExtmulHighI16x8S, i16x8({0, 0, 0, 0, i16_min, -1, 2, 3}), i16x8({0, 0, 0, 0, i16_min, 5, -2, 3}),
       i32x4({1 << 30, -5, -4, 9})},
      {SimdOp::I16x8ExtmulLowI8x16S, splat_of<std::int8_t>(i8_min), splat_of<std::int8_t>(i8_min),
       splat_of<std::int16_t>(16384)},
      {SimdOp::I16x8ExtmulHighI8x16U, splat_of<std::uint8_t>(255), splat_of<std::uint8_t>(255),
       splat_of<std::uint16_t>(65025)},
      {SimdOp::I64x2ExtmulLowI32x4U, splat_of<std::uint32_t>(0xffffffffu), splat_of<std::uint32_t>(0xffffffffu),
       splat_of<std::uint64_t>(0xfffffffe00000001ull)},
      {SimdOp::I64x2ExtmulHighI32x4S, i32x4({0, 0, i32_min, -3}), i32x4({0, 0, i32_min, 4}),
       i64x2({std::int64_t{1} << 62, -12})},
      // Pairwise sums widen before adding.
      {SimdOp::I16x8ExtaddPairwiseI8x16S, splat_of<std::int8_t>(i8_min), zero, splat_of<std::int16_t>(-256)},
      {SimdOp::I16x8ExtaddPairwiseI8x16U, splat_of<std::uint8_t>(255), zero, splat_of<std::uint16_t>(510)},
      {SimdOp::I32x4ExtaddPairwiseI16x8S, i16x8({i16_min, i16_min, 32767, 32767, -1, 1, 0, 0}), zero,
       i32x4({-65536, 65534, 0, 0})},
      {SimdOp::I32x4ExtaddPairwiseI16x8U, splat_of<std::uint16_t>(65535), zero, splat_of<std::int32_t>(131070)},
      // Dot product: both pairs at -32768 * -32768 wrap to the minimum.
      {SimdOp::I32x4DotI16x8S, i16x8({i16_min, i16_min, 1, 2, -3, 4, 0, 0}),
       i16x8({i16_min, i16_min, 3, 4, 5, 6, 0, 0}), i32x4({i32_min, 11, 9, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c), c.expected) << simd_op_info(c.op).name;
  }
}

// A comparison fills a lane with ones when true and zeros when false, at the width of that lane.
// An expected true is therefore 255 in a u8 lane and -1 in the signed lanes of the other widths.
TEST(SimdInteger, ComparisonsGiveLaneMasks) {
  const V128 t8 = splat_of<std::uint8_t>(0xff);
  const V128 f = zero;
  // Pairs of rows give the same bits to the signed and unsigned forms and expect opposite answers.
  // 0x80 is -128 and below 1 when signed, but 128 and above it when unsigned; i32_min is the
  // smallest signed value, yet as 0x80000000 it exceeds i32_max. The zero lanes that pad Ne and Gt
  // rows hold equal operands, so they must come out false, while for Le and Ge equality must come
  // out true.
  const Case cases[] = {
      {SimdOp::I8x16LtS, splat_of<std::uint8_t>(0x80), splat_of<std::uint8_t>(1), t8},
      {SimdOp::I8x16LtU, splat_of<std::uint8_t>(0x80), splat_of<std::uint8_t>(1), f},
      {SimdOp::I8x16GeU, splat_of<std::uint8_t>(0x80), splat_of<std::uint8_t>(0x80), t8},
      {SimdOp::I8x16Ne, u8x16({1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       u8x16({1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       u8x16({0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I16x8GtS, i16x8({-1, 1, 0, 0, 0, 0, 0, 0}), i16x8({1, -1, 0, 0, 0, 0, 0, 0}),
       i16x8({0, -1, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I16x8GtU, i16x8({-1, 1, 0, 0, 0, 0, 0, 0}), i16x8({1, -1, 0, 0, 0, 0, 0, 0}),
       i16x8({-1, 0, 0, 0, 0, 0, 0, 0})},
      {SimdOp::I32x4LeS, i32x4({i32_min, 0, 5, 6}), i32x4({i32_max, 0, 4, 6}), i32x4({-1, -1, 0, -1})},
      {SimdOp::I32x4LeU, i32x4({i32_min, 0, 5, 6}), i32x4({i32_max, 0, 4, 6}), i32x4({0, -1, 0, -1})},
      {SimdOp::I64x2LtS, i64x2({i64_min, 1}), i64x2({0, 0}), i64x2({-1, 0})},
      {SimdOp::I64x2GeS, i64x2({-1, 1}), i64x2({-1, 2}), i64x2({-1, 0})},
      {SimdOp::I64x2Eq, i64x2({i64_min, 1}), i64x2({i64_min, 2}), i64x2({-1, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c), c.expected) << simd_op_info(c.op).name;
  }
}

TEST(SimdInteger, BitwiseOperations) {
  // Over the two 64-bit halves, a and b cover all four pairings of a bit from each operand, so a
  // wrong logic function changes at least one result.
  const V128 a = u64x2({0xff00ff00ff00ff00ull, 0x0123456789abcdefull});
  const V128 b = u64x2({0x0ff00ff00ff00ff0ull, 0xffffffff00000000ull});
  // Opposite halves are selected in the two lanes. Lane 0 takes its high 32 bits from a and its
  // low 32 from b, giving 0xff00ff00 then 0x0ff00ff0; lane 1 does the reverse. Swapping the
  // operands or inverting the mask would therefore fail.
  const V128 mask = u64x2({0xffffffff00000000ull, 0x00000000ffffffffull});
  EXPECT_EQ(simd_kernel(SimdOp::V128And).binary(a, b), u64x2({0x0f000f000f000f00ull, 0x0123456700000000ull}));
  // The second operand is the one complemented: 0xff00 & ~0x0ff0 is 0xf000. Complementing the
  // first instead would give 0x00f0.
  EXPECT_EQ(simd_kernel(SimdOp::V128AndNot).binary(a, b), u64x2({0xf000f000f000f000ull, 0x0000000089abcdefull}));
  EXPECT_EQ(simd_kernel(SimdOp::V128Or).binary(a, b), u64x2({0xfff0fff0fff0fff0ull, 0xffffffff89abcdefull}));
  EXPECT_EQ(simd_kernel(SimdOp::V128Xor).binary(a, b), u64x2({0xf0f0f0f0f0f0f0f0ull, 0xfedcba9889abcdefull}));
  EXPECT_EQ(simd_kernel(SimdOp::V128Not).unary(a), u64x2({0x00ff00ff00ff00ffull, 0xfedcba9876543210ull}));
  // Bits of the first operand where the mask is set, of the second elsewhere.
  EXPECT_EQ(simd_kernel(SimdOp::V128Bitselect).ternary(a, b, mask),
            u64x2({0xff00ff000ff00ff0ull, 0xffffffff89abcdefull}));
}

// The count is taken modulo the lane width, so 8 leaves an 8-bit lane unchanged instead of
// clearing it. A kernel must reduce the count itself, because in C++ shifting a 32-bit or 64-bit
// value by its width or more is undefined.
TEST(SimdInteger, ShiftCountsWrapAtLaneWidth) {
  // Shifts need their own row type: the second operand is one scalar count applied to every lane,
  // and the kernel is reached through its shift entry.
  struct ShiftCase {
    SimdOp op;
    V128 a;
    std::uint32_t count;
    V128 expected;
  };
  // Traced counts: 9 acts as 1 on 8-bit lanes, and 0x81 << 1 = 0x102 keeps 0x02. 0xffffffff modulo
  // 8 is 7, 17 modulo 16 is 1, and 127 modulo 64 is 63. The ShrS and ShrU rows differ in what is
  // shifted in: 0x80 by 7 gives 0xff with the sign copied and 0x01 with zeros.
  const ShiftCase cases[] = {
      {SimdOp::I8x16Shl, splat_of<std::uint8_t>(0x81), 1, splat_of<std::uint8_t>(0x02)},
      {SimdOp::I8x16Shl, splat_of<std::uint8_t>(0x81), 9, splat_of<std::uint8_t>(0x02)},
      {SimdOp::I8x16Shl, splat_of<std::uint8_t>(0x81), 8, splat_of<std::uint8_t>(0x81)},
      {SimdOp::I8x16ShrS, splat_of<std::uint8_t>(0x80), 7, splat_of<std::uint8_t>(0xff)},
      {SimdOp::I8x16ShrU, splat_of<std::uint8_t>(0x80), 7, splat_of<std::uint8_t>(0x01)},
      {SimdOp::I8x16ShrS, splat_of<std::uint8_t>(0x80), 0xffffffffu, splat_of<std::uint8_t>(0xff)},
      {SimdOp::I16x8ShrS, splat_of<std::int16_t>(-32768), 17, splat_of<std::int16_t>(-16384)},
      {SimdOp::I16x8ShrU, splat_of<std::uint16_t>(0x8000), 15, splat_of<std::uint16_t>(1)},
      {SimdOp::I16x8Shl, splat_of<std::uint16_t>(1), 16, splat_of<std::uint16_t>(1)},
      {SimdOp::I32x4Shl, splat_of<std::uint32_t>(1), 31, splat_of<std::uint32_t>(0x80000000u)},
      {SimdOp::I32x4ShrS, splat_of<std::int32_t>(i32_min), 32, splat_of<std::int32_t>(i32_min)},
      {SimdOp::I32x4ShrS, splat_of<std::int32_t>(i32_min), 31, splat_of<std::int32_t>(-1)},
      {SimdOp::I32x4ShrU, splat_of<std::int32_t>(-1), 33, splat_of<std::int32_t>(i32_max)},
      {SimdOp::I64x2Shl, splat_of<std::uint64_t>(1), 63, splat_of<std::uint64_t>(1ull << 63)},
      {SimdOp::I64x2ShrU, splat_of<std::uint64_t>(1ull << 63), 64, splat_of<std::uint64_t>(1ull << 63)},
      {SimdOp::I64x2ShrU, splat_of<std::uint64_t>(1ull << 63), 65, splat_of<std::uint64_t>(1ull << 62)},
      {SimdOp::I64x2ShrS, splat_of<std::int64_t>(i64_min), 127, splat_of<std::int64_t>(-1)},
  };
  for (const ShiftCase& c : cases) {
    // The count is printed along with the name because several rows use the same operation with
    // different counts.
    EXPECT_EQ(simd_kernel(c.op).shift(c.a, c.count), c.expected) << simd_op_info(c.op).name << " by " << c.count;
  }
}

// These kernels reduce a vector to one 32-bit scalar, so they go through the test entry and the
// results are compared as plain integers. The any-true and all-true forms must give exactly 0 or
// 1, not just some nonzero value.
TEST(SimdInteger, LaneTests) {
  struct TestCase {
    SimdOp op;
    V128 a;
    std::uint32_t expected;
  };
  // Bit i of a bitmask is the top bit of lane i. The i8x16 row has it set in lanes 0, 2 and 15,
  // giving 1 + 4 + 0x8000 = 0x8005, while 0x7f is nonzero but contributes nothing. The i16x8 row
  // sets lanes 0, 3 and 7: 1 + 8 + 0x80 = 0x89. The i32x4 all-true row uses lanes whose set bit
  // lies in different bytes, so looking only at the low byte would fail.
  const TestCase cases[] = {
      {SimdOp::V128AnyTrue, zero, 0},
      {SimdOp::V128AnyTrue, u8x16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1},
      {SimdOp::I8x16AllTrue, splat_of<std::uint8_t>(1), 1},
      {SimdOp::I8x16AllTrue, u8x16({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}), 0},
      // A lane of i16x8 is zero only if both its bytes are.
      {SimdOp::I16x8AllTrue, splat_of<std::uint16_t>(0x0100), 1},
      {SimdOp::I16x8AllTrue, u16x8({1, 1, 1, 0, 1, 1, 1, 1}), 0},
      {SimdOp::I32x4AllTrue, u32x4({0x80000000u, 1, 0x10000u, 0x100u}), 1},
      {SimdOp::I64x2AllTrue, u64x2({1ull << 40, 0}), 0},
      {SimdOp::I8x16Bitmask, u8x16({0x80, 0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}), 0x8005},
      {SimdOp::I16x8Bitmask, u16x8({0x8000, 0x7fff, 0, 0xffff, 0, 0, 0, 0x8000}), 0x89},
      {SimdOp::I32x4Bitmask, i32x4({-1, 0, i32_min, i32_max}), 0x5},
      {SimdOp::I64x2Bitmask, i64x2({1, -1}), 0x2},
  };
  for (const TestCase& c : cases) {
    EXPECT_EQ(simd_kernel(c.op).test(c.a), c.expected) << simd_op_info(c.op).name;
  }
}

}  // namespace
}  // namespace wasm
