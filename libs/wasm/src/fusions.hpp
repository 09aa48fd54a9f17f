// Every fused instruction of the translator, one row each: the sequence it
// replaces, the internal instructions (handlers) it makes, the benchmark
// kernel that first motivated it and what it gains on the corpus of real
// programs (libs/wasm/bench/corpus.sh) and on the kernels: instructions
// counted by cachegrind over one call of wasm_bench without its warm-up
// (--repeat 1 --no-warm-up, compile included), as plug-ins run (fuel,
// epoch deadlines and NaN canonicalisation on), with the row left out
// alone against every row on; the corpus figure is the geometric mean
// over lua, sqlite, lz4, brotli, regex, json and xml ("abc1234" is the
// commit measured). Times are left out: on the shared machine they moved
// by more than any one row gains.
//
// A row stays only while it pays on the corpus, not merely on the kernel
// it was made for: at least 0.1 % fewer instructions on the geometric
// mean, and a gain on most of its programs, so that one program's loop
// does not carry it. Below that a gain is within what the row's handlers
// cost in the dispatch loop's size, which the counts do not see (the
// cache they take from the handlers every program runs); a row with no
// handlers of its own need only gain across the corpus. Switch a row off
// with Config::fusions_off (one bit per row, in this order), measure the
// corpus and the kernels, and drop the row, its translator code and its
// handlers together when it does not pay.
//
// X(Name, "sequence replaced", "fused instructions", "kernel", "measured gain")
#pragma once

#include <cstdint>
#include <string_view>

#include "wasm/wasm.hpp"

#define WASM_FUSIONS(X)                                                                                        \
  X(ConstantOperand, "a binary operation whose second operand is an i32/i64 constant",                         \
    "op_<name>I (WASM_IMM_OPS)", "all",                                                                        \
    "017e933: corpus geomean -14.79 % instructions (lua -14.01 %, sqlite -13.36 %, lz4 -16.53 %, "             \
    "brotli -15.02 %, regex -13.23 %, json -15.03 %, xml -16.32 %); kernels calls -15.61 %, "                  \
    "float_loop -12.18 %, int_loop -42.25 %, memory_loop -30.07 %, simd_loop -5.70 %")                         \
  X(AbsoluteAddress, "i32.const; a load or store",                                                             \
    "op_<access>Abs", "memory_loop",                                                                           \
    "017e933: corpus geomean -0.20 % instructions (lua -0.63 %, sqlite -0.20 %, lz4 0.00 %, "                  \
    "brotli 0.00 %, regex -0.23 %, json -0.36 %, xml 0.00 %); kernels calls -3.73 %, "                         \
    "memory_loop -0.46 %")                                                                                     \
  X(AddressPlusConstant, "a slot plus a constant; a load or store at it (the sum waits for its user)",         \
    "op_<access>AddI", "memory_loop, int_loop",                                                                \
    "28564a2: corpus geomean -0.84 % instructions (lua -0.32 %, sqlite -0.58 %, lz4 -0.95 %, "                 \
    "brotli -0.69 %, regex -0.80 %, json -1.37 %, xml -1.17 %); kernels memory_loop -0.33 %")                  \
  X(ShiftThenConstant, "i32.shl by a constant; i32.or or i32.add of a constant (2 * i + 1)",                   \
    "op_I32ShlOrI, op_I32ShlAddI", "memory_loop",                                                              \
    "28564a2: corpus geomean -0.16 % instructions (lua -0.07 %, sqlite -0.04 %, lz4 -0.02 %, "                 \
    "brotli -0.08 %, regex -0.73 %, json -0.06 %, xml -0.11 %); kernels calls -3.24 %, "                       \
    "memory_loop -13.36 %")                                                                                    \
  X(ShiftThenConstantAddress, "op_I32ShlAddI; a load or store at its result",                                  \
    "op_<access>Scaled", "memory_loop",                                                                        \
    "28564a2: corpus geomean -0.15 % instructions (lua -0.03 %, sqlite -0.03 %, lz4 -0.02 %, "                 \
    "brotli -0.08 %, regex -0.73 %, json -0.02 %, xml -0.11 %); kernels calls -3.24 %, "                       \
    "memory_loop -10.72 %")                                                                                    \
  X(StorePair, "i32.store; i32.store",                                                                         \
    "op_I32StorePair", "memory_loop",                                                                          \
    "017e933: corpus geomean -0.12 % instructions (lua -0.10 %, sqlite -0.03 %, lz4 -0.08 %, "                 \
    "brotli -0.06 %, regex -0.23 %, json -0.19 %, xml -0.13 %); kernels memory_loop -0.09 %")                  \
  X(MultiplyByConstantAdd, "i32.mul by a constant; i32.add of a slot",                                         \
    "op_I32MulIAdd", "memory_loop",                                                                            \
    "017e933: corpus geomean -0.14 % instructions (lua -0.01 %, sqlite -0.40 %, lz4 -0.05 %, "                 \
    "brotli -0.19 %, regex -0.06 %, json -0.20 %, xml -0.07 %); kernels memory_loop -0.23 %")                  \
  X(ShiftedOperand, "i32.shl or i32.shr_u by a constant; i32.xor, i32.add or i32.or with it",                  \
    "op_I32XorShl and the others of WASM_SHIFTED_OPS", "int_loop",                                             \
    "017e933: corpus geomean -0.86 % instructions (lua -1.14 %, sqlite -0.54 %, lz4 -0.95 %, "                 \
    "brotli -1.95 %, regex -0.44 %, json -0.71 %, xml -0.31 %); kernels calls -0.39 %, "                       \
    "int_loop -15.74 %")                                                                                       \
  X(SelectOnComparison, "an i32 comparison; select on it",                                                     \
    "op_Select<comparison>, op_Select<comparison>I", "float_loop, memory_loop",                                \
    "017e933: corpus geomean -0.25 % instructions (lua -0.25 %, sqlite -0.16 %, lz4 -0.57 %, "                 \
    "brotli -0.31 %, regex -0.05 %, json -0.15 %, xml -0.28 %); kernels memory_loop -3.48 %")                  \
  X(CompareAndJump, "an i32 comparison; br_if or if on it",                                                    \
    "op_Jump<comparison>, op_Jump<comparison>I", "all",                                                        \
    "017e933: corpus geomean -6.73 % instructions (lua -4.19 %, sqlite -4.95 %, lz4 -10.24 %, "                \
    "brotli -11.51 %, regex -5.33 %, json -4.71 %, xml -5.91 %); kernels calls -5.54 %, "                      \
    "float_loop -8.27 %, memory_loop -12.09 %, simd_loop -1.72 %")                                             \
  X(JumpOnEqz, "i32.eqz; br_if or if on it",                                                                   \
    "op_JumpIf, op_JumpUnless with the sense turned", "all",                                                   \
    "017e933: corpus geomean -2.72 % instructions (lua -2.40 %, sqlite -3.18 %, lz4 -2.13 %, "                 \
    "brotli -1.92 %, regex -1.76 %, json -3.30 %, xml -4.32 %); kernels float_loop -5.93 %")                   \
  X(StepAndJump, "i32.add of a constant; br_if on the sum",                                                    \
    "op_I32AddIJumpIf, op_I32AddIJumpUnless", "int_loop",                                                      \
    "017e933: corpus geomean -0.21 % instructions (lua -0.09 %, sqlite -0.38 %, lz4 -0.69 %, "                 \
    "brotli -0.15 %, regex -0.05 %, json -0.04 %, xml -0.10 %); kernels float_loop -0.14 %, "                  \
    "int_loop -4.46 %, memory_loop -0.26 %")                                                                   \
  X(CounterStepAndCompare, "i32.add of a constant; an i32 compare-and-jump on the sum",                        \
    "op_<jump>Add, op_<jump>IAdd", "memory_loop, simd_loop, float_loop, calls",                                \
    "017e933: corpus geomean -0.30 % instructions (lua -0.13 %, sqlite -0.08 %, lz4 -0.54 %, "                 \
    "brotli -0.54 %, regex -0.22 %, json -0.31 %, xml -0.31 %); kernels calls -0.25 %, "                       \
    "float_loop -2.74 %, memory_loop -1.64 %, simd_loop -0.46 %")                                              \
  X(CopyPair, "two copies in a row between neighbouring slots (arguments set up for a call)",                  \
    "op_Copy2", "calls",                                                                                       \
    "017e933: corpus geomean -0.06 % instructions (lua -0.07 %, sqlite -0.02 %, lz4 -0.06 %, "                 \
    "brotli -0.06 %, regex -0.06 %, json -0.02 %, xml -0.10 %); kernels calls -0.77 %")

namespace wasm::detail {

enum class Fusion : uint8_t {
#define WASM_FUSION_ENUM(name, ...) name,
  WASM_FUSIONS(WASM_FUSION_ENUM)
#undef WASM_FUSION_ENUM
};

struct FusionRow {
  Fusion fusion;
  std::string_view name;
  std::string_view replaces;
  std::string_view fused;
  std::string_view kernel;
  std::string_view gain;
};

inline constexpr FusionRow fusion_table[] = {
#define WASM_FUSION_ROW(name, replaces, fused, kernel, gain) {Fusion::name, #name, replaces, fused, kernel, gain},
    WASM_FUSIONS(WASM_FUSION_ROW)
#undef WASM_FUSION_ROW
};
static_assert(std::size(fusion_table) <= 64, "Config::fusions_off has one bit per fusion");

// Whether the engine's settings leave fusion `f` on.
inline bool fuses(const Config& config, Fusion f) {
  return ((config.fusions_off >> static_cast<unsigned>(f)) & 1) == 0;
}

}  // namespace wasm::detail
