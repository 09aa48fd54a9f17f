// Loops whose turns are counted before they run: their bounds checks done
// once, at the loop's entry, for every turn.
#pragma once

#include "bounds_checks.hpp"
#include "llvm.hpp"

namespace wasm::detail {

// Run on optimized code, after settle_bounds_checks. Changes no result,
// no trap, no fuel left at a trap, no memory: see the file for why.
void check_counted_loops_at_entry(llvm::Function& f, FirstMemory memory);

}  // namespace wasm::detail
