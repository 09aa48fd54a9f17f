// Fixed-width SIMD for the engine: the 128-bit value type, the instruction
// table (expanded from simd_opcodes.def) and the operations as pure
// functions, reached through one kernel table that the translator reads once
// per instruction so the dispatch loop makes a single indirect call.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace wasm {

// A v128 value: 16 bytes in little-endian lane order (lane 0 of any shape
// starts at bytes[0]), the same order as in linear memory.
struct V128 {
  alignas(16) std::uint8_t bytes[16];

  friend bool operator==(const V128&, const V128&) = default;
};
static_assert(sizeof(V128) == 16);

// One enumerator per instruction, valued as its sub-opcode after 0xFD.
enum class SimdOp : std::uint8_t {
#define TOLVANE_SIMD_OP(code, name, text, immediate, signature, bytes, lanes) name = code,
#include "simd_opcodes.def"
};

// The immediate that follows the sub-opcode in the binary.
enum class SimdImmediate : std::uint8_t {
  None,
  MemArg,      // alignment exponent and offset
  MemArgLane,  // memarg, then one lane-index byte
  Lane,        // one lane-index byte
  Shuffle,     // 16 lane-index bytes, each < 32
  Const,       // 16 literal bytes
};

// Operand types (pushed left to right), then "To", then the result type.
enum class SimdSignature : std::uint8_t {
  NoneToV128,
  I32ToV128,
  I64ToV128,
  F32ToV128,
  F64ToV128,
  V128ToV128,
  V128ToI32,
  V128ToI64,
  V128ToF32,
  V128ToF64,
  V128V128ToV128,
  V128V128V128ToV128,
  V128I32ToV128,
  V128I64ToV128,
  V128F32ToV128,
  V128F64ToV128,
  I32V128ToV128,
  I32V128ToNone,
};

struct SimdOpInfo {
  SimdOp op;
  const char* name;  // text-format name, e.g. "i32x4.add"
  SimdImmediate immediate;
  SimdSignature signature;
  // Loads and stores: bytes accessed; the largest valid alignment exponent
  // is log2 of it. Zero for other instructions.
  std::uint8_t access_bytes;
  // Lane and MemArgLane immediates: the lane index must be below this.
  std::uint8_t lane_count;
};

namespace simd_rows {

inline constexpr SimdOpInfo all[] = {
#define TOLVANE_SIMD_OP(code, name, text, immediate, signature, bytes, lanes) \
  {SimdOp::name, text, SimdImmediate::immediate, SimdSignature::signature, bytes, lanes},
#include "simd_opcodes.def"
};

// Sub-opcode -> index in `all`, or -1 for numbers no instruction uses.
inline constexpr std::array<std::int16_t, 256> by_code = [] {
  std::array<std::int16_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < std::size(all); ++i) {
    table[static_cast<std::uint8_t>(all[i].op)] = static_cast<std::int16_t>(i);
  }
  return table;
}();

}  // namespace simd_rows

// The row for a sub-opcode, or nullptr when no SIMD instruction has that
// number (the sub-opcode is read as a u32, so any value may arrive). Inline
// and two loads, so the interpreter may look rows up as it runs.
[[nodiscard]] inline const SimdOpInfo* find_simd_op(std::uint32_t code) {
  if (code >= simd_rows::by_code.size() || simd_rows::by_code[code] < 0) {
    return nullptr;
  }
  return &simd_rows::all[simd_rows::by_code[code]];
}

// The row for a known instruction.
[[nodiscard]] inline const SimdOpInfo& simd_op_info(SimdOp op) {
  const SimdOpInfo* info = find_simd_op(static_cast<std::uint8_t>(op));
  assert(info != nullptr && "SimdOp value outside the instruction table");
  return *info;
}

// How the interpreter calls an instruction's operation. Scalars cross this
// interface as raw bits: i32 and f32 in the low 32 bits of a uint64_t (upper
// bits zero on return), i64 and f64 as all 64 bits, so NaN payloads survive.
//
// Memory kernels receive a pointer to the first byte of the access, already
// bounds-checked by the caller for SimdOpInfo::access_bytes bytes at the
// effective address; the pointer may be unaligned. Lane indices are the
// validated immediate (below SimdOpInfo::lane_count). No kernel traps, has
// undefined behaviour for any input, or fuses a multiply with an add.
enum class SimdKernelKind : std::uint8_t {
  Const,        // no kernel: push the 16 immediate bytes
  Load,         // [i32 address] -> [v128]
  LoadLane,     // [i32 address, v128] -> [v128]
  Store,        // [i32 address, v128] -> []
  StoreLane,    // [i32 address, v128] -> []
  Shuffle,      // [v128 a, v128 b] -> [v128], with the 16 lane bytes
  Unary,        // [v128] -> [v128]
  Binary,       // [v128 a, v128 b] -> [v128]
  Ternary,      // [v128 a, v128 b, v128 c] -> [v128]
  Shift,        // [v128, i32 count] -> [v128]; the count is taken modulo lane width
  Test,         // [v128] -> [i32]
  Splat,        // [scalar] -> [v128]
  ExtractLane,  // [v128] -> [scalar]
  ReplaceLane,  // [v128, scalar] -> [v128]
};

using SimdLoadFn = V128 (*)(const std::uint8_t* at);
using SimdLoadLaneFn = V128 (*)(const std::uint8_t* at, V128 v, unsigned lane);
using SimdStoreFn = void (*)(std::uint8_t* at, V128 v);
using SimdStoreLaneFn = void (*)(std::uint8_t* at, V128 v, unsigned lane);
using SimdShuffleFn = V128 (*)(V128 a, V128 b, const V128& lanes);
using SimdUnaryFn = V128 (*)(V128 a);
using SimdBinaryFn = V128 (*)(V128 a, V128 b);
using SimdTernaryFn = V128 (*)(V128 a, V128 b, V128 c);
using SimdShiftFn = V128 (*)(V128 a, std::uint32_t count);
using SimdTestFn = std::uint32_t (*)(V128 a);
using SimdSplatFn = V128 (*)(std::uint64_t scalar);
using SimdExtractLaneFn = std::uint64_t (*)(V128 v, unsigned lane);
using SimdReplaceLaneFn = V128 (*)(V128 v, std::uint64_t scalar, unsigned lane);

// An instruction's operation. Exactly the member named by `kind` is set
// (none for Const); read only that one.
struct SimdKernel {
  SimdKernelKind kind;
  union {
    SimdLoadFn load;
    SimdLoadLaneFn load_lane;
    SimdStoreFn store;
    SimdStoreLaneFn store_lane;
    SimdShuffleFn shuffle;
    SimdUnaryFn unary;
    SimdBinaryFn binary;
    SimdTernaryFn ternary;
    SimdShiftFn shift;
    SimdTestFn test;
    SimdSplatFn splat;
    SimdExtractLaneFn extract_lane;
    SimdReplaceLaneFn replace_lane;
  };
};

// The operation of a known instruction; meant to be looked up once while
// translating and stored with the translated instruction, so the dispatch
// loop needs one handler per SimdKernelKind that calls the stored pointer
// (one indirect jump and one indirect call per instruction; a second switch
// on the kind at run time costs more than most kernels). With
// `canonical_nans`, every NaN that float arithmetic produces (add, sub, mul,
// div, sqrt, min, max, the roundings, demote and promote) comes out as the
// positive canonical NaN, for engines that promise reproducible results;
// operations that only move bits (abs, neg, pmin, pmax, lanes, memory) keep
// their NaNs' bits either way.
[[nodiscard]] const SimdKernel& simd_kernel(SimdOp op, bool canonical_nans = false);

}  // namespace wasm
