// SIMD operations that move bytes rather than compute: loads and stores
// (whole, extending, splatting, zero-filling, single-lane), splats, lane
// extraction and replacement, swizzle and shuffle. Memory pointers arrive
// bounds-checked and possibly unaligned, hence memcpy throughout.
#include "simd_lanes.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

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

template <class T>
T read(const u8* at) {
  T x;
  std::memcpy(&x, at, sizeof(T));
  return x;
}

V128 load(const u8* at) {
  V128 r;
  std::memcpy(r.bytes, at, 16);
  return r;
}

void store(u8* at, V128 v) { std::memcpy(at, v.bytes, 16); }

// Eight bytes read as narrow lanes and widened (sign or zero by Narrow).
template <class Narrow, class Wide>
V128 load_extend(const u8* at) {
  Native<Wide> r{};
  for (unsigned i = 0; i < lane_count<Wide>; ++i) {
    r[i] = static_cast<Wide>(read<Narrow>(at + i * sizeof(Narrow)));
  }
  return vector_of<Wide>(r);
}

template <class T>
V128 splat_value(T x) {
  Native<T> r{};
  r += x;
  return vector_of<T>(r);
}

template <class U>
V128 load_splat(const u8* at) {
  return splat_value<U>(read<U>(at));
}

template <class U>
V128 load_zero(const u8* at) {
  Native<U> r{};
  r[0] = read<U>(at);
  return vector_of<U>(r);
}

// Lane `lane` of v replaced by x, selected rather than stored so the vector
// never goes through memory.
template <class U>
V128 with_lane(V128 v, unsigned lane, U x) {
  assert(lane < lane_count<U> && "lane index not validated");
  const Native<U> mask = lane_mask<U>(lane);
  Native<U> fill{};
  fill += x;
  return vector_of<U>((fill & mask) | (lanes_of<U>(v) & ~mask));
}

template <class U>
V128 load_lane(const u8* at, V128 v, unsigned lane) {
  return with_lane<U>(v, lane, read<U>(at));
}

template <class U>
void store_lane(u8* at, V128 v, unsigned lane) {
  assert(lane < lane_count<U> && "lane index not validated");
  const U x = lanes_of<U>(v)[lane % lane_count<U>];
  std::memcpy(at, &x, sizeof(U));
}

// Splat takes the scalar's low bits; i8 and i16 splats truncate an i32.
template <class U>
V128 splat(u64 scalar) {
  return splat_value<U>(static_cast<U>(scalar));
}

// Lane as a scalar: the signed forms sign-extend into the i32, whose bits
// then sit zero-extended in the uint64_t.
template <class T>
u64 extract_lane(V128 v, unsigned lane) {
  assert(lane < lane_count<T> && "lane index not validated");
  const T x = lanes_of<T>(v)[lane % lane_count<T>];
  if constexpr (sizeof(T) < 4) {
    return static_cast<u32>(static_cast<i32>(x));
  } else {
    return static_cast<u64>(x);
  }
}

template <class U>
V128 replace_lane(V128 v, u64 scalar, unsigned lane) {
  return with_lane<U>(v, lane, static_cast<U>(scalar));
}

// Byte permutes gather their result in two 64-bit registers: sixteen byte
// stores read back as two 8-byte halves would stall the CPU's store
// forwarding on every call.
template <class Pick>
V128 gather_bytes(Pick pick) {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  for (unsigned i = 0; i < 8; ++i) {
    lo |= std::uint64_t{pick(i)} << (8 * i);
    hi |= std::uint64_t{pick(8 + i)} << (8 * i);
  }
  V128 r;
  std::memcpy(r.bytes, &lo, 8);
  std::memcpy(r.bytes + 8, &hi, 8);
  return r;
}

// r[i] = a[s[i]], or 0 where the selector is 16 or more.
V128 swizzle(V128 a, V128 s) {
  return gather_bytes([&](unsigned i) {
    const u8 k = s.bytes[i];
    return k < 16 ? a.bytes[k] : u8{0};
  });
}

// Lane indices 0-15 select from a, 16-31 from b (validated below 32).
V128 shuffle(V128 a, V128 b, const V128& lanes) {
  return gather_bytes([&](unsigned i) {
    const u8 k = lanes.bytes[i] & 31;
    return k < 16 ? a.bytes[k] : b.bytes[k - 16];
  });
}

}  // namespace

SimdKernel memory_kernel(SimdOp op) {
  switch (op) {
    case SimdOp::V128Load: return make_load(&load);
    case SimdOp::V128Load8x8S: return make_load(&load_extend<i8, i16>);
    case SimdOp::V128Load8x8U: return make_load(&load_extend<u8, u16>);
    case SimdOp::V128Load16x4S: return make_load(&load_extend<i16, i32>);
    case SimdOp::V128Load16x4U: return make_load(&load_extend<u16, u32>);
    case SimdOp::V128Load32x2S: return make_load(&load_extend<i32, i64>);
    case SimdOp::V128Load32x2U: return make_load(&load_extend<u32, u64>);
    case SimdOp::V128Load8Splat: return make_load(&load_splat<u8>);
    case SimdOp::V128Load16Splat: return make_load(&load_splat<u16>);
    case SimdOp::V128Load32Splat: return make_load(&load_splat<u32>);
    case SimdOp::V128Load64Splat: return make_load(&load_splat<u64>);
    case SimdOp::V128Store: return make_store(&store);
    case SimdOp::V128Load32Zero: return make_load(&load_zero<u32>);
    case SimdOp::V128Load64Zero: return make_load(&load_zero<u64>);
    case SimdOp::V128Load8Lane: return make_load_lane(&load_lane<u8>);
    case SimdOp::V128Load16Lane: return make_load_lane(&load_lane<u16>);
    case SimdOp::V128Load32Lane: return make_load_lane(&load_lane<u32>);
    case SimdOp::V128Load64Lane: return make_load_lane(&load_lane<u64>);
    case SimdOp::V128Store8Lane: return make_store_lane(&store_lane<u8>);
    case SimdOp::V128Store16Lane: return make_store_lane(&store_lane<u16>);
    case SimdOp::V128Store32Lane: return make_store_lane(&store_lane<u32>);
    case SimdOp::V128Store64Lane: return make_store_lane(&store_lane<u64>);

    case SimdOp::I8x16Shuffle: return make_shuffle(&shuffle);
    case SimdOp::I8x16Swizzle: return make_binary(&swizzle);
    case SimdOp::I8x16Splat: return make_splat(&splat<u8>);
    case SimdOp::I16x8Splat: return make_splat(&splat<u16>);
    case SimdOp::I32x4Splat: return make_splat(&splat<u32>);
    case SimdOp::I64x2Splat: return make_splat(&splat<u64>);
    case SimdOp::F32x4Splat: return make_splat(&splat<u32>);
    case SimdOp::F64x2Splat: return make_splat(&splat<u64>);

    case SimdOp::I8x16ExtractLaneS: return make_extract_lane(&extract_lane<i8>);
    case SimdOp::I8x16ExtractLaneU: return make_extract_lane(&extract_lane<u8>);
    case SimdOp::I8x16ReplaceLane: return make_replace_lane(&replace_lane<u8>);
    case SimdOp::I16x8ExtractLaneS: return make_extract_lane(&extract_lane<i16>);
    case SimdOp::I16x8ExtractLaneU: return make_extract_lane(&extract_lane<u16>);
    case SimdOp::I16x8ReplaceLane: return make_replace_lane(&replace_lane<u16>);
    case SimdOp::I32x4ExtractLane: return make_extract_lane(&extract_lane<u32>);
    case SimdOp::I32x4ReplaceLane: return make_replace_lane(&replace_lane<u32>);
    case SimdOp::I64x2ExtractLane: return make_extract_lane(&extract_lane<u64>);
    case SimdOp::I64x2ReplaceLane: return make_replace_lane(&replace_lane<u64>);
    case SimdOp::F32x4ExtractLane: return make_extract_lane(&extract_lane<u32>);
    case SimdOp::F32x4ReplaceLane: return make_replace_lane(&replace_lane<u32>);
    case SimdOp::F64x2ExtractLane: return make_extract_lane(&extract_lane<u64>);
    case SimdOp::F64x2ReplaceLane: return make_replace_lane(&replace_lane<u64>);

    default: return not_in_area();
  }
}

}  // namespace wasm::simd
