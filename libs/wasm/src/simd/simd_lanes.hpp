// Lane access and lane-wise kernel templates shared by the SIMD operation
// files. Kernels work on the compiler's native vectors, so lane-wise loops
// become single vector instructions where the hardware has them.
#pragma once

#include "simd.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// The compiler's native 16-byte vector of a lane type; lanes are indexed
// with [], and arithmetic on whole vectors is lane-wise.
template <class T>
struct NativeOf;
template <>
struct NativeOf<std::int8_t> {
  typedef std::int8_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<std::uint8_t> {
  typedef std::uint8_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<std::int16_t> {
  typedef std::int16_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<std::uint16_t> {
  typedef std::uint16_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<std::int32_t> {
  typedef std::int32_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<std::uint32_t> {
  typedef std::uint32_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<std::int64_t> {
  typedef std::int64_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<std::uint64_t> {
  typedef std::uint64_t type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<float> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct NativeOf<double> {
  typedef double type __attribute__((vector_size(16)));
};
template <class T>
using Native = typename NativeOf<T>::type;

// The lanes of a kernel argument. A V128 argument arrives in two general
// registers; left alone, the compiler spills both halves and reloads them
// as one 16-byte value, which the CPU cannot forward from the two 8-byte
// stores and which then costs more than the operation itself. Building the
// vector in registers avoids that; the empty asm stops the compiler from
// folding the two halves back into the 16-byte reload.
template <class T>
inline Native<T> lanes_of(const V128& v) {
  std::uint64_t lo;
  std::uint64_t hi;
  std::memcpy(&lo, v.bytes, 8);
  std::memcpy(&hi, v.bytes + 8, 8);
#if defined(__x86_64__)
  asm("" : "+r"(lo), "+r"(hi));
  const __m128i x = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(lo)),
                                       _mm_cvtsi64_si128(static_cast<long long>(hi)));
  return std::bit_cast<Native<T>>(x);
#else
  const Native<std::uint64_t> x = {lo, hi};
  return std::bit_cast<Native<T>>(x);
#endif
}

template <class T>
inline V128 vector_of(const Native<T>& lanes) {
  V128 r;
  std::memcpy(r.bytes, &lanes, 16);
  return r;
}

// All ones in the lane equal to `lane`, zero elsewhere: lets a kernel
// replace one lane chosen at run time with a select instead of a store
// into the middle of a vector.
template <class U>
inline Native<U> lane_mask(unsigned lane) {
  Native<U> index{};
  for (unsigned i = 0; i < lane_count<U>; ++i) {
    index[i] = static_cast<U>(i);
  }
  return index == static_cast<U>(lane);
}

// r[i] = f(a[i]); the result is converted back to the lane type, so integer
// lanes wrap.
template <class T, auto f>
V128 unary_lanes(V128 a) {
  const Native<T> x = lanes_of<T>(a);
  Native<T> r{};
  for (unsigned i = 0; i < lane_count<T>; ++i) {
    r[i] = static_cast<T>(f(x[i]));
  }
  return vector_of<T>(r);
}

// r[i] = f(a[i], b[i]).
template <class T, auto f>
V128 binary_lanes(V128 a, V128 b) {
  const Native<T> x = lanes_of<T>(a);
  const Native<T> y = lanes_of<T>(b);
  Native<T> r{};
  for (unsigned i = 0; i < lane_count<T>; ++i) {
    r[i] = static_cast<T>(f(x[i], y[i]));
  }
  return vector_of<T>(r);
}

// r[i] = all ones when f(a[i], b[i]) holds, else zero.
template <class T, auto f>
V128 compare_lanes(V128 a, V128 b) {
  using Mask = UnsignedOf<T>;
  const Native<T> x = lanes_of<T>(a);
  const Native<T> y = lanes_of<T>(b);
  Native<Mask> r{};
  for (unsigned i = 0; i < lane_count<T>; ++i) {
    r[i] = f(x[i], y[i]) ? static_cast<Mask>(~Mask{0}) : Mask{0};
  }
  return vector_of<Mask>(r);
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
SimdKernel float_kernel(SimdOp op, bool canonical_nans);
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
