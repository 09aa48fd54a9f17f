// The SIMD kernel table: each instruction's operation, gathered once from
// the integer, float and memory operation files.
#include "simd.hpp"

#include "simd_lanes.hpp"

#include <array>

namespace wasm {

namespace {

using KernelTable = std::array<SimdKernel, 256>;

// Filled from the three operation areas; a row none of them claims stays
// Const, which only v128.const is.
KernelTable gather_kernels(bool canonical_nans) {
  KernelTable table{};
  for (const SimdOpInfo& row : simd_rows::all) {
    SimdKernel k = simd::integer_kernel(row.op);
    if (k.kind == SimdKernelKind::Const) {
      k = simd::float_kernel(row.op, canonical_nans);
    }
    if (k.kind == SimdKernelKind::Const) {
      k = simd::memory_kernel(row.op);
    }
    table[static_cast<std::uint8_t>(row.op)] = k;
  }
  return table;
}

}  // namespace

const SimdKernel& simd_kernel(SimdOp op, bool canonical_nans) {
  static const KernelTable plain = gather_kernels(false);
  static const KernelTable canonical = gather_kernels(true);
  return (canonical_nans ? canonical : plain)[static_cast<std::uint8_t>(op)];
}

}  // namespace wasm
