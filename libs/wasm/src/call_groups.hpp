// How a module compiled whole is cut into groups, each compiled and linked
// as an image of its own: by its direct calls, so that a caller and the
// callees it calls most share an image, where a call is made directly (and
// may be inlined) instead of through the module's table of bodies.
#pragma once

#include <cstdint>
#include <vector>

#include "module.hpp"

namespace wasm::detail {

// The direct calls between two defined functions (by defined index), in
// either direction, weighted by how often they may run: each call site
// counts 8 to the power of the loops it sits in (at most four deep).
struct CallEdge {
  uint32_t a = 0, b = 0;
  uint64_t weight = 0;
};

// The calls of `plain` (a module's plain translation, whose jumps are the
// four kinds the code generator reads), one edge per pair of functions
// that call each other, in order of (a, b) with a < b; a function calling
// itself makes none.
std::vector<CallEdge> direct_calls(const ModuleData& plain);

// Functions (by defined index, `sizes` their translated instructions) in
// groups of at most `bound` instructions each (a function larger than
// that alone), every function in exactly one, each group in increasing
// order and the groups in order of their first function. The same input
// makes the same groups: the images saved with a module and the compiles
// made side by side depend on it.
std::vector<std::vector<uint32_t>> call_groups(const std::vector<uint64_t>& sizes,
                                               const std::vector<CallEdge>& calls, uint64_t bound);

}  // namespace wasm::detail
