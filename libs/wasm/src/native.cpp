// The native tier's side in the engine: what compiled code calls, entering
// it from the interpreter, and asking the code generator (jit/, in its
// helper process) for machine code, which this side links. Everything the guest can see goes through the
// same state as the interpreter's: the store's fuel and deadline, the call
// records (pushed for every call between compiled functions, so a trap's
// backtrace and the stack budget read as the interpreter's), the memory's
// base and size re-read after anything that may grow it.
#include "native.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "call_groups.hpp"
#include "epoch_alarm.hpp"
#include "native_abi.hpp"
#include "native_compiler.hpp"
#include "native_link.hpp"
#include "opcodes.hpp"
#include "simd/simd.hpp"

namespace wasm::detail {
namespace {

uint32_t slots_of(const std::vector<ValType>& types) {
  uint32_t n = 0;
  for (ValType t : types) n += t == ValType::v128 ? 2 : 1;
  return n;
}

// The records never move (CallFrames), but a run entered from here leaves
// the store's top where it found it, which is where compiled code goes on:
// the top is read again after anything that may run one.
void reload_frames(NativeCtx* ctx) {
  StoreData& st = *ctx->st;
  ctx->top = st.frames.top();
  ctx->frame_end = reinterpret_cast<uintptr_t>(ctx->stack_base) + st.engine->config().stack_bytes +
                   reinterpret_cast<uintptr_t>(st.frames.data() + ctx->frame_base);
}

uint32_t code_of(TrapCode c) { return trap_result(c); }

uint32_t fail(NativeCtx* ctx, Trap trap) {
  const uint32_t code = code_of(trap.code);
  *ctx->trap = std::move(trap);
  return code;
}

// ---- what compiled code calls

// The bodies of a module's functions compiled so far, by defined index.
const uint64_t* bodies_of(const ModuleData& m) {
  if (m.native) return m.native->bodies.data();
  if (m.tier) return reinterpret_cast<const uint64_t*>(m.tier->bodies.get());
  return nullptr;
}

// The parts of a view that are an instance's: its functions, globals,
// memories, tables and the rest, the first memory's words as they are now.
void view_instance(NativeCtx& ctx, InstanceData& inst) {
  ctx.inst = &inst;
  ctx.funcs = inst.funcs.data();
  ctx.globals = inst.globals.data();
  ctx.mem0 = inst.memories.empty() ? nullptr : inst.memories[0];
  ctx.memories = inst.memories.data();
  ctx.tags = inst.tags.data();
  ctx.tables = inst.tables.data();
  ctx.type_ids = inst.module->type_ids.data();
  ctx.bodies = bodies_of(*inst.module);
  ctx.native_keys = inst.native_keys.data();
  ctx.elems0 = inst.tables.empty() ? nullptr : inst.tables[0]->elems.data();
  ctx.global0 = inst.globals.empty() ? nullptr : &inst.globals[0]->lo;
  refresh_memory0(ctx);
}

// A compiled callee is entered directly, with the caller's record pushed
// as a direct call pushes it; one of another instance gets that
// instance's view.
uint32_t enter_compiled(NativeCtx* ctx, FuncInst* callee, Slot* nfp, FuncInst* caller) {
  const auto code = reinterpret_cast<NativeEntry>(callee->entry->imm);
  CallFrame* const top = ctx->top;
  *ctx->top++ = CallFrame{nullptr, nfp, caller, nullptr};
  uint32_t r;
  if (callee->instance == caller->instance) {
    refresh_memory0(*ctx);  // as the memory is now, whoever ran since the view's code last looked
    const NativeResult done = code(ctx, nfp, *ctx->fuel);
    *ctx->fuel = done.fuel;
    r = done.code;
  } else {
    InstanceData& inst = *callee->instance;
    NativeCtx inner = *ctx;
    view_instance(inner, inst);
    const NativeResult done = code(&inner, nfp, *ctx->fuel);
    *ctx->fuel = done.fuel;
    r = done.code;
    ctx->top = inner.top;
    ctx->trapped_in = inner.trapped_in;
    ctx->exception = inner.exception;
    ctx->tail_callee = inner.tail_callee;
  }
  // A trap keeps the records for its backtrace (the callee named itself
  // and set the top); a return, an exception or a tail call leaves none,
  // the top as compiled code last wrote it being no longer of use.
  if (r && r != native_exception_result && r != native_tail_call_result) return r;
  ctx->top = top;
  return r;
}

// Every failure names where it happened: the callee when compiled code
// trapped, else the caller (whose frame the trap's own backtrace follows).
// An exception no handler of the callee took comes back as
// native_exception_result, the callee's tail call as
// native_tail_call_result (made by native_call).
uint32_t call_once(NativeCtx* ctx, FuncInst* callee, Slot* nfp, FuncInst* caller) {
  if (callee->entry && callee->entry->op == op_Native) return enter_compiled(ctx, callee, nfp, caller);
  ctx->trapped_in = caller;
  StoreData& st = *ctx->st;
  st.frames.set_top(ctx->top);
  const size_t at = static_cast<size_t>(nfp - ctx->stack_base);
  if (!callee->entry) {
    const size_t stack_top = at + slots_of(callee->type.params) + slots_of(callee->type.results);
    if (stack_top > ctx->budget_slots) return code_of(TrapCode::stack_overflow);
    st.frames.push_back(CallFrame{nullptr, nfp, caller, nullptr});
    std::optional<Trap> trap = call_host_function(st, callee, nfp, stack_top, caller->instance);
    st.frames.pop_back();
    reload_frames(ctx);
    if (trap) return fail(ctx, std::move(*trap));
    return 0;
  }
  // Another tier (or another instance): the interpreter runs it on the
  // same guest stack, from where its arguments lie.
  const size_t saved = st.stack_used;
  st.stack_used = at;
  Exception* thrown = nullptr;
  std::optional<Trap> trap = invoke_guest(st, callee, nfp, thrown, ctx->frame_base);
  st.stack_used = saved;
  reload_frames(ctx);
  if (thrown) {
    ctx->exception = thrown;
    return native_exception_result;
  }
  if (trap) return fail(ctx, std::move(*trap));
  return 0;
}

// A call, and the tail calls that take its callee's place one after
// another: each returns here, so a chain of them runs in constant stack.
uint32_t native_call(NativeCtx* ctx, FuncInst* callee, Slot* nfp, FuncInst* caller) {
  for (;;) {
    const uint32_t r = call_once(ctx, callee, nfp, caller);
    if (r != native_tail_call_result) return r;
    callee = ctx->tail_callee;
  }
}

// A tail call compiled code cannot make as a jump of its own: `caller`
// leaves, and `callee` takes its place with the arguments at `args`. A
// host function is called here, as the interpreter calls it, its results
// then at the frame's bottom `fp`; any other callee's arguments move there
// and a compiled one of the same instance, whichever image holds it, is
// jumped to by the caller (its body in *target), while the rest are made
// by the caller's caller (native_tail_call_result, the callee in
// tail_callee).
uint32_t native_tail_call(NativeCtx* ctx, FuncInst* callee, Slot* args, Slot* fp, FuncInst* caller,
                          uint64_t* target) {
  *target = 0;
  ctx->trapped_in = caller;
  if (!callee->entry) {
    StoreData& st = *ctx->st;
    const uint32_t results = slots_of(callee->type.results);
    const size_t stack_top = static_cast<size_t>(args - ctx->stack_base) + slots_of(callee->type.params) + results;
    if (stack_top > ctx->budget_slots) return code_of(TrapCode::stack_overflow);
    st.frames.set_top(ctx->top);
    std::optional<Trap> trap = call_host_function(st, callee, args, stack_top, caller->instance);
    reload_frames(ctx);
    if (trap) return fail(ctx, std::move(*trap));
    std::memmove(fp, args, results * sizeof(Slot));
    return 0;
  }
  std::memmove(fp, args, callee->param_slots * sizeof(Slot));
  // The caller hands a target it has no jump for to its own caller.
  ctx->tail_callee = callee;
  if (callee->instance == caller->instance) {
    // The table is written while code runs (a tiered module's batches
    // are linked as they come), so it is read atomically.
    uint64_t& body = const_cast<uint64_t&>(ctx->bodies[callee->index - callee->instance->module->imported_funcs]);
    *target = std::atomic_ref<uint64_t>(body).load(std::memory_order_acquire);
    if (*target) return 0;
  }
  return native_tail_call_result;
}

// Element `elem` of the caller's table `table` as a callee of type
// `type_index`, or the trap's code (0 when it may be called).
uint32_t indirect_callee(const FuncInst* caller, uint64_t table, uint64_t type_index, uint64_t elem,
                         FuncInst*& callee) {
  const InstanceData& inst = *caller->instance;
  const TableInst* t = inst.tables[table];
  if (elem >= t->elems.size()) return code_of(TrapCode::undefined_element);
  callee = reinterpret_cast<FuncInst*>(t->elems[elem]);
  if (!callee) return code_of(TrapCode::uninitialized_element);
  if (callee->type_id != inst.module->type_ids[type_index]) return code_of(TrapCode::indirect_call_type_mismatch);
  return 0;
}

uint32_t native_return_call_indirect(NativeCtx* ctx, uint64_t table, uint64_t type_index, uint64_t elem, Slot* args,
                                     Slot* fp, FuncInst* caller, uint64_t* target) {
  ctx->trapped_in = caller;
  FuncInst* callee = nullptr;
  if (const uint32_t trap = indirect_callee(caller, table, type_index, elem, callee)) return trap;
  return native_tail_call(ctx, callee, args, fp, caller, target);
}

// A throw's new exception, of the running instance's tag `tag` with the
// `slots` values at `values`; null when too many are live (the throw then
// ends the call as a stack overflow, as in the interpreter). The guest
// stack up to `frame_end` is where references to exceptions may be: the
// compiled frames keep theirs in their slots there.
Exception* native_throw(NativeCtx* ctx, uint64_t tag, Slot* values, uint64_t slots, Slot* frame_end) {
  Slot* const stack_end = ctx->stack_base + ctx->st->stack.size();
  return new_exception(tag_key(*ctx->inst, static_cast<uint32_t>(tag)), values, static_cast<uint32_t>(slots),
                       ctx->stack_base, std::min(frame_end, stack_end));
}

// A caught exception's values, to the handler's slots.
void native_exception_values(const Exception* exception, Slot* dest) {
  std::copy(exception->payload.begin(), exception->payload.end(), dest);
}

uint32_t native_call_indirect(NativeCtx* ctx, uint64_t table, uint64_t type_index, uint64_t elem, Slot* nfp,
                              FuncInst* caller) {
  ctx->trapped_in = caller;
  FuncInst* callee = nullptr;
  if (const uint32_t trap = indirect_callee(caller, table, type_index, elem, callee)) return trap;
  return native_call(ctx, callee, nfp, caller);
}

// A check of the store's alarm that failed with the machine stack in
// bounds: the floor goes back, and the deadline, when the alarm was for
// one still reached, is handled as the interpreter handles it. Guest code
// the callback runs has its frames past `frame_end`, the end of the
// checking function's frame.
uint32_t native_epoch(NativeCtx* ctx, Slot* frame_end) {
  StoreData& st = *ctx->st;
  const std::atomic<uint64_t>& epoch = st.engine->epoch_counter();
  if (!disarm_epoch_alarm(st, ctx->native_floor)) return 0;
  if (!st.on_deadline) return code_of(TrapCode::interrupt);
  st.frames.set_top(ctx->top);
  const size_t saved = st.stack_used;
  st.stack_used = static_cast<size_t>(frame_end - ctx->stack_base);
  EpochAction act = st.on_deadline(*st.store);
  st.stack_used = saved;
  reload_frames(ctx);
  if (act.kind == EpochAction::Kind::interrupt) return code_of(TrapCode::interrupt);
  if (act.kind == EpochAction::Kind::fail) return fail(ctx, Trap::host_error(std::move(act.error)));
  set_deadline(st, epoch.load(std::memory_order_relaxed) + act.delta);
  return 0;
}

uint64_t native_memory_grow(NativeCtx* ctx, uint64_t delta) {
  StoreData& st = *ctx->st;
  st.frames.set_top(ctx->top);  // the limiter is the embedder's code
  auto r = grow_memory(st, *ctx->mem0, delta);
  reload_frames(ctx);
  return r ? *r : 0xFFFFFFFFu;
}

bool in_bounds(uint64_t at, uint64_t n, uint64_t size) { return at <= size && n <= size - at; }

uint32_t native_memory_fill(NativeCtx* ctx, uint64_t d, uint64_t value, uint64_t n) {
  MemoryInst* m = ctx->mem0;
  if (!in_bounds(d, n, m->size)) return code_of(TrapCode::memory_out_of_bounds);
  std::memset(m->data + d, static_cast<uint8_t>(value), n);
  return 0;
}

uint32_t native_memory_copy(NativeCtx* ctx, uint64_t d, uint64_t s, uint64_t n) {
  MemoryInst* m = ctx->mem0;
  if (!in_bounds(s, n, m->size) || !in_bounds(d, n, m->size)) return code_of(TrapCode::memory_out_of_bounds);
  std::memmove(m->data + d, m->data + s, n);
  return 0;
}

// ---- tables, segments and memories other than the first, as the
// interpreter runs them

uint32_t native_table_get(NativeCtx* ctx, uint64_t table, uint64_t i, uint64_t* out) {
  const TableInst* t = ctx->inst->tables[table];
  if (i >= t->elems.size()) return code_of(TrapCode::table_out_of_bounds);
  *out = t->elems[i];
  return 0;
}
uint32_t native_table_set(NativeCtx* ctx, uint64_t table, uint64_t i, uint64_t value) {
  TableInst* t = ctx->inst->tables[table];
  if (i >= t->elems.size()) return code_of(TrapCode::table_out_of_bounds);
  t->elems[i] = value;
  return 0;
}
uint64_t native_table_size(NativeCtx* ctx, uint64_t table) { return ctx->inst->tables[table]->elems.size(); }
uint64_t native_table_grow(NativeCtx* ctx, uint64_t table, uint64_t init, uint64_t delta) {
  StoreData& st = *ctx->st;
  st.frames.set_top(ctx->top);  // the limiter is the embedder's code
  auto r = grow_table(st, *ctx->inst->tables[table], delta, init);
  reload_frames(ctx);
  return r ? static_cast<uint32_t>(*r) : 0xFFFFFFFFu;
}
uint32_t native_table_fill(NativeCtx* ctx, uint64_t table, uint64_t i, uint64_t value, uint64_t n) {
  TableInst* t = ctx->inst->tables[table];
  if (i + n > t->elems.size()) return code_of(TrapCode::table_out_of_bounds);
  std::fill_n(t->elems.begin() + static_cast<ptrdiff_t>(i), n, value);
  return 0;
}
uint32_t native_table_copy(NativeCtx* ctx, uint64_t dst, uint64_t src, uint64_t d, uint64_t s, uint64_t n) {
  TableInst* dt = ctx->inst->tables[dst];
  const TableInst* stb = ctx->inst->tables[src];
  if (s + n > stb->elems.size() || d + n > dt->elems.size()) return code_of(TrapCode::table_out_of_bounds);
  std::memmove(dt->elems.data() + d, stb->elems.data() + s, n * sizeof(uint64_t));
  return 0;
}
uint32_t native_table_init(NativeCtx* ctx, uint64_t table, uint64_t seg, uint64_t d, uint64_t s, uint64_t n) {
  TableInst* t = ctx->inst->tables[table];
  const auto& elems = ctx->inst->elems[seg];
  if (s + n > elems.size() || d + n > t->elems.size()) return code_of(TrapCode::table_out_of_bounds);
  std::copy_n(elems.begin() + static_cast<ptrdiff_t>(s), n, t->elems.begin() + static_cast<ptrdiff_t>(d));
  return 0;
}
void native_elem_drop(NativeCtx* ctx, uint64_t seg) { ctx->inst->elems[seg].clear(); }

uint32_t native_memory_init(NativeCtx* ctx, uint64_t mem, uint64_t seg, uint64_t d, uint64_t s, uint64_t n) {
  MemoryInst* m = ctx->inst->memories[mem];
  const DataSegment& data = ctx->inst->module->datas[seg];
  const uint64_t size = ctx->inst->data_dropped[seg] ? 0 : data.size;
  if (s + n > size || !in_bounds(d, n, m->size)) return code_of(TrapCode::memory_out_of_bounds);
  if (n) std::memcpy(m->data + d, data.bytes + s, n);
  return 0;
}
void native_data_drop(NativeCtx* ctx, uint64_t seg) { ctx->inst->data_dropped[seg] = true; }
uint64_t native_memory_size_of(NativeCtx* ctx, uint64_t mem) { return ctx->inst->memories[mem]->size / 65536; }
uint64_t native_memory_grow_of(NativeCtx* ctx, uint64_t mem, uint64_t delta, uint64_t wide) {
  StoreData& st = *ctx->st;
  st.frames.set_top(ctx->top);  // the limiter is the embedder's code
  auto r = grow_memory(st, *ctx->inst->memories[mem], delta);
  reload_frames(ctx);
  return r ? *r : wide ? ~uint64_t{0} : 0xFFFFFFFFu;
}
uint32_t native_memory_fill_of(NativeCtx* ctx, uint64_t mem, uint64_t d, uint64_t value, uint64_t n) {
  MemoryInst* m = ctx->inst->memories[mem];
  if (!in_bounds(d, n, m->size)) return code_of(TrapCode::memory_out_of_bounds);
  std::memset(m->data + d, static_cast<uint8_t>(value), n);
  return 0;
}
uint32_t native_memory_copy_of(NativeCtx* ctx, uint64_t dst, uint64_t src, uint64_t d, uint64_t s, uint64_t n) {
  MemoryInst* dm = ctx->inst->memories[dst];
  MemoryInst* sm = ctx->inst->memories[src];
  if (!in_bounds(s, n, sm->size) || !in_bounds(d, n, dm->size)) return code_of(TrapCode::memory_out_of_bounds);
  std::memmove(dm->data + d, sm->data + s, n);
  return 0;
}

// ---- vector instructions, through the interpreter's kernels

struct V2 {
  uint64_t lo, hi;
};
V128 vec(uint64_t lo, uint64_t hi) {
  V128 v;
  std::memcpy(v.bytes, &lo, 8);
  std::memcpy(v.bytes + 8, &hi, 8);
  return v;
}
V2 halves(const V128& v) {
  V2 out;
  std::memcpy(&out.lo, v.bytes, 8);
  std::memcpy(&out.hi, v.bytes + 8, 8);
  return out;
}
template <class F>
F kernel(uint64_t f) {
  return reinterpret_cast<F>(f);
}

V2 simd_unary(uint64_t f, uint64_t a0, uint64_t a1) { return halves(kernel<SimdUnaryFn>(f)(vec(a0, a1))); }
V2 simd_binary(uint64_t f, uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  return halves(kernel<SimdBinaryFn>(f)(vec(a0, a1), vec(b0, b1)));
}
V2 simd_ternary(uint64_t f, uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint64_t c0, uint64_t c1) {
  return halves(kernel<SimdTernaryFn>(f)(vec(a0, a1), vec(b0, b1), vec(c0, c1)));
}
V2 simd_shift(uint64_t f, uint64_t a0, uint64_t a1, uint64_t count) {
  return halves(kernel<SimdShiftFn>(f)(vec(a0, a1), static_cast<uint32_t>(count)));
}
uint64_t simd_test(uint64_t f, uint64_t a0, uint64_t a1) { return kernel<SimdTestFn>(f)(vec(a0, a1)); }
V2 simd_splat(uint64_t f, uint64_t scalar) { return halves(kernel<SimdSplatFn>(f)(scalar)); }
uint64_t simd_extract(uint64_t f, uint64_t a0, uint64_t a1, uint64_t lane) {
  return kernel<SimdExtractLaneFn>(f)(vec(a0, a1), static_cast<unsigned>(lane));
}
V2 simd_replace(uint64_t f, uint64_t a0, uint64_t a1, uint64_t scalar, uint64_t lane) {
  return halves(kernel<SimdReplaceLaneFn>(f)(vec(a0, a1), scalar, static_cast<unsigned>(lane)));
}
V2 simd_shuffle(uint64_t f, uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint64_t l0, uint64_t l1) {
  return halves(kernel<SimdShuffleFn>(f)(vec(a0, a1), vec(b0, b1), vec(l0, l1)));
}
V2 simd_load(uint64_t f, const uint8_t* at) { return halves(kernel<SimdLoadFn>(f)(at)); }
V2 simd_load_lane(uint64_t f, const uint8_t* at, uint64_t a0, uint64_t a1, uint64_t lane) {
  return halves(kernel<SimdLoadLaneFn>(f)(at, vec(a0, a1), static_cast<unsigned>(lane)));
}
void simd_store(uint64_t f, uint8_t* at, uint64_t a0, uint64_t a1) { kernel<SimdStoreFn>(f)(at, vec(a0, a1)); }
void simd_store_lane(uint64_t f, uint8_t* at, uint64_t a0, uint64_t a1, uint64_t lane) {
  kernel<SimdStoreLaneFn>(f)(at, vec(a0, a1), static_cast<unsigned>(lane));
}

uint64_t kernel_address(const SimdKernel& k) {
  switch (k.kind) {
    case SimdKernelKind::Const: return 0;
    case SimdKernelKind::Load: return reinterpret_cast<uint64_t>(k.load);
    case SimdKernelKind::LoadLane: return reinterpret_cast<uint64_t>(k.load_lane);
    case SimdKernelKind::Store: return reinterpret_cast<uint64_t>(k.store);
    case SimdKernelKind::StoreLane: return reinterpret_cast<uint64_t>(k.store_lane);
    case SimdKernelKind::Shuffle: return reinterpret_cast<uint64_t>(k.shuffle);
    case SimdKernelKind::Unary: return reinterpret_cast<uint64_t>(k.unary);
    case SimdKernelKind::Binary: return reinterpret_cast<uint64_t>(k.binary);
    case SimdKernelKind::Ternary: return reinterpret_cast<uint64_t>(k.ternary);
    case SimdKernelKind::Shift: return reinterpret_cast<uint64_t>(k.shift);
    case SimdKernelKind::Test: return reinterpret_cast<uint64_t>(k.test);
    case SimdKernelKind::Splat: return reinterpret_cast<uint64_t>(k.splat);
    case SimdKernelKind::ExtractLane: return reinterpret_cast<uint64_t>(k.extract_lane);
    case SimdKernelKind::ReplaceLane: return reinterpret_cast<uint64_t>(k.replace_lane);
  }
  return 0;
}

// The kernels by sub-opcode, for engines with and without canonical NaNs.
const NativeSimdRow* simd_rows(bool canonical_nans) {
  static const auto made = [] {
    std::array<std::array<NativeSimdRow, 256>, 2> rows{};
    for (int canon = 0; canon < 2; ++canon) {
      for (unsigned i = 0; i < 256; ++i) {
        const SimdOpInfo* info = find_simd_op(i);
        if (!info) continue;
        const SimdKernel& k = simd_kernel(info->op, canon != 0);
        const SimdSignature sig = info->signature;
        const bool wide = sig == SimdSignature::I64ToV128 || sig == SimdSignature::F64ToV128 ||
                          sig == SimdSignature::V128I64ToV128 || sig == SimdSignature::V128F64ToV128;
        rows[canon][i] = NativeSimdRow{kernel_address(k), static_cast<uint8_t>(k.kind), info->access_bytes, wide};
      }
    }
    return rows;
  }();
  return made[canonical_nans ? 1 : 0].data();
}

// The lowest address this thread's machine stack may reach, with room
// left for the host functions and interpreter runs called from compiled
// code.
uintptr_t native_stack_floor() {
  thread_local uintptr_t floor = [] {
    pthread_attr_t attr;
    void* lo = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);
    const uintptr_t margin = std::min<size_t>(size / 4, 256 * 1024);
    return reinterpret_cast<uintptr_t>(lo) + margin;
  }();
  return floor;
}

}  // namespace

// A program may link the code generator in (tests and benchmarks that
// compare it, the differential fuzz target built with its sanitizers); it
// then compiles in this process. Every other program compiles through the
// helper process and never maps the generator.
extern "C" [[gnu::weak]] const char* tolvane_wasm_native_start();
extern "C" [[gnu::weak]] void tolvane_wasm_native_key(std::string& out);
extern "C" [[gnu::weak]] void tolvane_wasm_native_compile(const NativeRequest& request, NativeImage& out,
                                                          std::string& refused);

namespace {

bool generator_linked_in() { return tolvane_wasm_native_start && tolvane_wasm_native_compile && tolvane_wasm_native_key; }

// Compiles in progress in this process, and the end of compiling at exit:
// the code generator's own statics are torn down before an engine's, so a
// background compile must not run on past the first of the process's
// exit handlers (registered once the generator is started, so it runs
// before the generator's teardown). Kept for the life of the process.
struct CompileGate {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;
};
CompileGate& gate() {
  static CompileGate* const g = new CompileGate;
  return *g;
}
void close_compiles() {
  CompileGate& g = gate();
  std::unique_lock lock(g.mutex);
  g.closed = true;
  g.idle.wait(lock, [&] { return g.running == 0; });
}
// Holds a place in the gate for one compile; false when compiling has
// ended.
class CompileTurn {
 public:
  CompileTurn() {
    CompileGate& g = gate();
    std::lock_guard lock(g.mutex);
    admitted_ = !g.closed;
    if (admitted_) ++g.running;
  }
  ~CompileTurn() {
    if (!admitted_) return;
    CompileGate& g = gate();
    std::lock_guard lock(g.mutex);
    if (--g.running == 0) g.idle.notify_all();
  }
  CompileTurn(const CompileTurn&) = delete;
  CompileTurn& operator=(const CompileTurn&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_ = false;
};

// The code generator linked in, started once; kept for the life of the
// process (a background compile may still use it while statics are
// destroyed).
struct InProcess {
  std::string error;
  std::string key;
};
const InProcess& in_process() {
  static const InProcess& g = *[] {
    auto* made = new InProcess;
    if (const char* why = tolvane_wasm_native_start()) {
      made->error = why;
    } else {
      tolvane_wasm_native_key(made->key);
      std::atexit(close_compiles);
    }
    return made;
  }();
  return g;
}

template <class F>
uint64_t address_of(F* f) {
  return reinterpret_cast<uint64_t>(f);
}

// A helper that may run guest code or grow the memory (a callee, the
// embedder's callback on a deadline or before a growth), which makes the
// view's copy of the first memory's words anew before compiled code goes
// on (NativeCtx::mem0_data).
template <auto helper>
struct Refreshing;
template <class R, class... A, R (*helper)(NativeCtx*, A...)>
struct Refreshing<helper> {
  static R call(NativeCtx* ctx, A... args) {
    R r = helper(ctx, args...);
    refresh_memory0(*ctx);
    return r;
  }
};

Helpers helpers_of_this_process() {
  return Helpers{address_of(&Refreshing<&native_call>::call),
                 address_of(&Refreshing<&native_call_indirect>::call),
                 address_of(&Refreshing<&native_epoch>::call),
                 address_of(&Refreshing<&native_memory_grow>::call),
                 address_of(&native_memory_fill),     address_of(&native_memory_copy),
                 address_of(&simd_unary),             address_of(&simd_binary),          address_of(&simd_ternary),
                 address_of(&simd_shift),             address_of(&simd_test),            address_of(&simd_splat),
                 address_of(&simd_extract),           address_of(&simd_replace),         address_of(&simd_shuffle),
                 address_of(&simd_load),              address_of(&simd_load_lane),       address_of(&simd_store),
                 address_of(&simd_store_lane),
                 address_of(&native_table_get),       address_of(&native_table_set),     address_of(&native_table_size),
                 address_of(&Refreshing<&native_table_grow>::call),
                 address_of(&native_table_fill),      address_of(&native_table_copy),    address_of(&native_table_init),
                 address_of(&native_elem_drop),       address_of(&native_memory_init),   address_of(&native_data_drop),
                 address_of(&native_memory_size_of),
                 address_of(&Refreshing<&native_memory_grow_of>::call),
                 address_of(&native_memory_fill_of),  address_of(&native_memory_copy_of),
                 address_of(&Refreshing<&native_tail_call>::call),
                 address_of(&Refreshing<&native_return_call_indirect>::call),
                 address_of(&native_throw),           address_of(&native_exception_values)};
}

// What the code generator refused or failed at, on the process's error
// output once: the functions concerned stay in the interpreter, and a
// module compiled again (another engine, another instance's tier) says
// the same thing again.
void log_refusal(const std::string& error) {
  if (error.empty()) return;
  static auto* const mutex = new std::mutex;  // kept for compiles at exit
  static auto* const logged = new std::set<std::string>;
  std::lock_guard lock(*mutex);
  if (!logged->insert(error).second) return;
  std::fprintf(stderr, "wasm: native code generator: %s; those functions run in the interpreter\n", error.c_str());
}

// Compiles `only` (defined indices; all when null) of `module` in this
// process, with copies of `copies` for the image's own calls. After each
// compile the exit handler that ends compiling goes to the front of the
// exit handlers again: a static the code generator made during that
// compile is destroyed at exit before handlers registered earlier run,
// and the next compile may be using it.
NativeCompiler::Outcome compile_in_process(const ModuleData& module, const ModuleData& plain,
                                           const std::vector<uint32_t>* only, const Config& config,
                                           const std::vector<uint32_t>& copies = {}) {
  NativeCompiler::Outcome out;
  CompileTurn turn;
  if (!turn) return out;  // the process is ending
  if (!in_process().error.empty()) {
    out.refused = in_process().error;
    return out;
  }
  std::vector<uint8_t> wanted;
  if (only) wanted = wanted_functions(module.codes.size(), false, *only, copies);
  tolvane_wasm_native_compile(NativeRequest{&module, &plain, &config, helpers_of_this_process(), only ? &wanted : nullptr,
                                            simd_rows(config.canonicalize_nans)},
                              out.image, out.refused);
  std::atexit(close_compiles);
  return out;
}

// Links `image` (what the generator made, or what was saved with the
// module) and gives each function it holds that `out` has no code for yet
// its entry, body and stub: a group may take along functions of another
// (the ones it tail-calls), and the first image linked for a function
// enters it. The image then goes to `out`'s images (an image that holds
// no function is dropped), its mapping to `owners`. False when it does not
// link, which is logged as a refusal (its functions stay interpreted) and
// leaves `out` as it was; an empty image (nothing made) links nothing.
bool add_image(NativeImage image, const Config& config, NativeModule& out, std::vector<std::shared_ptr<void>>& owners) {
  if (image.object.empty()) return true;
  NativeModule part;
  if (auto why = link_native(image.object, image.compiled, helpers_of_this_process(),
                             simd_rows(config.canonicalize_nans), handler_table(), part)) {
    log_refusal(*why);
    return false;
  }
  if (!part.compiled) return true;
  for (size_t f = 0; f < part.entries.size() && f < out.entries.size(); ++f) {
    if (!part.entries[f] || out.entries[f]) continue;
    out.entries[f] = part.entries[f];
    out.bodies[f] = part.bodies[f];
    out.stubs[f] = std::move(part.stubs[f]);
    ++out.compiled;
  }
  owners.push_back(std::move(part.owner));
  out.images.push_back(std::move(image));
  return true;
}

// A module's machine code with nothing in it yet: no function compiled.
std::shared_ptr<NativeModule> no_native_code(size_t functions) {
  auto out = std::make_shared<NativeModule>();
  out->entries.assign(functions, 0);
  out->bodies.assign(functions, 0);
  out->stubs.resize(functions);
  return out;
}

// Tiered modules are named to the helper by a number of their own, so it
// is sent once per helper.
std::atomic<uint64_t> next_tier_id{1};

}  // namespace

std::vector<size_t> last_jumps_back(const std::vector<Ins>& ins, size_t body) {
  std::vector<size_t> last(body, SIZE_MAX);
  for (size_t i = 0; i < body && i < ins.size(); ++i) {
    const uint16_t op = ins[i].op;
    if (op != op_Jump && op != op_JumpIf && op != op_JumpUnless && op != op_Branch) continue;
    const auto t = static_cast<size_t>(static_cast<int64_t>(i) + static_cast<int32_t>(static_cast<uint32_t>(ins[i].imm)));
    if (t <= i && (last[t] == SIZE_MAX || last[t] < i)) last[t] = i;
  }
  return last;
}

// The plain translation: each instruction of the guest's code as itself,
// which is what the code generator compiles. Null when it fails.
std::unique_ptr<ModuleData> plain_translation(const ModuleData& module, const Config& config) {
  auto plain = std::make_unique<ModuleData>();
  plain->types = module.types;
  plain->type_ids = module.type_ids;
  plain->funcs = module.funcs;
  plain->tables = module.tables;
  plain->memories = module.memories;
  plain->globals = module.globals;
  plain->imported_funcs = module.imported_funcs;
  plain->imported_tables = module.imported_tables;
  plain->imported_memories = module.imported_memories;
  plain->imported_globals = module.imported_globals;
  plain->declared_refs = module.declared_refs;
  plain->exports = module.exports;  // validation declares exported functions for ref.func
  plain->elems = module.elems;
  plain->datas = module.datas;
  plain->data_count = module.data_count;
  plain->tags = module.tags;
  plain->imports = module.imports;
  plain->global_defs = module.global_defs;
  plain->type_registry = module.type_registry;
  for (const Code& c : module.codes) {
    Code copy;
    copy.locals = c.locals;
    copy.body = c.body;
    copy.body_end = c.body_end;
    plain->codes.push_back(std::move(copy));
  }
  Config plain_config = config;
  plain_config.fusions_off = ~uint64_t{0};
  plain_config.tiering = Tiering::interpreter_only;  // compiled code counts nothing
  try {
    validate(*plain, plain_config);
  } catch (...) {
    return nullptr;
  }
  return plain;
}

Helpers native_helpers() { return helpers_of_this_process(); }
const NativeSimdRow* native_simd_rows(bool canonical_nans) { return simd_rows(canonical_nans); }

std::optional<std::string> native_unavailable() {
  if (generator_linked_in()) {
    if (!in_process().error.empty()) return in_process().error;
    return std::nullopt;
  }
  // Asked of a helper of its own, once per process.
  static const std::optional<std::string> answer = [] () -> std::optional<std::string> {
    NativeCompiler probe;
    std::string error;
    if (probe.key(error)) return std::nullopt;
    return error;
  }();
  return answer;
}

namespace {

// A module compiled whole, in groups of about batch_instructions
// translated instructions each (a function larger than that goes alone),
// a caller with the callees it calls most (call_groups), by the calls of
// the plain translation, whose loops say which calls run most; each group
// with copies of the small functions of other groups it calls most
// (callee_copies). The engine makes a plain translation of its own for
// that when the helper compiles (a small part of a second for sqlite,
// whose compile takes minutes).
struct CompileGroups {
  std::vector<std::vector<uint32_t>> members, copies;
};

CompileGroups compile_groups(const ModuleData& module, const ModuleData* plain, const Config& config) {
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (const Code& c : module.codes) {
    sizes.push_back(c.ins.size());
    total += c.ins.size();
  }
  if (sizes.size() <= 1 || total <= batch_instructions) return {};  // one compile of everything
  std::unique_ptr<ModuleData> own;
  if (!plain) {
    own = plain_translation(module, config);
    plain = own.get();
  }
  const std::vector<CallEdge> calls = plain ? direct_calls(*plain) : std::vector<CallEdge>{};
  CompileGroups out;
  out.members = call_groups(sizes, calls, batch_instructions);
  out.copies = callee_copies(out.members, sizes, calls, group_copies);
  return out;
}

}  // namespace

std::shared_ptr<const NativeModule> compile_native(const ModuleData& module, const Engine& engine,
                                                   std::vector<NativeImage> saved) {
  const Config& config = engine.config();
  std::shared_ptr<NativeModule> out = no_native_code(module.codes.size());
  auto owners = std::make_shared<std::vector<std::shared_ptr<void>>>();
  const bool local = generator_linked_in();
  // Machine code saved with the module, when this machine and code
  // generator made it: every image is linked, in the order they were made,
  // so each function is entered and found in the table of bodies as it
  // was. Anything else compiles again, and so does a set of images that
  // does not link whole: code linked in part is never run.
  if (!saved.empty()) {
    std::string error;
    std::optional<std::string> key = local ? std::optional<std::string>(in_process().key)
                                           : engine.native_compiler().key(error);
    bool usable = key.has_value() && !key->empty();
    for (const NativeImage& image : saved)
      usable = usable && image.key == *key && image.compiled.size() == module.codes.size();
    for (size_t i = 0; usable && i < saved.size(); ++i) usable = add_image(std::move(saved[i]), config, *out, *owners);
    if (usable && out->compiled) {
      out->owner = std::move(owners);
      return out;
    }
    out = no_native_code(module.codes.size());
    owners->clear();
  }
  std::unique_ptr<ModuleData> plain;
  if (local) {
    plain = plain_translation(module, config);
    if (!plain) {
      out->error = "the plain translation failed";
      return out;
    }
  }
  const CompileGroups cut = compile_groups(module, plain.get(), config);
  const std::vector<std::vector<uint32_t>>& groups = cut.members;
  if (groups.size() <= 1) {
    NativeCompiler::Outcome made = local ? compile_in_process(module, *plain, nullptr, config)
                                         : engine.native_compiler().compile(module, 0, nullptr, config);
    if (!made.died && !made.stopped) log_refusal(made.refused);
    out->error = made.refused;
    add_image(std::move(made.image), config, *out, *owners);
    out->owner = std::move(owners);
    return out;
  }
  // A large module in groups of bounded size, each linked as its own image
  // the way a tier-up's are: one compile's time grows faster than its size,
  // so compiled whole it would outrun the helper's time limit and lose
  // everything; a group that fails loses only its own functions. Calls
  // between groups go from body to body through the module's table, but
  // for those to the copies a group holds of other groups' small callees.
  const uint64_t id = local ? 0 : next_tier_id.fetch_add(1);  // sent to the helper once
  // The groups compile side by side, one per helper of the engine's pool,
  // the largest first so that no large one starts last and holds up the
  // end alone; their images are linked in group order all the same.
  std::vector<size_t> order(groups.size());
  std::vector<uint64_t> sizes(groups.size(), 0);
  for (size_t g = 0; g < groups.size(); ++g) {
    order[g] = g;
    for (uint32_t f : groups[g]) sizes[g] += module.codes[f].ins.size();
    for (uint32_t f : cut.copies[g]) sizes[g] += module.codes[f].ins.size();
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  std::vector<NativeCompiler::Outcome> mades(groups.size());
  std::atomic<size_t> next_group{0};
  auto compile_groups_in_turn = [&] {
    for (size_t i; (i = next_group.fetch_add(1)) < groups.size();) {
      const std::vector<uint32_t>& group = groups[order[i]];
      const std::vector<uint32_t>& copies = cut.copies[order[i]];
      mades[order[i]] = local ? compile_in_process(module, *plain, &group, config, copies)
                              : engine.native_compiler().compile(module, id, &group, config, copies);
    }
  };
  {
    const size_t side_by_side = local ? 1 : std::min(groups.size(), engine.native_compiler().pool_size());
    std::vector<std::jthread> others;
    for (size_t i = 1; i < side_by_side; ++i) others.emplace_back(compile_groups_in_turn);
    compile_groups_in_turn();
  }
  bool cut_short = false, lost = false;
  for (NativeCompiler::Outcome& made : mades) {
    if (made.stopped) {  // the engine is ending
      cut_short = true;
      break;
    }
    lost = lost || made.died;
    if (!made.died) log_refusal(made.refused);
    if (!made.refused.empty()) out->error += (out->error.empty() ? "" : "; ") + made.refused;
    add_image(std::move(made.image), config, *out, *owners);
  }
  // What the code generator refused stays interpreted when the module is
  // saved and loaded again. Code is not saved when a group's helper died
  // or hung (often only a busy machine: saved, its functions would stay
  // interpreted for good), nor when the engine's end cut the compile
  // short (groups were never tried); such a module compiles again when
  // loaded.
  if (cut_short || lost) out->images.clear();
  out->owner = std::move(owners);
  return out;
}

void attach_native(ModuleData& module, const Engine& engine) {
  const Config& config = engine.config();
  std::vector<NativeImage> saved;
  if (module.native_images) saved = std::move(*module.native_images);
  module.native_images.reset();
  if (config.tiering == Tiering::compile_all) module.native = compile_native(module, engine, std::move(saved));
  if (config.tiering == Tiering::tiered)
    module.tier = std::make_shared<NativeTier>(module.codes.size(), next_tier_id.fetch_add(1));
}

const Ins* stays_interpreted() {
  static const Ins never{};
  return &never;
}

void set_entry(FuncInst& f, const Ins* entry) {
  f.entry = entry;
  f.native_entry = 0;
  f.native_key = 0;
  f.native_indirect = 0;
  if (!entry || entry->op != op_Native) return;
  f.native_key = f.instance->native_keys[f.instance->module->funcs[f.index]];
  f.native_entry = entry->imm;
  f.native_indirect = native_indirect_form(*entry);
}

void compile_hot(const ModuleData& module, std::vector<uint32_t> funcs, const Config& config,
                 NativeCompiler& compiler) {
  NativeTier& tier = *module.tier;
  std::sort(funcs.begin(), funcs.end());
  funcs.erase(std::unique(funcs.begin(), funcs.end()), funcs.end());
  const bool local = generator_linked_in();
  {
    // The tier's lock is not held while compiling: other batches of the
    // module compile meanwhile, and each leaves out what another has.
    std::lock_guard lock(tier.mutex);
    std::erase_if(funcs, [&](uint32_t f) {
      return f >= module.codes.size() || tier.compiling[f] || tier.slots[f].ready.load(std::memory_order_relaxed);
    });
    if (funcs.empty()) return;
    for (uint32_t f : funcs) tier.compiling[f] = true;
    if (local && !tier.plain) tier.plain = plain_translation(module, config);
  }
  // The functions asked for, and any other the compile took along (the
  // ones they tail-call) that had no code yet; a function another batch
  // took along meanwhile keeps the code it has.
  // The code is kept in the tier before any entry to it is published, so
  // whoever sees a function ready sees its code held.
  auto settle = [&](std::shared_ptr<const NativeModule> native_code) {
    std::lock_guard lock(tier.mutex);
    const NativeModule* native = native_code.get();
    if (native_code) tier.code.push_back(std::move(native_code));
    // Bodies first: a function is entered from its stub only once its body
    // is in the table.
    for (size_t f = 0; native && f < native->bodies.size(); ++f)
      if (native->bodies[f] && !tier.bodies[f].load(std::memory_order_relaxed))
        tier.bodies[f].store(native->bodies[f], std::memory_order_release);
    for (uint32_t f : funcs) {
      tier.compiling[f] = false;
      if (tier.slots[f].ready.load(std::memory_order_relaxed)) continue;
      const bool made = native && native->entries[f];
      tier.slots[f].ready.store(made ? native->stubs[f].data() : stays_interpreted(), std::memory_order_release);
      if (made) tier.compiled.fetch_add(1, std::memory_order_relaxed);
    }
    for (size_t f = 0; native && f < native->entries.size(); ++f) {
      if (!native->entries[f] || tier.slots[f].ready.load(std::memory_order_relaxed)) continue;
      tier.slots[f].ready.store(native->stubs[f].data(), std::memory_order_release);
      tier.compiled.fetch_add(1, std::memory_order_relaxed);
    }
  };
  NativeCompiler::Outcome made;
  if (local) {
    if (!tier.plain) return settle(nullptr);
    made = compile_in_process(module, *tier.plain, &funcs, config);
  } else {
    made = compiler.compile(module, tier.id, &funcs, config);
  }
  if (!made.died && !made.stopped) log_refusal(made.refused);
  std::shared_ptr<NativeModule> out = no_native_code(module.codes.size());
  auto owners = std::make_shared<std::vector<std::shared_ptr<void>>>();
  add_image(std::move(made.image), config, *out, *owners);
  out->owner = std::move(owners);
  out->images.clear();  // a tier's code is not saved with the module
  settle(std::move(out));
}

JitThread::JitThread(const Config& config, NativeCompiler& compiler)
    : config_(config), compiler_(compiler), requests_(4096),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

JitThread::~JitThread() {
  requests_.close();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  for (std::jthread& w : workers_) w.request_stop();
}  // each worker finishes the batch it is compiling, then ends

bool JitThread::offer(const std::shared_ptr<const ModuleData>& module, uint32_t func) {
  return requests_.try_send(Request{module, func}) == base::SendStatus::Sent;
}

void JitThread::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "wasm-jit");
  // Requests in the order their functions got hot. A compile's time grows
  // faster than its size, and a large program's first call makes hundreds
  // of functions hot at once: compiled together they would all wait tens
  // of seconds for the slowest. So each compile takes one module's
  // earliest requests up to batch_instructions, and what got hot meanwhile
  // queues behind them. A batch is made only when a worker is free for it,
  // so it takes what is earliest then.
  const size_t side_by_side = generator_linked_in() ? 1 : compiler_.pool_size();
  std::deque<Request> pending;
  std::optional<Request> next;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return unfinished_ < side_by_side; })) return;
    }
    if (pending.empty()) {
      if (requests_.receive(next, stop) != base::ReceiveStatus::Received) return;
      pending.push_back(std::move(*next));
    }
    while (auto more = requests_.try_receive()) pending.push_back(std::move(*more));
    std::shared_ptr<const ModuleData> m;
    while (!pending.empty() && !(m = pending.front().module.lock())) pending.pop_front();  // dropped before its turn
    if (!m) continue;
    std::vector<uint32_t> funcs;
    uint64_t instructions = 0;
    std::erase_if(pending, [&](const Request& r) {
      if (r.module.owner_before(m) || m.owner_before(r.module)) return false;
      const uint64_t size = r.func < m->codes.size() ? m->codes[r.func].ins.size() : 0;
      if (!funcs.empty() && instructions + size > batch_instructions) return false;
      funcs.push_back(r.func);
      instructions += size;
      return true;
    });
    if (stop.stop_requested()) return;
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(Batch{std::move(m), std::move(funcs)});
      ++unfinished_;
      if (workers_.size() < unfinished_) {
        const size_t number = workers_.size() + 1;
        workers_.emplace_back([this, number](std::stop_token s) { work(std::move(s), number); });
      }
    }
    changed_.notify_all();
  }
}

void JitThread::work(std::stop_token stop, size_t number) {
  const std::string name = "wasm-jit-" + std::to_string(number);  // within the 15 bytes a name may have
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return !batches_.empty(); }) || stop.stop_requested()) return;
      batch = std::move(batches_.front());
      batches_.pop_front();
    }
    compile_hot(*batch.module, std::move(batch.funcs), config_, compiler_);
    batch.module.reset();
    {
      std::lock_guard lock(mutex_);
      --unfinished_;
    }
    changed_.notify_all();
  }
}

// Hot is a count reached quickly: a function called now and then (a frame
// drawn twice a second) never is, so a terminal whose guests idle never
// starts the code generator's helper.
void request_tier_up(StoreData& st, const std::shared_ptr<const ModuleData>& module, uint32_t func) {
  TierSlot& slot = module->tier->slots[func];
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count() +
                      1;
  const int64_t start = slot.window_start.load(std::memory_order_relaxed);
  if (start == 0 || now - start > hot_window_ms || !st.engine->jit_thread().offer(module, func)) {
    slot.window_start.store(now, std::memory_order_relaxed);
    slot.count.store(0, std::memory_order_relaxed);
  }
}

uint32_t run_native(StoreData& st, FuncInst* fn, Slot* fp, size_t frame_base, uint64_t entry,
                    std::optional<Trap>& trap, FuncInst*& trapped_in, Exception*& thrown, FuncInst*& tail_callee) {
  InstanceData& inst = *fn->instance;
  NativeCtx ctx{};
  ctx.st = &st;
  ctx.fuel = &st.fuel;
  ctx.native_floor = native_stack_floor();
  ctx.trapped_in = fn;
  ctx.stack_base = st.stack.data();
  ctx.frame_base = frame_base;
  ctx.budget_slots = st.engine->config().stack_bytes / sizeof(Slot);
  ctx.trap = &trap;
  view_instance(ctx, inst);
  reload_frames(&ctx);
  CallFrame* const top = ctx.top;
  NativeResult done;
  {
    const NativeRun run(st, ctx.native_floor);
    auto code = reinterpret_cast<NativeEntry>(entry);
    done = code(&ctx, fp, st.fuel);
  }
  st.fuel = done.fuel;
  const uint32_t result = done.code;
  // Compiled code sets the top for a trap (the records of its backtrace)
  // and leaves it otherwise.
  const bool trapped = result && result != native_exception_result && result != native_tail_call_result;
  st.frames.set_top(trapped ? ctx.top : top);
  trapped_in = ctx.trapped_in;
  thrown = ctx.exception;
  tail_callee = ctx.tail_callee;
  return result;
}

}  // namespace wasm::detail

namespace wasm {

detail::NativeCompiler& Engine::native_compiler() const {
  std::call_once(compiler_once_, [this] { compiler_ = std::make_unique<detail::NativeCompiler>(); });
  return *compiler_;
}

detail::JitThread& Engine::jit_thread() const {
  std::call_once(jit_once_, [this] { jit_ = std::make_unique<detail::JitThread>(config_, native_compiler()); });
  return *jit_;
}

}  // namespace wasm
