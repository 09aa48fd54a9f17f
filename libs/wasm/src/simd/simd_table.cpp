// The SIMD kernel table: each instruction's operation, gathered once from
// the integer, float and memory operation files.
#include "simd.hpp"

#include "simd_lanes.hpp"

#include <array>

namespace wasm {

const SimdKernel& simd_kernel(SimdOp op) {
  // Filled once, on first use, from the three operation areas; a row none
  // of them claims stays Const, which only v128.const is.
  static const std::array<SimdKernel, 256> kernels = [] {
    std::array<SimdKernel, 256> table{};
    for (const SimdOpInfo& row : simd_rows::all) {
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
