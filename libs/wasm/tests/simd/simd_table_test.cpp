// The SIMD instruction table and kernel table agree with each other: every
// sub-opcode finds its own row, unused numbers find none, and each row's
// kernel has the calling shape its immediate and signature demand.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "simd/simd.hpp"

namespace wasm {
namespace {

// Expands the opcode list into a plain array and holds the lookup functions and the kernel table
// to it. The tests walk the same rows: a number must lead to its entry, the entry's immediate,
// access size and lane count must fit together, and the kernel must be of the kind the entry calls
// for. expected_kind works that kind out from immediate and signature without looking at the
// kernel, so a kernel stored under the wrong kind shows as a mismatch. has_function then checks
// the one function pointer that the kind selects.
struct Row {
  std::uint32_t code;
  SimdOp op;
  const char* name;
};

// Three of the seven columns are kept. The tests read the others through simd_op_info, so they
// check the engine's own table and not a second copy.
constexpr Row all_rows[] = {
#define TOLVANE_SIMD_OP(code, name, text, immediate, signature, bytes, lanes) {code, SimdOp::name, text},
#include "simd/simd_opcodes.def"
};

TEST(SimdTable, EveryCodeFindsItsOwnRowAndNamesAreUnique) {
  std::set<std::string> names;
  for (const Row& row : all_rows) {
    const SimdOpInfo* info = find_simd_op(row.code);
    // Fatal, because info is dereferenced just below.
    ASSERT_NE(info, nullptr) << row.name;
    EXPECT_EQ(info->op, row.op) << row.name;
    EXPECT_STREQ(info->name, row.name);
    // Compares addresses: lookup by number and lookup by enumerator must reach the same object,
    // not two equal ones.
    EXPECT_EQ(&simd_op_info(row.op), info);
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate " << row.name;
  }
  EXPECT_EQ(names.size(), 236u) << "fixed-width SIMD has 236 instructions";
}

TEST(SimdTable, UnusedNumbersAreUnknown) {
  // Gaps inside the range, the first number past it, and the largest u32
  // (the decoder hands over whatever LEB128 value it read).
  for (std::uint32_t code : {0x9au, 0xa2u, 0xa5u, 0xa6u, 0xafu, 0xb0u, 0xb2u, 0xb3u, 0xb4u, 0xbbu, 0xc2u,
                             0xc5u, 0xc6u, 0xcfu, 0xd0u, 0xd2u, 0xd3u, 0xd4u, 0xe2u, 0xeeu, 0x100u, 0x1ffu,
                             0xffffffffu}) {
    EXPECT_EQ(find_simd_op(code), nullptr) << std::hex << code;
  }
}

TEST(SimdTable, MemoryAndLaneColumnsAreConsistent) {
  for (const Row& row : all_rows) {
    const SimdOpInfo& info = simd_op_info(row.op);
    const bool memory = info.immediate == SimdImmediate::MemArg || info.immediate == SimdImmediate::MemArgLane;
    const bool lane = info.immediate == SimdImmediate::Lane || info.immediate == SimdImmediate::MemArgLane;
    if (memory) {
      EXPECT_TRUE(info.access_bytes == 1 || info.access_bytes == 2 || info.access_bytes == 4 ||
                  info.access_bytes == 8 || info.access_bytes == 16)
          << row.name;
    } else {
      EXPECT_EQ(info.access_bytes, 0) << row.name;
    }
    if (lane) {
      EXPECT_TRUE(info.lane_count == 2 || info.lane_count == 4 || info.lane_count == 8 || info.lane_count == 16)
          << row.name;
    } else {
      EXPECT_EQ(info.lane_count, 0) << row.name;
    }
    // One access fills one lane, so size times count is the whole vector: a 2-byte access goes
    // with 8 lanes.
    if (info.immediate == SimdImmediate::MemArgLane) {
      EXPECT_EQ(info.access_bytes * info.lane_count, 16) << row.name;
    }
  }
}

// The calling shape each row must get, worked out from the row alone.
SimdKernelKind expected_kind(const SimdOpInfo& info) {
  using Sig = SimdSignature;
  switch (info.immediate) {
    case SimdImmediate::Const: return SimdKernelKind::Const;
    case SimdImmediate::Shuffle: return SimdKernelKind::Shuffle;
    case SimdImmediate::MemArg:
      // Both shapes take an address; a signature that returns nothing is what marks the store.
      return info.signature == Sig::I32V128ToNone ? SimdKernelKind::Store : SimdKernelKind::Load;
    case SimdImmediate::MemArgLane:
      return info.signature == Sig::I32V128ToNone ? SimdKernelKind::StoreLane : SimdKernelKind::LoadLane;
    case SimdImmediate::Lane:
      // A scalar result means a lane is read out. Any other signature counts as a replacement, so
      // a wrong one surfaces later as a kind mismatch.
      switch (info.signature) {
        case Sig::V128ToI32:
        case Sig::V128ToI64:
        case Sig::V128ToF32:
        case Sig::V128ToF64: return SimdKernelKind::ExtractLane;
        default: return SimdKernelKind::ReplaceLane;
      }
    case SimdImmediate::None: break;
  }
  switch (info.signature) {
    case Sig::I32ToV128:
    case Sig::I64ToV128:
    case Sig::F32ToV128:
    case Sig::F64ToV128: return SimdKernelKind::Splat;
    case Sig::V128ToV128: return SimdKernelKind::Unary;
    // The same signature with a lane immediate has already returned ExtractLane above; without an
    // immediate it is a test.
    case Sig::V128ToI32: return SimdKernelKind::Test;
    case Sig::V128V128ToV128: return SimdKernelKind::Binary;
    case Sig::V128V128V128ToV128: return SimdKernelKind::Ternary;
    case Sig::V128I32ToV128: return SimdKernelKind::Shift;
    // ADD_FAILURE does not leave the function, so a value is still returned.
    default: ADD_FAILURE() << "no kernel shape for " << info.name; return SimdKernelKind::Const;
  }
}

// Const passes without a pointer. The final return catches a kind outside the enumerators.
bool has_function(const SimdKernel& k) {
  switch (k.kind) {
    case SimdKernelKind::Const: return true;
    case SimdKernelKind::Load: return k.load != nullptr;
    case SimdKernelKind::LoadLane: return k.load_lane != nullptr;
    case SimdKernelKind::Store: return k.store != nullptr;
    case SimdKernelKind::StoreLane: return k.store_lane != nullptr;
    case SimdKernelKind::Shuffle: return k.shuffle != nullptr;
    case SimdKernelKind::Unary: return k.unary != nullptr;
    case SimdKernelKind::Binary: return k.binary != nullptr;
    case SimdKernelKind::Ternary: return k.ternary != nullptr;
    case SimdKernelKind::Shift: return k.shift != nullptr;
    case SimdKernelKind::Test: return k.test != nullptr;
    case SimdKernelKind::Splat: return k.splat != nullptr;
    case SimdKernelKind::ExtractLane: return k.extract_lane != nullptr;
    case SimdKernelKind::ReplaceLane: return k.replace_lane != nullptr;
  }
  return false;
}

TEST(SimdTable, EveryInstructionHasAKernelOfItsShape) {
  for (const Row& row : all_rows) {
    const SimdOpInfo& info = simd_op_info(row.op);
    const SimdKernel& kernel = simd_kernel(row.op);
    const SimdKernelKind kind = expected_kind(info);
    // Fatal, since has_function picks its pointer by kernel.kind and would look at the wrong one.
    ASSERT_EQ(kernel.kind, kind) << row.name;
    EXPECT_TRUE(has_function(kernel)) << row.name;
  }
}

}  // namespace
}  // namespace wasm
