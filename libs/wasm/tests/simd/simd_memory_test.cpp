// Byte-moving SIMD kernels: loads and stores from unaligned addresses, the
// extending, splatting, zero-filling and single-lane forms (which must touch
// exactly their bytes), lane extraction and replacement, swizzle, shuffle.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "simd_test_support.hpp"

namespace wasm {
namespace {

using namespace simd_test;

// 40 bytes 0x80, 0x81, ... so sign and position are both visible; kernels
// read at odd offsets to prove they do not rely on alignment.
struct Memory {
  // Aligning the array to 16 makes the odd offsets used by the tests certain to be misaligned.
  // Forty bytes leave room after every access, so a write that runs a little too far lands in the
  // array and can be seen.
  alignas(16) std::array<std::uint8_t, 40> bytes;
  // Values run from 0x80 to 0xa7, so every byte is distinct and has its top bit set.
  Memory() {
    for (unsigned i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(0x80 + i);
    }
  }
};

TEST(SimdMemory, LoadForms) {
  const Memory m;
  // Starting one byte in means the 0x80 at index 0 must not appear in any result.
  const std::uint8_t* at = m.bytes.data() + 1;
  struct Row {
    SimdOp op;
    V128 expected;
  };
  // Multi-byte lanes are little-endian: 0x81 followed by 0x82 reads as 0x8281. The casts to the
  // narrow signed type make the expected value negative before it widens, as sign extension does;
  // the byte 0x81 is -127 for the S form and 129 for the U form.
  const Row rows[] = {
      {SimdOp::V128Load, u8x16({0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e,
                                0x8f, 0x90})},
      {SimdOp::V128Load8x8S, i16x8({-127, -126, -125, -124, -123, -122, -121, -120})},
      {SimdOp::V128Load8x8U, u16x8({0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88})},
      {SimdOp::V128Load16x4S, i32x4({static_cast<std::int16_t>(0x8281), static_cast<std::int16_t>(0x8483),
                                     static_cast<std::int16_t>(0x8685), static_cast<std::int16_t>(0x8887)})},
      {SimdOp::V128Load16x4U, u32x4({0x8281, 0x8483, 0x8685, 0x8887})},
      {SimdOp::V128Load32x2S, i64x2({static_cast<std::int32_t>(0x84838281u), static_cast<std::int32_t>(0x88878685u)})},
      {SimdOp::V128Load32x2U, u64x2({0x84838281u, 0x88878685u})},
      {SimdOp::V128Load8Splat, splat_of<std::uint8_t>(0x81)},
      {SimdOp::V128Load16Splat, splat_of<std::uint16_t>(0x8281)},
      {SimdOp::V128Load32Splat, splat_of<std::uint32_t>(0x84838281u)},
      {SimdOp::V128Load64Splat, splat_of<std::uint64_t>(0x8887868584838281ull)},
      {SimdOp::V128Load32Zero, u32x4({0x84838281u, 0, 0, 0})},
      {SimdOp::V128Load64Zero, u64x2({0x8887868584838281ull, 0})},
  };
  for (const Row& r : rows) {
    const SimdKernel& k = simd_kernel(r.op);
    // A fatal check, so the test ends here instead of calling the load entry of a kernel of
    // another kind.
    ASSERT_EQ(k.kind, SimdKernelKind::Load);
    EXPECT_EQ(k.load(at), r.expected) << simd_op_info(r.op).name;
  }
}

// The bytes on either side of the target, 2 and 19, must keep their initial 0x80 + i, which shows
// the store neither starts early nor runs long.
TEST(SimdMemory, StoreWritesSixteenBytesOnly) {
  Memory m;
  const V128 v = splat_of<std::uint8_t>(0x11);
  simd_kernel(SimdOp::V128Store).store(m.bytes.data() + 3, v);
  EXPECT_EQ(m.bytes[2], 0x82);
  for (unsigned i = 3; i < 19; ++i) {
    EXPECT_EQ(m.bytes[i], 0x11) << i;
  }
  EXPECT_EQ(m.bytes[19], 0x93);
}

TEST(SimdMemory, LaneLoadsAndStoresTouchOneLane) {
  // Byte i holds i, all below 0x80, so bytes from the vector cannot be mistaken for bytes from
  // memory.
  const V128 base = u8x16({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  // The lane width is given in bytes, so a lane starts at byte lane * bytes of the vector.
  struct Row {
    SimdOp load;
    SimdOp store;
    unsigned lane;
    unsigned bytes;
  };
  const Row rows[] = {
      {SimdOp::V128Load8Lane, SimdOp::V128Store8Lane, 15, 1},
      {SimdOp::V128Load16Lane, SimdOp::V128Store16Lane, 3, 2},
      {SimdOp::V128Load32Lane, SimdOp::V128Store32Lane, 1, 4},
      {SimdOp::V128Load64Lane, SimdOp::V128Store64Lane, 1, 8},
  };
  for (const Row& r : rows) {
    const char* name = simd_op_info(r.load).name;
    // Rebuilt for each row because the store half of the loop changes it.
    Memory m;
    const V128 loaded = simd_kernel(r.load).load_lane(m.bytes.data() + 5, base, r.lane);
    for (unsigned i = 0; i < 16; ++i) {
      // For the 16-bit row, lane 3 covers bytes 6 and 7, which must become 0x85 and 0x86 from
      // memory offset 5; the other fourteen keep base's values.
      const bool in_lane = i >= r.lane * r.bytes && i < (r.lane + 1) * r.bytes;
      const std::uint8_t want = in_lane ? static_cast<std::uint8_t>(0x85 + i - r.lane * r.bytes) : i;
      EXPECT_EQ(loaded.bytes[i], want) << name << " byte " << i;
    }

    simd_kernel(r.store).store_lane(m.bytes.data() + 7, base, r.lane);
    for (unsigned i = 0; i < m.bytes.size(); ++i) {
      const bool written = i >= 7 && i < 7 + r.bytes;
      // For the 32-bit row, lane 1 is bytes 4 to 7 of base, and they must land at memory 7 to 10.
      // The loop covers the whole array, so a stray write anywhere in it is caught.
      const std::uint8_t want = written ? static_cast<std::uint8_t>(r.lane * r.bytes + i - 7) : 0x80 + i;
      EXPECT_EQ(m.bytes[i], want) << simd_op_info(r.store).name << " byte " << i;
    }
  }
}

// Bits above the lane width are dropped without saturating: 0x1ff fills 8-bit lanes with 0xff, and
// 0x12345 fills 16-bit lanes with 0x2345.
TEST(SimdMemory, SplatTakesTheLowBitsOfTheScalar) {
  EXPECT_EQ(simd_kernel(SimdOp::I8x16Splat).splat(0x1ff), splat_of<std::uint8_t>(0xff));
  EXPECT_EQ(simd_kernel(SimdOp::I16x8Splat).splat(0x12345), splat_of<std::uint16_t>(0x2345));
  EXPECT_EQ(simd_kernel(SimdOp::I32x4Splat).splat(0xdeadbeef), splat_of<std::uint32_t>(0xdeadbeef));
  EXPECT_EQ(simd_kernel(SimdOp::I64x2Splat).splat(0x8000000000000001ull), splat_of<std::uint64_t>(0x8000000000000001ull));
  // Float splats carry bits, so a signalling NaN keeps its payload.
  EXPECT_EQ(simd_kernel(SimdOp::F32x4Splat).splat(0x7fa00001u), splat_of<std::uint32_t>(0x7fa00001u));
  EXPECT_EQ(simd_kernel(SimdOp::F64x2Splat).splat(0x7ff4000000000001ull), splat_of<std::uint64_t>(0x7ff4000000000001ull));
}

TEST(SimdMemory, ExtractLaneExtendsIntoTheScalar) {
  const V128 v = u8x16({0, 0xff, 0, 0x80, 0x7f, 0, 0, 0, 0x01, 0x00, 0x00, 0x80, 0xa0, 0xff, 0x7f, 0x7f});
  struct Row {
    SimdOp op;
    unsigned lane;
    std::uint64_t expected;  // i32 results sit zero-extended in 64 bits
  };
  // Signed extraction extends to 32 bits and stops there: byte 0xff gives 0xffffffff with the
  // upper half of the 64-bit result zero. Bytes 2 and 3 form 0x8000, which becomes 0xffff8000
  // signed and stays 0x8000 unsigned. Float lanes come out as raw bits.
  const Row rows[] = {
      {SimdOp::I8x16ExtractLaneS, 1, 0xffffffffu},
      {SimdOp::I8x16ExtractLaneU, 1, 0xff},
      {SimdOp::I8x16ExtractLaneS, 4, 0x7f},
      {SimdOp::I16x8ExtractLaneS, 1, 0xffff8000u},
      {SimdOp::I16x8ExtractLaneU, 1, 0x8000},
      {SimdOp::I16x8ExtractLaneS, 0, 0xffffff00u},
      {SimdOp::I32x4ExtractLane, 2, 0x80000001u},
      {SimdOp::I64x2ExtractLane, 1, 0x7f7fffa080000001ull},
      {SimdOp::F32x4ExtractLane, 3, 0x7f7fffa0u},
      {SimdOp::F64x2ExtractLane, 0, 0x0000007f8000ff00ull},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(simd_kernel(r.op).extract_lane(v, r.lane), r.expected) << simd_op_info(r.op).name << " " << r.lane;
  }
}

TEST(SimdMemory, ReplaceLaneWritesOnlyThatLane) {
  const V128 v = splat_of<std::uint8_t>(0xaa);
  // Only the low bits of the scalar are used: 0x1234 writes 0x34 to the last byte, and in the next
  // check 0xffff0001 writes 0x0001.
  EXPECT_EQ(simd_kernel(SimdOp::I8x16ReplaceLane).replace_lane(v, 0x1234, 15),
            u8x16({0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0x34}));
  EXPECT_EQ(simd_kernel(SimdOp::I16x8ReplaceLane).replace_lane(v, 0xffff0001u, 0),
            u16x8({0x0001, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa}));
  EXPECT_EQ(simd_kernel(SimdOp::I32x4ReplaceLane).replace_lane(v, 7, 2), u32x4({0xaaaaaaaau, 0xaaaaaaaau, 7, 0xaaaaaaaau}));
  EXPECT_EQ(simd_kernel(SimdOp::F32x4ReplaceLane).replace_lane(v, 0x7fa00001u, 1),
            u32x4({0xaaaaaaaau, 0x7fa00001u, 0xaaaaaaaau, 0xaaaaaaaau}));
  EXPECT_EQ(simd_kernel(SimdOp::I64x2ReplaceLane).replace_lane(v, 1, 1), u64x2({0xaaaaaaaaaaaaaaaaull, 1}));
  EXPECT_EQ(simd_kernel(SimdOp::F64x2ReplaceLane).replace_lane(v, 0x7ff4000000000001ull, 0),
            u64x2({0x7ff4000000000001ull, 0xaaaaaaaaaaaaaaaaull}));
}

TEST(SimdMemory, SwizzleZeroesOutOfRangeSelectors) {
  const V128 a = u8x16({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25});
  // Selectors from 16 up give zero and are not reduced modulo 16: 17 would otherwise pick a[1] =
  // 11, and 0x80 would pick a[0] = 10.
  const V128 s = u8x16({15, 0, 16, 255, 0x80, 1, 17, 14, 2, 2, 2, 2, 31, 32, 3, 0x7f});
  EXPECT_EQ(simd_kernel(SimdOp::I8x16Swizzle).binary(a, s),
            u8x16({25, 10, 0, 0, 0, 11, 0, 24, 12, 12, 12, 12, 0, 0, 13, 0}));
}

TEST(SimdMemory, ShuffleSelectsFromBothOperands) {
  const V128 a = u8x16({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const V128 b = u8x16({100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115});
  // Selectors 0 to 15 index a and 16 to 31 index b after subtracting 16, so 31 picks b[15] = 115
  // and 16 picks b[0] = 100.
  const V128 lanes = u8x16({31, 0, 16, 15, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22});
  EXPECT_EQ(simd_kernel(SimdOp::I8x16Shuffle).shuffle(a, b, lanes),
            u8x16({115, 0, 100, 15, 1, 101, 2, 102, 3, 103, 4, 104, 5, 105, 6, 106}));
}

}  // namespace
}  // namespace wasm
