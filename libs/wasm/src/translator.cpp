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
  // An address shifted and added to in one instruction joins as the two
  // would (below) when nothing reads the shifted value again.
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
  if ((fuses(Fusion::AddressPlusConstant) || fuses(Fusion::ScaledAddress)) && offset <= UINT32_MAX &&
      producer_ + 1 == pc() && label_pc_ != pc() && code_.ins[producer_].op == op_I32AddI &&
      code_.ins[producer_].c == addr) {
    Ins& p = code_.ins[producer_];
    // A shift by a constant just before, into the slot the addition read,
    // joins as well when nothing reads that slot again: the addition
    // overwrote it, or it is an operand's slot, free once popped.
    if (fuses(Fusion::ScaledAddress) && op != op_V128Load && op != op_V128Store && producer_ > 0 &&
        label_pc_ != producer_ && (p.a == p.c || p.a >= code_.local_slots) && code_.ins[producer_ - 1].op == op_I32ShlI &&
        code_.ins[producer_ - 1].c == p.a) {
      Ins& shift = code_.ins[producer_ - 1];
      shift.op = static_cast<uint16_t>(op - op_I32Load + op_I32LoadScaled);
      shift.x = static_cast<uint16_t>(shift.imm & 31);
      shift.imm = offset | (uint64_t{static_cast<uint32_t>(p.imm)} << 32);
      uint32_t keep = p.c;
      code_.ins.pop_back();  // the addition
      if (is_store) {
        shift.b = other;
        shift.c = keep;
        producer_ = UINT32_MAX - 1;
      } else {
        shift.b = keep;
        shift.c = other;
        producer_ = pc() - 1;
      }
      return;
    }
    if (fuses(Fusion::AddressPlusConstant)) {
      p.op = op == op_V128Load    ? uint16_t{op_V128LoadAddI}
             : op == op_V128Store ? uint16_t{op_V128StoreAddI}
                                  : static_cast<uint16_t>(op - op_I32Load + op_I32LoadAddI);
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

// Instructions followed by an op_V128Data record holding their constant.
bool Translator::carries_vector(uint16_t op) {
  switch (op) {
    case op_V128Const: return true;
#define WASM_SIMD_K_CASE(name) case op_##name##K: case op_##name##KLoad: case op_##name##KLoadAddI: return true;
    WASM_SIMD_BINARY_OPS(WASM_SIMD_K_CASE)
#undef WASM_SIMD_K_CASE
    default: return false;
  }
}

// Where the last result's producer ends (after its constant, if it
// carries one); past the end when there is none.
uint32_t Translator::producer_end() const {
  if (producer_ >= pc()) return UINT32_MAX;
  const uint16_t op = code_.ins[producer_].op;
  return producer_ + (is_vector_clamp(op) ? 3 : carries_vector(op) ? 2 : 1);
}

// Instructions followed by two op_V128Data records.
bool Translator::is_vector_clamp(uint16_t op) {
  return op == op_F32x4MaxMinK || op == op_F32x4MinMaxK || op == op_F64x2MaxMinK || op == op_F64x2MinMaxK ||
         op == op_F32x4MaxMinKNonZero || op == op_F32x4MinMaxKNonZero || op == op_F64x2MaxMinKNonZero ||
         op == op_F64x2MinMaxKNonZero;
}

// Whether no lane of the vector constant in record `at` is a NaN or a
// zero of either sign, as f32 lanes or f64 ones.
bool Translator::nonzero_number_lanes(uint32_t at, bool f64) const {
  uint8_t bytes[16];
  std::memcpy(bytes, reinterpret_cast<const uint8_t*>(&code_.ins[at]) + offsetof(Ins, b), 16);
  for (unsigned i = 0; i < 16; i += f64 ? 8 : 4) {
    uint64_t bits = 0;
    std::memcpy(&bits, bytes + i, f64 ? 8 : 4);
    const uint64_t magnitude = f64 ? bits & 0x7FFFFFFFFFFFFFFFull : bits & 0x7FFFFFFFu;
    const uint64_t infinity = f64 ? 0x7FF0000000000000ull : 0x7F800000u;
    if (magnitude == 0 || magnitude > infinity) return false;
  }
  return true;
}

void Translator::vector_const(uint32_t d, uint64_t index, uint16_t x) {
  emit_result(op_V128Const, 0, 0, d, index, x);
  static_assert(offsetof(Ins, c) == offsetof(Ins, b) + 4 && offsetof(Ins, imm) == offsetof(Ins, b) + 8,
                "a vector constant fills b, c and imm");
  Ins data{op_V128Data, 0, 0, 0, 0, 0};
  std::memcpy(reinterpret_cast<uint8_t*>(&data) + offsetof(Ins, b), code_.v128_consts[index].data(), 16);
  code_.ins.push_back(data);
}

bool Translator::vector_const_operand(uint16_t op, uint32_t a, uint32_t b, uint32_t d) {
  if (!fuses(Fusion::VectorConstantOperand)) return false;
  uint16_t with_const = 0;
  switch (op) {
#define WASM_SIMD_K_CASE(name) case op_##name: with_const = op_##name##K; break;
    WASM_SIMD_BINARY_OPS(WASM_SIMD_K_CASE)
#undef WASM_SIMD_K_CASE
    default: return false;
  }
  if (producer_end() != pc() || label_pc_ == pc()) return false;
  Ins& p = code_.ins[producer_];
  if (p.op != op_V128Const || p.c != b || b < code_.local_slots) return false;
  p.op = with_const;  // the constant stays in the record after it
  p.a = a;
  p.c = d;
  if (!clamp(producer_)) loaded_operand(producer_);
  return true;
}

// The operation with a constant at `at` whose other operand a v128.load
// just put in an operand's slot (read by nothing else) loads it itself.
void Translator::loaded_operand(uint32_t at) {
  if (!fuses(Fusion::VectorConstantLoadedOperand)) return;
  if (at < 1 || label_pc_ == at) return;
  Ins& load = code_.ins[at - 1];
  const Ins& k = code_.ins[at];
  if ((load.op != op_V128Load && load.op != op_V128LoadAddI) || load.c != k.a || k.a < code_.local_slots) return;
  const bool add = load.op == op_V128LoadAddI;
  switch (k.op) {
#define WASM_SIMD_LOAD_CASE(name) \
case op_##name##K: load.op = add ? op_##name##KLoadAddI : op_##name##KLoad; break;
    WASM_SIMD_BINARY_OPS(WASM_SIMD_LOAD_CASE)
#undef WASM_SIMD_LOAD_CASE
    default: return;
  }
  load.c = k.c;
  code_.ins[at] = code_.ins[at + 1];  // the constant's record
  code_.ins.pop_back();
  producer_ = at - 1;
}

bool Translator::vector_loaded_operand(uint16_t op, uint32_t a, uint32_t b, uint32_t d) {
  if (!fuses(Fusion::VectorLoadedOperand)) return false;
  if (producer_end() != pc() || label_pc_ == pc() || a == b) return false;
  Ins& p = code_.ins[producer_];
  if (p.op != op_V128Load || p.c < code_.local_slots || (p.c != a && p.c != b)) return false;
  if (p.c == a) {
    switch (op) {
      case op_V128And: case op_V128Or: case op_V128Xor: case op_I8x16Add: case op_I16x8Add: case op_I16x8Mul:
      case op_I32x4Add: case op_I32x4Mul: case op_I64x2Add: case op_I64x2Mul:
        break;
      default:
        return false;
    }
  }
  switch (op) {
#define WASM_SIMD_LOADED_CASE(name) case op_##name: p.op = op_##name##Load; break;
    WASM_SIMD_BINARY_OPS(WASM_SIMD_LOADED_CASE)
#undef WASM_SIMD_LOADED_CASE
    default: return false;
  }
  p.b = p.a;  // the address; the offset stays in imm
  p.a = p.c == a ? b : a;
  p.c = d;
  product_then_sum(producer_);
  return true;
}

// The float sum with a loaded operand at `at` whose first operand a
// product by a constant just before made runs with it as one
// instruction (both records stay where they are).
void Translator::product_then_sum(uint32_t at) {
  if (!fuses(Fusion::VectorProductThenSum)) return;
  if (at < 2) return;
  Ins& p = code_.ins[at - 2];
  const Ins& sum = code_.ins[at];
  if (p.c != sum.a) return;
  uint16_t joined = 0;
  switch (p.op) {
    case op_F32x4MulK: joined = sum.op == op_F32x4AddLoad ? op_F32x4MulKThenAddLoad : 0; break;
    case op_F32x4MulKLoad: joined = sum.op == op_F32x4AddLoad ? op_F32x4MulKLoadThenAddLoad : 0; break;
    case op_F32x4MulKLoadAddI: joined = sum.op == op_F32x4AddLoad ? op_F32x4MulKLoadAddIThenAddLoad : 0; break;
    case op_F64x2MulK: joined = sum.op == op_F64x2AddLoad ? op_F64x2MulKThenAddLoad : 0; break;
    case op_F64x2MulKLoad: joined = sum.op == op_F64x2AddLoad ? op_F64x2MulKLoadThenAddLoad : 0; break;
    case op_F64x2MulKLoadAddI: joined = sum.op == op_F64x2AddLoad ? op_F64x2MulKLoadAddIThenAddLoad : 0; break;
    default: break;
  }
  if (joined) p.op = joined;
}

// The product by a constant stored at `at` whose first operand a clamp
// just before made runs with it as one instruction (both records stay
// where they are).
void Translator::clamp_then_store(uint32_t at) {
  if (!fuses(Fusion::VectorClampThenStore)) return;
  if (at < 3) return;
  Ins& clamp = code_.ins[at - 3];
  const Ins& store = code_.ins[at];
  if (clamp.c != store.a) return;
  const bool f32 = store.op == op_F32x4MulKStore;
  if (!f32 && store.op != op_F64x2MulKStore) return;
  uint16_t joined = 0;
  switch (clamp.op) {
    case op_F32x4MaxMinK: joined = f32 ? op_F32x4MaxMinKThenMulKStore : 0; break;
    case op_F32x4MinMaxK: joined = f32 ? op_F32x4MinMaxKThenMulKStore : 0; break;
    case op_F64x2MaxMinK: joined = f32 ? 0 : op_F64x2MaxMinKThenMulKStore; break;
    case op_F64x2MinMaxK: joined = f32 ? 0 : op_F64x2MinMaxKThenMulKStore; break;
    case op_F32x4MaxMinKNonZero: joined = f32 ? op_F32x4MaxMinKNonZeroThenMulKStore : 0; break;
    case op_F32x4MinMaxKNonZero: joined = f32 ? op_F32x4MinMaxKNonZeroThenMulKStore : 0; break;
    case op_F64x2MaxMinKNonZero: joined = f32 ? 0 : op_F64x2MaxMinKNonZeroThenMulKStore; break;
    case op_F64x2MinMaxKNonZero: joined = f32 ? 0 : op_F64x2MinMaxKNonZeroThenMulKStore; break;
    default: break;
  }
  if (joined) clamp.op = joined;
}

bool Translator::vector_op_store(uint32_t addr, uint32_t value, uint64_t offset) {
  if (!fuses(Fusion::VectorStore)) return false;
  if (offset > UINT32_MAX || producer_end() != pc() || label_pc_ == pc() || value < code_.local_slots) return false;
  Ins& p = code_.ins[producer_];
  if (p.c != value) return false;
  switch (p.op) {
#define WASM_SIMD_STORE_CASE(name)  \
case op_##name:                   \
  p.op = op_##name##Store;        \
  p.c = addr;                     \
  p.imm = offset;                 \
  break;                          \
case op_##name##K:                \
  p.op = op_##name##KStore;       \
  p.b = addr;                     \
  p.c = static_cast<uint32_t>(offset); \
  break;
    WASM_SIMD_BINARY_OPS(WASM_SIMD_STORE_CASE)
#undef WASM_SIMD_STORE_CASE
    default: return false;
  }
  clamp_then_store(producer_);
  producer_ = UINT32_MAX - 1;
  return true;
}

// The min or max with a constant at `at` whose operand came from a max or
// min with a constant just before, into an operand's slot (read by nothing
// else), joins it: the two constants follow the first instruction.
bool Translator::clamp(uint32_t at) {
  if (!fuses(Fusion::VectorClamp)) return false;
  if (at < 2 || label_pc_ == at) return false;
  Ins& first = code_.ins[at - 2];
  const Ins& second = code_.ins[at];
  if (first.c != second.a || first.c < code_.local_slots) return false;
  uint16_t joined = 0;
  if (first.op == op_F32x4MaxK && second.op == op_F32x4MinK) joined = op_F32x4MaxMinK;
  else if (first.op == op_F32x4MinK && second.op == op_F32x4MaxK) joined = op_F32x4MinMaxK;
  else if (first.op == op_F64x2MaxK && second.op == op_F64x2MinK) joined = op_F64x2MaxMinK;
  else if (first.op == op_F64x2MinK && second.op == op_F64x2MaxK) joined = op_F64x2MinMaxK;
  else return false;
  // The common bounds, numbers other than zero, take the shorter form.
  const bool f64 = joined == op_F64x2MaxMinK || joined == op_F64x2MinMaxK;
  if (fuses(Fusion::VectorClampNonZero) && nonzero_number_lanes(at - 1, f64) && nonzero_number_lanes(at + 1, f64)) {
    if (joined == op_F32x4MaxMinK) joined = op_F32x4MaxMinKNonZero;
    else if (joined == op_F32x4MinMaxK) joined = op_F32x4MinMaxKNonZero;
    else if (joined == op_F64x2MaxMinK) joined = op_F64x2MaxMinKNonZero;
    else joined = op_F64x2MinMaxKNonZero;
  }
  first.op = joined;
  first.c = second.c;
  code_.ins[at] = code_.ins[at + 1];  // the second constant's record
  code_.ins.pop_back();
  producer_ = at - 2;
  return true;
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
  if (op == op_I32Xor) xorshift_pair(producer_);
  return true;
}

// The xor with a shifted operand at `at`, when both its operands are the
// value an xor with a shifted operand just before made (x ^= x >> k after
// x ^= x << j), joins it; the first still writes its result.
void Translator::xorshift_pair(uint32_t at) {
  if (!fuses(Fusion::XorShiftPair)) return;
  if (at < 1 || label_pc_ == at) return;
  Ins& first = code_.ins[at - 1];
  const Ins& second = code_.ins[at];
  const bool left = first.op == op_I32XorShl, then_left = second.op == op_I32XorShl;
  if ((!left && first.op != op_I32XorShrU) || second.a != first.c || second.b != first.c) return;
  first.op = left ? (then_left ? op_I32XorShlXorShl : op_I32XorShlXorShrU)
                  : (then_left ? op_I32XorShrUXorShl : op_I32XorShrUXorShrU);
  first.x = static_cast<uint16_t>(first.imm);  // already taken modulo 32
  first.imm = second.imm | (uint64_t{first.c} << 32);
  first.c = second.c;
  code_.ins.pop_back();
  producer_ = at - 1;
}

bool Translator::vector_shifted_operand(uint16_t op, uint32_t a, uint32_t b, uint32_t d) {
  if (!fuses(Fusion::VectorShiftedOperand)) return false;
  if (producer_ + 1 != pc() || label_pc_ == pc() || a == b) return false;
  Ins& p = code_.ins[producer_];
  if (p.c < code_.local_slots || (p.c != a && p.c != b)) return false;
  const bool left = p.op == op_I32x4ShlI;
  if (!left && p.op != op_I32x4ShrUI) return false;
  uint16_t fused = 0;
  switch (op) {
    case op_V128Xor: fused = left ? op_I32x4XorShl : op_I32x4XorShrU; break;
    case op_I32x4Add: fused = left ? op_I32x4AddShl : op_I32x4AddShrU; break;
    case op_V128Or: fused = left ? op_I32x4OrShl : op_I32x4OrShrU; break;
    default: return false;
  }
  p.op = fused;  // the count stays in imm
  p.b = p.c == a ? b : a;
  p.c = d;
  if (!added_then_shifted(producer_)) shifted_after_load(producer_);
  return true;
}

// The operation on a shifted operand at `at` whose shifted operand a
// v128.load just before put in a slot loads it itself, still writing it
// there; the count moves to x, the other operand and the result to a
// record after it.
void Translator::shifted_after_load(uint32_t at) {
  if (!fuses(Fusion::VectorShiftedAfterLoad)) return;
  if (at < 1 || label_pc_ == at) return;
  Ins& load = code_.ins[at - 1];
  const Ins p = code_.ins[at];
  if ((load.op != op_V128Load && load.op != op_V128LoadAddI) || load.c != p.a) return;
  const bool add = load.op == op_V128LoadAddI;
  switch (p.op) {
#define WASM_SIMD_AFTER_LOAD_CASE(name, ...) \
case op_##name: load.op = add ? op_##name##AfterLoadAddI : op_##name##AfterLoad; break;
    WASM_SIMD_SHIFTED_OPS(WASM_SIMD_AFTER_LOAD_CASE)
#undef WASM_SIMD_AFTER_LOAD_CASE
    default: return;
  }
  load.x = static_cast<uint16_t>(p.imm & 31);
  code_.ins[at] = Ins{op_V128Data, 0, p.b, 0, p.c, 0};
  producer_ = UINT32_MAX - 1;
}

// The operation on a shifted operand at `at` whose operand an i32x4
// addition just before put in an operand's slot (read by nothing else)
// adds it itself; its other operand moves up beside the count.
bool Translator::added_then_shifted(uint32_t at) {
  if (!fuses(Fusion::VectorAddThenShifted)) return false;
  if (at < 1 || label_pc_ == at) return false;
  Ins& add = code_.ins[at - 1];
  const Ins& p = code_.ins[at];
  if (add.op != op_I32x4Add || add.c != p.a || add.c < code_.local_slots || add.c == p.b) return false;
  switch (p.op) {
#define WASM_SIMD_ADD_THEN_CASE(name, ...) case op_##name: add.op = op_I32x4AddThen##name; break;
    WASM_SIMD_SHIFTED_OPS(WASM_SIMD_ADD_THEN_CASE)
#undef WASM_SIMD_ADD_THEN_CASE
    default: return false;
  }
  add.imm = (p.imm & 31) | (uint64_t{p.b} << 32);
  add.c = p.c;
  code_.ins.pop_back();
  producer_ = at - 1;
  return true;
}

bool Translator::shifted_constant(uint16_t op, uint32_t a, uint32_t d, uint64_t k) {
  if (producer_ + 1 != pc() || label_pc_ == pc() || (op != op_I32OrI && op != op_I32AddI)) return false;
  Ins& p = code_.ins[producer_];
  if (fuses(Fusion::MultiplyAddConstant) && op == op_I32AddI && p.op == op_I32MulI && p.c == a &&
      a >= code_.local_slots) {
    // A product by a constant, in an operand's slot (read by nothing
    // else): one instruction with both constants.
    p.op = op_I32MulIAddI;
    p.imm = static_cast<uint32_t>(p.imm) | (uint64_t{static_cast<uint32_t>(k)} << 32);
    p.c = d;
    return true;
  }
  if (!fuses(Fusion::ShiftThenConstant) || p.op != op_I32ShlI || p.c != a) return false;
  p.op = op == op_I32OrI ? op_I32ShlOrI : op_I32ShlAddI;
  p.x = static_cast<uint16_t>(p.imm & 31);
  p.imm = static_cast<uint32_t>(k);
  p.b = p.c;
  p.c = d;
  // A copy just before of the value shifted, from its slot or into it,
  // joins as well (an addition is left alone: it may still become an
  // access's address).
  if (fuses(Fusion::CopyShiftThenConstant) && op == op_I32OrI && producer_ > 0 && label_pc_ != producer_) {
    Ins& copy = code_.ins[producer_ - 1];
    if (copy.op == op_Copy && (copy.a == p.a || copy.c == p.a)) {
      Ins joined = p;
      joined.op = op_I32CopyShlOrI;
      joined.a = copy.a;
      joined.imm = static_cast<uint32_t>(k) | (uint64_t{copy.c} << 32);
      copy = joined;
      code_.ins.pop_back();  // the shift, now joined
      --producer_;
    }
  }
  return true;
}

bool Translator::rotated_result(uint16_t op, uint32_t a, uint32_t d, uint64_t k) {
  if (!fuses(Fusion::RotatedResult)) return false;
  if (producer_ + 1 != pc() || label_pc_ == pc() || (op != op_I32RotlI && op != op_I32RotrI)) return false;
  Ins& p = code_.ins[producer_];
  if ((p.op != op_I32Add && p.op != op_I32Xor) || p.c != a || a < code_.local_slots) return false;
  p.op = p.op == op_I32Add ? op_I32AddRotlI : op_I32XorRotlI;
  // A right rotation by n is a left one by 32 - n.
  p.imm = (op == op_I32RotlI ? k : 32 - (k & 31)) & 31;
  p.c = d;
  return true;
}

bool Translator::multiply_add(uint16_t op, uint32_t a, uint32_t b, uint32_t d) {
  if (producer_ + 1 != pc() || label_pc_ == pc() || a == b) return false;
  if (op == op_I32Add) {
    // An i32 product by a constant, on either side (the sum wraps the
    // same either way round).
    Ins& p = code_.ins[producer_];
    if (!fuses(Fusion::MultiplyByConstantAdd) || p.op != op_I32MulI || (p.c != a && p.c != b) ||
        p.c < code_.local_slots)
      return false;
    p.op = op_I32MulIAdd;  // the constant stays in imm
    p.b = p.c == a ? b : a;
    p.c = d;
    return true;
  }
  if (op != op_F64Add && op != op_F32Add) return false;
  Ins& p = code_.ins[producer_];
  if ((p.c != a && p.c != b) || p.c < code_.local_slots) return false;
  const bool f64 = op == op_F64Add, left = p.c == a;
  const uint32_t other = left ? b : a;
  if (fuses(Fusion::FloatMultiplyAdd) && p.op == (f64 ? op_F64Mul : op_F32Mul) && left) {
    p.op = f64 ? op_F64MulAdd : op_F32MulAdd;
    p.imm = other;
  } else if (fuses(Fusion::FloatProductOrDifferenceAdd) && p.op == (f64 ? op_F64MulI : op_F32MulI)) {
    // The constant stays in imm.
    p.op = left ? (f64 ? op_F64MulIAdd : op_F32MulIAdd) : (f64 ? op_F64AddMulI : op_F32AddMulI);
    p.b = other;
  } else if (fuses(Fusion::FloatProductOrDifferenceAdd) && p.op == (f64 ? op_F64Sub : op_F32Sub)) {
    p.op = left ? (f64 ? op_F64SubAdd : op_F32SubAdd) : (f64 ? op_F64AddSub : op_F32AddSub);
    p.imm = other;
  } else {
    return false;
  }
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
case op_##name##IAdd: case op_##name##IAddAddI: case op_##name##IAddHead: case op_##name##IAddAddIHead: return true;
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
  if (fuses(Fusion::CounterStepPastOne) && at >= 2 && label_pc_ != at - 1 && code_.ins[at - 1].op != op_I32AddI &&
      code_.ins[at - 2].op == op_I32AddI && reads_no_slot(code_.ins[at - 1].op)) {
    // One instruction between them that reads no slot, such as the
    // bound loaded from memory, and writes neither of the step's: the
    // step moves after it (a trap there leaves nothing that could show
    // the step not yet taken).
    const Ins between = code_.ins[at - 1];
    const Ins& step = code_.ins[at - 2];
    if (between.c != step.a && between.c != step.c) {
      code_.ins[at - 1] = step;
      code_.ins[at - 2] = between;
    }
  }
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

// Instructions that read no slot and write only slot c: constants,
// globals and loads at a constant address.
bool Translator::reads_no_slot(uint16_t op) {
  return op == op_Const || op == op_GlobalGet || (op >= op_I32LoadAbs && op <= op_I64Load32UAbs);
}

// The counter's compare-and-jump with a constant at `at`, right after an
// i32 addition of a constant (a second counter, say), takes that addition
// into the record after it and does it first; the index of the jump.
uint32_t Translator::join_second_step(uint32_t at) {
  if (!fuses(Fusion::SecondCounterStep)) return at;
  if (at == 0 || label_pc_ == at || code_.ins[at - 1].op != op_I32AddI) return at;
  uint16_t joined = 0;
  switch (code_.ins[at].op) {
#define WASM_CMPA_STEP(name, ...) case op_##name##IAdd: joined = op_##name##IAddAddI; break;
    WASM_CMP_JUMP_OPS(WASM_CMPA_STEP)
#undef WASM_CMPA_STEP
    default: return at;
  }
  const Ins step = code_.ins[at - 1];
  code_.ins[at - 1] = code_.ins[at];
  code_.ins[at - 1].op = joined;
  code_.ins[at] = Ins{op_V128Data, 0, step.a, 0, step.c, step.imm};
  return at - 1;
}

void Translator::rotate_loop_head(uint32_t at, uint32_t head) {
  if (!fuses(Fusion::LoopHeadStep)) return;
  if (head >= at || code_.ins[head].op != op_I32AddI) return;
  Ins& jump = code_.ins[at];
  if (jump.b != head) return;
  uint16_t rotated = 0;
  switch (jump.op) {
#define WASM_CMPA_HEAD(name, ...)                                                          \
case op_##name##IAdd: rotated = pc() == at + 1 ? op_##name##IAddHead : 0; break;         \
case op_##name##IAddAddI: rotated = pc() == at + 2 ? op_##name##IAddAddIHead : 0; break;
    WASM_CMP_JUMP_OPS(WASM_CMPA_HEAD)
#undef WASM_CMPA_HEAD
    default: break;
  }
  if (!rotated) return;
  jump.op = rotated;
  jump.b = head + 1;
  const Ins& add = code_.ins[head];
  code_.ins.push_back(Ins{op_V128Data, 0, add.a, 0, add.c, add.imm});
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
      case op_I32AndI:  // a test of bits under a mask
        fused = fuses(Fusion::SelectOnMask) ? op_SelectI32AndI : 0;
        second = static_cast<uint32_t>(p.imm);
        break;
      default: break;
    }
    if (fused) {
      p.imm = p.a | (second << 32);
      p.op = fused;
      p.a = a;
      p.b = b;
      p.c = d;
      if (fused != op_SelectI32AndI) join_loads(producer_);
      return;  // still the producer, now of d
    }
  }
  emit_result(op_Select, a, b, d, cond);
}

// The i32 comparison that holds with its operands swapped.
uint16_t Translator::mirrored(uint16_t op) {
  switch (op) {
    case op_I32LtS: return op_I32GtS;
    case op_I32LtU: return op_I32GtU;
    case op_I32GtS: return op_I32LtS;
    case op_I32GtU: return op_I32LtU;
    case op_I32LeS: return op_I32GeS;
    case op_I32LeU: return op_I32GeU;
    case op_I32GeS: return op_I32LeS;
    case op_I32GeU: return op_I32LeU;
    default: return op;  // eq and ne
  }
}

// The register-form jump or the select at `at`, on an i32 comparison of
// the values two i32 loads at scaled addresses just put in their slots,
// runs with the loads as one (see op_I32Loads<jump>): the first load
// takes the joined form, the other two keep their fields. The second
// load must leave the first's value in its slot, and no branch may land
// on either of the two after the first.
void Translator::join_loads(uint32_t at) {
  if (!fuses(Fusion::ScaledLoadsCompared)) return;
  if (at < 2 || label_pc_ == at || label_pc_ == at - 1) return;
  Ins& first = code_.ins[at - 2];
  const Ins& second = code_.ins[at - 1];
  Ins& k = code_.ins[at];
  if (first.op != op_I32LoadScaled || second.op != op_I32LoadScaled || second.b == first.c ||
      second.c == first.c)
    return;
  uint16_t cmp = 0;
  bool is_jump = true;
  uint32_t x = 0, y = 0;
  switch (k.op) {
#define WASM_LOADS_OF(name, c, neg)                                        \
case op_##name: cmp = op_##c; x = k.a; y = k.b; break;                  \
case op_Select##c:                                                       \
  cmp = op_##c;                                                          \
  is_jump = false;                                                       \
  x = static_cast<uint32_t>(k.imm);                                      \
  y = static_cast<uint32_t>(k.imm >> 32);                                \
  break;
    WASM_CMP_JUMP_OPS(WASM_LOADS_OF)
#undef WASM_LOADS_OF
    default: return;
  }
  if (x == second.c && y == first.c) {
    // The first value on the right: the mirrored comparison puts it on
    // the left, in the instruction itself too.
    cmp = mirrored(cmp);
    std::swap(x, y);
  } else if (x != first.c || y != second.c) {
    return;
  }
  switch (cmp) {
#define WASM_LOADS_JOIN(name, c, neg)                                      \
case op_##c:                                                             \
  first.op = is_jump ? op_I32Loads##name : op_I32LoadsSelect##c;         \
  if (is_jump) {                                                         \
    k.op = op_##name;                                                    \
    k.a = x;                                                             \
    k.b = y;                                                             \
  } else {                                                               \
    k.op = op_Select##c;                                                 \
    k.imm = x | (uint64_t{y} << 32);                                     \
  }                                                                      \
  break;
    WASM_CMP_JUMP_OPS(WASM_LOADS_JOIN)
#undef WASM_LOADS_JOIN
    default: break;
  }
}

// A comparison a jump can take over (see jump_on).
bool Translator::is_comparison(uint16_t op) {
  switch (op) {
#define WASM_CMP_CASE(name, cmp, neg) case op_##cmp: case op_##cmp##I: return true;
    WASM_CMP_JUMP_OPS(WASM_CMP_CASE)
#undef WASM_CMP_CASE
#define WASM_FCMP_CASE(name, cmp, ...) case op_##cmp: case op_##cmp##I: return true;
    WASM_FLOAT_JUMP_OPS(WASM_FCMP_CASE)
#undef WASM_FCMP_CASE
    default: return false;
  }
}

// A jump whose target is in imm (conditional on a comparison of two
// slots).
bool Translator::is_cmp_jump_reg(uint16_t op) {
  switch (op) {
#define WASM_CMPJ_CASE(name, cmp, neg) case op_##name: return true;
    WASM_CMP_JUMP_OPS(WASM_CMPJ_CASE)
#undef WASM_CMPJ_CASE
#define WASM_FJ_CASE(name, ...) case op_##name: case op_##name##Not: return true;
    WASM_FLOAT_JUMP_OPS(WASM_FJ_CASE)
#undef WASM_FJ_CASE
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
#define WASM_FJ_CASE(name, ...) \
case op_##name##I: case op_##name##NotI: case op_##name##SumI: case op_##name##NotSumI: return true;
    WASM_FLOAT_JUMP_OPS(WASM_FJ_CASE)
#undef WASM_FJ_CASE
    default: return false;
  }
}

// The float jump with a constant at `at`, when an addition of its type
// just before put the value compared in an operand's slot (read by
// nothing else), adds itself; the index of the jump.
uint32_t Translator::join_float_sum(uint32_t at) {
  if (!fuses(Fusion::FloatSumCompareAndJump)) return at;
  if (at < 1 || label_pc_ == at) return at;
  Ins& add = code_.ins[at - 1];
  const Ins& jump = code_.ins[at];
  uint16_t sum = 0, joined = 0;
  switch (jump.op) {
#define WASM_FJ_SUM(name, cmp, rel, field, T)                                                \
case op_##name##I: sum = sizeof(T) == 8 ? op_F64Add : op_F32Add; joined = op_##name##SumI; break; \
case op_##name##NotI: sum = sizeof(T) == 8 ? op_F64Add : op_F32Add; joined = op_##name##NotSumI; break;
    WASM_FLOAT_JUMP_OPS(WASM_FJ_SUM)
#undef WASM_FJ_SUM
    default: return at;
  }
  if (add.op != sum || add.c != jump.a || add.c < code_.local_slots) return at;
  add.op = joined;
  add.c = jump.c;
  add.imm = jump.imm;
  code_.ins.pop_back();
  return at - 1;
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
    const bool compare = fuses(Fusion::CompareAndJump), compare_float = fuses(Fusion::FloatCompareAndJump);
    switch (p.op) {
#define WASM_CMPJ_FUSE(name, cmp, neg)                                       \
case op_##cmp: fused = unless || !compare ? 0 : op_##name; break;          \
case op_##cmp##I: fused = unless || !compare ? 0 : op_##name##I; with_imm = true; break;
      WASM_CMP_JUMP_OPS(WASM_CMPJ_FUSE)
#undef WASM_CMPJ_FUSE
#define WASM_FJ_FUSE(name, cmp, ...)                                          \
case op_##cmp: fused = !compare_float ? 0 : unless ? op_##name##Not : op_##name; break; \
case op_##cmp##I: fused = !compare_float ? 0 : unless ? op_##name##NotI : op_##name##I; with_imm = true; break;
      WASM_FLOAT_JUMP_OPS(WASM_FJ_FUSE)
#undef WASM_FJ_FUSE
      case op_I32Eqz:
        // A comparison just before, into the operand the test reads:
        // the jump takes the comparison itself, with the sense turned.
        if (fuses(Fusion::JumpOnNegatedComparison) && producer_ > 0 && label_pc_ != producer_ &&
            p.a >= code_.local_slots &&
            code_.ins[producer_ - 1].c == p.a && is_comparison(code_.ins[producer_ - 1].op)) {
          const uint32_t compared = p.a;
          code_.ins.pop_back();
          --producer_;
          return jump_on(compared, !unless, target);
        }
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
      const uint32_t at = join_counter_step(pc() - 1);
      if (!with_imm && at == pc() - 1) join_loads(at);
      if (with_imm && at == pc() - 1) {
        const uint32_t summed = join_float_sum(at);
        if (summed != at) return summed;
      }
      return join_second_step(at);
    }
  }
  return emit(unless ? op_JumpUnless : op_JumpIf, cond, 0, 0, target);
}

void Translator::call(uint16_t op, uint32_t base, uint32_t b, uint64_t imm, bool one_slot_result) {
  const uint32_t at = emit(op, base, b, base, imm);
  if (one_slot_result) producer_ = at;
}

void Translator::return_values(uint32_t from, uint32_t n) {
  if (fuses(Fusion::ReturnResult) && n == 1 && producer_end() == pc() && label_pc_ != pc() &&
      code_.ins[producer_].c == from) {
    Ins& p = code_.ins[producer_];
    switch (p.op) {
#define WASM_RETURN_CASE(name) \
case op_##name: p.op = op_##name##Return; producer_ = UINT32_MAX - 1; return;
      WASM_RETURN_BINARY_OPS(WASM_RETURN_CASE)
#undef WASM_RETURN_CASE
      default: break;
    }
  }
  emit(op_Return, from, n);
}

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
