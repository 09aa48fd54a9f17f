// Lookup of SIMD instruction rows by sub-opcode (built from simd_opcodes.def
// at compile time, so decoding an instruction is one array index) and the
// kernel table gathered from the operation files.
#include "simd.hpp"

#include "simd_lanes.hpp"

#include <array>
#include <cassert>

namespace wasm {
namespace {

constexpr SimdOpInfo simd_rows[] = {
#define TOLVANE_SIMD_OP(code, name, text, immediate, signature, bytes, lanes) \
  {SimdOp::name, text, SimdImmediate::immediate, SimdSignature::signature, bytes, lanes},
#include "simd_opcodes.def"
};

// Sub-opcode -> row index, or -1 for numbers no instruction uses.
constexpr std::array<std::int16_t, 256> row_by_code = [] {
  std::array<std::int16_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < std::size(simd_rows); ++i) {
    table[static_cast<std::uint8_t>(simd_rows[i].op)] = static_cast<std::int16_t>(i);
  }
  return table;
}();

}  // namespace

const SimdOpInfo* find_simd_op(std::uint32_t code) {
  if (code >= row_by_code.size() || row_by_code[code] < 0) {
    return nullptr;
  }
  return &simd_rows[row_by_code[code]];
}

const SimdOpInfo& simd_op_info(SimdOp op) {
  const SimdOpInfo* info = find_simd_op(static_cast<std::uint8_t>(op));
  assert(info != nullptr && "SimdOp value outside the instruction table");
  return *info;
}

const SimdKernel& simd_kernel(SimdOp op) {
  // Filled once, on first use, from the three operation areas; a row none
  // of them claims stays Const, which only v128.const is.
  static const std::array<SimdKernel, 256> kernels = [] {
    std::array<SimdKernel, 256> table{};
    for (const SimdOpInfo& row : simd_rows) {
      SimdKernel k = simd::integer_kernel(row.op);
      if (k.kind == SimdKernelKind::Const) {
        k = simd::float_kernel(row.op);
      }
      if (k.kind == SimdKernelKind::Const) {
        k = simd::memory_kernel(row.op);
      }
      table[static_cast<std::uint8_t>(row.op)] = k;
    }
    return table;
  }();
  return kernels[static_cast<std::uint8_t>(op)];
}

}  // namespace wasm
