// Bounds checks of the first memory made fewer after optimization: a
// check that an earlier one on the same address implies is dropped, and
// one the memory's least size passes; the first of a straight run of
// checks on one address tests the run's furthest end, which implies the
// rest.
#pragma once

#include <cstdint>

#include "llvm.hpp"

namespace wasm::detail {

// The first memory: where its size is read (the context's field for the
// memory, then the memory's field for its size, bytes from each start),
// and the least size it can have (its type's minimum, which an imported
// one has at least too).
struct FirstMemory {
  uint64_t memory_in_context = 0;
  uint64_t size_in_memory = 0;
  uint64_t least_size = 0;
};

// Run on optimized code, before code generation. Changes no result, no
// trap, no fuel left at a trap, no memory: see the file for why.
void settle_bounds_checks(llvm::Function& f, FirstMemory memory);

}  // namespace wasm::detail
