// Float-lane SIMD operations and the conversions between float and integer
// lanes. A NaN produced by arithmetic keeps the host's propagation, which on
// x86-64 yields the canonical NaN when no operand is a NaN and a quieted
// operand otherwise: exactly the results the instruction set allows.
// Operations that only move or select values (abs, neg, pmin, pmax) work on
// the bits so NaN payloads pass through untouched.
#include "simd_lanes.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace wasm::simd {
namespace {

using i32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using f32 = float;
using f64 = double;

template <class F>
constexpr UnsignedOf<F> sign_bit = UnsignedOf<F>{1} << (sizeof(F) * 8 - 1);

template <class F>
V128 abs_lanes(V128 a) {
  using U = UnsignedOf<F>;
  return unary_lanes<U, [](U x) { return static_cast<U>(x & ~sign_bit<F>); }>(a);
}

template <class F>
V128 neg_lanes(V128 a) {
  using U = UnsignedOf<F>;
  return unary_lanes<U, [](U x) { return static_cast<U>(x ^ sign_bit<F>); }>(a);
}

template <class F>
constexpr auto fp_add = [](F a, F b) { return a + b; };
template <class F>
constexpr auto fp_sub = [](F a, F b) { return a - b; };
template <class F>
constexpr auto fp_mul = [](F a, F b) { return a * b; };
template <class F>
constexpr auto fp_div = [](F a, F b) { return a / b; };
template <class F>
constexpr auto fp_sqrt = [](F a) { return std::sqrt(a); };
// The C library may hand a signalling NaN back unchanged from its rounding
// functions, but a NaN result must be quiet: the addition quiets it.
template <class F, auto round>
constexpr auto rounding = [](F a) { return std::isnan(a) ? a + a : round(a); };
template <class F>
constexpr auto fp_ceil = rounding<F, [](F a) { return std::ceil(a); }>;
template <class F>
constexpr auto fp_floor = rounding<F, [](F a) { return std::floor(a); }>;
template <class F>
constexpr auto fp_trunc = rounding<F, [](F a) { return std::trunc(a); }>;
// Round half to even: the default rounding mode, which nothing here changes.
template <class F>
constexpr auto fp_nearest = rounding<F, [](F a) { return std::nearbyint(a); }>;

// pmin/pmax are the plain comparisons `b < a ? b : a` and `a < b ? b : a`:
// they return one operand's bits unchanged, NaN or not.
template <class F>
V128 pmin(V128 a, V128 b) {
  using U = UnsignedOf<F>;
  const Native<U> take_b = std::bit_cast<Native<U>>(lanes_of<F>(b) < lanes_of<F>(a));
  return vector_of<U>((lanes_of<U>(b) & take_b) | (lanes_of<U>(a) & ~take_b));
}
template <class F>
V128 pmax(V128 a, V128 b) {
  using U = UnsignedOf<F>;
  const Native<U> take_b = std::bit_cast<Native<U>>(lanes_of<F>(a) < lanes_of<F>(b));
  return vector_of<U>((lanes_of<U>(b) & take_b) | (lanes_of<U>(a) & ~take_b));
}

// min/max: the smaller (larger) operand where the two are ordered and
// differ; where they compare equal their bits combine, so -0 orders below +0
// as `<` cannot see; where either is a NaN, their sum, which propagates it.
// Written as whole-vector selects so no lane branches.
template <class F, bool is_min>
V128 min_max(V128 a, V128 b) {
  using U = UnsignedOf<F>;
  const Native<F> x = lanes_of<F>(a);
  const Native<F> y = lanes_of<F>(b);
  const Native<U> xb = std::bit_cast<Native<U>>(x);
  const Native<U> yb = std::bit_cast<Native<U>>(y);
  const Native<U> x_less = std::bit_cast<Native<U>>(x < y);
  const Native<U> y_less = std::bit_cast<Native<U>>(y < x);
  const Native<U> equal = std::bit_cast<Native<U>>(x == y);
  const Native<U> unordered = ~(x_less | y_less | equal);
  const Native<U> take_x = is_min ? x_less : y_less;
  const Native<U> take_y = is_min ? y_less : x_less;
  const Native<U> both = is_min ? (xb | yb) : (xb & yb);
  const Native<U> nan = std::bit_cast<Native<U>>(x + y);
  return vector_of<U>((take_x & xb) | (take_y & yb) | (equal & both) | (unordered & nan));
}

template <class F>
constexpr auto eq = [](F a, F b) { return a == b; };
template <class F>
constexpr auto ne = [](F a, F b) { return a != b; };
template <class F>
constexpr auto lt = [](F a, F b) { return a < b; };
template <class F>
constexpr auto gt = [](F a, F b) { return a > b; };
template <class F>
constexpr auto le = [](F a, F b) { return a <= b; };
template <class F>
constexpr auto ge = [](F a, F b) { return a >= b; };

// Saturating truncation: NaN gives 0, values beyond the range give its
// nearest end. The range tests come first so the cast only sees values
// whose truncation fits, which is what keeps the conversion defined.
template <class F>
i32 trunc_sat_s(F x) {
  if (std::isnan(x)) {
    return 0;
  }
  if (x >= F(2147483648.0)) {
    return std::numeric_limits<i32>::max();
  }
  if (x < F(-2147483648.0)) {
    return std::numeric_limits<i32>::min();
  }
  return static_cast<i32>(x);
}
template <class F>
u32 trunc_sat_u(F x) {
  if (!(x > F(0))) {  // NaN, zero and negative values
    return 0;
  }
  if (x >= F(4294967296.0)) {
    return std::numeric_limits<u32>::max();
  }
  return static_cast<u32>(x);
}

// r[i] = convert(a[i]) for the first `count` lanes of the result; lanes
// past them are zero. Covers every float/integer and precision conversion.
template <class From, class To, unsigned count, auto convert>
V128 convert_lanes(V128 a) {
  const Native<From> x = lanes_of<From>(a);
  Native<To> r{};
  for (unsigned i = 0; i < count; ++i) {
    r[i] = static_cast<To>(convert(x[i]));
  }
  return vector_of<To>(r);
}

template <class To>
constexpr auto cast = [](auto x) { return static_cast<To>(x); };

// Every NaN lane of a result replaced by the positive canonical NaN, for
// engines configured to make float results reproducible bit for bit.
template <class F>
V128 canonical_lanes(V128 v) {
  using U = UnsignedOf<F>;
  constexpr U canonical = sizeof(F) == 4 ? U{0x7fc00000u} : static_cast<U>(0x7ff8000000000000ull);
  const Native<F> x = lanes_of<F>(v);
  const Native<U> nan = std::bit_cast<Native<U>>(x != x);
  return vector_of<U>((nan & canonical) | (~nan & std::bit_cast<Native<U>>(x)));
}

template <class F, SimdUnaryFn kernel>
V128 canonical_unary(V128 a) {
  return canonical_lanes<F>(kernel(a));
}
template <class F, SimdBinaryFn kernel>
V128 canonical_binary(V128 a, V128 b) {
  return canonical_lanes<F>(kernel(a, b));
}

// The kernel of an operation that can produce a NaN with F lanes: as is,
// or followed by canonicalisation.
template <class F, SimdUnaryFn kernel>
SimdKernel arithmetic(bool canonical_nans) {
  return make_unary(canonical_nans ? &canonical_unary<F, kernel> : kernel);
}
template <class F, SimdBinaryFn kernel>
SimdKernel arithmetic(bool canonical_nans) {
  return make_binary(canonical_nans ? &canonical_binary<F, kernel> : kernel);
}

}  // namespace

SimdKernel float_kernel(SimdOp op, bool canonical_nans) {
  switch (op) {
    case SimdOp::F32x4Eq: return make_binary(&compare_lanes<f32, eq<f32>>);
    case SimdOp::F32x4Ne: return make_binary(&compare_lanes<f32, ne<f32>>);
    case SimdOp::F32x4Lt: return make_binary(&compare_lanes<f32, lt<f32>>);
    case SimdOp::F32x4Gt: return make_binary(&compare_lanes<f32, gt<f32>>);
    case SimdOp::F32x4Le: return make_binary(&compare_lanes<f32, le<f32>>);
    case SimdOp::F32x4Ge: return make_binary(&compare_lanes<f32, ge<f32>>);
    case SimdOp::F64x2Eq: return make_binary(&compare_lanes<f64, eq<f64>>);
    case SimdOp::F64x2Ne: return make_binary(&compare_lanes<f64, ne<f64>>);
    case SimdOp::F64x2Lt: return make_binary(&compare_lanes<f64, lt<f64>>);
    case SimdOp::F64x2Gt: return make_binary(&compare_lanes<f64, gt<f64>>);
    case SimdOp::F64x2Le: return make_binary(&compare_lanes<f64, le<f64>>);
    case SimdOp::F64x2Ge: return make_binary(&compare_lanes<f64, ge<f64>>);

    case SimdOp::F32x4DemoteF64x2Zero: return arithmetic<f32, &convert_lanes<f64, f32, 2, cast<f32>>>(canonical_nans);
    case SimdOp::F64x2PromoteLowF32x4: return arithmetic<f64, &convert_lanes<f32, f64, 2, cast<f64>>>(canonical_nans);

    case SimdOp::F32x4Ceil: return arithmetic<f32, &unary_lanes<f32, fp_ceil<f32>>>(canonical_nans);
    case SimdOp::F32x4Floor: return arithmetic<f32, &unary_lanes<f32, fp_floor<f32>>>(canonical_nans);
    case SimdOp::F32x4Trunc: return arithmetic<f32, &unary_lanes<f32, fp_trunc<f32>>>(canonical_nans);
    case SimdOp::F32x4Nearest: return arithmetic<f32, &unary_lanes<f32, fp_nearest<f32>>>(canonical_nans);
    case SimdOp::F64x2Ceil: return arithmetic<f64, &unary_lanes<f64, fp_ceil<f64>>>(canonical_nans);
    case SimdOp::F64x2Floor: return arithmetic<f64, &unary_lanes<f64, fp_floor<f64>>>(canonical_nans);
    case SimdOp::F64x2Trunc: return arithmetic<f64, &unary_lanes<f64, fp_trunc<f64>>>(canonical_nans);
    case SimdOp::F64x2Nearest: return arithmetic<f64, &unary_lanes<f64, fp_nearest<f64>>>(canonical_nans);

    case SimdOp::F32x4Abs: return make_unary(&abs_lanes<f32>);
    case SimdOp::F32x4Neg: return make_unary(&neg_lanes<f32>);
    case SimdOp::F32x4Sqrt: return arithmetic<f32, &unary_lanes<f32, fp_sqrt<f32>>>(canonical_nans);
    case SimdOp::F32x4Add: return arithmetic<f32, &binary_lanes<f32, fp_add<f32>>>(canonical_nans);
    case SimdOp::F32x4Sub: return arithmetic<f32, &binary_lanes<f32, fp_sub<f32>>>(canonical_nans);
    case SimdOp::F32x4Mul: return arithmetic<f32, &binary_lanes<f32, fp_mul<f32>>>(canonical_nans);
    case SimdOp::F32x4Div: return arithmetic<f32, &binary_lanes<f32, fp_div<f32>>>(canonical_nans);
    case SimdOp::F32x4Min: return arithmetic<f32, &min_max<f32, true>>(canonical_nans);
    case SimdOp::F32x4Max: return arithmetic<f32, &min_max<f32, false>>(canonical_nans);
    case SimdOp::F32x4Pmin: return make_binary(&pmin<f32>);
    case SimdOp::F32x4Pmax: return make_binary(&pmax<f32>);
    case SimdOp::F64x2Abs: return make_unary(&abs_lanes<f64>);
    case SimdOp::F64x2Neg: return make_unary(&neg_lanes<f64>);
    case SimdOp::F64x2Sqrt: return arithmetic<f64, &unary_lanes<f64, fp_sqrt<f64>>>(canonical_nans);
    case SimdOp::F64x2Add: return arithmetic<f64, &binary_lanes<f64, fp_add<f64>>>(canonical_nans);
    case SimdOp::F64x2Sub: return arithmetic<f64, &binary_lanes<f64, fp_sub<f64>>>(canonical_nans);
    case SimdOp::F64x2Mul: return arithmetic<f64, &binary_lanes<f64, fp_mul<f64>>>(canonical_nans);
    case SimdOp::F64x2Div: return arithmetic<f64, &binary_lanes<f64, fp_div<f64>>>(canonical_nans);
    case SimdOp::F64x2Min: return arithmetic<f64, &min_max<f64, true>>(canonical_nans);
    case SimdOp::F64x2Max: return arithmetic<f64, &min_max<f64, false>>(canonical_nans);
    case SimdOp::F64x2Pmin: return make_binary(&pmin<f64>);
    case SimdOp::F64x2Pmax: return make_binary(&pmax<f64>);

    case SimdOp::I32x4TruncSatF32x4S: return make_unary(&convert_lanes<f32, u32, 4, trunc_sat_s<f32>>);
    case SimdOp::I32x4TruncSatF32x4U: return make_unary(&convert_lanes<f32, u32, 4, trunc_sat_u<f32>>);
    case SimdOp::F32x4ConvertI32x4S: return make_unary(&convert_lanes<i32, f32, 4, cast<f32>>);
    case SimdOp::F32x4ConvertI32x4U: return make_unary(&convert_lanes<u32, f32, 4, cast<f32>>);
    case SimdOp::I32x4TruncSatF64x2SZero: return make_unary(&convert_lanes<f64, u32, 2, trunc_sat_s<f64>>);
    case SimdOp::I32x4TruncSatF64x2UZero: return make_unary(&convert_lanes<f64, u32, 2, trunc_sat_u<f64>>);
    case SimdOp::F64x2ConvertLowI32x4S: return make_unary(&convert_lanes<i32, f64, 2, cast<f64>>);
    case SimdOp::F64x2ConvertLowI32x4U: return make_unary(&convert_lanes<u32, f64, 2, cast<f64>>);

    default: return not_in_area();
  }
}

}  // namespace wasm::simd
