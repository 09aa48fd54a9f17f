// Translation of a validated function body into the engine's internal code:
// immediates decoded, branch targets resolved to instruction indices and
// every operand addressed by its frame slot, so the dispatch loop never
// reads the binary again. The validator drives it while it checks each
// instruction; nothing here checks anything. Where a few instructions in a
// row have one fused form (fusions.hpp lists them all), the translator
// joins them as the second arrives.
#pragma once

#include <cstdint>
#include <vector>

#include "fusions.hpp"
#include "module.hpp"
#include "opcodes.hpp"

namespace wasm::detail {

inline uint32_t slot_width(ValType t) { return t == ValType::v128 ? 2 : 1; }

class Translator {
 public:
  Translator(Code& code, const Config& config) : code_(code), config_(config) {}
  // Whether the engine's settings leave fusion `f` on (fusions.hpp).
  bool fuses(Fusion f) const { return detail::fuses(config_, f); }
  uint32_t pc() const { return static_cast<uint32_t>(code_.ins.size()); }
  uint32_t emit(uint16_t op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint64_t imm = 0, uint16_t x = 0) {
    code_.ins.push_back(Ins{op, x, a, b, c, imm});
    return pc() - 1;
  }
  void patch(uint32_t at, uint32_t target);
  // An access `op` to the first memory at slot `addr` plus `offset`; when
  // the instruction just emitted computed `addr` as a slot plus a
  // constant, the two become one. `other` is a load's result slot or a
  // store's value slot.
  void memory_access(uint16_t op, bool is_store, uint32_t addr, uint32_t other, uint64_t offset);
  // The constant-operand form of a binary instruction, or 0.
  static uint16_t imm_variant(uint16_t op);
  // The handler of its own that runs vector instruction `sub` on the first
  // memory, or op_Simd. Float arithmetic that must make NaNs canonical
  // stays with the kernels, which do.
  uint16_t simd_op(uint32_t sub) const;
  // A v128.const (pool entry `index`) into slot d, its bytes in the record
  // after it.
  void vector_const(uint32_t d, uint64_t index, uint16_t x);
  // A commuting i32 operation `op` on slots a and b whose operand was just
  // shifted by a constant into an operand's slot (read by nothing else)
  // shifts it itself; false when that is not so.
  bool shifted_operand(uint16_t op, uint32_t a, uint32_t b, uint32_t d);
  // An i32 or or addition of constant k whose operand, in slot a, was just
  // shifted left by a constant shifts it itself, still writing the shifted
  // value where the shift did; false when that is not so.
  bool shifted_constant(uint16_t op, uint32_t a, uint32_t d, uint64_t k);
  // An i32 addition `op` one of whose operands is a product by a constant
  // just made into an operand's slot (read by nothing else) multiplies
  // itself; false when that is not so.
  bool multiply_add(uint16_t op, uint32_t a, uint32_t b, uint32_t d);
  // A select of slot a or b by the i32 in slot `cond`, into d. When the
  // instruction just emitted computed `cond` with an i32 comparison into an
  // operand's slot (read by nothing else), the two become one.
  void select(uint32_t a, uint32_t b, uint32_t d, uint32_t cond);
  // Once every target is known, each jump counts its target from itself
  // rather than from the function's first instruction, so the dispatch
  // loop keeps no first-instruction address across calls and returns.
  void make_jumps_relative();
  // A conditional jump on slot `cond`, taken when it is non-zero (or zero,
  // with `unless`). When the instruction just emitted computed `cond` with
  // an i32 comparison, the two become one compare-and-jump.
  uint32_t jump_on(uint32_t cond, bool unless, uint32_t target);
  // A call with arguments from slot `base`, its results left there; a
  // result of one slot may be asked for elsewhere by retargeting (c).
  void call(uint16_t op, uint32_t base, uint32_t b, uint64_t imm, bool one_slot_result);
  // A return of `n` slots from `from`.
  void return_values(uint32_t from, uint32_t n);
  // An instruction whose only effect is writing its result to slot c.
  uint32_t emit_result(uint16_t op, uint32_t a, uint32_t b, uint32_t c, uint64_t imm = 0, uint16_t x = 0) {
    producer_ = emit(op, a, b, c, imm, x);
    return producer_;
  }
  // Whether the instruction just emitted produced `slot` and can write
  // elsewhere instead (no branch lands between it and here).
  bool can_retarget(uint32_t slot) const {
    return producer_end() == pc() && label_pc_ != pc() && code_.ins[producer_].c == slot;
  }
  void retarget(uint32_t slot) { code_.ins[producer_].c = slot; }
  // A new straight-line stretch begins here: branches may land on it, and
  // its fuel is charged up front.
  void begin_stretch();
  void count_instruction() {
    if (has_fuel_) ++code_.ins[fuel_at_].imm;
  }
  void epoch_check();
  // Where a tiered engine counts towards compiling the function (defined
  // index `func`): its entry, where native code can take over at once,
  // and its loop heads.
  void tier_count(uint32_t func, bool at_entry);
  void copy(uint32_t from, uint32_t to, uint32_t slots);
  // A branch carrying `slots` slots of values from `from` to `to`; the
  // target is patched in later when not yet known.
  uint32_t branch(uint32_t from, uint32_t to, uint32_t slots, uint32_t target);
  Code& code() { return code_; }

 private:
  // The fusions behind the public entry points, and what they ask of the
  // code emitted so far (translator.cpp says what each does).
  uint32_t producer_end() const;
  static bool is_cmp_add(uint16_t op);
  static bool is_cmp_add_imm(uint16_t op);
  uint32_t join_counter_step(uint32_t at);
  static bool is_cmp_jump_reg(uint16_t op);
  static bool is_cmp_jump_imm(uint16_t op);

  Code& code_;
  const Config& config_;
  uint32_t fuel_at_ = 0;
  uint32_t producer_ = UINT32_MAX - 1;
  uint32_t label_pc_ = UINT32_MAX;
  bool has_fuel_ = false;
};

}  // namespace wasm::detail
