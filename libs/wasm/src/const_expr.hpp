// Evaluation of extended constant expressions (integer add, sub and mul
// over constants and globals) when an instance is made.
#pragma once

#include "runtime.hpp"

namespace wasm::detail {

// The value of `expr`, whose `ops` are not empty, for an instance whose
// globals are `globals` (the imported ones at least): its slots go to
// out[0] and out[1]. The expression was validated, but a global index out
// of range still reads as zero rather than past the vector.
void evaluate_extended_const(const ConstExpr& expr, const std::vector<GlobalInst*>& globals, Slot* out);

}  // namespace wasm::detail
