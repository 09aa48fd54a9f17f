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
// mean, and still at least half of that with its best program left out,
// so that one program's loop does not carry it. Below that a gain is
// within what the row's handlers cost in the dispatch loop's size, which
// the counts do not see (the cache they take from the handlers every
// program runs); a row with no handlers of its own need only gain across
// the corpus. Switch a row off with Config::fusions_off (one bit per row,
// in this order), measure the corpus and the kernels, and drop the row,
// its translator code and its handlers together when it does not pay.
//
// X(Name, "sequence replaced", "fused instructions", "kernel", "measured gain")
#pragma once

#include <cstdint>
#include <string_view>

#include "wasm/wasm.hpp"

#define WASM_FUSIONS(X)                                                                                        \
  X(ConstantOperand, "a binary operation whose second operand is an i32/i64 constant",                         \
    "op_<name>I (WASM_IMM_OPS)", "all",                                                                        \
    "1cac615: corpus geomean -14.82 % instructions (brotli -15.61 %, sqlite -14.02 %); "                       \
    "kernels calls -20.27 %, float_loop -19.25 %, int_loop -51.97 %, memory_loop -44.61 %, simd_loop -7.54 %") \
  X(AbsoluteAddress, "i32.const; a load or store",                                                             \
    "op_<access>Abs", "memory_loop",                                                                           \
    "1cac615: corpus geomean -0.26 % instructions (brotli 0.00 %, sqlite -0.19 %, lua -0.59 %); "              \
    "kernels calls -5.36 %, memory_loop -0.52 %")                                                              \
  X(AddressPlusConstant, "a slot plus a constant; a load or store at it (the sum waits for its user)",         \
    "op_<access>AddI", "memory_loop, int_loop",                                                                \
    "1cac615: corpus geomean -0.67 % instructions (brotli -0.72 %, sqlite -0.62 %); "                          \
    "kernels memory_loop -0.37 %, simd_loop -1.24 %")                                                          \
  X(StorePair, "i32.store; i32.store",                                                                         \
    "op_I32StorePair", "memory_loop",                                                                          \
    "1cac615: corpus geomean -0.07 % instructions (brotli -0.07 %, sqlite -0.03 %, lua -0.11 %); "             \
    "kernels memory_loop -0.11 %")                                                                             \
  X(MultiplyByConstantAdd, "i32.mul by a constant; i32.add of a slot",                                         \
    "op_I32MulIAdd", "memory_loop",                                                                            \
    "1cac615: corpus geomean -0.21 % instructions (brotli -0.20 %, sqlite -0.43 %, lua -0.01 %); "             \
    "kernels memory_loop -0.30 %")                                                                             \
  X(ShiftedOperand, "i32.shl or i32.shr_u by a constant; i32.xor, i32.add or i32.or with it",                  \
    "op_I32XorShl and the others of WASM_SHIFTED_OPS", "int_loop",                                             \
    "1cac615: corpus geomean -1.26 % instructions (brotli -2.05 %, sqlite -0.58 %, lua -1.15 %); "             \
    "kernels calls +0.16 %, int_loop -21.44 %")                                                                \
  X(SelectOnComparison, "an i32 comparison; select on it",                                                     \
    "op_Select<comparison>, op_Select<comparison>I", "float_loop, memory_loop",                                \
    "1cac615: corpus geomean -0.25 % instructions (brotli -0.32 %, sqlite -0.16 %, lua -0.27 %); "             \
    "kernels memory_loop -8.54 %")                                                                             \
  X(CompareAndJump, "an i32 comparison; br_if or if on it",                                                    \
    "op_Jump<comparison>, op_Jump<comparison>I", "all",                                                        \
    "1cac615: corpus geomean -8.62 % instructions (brotli -11.91 %, sqlite -5.21 %); "                         \
    "kernels calls -7.69 %, float_loop -9.52 %, memory_loop -15.08 %, simd_loop -2.21 %")                      \
  X(JumpOnEqz, "i32.eqz; br_if or if on it",                                                                   \
    "op_JumpIf, op_JumpUnless with the sense turned", "all",                                                   \
    "1cac615: corpus geomean -2.68 % instructions (brotli -2.01 %, sqlite -3.35 %); "                          \
    "kernels float_loop -0.16 %")                                                                              \
  X(StepAndJump, "i32.add of a constant; br_if on the sum",                                                    \
    "op_I32AddIJumpIf, op_I32AddIJumpUnless", "int_loop",                                                      \
    "1cac615: corpus geomean -0.22 % instructions (brotli -0.16 %, sqlite -0.41 %, lua -0.09 %); "             \
    "kernels float_loop -0.17 %, int_loop -5.34 %, memory_loop -0.34 %")                                       \
  X(CounterStepAndCompare, "i32.add of a constant; an i32 compare-and-jump on the sum",                        \
    "op_<jump>Add, op_<jump>IAdd", "memory_loop, simd_loop, float_loop, calls",                                \
    "1cac615: corpus geomean -0.24 % instructions (brotli -0.50 %, sqlite -0.07 %, lua -0.13 %); "             \
    "kernels calls -1.98 %, float_loop -2.73 %, memory_loop -1.70 %, simd_loop -0.87 %")                       \
  X(CopyPair, "two copies in a row between neighbouring slots (arguments set up for a call)",                  \
    "op_Copy2", "calls",                                                                                       \
    "1cac615: corpus geomean -0.06 % instructions (brotli -0.07 %, sqlite -0.03 %, lua -0.07 %); "             \
    "kernels calls -0.86 %")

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
