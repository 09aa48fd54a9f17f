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
  X(VectorConstantShift, "i32.const; i32x4.shl, i32x4.shr_s or i32x4.shr_u by it",                               \
    "op_I32x4ShlI, op_I32x4ShrSI, op_I32x4ShrUI", "simd_loop", "2153a4f: see AddressPlusConstant")               \
  X(ScaledAddress, "i32.shl by a constant; i32.add of a constant; a load or store at the sum",                     \
    "op_<access>Scaled", "memory_loop", "df2fb12: memory_loop 918M -> 825M, 0.058 s -> 0.048 s")                  \
  X(ShiftThenConstant, "i32.shl by a constant; i32.or or i32.add of a constant (2 * i + 1)",                       \
    "op_I32ShlOrI, op_I32ShlAddI", "memory_loop", "7fbe13e: memory_loop 637M -> 624M (with ShiftThenConstantAddress)") \
  X(ShiftThenConstantAddress, "op_I32ShlAddI; a load or store at its result", "op_<access>Scaled", "memory_loop", \
    "7fbe13e: memory_loop 637M -> 624M (with ShiftThenConstant)")                                                \
  X(StorePair, "i32.store; i32.store", "op_I32StorePair", "memory_loop",                                         \
    "b2eb06d: memory_loop 624M -> 514M, 0.036 s -> 0.027 s (with ScaledLoadsCompared)")                          \
  X(ScaledLoadsCompared, "two i32 loads at scaled addresses; an i32 compare-and-jump or select on the two",       \
    "op_I32Loads<jump>, op_I32LoadsSelect<comparison>", "memory_loop",                                            \
    "b2eb06d: memory_loop 624M -> 514M (with StorePair), calls 815M -> 799M, simd_loop 553M -> 541M")             \
  X(MultiplyAddConstant, "i32.mul by a constant; i32.add of a constant", "op_I32MulIAddI", "memory_loop",         \
    "da11142: memory_loop 514M -> 494M, 0.0279 s -> 0.0267 s (with CopyShiftThenConstant, MultiplyByConstantAdd)") \
  X(CopyShiftThenConstant, "a copy of a slot; op_I32ShlOrI of it (parent = i; i = 2 * i + 1)",                     \
    "op_I32CopyShlOrI", "memory_loop", "da11142: see MultiplyAddConstant")                                        \
  X(MultiplyByConstantAdd, "i32.mul by a constant; i32.add of a slot", "op_I32MulIAdd", "memory_loop",            \
    "da11142: see MultiplyAddConstant")                                                                           \
  X(ShiftedOperand, "i32.shl or i32.shr_u by a constant; i32.xor, i32.add or i32.or with it",                     \
    "op_I32XorShl and the others of WASM_SHIFTED_OPS", "int_loop", "4c71a3c: int_loop 1186M -> 970M")             \
  X(XorShiftPair, "x ^= x << j; x ^= x >> k (two xor-with-shifted steps)",                                         \
    "op_I32XorShlXorShl, op_I32XorShlXorShrU, op_I32XorShrUXorShl, op_I32XorShrUXorShrU", "int_loop",             \
    "d01d5f9: int_loop 682M -> 650M, 0.0392 s -> 0.0366 s")                                                       \
  X(RotatedResult, "i32.add or i32.xor; i32.rotl or i32.rotr by a constant", "op_I32AddRotlI, op_I32XorRotlI",    \
    "int_loop", "f03acd3: int_loop 794M -> 682M, 0.0455 s -> 0.0405 s (with SelectOnMask)")                       \
  X(SelectOnComparison, "an i32 comparison; select on it", "op_Select<comparison>, op_Select<comparison>I",       \
    "float_loop, memory_loop",                                                                                    \
    "8f87e37: float_loop 869M -> 796M, memory_loop 666M -> 637M (with JumpOnNegatedComparison)")                  \
  X(SelectOnMask, "i32.and with a constant; select on it", "op_SelectI32AndI", "int_loop",                        \
    "f03acd3: see RotatedResult")                                                                                 \
  X(CompareAndJump, "an i32 comparison; br_if or if on it", "op_Jump<comparison>, op_Jump<comparison>I",          \
    "all", "32e3df8: first form, not measured on its own")                                                       \
  X(JumpOnEqz, "i32.eqz; br_if or if on it", "op_JumpIf, op_JumpUnless with the sense turned", "all",             \
    "32e3df8: first form, not measured on its own")                                                              \
  X(JumpOnNegatedComparison, "an i32 or float comparison; i32.eqz; br_if or if",                                 \
    "the compare-and-jump with the sense turned", "float_loop, memory_loop", "8f87e37: see SelectOnComparison")  \
  X(FloatCompareAndJump, "a float comparison (with a constant or not); br_if or if on it",                        \
    "the WASM_FLOAT_JUMP_OPS forms (Name, NameNot, NameI, NameNotI)", "float_loop",                               \
    "1fb12b4: float_loop 1234M -> 1168M, 0.103 s -> 0.090 s")                                                     \
  X(FloatSumCompareAndJump, "f32.add or f64.add; a float compare-and-jump with a constant on the sum",             \
    "op_<float jump>SumI, op_<float jump>NotSumI", "float_loop", "763f69a: float_loop 721M -> 662M, 0.0471 s -> 0.0424 s") \
  X(StepAndJump, "i32.add of a constant; br_if on the sum", "op_I32AddIJumpIf, op_I32AddIJumpUnless", "int_loop", \
    "956faaa: see AddressPlusConstant")                                                                           \
  X(CounterStepAndCompare, "i32.add of a constant; an i32 compare-and-jump on the sum",                            \
    "op_<jump>Add, op_<jump>IAdd", "memory_loop, simd_loop, float_loop, calls",                                   \
    "3915615: memory_loop 825M -> 805M, simd_loop 910M -> 894M, float_loop 1168M -> 1150M, calls 1125M -> 1122M")  \
  X(CounterStepPastOne, "a counter step; one instruction reading no slot; the compare-and-jump on the counter",    \
    "the step moved past that instruction to join the jump", "calls",                                             \
    "31cda71: calls 756M -> 740M, 0.038 s -> 0.035 s")                                                            \
  X(SecondCounterStep, "i32.add of a constant; a counter's compare-and-jump with a constant",                      \
    "op_<jump>IAddAddI", "simd_loop", "9556fea: simd_loop 467M -> 458M, 0.0281 s -> 0.0252 s")                     \
  X(LoopHeadStep, "a loop's back edge (a counter's compare-and-jump) when the loop begins with i32.add of a constant", \
    "op_<jump>IAddHead, op_<jump>IAddAddIHead", "simd_loop", "26a75dc: simd_loop 458M -> 449M")                    \
  X(FloatMultiplyAdd, "f32.mul or f64.mul; an addition of its type to the product", "op_F32MulAdd, op_F64MulAdd", \
    "float_loop", "114fef8: float_loop 1131M -> 1044M, 0.081 s -> 0.075 s")                                      \
  X(FloatProductOrDifferenceAdd, "a float product by a constant, or a difference; an addition to it, either side", \
    "op_<type>MulIAdd, op_<type>AddMulI, op_<type>SubAdd, op_<type>AddSub", "float_loop",                        \
    "f8f2b40: float_loop 796M -> 721M")                                                                           \
  X(ReturnResult, "an i32 add, sub, mul, and, or or xor of two slots; return of its result",                      \
    "op_<operation>Return (WASM_RETURN_BINARY_OPS)", "calls", "51f091a: calls 723M -> 682M, 0.0367 s -> 0.0313 s") \
  X(CopyPair, "two copies in a row between neighbouring slots (arguments set up for a call)", "op_Copy2",         \
    "calls", "b4c1fc4: calls 836M -> 832M")                                                                       \
  X(VectorConstantOperand, "v128.const; a vector binary operation on it", "op_<name>K (WASM_SIMD_BINARY_OPS)",   \
    "simd_loop", "bc634dd: simd_loop 1020M -> 910M, 0.067 s -> 0.063 s")                                          \
  X(VectorConstantLoadedOperand, "v128.load; op_<name>K on the loaded value", "op_<name>KLoad, op_<name>KLoadAddI", \
    "simd_loop", "786f1fc: simd_loop 575M -> 553M, 0.037 s -> 0.033 s")                                           \
  X(VectorLoadedOperand, "v128.load; a vector binary operation on the loaded value", "op_<name>Load",             \
    "simd_loop", "8c6e542: simd_loop 501M -> 480M")                                                               \
  X(VectorStore, "a vector binary operation (with a constant or not); v128.store of its result",                  \
    "op_<name>Store, op_<name>KStore", "simd_loop", "911bc5a: simd_loop 593M -> 575M, 0.042 s -> 0.037 s")        \
  X(VectorClamp, "f32x4/f64x2 max with a constant; min with a constant (or min then max)",                         \
    "op_F32x4MaxMinK, op_F32x4MinMaxK, op_F64x2MaxMinK, op_F64x2MinMaxK", "simd_loop",                           \
    "d88ebc8: simd_loop 615M -> 593M, 0.046 s -> 0.042 s")                                                        \
  X(VectorClampNonZero, "a vector clamp between constants with no NaN or zero lane",                              \
    "op_F32x4MaxMinKNonZero and the three others", "simd_loop", "006d3cd: simd_loop 553M -> 501M, 0.0338 s -> 0.0315 s") \
  X(VectorShiftedOperand, "i32x4.shl or i32x4.shr_u by a constant; v128.xor, v128.or or i32x4.add with it",        \
    "op_I32x4XorShl and the others of WASM_SIMD_SHIFTED_OPS", "simd_loop",                                        \
    "aa60075: simd_loop 658M -> 615M, 0.051 s -> 0.046 s")                                                        \
  X(VectorAddThenShifted, "i32x4.add; a shifted-operand vector operation on the sum",                             \
    "op_I32x4AddThen<name>", "simd_loop", "608fe6c: simd_loop 480M -> 467M, 0.0317 s -> 0.0287 s")                \
  X(VectorShiftedAfterLoad, "v128.load; a shifted-operand vector operation on the loaded value",                  \
    "op_<name>AfterLoad, op_<name>AfterLoadAddI", "simd_loop", "b7df287: simd_loop 449M -> 437M")                 \
  X(VectorProductThenSum, "a float vector product by a constant; a sum with a loaded operand of it (a * k + y[i])", \
    "op_<type>MulK<form>ThenAddLoad", "simd_loop", "2c31d1e: simd_loop 424M -> 412M")                            \
  X(VectorClampThenStore, "a float vector clamp; the product by a constant stored of it",                         \
    "op_<clamp>ThenMulKStore", "simd_loop", "a170ce8: simd_loop 412M -> 397M")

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
