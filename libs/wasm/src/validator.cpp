// Validation: the type rules of the module and of every function body,
// checked once, with the operand and control stacks. While it walks a body
// the validator hands each checked instruction to the translator.
#include <algorithm>
#include <set>

#include "module.hpp"
#include "reader.hpp"
#include "runtime.hpp"
#include "simd/simd.hpp"
#include "translator.hpp"

namespace wasm::detail {

ConstExpr read_const_expr(Reader& r);

namespace {

constexpr uint8_t unknown = 0;  // the bottom type of unreachable code

// An operand's home is its stack slot; a local.get leaves it in the
// local's slot (src) until something needs it at home, which saves most
// copies between locals and the stack.
// An i32/i64 constant is kept aside in the same way until an instruction
// takes it as an immediate or it must go home.
struct Operand {
  uint8_t type;  // a ValType byte, or unknown
  uint32_t slot;
  uint32_t src;
  bool is_const = false;
  // A local plus a constant not yet computed: src (a local's slot) + k,
  // wrapped to 32 bits. Computed when used, so that as an address it comes
  // right before its load or store and the two become one instruction.
  bool is_sum = false;
  uint64_t k = 0;
};

// try_ is a legacy try block before its first handler, catch_ and
// catch_all_ the same block in a handler's body.
enum class Kind : uint8_t { block, loop, if_, else_, func, try_, catch_, catch_all_, try_table };

struct Frame {
  Kind kind;
  std::vector<ValType> params, results;
  size_t height;       // operand stack height at entry, below the params
  uint32_t base_slot;  // slot of the first parameter (and of the results at the end)
  // Where a branch to this frame leaves its values: the base slot, but in
  // a legacy handler's body the slot below it, which holds the exception.
  uint32_t label_slot = base_slot;
  bool unreachable = false;
  uint32_t start_pc = 0;
  uint32_t else_jump = UINT32_MAX;
  uint32_t handler = UINT32_MAX;  // of a try or try_table block
  std::vector<uint32_t> patches;  // branches to the end of this frame

  const std::vector<ValType>& label_types() const { return kind == Kind::loop ? params : results; }
};

uint32_t slots_of(const std::vector<ValType>& types) {
  uint32_t n = 0;
  for (ValType t : types) n += slot_width(t);
  return n;
}

// Whether results of these types take one slot.
bool one_slot(const std::vector<ValType>& results) { return results.size() == 1 && results[0] != ValType::v128; }

class FunctionValidator {
 public:
  // `read_once`: what read_once() answered for this function's first
  // translation, for a second one that uses it (null the first time).
  FunctionValidator(const ModuleData& m, Code& code, const FuncType& type, const Config& config,
                    const std::vector<uint32_t>& tags, const std::vector<bool>* read_once = nullptr)
      : m_(m), code_(code), type_(type), features_(config.features), tr_(code, config), tags_(tags),
        read_once_(read_once) {}

  // After run(): by local index, the locals that only the local.get right
  // after a `local.tee L; local.set M` ever reads, so that read can take M
  // and the tee need not write L; empty when there are none. A second
  // translation given this leaves out the copy from L to M that such a
  // counter step otherwise costs.
  std::vector<bool> read_once() const {
    std::vector<bool> once(tee_then_set_.size(), false);
    bool any = false;
    for (size_t i = 0; i < once.size(); ++i) {
      once[i] = tee_then_set_[i] && local_reads_[i] == 1;
      any = any || once[i];
    }
    if (!any) once.clear();
    return once;
  }

  void run() {
    // Locals: parameters first, then the declared ones, each at its slot.
    uint32_t slot = 0;
    for (ValType t : type_.params) {
      local_types_.push_back(t);
      local_slots_.push_back(slot);
      slot += slot_width(t);
    }
    code_.param_slots = slot;
    for (auto [count, t] : code_.locals) {
      for (uint32_t i = 0; i < count; ++i) {
        local_types_.push_back(t);
        local_slots_.push_back(slot);
        slot += slot_width(t);
      }
    }
    code_.local_slots = slot;
    local_reads_.assign(local_types_.size(), 0);
    tee_then_set_.assign(local_types_.size(), false);
    zero_locals_.assign(local_types_.size(), true);
    std::fill_n(zero_locals_.begin(), type_.params.size(), false);
    code_.result_slots = slots_of(type_.results);
    max_slot_ = std::max(slot, code_.result_slots);

    tr_.tier_count(defined_index(), true);
    tr_.epoch_check();
    tr_.begin_stretch();
    ctrls_.push_back(Frame{Kind::func, {}, type_.results, 0, slot});

    Reader r(code_.body, code_.body_end, true);
    while (!ctrls_.empty()) {
      if (r.done()) malformed("unexpected end of section or function");
      step(r);
    }
    if (!r.done()) malformed("section size mismatch");
    code_.max_slots = max_slot_;
    tr_.make_jumps_relative();
    emit_handler_table();
    bind_handlers(code_);
  }

 private:
  // ---- operand stack
  uint32_t next_slot() const {
    const Frame& f = ctrls_.back();
    if (vals_.size() > f.height) {
      const Operand& o = vals_.back();
      return o.slot + (o.type == static_cast<uint8_t>(ValType::v128) ? 2 : 1);
    }
    return f.base_slot;
  }
  uint32_t push(uint8_t t) {
    uint32_t s = next_slot();
    vals_.push_back(Operand{t, s, s});
    max_slot_ = std::max(max_slot_, s + (t == static_cast<uint8_t>(ValType::v128) ? 2 : 1));
    return s;
  }
  uint32_t push(ValType t) { return push(static_cast<uint8_t>(t)); }
  Operand pop_raw() {
    Frame& f = ctrls_.back();
    if (vals_.size() == f.height) {
      if (f.unreachable) return Operand{unknown, next_slot(), next_slot()};
      invalid("type mismatch");
    }
    Operand o = vals_.back();
    vals_.pop_back();
    return o;
  }
  // Pops an operand readable at its source slot (constants go home).
  Operand pop() {
    Operand o = pop_raw();
    if (o.is_const || o.is_sum) materialize(o);
    return o;
  }
  Operand pop(ValType expect) {
    Operand o = pop();
    if (o.type != unknown && o.type != static_cast<uint8_t>(expect)) invalid("type mismatch");
    return o;
  }
  Operand pop_raw(ValType expect) {
    Operand o = pop_raw();
    if (o.type != unknown && o.type != static_cast<uint8_t>(expect)) invalid("type mismatch");
    return o;
  }
  Operand pop_ref() {
    Operand o = pop();
    if (o.type != unknown && !is_ref(static_cast<ValType>(o.type)) && o.type != exnref_byte) invalid("type mismatch");
    return o;
  }
  // Pops the given types (last first); returns the slot of the first.
  uint32_t pop_all(const std::vector<ValType>& types) {
    uint32_t first = next_slot();
    for (size_t i = types.size(); i-- > 0;) first = pop(types[i]).slot;
    return first;
  }
  void push_all(const std::vector<ValType>& types) {
    for (ValType t : types) push(t);
  }
  bool live() const { return !ctrls_.back().unreachable; }
  void materialize(Operand& o) {
    if (o.is_sum) {
      if (live()) tr_.emit_result(op_I32AddI, o.src, 0, o.slot, o.k);
      o.is_sum = false;
      o.src = o.slot;
      return;
    }
    if (o.is_const) {
      if (live()) tr_.emit_result(op_Const, 0, 0, o.slot, o.k);
      o.is_const = false;
      return;
    }
    if (o.src == o.slot) return;
    if (live()) tr_.copy(o.src, o.slot, o.type == static_cast<uint8_t>(ValType::v128) ? 2 : 1);
    o.src = o.slot;
  }
  // Before control flow, calls and instructions that address operands by
  // position, every operand goes home.
  void materialize_all() {
    for (Operand& o : vals_) materialize(o);
  }
  void materialize_reading(uint32_t local_slot) {
    for (Operand& o : vals_)
      if (o.src == local_slot) materialize(o);
  }
  void set_unreachable() {
    Frame& f = ctrls_.back();
    vals_.resize(f.height);
    f.unreachable = true;
  }

  // ---- control
  void push_ctrl(Kind kind, std::vector<ValType> params, std::vector<ValType> results) {
    uint32_t base = pop_all(params);
    Frame f{kind, std::move(params), std::move(results), vals_.size(), base};
    f.start_pc = tr_.pc();
    ctrls_.push_back(std::move(f));
    for (ValType t : ctrls_.back().params) push(t);
  }
  Frame& label(uint32_t depth) {
    if (depth >= ctrls_.size()) invalid("unknown label");
    return ctrls_[ctrls_.size() - 1 - depth];
  }

  // Emits a branch to `target` with its label values on top of the stack.
  void emit_branch(uint32_t depth) {
    Frame& target = label(depth);
    const auto& types = target.label_types();
    uint32_t n = slots_of(types);
    uint32_t from = next_slot() - n;
    if (target.kind == Kind::func) {
      tr_.emit(op_Return, from, n);
      return;
    }
    uint32_t at = tr_.branch(from, target.label_slot, n, target.start_pc);
    if (target.kind != Kind::loop) target.patches.push_back(at);
  }

  void check_label_values(uint32_t depth) {
    // The label's values must be on the stack; they stay there, typed as
    // the label says.
    std::vector<ValType> types = label(depth).label_types();
    pop_all(types);
    push_all(types);
  }

  // Ends the innermost block, whose values are in place: its branches
  // land here and its results join the enclosing frame.
  void finish_block() {
    Frame& f = ctrls_.back();
    uint32_t here = tr_.pc();
    if (f.handler != UINT32_MAX && (f.kind == Kind::try_ || f.kind == Kind::try_table)) handlers_[f.handler].end = here;
    for (uint32_t at : f.patches) tr_.patch(at, here);
    if (f.else_jump != UINT32_MAX) tr_.patch(f.else_jump, here);
    Frame done = std::move(f);
    ctrls_.pop_back();
    for (ValType t : done.results) push(t);
    if (live()) tr_.begin_stretch();
  }

  // ---- exceptions
  // A try block's handlers as the unwinder reads them: the instructions
  // they cover, their catch clauses, and the handler searched next.
  struct CatchClause {
    uint32_t tag = 0;
    uint16_t flags = 0;  // catch_all_flag, catch_ref_flag
    uint32_t dest = 0;   // slot of the first value handed over
    uint32_t target = 0; // instruction taking over
    uint32_t exn_slot = UINT32_MAX;
  };
  struct HandlerRecord {
    uint16_t kind = handler_catch;
    uint32_t begin = 0, end = 0;
    uint32_t next = UINT32_MAX;  // outward; for a delegating try, its target
    std::vector<CatchClause> catches;
  };
  const FuncType& tag_type(uint32_t x) {
    if (x >= tags_.size()) invalid("unknown tag " + std::to_string(x));
    return m_.types[tags_[x]];
  }
  // The handler of the innermost try (before its handlers) or try_table
  // block at or outside ctrls_[index].
  uint32_t enclosing_handler(size_t index) const {
    for (size_t i = index + 1; i-- > 0;)
      if (ctrls_[i].kind == Kind::try_ || ctrls_[i].kind == Kind::try_table) return ctrls_[i].handler;
    return UINT32_MAX;
  }
  void open_handler(uint16_t kind) {
    Frame& f = ctrls_.back();
    f.handler = static_cast<uint32_t>(handlers_.size());
    handlers_.push_back(HandlerRecord{kind, tr_.pc(), tr_.pc(), enclosing_handler(ctrls_.size() - 2), {}});
  }
  // The try body or a handler's body ends: its values go to the block's
  // label and control to its end.
  void close_segment(Frame& f) {
    uint32_t n = slots_of(f.results);
    uint32_t from = next_slot() - n;
    pop_all(f.results);
    if (vals_.size() != f.height) invalid("type mismatch");
    if (!f.unreachable) {
      tr_.copy(from, f.label_slot, n);
      f.patches.push_back(tr_.emit(op_Jump));
    }
  }
  // A legacy catch or catch_all: the exception is kept in the slot under
  // the handler's values, where rethrow finds it.
  void begin_handler(Frame& f, std::optional<uint32_t> tag) {
    if (f.kind == Kind::try_) handlers_[f.handler].end = tr_.pc();
    f.kind = tag ? Kind::catch_ : Kind::catch_all_;
    f.unreachable = false;
    f.base_slot = f.label_slot + 1;
    max_slot_ = std::max(max_slot_, f.base_slot);
    handlers_[f.handler].catches.push_back(
        CatchClause{tag.value_or(0), static_cast<uint16_t>(tag ? 0 : catch_all_flag), f.base_slot, tr_.pc(), f.label_slot});
    tr_.begin_stretch();
    if (tag) push_all(tag_type(*tag).params);
  }
  void emit_handler_table() {
    if (handlers_.empty()) return;
    uint32_t first = tr_.pc();
    uint32_t catch_at = first + static_cast<uint32_t>(handlers_.size());
    for (const auto& h : handlers_) {
      tr_.emit(op_Handler, h.begin, h.end, h.next, catch_at | (uint64_t{h.catches.size()} << 32), h.kind);
      catch_at += static_cast<uint32_t>(h.catches.size());
    }
    for (const auto& h : handlers_)
      for (const auto& c : h.catches) tr_.emit(op_Catch, c.tag, c.dest, c.target, c.exn_slot, c.flags);
    tr_.emit(op_HandlerTable, first, static_cast<uint32_t>(handlers_.size()));
  }
  void try_table(Reader& r);

  std::vector<ValType> block_type(Reader& r, std::vector<ValType>& params) {
    // 0x40: empty; a value type: one result; else a type index (s33).
    if (r.done()) r.fail_end();
    uint8_t b = *r.pos();
    if (b == 0x40) { r.u8(); return {}; }
    refuse_unsupported_type(b);
    if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x7B || b == 0x70 || b == 0x6F || b == exnref_byte) {
      r.u8();
      if (b == exnref_byte) need(features_.exceptions, "exceptions");
      return {static_cast<ValType>(b)};
    }
    int64_t idx = r.s33();
    if (idx < 0 || static_cast<uint64_t>(idx) >= m_.types.size()) invalid("unknown type");
    if (!m_.types[idx].params.empty() || m_.types[idx].results.size() > 1) need(features_.multi_value, "multiple values");
    params = m_.types[idx].params;
    return m_.types[idx].results;
  }

  ValType local_type(uint32_t i) {
    if (i >= local_types_.size()) invalid("unknown local " + std::to_string(i));
    return local_types_[i];
  }
  const GlobalType& global(uint32_t i) {
    if (i >= m_.globals.size()) invalid("unknown global");
    return m_.globals[i];
  }
  const TableType& table(uint32_t i) {
    if (i >= m_.tables.size()) invalid("unknown table " + std::to_string(i));
    return m_.tables[i];
  }
  const MemoryType& memory(uint32_t i) {
    if (i >= m_.memories.size()) invalid("unknown memory " + std::to_string(i));
    return m_.memories[i];
  }
  ValType address_type(const MemoryType& t) { return t.index64 ? ValType::i64 : ValType::i32; }
  // A memory index immediate: any index with several memories, else the
  // reserved zero byte.
  uint32_t memory_index(Reader& r) {
    if (features_.multi_memory) return r.u32();
    zero_byte(r);
    return 0;
  }
  struct MemArg {
    uint64_t offset = 0;
    uint32_t memory = 0;
    bool index64 = false;
    // The first memory addressed by i32 has the fast instructions; any
    // other access goes through the general one.
    bool fast() const { return memory == 0 && !index64; }
  };
  // Alignment flags with bit 6 set carry a memory index before the offset.
  MemArg memarg(Reader& r, uint32_t natural_bytes) {
    uint32_t align = r.u32();
    MemArg m;
    if (align & 0x40) {
      need(features_.multi_memory, "multiple memories");
      m.memory = r.u32();
      align &= ~0x40u;
    }
    m.index64 = m_.memories.size() > m.memory && m_.memories[m.memory].index64;
    m.offset = m.index64 ? r.u64() : r.u32();
    memory(m.memory);
    if (align >= 32 || (1u << align) > natural_bytes) invalid("alignment must not be larger than natural");
    return m;
  }
  // The immediate of a vector access; `general` is set when it needs the
  // form that names its memory.
  uint64_t simd_memarg(Reader& r, uint32_t natural_bytes, bool& general) {
    MemArg m = memarg(r, natural_bytes);
    general = !m.fast();
    if (!general) return m.offset;
    if (m.offset > UINT32_MAX) invalid("vector access offsets past 4GiB are not supported");
    if (m.memory > simd_memory_mask) invalid("unknown memory " + std::to_string(m.memory));
    return m.offset | (uint64_t{m.memory} << simd_memory_shift) | (m.index64 ? simd_memory_64 : 0);
  }
  void zero_byte(Reader& r) {
    if (r.u8() != 0) malformed("zero byte expected");
  }
  void need_data_count() {
    if (!m_.data_count) malformed("data count section required");
  }

  void step(Reader& r);
  // The function's place among the module's defined ones.
  uint32_t defined_index() const { return static_cast<uint32_t>(&code_ - m_.codes.data()); }
  void numeric(uint16_t op, ValType result, ValType a, ValType b, bool unary);
  void simd(Reader& r);

  const ModuleData& m_;
  Code& code_;
  const FuncType& type_;
  const Features& features_;
  Translator tr_;
  std::vector<ValType> local_types_;
  std::vector<uint32_t> local_slots_;
  std::vector<bool> zero_locals_;  // declared locals not yet written, by index
  // No branch has landed yet: what is translated now runs only on the way
  // straight from the entry.
  bool from_entry_only_ = true;
  std::vector<Operand> vals_;
  std::vector<Frame> ctrls_;
  const std::vector<uint32_t>& tags_;  // type index of each tag
  std::vector<HandlerRecord> handlers_;
  uint32_t max_slot_ = 0;
  std::vector<uint32_t> local_reads_;  // local.get instructions naming each local
  std::vector<bool> tee_then_set_;     // each local tee'd, set into another and read back at once
  const std::vector<bool>* read_once_ = nullptr;
  // The local the next local.get stands for another, set just now: it
  // reads that one instead.
  uint32_t read_instead_of_ = UINT32_MAX, read_instead_ = 0;
};

// After `local.tee L` at `r`, the local M when the code goes on with
// `local.set M` (M other than L) and then `local.get L`; nullopt otherwise
// or when the bytes do not read as that (nothing is consumed).
std::optional<uint32_t> set_then_get(const Reader& r, uint32_t l) {
  const uint8_t* p = r.pos();
  const uint8_t* end = r.end();
  auto leb = [&](uint32_t& v) {
    v = 0;
    for (unsigned shift = 0; shift < 35; shift += 7) {
      if (p >= end) return false;
      const uint8_t b = *p++;
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint32_t m = 0, again = 0;
  if (p >= end || *p++ != 0x21 || !leb(m) || m == l) return std::nullopt;
  if (p >= end || *p++ != 0x20 || !leb(again) || again != l) return std::nullopt;
  return m;
}

void FunctionValidator::numeric(uint16_t op, ValType result, ValType a, ValType b, bool unary) {
  if (unary) {
    Operand x = pop(a);
    uint32_t d = push(result);
    if (live()) tr_.emit_result(op, x.src, 0, d);
  } else {
    Operand y = pop_raw(b);
    Operand x = pop_raw(a);
    if (x.is_sum) materialize(x);
    if (y.is_sum) materialize(y);
    uint16_t imm_op = tr_.fuses(Fusion::ConstantOperand) ? Translator::imm_variant(op) : 0;
    bool commutes = op == op_I32Add || op == op_I32Mul || op == op_I32And || op == op_I32Or ||
                    op == op_I32Xor || op == op_I64Add || op == op_I64Mul || op == op_I64And ||
                    op == op_I64Or || op == op_I64Xor || op == op_I32Eq || op == op_I32Ne ||
                    op == op_F32Add || op == op_F32Mul || op == op_F64Add || op == op_F64Mul;
    if (imm_op && x.is_const && !y.is_const && commutes) std::swap(x, y);
    if (imm_op && tr_.fuses(Fusion::AddressPlusConstant) && op == op_I32Add && y.is_const && !x.is_const &&
        x.src != x.slot) {
      // A local plus a constant waits for its user: as an address it is
      // then computed right before its access, which takes it in.
      push(result);
      Operand& sum = vals_.back();
      sum.is_sum = true;
      sum.src = x.src;
      sum.k = static_cast<uint32_t>(y.k);
      return;
    }
    if (imm_op && y.is_const) {
      if (x.is_const) materialize(x);
      uint32_t d = push(result);
      if (live() && !tr_.shifted_constant(imm_op, x.src, d, y.k))
        tr_.emit_result(imm_op, x.src, 0, d, y.k);
      return;
    }
    if (x.is_const) materialize(x);
    if (y.is_const) materialize(y);
    uint32_t d = push(result);
    if (live() && !tr_.shifted_operand(op, x.src, y.src, d) && !tr_.multiply_add(op, x.src, y.src, d))
      tr_.emit_result(op, x.src, y.src, d);
  }
}

void FunctionValidator::step(Reader& r) {
  uint8_t opcode = r.u8();
  if (live() && opcode != 0x0B && opcode != 0x05) tr_.count_instruction();
  switch (opcode) {
    case 0x03: case 0x05: case 0x06: case 0x07: case 0x0B: case 0x18: case 0x19: case 0x1F:
      from_entry_only_ = false;  // a loop, or where branches may land
      break;
    default:
      break;
  }
  switch (opcode) {
    case 0x02: case 0x03: case 0x05: case 0x06: case 0x07: case 0x08: case 0x0B: case 0x0C:
    case 0x0F: case 0x10: case 0x11: case 0x12: case 0x13: case 0x18: case 0x19:
    case 0x1F: case 0xFC:
      materialize_all();
      break;
    default:
      break;
  }
  switch (opcode) {
    case 0x00:  // unreachable
      if (live()) tr_.emit(op_Unreachable);
      set_unreachable();
      return;
    case 0x01:  // nop
      return;
    case 0x02:
    case 0x03: {  // block, loop
      std::vector<ValType> params;
      auto results = block_type(r, params);
      push_ctrl(opcode == 0x02 ? Kind::block : Kind::loop, std::move(params), std::move(results));
      if (opcode == 0x03) {
        ctrls_.back().start_pc = tr_.pc();
        tr_.tier_count(defined_index(), false);
        tr_.epoch_check();
        tr_.begin_stretch();
      }
      return;
    }
    case 0x04: {  // if
      std::vector<ValType> params;
      auto results = block_type(r, params);
      Operand c = pop(ValType::i32);
      materialize_all();
      bool was_live = live();
      push_ctrl(Kind::if_, std::move(params), std::move(results));
      if (was_live) {
        ctrls_.back().else_jump = tr_.jump_on(c.src, true, 0);
        tr_.begin_stretch();
      } else {
        ctrls_.back().unreachable = false;
      }
      return;
    }
    case 0x05: {  // else
      Frame& f = ctrls_.back();
      if (f.kind != Kind::if_) malformed("else without if");  // text-format only
      pop_all(f.results);
      if (vals_.size() != f.height) invalid("type mismatch");
      if (!f.unreachable) f.patches.push_back(tr_.emit(op_Jump));
      if (f.else_jump != UINT32_MAX) tr_.patch(f.else_jump, tr_.pc());
      f.else_jump = UINT32_MAX;
      f.kind = Kind::else_;
      f.unreachable = false;
      tr_.begin_stretch();
      for (ValType t : f.params) push(t);
      return;
    }
    case 0x0B: {  // end
      Frame& f = ctrls_.back();
      uint32_t from = next_slot() - slots_of(f.results);
      pop_all(f.results);
      if (vals_.size() != f.height) invalid("type mismatch");
      if (f.kind == Kind::if_ && f.params != f.results) invalid("type mismatch");
      if (f.kind == Kind::func) {
        if (!f.unreachable) tr_.return_values(from, slots_of(f.results));
        ctrls_.pop_back();
        return;
      }
      if (!f.unreachable) tr_.copy(from, f.label_slot, slots_of(f.results));
      finish_block();
      return;
    }
    case 0x0C: {  // br
      uint32_t depth = r.u32();
      check_label_values(depth);
      if (live()) emit_branch(depth);
      set_unreachable();
      return;
    }
    case 0x0D: {  // br_if
      uint32_t depth = r.u32();
      Operand c = pop(ValType::i32);
      materialize_all();
      check_label_values(depth);
      if (live()) {
        Frame& t = label(depth);
        uint32_t n = slots_of(t.label_types());
        uint32_t from = next_slot() - n;
        if (t.kind == Kind::func) {
          tr_.emit(op_JumpUnless, c.src, 0, 0, tr_.pc() + 2);
          tr_.emit(op_Return, from, n);
        } else if (from == t.label_slot || n == 0) {
          uint32_t at = tr_.jump_on(c.src, false, t.start_pc);
                    if (t.kind != Kind::loop) t.patches.push_back(at);
        } else {
          tr_.emit(op_JumpUnless, c.src, 0, 0, tr_.pc() + 2);
          emit_branch(depth);
        }
        tr_.begin_stretch();
      }
      return;
    }
    case 0x0E: {  // br_table
      uint32_t count = r.u32();
      if (count > r.left()) r.fail_end();
      std::vector<uint32_t> depths(count);
      for (auto& d : depths) d = r.u32();
      uint32_t def = r.u32();
      Operand idx = pop(ValType::i32);
      materialize_all();
      size_t arity = label(def).label_types().size();
      // Each label's values must be on the stack; the stack itself stays.
      auto saved = vals_;
      for (uint32_t d : depths) {
        if (label(d).label_types().size() != arity) invalid("type mismatch");
        pop_all(label(d).label_types());
        vals_ = saved;
      }
      pop_all(label(def).label_types());
      vals_ = saved;
      if (live()) {
        tr_.emit(op_BranchTable, idx.src, count);
        for (uint32_t d : depths) {
          size_t before = tr_.pc();
          emit_branch(d);
          if (tr_.pc() == before) tr_.emit(op_Jump);
        }
        emit_branch(def);
      }
      set_unreachable();
      return;
    }
    case 0x0F: {  // return
      uint32_t n = slots_of(type_.results);
      uint32_t from = next_slot() - n;
      pop_all(type_.results);
      if (live()) tr_.return_values(from, n);
      set_unreachable();
      return;
    }
    case 0x10: {  // call
      uint32_t f = r.u32();
      if (f >= m_.funcs.size()) invalid("unknown function");
      const FuncType& t = m_.types[m_.funcs[f]];
      uint32_t base = pop_all(t.params);
      bool was = live();
      // Results start where the arguments did.
      for (ValType v : t.results) push(v);
      if (!t.results.empty()) max_slot_ = std::max(max_slot_, base + slots_of(t.results));
      if (was) tr_.call(f < m_.imported_funcs ? op_CallImported : op_Call, base, f, 0, one_slot(t.results));
      return;
    }
    case 0x11: {  // call_indirect
      uint32_t ti = r.u32();
      uint32_t tab = r.u32();
      if (tab >= m_.tables.size()) invalid("unknown table");
      if (ti >= m_.types.size()) invalid("unknown type");
      if (m_.tables[tab].elem != ValType::funcref) invalid("type mismatch");
      Operand idx = pop(ValType::i32);
      const FuncType& t = m_.types[ti];
      uint32_t base = pop_all(t.params);
      bool was = live();
      for (ValType v : t.results) push(v);
      if (was) tr_.call(op_CallIndirect, base, ti, idx.slot | uint64_t{tab} << 32, one_slot(t.results));
      return;
    }
    case 0x12: {  // return_call
      need(features_.tail_call, "tail calls");
      uint32_t f = r.u32();
      if (f >= m_.funcs.size()) invalid("unknown function");
      const FuncType& t = m_.types[m_.funcs[f]];
      if (t.results != type_.results) invalid("type mismatch");
      uint32_t base = pop_all(t.params);
      if (live()) tr_.emit(op_ReturnCall, base, f);
      set_unreachable();
      return;
    }
    case 0x13: {  // return_call_indirect
      need(features_.tail_call, "tail calls");
      uint32_t ti = r.u32();
      uint32_t tab = r.u32();
      if (tab >= m_.tables.size()) invalid("unknown table");
      if (ti >= m_.types.size()) invalid("unknown type");
      if (m_.tables[tab].elem != ValType::funcref) invalid("type mismatch");
      const FuncType& t = m_.types[ti];
      if (t.results != type_.results) invalid("type mismatch");
      Operand idx = pop(ValType::i32);
      uint32_t base = pop_all(t.params);
      if (live()) tr_.emit(op_ReturnCallIndirect, base, ti, tab, idx.slot);
      set_unreachable();
      return;
    }
    case 0x06: {  // try
      need(features_.exceptions, "exceptions");
      std::vector<ValType> params;
      auto results = block_type(r, params);
      push_ctrl(Kind::try_, std::move(params), std::move(results));
      open_handler(handler_catch);
      return;
    }
    case 0x07:
    case 0x19: {  // catch, catch_all
      need(features_.exceptions, "exceptions");
      std::optional<uint32_t> tag;
      if (opcode == 0x07) tag = r.u32();
      Frame& f = ctrls_.back();
      if (f.kind != Kind::try_ && f.kind != Kind::catch_) invalid(opcode == 0x07 ? "catch without try" : "catch_all without try");
      if (tag) tag_type(*tag);
      close_segment(f);
      begin_handler(f, tag);
      return;
    }
    case 0x18: {  // delegate: the try's exceptions go to the handler at a label outside it
      need(features_.exceptions, "exceptions");
      uint32_t depth = r.u32();
      Frame& f = ctrls_.back();
      if (f.kind != Kind::try_) invalid("delegate without try");
      uint32_t from = next_slot() - slots_of(f.results);
      pop_all(f.results);
      if (vals_.size() != f.height) invalid("type mismatch");
      if (depth >= ctrls_.size() - 1) invalid("unknown label");
      HandlerRecord& h = handlers_[f.handler];
      h.kind = handler_delegate;
      h.next = enclosing_handler(ctrls_.size() - 2 - depth);
      if (!f.unreachable) tr_.copy(from, f.label_slot, slots_of(f.results));
      finish_block();
      return;
    }
    case 0x08: {  // throw
      need(features_.exceptions, "exceptions");
      uint32_t x = r.u32();
      const FuncType& t = tag_type(x);
      uint32_t base = pop_all(t.params);
      if (live()) tr_.emit(op_Throw, base, x, slots_of(t.params));
      set_unreachable();
      return;
    }
    case 0x09: {  // rethrow
      need(features_.exceptions, "exceptions");
      uint32_t depth = r.u32();
      const Frame& t = label(depth);
      if (t.kind != Kind::catch_ && t.kind != Kind::catch_all_) invalid("invalid rethrow label");
      if (live()) tr_.emit(op_Rethrow, t.label_slot);
      set_unreachable();
      return;
    }
    case 0x0A: {  // throw_ref
      need(features_.exceptions, "exceptions");
      Operand e = pop(exnref);
      if (live()) tr_.emit(op_ThrowRef, e.src);
      set_unreachable();
      return;
    }
    case 0x1F:  // try_table
      need(features_.exceptions, "exceptions");
      try_table(r);
      return;
    case 0x14: case 0x15: case 0xD3: case 0xD4: case 0xD5: case 0xD6:
      invalid("garbage collection is not supported: typed reference instruction 0x" + hex(opcode) + " is refused");
    case 0xFB:
      invalid("garbage collection is not supported: instruction 0xfb " + std::to_string(r.u32()) + " is refused");
    case 0xFE:
      invalid("threads are not supported: atomic instruction 0xfe " + std::to_string(r.u32()) + " is refused");
    case 0x1A:  // drop
      pop();
      return;
    case 0x1B:
    case 0x1C: {  // select
      ValType want = ValType::i32;
      bool typed = opcode == 0x1C;
      if (typed) {
        uint32_t n = r.u32();
        if (n != 1) invalid("invalid result arity");
        uint8_t b = r.u8();
        refuse_unsupported_type(b);
        switch (b) {
          case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x7B: case 0x70: case 0x6F: break;
          case exnref_byte: need(features_.exceptions, "exceptions"); break;
          default: malformed("malformed value type");
        }
        want = static_cast<ValType>(b);
      }
      // Operands are read where they are: a select between two locals
      // copies neither.
      Operand c = pop_raw(ValType::i32);
      Operand y = typed ? pop_raw(want) : pop_raw();
      Operand x = typed ? pop_raw(want) : pop_raw();
      uint8_t t;
      if (!typed) {
        auto numeric_or_vec = [](uint8_t ty) {
          return ty == unknown || (!is_ref(static_cast<ValType>(ty)) && ty != exnref_byte);
        };
        if (!numeric_or_vec(x.type) || !numeric_or_vec(y.type)) invalid("type mismatch");
        if (x.type != unknown && y.type != unknown && x.type != y.type) invalid("type mismatch");
        t = x.type != unknown ? x.type : y.type;
      } else {
        t = static_cast<uint8_t>(want);
      }
      if (t == static_cast<uint8_t>(ValType::v128)) {
        // Two slots a value: chosen at home, the result in the first's.
        materialize(x);
        materialize(y);
        materialize(c);
        push(t);
        if (live()) tr_.emit(op_Select2, x.slot, y.slot, c.slot);
        return;
      }
      for (Operand* o : {&x, &y, &c})
        if (o->is_const || o->is_sum) materialize(*o);
      uint32_t d = push(t);
      if (live()) tr_.select(x.src, y.src, d, c.src);
      return;
    }
    case 0x20: {  // local.get
      uint32_t i = r.u32();
      ValType t = local_type(i);
      push(t);
      ++local_reads_[i];
      if (i == read_instead_of_) {
        vals_.back().src = local_slots_[read_instead_];
        read_instead_of_ = UINT32_MAX;
        return;
      }
      vals_.back().src = local_slots_[i];
      return;
    }
    case 0x21:
    case 0x22: {  // local.set, local.tee
      uint32_t i = r.u32();
      ValType t = local_type(i);
      if (opcode == 0x22 && i < local_types_.size()) {
        if (std::optional<uint32_t> m = set_then_get(r, i)) {
          tee_then_set_[i] = true;
          // Nothing else reads the local: the value stays as it is for the
          // local.set, and the local.get reads where that put it.
          if (read_once_ && (*read_once_)[i] && *m < local_types_.size() && local_types_[*m] == t) {
            if (vals_.size() > ctrls_.back().height && vals_.back().type == static_cast<uint8_t>(t)) {
              read_instead_of_ = i;
              read_instead_ = *m;
              return;
            }
          }
        }
      }
      Operand v = pop_raw(t);
      uint32_t home = local_slots_[i];
      // Declared locals start at zero: setting one to a zero constant
      // before anything else wrote it, on the way straight from the entry,
      // changes nothing.
      const bool still_zero = i < zero_locals_.size() && zero_locals_[i];
      if (still_zero && v.is_const && v.k == 0 && t != ValType::v128 && from_entry_only_) {
        if (opcode == 0x22) {
          push(t);
          vals_.back().is_const = true;
          vals_.back().k = 0;
        }
        return;
      }
      if (i < zero_locals_.size()) zero_locals_[i] = false;
      if (v.is_const || v.is_sum) materialize(v);
      bool read_elsewhere = std::any_of(vals_.begin(), vals_.end(), [&](const Operand& o) { return o.src == home; });
      if (live() && !read_elsewhere && v.src == v.slot && tr_.can_retarget(v.slot)) {
        tr_.retarget(home);  // the producer writes the local directly
      } else {
        materialize_reading(home);
        if (live()) tr_.copy(v.src, home, slot_width(t));
      }
      if (opcode == 0x22) {
        push(t);
        vals_.back().src = local_slots_[i];
      }
      return;
    }
    case 0x23: {  // global.get
      uint32_t i = r.u32();
      ValType t = global(i).type;
      uint32_t d = push(t);
      if (live()) {
        if (t == ValType::v128) tr_.emit(op_GlobalGet2, i, 0, d);
        else tr_.emit_result(op_GlobalGet, i, 0, d);
      }
      return;
    }
    case 0x24: {  // global.set
      uint32_t i = r.u32();
      const GlobalType& g = global(i);
      if (!g.mut) invalid("global is immutable");
      Operand v = pop(g.type);
      if (live()) tr_.emit(g.type == ValType::v128 ? op_GlobalSet2 : op_GlobalSet, i, v.src);
      return;
    }
    case 0x25: {  // table.get
      uint32_t t = r.u32();
      ValType et = table(t).elem;
      Operand i = pop(ValType::i32);
      uint32_t d = push(et);
      if (live()) tr_.emit(op_TableGet, i.src, t, d);
      return;
    }
    case 0x26: {  // table.set
      uint32_t t = r.u32();
      ValType et = table(t).elem;
      Operand v = pop(et);
      Operand i = pop(ValType::i32);
      if (live()) tr_.emit(op_TableSet, i.src, t, v.src);
      return;
    }
#define WASM_MEM_CASE(name, code, text, vt, bytes, is_store)                                   \
  case code: {                                                                                 \
    MemArg m = memarg(r, bytes);                                                               \
    ValType at = m.index64 ? ValType::i64 : ValType::i32;                                      \
    uint16_t general = static_cast<uint16_t>(op_##name | (m.index64 ? memory_access_64 : 0));  \
    if (is_store) {                                                                            \
      Operand v = pop(ValType::vt);                                                            \
      Operand a = pop(at);                                                                     \
      if (live() && m.fast()) tr_.memory_access(op_##name, true, a.src, v.src, m.offset);      \
      else if (live()) tr_.emit(op_MemoryAccess, a.src, v.src, m.memory, m.offset, general);   \
    } else {                                                                                   \
      Operand a = pop(at);                                                                     \
      uint32_t d = push(ValType::vt);                                                          \
      if (live() && m.fast()) tr_.memory_access(op_##name, false, a.src, d, m.offset);         \
      else if (live()) tr_.emit_result(op_MemoryAccess, a.src, m.memory, d, m.offset, general); \
    }                                                                                          \
    return;                                                                                    \
  }
      WASM_MEMORY_OPS(WASM_MEM_CASE)
#undef WASM_MEM_CASE
    case 0x3F: {  // memory.size
      uint32_t mi = memory_index(r);
      uint32_t d = push(address_type(memory(mi)));
      if (live()) tr_.emit(op_MemorySize, 0, mi, d);
      return;
    }
    case 0x40: {  // memory.grow
      uint32_t mi = memory_index(r);
      ValType at = address_type(memory(mi));
      Operand n = pop(at);
      uint32_t d = push(at);
      if (live()) tr_.emit(op_MemoryGrow, n.src, mi, d, 0, at == ValType::i64);
      return;
    }
    case 0x41: {
      int32_t v = r.s32();
      push(ValType::i32);
      vals_.back().is_const = true;
      vals_.back().k = static_cast<uint32_t>(v);
      return;
    }
    case 0x42: {
      int64_t v = r.s64();
      push(ValType::i64);
      vals_.back().is_const = true;
      vals_.back().k = static_cast<uint64_t>(v);
      return;
    }
    case 0x43: {
      uint32_t v = r.f32_bits();
      push(ValType::f32);
      vals_.back().is_const = true;
      vals_.back().k = v;
      return;
    }
    case 0x44: {
      uint64_t v = r.f64_bits();
      push(ValType::f64);
      vals_.back().is_const = true;
      vals_.back().k = v;
      return;
    }
#define WASM_OPERAND2_none ValType::i32
#define WASM_OPERAND2_i32 ValType::i32
#define WASM_OPERAND2_i64 ValType::i64
#define WASM_OPERAND2_f32 ValType::f32
#define WASM_OPERAND2_f64 ValType::f64
    default:
      break;
    case 0xD0: {  // ref.null
      uint8_t b = r.u8();
      refuse_unsupported_type(b);
      if (b == exnref_byte) need(features_.exceptions, "exceptions");
      else if (b != 0x70 && b != 0x6F) malformed("malformed reference type");
      uint32_t d = push(static_cast<ValType>(b));
      if (live()) tr_.emit_result(op_Const, 0, 0, d, 0);
      return;
    }
    case 0xD1: {  // ref.is_null
      Operand v = pop_ref();
      uint32_t d = push(ValType::i32);
      if (live()) tr_.emit(op_RefIsNull, v.src, 0, d);
      return;
    }
    case 0xD2: {  // ref.func
      uint32_t f = r.u32();
      if (f >= m_.funcs.size()) invalid("unknown function " + std::to_string(f));
      if (!m_.declared_refs[f]) invalid("undeclared function reference");
      uint32_t d = push(ValType::funcref);
      if (live()) tr_.emit(op_RefFunc, f, 0, d);
      return;
    }
    case 0xFC: {
      uint32_t sub = r.u32();
      if (sub >= 8 && sub <= 17) need(features_.bulk_memory, "bulk memory instructions");
      switch (uint64_t{sub}) {
#define WASM_SAT_CASE(name, code, text, res, a, b)                      \
  case ((code) > 0xFF ? uint64_t{(code) & 0xFF} : (uint64_t{1} << 40) + (code)): \
    numeric(op_##name, ValType::res, ValType::a, ValType::i32, true);   \
    return;
        WASM_NUMERIC_OPS(WASM_SAT_CASE)
#undef WASM_SAT_CASE
        case 8: {  // memory.init
          uint32_t seg = r.u32();
          uint32_t mi = memory_index(r);
          ValType at = address_type(memory(mi));
          if (seg >= m_.datas.size()) invalid("unknown data segment " + std::to_string(seg));
          need_data_count();
          pop(ValType::i32);
          pop(ValType::i32);
          Operand d = pop(at);
          if (live()) tr_.emit(op_MemoryInit, d.slot, seg, mi, 0, at == ValType::i64);
          return;
        }
        case 9: {  // data.drop
          uint32_t seg = r.u32();
          if (seg >= m_.datas.size()) invalid("unknown data segment " + std::to_string(seg));
          need_data_count();
          if (live()) tr_.emit(op_DataDrop, seg);
          return;
        }
        case 10: {  // memory.copy
          uint32_t dst = memory_index(r);
          uint32_t src = memory_index(r);
          bool dst64 = memory(dst).index64, src64 = memory(src).index64;
          // The length fits both memories: i64 only when both are 64-bit.
          pop(dst64 && src64 ? ValType::i64 : ValType::i32);
          pop(src64 ? ValType::i64 : ValType::i32);
          Operand d = pop(dst64 ? ValType::i64 : ValType::i32);
          if (live()) tr_.emit(op_MemoryCopy, d.slot, dst, src, 0, static_cast<uint16_t>(dst64 | (src64 << 1)));
          return;
        }
        case 11: {  // memory.fill
          uint32_t mi = memory_index(r);
          ValType at = address_type(memory(mi));
          pop(at);
          pop(ValType::i32);
          Operand d = pop(at);
          if (live()) tr_.emit(op_MemoryFill, d.slot, mi, 0, 0, at == ValType::i64);
          return;
        }
        case 12: {  // table.init
          uint32_t seg = r.u32();
          uint32_t t = r.u32();
          ValType et = table(t).elem;
          if (seg >= m_.elems.size()) invalid("unknown elem segment " + std::to_string(seg));
          if (m_.elems[seg].type != et) invalid("type mismatch");
          pop(ValType::i32);
          pop(ValType::i32);
          Operand d = pop(ValType::i32);
          if (live()) tr_.emit(op_TableInit, d.slot, seg, t);
          return;
        }
        case 13: {  // elem.drop
          uint32_t seg = r.u32();
          if (seg >= m_.elems.size()) invalid("unknown elem segment " + std::to_string(seg));
          if (live()) tr_.emit(op_ElemDrop, seg);
          return;
        }
        case 14: {  // table.copy
          uint32_t dst = r.u32();
          uint32_t src = r.u32();
          if (table(dst).elem != table(src).elem) invalid("type mismatch");
          pop(ValType::i32);
          pop(ValType::i32);
          Operand d = pop(ValType::i32);
          if (live()) tr_.emit(op_TableCopy, d.slot, dst, src);
          return;
        }
        case 15: {  // table.grow
          uint32_t t = r.u32();
          ValType et = table(t).elem;
          Operand n = pop(ValType::i32);
          Operand v = pop(et);
          uint32_t d = push(ValType::i32);
          (void)n;
          if (live()) tr_.emit(op_TableGrow, v.slot, t, d);
          return;
        }
        case 16: {  // table.size
          uint32_t t = r.u32();
          table(t);
          uint32_t d = push(ValType::i32);
          if (live()) tr_.emit(op_TableSize, 0, t, d);
          return;
        }
        case 17: {  // table.fill
          uint32_t t = r.u32();
          ValType et = table(t).elem;
          pop(ValType::i32);
          pop(et);
          Operand i = pop(ValType::i32);
          if (live()) tr_.emit(op_TableFill, i.slot, t);
          return;
        }
        default:
          malformed("illegal opcode");
      }
    }
    case 0xFD:
      need(features_.simd, "SIMD instructions");
      simd(r);
      return;
  }
  // The plain numeric instructions, straight from the table.
  switch (unsigned{opcode}) {
#define WASM_NUM_ROW(name, code, text, res, a, b)                                         \
  case ((code) > 0xFF ? 0x100 + ((code) & 0xFF) : (code)):                                \
    numeric(op_##name, ValType::res, ValType::a, WASM_OPERAND2_##b, #b[0] == 'n');        \
    return;
    WASM_NUMERIC_OPS(WASM_NUM_ROW)
#undef WASM_NUM_ROW
    default:
      malformed("illegal opcode");
  }
}

// try_table: its catch clauses branch to labels outside it. Each gets a
// landing pad ahead of the body that finishes the branch once the unwinder
// has put the values at the label's slots.
void FunctionValidator::try_table(Reader& r) {
  std::vector<ValType> params;
  auto results = block_type(r, params);
  uint32_t count = r.u32();
  if (count > r.left()) r.fail_end();
  struct Clause {
    uint8_t kind;
    uint32_t tag, depth;
  };
  std::vector<Clause> clauses(count);
  for (auto& c : clauses) {
    c.kind = r.u8();
    if (c.kind > 3) malformed("malformed catch clause");
    c.tag = c.kind < 2 ? r.u32() : 0;
    c.depth = r.u32();
    std::vector<ValType> handed;
    if (c.kind < 2) handed = tag_type(c.tag).params;
    if (c.kind == 1 || c.kind == 3) handed.push_back(exnref);
    if (label(c.depth).label_types() != handed) invalid("type mismatch");
    max_slot_ = std::max(max_slot_, label(c.depth).label_slot + slots_of(handed));
  }
  std::vector<CatchClause> catches;
  if (live()) {
    uint32_t over = tr_.emit(op_Jump);
    for (const auto& c : clauses) {
      Frame& target = label(c.depth);
      uint32_t pad = tr_.pc();
      if (target.kind == Kind::func) tr_.emit(op_Return, target.label_slot, slots_of(target.label_types()));
      else if (target.kind == Kind::loop) tr_.emit(op_Jump, 0, 0, 0, target.start_pc);
      else target.patches.push_back(tr_.emit(op_Jump));
      uint16_t flags = static_cast<uint16_t>((c.kind >= 2 ? catch_all_flag : 0) | (c.kind & 1 ? catch_ref_flag : 0));
      catches.push_back(CatchClause{c.tag, flags, target.label_slot, pad, UINT32_MAX});
    }
    tr_.patch(over, tr_.pc());
  }
  push_ctrl(Kind::try_table, std::move(params), std::move(results));
  open_handler(handler_catch);
  handlers_.back().catches = std::move(catches);
  tr_.begin_stretch();
}

void FunctionValidator::simd(Reader& r) {
  uint32_t sub = r.u32();
  if (sub >= 0x100 && sub <= 0x113) invalid("relaxed SIMD is not supported: instruction 0xfd " + std::to_string(sub) + " is refused");
  const SimdOpInfo* info = find_simd_op(sub);
  if (!info) malformed("illegal opcode");
  uint64_t imm = 0;
  bool general = false;
  switch (info->immediate) {
    case SimdImmediate::None:
      break;
    case SimdImmediate::MemArg:
      imm = simd_memarg(r, info->access_bytes, general);
      break;
    case SimdImmediate::MemArgLane: {
      imm = simd_memarg(r, info->access_bytes, general);
      uint8_t lane = r.u8();
      if (lane >= info->lane_count) invalid("invalid lane index");
      imm |= static_cast<uint64_t>(lane) << 32;
      break;
    }
    case SimdImmediate::Lane: {
      uint8_t lane = r.u8();
      if (lane >= info->lane_count) invalid("invalid lane index");
      imm = lane;
      break;
    }
    case SimdImmediate::Shuffle: {
      V128Bytes lanes;
      std::memcpy(lanes.data(), r.bytes(16), 16);
      for (uint8_t l : lanes)
        if (l >= 32) invalid("invalid lane index");
      imm = code_.v128_consts.size();
      code_.v128_consts.push_back(lanes);
      break;
    }
    case SimdImmediate::Const: {
      V128Bytes bytes;
      std::memcpy(bytes.data(), r.bytes(16), 16);
      imm = code_.v128_consts.size();
      code_.v128_consts.push_back(bytes);
      break;
    }
  }
  using T = ValType;
  std::vector<T> in;
  std::optional<T> out;
  switch (info->signature) {
    case SimdSignature::NoneToV128: out = T::v128; break;
    case SimdSignature::I32ToV128: in = {T::i32}; out = T::v128; break;
    case SimdSignature::I64ToV128: in = {T::i64}; out = T::v128; break;
    case SimdSignature::F32ToV128: in = {T::f32}; out = T::v128; break;
    case SimdSignature::F64ToV128: in = {T::f64}; out = T::v128; break;
    case SimdSignature::V128ToV128: in = {T::v128}; out = T::v128; break;
    case SimdSignature::V128ToI32: in = {T::v128}; out = T::i32; break;
    case SimdSignature::V128ToI64: in = {T::v128}; out = T::i64; break;
    case SimdSignature::V128ToF32: in = {T::v128}; out = T::f32; break;
    case SimdSignature::V128ToF64: in = {T::v128}; out = T::f64; break;
    case SimdSignature::V128V128ToV128: in = {T::v128, T::v128}; out = T::v128; break;
    case SimdSignature::V128V128V128ToV128: in = {T::v128, T::v128, T::v128}; out = T::v128; break;
    case SimdSignature::V128I32ToV128: in = {T::v128, T::i32}; out = T::v128; break;
    case SimdSignature::V128I64ToV128: in = {T::v128, T::i64}; out = T::v128; break;
    case SimdSignature::V128F32ToV128: in = {T::v128, T::f32}; out = T::v128; break;
    case SimdSignature::V128F64ToV128: in = {T::v128, T::f64}; out = T::v128; break;
    case SimdSignature::I32V128ToV128: in = {T::i32, T::v128}; out = T::v128; break;
    case SimdSignature::I32V128ToNone: in = {T::i32, T::v128}; break;
  }
  // Operands are read where they are; a three-operand form reads and
  // writes at home, any other writes its result to c.
  if (general && (imm & simd_memory_64)) in[0] = T::i64;  // the address
  uint32_t slots[3] = {0, 0, 0};
  bool ternary = in.size() == 3;
  for (size_t i = in.size(); i-- > 0;) {
    Operand o = pop_raw(in[i]);
    if (o.is_const || o.is_sum || ternary) materialize(o);
    slots[i] = o.src;
  }
  uint32_t d = out ? push(*out) : 0;
  if (!ternary) slots[2] = d;
  if (!live()) return;
  const uint16_t x = static_cast<uint16_t>(sub);
  if (general) {
    tr_.emit(op_SimdMemory, slots[0], slots[1], slots[2], imm, x);
    return;
  }
  uint16_t op = tr_.simd_op(sub);
  if (op == op_V128Load) tr_.memory_access(op, false, slots[0], d, imm);
  else if (op == op_V128Store) tr_.memory_access(op, true, slots[0], slots[1], imm);
  else if (op == op_V128Const) tr_.vector_const(d, imm, x);
  else if (out && !ternary) tr_.emit_result(op, slots[0], slots[1], d, imm, x);  // a local.set may take its result
  else tr_.emit(op, slots[0], slots[1], slots[2], imm, x);
}

// ---- module level

void check_limits(const Limits& l, uint64_t bound, const char* what) {
  if (l.min > bound || (l.max && *l.max > bound)) invalid(what);
  if (l.max && l.min > *l.max) invalid("size minimum must not be greater than maximum");
}

const GlobalType& const_global(const ModuleData& m, uint64_t index, size_t globals_visible) {
  if (index >= globals_visible) invalid("unknown global " + std::to_string(index));
  const GlobalType& g = m.globals[index];
  if (g.mut) invalid("constant expression required");
  return g;
}

// An extended expression: integer constants, globals and add, sub, mul.
ValType extended_const_type(const ModuleData& m, const ConstExpr& e, size_t globals_visible, const Features& features) {
  need(features.extended_const, "extended constant expressions");
  std::vector<ValType> stack;
  for (auto [op, imm] : e.ops) {
    switch (op) {
      case 0x41: stack.push_back(ValType::i32); break;
      case 0x42: stack.push_back(ValType::i64); break;
      case 0x23:
        stack.push_back(const_global(m, imm, globals_visible).type);
        break;
      case 0x6A: case 0x6B: case 0x6C: case 0x7C: case 0x7D: case 0x7E: {
        ValType t = op >= 0x7C ? ValType::i64 : ValType::i32;
        if (stack.size() < 2 || stack.back() != t || stack[stack.size() - 2] != t) invalid("type mismatch");
        stack.pop_back();
        break;
      }
      default:
        invalid("constant expression required");
    }
  }
  if (stack.size() != 1) invalid("type mismatch");
  return stack[0];
}

ValType const_type(const ModuleData& m, const ConstExpr& e, size_t globals_visible, const Features& features) {
  if (!e.ops.empty()) return extended_const_type(m, e, globals_visible, features);
  switch (e.kind) {
    case ConstExpr::Kind::global:
      return const_global(m, e.bits, globals_visible).type;
    case ConstExpr::Kind::ref_func:
      if (e.bits >= m.funcs.size()) invalid("unknown function " + std::to_string(e.bits));
      return ValType::funcref;
    default:
      return e.type;
  }
}

void check_const(const ModuleData& m, const ConstExpr& e, ValType want, size_t globals_visible, const Features& features) {
  if (const_type(m, e, globals_visible, features) != want) invalid("type mismatch");
}

}  // namespace

void validate(ModuleData& m, const Config& config) {
  for (const auto& t : m.tables) check_limits(t.limits, UINT32_MAX, "table size");
  for (const auto& mem : m.memories) {
    if (mem.index64) {
      need(config.features.memory64, "64-bit memories");
      check_limits(mem.limits, uint64_t{1} << 48, "memory size must be at most 2^48 pages");
    } else {
      check_limits(mem.limits, 65536, "memory size must be at most 65536 pages (4GiB)");
    }
  }
  if (m.memories.size() > 1 && !config.features.multi_memory) invalid("multiple memories");

  // Functions a ref.func in code may name: those referenced outside code.
  m.declared_refs.assign(m.funcs.size(), false);
  auto declare = [&](const ConstExpr& e) {
    if (e.kind == ConstExpr::Kind::ref_func && e.bits < m.funcs.size()) m.declared_refs[e.bits] = true;
  };
  // Globals may only read imported globals.
  for (const auto& g : m.global_defs) {
    check_const(m, g.init, g.type.type, m.imported_globals, config.features);
    declare(g.init);
  }
  for (const auto& e : m.elems) {
    if (e.mode == ElemSegment::Mode::active) {
      if (e.table >= m.tables.size()) invalid("unknown table " + std::to_string(e.table));
      check_const(m, e.offset, ValType::i32, m.imported_globals, config.features);
      if (m.tables[e.table].elem != e.type) invalid("type mismatch");
    }
    for (const auto& item : e.items) {
      check_const(m, item, e.type, m.imported_globals, config.features);
      declare(item);
    }
  }
  for (const auto& d : m.datas) {
    if (d.active) {
      if (d.memory >= m.memories.size()) invalid("unknown memory " + std::to_string(d.memory));
      check_const(m, d.offset, m.memories[d.memory].index64 ? ValType::i64 : ValType::i32, m.imported_globals, config.features);
    }
  }
  // The second core version's proposals, each behind its switch.
  auto has = [](const std::vector<ValType>& types, ValType t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  for (const auto& t : m.types) {
    if (t.results.size() > 1) need(config.features.multi_value, "multiple values");
    if (has(t.params, ValType::v128) || has(t.results, ValType::v128)) need(config.features.simd, "SIMD instructions");
  }
  for (const auto& g : m.globals)
    if (g.type == ValType::v128) need(config.features.simd, "SIMD instructions");
  for (const auto& c : m.codes)
    for (auto [count, t] : c.locals)
      if (t == ValType::v128) need(config.features.simd, "SIMD instructions");
  if (m.data_count) need(config.features.bulk_memory, "bulk memory instructions");
  for (const auto& d : m.datas)
    if (!d.active) need(config.features.bulk_memory, "bulk memory instructions");

  // Exceptions: tags, and the exception references the code may hold.
  // Those live as long as the call that caught them, so no global keeps one.
  std::vector<uint32_t> tags = module_tags(m);
  if (!tags.empty()) need(config.features.exceptions, "exceptions");
  for (uint32_t t : tags) {
    if (t >= m.types.size()) invalid("unknown type");
    if (!m.types[t].results.empty()) invalid("non-empty tag result type");
  }
  auto has_exnref = [](const std::vector<ValType>& types) { return std::find(types.begin(), types.end(), exnref) != types.end(); };
  for (const auto& t : m.types)
    if (has_exnref(t.params) || has_exnref(t.results)) need(config.features.exceptions, "exceptions");
  for (const auto& c : m.codes)
    for (auto [count, t] : c.locals)
      if (t == exnref) need(config.features.exceptions, "exceptions");
  for (const auto& g : m.globals)
    if (g.type == exnref) invalid("exception references cannot be kept in globals");

  std::set<std::string> names;
  for (const auto& e : m.exports) {
    if (!names.insert(e.name).second) invalid("duplicate export name");
    if (e.kind == tag_kind) {
      if (e.index >= tags.size()) invalid("unknown tag " + std::to_string(e.index));
      continue;
    }
    switch (e.kind) {
      case ExternKind::func:
        if (e.index >= m.funcs.size()) invalid("unknown function " + std::to_string(e.index));
        m.declared_refs[e.index] = true;
        break;
      case ExternKind::table:
        if (e.index >= m.tables.size()) invalid("unknown table " + std::to_string(e.index));
        break;
      case ExternKind::memory:
        if (e.index >= m.memories.size()) invalid("unknown memory " + std::to_string(e.index));
        break;
      case ExternKind::global:
        if (e.index >= m.globals.size()) invalid("unknown global " + std::to_string(e.index));
        break;
    }
  }
  if (m.start) {
    if (*m.start >= m.funcs.size()) invalid("unknown function " + std::to_string(*m.start));
    const FuncType& t = m.types[m.funcs[*m.start]];
    if (!t.params.empty() || !t.results.empty()) invalid("start function");
  }
  for (size_t i = 0; i < m.codes.size(); ++i) {
    const FuncType& t = m.types[m.funcs[m.imported_funcs + i]];
    FunctionValidator v(m, m.codes[i], t, config, tags);
    v.run();
    if (const std::vector<bool> once = v.read_once(); !once.empty()) {
      m.codes[i].ins.clear();
      m.codes[i].v128_consts.clear();
      FunctionValidator again(m, m.codes[i], t, config, tags, &once);
      again.run();
    }
  }
}

}  // namespace wasm::detail
