// The native code generator's vector instructions as LLVM vector
// operations, lane for lane what the interpreter's kernels compute, so
// instruction selection picks the machine's own vector instructions
// instead of a call per instruction. The compiler reads the operands and
// checks the addresses; this file only says what each instruction makes.
#pragma once

#include <cstdint>

#include "llvm.hpp"

#include "simd/simd.hpp"

namespace wasm::detail {

class VectorLowering {
 public:
  // `guest_tag` marks accesses to guest memory (see the compiler's TBAA
  // tags); with `canonical_nans` every NaN float arithmetic makes comes out
  // as the positive canonical NaN, as the engine's kernels make it.
  VectorLowering(llvm::IRBuilder<>& b, bool canonical_nans, llvm::MDNode* guest_tag);

  // Each returns the result as <2 x i64> (the two slots of a v128), or
  // null where the instruction keeps its kernel: where the form in line
  // would not be exact on this machine, or is not one of this kind.
  llvm::Value* unary(SimdOp op, llvm::Value* a);
  llvm::Value* binary(SimdOp op, llvm::Value* a, llvm::Value* b);
  llvm::Value* shuffle(llvm::Value* a, llvm::Value* b, const std::uint8_t (&lanes)[16]);
  // `at` is the access's first byte, already checked for the bytes it
  // touches; it may be unaligned.
  llvm::Value* load(SimdOp op, llvm::Value* at);
  llvm::Value* load_lane(SimdOp op, llvm::Value* at, llvm::Value* v, unsigned lane);
  bool store_lane(SimdOp op, llvm::Value* at, llvm::Value* v, unsigned lane);

  // A float vector's NaN lanes as float arithmetic leaves them: quiet,
  // or canonical when the engine asks for it.
  llvm::Value* arithmetic(llvm::Value* v);
  // The same for the result of x op y, whose NaN, where an operand is
  // one, is that operand's as the machine picks it (the first), whichever
  // order the optimizer gives the operands.
  llvm::Value* arithmetic(llvm::Value* r, llvm::Value* x, llvm::Value* y);

 private:
  llvm::Type* lanes(llvm::Type* t, unsigned n) const;
  llvm::Value* as(llvm::Value* v, llvm::Type* t);
  llvm::Value* out(llvm::Value* v);
  llvm::Value* half(llvm::Value* v, bool high);
  llvm::Value* even_odd(llvm::Value* v, unsigned which);
  llvm::Value* quiet(llvm::Value* v);
  llvm::Value* first_nan(llvm::Value* x, llvm::Value* y);
  llvm::Value* rounding(llvm::Intrinsic::ID id, llvm::Value* a);
  llvm::Value* min_max(llvm::Value* x, llvm::Value* y, bool is_min);
  llvm::Value* pseudo_min_max(llvm::Value* a, llvm::Value* b, bool is_min);
  llvm::Value* narrow(llvm::Value* a, llvm::Value* b, llvm::Type* wide, llvm::Type* narrow_lane, bool is_signed);
  llvm::Value* swizzle(llvm::Value* a, llvm::Value* s);
  template <class I>
  I* guest(I* access);

  llvm::IRBuilder<>& b_;
  bool canonical_nans_;
  llvm::MDNode* guest_tag_;
  // The machine's byte shuffle with a lane index in each byte (x86's
  // pshufb): without it swizzle keeps its kernel.
  bool byte_shuffle_;
  llvm::Type* v16_;
  llvm::Type* v8_;
  llvm::Type* v4_;
  llvm::Type* v2_;
  llvm::Type* f4_;
  llvm::Type* d2_;
};

// Before the optimizer: the slots promoted to values (run here first),
// then two things the optimizer does not do itself. A v128 that a loop
// carries lives in two 64-bit slots, which promotion makes two 64-bit
// phis: every iteration would move the vector out to two general
// registers and back, so each such pair becomes one vector phi. And with
// canonical NaNs, a float vector result that only feeds comparisons and
// arithmetic made canonical in turn is not made canonical itself.
void prepare_vector_code(llvm::Module& module);

}  // namespace wasm::detail
