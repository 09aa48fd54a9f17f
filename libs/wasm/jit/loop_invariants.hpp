// Undoing, for cheap values, what the optimizer's loop-invariant code
// motion does: an address or sum one addition away from a value a loop
// keeps anyway is computed again where the loop uses it, instead of once
// before the loop and kept (spilled, in a large loop) throughout.
#pragma once

#include "llvm.hpp"

namespace wasm::detail {

// Run on optimized code, before code generation. Changes only where the
// values are computed, never what they are.
void recompute_cheap_invariants(llvm::Module& module);

}  // namespace wasm::detail
