// The translator's fusions: each joins an instruction just emitted with
// the one arriving into one fused instruction, when no branch lands between
// them and nothing else reads what the first one wrote.
#include "translator.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "simd/simd.hpp"

namespace wasm::detail {

void Translator::patch(uint32_t at, uint32_t target) {
  uint16_t op = code_.ins[at].op;
  if (is_cmp_jump_imm(op)) code_.ins[at].c = target;
  else if (op == op_I32AddIJumpIf || op == op_I32AddIJumpUnless || is_cmp_add_imm(op)) code_.ins[at].b = target;
  else if (is_cmp_add(op)) code_.ins[at].imm = (code_.ins[at].imm & UINT32_MAX) | (uint64_t{target} << 32);
  else code_.ins[at].imm = target;
}

void Translator::memory_access(uint16_t op, bool is_store, uint32_t addr, uint32_t other, uint64_t offset) {
  // A constant address just put in an operand's slot (read by nothing
  // else) joins the offset.
  if (fuses(Fusion::AbsoluteAddress) && offset <= UINT32_MAX && op != op_V128Load && op != op_V128Store &&
      producer_ + 1 == pc() && label_pc_ != pc() && code_.ins[producer_].op == op_Const &&
      code_.ins[producer_].c == addr && addr >= code_.local_slots) {
    Ins& p = code_.ins[producer_];
    p.op = static_cast<uint16_t>(op - op_I32Load + op_I32LoadAbs);
    p.imm = uint64_t{static_cast<uint32_t>(p.imm)} + offset;
    if (is_store) {
      p.b = other;
      p.c = 0;
      producer_ = UINT32_MAX - 1;
    } else {
      p.c = other;
    }
    return;
  }
  // An address shifted and added to in one instruction (op_I32ShlAddI)
  // joins the access when nothing reads the shifted value again.
  if (fuses(Fusion::ShiftThenConstantAddress) && offset <= UINT32_MAX && op != op_V128Load &&
      op != op_V128Store && producer_ + 1 == pc() && label_pc_ != pc() && code_.ins[producer_].op == op_I32ShlAddI &&
      code_.ins[producer_].c == addr &&
      (code_.ins[producer_].b == addr || code_.ins[producer_].b >= code_.local_slots)) {
    Ins& p = code_.ins[producer_];
    const uint32_t keep = p.c;
    p.op = static_cast<uint16_t>(op - op_I32Load + op_I32LoadScaled);
    p.imm = offset | (uint64_t{static_cast<uint32_t>(p.imm)} << 32);
    if (is_store) {
      p.b = other;
      p.c = keep;
      producer_ = UINT32_MAX - 1;
    } else {
      p.b = keep;
      p.c = other;
    }
    return;
  }
  if (fuses(Fusion::AddressPlusConstant) && offset <= UINT32_MAX && op != op_V128Load && op != op_V128Store &&
      producer_ + 1 == pc() && label_pc_ != pc() && code_.ins[producer_].op == op_I32AddI &&
      code_.ins[producer_].c == addr) {
    Ins& p = code_.ins[producer_];
    p.op = static_cast<uint16_t>(op - op_I32Load + op_I32LoadAddI);
    p.imm = offset | (uint64_t{static_cast<uint32_t>(p.imm)} << 32);
    if (is_store) {
      p.b = other;  // the sum stays in c
      producer_ = UINT32_MAX - 1;
    } else {
      p.b = p.c;
      p.c = other;
    }
    return;
  }
  if (is_store) {
    // Right after another plain i32 store (not itself the second of a
    // pair), with no branch landing here: the two run as one.
    const uint32_t at = pc();
    if (fuses(Fusion::StorePair) && op == op_I32Store && at > 0 && label_pc_ != at && code_.ins[at - 1].op == op_I32Store &&
        (at < 2 || code_.ins[at - 2].op != op_I32StorePair))
      code_.ins[at - 1].op = op_I32StorePair;
    emit(op, addr, other, 0, offset);
  } else {
    emit_result(op, addr, 0, other, offset);
  }
}

uint16_t Translator::imm_variant(uint16_t op) {
  switch (op) {
#define WASM_IMM_CASE(name, base) case op_##base: return op_##name;
    WASM_IMM_OPS(WASM_IMM_CASE)
#undef WASM_IMM_CASE
    default: return 0;
  }
}

uint16_t Translator::simd_op(uint32_t sub) const {
  switch (static_cast<SimdOp>(sub)) {
    case SimdOp::F32x4Add: case SimdOp::F32x4Sub: case SimdOp::F32x4Mul: case SimdOp::F32x4Div:
    case SimdOp::F32x4Min: case SimdOp::F32x4Max: case SimdOp::F64x2Add: case SimdOp::F64x2Sub:
    case SimdOp::F64x2Mul: case SimdOp::F64x2Div: case SimdOp::F64x2Min: case SimdOp::F64x2Max:
      if (config_.canonicalize_nans) return op_Simd;
      break;
    default:
      break;
  }
  switch (static_cast<SimdOp>(sub)) {
#define WASM_SIMD_CASE(name) case SimdOp::name: return op_##name;
    WASM_SIMD_DIRECT_OPS(WASM_SIMD_CASE)
#undef WASM_SIMD_CASE
    default: return op_Simd;
  }
}

// Where the last result's producer ends (after the record of a vector
// constant's bytes, if it carries one); past the end when there is none.
uint32_t Translator::producer_end() const {
  if (producer_ >= pc()) return UINT32_MAX;
  return producer_ + (code_.ins[producer_].op == op_V128Const ? 2 : 1);
}

void Translator::vector_const(uint32_t d, uint64_t index, uint16_t x) {
  emit_result(op_V128Const, 0, 0, d, index, x);
  static_assert(offsetof(Ins, c) == offsetof(Ins, b) + 4 && offsetof(Ins, imm) == offsetof(Ins, b) + 8,
                "a vector constant fills b, c and imm");
  Ins data{op_V128Data, 0, 0, 0, 0, 0};
  std::memcpy(reinterpret_cast<uint8_t*>(&data) + offsetof(Ins, b), code_.v128_consts[index].data(), 16);
  code_.ins.push_back(data);
}

bool Translator::shifted_operand(uint16_t op, uint32_t a, uint32_t b, uint32_t d) {
  if (!fuses(Fusion::ShiftedOperand)) return false;
  if (producer_ + 1 != pc() || label_pc_ == pc()) return false;
  Ins& p = code_.ins[producer_];
  if (p.c < code_.local_slots || (p.c != a && p.c != b) || a == b) return false;
  uint32_t other = p.c == a ? b : a;
  const bool left = p.op == op_I32ShlI;
  if (!left && p.op != op_I32ShrUI) return false;
  uint16_t fused = 0;
  switch (op) {
    case op_I32Xor: fused = left ? op_I32XorShl : op_I32XorShrU; break;
    case op_I32Add: fused = left ? op_I32AddShl : op_I32AddShrU; break;
    case op_I32Or: fused = left ? op_I32OrShl : op_I32OrShrU; break;
    default: return false;
  }
  p.op = fused;
  p.imm &= 31;
  p.b = other;
  p.c = d;
  return true;
}

bool Translator::shifted_constant(uint16_t op, uint32_t a, uint32_t d, uint64_t k) {
  if (producer_ + 1 != pc() || label_pc_ == pc() || (op != op_I32OrI && op != op_I32AddI)) return false;
  Ins& p = code_.ins[producer_];
  if (!fuses(Fusion::ShiftThenConstant) || p.op != op_I32ShlI || p.c != a) return false;
  p.op = op == op_I32OrI ? op_I32ShlOrI : op_I32ShlAddI;
  p.x = static_cast<uint16_t>(p.imm & 31);
  p.imm = static_cast<uint32_t>(k);
  p.b = p.c;
  p.c = d;
  return true;
}

bool Translator::multiply_add(uint16_t op, uint32_t a, uint32_t b, uint32_t d) {
  if (!fuses(Fusion::MultiplyByConstantAdd) || op != op_I32Add || producer_ + 1 != pc() || label_pc_ == pc() ||
      a == b)
    return false;
  // An i32 product by a constant, on either side (the sum wraps the same
  // either way round).
  Ins& p = code_.ins[producer_];
  if (p.op != op_I32MulI || (p.c != a && p.c != b) || p.c < code_.local_slots) return false;
  p.op = op_I32MulIAdd;  // the constant stays in imm
  p.b = p.c == a ? b : a;
  p.c = d;
  return true;
}

bool Translator::is_cmp_add(uint16_t op) {
  switch (op) {
#define WASM_CMPA_CASE(name, ...) case op_##name##Add: return true;
    WASM_CMP_JUMP_OPS(WASM_CMPA_CASE)
#undef WASM_CMPA_CASE
    default: return false;
  }
}

bool Translator::is_cmp_add_imm(uint16_t op) {
  switch (op) {
#define WASM_CMPA_CASE(name, ...) \
case op_##name##IAdd: return true;
    WASM_CMP_JUMP_OPS(WASM_CMPA_CASE)
#undef WASM_CMPA_CASE
    default: return false;
  }
}

// The compare-and-jump just made at `at`, when the instruction before
// stepped its left operand by a constant, joins that step; the index of
// the jump to patch.
uint32_t Translator::join_counter_step(uint32_t at) {
  if (!fuses(Fusion::CounterStepAndCompare)) return at;
  if (at == 0 || label_pc_ == at) return at;
  Ins& step = code_.ins[at - 1];
  Ins& jump = code_.ins[at];
  if (step.op != op_I32AddI) return at;
  if (step.c != jump.a && step.c == jump.b) {
    // The stepped counter on the right: the mirrored comparison puts it
    // on the left.
    uint16_t mirrored = 0;
    switch (jump.op) {
      case op_JumpEq: mirrored = op_JumpEq; break;
      case op_JumpNe: mirrored = op_JumpNe; break;
      case op_JumpLtS: mirrored = op_JumpGtS; break;
      case op_JumpLtU: mirrored = op_JumpGtU; break;
      case op_JumpGtS: mirrored = op_JumpLtS; break;
      case op_JumpGtU: mirrored = op_JumpLtU; break;
      case op_JumpLeS: mirrored = op_JumpGeS; break;
      case op_JumpLeU: mirrored = op_JumpGeU; break;
      case op_JumpGeS: mirrored = op_JumpLeS; break;
      case op_JumpGeU: mirrored = op_JumpLeU; break;
      default: return at;
    }
    jump.op = mirrored;
    std::swap(jump.a, jump.b);
  }
  if (step.c != jump.a) return at;
  uint64_t k = static_cast<uint32_t>(step.imm);
  switch (jump.op) {
#define WASM_CMPA_JOIN(name, ...)                                                     \
case op_##name:                                                                     \
  step.op = op_##name##Add;                                                         \
  step.b = jump.b;                                                                  \
  step.imm = k | (static_cast<uint64_t>(static_cast<uint32_t>(jump.imm)) << 32);    \
  break;                                                                            \
case op_##name##I:                                                                  \
  step.op = op_##name##IAdd;                                                        \
  step.b = jump.c;                                                                  \
  step.imm = k | (static_cast<uint64_t>(static_cast<uint32_t>(jump.imm)) << 32);    \
  break;
    WASM_CMP_JUMP_OPS(WASM_CMPA_JOIN)
#undef WASM_CMPA_JOIN
    default: return at;
  }
  code_.ins.pop_back();
  return at - 1;
}

void Translator::select(uint32_t a, uint32_t b, uint32_t d, uint32_t cond) {
  if (producer_ + 1 == pc() && label_pc_ != pc() && code_.ins[producer_].c == cond && cond >= code_.local_slots) {
    Ins& p = code_.ins[producer_];
    uint16_t fused = 0;
    uint64_t second = p.b;
    const bool on = fuses(Fusion::SelectOnComparison);
    switch (p.op) {
#define WASM_SELECT_FUSE(name, cmp, neg)                               \
case op_##cmp: fused = on ? op_Select##cmp : 0; break;             \
case op_##cmp##I: fused = on ? op_Select##cmp##I : 0; second = static_cast<uint32_t>(p.imm); break;
      WASM_CMP_JUMP_OPS(WASM_SELECT_FUSE)
#undef WASM_SELECT_FUSE
      default: break;
    }
    if (fused) {
      p.imm = p.a | (second << 32);
      p.op = fused;
      p.a = a;
      p.b = b;
      p.c = d;
      return;  // still the producer, now of d
    }
  }
  emit_result(op_Select, a, b, d, cond);
}

// A jump whose target is in imm (conditional on a comparison of two
// slots).
bool Translator::is_cmp_jump_reg(uint16_t op) {
  switch (op) {
#define WASM_CMPJ_CASE(name, cmp, neg) case op_##name: return true;
    WASM_CMP_JUMP_OPS(WASM_CMPJ_CASE)
#undef WASM_CMPJ_CASE
    default: return false;
  }
}

void Translator::make_jumps_relative() {
  for (uint32_t at = 0; at < pc(); ++at) {
    Ins& in = code_.ins[at];
    auto rel = [at](uint64_t target) { return static_cast<uint32_t>(target) - at; };
    const uint16_t op = in.op;
    if (op == op_Jump || op == op_JumpIf || op == op_JumpUnless || op == op_Branch || is_cmp_jump_reg(op))
      in.imm = rel(in.imm);
    else if (is_cmp_jump_imm(op)) in.c = rel(in.c);
    else if (op == op_I32AddIJumpIf || op == op_I32AddIJumpUnless || is_cmp_add_imm(op)) in.b = rel(in.b);
    else if (is_cmp_add(op)) in.imm = (in.imm & UINT32_MAX) | (uint64_t{rel(in.imm >> 32)} << 32);
  }
}

bool Translator::is_cmp_jump_imm(uint16_t op) {
  switch (op) {
#define WASM_CMPJ_CASE(name, cmp, neg) case op_##name##I: return true;
    WASM_CMP_JUMP_OPS(WASM_CMPJ_CASE)
#undef WASM_CMPJ_CASE
    default: return false;
  }
}

uint32_t Translator::jump_on(uint32_t cond, bool unless, uint32_t target) {
  // A fused jump no longer writes the condition, so the condition must be
  // an operand's slot, read by nothing else; one kept in a local (by
  // local.tee) is still written. The stepped counter's jump writes it.
  if (producer_ + 1 == pc() && label_pc_ != pc() && code_.ins[producer_].c == cond &&
      (cond >= code_.local_slots || code_.ins[producer_].op == op_I32AddI)) {
    Ins& p = code_.ins[producer_];
    uint16_t fused = 0;
    bool with_imm = false;
    const bool compare = fuses(Fusion::CompareAndJump);
    switch (p.op) {
#define WASM_CMPJ_FUSE(name, cmp, neg)                                       \
case op_##cmp: fused = unless || !compare ? 0 : op_##name; break;          \
case op_##cmp##I: fused = unless || !compare ? 0 : op_##name##I; with_imm = true; break;
      WASM_CMP_JUMP_OPS(WASM_CMPJ_FUSE)
#undef WASM_CMPJ_FUSE
      case op_I32Eqz:
        if (!fuses(Fusion::JumpOnEqz)) break;
        p.op = unless ? op_JumpIf : op_JumpUnless;
        p.imm = target;
        producer_ = UINT32_MAX - 1;
        return pc() - 1;
      case op_I32AddI:
        if (!fuses(Fusion::StepAndJump)) break;
        p.op = unless ? op_I32AddIJumpUnless : op_I32AddIJumpIf;
        p.b = target;
        producer_ = UINT32_MAX - 1;
        return pc() - 1;
      default:
        break;
    }
    if (unless && !fused && compare) {
      // Jump when the comparison fails: the negated comparison holds.
      switch (p.op) {
#define WASM_CMPJ_NEG(name, cmp, neg) \
case op_##neg: fused = op_##name; break; \
case op_##neg##I: fused = op_##name##I; with_imm = true; break;
        WASM_CMP_JUMP_OPS(WASM_CMPJ_NEG)
#undef WASM_CMPJ_NEG
        default: break;
      }
    }
    if (fused) {
      p.op = fused;
      if (with_imm) p.c = target;
      else p.imm = target;
      producer_ = UINT32_MAX - 1;
      return join_counter_step(pc() - 1);
    }
  }
  return emit(unless ? op_JumpUnless : op_JumpIf, cond, 0, 0, target);
}

void Translator::call(uint16_t op, uint32_t base, uint32_t b, uint64_t imm, bool one_slot_result) {
  const uint32_t at = emit(op, base, b, base, imm);
  if (one_slot_result) producer_ = at;
}

void Translator::return_values(uint32_t from, uint32_t n) { emit(op_Return, from, n); }

void Translator::begin_stretch() {
  label_pc_ = pc();
  if (!config_.fuel) return;
  fuel_at_ = emit(op_Fuel);
  has_fuel_ = true;
}

void Translator::epoch_check() {
  if (config_.epoch) emit(op_Epoch);
}

void Translator::tier_count(uint32_t func, bool at_entry) {
  // A threshold of 0 counts as 1: the first count asks for the compile.
  if (config_.tiering == Tiering::tiered)
    emit(op_TierUp, at_entry ? 1 : 0, func, 0, std::max<uint32_t>(config_.tier_up_count, 1));
}

void Translator::copy(uint32_t from, uint32_t to, uint32_t slots) {
  if (from == to || slots == 0) return;
  if (fuses(Fusion::CopyPair) && slots == 1 && pc() > 0 && label_pc_ != pc()) {
    // Right after a copy of the slots below both ends (arguments set up
    // for a call, say): the two become one, done in the same order.
    Ins& last = code_.ins.back();
    if (last.op == op_Copy && last.a + 1 == from && last.c + 1 == to) {
      last.op = op_Copy2;
      return;
    }
  }
  if (slots == 1) emit(op_Copy, from, 0, to);
  else if (slots == 2) emit(op_Copy2, from, 0, to);
  else emit(op_CopyN, from, slots, to);
}

uint32_t Translator::branch(uint32_t from, uint32_t to, uint32_t slots, uint32_t target) {
  if (from == to || slots == 0) return emit(op_Jump, 0, 0, 0, target);
  return emit(op_Branch, from, slots, to, target);
}

}  // namespace wasm::detail
