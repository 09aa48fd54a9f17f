// Bounds checks of the first memory made fewer after optimization: a
// check that an earlier one on the same address implies is dropped.
#pragma once

#include <cstdint>

#include "llvm.hpp"

namespace wasm::detail {

// Where the first memory's size is read: the context's field for the
// memory, then the memory's field for its size (bytes from each start).
struct MemorySizeField {
  uint64_t memory_in_context = 0;
  uint64_t size_in_memory = 0;
};

// Run on optimized code, before code generation. Changes no result, no
// trap, no fuel left at a trap, no memory: see the file for why.
void settle_bounds_checks(llvm::Function& f, MemorySizeField size_field);

}  // namespace wasm::detail
