// The vector instructions the compiler no longer sends to the kernels:
// width changes, saturating and rounding arithmetic, float rounding and
// square roots, conversions, min and max, shuffles and the extending,
// splatting, zero-filling and single-lane accesses. Every form computes
// the kernel's own lane arithmetic (simd_integer.cpp, simd_float.cpp,
// simd_memory.cpp), NaN bits included.
#include "vector_lowering.hpp"

#include <map>
#include <vector>

#include "llvm.hpp"

namespace wasm::detail {

VectorLowering::VectorLowering(llvm::IRBuilder<>& b, bool canonical_nans, llvm::MDNode* guest_tag)
    : b_(b), canonical_nans_(canonical_nans), guest_tag_(guest_tag) {
  // The code is made for this machine (the cache key names its features).
  byte_shuffle_ = llvm::Triple(llvm::sys::getProcessTriple()).getArch() == llvm::Triple::x86_64 &&
                  llvm::sys::getHostCPUFeatures().lookup("ssse3");
  v16_ = lanes(b_.getInt8Ty(), 16);
  v8_ = lanes(b_.getInt16Ty(), 8);
  v4_ = lanes(b_.getInt32Ty(), 4);
  v2_ = lanes(b_.getInt64Ty(), 2);
  f4_ = lanes(b_.getFloatTy(), 4);
  d2_ = lanes(b_.getDoubleTy(), 2);
}

llvm::Type* VectorLowering::lanes(llvm::Type* t, unsigned n) const { return llvm::FixedVectorType::get(t, n); }
llvm::Value* VectorLowering::as(llvm::Value* v, llvm::Type* t) { return b_.CreateBitCast(v, t); }
llvm::Value* VectorLowering::out(llvm::Value* v) { return b_.CreateBitCast(v, v2_); }

template <class I>
I* VectorLowering::guest(I* access) {
  access->setMetadata(llvm::LLVMContext::MD_tbaa, guest_tag_);
  return access;
}

// The low or high half of a vector's lanes.
llvm::Value* VectorLowering::half(llvm::Value* v, bool high) {
  const unsigned n = llvm::cast<llvm::FixedVectorType>(v->getType())->getNumElements();
  std::vector<int> mask;
  for (unsigned i = 0; i < n / 2; ++i) mask.push_back(static_cast<int>((high ? n / 2 : 0) + i));
  return b_.CreateShuffleVector(v, mask);
}

// Lanes 0, 2, 4, ... (which = 0) or 1, 3, 5, ... (which = 1).
llvm::Value* VectorLowering::even_odd(llvm::Value* v, unsigned which) {
  const unsigned n = llvm::cast<llvm::FixedVectorType>(v->getType())->getNumElements();
  std::vector<int> mask;
  for (unsigned i = 0; i < n / 2; ++i) mask.push_back(static_cast<int>(2 * i + which));
  return b_.CreateShuffleVector(v, mask);
}

llvm::Value* VectorLowering::quiet(llvm::Value* v) {
  auto* vt = llvm::cast<llvm::FixedVectorType>(v->getType());
  const bool f32 = vt->getElementType()->isFloatTy();
  llvm::Type* it = lanes(f32 ? b_.getInt32Ty() : b_.getInt64Ty(), vt->getNumElements());
  llvm::Value* bit = f32 ? llvm::ConstantInt::get(it, 0x00400000u) : llvm::ConstantInt::get(it, 0x0008000000000000ull);
  return b_.CreateBitCast(b_.CreateOr(b_.CreateBitCast(v, it), bit), vt);
}

llvm::Value* VectorLowering::arithmetic(llvm::Value* v) {
  auto* vt = llvm::cast<llvm::FixedVectorType>(v->getType());
  const bool f32 = vt->getElementType()->isFloatTy();
  llvm::Value* nan_lanes = b_.CreateFCmpUNO(v, v);
  if (canonical_nans_) {
    llvm::Value* nan = llvm::ConstantFP::get(vt, f32 ? llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, 0x7FC00000u))
                                                     : llvm::APFloat(llvm::APFloat::IEEEdouble(), llvm::APInt(64, 0x7FF8000000000000ull)));
    return b_.CreateSelect(nan_lanes, nan, v);
  }
  return b_.CreateSelect(nan_lanes, quiet(v), v);
}

llvm::Value* VectorLowering::arithmetic(llvm::Value* r, llvm::Value* x, llvm::Value* y) {
  if (canonical_nans_) return arithmetic(r);
  return b_.CreateSelect(b_.CreateFCmpUNO(x, y), first_nan(x, y), arithmetic(r));
}

// The NaN the machine's two-operand arithmetic gives where either operand
// is one: the first operand's, made quiet, else the second's. Chosen here
// rather than left to an addition, which the optimizer may commute.
llvm::Value* VectorLowering::first_nan(llvm::Value* x, llvm::Value* y) {
  return b_.CreateSelect(b_.CreateFCmpUNO(x, x), quiet(x), quiet(y));
}

// A rounding or square root: a NaN operand gives itself made quiet, as the
// kernel's a + a (or the machine's own square root) gives it.
llvm::Value* VectorLowering::rounding(llvm::Intrinsic::ID id, llvm::Value* a) {
  llvm::Value* r = b_.CreateUnaryIntrinsic(id, a);
  return arithmetic(b_.CreateSelect(b_.CreateFCmpUNO(a, a), quiet(a), r));
}

// The smaller (larger) of two ordered lanes, the bits of equal ones
// combined (so -0 is below +0), and a NaN where either is one.
llvm::Value* VectorLowering::min_max(llvm::Value* x, llvm::Value* y, bool is_min) {
  auto* vt = llvm::cast<llvm::FixedVectorType>(x->getType());
  llvm::Type* it = lanes(vt->getElementType()->isFloatTy() ? b_.getInt32Ty() : b_.getInt64Ty(), vt->getNumElements());
  // With canonical NaNs which NaN comes out does not matter, and the
  // optimizer's own form of these lanes' meaning (-0 below +0, a NaN where
  // either is one) is what the code generator shapes to the operands: an
  // operand known to be no NaN and no zero (a clamp's bound) leaves one
  // machine min or max, where the selects below take ten instructions.
  if (canonical_nans_)
    return b_.CreateBitCast(
        arithmetic(b_.CreateBinaryIntrinsic(is_min ? llvm::Intrinsic::minimum : llvm::Intrinsic::maximum, x, y)), it);
  llvm::Value* xb = b_.CreateBitCast(x, it);
  llvm::Value* yb = b_.CreateBitCast(y, it);
  llvm::Value* take_x = is_min ? b_.CreateFCmpOLT(x, y) : b_.CreateFCmpOGT(x, y);
  llvm::Value* both = is_min ? b_.CreateOr(xb, yb) : b_.CreateAnd(xb, yb);
  llvm::Value* r = b_.CreateSelect(b_.CreateFCmpOEQ(x, y), both, b_.CreateSelect(take_x, xb, yb));
  llvm::Value* nan = b_.CreateBitCast(arithmetic(first_nan(x, y)), it);
  return b_.CreateSelect(b_.CreateFCmpUNO(x, y), nan, r);
}

// pmin is b < a ? b : a, pmax a < b ? b : a: one operand's bits, NaN or not.
llvm::Value* VectorLowering::pseudo_min_max(llvm::Value* a, llvm::Value* b, bool is_min) {
  auto* vt = llvm::cast<llvm::FixedVectorType>(a->getType());
  llvm::Type* it = lanes(vt->getElementType()->isFloatTy() ? b_.getInt32Ty() : b_.getInt64Ty(), vt->getNumElements());
  llvm::Value* take_b = is_min ? b_.CreateFCmpOLT(b, a) : b_.CreateFCmpOLT(a, b);
  return b_.CreateSelect(take_b, b_.CreateBitCast(b, it), b_.CreateBitCast(a, it));
}

// The lanes of a then of b, each saturated from the signed wide lane into
// the narrow one.
llvm::Value* VectorLowering::narrow(llvm::Value* a, llvm::Value* b, llvm::Type* wide, llvm::Type* narrow_lane,
                                    bool is_signed) {
  const unsigned n = llvm::cast<llvm::FixedVectorType>(wide)->getNumElements();
  std::vector<int> mask;
  for (unsigned i = 0; i < 2 * n; ++i) mask.push_back(static_cast<int>(i));
  llvm::Value* both = b_.CreateShuffleVector(as(a, wide), as(b, wide), mask);
  llvm::Type* both_type = both->getType();
  const unsigned bits = narrow_lane->getIntegerBitWidth();
  const int64_t lo = is_signed ? -(int64_t{1} << (bits - 1)) : 0;
  const int64_t hi = is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
  llvm::Value* clamped = b_.CreateBinaryIntrinsic(llvm::Intrinsic::smax, both, llvm::ConstantInt::getSigned(both_type, lo));
  clamped = b_.CreateBinaryIntrinsic(llvm::Intrinsic::smin, clamped, llvm::ConstantInt::getSigned(both_type, hi));
  return out(b_.CreateTrunc(clamped, lanes(narrow_lane, 2 * n)));
}

// r[i] = a[s[i]], or 0 where the selector is 16 or more: the byte shuffle
// zeroes a lane whose selector has its top bit set and otherwise reads its
// low four bits, so a saturating 0x70 added keeps 0-15 and sends the rest
// to the top.
llvm::Value* VectorLowering::swizzle(llvm::Value* a, llvm::Value* s) {
  if (!byte_shuffle_) return nullptr;
  llvm::Value* index = b_.CreateBinaryIntrinsic(llvm::Intrinsic::uadd_sat, as(s, v16_),
                                                llvm::ConstantInt::get(v16_, 0x70));
  return out(b_.CreateIntrinsic(llvm::Intrinsic::x86_ssse3_pshuf_b_128, {}, {as(a, v16_), index}));
}

llvm::Value* VectorLowering::shuffle(llvm::Value* a, llvm::Value* b, const std::uint8_t (&lanes)[16]) {
  int mask[16];
  for (unsigned i = 0; i < 16; ++i) mask[i] = lanes[i] & 31;
  return out(b_.CreateShuffleVector(as(a, v16_), as(b, v16_), mask));
}

namespace {

// A width change: the narrow lanes' half, sign- or zero-extended.
struct Extend {
  SimdOp op;
  unsigned narrow_bits;
  bool high;
  bool is_signed;
};
constexpr Extend extends[] = {
    {SimdOp::I16x8ExtendLowI8x16S, 8, false, true},   {SimdOp::I16x8ExtendHighI8x16S, 8, true, true},
    {SimdOp::I16x8ExtendLowI8x16U, 8, false, false},  {SimdOp::I16x8ExtendHighI8x16U, 8, true, false},
    {SimdOp::I32x4ExtendLowI16x8S, 16, false, true},  {SimdOp::I32x4ExtendHighI16x8S, 16, true, true},
    {SimdOp::I32x4ExtendLowI16x8U, 16, false, false}, {SimdOp::I32x4ExtendHighI16x8U, 16, true, false},
    {SimdOp::I64x2ExtendLowI32x4S, 32, false, true},  {SimdOp::I64x2ExtendHighI32x4S, 32, true, true},
    {SimdOp::I64x2ExtendLowI32x4U, 32, false, false}, {SimdOp::I64x2ExtendHighI32x4U, 32, true, false},
};
constexpr Extend extmuls[] = {
    {SimdOp::I16x8ExtmulLowI8x16S, 8, false, true},   {SimdOp::I16x8ExtmulHighI8x16S, 8, true, true},
    {SimdOp::I16x8ExtmulLowI8x16U, 8, false, false},  {SimdOp::I16x8ExtmulHighI8x16U, 8, true, false},
    {SimdOp::I32x4ExtmulLowI16x8S, 16, false, true},  {SimdOp::I32x4ExtmulHighI16x8S, 16, true, true},
    {SimdOp::I32x4ExtmulLowI16x8U, 16, false, false}, {SimdOp::I32x4ExtmulHighI16x8U, 16, true, false},
    {SimdOp::I64x2ExtmulLowI32x4S, 32, false, true},  {SimdOp::I64x2ExtmulHighI32x4S, 32, true, true},
    {SimdOp::I64x2ExtmulLowI32x4U, 32, false, false}, {SimdOp::I64x2ExtmulHighI32x4U, 32, true, false},
};
constexpr Extend pairwise[] = {
    {SimdOp::I16x8ExtaddPairwiseI8x16S, 8, false, true},
    {SimdOp::I16x8ExtaddPairwiseI8x16U, 8, false, false},
    {SimdOp::I32x4ExtaddPairwiseI16x8S, 16, false, true},
    {SimdOp::I32x4ExtaddPairwiseI16x8U, 16, false, false},
};

}  // namespace

llvm::Value* VectorLowering::unary(SimdOp op, llvm::Value* a) {
  auto widen = [&](llvm::Value* v, unsigned narrow_bits, bool is_signed) {
    auto* vt = llvm::cast<llvm::FixedVectorType>(v->getType());
    llvm::Type* wide = lanes(b_.getIntNTy(2 * narrow_bits), vt->getNumElements());
    return is_signed ? b_.CreateSExt(v, wide) : b_.CreateZExt(v, wide);
  };
  auto of_bits = [&](unsigned bits) { return lanes(b_.getIntNTy(bits), 128 / bits); };
  for (const Extend& e : extends) {
    if (e.op == op) return out(widen(half(as(a, of_bits(e.narrow_bits)), e.high), e.narrow_bits, e.is_signed));
  }
  for (const Extend& e : pairwise) {
    if (e.op != op) continue;
    llvm::Value* x = as(a, of_bits(e.narrow_bits));
    return out(b_.CreateAdd(widen(even_odd(x, 0), e.narrow_bits, e.is_signed),
                            widen(even_odd(x, 1), e.narrow_bits, e.is_signed)));
  }
  switch (op) {
    case SimdOp::I8x16Popcnt: return out(b_.CreateUnaryIntrinsic(llvm::Intrinsic::ctpop, as(a, v16_)));
    case SimdOp::F32x4Ceil: return out(rounding(llvm::Intrinsic::ceil, as(a, f4_)));
    case SimdOp::F32x4Floor: return out(rounding(llvm::Intrinsic::floor, as(a, f4_)));
    case SimdOp::F32x4Trunc: return out(rounding(llvm::Intrinsic::trunc, as(a, f4_)));
    case SimdOp::F32x4Nearest: return out(rounding(llvm::Intrinsic::roundeven, as(a, f4_)));
    case SimdOp::F32x4Sqrt: return out(rounding(llvm::Intrinsic::sqrt, as(a, f4_)));
    case SimdOp::F64x2Ceil: return out(rounding(llvm::Intrinsic::ceil, as(a, d2_)));
    case SimdOp::F64x2Floor: return out(rounding(llvm::Intrinsic::floor, as(a, d2_)));
    case SimdOp::F64x2Trunc: return out(rounding(llvm::Intrinsic::trunc, as(a, d2_)));
    case SimdOp::F64x2Nearest: return out(rounding(llvm::Intrinsic::roundeven, as(a, d2_)));
    case SimdOp::F64x2Sqrt: return out(rounding(llvm::Intrinsic::sqrt, as(a, d2_)));
    case SimdOp::F32x4DemoteF64x2Zero: {
      llvm::Value* low = b_.CreateFPTrunc(as(a, d2_), lanes(b_.getFloatTy(), 2));
      llvm::Value* zero = llvm::Constant::getNullValue(low->getType());
      return out(arithmetic(b_.CreateShuffleVector(low, zero, {0, 1, 2, 3})));
    }
    case SimdOp::F64x2PromoteLowF32x4: return out(arithmetic(b_.CreateFPExt(half(as(a, f4_), false), d2_)));
    case SimdOp::I32x4TruncSatF64x2SZero:
    case SimdOp::I32x4TruncSatF64x2UZero: {
      const bool is_signed = op == SimdOp::I32x4TruncSatF64x2SZero;
      llvm::Type* pair = lanes(b_.getInt32Ty(), 2);
      llvm::Value* low = b_.CreateIntrinsic(is_signed ? llvm::Intrinsic::fptosi_sat : llvm::Intrinsic::fptoui_sat,
                                            {pair, d2_}, {as(a, d2_)});
      return out(b_.CreateShuffleVector(low, llvm::Constant::getNullValue(pair), {0, 1, 2, 3}));
    }
    case SimdOp::F64x2ConvertLowI32x4S: return out(b_.CreateSIToFP(half(as(a, v4_), false), d2_));
    case SimdOp::F64x2ConvertLowI32x4U: return out(b_.CreateUIToFP(half(as(a, v4_), false), d2_));
    default: return nullptr;
  }
}

llvm::Value* VectorLowering::binary(SimdOp op, llvm::Value* a, llvm::Value* b) {
  auto of_bits = [&](unsigned bits) { return lanes(b_.getIntNTy(bits), 128 / bits); };
  for (const Extend& e : extmuls) {
    if (e.op != op) continue;
    llvm::Type* wide = lanes(b_.getIntNTy(2 * e.narrow_bits), 64 / e.narrow_bits);
    auto widen = [&](llvm::Value* v) {
      llvm::Value* h = half(as(v, of_bits(e.narrow_bits)), e.high);
      return e.is_signed ? b_.CreateSExt(h, wide) : b_.CreateZExt(h, wide);
    };
    return out(b_.CreateMul(widen(a), widen(b)));
  }
  auto intrinsic = [&](llvm::Intrinsic::ID id, llvm::Type* t) { return out(b_.CreateBinaryIntrinsic(id, as(a, t), as(b, t))); };
  // (a + b + 1) / 2 in lanes twice as wide, so the sum cannot overflow.
  auto average = [&](llvm::Type* t, llvm::Type* wide) {
    llvm::Value* sum = b_.CreateAdd(b_.CreateZExt(as(a, t), wide), b_.CreateZExt(as(b, t), wide));
    sum = b_.CreateAdd(sum, llvm::ConstantInt::get(wide, 1));
    return out(b_.CreateTrunc(b_.CreateLShr(sum, llvm::ConstantInt::get(wide, 1)), t));
  };
  switch (op) {
    case SimdOp::I8x16NarrowI16x8S: return narrow(a, b, v8_, b_.getInt8Ty(), true);
    case SimdOp::I8x16NarrowI16x8U: return narrow(a, b, v8_, b_.getInt8Ty(), false);
    case SimdOp::I16x8NarrowI32x4S: return narrow(a, b, v4_, b_.getInt16Ty(), true);
    case SimdOp::I16x8NarrowI32x4U: return narrow(a, b, v4_, b_.getInt16Ty(), false);
    case SimdOp::I8x16AddSatS: return intrinsic(llvm::Intrinsic::sadd_sat, v16_);
    case SimdOp::I8x16AddSatU: return intrinsic(llvm::Intrinsic::uadd_sat, v16_);
    case SimdOp::I8x16SubSatS: return intrinsic(llvm::Intrinsic::ssub_sat, v16_);
    case SimdOp::I8x16SubSatU: return intrinsic(llvm::Intrinsic::usub_sat, v16_);
    case SimdOp::I16x8AddSatS: return intrinsic(llvm::Intrinsic::sadd_sat, v8_);
    case SimdOp::I16x8AddSatU: return intrinsic(llvm::Intrinsic::uadd_sat, v8_);
    case SimdOp::I16x8SubSatS: return intrinsic(llvm::Intrinsic::ssub_sat, v8_);
    case SimdOp::I16x8SubSatU: return intrinsic(llvm::Intrinsic::usub_sat, v8_);
    case SimdOp::I8x16AvgrU: return average(v16_, lanes(b_.getInt16Ty(), 16));
    case SimdOp::I16x8AvgrU: return average(v8_, lanes(b_.getInt32Ty(), 8));
    case SimdOp::I16x8Q15mulrSatS: {
      // (a * b + 0x4000) >> 15, saturated: only -1 * -1 leaves the range.
      llvm::Type* wide = lanes(b_.getInt32Ty(), 8);
      llvm::Value* p = b_.CreateMul(b_.CreateSExt(as(a, v8_), wide), b_.CreateSExt(as(b, v8_), wide));
      p = b_.CreateAShr(b_.CreateAdd(p, llvm::ConstantInt::get(wide, 0x4000)), llvm::ConstantInt::get(wide, 15));
      p = b_.CreateBinaryIntrinsic(llvm::Intrinsic::smin, p, llvm::ConstantInt::get(wide, 0x7FFF));
      p = b_.CreateBinaryIntrinsic(llvm::Intrinsic::smax, p, llvm::ConstantInt::getSigned(wide, -0x8000));
      return out(b_.CreateTrunc(p, v8_));
    }
    case SimdOp::I32x4DotI16x8S: {
      // The one sum past i32 (all four -32768) wraps, as in the kernel.
      llvm::Type* wide = lanes(b_.getInt32Ty(), 8);
      llvm::Value* p = b_.CreateMul(b_.CreateSExt(as(a, v8_), wide), b_.CreateSExt(as(b, v8_), wide));
      return out(b_.CreateAdd(even_odd(p, 0), even_odd(p, 1)));
    }
    case SimdOp::I8x16Swizzle: return swizzle(a, b);
    case SimdOp::F32x4Min: return out(min_max(as(a, f4_), as(b, f4_), true));
    case SimdOp::F32x4Max: return out(min_max(as(a, f4_), as(b, f4_), false));
    case SimdOp::F64x2Min: return out(min_max(as(a, d2_), as(b, d2_), true));
    case SimdOp::F64x2Max: return out(min_max(as(a, d2_), as(b, d2_), false));
    case SimdOp::F32x4Pmin: return out(pseudo_min_max(as(a, f4_), as(b, f4_), true));
    case SimdOp::F32x4Pmax: return out(pseudo_min_max(as(a, f4_), as(b, f4_), false));
    case SimdOp::F64x2Pmin: return out(pseudo_min_max(as(a, d2_), as(b, d2_), true));
    case SimdOp::F64x2Pmax: return out(pseudo_min_max(as(a, d2_), as(b, d2_), false));
    default: return nullptr;
  }
}

llvm::Value* VectorLowering::load(SimdOp op, llvm::Value* at) {
  auto read = [&](llvm::Type* t) { return guest(b_.CreateAlignedLoad(t, at, llvm::MaybeAlign(1))); };
  // Eight bytes read as narrow lanes and widened.
  auto extending = [&](unsigned narrow_bits, bool is_signed) {
    const unsigned n = 64 / narrow_bits;
    llvm::Value* v = read(lanes(b_.getIntNTy(narrow_bits), n));
    llvm::Type* wide = lanes(b_.getIntNTy(2 * narrow_bits), n);
    return out(is_signed ? b_.CreateSExt(v, wide) : b_.CreateZExt(v, wide));
  };
  auto splat = [&](unsigned bits) { return out(b_.CreateVectorSplat(128 / bits, read(b_.getIntNTy(bits)))); };
  auto zero = [&](unsigned bits) {
    llvm::Type* t = lanes(b_.getIntNTy(bits), 128 / bits);
    return out(b_.CreateInsertElement(llvm::Constant::getNullValue(t), read(b_.getIntNTy(bits)), uint64_t{0}));
  };
  switch (op) {
    case SimdOp::V128Load8x8S: return extending(8, true);
    case SimdOp::V128Load8x8U: return extending(8, false);
    case SimdOp::V128Load16x4S: return extending(16, true);
    case SimdOp::V128Load16x4U: return extending(16, false);
    case SimdOp::V128Load32x2S: return extending(32, true);
    case SimdOp::V128Load32x2U: return extending(32, false);
    case SimdOp::V128Load8Splat: return splat(8);
    case SimdOp::V128Load16Splat: return splat(16);
    case SimdOp::V128Load32Splat: return splat(32);
    case SimdOp::V128Load64Splat: return splat(64);
    case SimdOp::V128Load32Zero: return zero(32);
    case SimdOp::V128Load64Zero: return zero(64);
    default: return nullptr;
  }
}

namespace {

unsigned lane_bits(SimdOp op) {
  switch (op) {
    case SimdOp::V128Load8Lane: case SimdOp::V128Store8Lane: return 8;
    case SimdOp::V128Load16Lane: case SimdOp::V128Store16Lane: return 16;
    case SimdOp::V128Load32Lane: case SimdOp::V128Store32Lane: return 32;
    case SimdOp::V128Load64Lane: case SimdOp::V128Store64Lane: return 64;
    default: return 0;
  }
}

}  // namespace

llvm::Value* VectorLowering::load_lane(SimdOp op, llvm::Value* at, llvm::Value* v, unsigned lane) {
  const unsigned bits = lane_bits(op);
  if (bits == 0) return nullptr;
  llvm::Type* t = b_.getIntNTy(bits);
  llvm::Value* x = guest(b_.CreateAlignedLoad(t, at, llvm::MaybeAlign(1)));
  return out(b_.CreateInsertElement(as(v, lanes(t, 128 / bits)), x, uint64_t{lane % (128 / bits)}));
}

bool VectorLowering::store_lane(SimdOp op, llvm::Value* at, llvm::Value* v, unsigned lane) {
  const unsigned bits = lane_bits(op);
  if (bits == 0) return false;
  llvm::Type* t = b_.getIntNTy(bits);
  llvm::Value* x = b_.CreateExtractElement(as(v, lanes(t, 128 / bits)), uint64_t{lane % (128 / bits)});
  guest(b_.CreateAlignedStore(x, at, llvm::MaybeAlign(1)));
  return true;
}

namespace {

// The vector a phi's incoming value is half of: V where the value is
// (extractelement V, half).
llvm::Value* half_of(llvm::Value* v, uint64_t half) {
  auto* e = llvm::dyn_cast<llvm::ExtractElementInst>(v);
  if (!e || !e->getVectorOperand()->getType()->isVectorTy()) return nullptr;
  auto* vt = llvm::cast<llvm::FixedVectorType>(e->getVectorOperand()->getType());
  auto* index = llvm::dyn_cast<llvm::ConstantInt>(e->getIndexOperand());
  if (vt->getNumElements() != 2 || !vt->getElementType()->isIntegerTy(64) || !index || index->getZExtValue() != half)
    return nullptr;
  return e->getVectorOperand();
}

// The phi beside `lo` that takes the other half of the same vector on
// some edge, or null.
llvm::PHINode* partner(llvm::PHINode* lo) {
  for (unsigned k = 0; k < lo->getNumIncomingValues(); ++k) {
    llvm::Value* v = half_of(lo->getIncomingValue(k), 0);
    if (!v) continue;
    for (llvm::PHINode& hi : lo->getParent()->phis()) {
      if (&hi == lo || !hi.getType()->isIntegerTy(64)) continue;
      if (half_of(hi.getIncomingValueForBlock(lo->getIncomingBlock(k)), 1) == v) return &hi;
    }
  }
  return nullptr;
}

bool merge_one(llvm::PHINode* lo, llvm::PHINode* hi) {
  llvm::LLVMContext& c = lo->getContext();
  auto* pair = llvm::FixedVectorType::get(llvm::Type::getInt64Ty(c), 2);
  auto* merged = llvm::PHINode::Create(pair, lo->getNumIncomingValues(), "v128", lo->getIterator());
  std::map<llvm::BasicBlock*, llvm::Value*> made;  // a block listed twice brings the same value
  for (unsigned k = 0; k < lo->getNumIncomingValues(); ++k) {
    llvm::BasicBlock* from = lo->getIncomingBlock(k);
    llvm::Value*& v = made[from];
    if (!v) {
      llvm::Value* a = lo->getIncomingValue(k);
      llvm::Value* b = hi->getIncomingValueForBlock(from);
      llvm::Value* whole = half_of(a, 0);
      if (!whole || half_of(b, 1) != whole) {
        llvm::IRBuilder<> at(from->getTerminator());
        whole = at.CreateInsertElement(at.CreateInsertElement(llvm::PoisonValue::get(pair), a, uint64_t{0}), b, uint64_t{1});
      }
      v = whole;
    }
    merged->addIncoming(v, from);
  }
  llvm::IRBuilder<> at(&*lo->getParent()->getFirstInsertionPt());
  lo->replaceAllUsesWith(at.CreateExtractElement(merged, uint64_t{0}));
  hi->replaceAllUsesWith(at.CreateExtractElement(merged, uint64_t{1}));
  lo->eraseFromParent();
  hi->eraseFromParent();
  return true;
}

void merge_in(llvm::Function& f) {
  for (bool changed = true; changed;) {
    changed = false;
    for (llvm::BasicBlock& block : f) {
      for (auto it = block.phis().begin(); it != block.phis().end();) {
        llvm::PHINode* lo = &*it;
        llvm::PHINode* hi = lo->getType()->isIntegerTy(64) ? partner(lo) : nullptr;
        if (!hi) {
          ++it;
          continue;
        }
        merge_one(lo, hi);
        changed = true;
        break;  // the block's phis changed under the iterator
      }
    }
  }
}

// The value a canonicalisation of float vector lanes leaves alone where
// it is no NaN: v of select(uno(v, v), NaN, v), in either polarity.
llvm::Value* canonicalised(llvm::Value* c) {
  using namespace llvm::PatternMatch;
  llvm::Value* v = nullptr;
  llvm::Value* w = nullptr;
  llvm::Value* a = nullptr;
  llvm::Value* b = nullptr;
  llvm::FCmpInst::Predicate p;
  if (!c->getType()->isVectorTy() || !c->getType()->isFPOrFPVectorTy()) return nullptr;
  // The test for a NaN lane is uno(v, v), or uno(v, 0) as the optimizer
  // writes it.
  if (!match(c, m_Select(m_FCmp(p, m_Value(v), m_Value(w)), m_Value(a), m_Value(b)))) return nullptr;
  if (w != v && !match(w, m_NonNaN())) return nullptr;
  if (p == llvm::FCmpInst::FCMP_UNO && b == v && llvm::isa<llvm::Constant>(a)) return v;
  if (p == llvm::FCmpInst::FCMP_ORD && a == v && llvm::isa<llvm::Constant>(b)) return v;
  return nullptr;
}

// Whether a NaN's bits in operand `c` of `u` cannot show: a comparison
// gives the same for every NaN, and arithmetic (a min or max too) whose
// own result is seen only compared or made canonical gives the canonical
// NaN for any NaN.
bool payload_hidden(llvm::User* u) {
  if (llvm::isa<llvm::FCmpInst>(u)) return true;
  auto* op = llvm::dyn_cast<llvm::Instruction>(u);
  if (!op) return false;
  if (auto* intrinsic = llvm::dyn_cast<llvm::IntrinsicInst>(op)) {
    if (intrinsic->getIntrinsicID() != llvm::Intrinsic::minimum && intrinsic->getIntrinsicID() != llvm::Intrinsic::maximum)
      return false;
  } else {
    switch (op->getOpcode()) {
      case llvm::Instruction::FAdd: case llvm::Instruction::FSub:
      case llvm::Instruction::FMul: case llvm::Instruction::FDiv:
        break;
      default:
        return false;
    }
  }
  for (llvm::User* next : op->users()) {
    if (llvm::isa<llvm::FCmpInst>(next)) continue;
    if (canonicalised(next) != op) return false;
  }
  return true;
}

// With canonical NaNs each float vector result is made canonical; where
// the result only feeds comparisons and arithmetic that is made canonical
// in turn, its own canonicalisation changes nothing that can be seen.
void drop_hidden_canonicalisations(llvm::Function& f) {
  std::vector<std::pair<llvm::Instruction*, llvm::Value*>> drop;
  for (llvm::BasicBlock& block : f) {
    for (llvm::Instruction& i : block) {
      llvm::Value* v = canonicalised(&i);
      if (!v || i.use_empty()) continue;
      bool hidden = true;
      for (llvm::User* u : i.users()) hidden = hidden && payload_hidden(u);
      if (hidden) drop.emplace_back(&i, v);
    }
  }
  for (auto& [canon, raw] : drop) canon->replaceAllUsesWith(raw);
}

}  // namespace

void prepare_vector_code(llvm::Module& module) {
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb;
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cgam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  pb.crossRegisterProxies(lam, fam, cgam, mam);
  llvm::FunctionPassManager promote;
  promote.addPass(llvm::SROAPass(llvm::SROAOptions::PreserveCFG));
  // Folds the halves the slots kept back into vectors, so a vector's
  // uses show.
  llvm::FunctionPassManager tidy;
  tidy.addPass(llvm::InstCombinePass());
  for (llvm::Function& f : module) {
    if (f.isDeclaration()) continue;
    bool vectors = false;
    for (llvm::BasicBlock& block : f) {
      for (llvm::Instruction& i : block) vectors = vectors || i.getType()->isVectorTy();
    }
    if (!vectors) continue;  // only functions with vector code pay for the extra pass
    promote.run(f, fam);
    merge_in(f);
    tidy.run(f, fam);
    drop_hidden_canonicalisations(f);
  }
}

}  // namespace wasm::detail
