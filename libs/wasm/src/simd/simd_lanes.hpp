// Lane access and lane-wise kernel templates shared by the SIMD operation
// files. Lanes are read and written with memcpy, which compiles to plain
// vector moves and keeps every access free of aliasing and alignment faults.
#pragma once

#include "simd.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace wasm::simd {

static_assert(std::endian::native == std::endian::little,
              "v128 lanes are stored in host order, which must be little-endian");

template <class T>
inline constexpr unsigned lane_count = 16 / sizeof(T);

// The unsigned integer of a lane's width: the mask type of comparisons and
// the type integer arithmetic wraps in.
template <class T>
using UnsignedOf = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
inline T get(const V128& v, unsigned i) {
  T x;
  std::memcpy(&x, v.bytes + i * sizeof(T), sizeof(T));
  return x;
}

template <class T>
inline void set(V128& v, unsigned i, T x) {
  std::memcpy(v.bytes + i * sizeof(T), &x, sizeof(T));
}

// r[i] = f(a[i]); the result is converted back to the lane type, so integer
// lanes wrap.
template <class T, auto f>
V128 unary_lanes(V128 a) {
  V128 r;
  for (unsigned i = 0; i < lane_count<T>; ++i) {
    set<T>(r, i, static_cast<T>(f(get<T>(a, i))));
  }
  return r;
}

// r[i] = f(a[i], b[i]).
template <class T, auto f>
V128 binary_lanes(V128 a, V128 b) {
  V128 r;
  for (unsigned i = 0; i < lane_count<T>; ++i) {
    set<T>(r, i, static_cast<T>(f(get<T>(a, i), get<T>(b, i))));
  }
  return r;
}

// r[i] = all ones when f(a[i], b[i]) holds, else zero.
template <class T, auto f>
V128 compare_lanes(V128 a, V128 b) {
  using Mask = UnsignedOf<T>;
  V128 r;
  for (unsigned i = 0; i < lane_count<T>; ++i) {
    set<Mask>(r, i, f(get<T>(a, i), get<T>(b, i)) ? static_cast<Mask>(~Mask{0}) : Mask{0});
  }
  return r;
}

// Scalars cross the kernel interface as raw bits, i32 and f32 in the low
// half of a uint64_t.
template <class T>
inline T from_scalar(std::uint64_t bits) {
  using U = UnsignedOf<T>;
  return std::bit_cast<T>(static_cast<U>(bits));
}

template <class T>
inline std::uint64_t to_scalar(T x) {
  return static_cast<std::uint64_t>(std::bit_cast<UnsignedOf<T>>(x));
}

// Each area file contributes the kernels of its instructions; for an
// instruction of another area it returns a kernel whose kind is Const.
SimdKernel integer_kernel(SimdOp op);
SimdKernel float_kernel(SimdOp op);
SimdKernel memory_kernel(SimdOp op);

// Builders that keep the kernel rows in the area files one line each.
inline SimdKernel make_unary(SimdUnaryFn f) {
  SimdKernel k{SimdKernelKind::Unary, {}};
  k.unary = f;
  return k;
}
inline SimdKernel make_binary(SimdBinaryFn f) {
  SimdKernel k{SimdKernelKind::Binary, {}};
  k.binary = f;
  return k;
}
inline SimdKernel make_ternary(SimdTernaryFn f) {
  SimdKernel k{SimdKernelKind::Ternary, {}};
  k.ternary = f;
  return k;
}
inline SimdKernel make_shift(SimdShiftFn f) {
  SimdKernel k{SimdKernelKind::Shift, {}};
  k.shift = f;
  return k;
}
inline SimdKernel make_test(SimdTestFn f) {
  SimdKernel k{SimdKernelKind::Test, {}};
  k.test = f;
  return k;
}
inline SimdKernel make_load(SimdLoadFn f) {
  SimdKernel k{SimdKernelKind::Load, {}};
  k.load = f;
  return k;
}
inline SimdKernel make_load_lane(SimdLoadLaneFn f) {
  SimdKernel k{SimdKernelKind::LoadLane, {}};
  k.load_lane = f;
  return k;
}
inline SimdKernel make_store(SimdStoreFn f) {
  SimdKernel k{SimdKernelKind::Store, {}};
  k.store = f;
  return k;
}
inline SimdKernel make_store_lane(SimdStoreLaneFn f) {
  SimdKernel k{SimdKernelKind::StoreLane, {}};
  k.store_lane = f;
  return k;
}
inline SimdKernel make_shuffle(SimdShuffleFn f) {
  SimdKernel k{SimdKernelKind::Shuffle, {}};
  k.shuffle = f;
  return k;
}
inline SimdKernel make_splat(SimdSplatFn f) {
  SimdKernel k{SimdKernelKind::Splat, {}};
  k.splat = f;
  return k;
}
inline SimdKernel make_extract_lane(SimdExtractLaneFn f) {
  SimdKernel k{SimdKernelKind::ExtractLane, {}};
  k.extract_lane = f;
  return k;
}
inline SimdKernel make_replace_lane(SimdReplaceLaneFn f) {
  SimdKernel k{SimdKernelKind::ReplaceLane, {}};
  k.replace_lane = f;
  return k;
}
inline SimdKernel not_in_area() { return SimdKernel{SimdKernelKind::Const, {}}; }

}  // namespace wasm::simd
