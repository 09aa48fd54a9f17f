// The one opcode table of the engine's scalar instructions. Each row gives
// the binary code (0xFCnn for the 0xFC prefix), the text name and, for the
// plain numeric instructions, the stack effect; the validator checks and
// the translator emits them from these rows. Control, variable, table and
// memory instructions have bespoke handling and are listed by name only.
// SIMD instructions (prefix 0xFD) come from simd/simd_opcodes.def.
#pragma once

#include <cstdint>

// X(Name, code, "text", result, operand1, operand2) with `none` for absent.
#define WASM_NUMERIC_OPS(X)                                   \
  X(I32Eqz, 0x45, "i32.eqz", i32, i32, none)                   \
  X(I32Eq, 0x46, "i32.eq", i32, i32, i32)                      \
  X(I32Ne, 0x47, "i32.ne", i32, i32, i32)                      \
  X(I32LtS, 0x48, "i32.lt_s", i32, i32, i32)                   \
  X(I32LtU, 0x49, "i32.lt_u", i32, i32, i32)                   \
  X(I32GtS, 0x4A, "i32.gt_s", i32, i32, i32)                   \
  X(I32GtU, 0x4B, "i32.gt_u", i32, i32, i32)                   \
  X(I32LeS, 0x4C, "i32.le_s", i32, i32, i32)                   \
  X(I32LeU, 0x4D, "i32.le_u", i32, i32, i32)                   \
  X(I32GeS, 0x4E, "i32.ge_s", i32, i32, i32)                   \
  X(I32GeU, 0x4F, "i32.ge_u", i32, i32, i32)                   \
  X(I64Eqz, 0x50, "i64.eqz", i32, i64, none)                   \
  X(I64Eq, 0x51, "i64.eq", i32, i64, i64)                      \
  X(I64Ne, 0x52, "i64.ne", i32, i64, i64)                      \
  X(I64LtS, 0x53, "i64.lt_s", i32, i64, i64)                   \
  X(I64LtU, 0x54, "i64.lt_u", i32, i64, i64)                   \
  X(I64GtS, 0x55, "i64.gt_s", i32, i64, i64)                   \
  X(I64GtU, 0x56, "i64.gt_u", i32, i64, i64)                   \
  X(I64LeS, 0x57, "i64.le_s", i32, i64, i64)                   \
  X(I64LeU, 0x58, "i64.le_u", i32, i64, i64)                   \
  X(I64GeS, 0x59, "i64.ge_s", i32, i64, i64)                   \
  X(I64GeU, 0x5A, "i64.ge_u", i32, i64, i64)                   \
  X(F32Eq, 0x5B, "f32.eq", i32, f32, f32)                      \
  X(F32Ne, 0x5C, "f32.ne", i32, f32, f32)                      \
  X(F32Lt, 0x5D, "f32.lt", i32, f32, f32)                      \
  X(F32Gt, 0x5E, "f32.gt", i32, f32, f32)                      \
  X(F32Le, 0x5F, "f32.le", i32, f32, f32)                      \
  X(F32Ge, 0x60, "f32.ge", i32, f32, f32)                      \
  X(F64Eq, 0x61, "f64.eq", i32, f64, f64)                      \
  X(F64Ne, 0x62, "f64.ne", i32, f64, f64)                      \
  X(F64Lt, 0x63, "f64.lt", i32, f64, f64)                      \
  X(F64Gt, 0x64, "f64.gt", i32, f64, f64)                      \
  X(F64Le, 0x65, "f64.le", i32, f64, f64)                      \
  X(F64Ge, 0x66, "f64.ge", i32, f64, f64)                      \
  X(I32Clz, 0x67, "i32.clz", i32, i32, none)                   \
  X(I32Ctz, 0x68, "i32.ctz", i32, i32, none)                   \
  X(I32Popcnt, 0x69, "i32.popcnt", i32, i32, none)             \
  X(I32Add, 0x6A, "i32.add", i32, i32, i32)                    \
  X(I32Sub, 0x6B, "i32.sub", i32, i32, i32)                    \
  X(I32Mul, 0x6C, "i32.mul", i32, i32, i32)                    \
  X(I32DivS, 0x6D, "i32.div_s", i32, i32, i32)                 \
  X(I32DivU, 0x6E, "i32.div_u", i32, i32, i32)                 \
  X(I32RemS, 0x6F, "i32.rem_s", i32, i32, i32)                 \
  X(I32RemU, 0x70, "i32.rem_u", i32, i32, i32)                 \
  X(I32And, 0x71, "i32.and", i32, i32, i32)                    \
  X(I32Or, 0x72, "i32.or", i32, i32, i32)                      \
  X(I32Xor, 0x73, "i32.xor", i32, i32, i32)                    \
  X(I32Shl, 0x74, "i32.shl", i32, i32, i32)                    \
  X(I32ShrS, 0x75, "i32.shr_s", i32, i32, i32)                 \
  X(I32ShrU, 0x76, "i32.shr_u", i32, i32, i32)                 \
  X(I32Rotl, 0x77, "i32.rotl", i32, i32, i32)                  \
  X(I32Rotr, 0x78, "i32.rotr", i32, i32, i32)                  \
  X(I64Clz, 0x79, "i64.clz", i64, i64, none)                   \
  X(I64Ctz, 0x7A, "i64.ctz", i64, i64, none)                   \
  X(I64Popcnt, 0x7B, "i64.popcnt", i64, i64, none)             \
  X(I64Add, 0x7C, "i64.add", i64, i64, i64)                    \
  X(I64Sub, 0x7D, "i64.sub", i64, i64, i64)                    \
  X(I64Mul, 0x7E, "i64.mul", i64, i64, i64)                    \
  X(I64DivS, 0x7F, "i64.div_s", i64, i64, i64)                 \
  X(I64DivU, 0x80, "i64.div_u", i64, i64, i64)                 \
  X(I64RemS, 0x81, "i64.rem_s", i64, i64, i64)                 \
  X(I64RemU, 0x82, "i64.rem_u", i64, i64, i64)                 \
  X(I64And, 0x83, "i64.and", i64, i64, i64)                    \
  X(I64Or, 0x84, "i64.or", i64, i64, i64)                      \
  X(I64Xor, 0x85, "i64.xor", i64, i64, i64)                    \
  X(I64Shl, 0x86, "i64.shl", i64, i64, i64)                    \
  X(I64ShrS, 0x87, "i64.shr_s", i64, i64, i64)                 \
  X(I64ShrU, 0x88, "i64.shr_u", i64, i64, i64)                 \
  X(I64Rotl, 0x89, "i64.rotl", i64, i64, i64)                  \
  X(I64Rotr, 0x8A, "i64.rotr", i64, i64, i64)                  \
  X(F32Abs, 0x8B, "f32.abs", f32, f32, none)                   \
  X(F32Neg, 0x8C, "f32.neg", f32, f32, none)                   \
  X(F32Ceil, 0x8D, "f32.ceil", f32, f32, none)                 \
  X(F32Floor, 0x8E, "f32.floor", f32, f32, none)               \
  X(F32Trunc, 0x8F, "f32.trunc", f32, f32, none)               \
  X(F32Nearest, 0x90, "f32.nearest", f32, f32, none)           \
  X(F32Sqrt, 0x91, "f32.sqrt", f32, f32, none)                 \
  X(F32Add, 0x92, "f32.add", f32, f32, f32)                    \
  X(F32Sub, 0x93, "f32.sub", f32, f32, f32)                    \
  X(F32Mul, 0x94, "f32.mul", f32, f32, f32)                    \
  X(F32Div, 0x95, "f32.div", f32, f32, f32)                    \
  X(F32Min, 0x96, "f32.min", f32, f32, f32)                    \
  X(F32Max, 0x97, "f32.max", f32, f32, f32)                    \
  X(F32Copysign, 0x98, "f32.copysign", f32, f32, f32)          \
  X(F64Abs, 0x99, "f64.abs", f64, f64, none)                   \
  X(F64Neg, 0x9A, "f64.neg", f64, f64, none)                   \
  X(F64Ceil, 0x9B, "f64.ceil", f64, f64, none)                 \
  X(F64Floor, 0x9C, "f64.floor", f64, f64, none)               \
  X(F64Trunc, 0x9D, "f64.trunc", f64, f64, none)               \
  X(F64Nearest, 0x9E, "f64.nearest", f64, f64, none)           \
  X(F64Sqrt, 0x9F, "f64.sqrt", f64, f64, none)                 \
  X(F64Add, 0xA0, "f64.add", f64, f64, f64)                    \
  X(F64Sub, 0xA1, "f64.sub", f64, f64, f64)                    \
  X(F64Mul, 0xA2, "f64.mul", f64, f64, f64)                    \
  X(F64Div, 0xA3, "f64.div", f64, f64, f64)                    \
  X(F64Min, 0xA4, "f64.min", f64, f64, f64)                    \
  X(F64Max, 0xA5, "f64.max", f64, f64, f64)                    \
  X(F64Copysign, 0xA6, "f64.copysign", f64, f64, f64)          \
  X(I32WrapI64, 0xA7, "i32.wrap_i64", i32, i64, none)          \
  X(I32TruncF32S, 0xA8, "i32.trunc_f32_s", i32, f32, none)     \
  X(I32TruncF32U, 0xA9, "i32.trunc_f32_u", i32, f32, none)     \
  X(I32TruncF64S, 0xAA, "i32.trunc_f64_s", i32, f64, none)     \
  X(I32TruncF64U, 0xAB, "i32.trunc_f64_u", i32, f64, none)     \
  X(I64ExtendI32S, 0xAC, "i64.extend_i32_s", i64, i32, none)   \
  X(I64ExtendI32U, 0xAD, "i64.extend_i32_u", i64, i32, none)   \
  X(I64TruncF32S, 0xAE, "i64.trunc_f32_s", i64, f32, none)     \
  X(I64TruncF32U, 0xAF, "i64.trunc_f32_u", i64, f32, none)     \
  X(I64TruncF64S, 0xB0, "i64.trunc_f64_s", i64, f64, none)     \
  X(I64TruncF64U, 0xB1, "i64.trunc_f64_u", i64, f64, none)     \
  X(F32ConvertI32S, 0xB2, "f32.convert_i32_s", f32, i32, none) \
  X(F32ConvertI32U, 0xB3, "f32.convert_i32_u", f32, i32, none) \
  X(F32ConvertI64S, 0xB4, "f32.convert_i64_s", f32, i64, none) \
  X(F32ConvertI64U, 0xB5, "f32.convert_i64_u", f32, i64, none) \
  X(F32DemoteF64, 0xB6, "f32.demote_f64", f32, f64, none)      \
  X(F64ConvertI32S, 0xB7, "f64.convert_i32_s", f64, i32, none) \
  X(F64ConvertI32U, 0xB8, "f64.convert_i32_u", f64, i32, none) \
  X(F64ConvertI64S, 0xB9, "f64.convert_i64_s", f64, i64, none) \
  X(F64ConvertI64U, 0xBA, "f64.convert_i64_u", f64, i64, none) \
  X(F64PromoteF32, 0xBB, "f64.promote_f32", f64, f32, none)    \
  X(I32ReinterpretF32, 0xBC, "i32.reinterpret_f32", i32, f32, none) \
  X(I64ReinterpretF64, 0xBD, "i64.reinterpret_f64", i64, f64, none) \
  X(F32ReinterpretI32, 0xBE, "f32.reinterpret_i32", f32, i32, none) \
  X(F64ReinterpretI64, 0xBF, "f64.reinterpret_i64", f64, i64, none) \
  X(I32Extend8S, 0xC0, "i32.extend8_s", i32, i32, none)        \
  X(I32Extend16S, 0xC1, "i32.extend16_s", i32, i32, none)      \
  X(I64Extend8S, 0xC2, "i64.extend8_s", i64, i64, none)        \
  X(I64Extend16S, 0xC3, "i64.extend16_s", i64, i64, none)      \
  X(I64Extend32S, 0xC4, "i64.extend32_s", i64, i64, none)      \
  X(I32TruncSatF32S, 0xFC00, "i32.trunc_sat_f32_s", i32, f32, none) \
  X(I32TruncSatF32U, 0xFC01, "i32.trunc_sat_f32_u", i32, f32, none) \
  X(I32TruncSatF64S, 0xFC02, "i32.trunc_sat_f64_s", i32, f64, none) \
  X(I32TruncSatF64U, 0xFC03, "i32.trunc_sat_f64_u", i32, f64, none) \
  X(I64TruncSatF32S, 0xFC04, "i64.trunc_sat_f32_s", i64, f32, none) \
  X(I64TruncSatF32U, 0xFC05, "i64.trunc_sat_f32_u", i64, f32, none) \
  X(I64TruncSatF64S, 0xFC06, "i64.trunc_sat_f64_s", i64, f64, none) \
  X(I64TruncSatF64U, 0xFC07, "i64.trunc_sat_f64_u", i64, f64, none)

// X(Name, code, "text", value type, bytes accessed, is_store)
#define WASM_MEMORY_OPS(X)                               \
  X(I32Load, 0x28, "i32.load", i32, 4, false)            \
  X(I64Load, 0x29, "i64.load", i64, 8, false)            \
  X(F32Load, 0x2A, "f32.load", f32, 4, false)            \
  X(F64Load, 0x2B, "f64.load", f64, 8, false)            \
  X(I32Load8S, 0x2C, "i32.load8_s", i32, 1, false)       \
  X(I32Load8U, 0x2D, "i32.load8_u", i32, 1, false)       \
  X(I32Load16S, 0x2E, "i32.load16_s", i32, 2, false)     \
  X(I32Load16U, 0x2F, "i32.load16_u", i32, 2, false)     \
  X(I64Load8S, 0x30, "i64.load8_s", i64, 1, false)       \
  X(I64Load8U, 0x31, "i64.load8_u", i64, 1, false)       \
  X(I64Load16S, 0x32, "i64.load16_s", i64, 2, false)     \
  X(I64Load16U, 0x33, "i64.load16_u", i64, 2, false)     \
  X(I64Load32S, 0x34, "i64.load32_s", i64, 4, false)     \
  X(I64Load32U, 0x35, "i64.load32_u", i64, 4, false)     \
  X(I32Store, 0x36, "i32.store", i32, 4, true)           \
  X(I64Store, 0x37, "i64.store", i64, 8, true)           \
  X(F32Store, 0x38, "f32.store", f32, 4, true)           \
  X(F64Store, 0x39, "f64.store", f64, 8, true)           \
  X(I32Store8, 0x3A, "i32.store8", i32, 1, true)         \
  X(I32Store16, 0x3B, "i32.store16", i32, 2, true)       \
  X(I64Store8, 0x3C, "i64.store8", i64, 1, true)         \
  X(I64Store16, 0x3D, "i64.store16", i64, 2, true)       \
  X(I64Store32, 0x3E, "i64.store32", i64, 4, true)

// Binary instructions whose second operand is a constant: X(Name, base row).
#define WASM_IMM_OPS(X)                                                                  \
  X(I32AddI, I32Add) X(I32SubI, I32Sub) X(I32MulI, I32Mul) X(I32AndI, I32And)             \
  X(I32OrI, I32Or) X(I32XorI, I32Xor) X(I32ShlI, I32Shl) X(I32ShrSI, I32ShrS)            \
  X(I32ShrUI, I32ShrU) X(I32RotlI, I32Rotl) X(I32RotrI, I32Rotr)                         \
  X(I32EqI, I32Eq) X(I32NeI, I32Ne) X(I32LtSI, I32LtS)                                    \
  X(I32LtUI, I32LtU) X(I32GtSI, I32GtS) X(I32GtUI, I32GtU) X(I32LeSI, I32LeS)            \
  X(I32LeUI, I32LeU) X(I32GeSI, I32GeS) X(I32GeUI, I32GeU)                               \
  X(I64AddI, I64Add) X(I64SubI, I64Sub) X(I64MulI, I64Mul) X(I64AndI, I64And)             \
  X(I64OrI, I64Or) X(I64XorI, I64Xor) X(I64ShlI, I64Shl) X(I64ShrSI, I64ShrS)            \
  X(I64ShrUI, I64ShrU) X(I64RotlI, I64Rotl) X(I64RotrI, I64Rotr)                         \
  X(F32AddI, F32Add) X(F32SubI, F32Sub) X(F32MulI, F32Mul) X(F32DivI, F32Div)             \
  X(F64AddI, F64Add) X(F64SubI, F64Sub) X(F64MulI, F64Mul) X(F64DivI, F64Div)             \
  X(F32EqI, F32Eq) X(F32NeI, F32Ne) X(F32LtI, F32Lt) X(F32GtI, F32Gt) X(F32LeI, F32Le)     \
  X(F32GeI, F32Ge) X(F64EqI, F64Eq) X(F64NeI, F64Ne) X(F64LtI, F64Lt) X(F64GtI, F64Gt)     \
  X(F64LeI, F64Le) X(F64GeI, F64Ge)

// A call of one of the module's own functions (op_Call) stays in the
// caller's instance; one of an imported function (op_CallImported) may
// enter another. Both: a is the slot of the first argument, where the
// results land, b the function; op_CallIndirect: b the type, imm the slot
// of the element index (bits 0-31) and the table (above). In all three c
// is where a result of one slot goes: a, or the local a local.set took it
// to.

// Every jump target below (and those of Jump, JumpIf, JumpUnless and
// Branch, in imm) is an instruction index while the function is being
// translated, and once it is complete an offset from the jump itself: the
// low 32 bits of the field as a signed number.

// A jump taken when an i32 comparison holds: X(Name, comparison, negation).
// The register form keeps the target in imm, the constant form (suffix I)
// keeps the constant in imm and the target in c.
#define WASM_CMP_JUMP_OPS(X)                                       \
  X(JumpEq, I32Eq, I32Ne) X(JumpNe, I32Ne, I32Eq)                   \
  X(JumpLtS, I32LtS, I32GeS) X(JumpLtU, I32LtU, I32GeU)             \
  X(JumpGtS, I32GtS, I32LeS) X(JumpGtU, I32GtU, I32LeU)             \
  X(JumpLeS, I32LeS, I32GtS) X(JumpLeU, I32LeU, I32GtU)             \
  X(JumpGeS, I32GeS, I32LtS) X(JumpGeU, I32GeU, I32LtU)

// Vector instructions common in loops, which the dispatch loop runs in
// handlers of their own rather than through the kernel table; each is
// named as its SimdOp. Float arithmetic among them is chosen only when
// NaNs need not be made canonical.
#define WASM_SIMD_DIRECT_OPS(X)                                                              \
  X(V128Load) X(V128Store) X(V128Const) X(I32x4Splat) X(F32x4Splat) X(I32x4ExtractLane)     \
  X(F32x4ExtractLane) X(V128Not) X(V128And) X(V128AndNot) X(V128Or) X(V128Xor)              \
  X(I8x16Add) X(I8x16Sub) X(I16x8Add) X(I16x8Sub) X(I16x8Mul) X(I32x4Add) X(I32x4Sub)       \
  X(I32x4Mul) X(I32x4Shl) X(I32x4ShrS) X(I32x4ShrU) X(I64x2Add) X(I64x2Sub) X(I64x2Mul)     \
  X(F32x4Abs) X(F32x4Neg) X(F32x4Add) X(F32x4Sub) X(F32x4Mul) X(F32x4Div) X(F32x4Min)      \
  X(F32x4Max) X(F64x2Add) X(F64x2Sub) X(F64x2Mul) X(F64x2Div) X(F64x2Min) X(F64x2Max)

// An access to the first memory whose address was just computed as a
// slot plus a constant (op_<access>AddI, one per access of
// WASM_MEMORY_OPS): a is the slot, imm keeps the access's offset in bits
// 0-31 and the constant above; the sum, wrapped to 32 bits, is still
// written where the addition put it (b for loads, c for stores), so
// nothing that reads it later sees a difference.
//
// When the slot added to was itself just computed as a shift by a
// constant, the shift joins too (op_<access>Scaled): a is then the slot
// shifted, x the shift count; the shifted value needs no keeping, as the
// sum overwrote it.
//
// A counter stepped by a constant and then compared (op_<jump>Add for
// each jump of WASM_CMP_JUMP_OPS): a, c and the low half of imm as for
// op_I32AddI, then the comparison of the sum with slot b, the target in
// the high half of imm; op_<jump>IAdd compares with the constant in the
// high half of imm instead, the target in b.
//
// An access at a constant address (op_<access>Abs) keeps the address plus
// the offset in imm; a and, for loads, b are unused.
//
// An i32 addition of a constant followed by a jump on its result
// (op_I32AddIJumpIf, op_I32AddIJumpUnless): a, c and imm as for
// op_I32AddI, the target in b.

// An i32 xor, add or or whose operand was just shifted by a constant
// (X(Name, operation, shift)): a is the slot shifted, imm the count
// (already taken modulo 32), b the other operand, c the result.
#define WASM_SHIFTED_OPS(X)                                                       \
  X(I32XorShl, I32Xor, I32ShlI) X(I32XorShrU, I32Xor, I32ShrUI)                    \
  X(I32AddShl, I32Add, I32ShlI) X(I32AddShrU, I32Add, I32ShrUI)                    \
  X(I32OrShl, I32Or, I32ShlI) X(I32OrShrU, I32Or, I32ShrUI)

// An i32 shifted left by a constant and then or'ed or added with a
// constant, as in 2 * i + 1 (op_I32ShlOrI, op_I32ShlAddI): a is the slot
// shifted, x the count (already taken modulo 32), imm the constant, c the
// result; the shifted value is still written where the shift put it (b),
// which may be a local that keeps it.

// A select whose condition was just computed by an i32 comparison
// (op_Select<comparison> for each comparison of WASM_CMP_JUMP_OPS): a if
// the comparison holds, else b, into c; the slots compared are the low
// and high halves of imm. op_Select<comparison>I compares the slot in the
// low half with the constant in the high half.

// A v128.const carries the constant's 16 bytes in the record after it
// (op_V128Data, in b, c and imm, never run), which the dispatch loop steps
// over; imm still names the constant in the pool.

// Two i32 stores in a row (op_I32StorePair): an op_I32Store followed by
// another, whose fields it reads in place (that one keeps its own meaning
// and handler; only the dispatch between them goes).

// An i32 multiplied by a constant and then added to, as in x * k + y
// (op_I32MulIAdd: a the slot multiplied, the constant in imm, y in slot
// b), wrapping at 32 bits.

// Internal instructions with no single binary counterpart.
#define WASM_INTERNAL_OPS(X) \
  X(Unreachable) X(Jump) X(JumpIf) X(JumpUnless) X(Branch) X(BranchIf) X(BranchTable) \
  X(Return) X(Call) X(CallImported) X(CallIndirect) X(ReturnCall) X(ReturnCallIndirect) X(Copy) X(Copy2) X(CopyN) X(Const) X(Select) X(Select2) \
  X(GlobalGet) X(GlobalSet) X(GlobalGet2) X(GlobalSet2) X(TableGet) X(TableSet) X(TableSize) X(TableGrow) \
  X(TableFill) X(TableCopy) X(TableInit) X(ElemDrop) X(MemorySize) X(MemoryGrow) X(MemoryFill) \
  X(MemoryCopy) X(MemoryInit) X(MemoryAccess) X(DataDrop) X(RefIsNull) X(RefFunc) X(Fuel) X(Epoch) X(TierUp) X(Simd) X(SimdMemory) \
  X(Throw) X(Rethrow) X(ThrowRef) X(Handler) X(Catch) X(HandlerTable) X(V128Data) X(Native)

namespace wasm::detail {

enum Op : uint16_t {
#define WASM_OP_ENUM(name, ...) op_##name,
#define WASM_OP_ENUM1(name) op_##name,
  WASM_NUMERIC_OPS(WASM_OP_ENUM)
  WASM_MEMORY_OPS(WASM_OP_ENUM)
  WASM_INTERNAL_OPS(WASM_OP_ENUM1)
  WASM_IMM_OPS(WASM_OP_ENUM)
#define WASM_CMP_ENUM(name, ...) op_##name, op_##name##I,
  WASM_CMP_JUMP_OPS(WASM_CMP_ENUM)
#undef WASM_CMP_ENUM
#define WASM_SIMD_ENUM(name) op_##name,
  WASM_SIMD_DIRECT_OPS(WASM_SIMD_ENUM)
#undef WASM_SIMD_ENUM
#define WASM_FUSED_ACCESS_ENUM(name, ...) op_##name##AddI,
  WASM_MEMORY_OPS(WASM_FUSED_ACCESS_ENUM)
#undef WASM_FUSED_ACCESS_ENUM
#define WASM_SCALED_ACCESS_ENUM(name, ...) op_##name##Scaled,
  WASM_MEMORY_OPS(WASM_SCALED_ACCESS_ENUM)
#undef WASM_SCALED_ACCESS_ENUM
#define WASM_ABS_ACCESS_ENUM(name, ...) op_##name##Abs,
  WASM_MEMORY_OPS(WASM_ABS_ACCESS_ENUM)
#undef WASM_ABS_ACCESS_ENUM
#define WASM_CMP_ADD_ENUM(name, ...) op_##name##Add, op_##name##IAdd,
  WASM_CMP_JUMP_OPS(WASM_CMP_ADD_ENUM)
#undef WASM_CMP_ADD_ENUM
  op_I32AddIJumpIf,
  op_I32AddIJumpUnless,
#define WASM_SHIFTED_ENUM(name, ...) op_##name,
  WASM_SHIFTED_OPS(WASM_SHIFTED_ENUM)
#undef WASM_SHIFTED_ENUM
#define WASM_SELECT_CMP_ENUM(name, cmp, neg) op_Select##cmp, op_Select##cmp##I,
  WASM_CMP_JUMP_OPS(WASM_SELECT_CMP_ENUM)
#undef WASM_SELECT_CMP_ENUM
  op_I32ShlOrI,
  op_I32ShlAddI,
  // Stores in pairs.
  op_I32StorePair,
  // An i32 product by a constant added to at once.
  op_I32MulIAdd,
#undef WASM_OP_ENUM
#undef WASM_OP_ENUM1
  op_count
};

// Every instruction's name, comma-terminated, in the order of the Op enum:
// the serialised form's fingerprint covers it, and developer tools print
// translated code with it.
inline constexpr char op_names[] =
#define WASM_FP_NAME(name, ...) #name ","
#define WASM_FP_NAME1(name) #name ","
#define WASM_FP_CMP(name, ...) #name "," #name "I,"
    WASM_NUMERIC_OPS(WASM_FP_NAME) WASM_MEMORY_OPS(WASM_FP_NAME) WASM_INTERNAL_OPS(WASM_FP_NAME1)
        WASM_IMM_OPS(WASM_FP_NAME) WASM_CMP_JUMP_OPS(WASM_FP_CMP) WASM_SIMD_DIRECT_OPS(WASM_FP_NAME1)
#define WASM_FP_FUSED(name, ...) #name "AddI,"
            WASM_MEMORY_OPS(WASM_FP_FUSED)
#define WASM_FP_SCALED(name, ...) #name "Scaled,"
                WASM_MEMORY_OPS(WASM_FP_SCALED)
#define WASM_FP_ABS(name, ...) #name "Abs,"
                    WASM_MEMORY_OPS(WASM_FP_ABS)
#define WASM_FP_CMP_ADD(name, ...) #name "Add," #name "IAdd,"
                        WASM_CMP_JUMP_OPS(WASM_FP_CMP_ADD) "I32AddIJumpIf,I32AddIJumpUnless,"
                WASM_SHIFTED_OPS(WASM_FP_NAME)
#define WASM_FP_SELECT(name, cmp, neg) "Select" #cmp ",Select" #cmp "I,"
                    WASM_CMP_JUMP_OPS(WASM_FP_SELECT) "I32ShlOrI,I32ShlAddI,I32StorePair,I32MulIAdd,";
#undef WASM_FP_SELECT
#undef WASM_FP_FUSED
#undef WASM_FP_SCALED
#undef WASM_FP_ABS
#undef WASM_FP_CMP_ADD
#undef WASM_FP_NAME
#undef WASM_FP_NAME1
#undef WASM_FP_CMP

constexpr unsigned count_names(const char* names) {
  unsigned n = 0;
  for (; *names; ++names) n += *names == ',';
  return n;
}
static_assert(count_names(op_names) == op_count, "one name per instruction, in the order of the Op enum");

// The general memory access (op_MemoryAccess) keeps the load or store it
// performs in `x`, with this bit set when the memory is addressed by i64.
constexpr uint16_t memory_access_64 = 0x8000;
static_assert(op_count < memory_access_64);

// A function with exception handlers ends in their table, after its last
// instruction and never run: one op_Handler record per try block (x: kind;
// a, b: the instructions it covers; c: the handler searched next, or for a
// delegating try its target; imm: first op_Catch record | count << 32),
// then the op_Catch records (x: flags; a: tag; b: slot of the first value
// handed over; c: instruction taking over; imm: slot keeping the exception
// for rethrow, or ~0u), then one op_HandlerTable (a: first record, b: the
// number of op_Handler records).
constexpr uint16_t handler_catch = 0;
constexpr uint16_t handler_delegate = 1;
constexpr uint16_t catch_all_flag = 1;  // any tag, and no values but the reference
constexpr uint16_t catch_ref_flag = 2;  // the exception's reference follows its values

// A vector access to any memory (op_SimdMemory) keeps in `imm` the offset
// (bits 0-31) and lane (32-39) as op_Simd does, the memory index above
// them and, in the top bit, whether that memory is addressed by i64.
constexpr unsigned simd_memory_shift = 40;
constexpr uint64_t simd_memory_mask = (uint64_t{1} << 23) - 1;
constexpr uint64_t simd_memory_64 = uint64_t{1} << 63;

}  // namespace wasm::detail
