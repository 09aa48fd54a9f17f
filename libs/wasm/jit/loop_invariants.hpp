// Undoing, for cheap values, what the optimizer's loop-invariant code
// motion does: an address or sum one addition away from a value a loop
// keeps anyway is computed again where the loop uses it, instead of once
// before the loop and kept (spilled, in a large loop) throughout.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Wredundant-move"
#pragma GCC diagnostic ignored "-Wpessimizing-move"
#include <llvm/IR/Module.h>
#pragma GCC diagnostic pop

namespace wasm::detail {

// Run on optimized code, before code generation. Changes only where the
// values are computed, never what they are.
void recompute_cheap_invariants(llvm::Module& module);

}  // namespace wasm::detail
