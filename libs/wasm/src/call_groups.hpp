// How a module compiled whole is cut into groups, each compiled and linked
// as an image of its own: by its direct calls, so that a caller and the
// callees it calls most share an image, where a call is made directly (and
// may be inlined) instead of through the module's table of bodies; and
// which small callees an image holds a copy of besides.
#pragma once

#include <cstdint>
#include <vector>

#include "module.hpp"

namespace wasm::detail {

// The direct calls of one defined function by another (by defined index),
// weighted by how often they may run: each call site counts 8 to the
// power of the loops it sits in (at most four deep).
struct CallEdge {
  uint32_t caller = 0, callee = 0;
  uint64_t weight = 0;
};

// The calls of `plain` (a module's plain translation, whose jumps are the
// four kinds the code generator reads), one edge per caller and callee,
// in order of (caller, callee); a function calling itself makes none.
std::vector<CallEdge> direct_calls(const ModuleData& plain);

// Functions (by defined index, `sizes` their translated instructions) in
// groups of at most `bound` instructions each (a function larger than
// that alone), every function in exactly one, each group in increasing
// order and the groups in order of their first function. The same input
// makes the same groups: the images saved with a module and the compiles
// made side by side depend on it.
std::vector<std::vector<uint32_t>> call_groups(const std::vector<uint64_t>& sizes,
                                               const std::vector<CallEdge>& calls, uint64_t bound);

// How much of other groups' code a group takes copies of: functions of at
// most `function` instructions, and at most `room` instructions in all.
struct CopyLimits {
  uint64_t function = 0;
  uint64_t room = 0;
};

// What a module compiled whole copies into each of its groups: memcpy and
// memmove of a C library (about 300 instructions) fit, and a quarter of a
// group's bound of room (call_groups.cpp has the figures).
inline constexpr CopyLimits group_copies{320, 2'000};

// For each of `groups` (as call_groups makes them), the functions of other
// groups it holds a copy of, in increasing order: the small callees its
// functions call most, and theirs in turn. A copy is the same function
// compiled again (same index, fuel, traps and backtrace), entered only by
// the direct calls within its image; the module's table and every entry
// keep to the one its own group makes. The same input makes the same
// copies.
std::vector<std::vector<uint32_t>> callee_copies(const std::vector<std::vector<uint32_t>>& groups,
                                                 const std::vector<uint64_t>& sizes,
                                                 const std::vector<CallEdge>& calls, CopyLimits limits);

}  // namespace wasm::detail
