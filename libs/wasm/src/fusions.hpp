// Every fused instruction of the translator, one row each: the sequence it
// replaces, the internal instructions (handlers) it makes, the benchmark
// kernel that motivated it and the gain measured when it came in
// (instructions counted by cachegrind over one warm-up and one run of
// wasm_bench, and the best time where one was taken; "abc1234" is the
// commit that measured it). A fusion that no longer pays shows here first:
// switch it off with Config::fusions_off (one bit per row, in this order),
// measure the kernels and a wider corpus, and drop the row, its translator
// code and its handlers together when it does not pay.
//
// X(Name, "sequence replaced", "fused instructions", "kernel", "measured gain")
#pragma once

#include <cstdint>
#include <string_view>

#include "wasm/wasm.hpp"

#define WASM_FUSIONS(X)                                                                                           \
  X(ConstantOperand, "a binary operation whose second operand is an i32/i64 constant",                            \
    "op_<name>I (WASM_IMM_OPS)", "all", "32e3df8: first form, not measured on its own")                          \
  X(AbsoluteAddress, "i32.const; a load or store", "op_<access>Abs", "memory_loop",                              \
    "4c8ff9c: not measured on its own")                                                                           \
  X(AddressPlusConstant, "a slot plus a constant; a load or store at it (the sum waits for its user)",            \
    "op_<access>AddI, op_V128LoadAddI, op_V128StoreAddI", "memory_loop, int_loop, simd_loop",                     \
    "956faaa: int_loop 1290M -> 1162M, memory_loop 1055M -> 998M; 72ff538 (sum waits): memory_loop 921M -> 918M; " \
    "2153a4f (vector forms, with VectorConstantShift): simd_loop 1297M -> 1020M, 0.12 s -> 0.066 s")             \
  X(ScaledAddress, "i32.shl by a constant; i32.add of a constant; a load or store at the sum",                     \
    "op_<access>Scaled", "memory_loop", "df2fb12: memory_loop 918M -> 825M, 0.058 s -> 0.048 s")                  \
  X(ShiftThenConstant, "i32.shl by a constant; i32.or or i32.add of a constant (2 * i + 1)",                       \
    "op_I32ShlOrI, op_I32ShlAddI", "memory_loop", "7fbe13e: memory_loop 637M -> 624M (with ShiftThenConstantAddress)") \
  X(ShiftThenConstantAddress, "op_I32ShlAddI; a load or store at its result", "op_<access>Scaled", "memory_loop", \
    "7fbe13e: memory_loop 637M -> 624M (with ShiftThenConstant)")                                                \
  X(StorePair, "i32.store; i32.store", "op_I32StorePair", "memory_loop",                                         \
    "b2eb06d: memory_loop 624M -> 514M, 0.036 s -> 0.027 s (with ScaledLoadsCompared)")                          \
  X(MultiplyByConstantAdd, "i32.mul by a constant; i32.add of a slot", "op_I32MulIAdd", "memory_loop",            \
    "da11142: see MultiplyAddConstant")                                                                           \
  X(ShiftedOperand, "i32.shl or i32.shr_u by a constant; i32.xor, i32.add or i32.or with it",                     \
    "op_I32XorShl and the others of WASM_SHIFTED_OPS", "int_loop", "4c71a3c: int_loop 1186M -> 970M")             \
  X(SelectOnComparison, "an i32 comparison; select on it", "op_Select<comparison>, op_Select<comparison>I",       \
    "float_loop, memory_loop",                                                                                    \
    "8f87e37: float_loop 869M -> 796M, memory_loop 666M -> 637M (with JumpOnNegatedComparison)")                  \
  X(SelectOnMask, "i32.and with a constant; select on it", "op_SelectI32AndI", "int_loop", "f03acd3") \
  X(CompareAndJump, "an i32 comparison; br_if or if on it", "op_Jump<comparison>, op_Jump<comparison>I",          \
    "all", "32e3df8: first form, not measured on its own")                                                       \
  X(JumpOnEqz, "i32.eqz; br_if or if on it", "op_JumpIf, op_JumpUnless with the sense turned", "all",             \
    "32e3df8: first form, not measured on its own")                                                              \
  X(JumpOnNegatedComparison, "an i32 or float comparison; i32.eqz; br_if or if",                                 \
    "the compare-and-jump with the sense turned", "float_loop, memory_loop", "8f87e37: see SelectOnComparison")  \
  X(FloatCompareAndJump, "a float comparison (with a constant or not); br_if or if on it",                        \
    "the WASM_FLOAT_JUMP_OPS forms (Name, NameNot, NameI, NameNotI)", "float_loop",                               \
    "1fb12b4: float_loop 1234M -> 1168M, 0.103 s -> 0.090 s")                                                     \
  X(StepAndJump, "i32.add of a constant; br_if on the sum", "op_I32AddIJumpIf, op_I32AddIJumpUnless", "int_loop", \
    "956faaa: see AddressPlusConstant")                                                                           \
  X(CounterStepAndCompare, "i32.add of a constant; an i32 compare-and-jump on the sum",                            \
    "op_<jump>Add, op_<jump>IAdd", "memory_loop, simd_loop, float_loop, calls",                                   \
    "3915615: memory_loop 825M -> 805M, simd_loop 910M -> 894M, float_loop 1168M -> 1150M, calls 1125M -> 1122M")  \
  X(FloatMultiplyAdd, "f32.mul or f64.mul; an addition of its type to the product", "op_F32MulAdd, op_F64MulAdd", \
    "float_loop", "114fef8: float_loop 1131M -> 1044M, 0.081 s -> 0.075 s")                                      \
  X(FloatProductOrDifferenceAdd, "a float product by a constant, or a difference; an addition to it, either side", \
    "op_<type>MulIAdd, op_<type>AddMulI, op_<type>SubAdd, op_<type>AddSub", "float_loop",                        \
    "f8f2b40: float_loop 796M -> 721M")                                                                           \
  X(ReturnResult, "an i32 add, sub, mul, and, or or xor of two slots; return of its result",                      \
    "op_<operation>Return (WASM_RETURN_BINARY_OPS)", "calls", "51f091a: calls 723M -> 682M, 0.0367 s -> 0.0313 s") \
  X(CopyPair, "two copies in a row between neighbouring slots (arguments set up for a call)", "op_Copy2",         \
    "calls", "b4c1fc4: calls 836M -> 832M")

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
