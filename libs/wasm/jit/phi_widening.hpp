// A 32-bit value carried through a phi and used widened to 64 bits (an
// address into the guest's memory, which is zero-extended) carried
// widened instead, so that the widening is made where the value is
// computed, by the 32-bit operation itself, and not again at each use.
#pragma once

#include "llvm.hpp"

namespace wasm::detail {

// Run on optimized code, before code generation. Changes only the width
// values are carried at, never what they are.
void widen_zero_extended_phis(llvm::Module& module);

}  // namespace wasm::detail
