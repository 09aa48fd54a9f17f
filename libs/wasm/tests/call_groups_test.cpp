// A module compiled whole goes to the code generator in groups: a caller
// with the callees it calls most, the calls in loops counting most, no
// group past its bound but for a function larger than that alone, and
// every function in exactly one group; each group with copies of the
// small callees of other groups it calls most.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "call_groups.hpp"
#include "native_abi.hpp"
#include "runtime.hpp"
#include "wasm/wasm.hpp"
#include "wat.hpp"

namespace {

using wasm::detail::CallEdge;
using wasm::detail::call_groups;
using Groups = std::vector<std::vector<uint32_t>>;

TEST(CallGroups, CallersShareAGroupWithTheCalleesTheyCallMost) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    std::vector<CallEdge> calls;
    uint64_t bound;
    Groups expected;
  };
  const Case cases[] = {
      // Function order would put 0 with 1 and 2 with 3.
      {"pairs apart in function order", {5, 5, 5, 5}, {{0, 2, 8}, {1, 3, 8}}, 10, {{0, 2}, {1, 3}}},
      {"the call in a loop wins the room", {6, 4, 4}, {{0, 1, 1}, {0, 2, 8}}, 10, {{0, 2}, {1}}},
      // A function larger than the bound goes alone, its callees together.
      {"a large function alone", {30, 4, 4}, {{0, 1, 64}, {0, 2, 64}, {1, 2, 1}}, 10, {{0}, {1, 2}}},
      {"no calls: packed up to the bound", {3, 3, 3, 3}, {}, 10, {{0, 1, 2}, {3}}},
      // 3 is called by both 0 and 1: the two calls add up once 0 and 1
      // share a cluster, which then outweighs 2's heavier single call.
      {"calls between clusters add up", {2, 2, 4, 4}, {{0, 1, 64}, {0, 3, 6}, {1, 3, 6}, {2, 3, 10}}, 8,
       {{0, 1, 3}, {2}}},
      // For their sizes: 0's calls from the small 2 count more than the
      // more it has from the large 1, which then does not fit with them.
      {"small callers first", {1, 6, 1}, {{0, 1, 5}, {0, 2, 4}}, 7, {{0, 2}, {1}}},
      {"self calls and calls out of range are left out", {4, 4}, {{0, 0, 99}, {1, 7, 99}, {0, 1, 1}}, 8, {{0, 1}}},
      {"nothing to group", {}, {}, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Groups groups = call_groups(c.sizes, c.calls, c.bound);
    EXPECT_EQ(groups, c.expected);
    // Every function once, and the same groups from the same input.
    std::vector<int> seen(c.sizes.size(), 0);
    for (const auto& g : groups)
      for (uint32_t f : g) ++seen[f];
    for (size_t f = 0; f < seen.size(); ++f) EXPECT_EQ(seen[f], 1) << "function " << f;
    EXPECT_EQ(call_groups(c.sizes, c.calls, c.bound), groups);
  }
}

// A group copies the small functions of other groups that its code calls,
// the most called for their size first while its room lasts, and the
// small callees of what it copied in turn; never a function it holds, nor
// one too large to copy.
TEST(CallGroups, GroupsCopyTheSmallCalleesTheyCallMost) {
  using wasm::detail::callee_copies;
  using wasm::detail::CopyLimits;
  struct Case {
    const char* name;
    Groups groups;
    std::vector<uint64_t> sizes;
    std::vector<CallEdge> calls;
    CopyLimits limits;
    Groups expected;
  };
  const Case cases[] = {
      // 2 lives with 0; 1's group calls it too and takes a copy, 3 in
      // 1's group is called by nobody outside it.
      {"a callee of two groups", {{0, 2}, {1, 3}}, {10, 10, 4, 4}, {{0, 2, 8}, {1, 2, 1}, {1, 3, 8}}, {8, 100},
       {{}, {2}}},
      {"too large to copy", {{0}, {1}}, {10, 9}, {{0, 1, 64}}, {8, 100}, {{}, {}}},
      // A function larger than any group alone takes its small callees.
      {"a large function alone", {{0}, {1, 2}}, {30, 4, 4}, {{0, 1, 8}, {0, 2, 1}}, {8, 100}, {{1, 2}, {}}},
      // Room for one: 3 is called less than 2 but is a quarter of its
      // size; then 2 no longer fits.
      {"the most called for its size", {{0}, {1, 2, 3}}, {10, 1, 8, 2}, {{0, 2, 8}, {0, 3, 4}}, {8, 9},
       {{3}, {}}},
      {"room for both", {{0}, {1, 2, 3}}, {10, 1, 8, 2}, {{0, 2, 8}, {0, 3, 4}}, {8, 10}, {{2, 3}, {}}},
      // 0 calls 1, which calls 2: both come to 0's group, whichever group
      // each lives in; 2 calls 0, which the group holds already.
      {"a copy's callees come along", {{0}, {1}, {2}}, {10, 3, 3}, {{0, 1, 1}, {1, 2, 8}, {2, 0, 8}}, {8, 100},
       {{1, 2}, {2}, {}}},
      {"self calls, calls out of range and of no weight", {{0}, {1}}, {10, 3}, {{0, 0, 9}, {0, 7, 9}, {0, 1, 0}},
       {8, 100}, {{}, {}}},
      {"nothing to copy", {}, {}, {}, {8, 100}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Groups copies = callee_copies(c.groups, c.sizes, c.calls, c.limits);
    EXPECT_EQ(copies, c.expected);
    ASSERT_EQ(copies.size(), c.groups.size());
    for (size_t g = 0; g < copies.size(); ++g) {
      uint64_t copied = 0;
      for (uint32_t f : copies[g]) {
        EXPECT_EQ(std::count(c.groups[g].begin(), c.groups[g].end(), f), 0) << "group " << g << " copies its own " << f;
        EXPECT_LE(c.sizes[f], c.limits.function);
        copied += c.sizes[f];
      }
      EXPECT_LE(copied, c.limits.room) << "group " << g;
    }
    EXPECT_EQ(callee_copies(c.groups, c.sizes, c.calls, c.limits), copies);
  }
}

// Each call site counts 8 per loop it sits in, up to four deep; the calls
// of one function by another make one edge, a function's calls of itself
// none.
TEST(CallGroups, CallsAreWeightedByTheLoopsTheySitIn) {
  const std::string text = R"((module
    (import "env" "host" (func $host))
    (func $leaf (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (func $caller (param i32) (result i32) (local i32)
      (drop (call $leaf (local.get 0)))
      (call $host)
      (loop $outer
        (drop (call $leaf (local.get 0)))
        (loop $inner
          (drop (call $leaf (local.get 0)))
          (br_if $inner (local.tee 1 (i32.sub (local.get 1) (i32.const 1)))))
        (br_if $outer (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
      (if (local.get 0) (then (drop (call $caller (local.get 0)))))
      (loop $deep (loop (loop (loop (loop (loop
        (drop (call $leaf (local.get 0)))
        (br_if 0 (local.get 1))) (br_if 0 (local.get 1))) (br_if 0 (local.get 1)))
        (br_if 0 (local.get 1))) (br_if 0 (local.get 1))) (br_if $deep (local.get 1)))
      (local.get 1))
    (func (export "run") (param i32) (result i32) (call $caller (local.get 0)))
    (func $back (param i32) (result i32) (loop (drop (call $leaf (local.get 0))) (br_if 0 (local.get 0)))
      (return_call $caller (local.get 0)))
  ))";
  wasm::Config config;
  config.fuel = config.epoch = true;
  config.tiering = wasm::Tiering::interpreter_only;
  wasm::Engine engine(config);
  auto module = wasm::Module::compile(engine, wasm_test::wat(text, {"--enable-tail-call"}));
  ASSERT_TRUE(module) << module.error().message;
  auto plain = wasm::detail::plain_translation(module->data(), config);
  ASSERT_TRUE(plain);
  // Defined functions: 0 $leaf, 1 $caller, 2 run, 3 $back.
  const std::vector<CallEdge> calls = wasm::detail::direct_calls(*plain);
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> got;
  for (const CallEdge& e : calls) got.emplace_back(e.caller, e.callee, e.weight);
  const std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> expected = {
      {1, 0, 1 + 8 + 64 + 4096},  // the deepest call counts as four loops deep
      {2, 1, 1},
      {3, 0, 8},
      {3, 1, 1},  // a tail call is a call
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
