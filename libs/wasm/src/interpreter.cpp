// The dispatch loop: runs translated code over the guest stack. Calls
// between guest functions stay in this loop (no host recursion), so the
// guest's depth is bounded by the configured stack bytes alone.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "epoch_alarm.hpp"
#include "native.hpp"
#include "runtime.hpp"
#include "exceptions.hpp"
#include "opcodes.hpp"
#include "simd/simd.hpp"

namespace wasm::detail {
namespace {

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

template <class F>
F canon_nan();
template <>
float canon_nan<float>() { return std::bit_cast<float>(0x7FC00000u); }
template <>
double canon_nan<double>() { return std::bit_cast<double>(0x7FF8000000000000ull); }

template <class F>
F fmin_wasm(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
F fmax_wasm(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Truncation to integer: nullopt for NaN (bad conversion) handled by caller.
template <class I, class F>
bool trunc_in_range(F x) {
  if constexpr (std::is_signed_v<I>) {
    constexpr F hi = static_cast<F>(uint64_t{1} << (sizeof(I) * 8 - 1));
    constexpr F lo = -hi;
    return std::trunc(x) >= lo && x < hi;
  } else {
    constexpr F hi = static_cast<F>(uint64_t{1} << (sizeof(I) * 8 - 1)) * F(2);
    return x > F(-1) && x < hi;
  }
}
template <class I, class F>
I trunc_sat(F x) {
  if (std::isnan(x)) return 0;
  if (trunc_in_range<I>(x)) return static_cast<I>(x);
  return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

// Everything the loop needs of a SIMD instruction, by sub-opcode.
struct SimdEntry {
  SimdKernel kernel;
  uint8_t access_bytes;
  bool wide_scalar;  // the scalar operand is 64 bits (i64 or f64)
};
struct SimdKernels {
  SimdEntry e[256];
  explicit SimdKernels(bool canonical_nans) {
    for (unsigned i = 0; i < 256; ++i) {
      const SimdOpInfo* info = find_simd_op(i);
      if (!info) {
        e[i] = SimdEntry{SimdKernel{SimdKernelKind::Const, {nullptr}}, 0, false};
        continue;
      }
      SimdSignature sig = info->signature;
      bool wide = sig == SimdSignature::I64ToV128 || sig == SimdSignature::F64ToV128 ||
                  sig == SimdSignature::V128I64ToV128 || sig == SimdSignature::V128F64ToV128;
      e[i] = SimdEntry{simd_kernel(info->op, canonical_nans), info->access_bytes, wide};
    }
  }
};

// Whether n bytes at `at` lie inside `size` bytes, without overflow.
inline bool in_bounds(uint64_t at, uint64_t n, uint64_t size) { return at <= size && n <= size - at; }

// A load or store on any memory: the one in `x` of the scalar table,
// through the memory named by the instruction. Loads: address a, memory
// b, result c. Stores: address a, value b, memory c. False when the access
// is out of bounds.
bool general_access(const Ins& ins, Slot* fp, InstanceData& inst) {
  bool wide = ins.x & memory_access_64;
  uint16_t op = ins.x & ~memory_access_64;
  bool is_store = false;
  uint32_t bytes = 0;
  switch (op) {
#define WASM_ACCESS_SIZE(name, code, text, vt, n, store) \
  case op_##name: bytes = n; is_store = store; break;
    WASM_MEMORY_OPS(WASM_ACCESS_SIZE)
#undef WASM_ACCESS_SIZE
    default: return false;
  }
  const MemoryInst& m = *inst.memories[is_store ? ins.c : ins.b];
  uint64_t addr = wide ? fp[ins.a].u64 : fp[ins.a].u32;
  if (!in_bounds(addr, ins.imm, m.size) || !in_bounds(addr + ins.imm, bytes, m.size)) return false;
  uint8_t* p = m.data + addr + ins.imm;
  Slot& v = is_store ? fp[ins.b] : fp[ins.c];
  switch (op) {
    case op_I32Load: v.u64 = load<uint32_t>(p); break;
    case op_I64Load: v.u64 = load<uint64_t>(p); break;
    case op_F32Load: v.u64 = load<uint32_t>(p); break;
    case op_F64Load: v.u64 = load<uint64_t>(p); break;
    case op_I32Load8S: v.u64 = static_cast<uint32_t>(int32_t{load<int8_t>(p)}); break;
    case op_I32Load8U: v.u64 = load<uint8_t>(p); break;
    case op_I32Load16S: v.u64 = static_cast<uint32_t>(int32_t{load<int16_t>(p)}); break;
    case op_I32Load16U: v.u64 = load<uint16_t>(p); break;
    case op_I64Load8S: v.i64 = load<int8_t>(p); break;
    case op_I64Load8U: v.u64 = load<uint8_t>(p); break;
    case op_I64Load16S: v.i64 = load<int16_t>(p); break;
    case op_I64Load16U: v.u64 = load<uint16_t>(p); break;
    case op_I64Load32S: v.i64 = load<int32_t>(p); break;
    case op_I64Load32U: v.u64 = load<uint32_t>(p); break;
    case op_I32Store: case op_F32Store: case op_I64Store32: store<uint32_t>(p, static_cast<uint32_t>(v.u64)); break;
    case op_I64Store: case op_F64Store: store<uint64_t>(p, v.u64); break;
    case op_I32Store8: case op_I64Store8: store<uint8_t>(p, static_cast<uint8_t>(v.u64)); break;
    case op_I32Store16: case op_I64Store16: store<uint16_t>(p, static_cast<uint16_t>(v.u64)); break;
    default: return false;
  }
  return true;
}

// The compiler's own 16-byte vectors, for the vector instructions the
// loop runs inline; a v128 spans two slots, so reads and writes go
// through memcpy (its slots are 8-byte aligned only).
typedef uint8_t VecU8 __attribute__((vector_size(16)));
typedef uint16_t VecU16 __attribute__((vector_size(16)));
typedef uint32_t VecU32 __attribute__((vector_size(16)));
typedef int32_t VecI32 __attribute__((vector_size(16)));
typedef uint64_t VecU64 __attribute__((vector_size(16)));
typedef float VecF32 __attribute__((vector_size(16)));
typedef double VecF64 __attribute__((vector_size(16)));

template <class T>
inline T vec(const Slot* s) {
  T v;
  std::memcpy(&v, s, 16);
  return v;
}
template <class T>
inline void put_vec(Slot* s, T v) {
  std::memcpy(s, &v, 16);
}

// Float vector sums and products: where both lanes are NaNs the first
// operand's (quieted) is the answer, in every handler alike. The compiler
// takes these operations for commuting and would pick the order per
// handler, so on x86 the instruction is written out with the first operand
// as its destination, as the processor's rule needs.
#if defined(__SSE2__)
inline VecF32 vec_add(VecF32 a, VecF32 b) { asm("addps %1, %0" : "+x"(a) : "x"(b)); return a; }
inline VecF32 vec_mul(VecF32 a, VecF32 b) { asm("mulps %1, %0" : "+x"(a) : "x"(b)); return a; }
inline VecF64 vec_add(VecF64 a, VecF64 b) { asm("addpd %1, %0" : "+x"(a) : "x"(b)); return a; }
inline VecF64 vec_mul(VecF64 a, VecF64 b) { asm("mulpd %1, %0" : "+x"(a) : "x"(b)); return a; }
#else
template <class F>
inline F vec_add(F a, F b) { return a + b; }
template <class F>
inline F vec_mul(F a, F b) { return a * b; }
#endif

// Lane-wise min or max as the instructions define them: a NaN in either
// lane gives a NaN, and -0 is below +0.
template <class F, class U, bool is_min>
inline F vec_min_max(F x, F y) {
  const U xb = reinterpret_cast<U>(x), yb = reinterpret_cast<U>(y);
  const U x_less = reinterpret_cast<U>(x < y), y_less = reinterpret_cast<U>(y < x);
  const U equal = reinterpret_cast<U>(x == y);
  const U unordered = ~(x_less | y_less | equal);
  const U take_x = is_min ? x_less : y_less, take_y = is_min ? y_less : x_less;
  const U both = is_min ? (xb | yb) : (xb & yb);
  const U nan = reinterpret_cast<U>(vec_add(x, y));
  return reinterpret_cast<F>((take_x & xb) | (take_y & yb) | (equal & both) | (unordered & nan));
}

#if defined(__SSE2__)
// The same with the processor's own min and max, which answer their second
// operand when the lanes are equal or unordered: taken both ways round they
// agree on every ordered lane but equal ones, where the or (min) or and
// (max) of the two gives -0 or +0 as required; unordered lanes take the
// sum, a NaN, exactly as above.
template <bool is_min>
inline VecF32 vec_min_max_f32(VecF32 x, VecF32 y) {
  const __m128 a = reinterpret_cast<__m128>(x), b = reinterpret_cast<__m128>(y);
  const __m128 r = is_min ? _mm_or_ps(_mm_min_ps(a, b), _mm_min_ps(b, a)) : _mm_and_ps(_mm_max_ps(a, b), _mm_max_ps(b, a));
  const __m128 unordered = _mm_cmpunord_ps(a, b);
  const __m128 nan = reinterpret_cast<__m128>(vec_add(x, y));
  return reinterpret_cast<VecF32>(_mm_or_ps(_mm_andnot_ps(unordered, r), _mm_and_ps(unordered, nan)));
}
template <bool is_min>
inline VecF64 vec_min_max_f64(VecF64 x, VecF64 y) {
  const __m128d a = reinterpret_cast<__m128d>(x), b = reinterpret_cast<__m128d>(y);
  const __m128d r = is_min ? _mm_or_pd(_mm_min_pd(a, b), _mm_min_pd(b, a)) : _mm_and_pd(_mm_max_pd(a, b), _mm_max_pd(b, a));
  const __m128d unordered = _mm_cmpunord_pd(a, b);
  const __m128d nan = reinterpret_cast<__m128d>(vec_add(x, y));
  return reinterpret_cast<VecF64>(_mm_or_pd(_mm_andnot_pd(unordered, r), _mm_and_pd(unordered, nan)));
}
#else
template <bool is_min>
inline VecF32 vec_min_max_f32(VecF32 x, VecF32 y) { return vec_min_max<VecF32, VecU32, is_min>(x, y); }
template <bool is_min>
inline VecF64 vec_min_max_f64(VecF64 x, VecF64 y) { return vec_min_max<VecF64, VecU64, is_min>(x, y); }
#endif

// The high half of an instruction's imm, read on its own: taken from the
// whole, the compiler loads it once and splits it with three more steps.
inline uint32_t imm_high(const Ins* pc) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&pc->imm) + 4, 4);
    return v;
  } else {
    return static_cast<uint32_t>(pc->imm >> 32);
  }
}

// The ten i32 comparisons, for the handler families that have one handler
// per comparison: the compare-and-jump's name, the comparison's, the type
// the operands are compared as, its slot field, and the operator.
#define I32_COMPARISONS(X)                                                            \
  X(JumpEq, I32Eq, uint32_t, u32, ==) X(JumpNe, I32Ne, uint32_t, u32, !=)             \
  X(JumpLtS, I32LtS, int32_t, i32, <) X(JumpLtU, I32LtU, uint32_t, u32, <)            \
  X(JumpGtS, I32GtS, int32_t, i32, >) X(JumpGtU, I32GtU, uint32_t, u32, >)            \
  X(JumpLeS, I32LeS, int32_t, i32, <=) X(JumpLeU, I32LeU, uint32_t, u32, <=)          \
  X(JumpGeS, I32GeS, int32_t, i32, >=) X(JumpGeU, I32GeU, uint32_t, u32, >=)

// The 16 bytes of the constant the vector instruction at `pc` carries in
// the record after it.
inline const uint8_t* vector_data(const Ins* pc) {
  return reinterpret_cast<const uint8_t*>(pc + 1) + offsetof(Ins, b);
}

V128 get_v(const Slot* s) {
  V128 v;
  std::memcpy(v.bytes, s, 16);
  return v;
}
void put_v(Slot* s, const V128& v) { std::memcpy(s, v.bytes, 16); }

}  // namespace

uint64_t ref_bits(const Value& v) {
  if (v.type == ValType::funcref) return reinterpret_cast<uint64_t>(v.ref.func);
  return v.ref.host;
}

Value to_value(ValType t, const Slot* s) {
  Value v = Value::zero(t);
  switch (t) {
    case ValType::i32: v.i32 = s->i32; break;
    case ValType::i64: v.i64 = s->i64; break;
    case ValType::f32: v.f32 = s->f32; break;
    case ValType::f64: v.f64 = s->f64; break;
    case ValType::v128: std::memcpy(v.v128.data(), s, 16); break;
    case ValType::funcref: v.ref.func = reinterpret_cast<void*>(s->u64); break;
    case ValType::externref: v.ref.host = s->u64; break;
    default: break;  // an exception reference does not leave the guest
  }
  return v;
}

void from_value(const Value& v, Slot* s) {
  switch (v.type) {
    case ValType::i32: s->u64 = static_cast<uint32_t>(v.i32); break;
    case ValType::i64: s->i64 = v.i64; break;
    case ValType::f32: s->u64 = 0; s->f32 = v.f32; break;
    case ValType::f64: s->f64 = v.f64; break;
    case ValType::v128: std::memcpy(s, v.v128.data(), 16); break;
    case ValType::funcref:
    case ValType::externref: s->u64 = ref_bits(v); break;
    default: s->u64 = 0; break;  // an exception reference from outside is null
  }
}

namespace {

uint32_t slots_of(const std::vector<ValType>& types) {
  uint32_t n = 0;
  for (ValType t : types) n += t == ValType::v128 ? 2 : 1;
  return n;
}

std::optional<Trap> call_host(StoreData& st, FuncInst* f, Slot* args, size_t stack_top, InstanceData* caller_instance) {
  std::vector<Value> in, out;
  uint32_t s = 0;
  for (ValType t : f->type.params) {
    in.push_back(to_value(t, args + s));
    s += t == ValType::v128 ? 2 : 1;
  }
  for (ValType t : f->type.results) out.push_back(Value::zero(t));
  size_t saved = st.stack_used;
  st.stack_used = stack_top;
  Caller caller(st.store, caller_instance);
  std::optional<Trap> trap = f->host(caller, in, out);
  st.stack_used = saved;
  if (trap) return trap;
  s = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    Value v = out[i];
    v.type = f->type.results[i];
    from_value(v, args + s);
    s += v.type == ValType::v128 ? 2 : 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Trap> call_host_function(StoreData& st, FuncInst* f, Slot* args, size_t stack_top,
                                       InstanceData* caller_instance) {
  return call_host(st, f, args, stack_top, caller_instance);
}

std::optional<uint64_t> grow_memory(StoreData& st, MemoryInst& mem, uint64_t delta) {
  uint64_t old = mem.pages();
  uint64_t max = mem.type.limits.max.value_or(mem.type.index64 ? uint64_t{1} << 48 : 65536);
  if (delta > max || old + delta > max) return std::nullopt;
  if (delta == 0) return old;
  uint64_t bytes = (old + delta) * 65536;
  if (bytes > max_memory_bytes) return std::nullopt;
  std::optional<uint64_t> max_bytes;
  if (mem.type.limits.max) max_bytes = saturating_page_bytes(*mem.type.limits.max);
  if (st.limiter && !st.limiter->memory_growing(mem.size, bytes, max_bytes))
    return std::nullopt;
  if (!mem.resize(bytes)) return std::nullopt;
  return old;
}

std::optional<uint64_t> grow_table(StoreData& st, TableInst& t, uint64_t delta, uint64_t init) {
  uint64_t old = t.elems.size();
  uint64_t max = t.type.limits.max.value_or(UINT32_MAX);
  if (delta > max || old + delta > max) return std::nullopt;
  if (st.limiter && !st.limiter->table_growing(old, old + delta, t.type.limits.max)) return std::nullopt;
  if (old + delta > (1u << 26)) return std::nullopt;  // a practical bound on host memory
  t.elems.resize(old + delta, init);
  return old;
}

#define A fp[pc->a]
#define B fp[pc->b]
#define C fp[pc->c]

// The address a vector access reaches, in `ea`; false when `bytes` there
// pass `msize`. The general form (any memory, maybe 64-bit) checks without
// overflow; the first memory's 32-bit address plus offset cannot overflow.
template <bool General>
static inline bool simd_address(const Ins* pc, const Slot* fp, uint64_t msize, uint64_t bytes, uint64_t& ea) {
  uint64_t offset = static_cast<uint32_t>(pc->imm);
  if constexpr (General) {
    uint64_t addr = pc->imm & simd_memory_64 ? A.u64 : A.u32;
    if (addr > msize || offset + bytes > msize - addr) return false;
    ea = addr + offset;
  } else {
    ea = uint64_t{A.u32} + offset;
    if (ea + bytes > msize) return false;
  }
  return true;
}

// One SIMD instruction through its kernel; false when a memory access is
// out of bounds. Memory forms access `msize` bytes at `mem`.
template <bool General>
static bool simd_step(const Ins* pc, Slot* fp, const Code* code, uint8_t* mem, uint64_t msize, bool canon) {
  // Operands are read from a and b (c too for three-operand forms, whose
  // result goes to a); every other result goes to c.
  // Built on first use, after the kernels' own tables.
  static const SimdKernels plain(false), canonical(true);
  const SimdEntry& e = (canon ? canonical : plain).e[pc->x];
  const SimdKernel& k = e.kernel;
  switch (k.kind) {
    case SimdKernelKind::Const: {
      V128 v;
      std::memcpy(v.bytes, code->v128_consts[pc->imm].data(), 16);
      put_v(&C, v);
      break;
    }
    case SimdKernelKind::Load: {
      uint64_t ea;
      if (!simd_address<General>(pc, fp, msize, e.access_bytes, ea)) return false;
      put_v(&C, k.load(mem + ea));
      break;
    }
    case SimdKernelKind::LoadLane: {
      uint64_t ea;
      if (!simd_address<General>(pc, fp, msize, e.access_bytes, ea)) return false;
      put_v(&C, k.load_lane(mem + ea, get_v(&B), static_cast<unsigned>(pc->imm >> 32)));
      break;
    }
    case SimdKernelKind::Store: {
      uint64_t ea;
      if (!simd_address<General>(pc, fp, msize, e.access_bytes, ea)) return false;
      k.store(mem + ea, get_v(&B));
      break;
    }
    case SimdKernelKind::StoreLane: {
      uint64_t ea;
      if (!simd_address<General>(pc, fp, msize, e.access_bytes, ea)) return false;
      k.store_lane(mem + ea, get_v(&B), static_cast<unsigned>(pc->imm >> 32));
      break;
    }
    case SimdKernelKind::Shuffle: {
      V128 lanes;
      std::memcpy(lanes.bytes, code->v128_consts[pc->imm].data(), 16);
      put_v(&C, k.shuffle(get_v(&A), get_v(&B), lanes));
      break;
    }
    case SimdKernelKind::Unary: put_v(&C, k.unary(get_v(&A))); break;
    case SimdKernelKind::Binary: put_v(&C, k.binary(get_v(&A), get_v(&B))); break;
    case SimdKernelKind::Ternary: put_v(&A, k.ternary(get_v(&A), get_v(&B), get_v(&C))); break;
    case SimdKernelKind::Shift: put_v(&C, k.shift(get_v(&A), B.u32)); break;
    case SimdKernelKind::Test: C.u64 = k.test(get_v(&A)); break;
    case SimdKernelKind::Splat: put_v(&C, k.splat(e.wide_scalar ? A.u64 : A.u32)); break;
    case SimdKernelKind::ExtractLane: C.u64 = k.extract_lane(get_v(&A), static_cast<unsigned>(pc->imm)); break;
    case SimdKernelKind::ReplaceLane:
      put_v(&C, k.replace_lane(get_v(&A), e.wide_scalar ? B.u64 : B.u32, static_cast<unsigned>(pc->imm)));
      break;
  }
  return true;
}

namespace {

// The dispatch loop. Asked for `handlers_out`, it hands out its handler
// table instead of running anything: only this function can name its
// labels.
// `passed`: where an exception no handler of this run takes goes, for a
// run that compiled code called (null for the host's calls, where it ends
// the call as a trap); `counted_from`: for such a run, the first call
// record the stack budget counts (that of the host's call further out).
std::optional<Trap> run(StoreData* store_data, FuncInst* entry, Slot* args, const void* const** handlers_out,
                        Exception** passed = nullptr, size_t counted_from = SIZE_MAX) {
  // Unsized, so a handler missing from the list (or one too many) fails
  // the check below instead of leaving a null jump target.
  static const void* const labels[] = {
#define WASM_LABEL(name, ...) &&L_op_##name,
#define WASM_LABEL1(name) &&L_op_##name,
      WASM_NUMERIC_OPS(WASM_LABEL) WASM_MEMORY_OPS(WASM_LABEL) WASM_INTERNAL_OPS(WASM_LABEL1)
      WASM_IMM_OPS(WASM_LABEL)
#define WASM_CMP_LABEL(name, ...) &&L_op_##name, &&L_op_##name##I,
      WASM_CMP_JUMP_OPS(WASM_CMP_LABEL)
#undef WASM_CMP_LABEL
      WASM_SIMD_DIRECT_OPS(WASM_LABEL1)
#define WASM_FUSED_ACCESS_LABEL(name, ...) &&L_op_##name##AddI,
      WASM_MEMORY_OPS(WASM_FUSED_ACCESS_LABEL)
#undef WASM_FUSED_ACCESS_LABEL
#define WASM_SCALED_ACCESS_LABEL(name, ...) &&L_op_##name##Scaled,
      WASM_MEMORY_OPS(WASM_SCALED_ACCESS_LABEL)
#undef WASM_SCALED_ACCESS_LABEL
#define WASM_ABS_ACCESS_LABEL(name, ...) &&L_op_##name##Abs,
      WASM_MEMORY_OPS(WASM_ABS_ACCESS_LABEL)
#undef WASM_ABS_ACCESS_LABEL
#define WASM_CMP_ADD_LABEL(name, ...) &&L_op_##name##Add, &&L_op_##name##IAdd,
      WASM_CMP_JUMP_OPS(WASM_CMP_ADD_LABEL)
#undef WASM_CMP_ADD_LABEL
      &&L_op_I32AddIJumpIf, &&L_op_I32AddIJumpUnless,
      WASM_SHIFTED_OPS(WASM_LABEL)
#define WASM_SELECT_CMP_LABEL(name, cmp, neg) &&L_op_Select##cmp, &&L_op_Select##cmp##I,
      WASM_CMP_JUMP_OPS(WASM_SELECT_CMP_LABEL)
#undef WASM_SELECT_CMP_LABEL
      &&L_op_I32ShlOrI, &&L_op_I32ShlAddI,
      // Stores in pairs.
      &&L_op_I32StorePair,
      // An i32 product by a constant added to at once.
      &&L_op_I32MulIAdd,
#undef WASM_LABEL
#undef WASM_LABEL1
  };
  static_assert(std::size(labels) == op_count, "one handler per instruction, in the order of the Op enum");
  if (handlers_out) {
    *handlers_out = labels;
    return std::nullopt;
  }
  StoreData& st = *store_data;
  if (entry->host) return call_host(st, entry, args, st.stack_used + slots_of(entry->type.params) + slots_of(entry->type.results), nullptr);

  const Config& cfg = st.engine->config();
  Exception* exception = nullptr;
  const bool canon = cfg.canonicalize_nans;
  const std::atomic<uint64_t>& epoch = st.engine->epoch_counter();
  const uint64_t budget_slots = cfg.stack_bytes / sizeof(Slot);
  if (st.stack.size() < budget_slots + 64) st.stack.resize(budget_slots + 64);
  Slot* const stack_base = st.stack.data();
  Slot* const stack_limit = stack_base + budget_slots;
  const size_t frame_base = st.frames.size();
  // The records the budget counts: this run's, and for a call compiled
  // code made those of the run further out as well, as if one run made
  // them all.
  const size_t budget_base = std::min(counted_from, frame_base);

  // Arguments go to the first free slots.
  Slot* fp = stack_base + st.stack_used;
  // The code knows its slot counts: no walk over the type's lists on every
  // entry (a host re-enters a guest once per string it lowers).
  const uint32_t arg_slots = entry->param_slots;
  const uint32_t res_slots = entry->code->result_slots;
  if (fp + std::max(arg_slots, res_slots) > stack_limit) return Trap::make(TrapCode::stack_overflow);
  // A call from machine code hands its arguments where they already lie.
  if (args != fp) {
    if (args + arg_slots <= fp || fp + arg_slots <= args) {
      for (uint32_t i = 0; i < arg_slots; ++i) fp[i] = args[i];  // a few slots, without a library call
    } else {
      std::memmove(fp, args, arg_slots * sizeof(Slot));
    }
  }

  FuncInst* fn = entry;
  // The running instance, read by every call, stays in a register as the
  // memory's base does (see DISPATCH).
#if defined(__x86_64__)
  register InstanceData* inst asm("r13") = fn->instance;
#else
  InstanceData* inst = fn->instance;
#endif
  MemoryInst* mem0 = nullptr;
  // The memory's base stays in one register for the whole loop (see
  // DISPATCH). Left to choose, the allocator keeps it on the stack and
  // reloads it in every access, or shuffles it between registers at every
  // dispatch (both measured).
#if defined(__x86_64__)
  register uint8_t* mem asm("r15") = nullptr;
#else
  uint8_t* mem = nullptr;
#endif
  // Its size, tested by every access, stays in a register too: kept on
  // the stack it costs each bounds check a load.
#if defined(__x86_64__)
  register uint64_t msize asm("r14") = 0;
#else
  uint64_t msize = 0;
#endif
  // Macros rather than lambdas keep the loop's state in registers.
#define refresh()                                                  \
  do {                                                             \
    mem0 = inst->memories.empty() ? nullptr : inst->memories[0];   \
    mem = mem0 ? mem0->data : nullptr;                             \
    msize = mem0 ? mem0->size : 0;                                 \
  } while (0)
  refresh();
  const Ins* pc = nullptr;
  FuncInst* callee = nullptr;
  Slot* result_at = nullptr;  // where the call being made wants a result of one slot
  TrapCode trap_code = TrapCode::unreachable;
  std::optional<Trap> host_trap;

  // Frame bytes: the running function's slots (and two more) plus one
  // call record for it and each function under it must fit the stack
  // budget. The records this run pushed take the bytes from the record of
  // the entry up to the top, so with the top added to the frame's end the
  // check is one comparison against a bound fixed while the records stay
  // where they are. The entry's own record is the one that ends the loop:
  // returning to it leaves.
  //
  // Each record past the entry's passed that check, so the budget bounds
  // how many this run pushes: all fit the room reserved for the store
  // (call_records_room, reserved once, so records never move while any
  // run is on the stack), and a push in the loop needs no test for
  // growth. The loop keeps the top in a local and hands it to the store
  // (SAVE_FRAMES) before anything that may enter the guest again or read
  // the records, taking it back after (LOAD_FRAMES: compiled code that
  // trapped leaves the top of its backtrace's records there).
  st.frames.reserve(call_records_room(cfg.stack_bytes));
#if defined(__x86_64__)
  register CallFrame* top asm("r12") = st.frames.top();
#else
  CallFrame* top = st.frames.top();
#endif
  uintptr_t frame_end = 0;
#define SAVE_FRAMES() st.frames.set_top(top)
#define LOAD_FRAMES()                                                                  \
  do {                                                                                 \
    top = st.frames.top();                                                             \
    frame_end = reinterpret_cast<uintptr_t>(stack_base) + cfg.stack_bytes +            \
                reinterpret_cast<uintptr_t>(st.frames.data() + budget_base);           \
  } while (0)
  LOAD_FRAMES();
  Ins leave{};
#define FRAME_FITS(f)                                                                           \
  (reinterpret_cast<uintptr_t>(fp) + (uintptr_t{(f)->max_slots} + 2) * sizeof(Slot) +          \
       reinterpret_cast<uintptr_t>(top) <=                                                      \
   frame_end)
#define PUSH_FRAME(ret, result) (*top++ = CallFrame{(ret), fp, fn, (result)})
#define POP_FRAME() (--top)
  // Locals past the parameters start at zero. The empty asm keeps the
  // loop a loop: as a call to memset it costs more than the few locals
  // most functions have.
#define ENTER(f)                                                                 \
  do {                                                                         \
    for (Slot *p = fp + (f)->param_slots, *e = fp + (f)->local_slots; p < e; ++p) { \
      p->u64 = 0;                                                              \
      asm("" : "+r"(p));                                                       \
    }                                                                          \
    pc = (f)->entry;                                                           \
  } while (0)

#define TRAP(c)          \
  do {                   \
    trap_code = TrapCode::c; \
    goto trapped;        \
  } while (0)
#define MEM_AT(addr, n)                                          \
  uint64_t ea = uint64_t{(addr).u32} + pc->imm;                  \
  if (ea + (n) > msize) TRAP(memory_out_of_bounds);
#define CANON32(x) (canon && std::isnan(x) ? canon_nan<float>() : (x))
#define CANON64(x) (canon && std::isnan(x) ? canon_nan<double>() : (x))

  leave.handler = &&leave_loop;
  PUSH_FRAME(&leave, fp);
  if (!FRAME_FITS(fn)) {
    // A guest's call names its callee, as a call within one run does.
    if (passed) {
      trap_code = TrapCode::stack_overflow;
      goto trapped;
    }
    POP_FRAME();
    SAVE_FRAMES();
    return Trap::make(TrapCode::stack_overflow);
  }
  ENTER(fn);
  // Kept by the exceptions' own record rather than in a local: one more
  // value live across the dispatch loop costs every instruction. A run
  // compiled code called is part of the host's call further out, whose
  // scope its exceptions belong to.
  if (!passed) open_exception_scope();

  // Every handler ends in its own indirect jump to the next one, through
  // the handler address the instruction carries, which the branch
  // predictor can learn per handler. The empty asm asks for the memory's
  // base and size, the records' top and the instance in their registers
  // at every dispatch, so they stay there.
  // The fuzzing build shares one jump instead: with a jump per handler, its
  // sanitizers make compiling this function take many minutes, and what
  // the fuzzer checks is what the handlers do, not how they are reached.
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
#define DISPATCH() goto dispatch
#else
#define DISPATCH()                          \
  do {                                      \
    asm("" : "+r"(mem), "+r"(top), "+r"(inst), "+r"(msize)); \
    goto* pc->handler;                      \
  } while (0)
#endif
#define NEXT()  \
  do {          \
    ++pc;       \
    DISPATCH(); \
  } while (0)
#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
dispatch:
  asm("" : "+r"(mem), "+r"(top), "+r"(inst), "+r"(msize));
  goto* pc->handler;
#else
  DISPATCH();
#endif
  {

      L_op_Unreachable: TRAP(unreachable);
      L_op_Jump: pc += static_cast<int32_t>(pc->imm); DISPATCH();
      L_op_JumpIf:
        if (A.u32) { pc += static_cast<int32_t>(pc->imm); DISPATCH(); }
        NEXT();
      L_op_JumpUnless:
        if (!A.u32) { pc += static_cast<int32_t>(pc->imm); DISPATCH(); }
        NEXT();
      L_op_Branch:
        if (pc->b == 1) C = A;  // the common case, without a library call
        else std::memmove(&C, &A, pc->b * sizeof(Slot));
        pc += static_cast<int32_t>(pc->imm);
        DISPATCH();
      L_op_BranchTable: {
        uint32_t i = A.u32;
        pc += 1 + (i < pc->b ? i : pc->b);
        DISPATCH();
      }
      L_op_Return: {
        // One slot (the common case, without a library call) goes where the
        // call asked for it.
        if (pc->b == 1) *top[-1].result = A;
        else std::memmove(fp, &A, pc->b * sizeof(Slot));
      return_to_caller:
        const CallFrame& f = top[-1];
        pc = f.ret;
        fp = f.fp;
        fn = f.func;
        POP_FRAME();
        // The memory view is current for this instance: every growth in
        // the loop, every host call and every deadline's callback
        // refreshes it.
        if (fn->instance != inst) {
          inst = fn->instance;
          refresh();
        }
        DISPATCH();
      }
      // The entry function returned to the record pushed before it ran.
      leave_loop:
        SAVE_FRAMES();
        if (args != fp) {
          if (args + res_slots <= fp || fp + res_slots <= args) {
            for (uint32_t i = 0; i < res_slots; ++i) args[i] = fp[i];
          } else {
            std::memmove(args, fp, res_slots * sizeof(Slot));
          }
        }
        if (!passed) close_exception_scope();
        return std::nullopt;
      L_op_Call: {
        // The module's own function: a wasm function of this instance.
        FuncInst* const next = inst->funcs[pc->b];
        PUSH_FRAME(pc + 1, fp + pc->c);
        fn = next;
        fp += pc->a;
        if (!FRAME_FITS(next)) TRAP(stack_overflow);
        ENTER(next);
        DISPATCH();
      }
      L_op_CallImported:
        callee = inst->funcs[pc->b];
        result_at = fp + pc->c;
        goto call;
      L_op_CallIndirect: {
        TableInst* t = inst->tables[pc->imm >> 32];
        uint32_t i = fp[static_cast<uint32_t>(pc->imm)].u32;
        if (i >= t->elems.size()) TRAP(undefined_element);
        callee = reinterpret_cast<FuncInst*>(t->elems[i]);
        result_at = fp + pc->c;
        if (!callee) TRAP(uninitialized_element);
        if (callee->type_id != inst->module->type_ids[pc->b]) TRAP(indirect_call_type_mismatch);
        goto call;
      }
      call: {
        Slot* nfp = fp + pc->a;
        if (!callee->entry) [[unlikely]] {  // a host function
          size_t stack_top = static_cast<size_t>(nfp - stack_base) + slots_of(callee->type.params) + slots_of(callee->type.results);
          if (stack_top > budget_slots) TRAP(stack_overflow);
          PUSH_FRAME(pc + 1, nullptr);
          SAVE_FRAMES();
          host_trap = call_host(st, callee, nfp, stack_top, inst);
          LOAD_FRAMES();
          POP_FRAME();
          if (host_trap) goto trapped;
          if (result_at != nfp) *result_at = *nfp;  // one slot, asked for elsewhere
          refresh();
          NEXT();
        }
        PUSH_FRAME(pc + 1, result_at);
        fn = callee;
        fp = nfp;
        if (fn->instance != inst) {
          inst = fn->instance;
          refresh();
        }
        if (!FRAME_FITS(fn)) TRAP(stack_overflow);
        ENTER(fn);
        DISPATCH();
      }
      // A tail call: the callee takes over the caller's frame and its
      // return record, so a loop of tail calls runs in constant stack.
      L_op_ReturnCall:
      L_op_ReturnCallIndirect: {
        if (pc->op == op_ReturnCall) {
          callee = inst->funcs[pc->b];
        } else {
          TableInst* t = inst->tables[pc->c];
          uint32_t i = fp[pc->imm].u32;
          if (i >= t->elems.size()) TRAP(undefined_element);
          callee = reinterpret_cast<FuncInst*>(t->elems[i]);
          if (!callee) TRAP(uninitialized_element);
          if (callee->type_id != inst->module->type_ids[pc->b]) TRAP(indirect_call_type_mismatch);
        }
        Slot* args_at = fp + pc->a;
        if (callee->host) {
          uint32_t results = slots_of(callee->type.results);
          size_t stack_top = static_cast<size_t>(args_at - stack_base) + slots_of(callee->type.params) + results;
          if (stack_top > budget_slots) TRAP(stack_overflow);
          SAVE_FRAMES();
          host_trap = call_host(st, callee, args_at, stack_top, inst);
          LOAD_FRAMES();
          if (host_trap) goto trapped;
          std::memmove(fp, args_at, results * sizeof(Slot));
          if (results == 1) *top[-1].result = fp[0];
          refresh();  // the host may have grown the memory
          goto return_to_caller;
        }
        std::memmove(fp, args_at, callee->param_slots * sizeof(Slot));
        fn = callee;
        if (fn->instance != inst) {
          inst = fn->instance;
          refresh();
        }
        if (!FRAME_FITS(fn)) TRAP(stack_overflow);
        ENTER(fn);
        DISPATCH();
      }
      L_op_Copy: C = A; NEXT();
      L_op_Copy2: fp[pc->c] = fp[pc->a]; fp[pc->c + 1] = fp[pc->a + 1]; NEXT();
      L_op_CopyN: std::memmove(&C, &A, pc->b * sizeof(Slot)); NEXT();
      L_op_Const: C.u64 = pc->imm; NEXT();
      L_op_Select: {
        // Both values are read first so the choice is a conditional move,
        // not a branch on data.
        uint64_t a = A.u64, b = B.u64;
        C.u64 = fp[pc->imm].u32 ? a : b;
        NEXT();
      }
      // Both values and both operands are read first, so the choice is a
      // conditional move.
#define SELECT_CMP(cmp, T, rel)                                                                   \
  L_op_Select##cmp: {                                                                             \
    uint64_t a = A.u64, b = B.u64;                                                                \
    T x = static_cast<T>(fp[static_cast<uint32_t>(pc->imm)].u32), y = static_cast<T>(fp[pc->imm >> 32].u32); \
    C.u64 = x rel y ? a : b;                                                                      \
    NEXT();                                                                                       \
  }                                                                                               \
  L_op_Select##cmp##I: {                                                                          \
    uint64_t a = A.u64, b = B.u64;                                                                \
    T x = static_cast<T>(fp[static_cast<uint32_t>(pc->imm)].u32), y = static_cast<T>(pc->imm >> 32); \
    C.u64 = x rel y ? a : b;                                                                      \
    NEXT();                                                                                       \
  }
      SELECT_CMP(I32Eq, uint32_t, ==) SELECT_CMP(I32Ne, uint32_t, !=)
      SELECT_CMP(I32LtS, int32_t, <) SELECT_CMP(I32LtU, uint32_t, <)
      SELECT_CMP(I32GtS, int32_t, >) SELECT_CMP(I32GtU, uint32_t, >)
      SELECT_CMP(I32LeS, int32_t, <=) SELECT_CMP(I32LeU, uint32_t, <=)
      SELECT_CMP(I32GeS, int32_t, >=) SELECT_CMP(I32GeU, uint32_t, >=)
      L_op_Select2:
        if (!C.u32) { fp[pc->a] = fp[pc->b]; fp[pc->a + 1] = fp[pc->b + 1]; }
        NEXT();
      L_op_GlobalGet: C.u64 = inst->globals[pc->a]->lo; NEXT();
      L_op_GlobalSet: inst->globals[pc->a]->lo = B.u64; NEXT();
      L_op_GlobalGet2: { GlobalInst* g = inst->globals[pc->a]; fp[pc->c].u64 = g->lo; fp[pc->c + 1].u64 = g->hi; NEXT(); }
      L_op_GlobalSet2: { GlobalInst* g = inst->globals[pc->a]; g->lo = fp[pc->b].u64; g->hi = fp[pc->b + 1].u64; NEXT(); }
      L_op_TableGet: {
        TableInst* t = inst->tables[pc->b];
        if (A.u32 >= t->elems.size()) TRAP(table_out_of_bounds);
        C.u64 = t->elems[A.u32];
        NEXT();
      }
      L_op_TableSet: {
        TableInst* t = inst->tables[pc->b];
        if (A.u32 >= t->elems.size()) TRAP(table_out_of_bounds);
        t->elems[A.u32] = C.u64;
        NEXT();
      }
      L_op_TableSize: C.u64 = inst->tables[pc->b]->elems.size(); NEXT();
      L_op_TableGrow: {
        SAVE_FRAMES();  // the limiter is the embedder's code
        auto r = grow_table(st, *inst->tables[pc->b], fp[pc->a + 1].u32, A.u64);
        LOAD_FRAMES();
        C.u64 = r ? static_cast<uint32_t>(*r) : 0xFFFFFFFFu;
        NEXT();
      }
      L_op_TableFill: {
        TableInst* t = inst->tables[pc->b];
        uint64_t i = A.u32, n = fp[pc->a + 2].u32;
        if (i + n > t->elems.size()) TRAP(table_out_of_bounds);
        std::fill_n(t->elems.begin() + i, n, fp[pc->a + 1].u64);
        NEXT();
      }
      L_op_TableCopy: {
        TableInst* dt = inst->tables[pc->b];
        TableInst* stb = inst->tables[pc->c];
        uint64_t d = A.u32, s = fp[pc->a + 1].u32, n = fp[pc->a + 2].u32;
        if (s + n > stb->elems.size() || d + n > dt->elems.size()) TRAP(table_out_of_bounds);
        std::memmove(dt->elems.data() + d, stb->elems.data() + s, n * sizeof(uint64_t));
        NEXT();
      }
      L_op_TableInit: {
        TableInst* t = inst->tables[pc->c];
        const auto& seg = inst->elems[pc->b];
        uint64_t d = A.u32, s = fp[pc->a + 1].u32, n = fp[pc->a + 2].u32;
        if (s + n > seg.size() || d + n > t->elems.size()) TRAP(table_out_of_bounds);
        std::copy_n(seg.begin() + s, n, t->elems.begin() + d);
        NEXT();
      }
      L_op_ElemDrop: inst->elems[pc->a].clear(); NEXT();
      // Bulk and size instructions name their memory (b, or b and c for
      // a copy); `x` says which of their operands are 64-bit addresses.
      L_op_MemorySize: C.u64 = (pc->b ? inst->memories[pc->b]->size : msize) / 65536; NEXT();
      L_op_MemoryGrow: {
        SAVE_FRAMES();  // the limiter is the embedder's code
        auto r = grow_memory(st, *inst->memories[pc->b], pc->x ? A.u64 : A.u32);
        LOAD_FRAMES();
        C.u64 = r ? *r : pc->x ? ~uint64_t{0} : 0xFFFFFFFFu;
        refresh();
        NEXT();
      }
      L_op_MemoryFill: {
        MemoryInst* m = inst->memories[pc->b];
        uint64_t d = pc->x ? A.u64 : A.u32, n = pc->x ? fp[pc->a + 2].u64 : fp[pc->a + 2].u32;
        if (!in_bounds(d, n, m->size)) TRAP(memory_out_of_bounds);
        std::memset(m->data + d, static_cast<uint8_t>(fp[pc->a + 1].u32), n);
        NEXT();
      }
      L_op_MemoryCopy: {
        MemoryInst* dm = inst->memories[pc->b];
        MemoryInst* sm = inst->memories[pc->c];
        bool d64 = pc->x & 1, s64 = pc->x & 2;
        uint64_t d = d64 ? A.u64 : A.u32, s = s64 ? fp[pc->a + 1].u64 : fp[pc->a + 1].u32;
        uint64_t n = d64 && s64 ? fp[pc->a + 2].u64 : fp[pc->a + 2].u32;
        if (!in_bounds(s, n, sm->size) || !in_bounds(d, n, dm->size)) TRAP(memory_out_of_bounds);
        std::memmove(dm->data + d, sm->data + s, n);
        NEXT();
      }
      L_op_MemoryInit: {
        MemoryInst* m = inst->memories[pc->c];
        const DataSegment& seg = inst->module->datas[pc->b];
        uint64_t size = inst->data_dropped[pc->b] ? 0 : seg.size;
        uint64_t d = pc->x ? A.u64 : A.u32, s = fp[pc->a + 1].u32, n = fp[pc->a + 2].u32;
        if (s + n > size || !in_bounds(d, n, m->size)) TRAP(memory_out_of_bounds);
        if (n) std::memcpy(m->data + d, seg.bytes + s, n);
        NEXT();
      }
      L_op_MemoryAccess:
        if (!general_access(*pc, fp, *inst)) TRAP(memory_out_of_bounds);
        NEXT();
      L_op_DataDrop: inst->data_dropped[pc->a] = true; NEXT();
      L_op_RefIsNull: C.u64 = A.u64 == 0; NEXT();
      L_op_RefFunc: C.u64 = reinterpret_cast<uint64_t>(inst->funcs[pc->a]); NEXT();
      L_op_Fuel:
        if (st.fuel < pc->imm) TRAP(out_of_fuel);
        st.fuel -= pc->imm;
        NEXT();
      L_op_Epoch:
        if (epoch.load(std::memory_order_relaxed) >= st.deadline) {
          if (!st.on_deadline) TRAP(interrupt);
          SAVE_FRAMES();
          // Guest code the callback runs starts past this frame.
          const size_t used = st.stack_used;
          st.stack_used = static_cast<size_t>(fp - stack_base) + fn->code->max_slots;
          EpochAction act = st.on_deadline(*st.store);
          st.stack_used = used;
          LOAD_FRAMES();
          refresh();  // the callback may have grown the memory
          if (act.kind == EpochAction::Kind::interrupt) TRAP(interrupt);
          if (act.kind == EpochAction::Kind::fail) {
            host_trap = Trap::host_error(std::move(act.error));
            goto trapped;
          }
          set_deadline(st, epoch.load(std::memory_order_relaxed) + act.delta);
        }
        NEXT();

      // A tiered engine's count of the function's calls and loop
      // back-edges (imm: the threshold). Past it the function is compiled
      // in the background; once its code is there, the function's next
      // call enters it, and at the entry this very call does.
      L_op_TierUp: {
        TierSlot& slot = inst->tier_slots[pc->b];
        // Counted without a lock: a count another thread's run overwrote
        // only delays the compile.
        const uint32_t n = slot.count.load(std::memory_order_relaxed) + 1;
        slot.count.store(n, std::memory_order_relaxed);
        if (n >= pc->imm) [[unlikely]] {
          const Ins* stub = slot.ready.load(std::memory_order_acquire);
          if (!stub) {
            if (n == pc->imm) request_tier_up(st, inst->module, pc->b);
          } else if (stub != stays_interpreted()) {
            set_entry(*fn, stub);
            if (pc->a) {
              pc = stub;
              DISPATCH();
            }
          }
        }
        NEXT();
      }

        // ---- memory
// Each access also has the form that adds a constant to the address
// first (op_<name>AddI), keeping the sum where the addition put it.
#define FUSED_AT(n, keep) FUSED_SUM_AT(n, keep, A.u32)
#define SCALED_AT(n, keep) FUSED_SUM_AT(n, keep, A.u32 << pc->x)
#define FUSED_SUM_AT(n, keep, base)                                           \
  uint32_t sum = (base) + imm_high(pc);                                       \
  keep.u64 = sum;                                                             \
  uint64_t ea = uint64_t{sum} + static_cast<uint32_t>(pc->imm);               \
  if (ea + (n) > msize) TRAP(memory_out_of_bounds);
#define LOADOP(name, T, conv)               \
  L_op_##name: {                         \
    MEM_AT(A, sizeof(T));                   \
    conv(load<T>(mem + ea));                \
    NEXT();                                  \
  }                                         \
  L_op_##name##AddI: {                      \
    FUSED_AT(sizeof(T), B)                  \
    conv(load<T>(mem + ea));                \
    NEXT();                                  \
  }                                         \
  L_op_##name##Scaled: {                    \
    SCALED_AT(sizeof(T), B)                 \
    conv(load<T>(mem + ea));                \
    NEXT();                                  \
  }                                         \
  L_op_##name##Abs: {                       \
    uint64_t ea = pc->imm;                  \
    if (ea + sizeof(T) > msize) TRAP(memory_out_of_bounds); \
    conv(load<T>(mem + ea));                \
    NEXT();                                  \
  }
#define TO_U32(v) C.u64 = static_cast<uint32_t>(v)
#define TO_U64(v) C.u64 = static_cast<uint64_t>(v)
#define TO_F32(v) (C.u64 = 0, C.f32 = (v))
#define TO_F64(v) C.f64 = (v)
        LOADOP(I32Load, uint32_t, TO_U32)
        LOADOP(I64Load, uint64_t, TO_U64)
        LOADOP(F32Load, float, TO_F32)
        LOADOP(F64Load, double, TO_F64)
        LOADOP(I32Load8S, int8_t, TO_U32)
        LOADOP(I32Load8U, uint8_t, TO_U32)
        LOADOP(I32Load16S, int16_t, TO_U32)
        LOADOP(I32Load16U, uint16_t, TO_U32)
        LOADOP(I64Load8S, int8_t, TO_U64)
        LOADOP(I64Load8U, uint8_t, TO_U64)
        LOADOP(I64Load16S, int16_t, TO_U64)
        LOADOP(I64Load16U, uint16_t, TO_U64)
        LOADOP(I64Load32S, int32_t, TO_U64)
        LOADOP(I64Load32U, uint32_t, TO_U64)
#define STOREOP(name, T, field)             \
  L_op_##name: {                         \
    MEM_AT(A, sizeof(T));                   \
    store<T>(mem + ea, static_cast<T>(B.field)); \
    NEXT();                                  \
  }                                         \
  L_op_##name##AddI: {                      \
    FUSED_AT(sizeof(T), C)                  \
    store<T>(mem + ea, static_cast<T>(B.field)); \
    NEXT();                                  \
  }                                         \
  L_op_##name##Scaled: {                    \
    SCALED_AT(sizeof(T), C)                 \
    store<T>(mem + ea, static_cast<T>(B.field)); \
    NEXT();                                  \
  }                                         \
  L_op_##name##Abs: {                       \
    uint64_t ea = pc->imm;                  \
    if (ea + sizeof(T) > msize) TRAP(memory_out_of_bounds); \
    store<T>(mem + ea, static_cast<T>(B.field)); \
    NEXT();                                  \
  }
        STOREOP(I32Store, uint32_t, u32)
        STOREOP(I64Store, uint64_t, u64)
        STOREOP(F32Store, float, f32)
        STOREOP(F64Store, double, f64)
        STOREOP(I32Store8, uint8_t, u32)
        STOREOP(I32Store16, uint16_t, u32)
        STOREOP(I64Store8, uint8_t, u64)
        STOREOP(I64Store16, uint16_t, u64)
        STOREOP(I64Store32, uint32_t, u64)

      // Two i32 stores in a row, each as op_I32Store; the second traps with
      // its own pc, after the first is written.
      L_op_I32StorePair: {
        {
          MEM_AT(A, 4)
          store<uint32_t>(mem + ea, B.u32);
        }
        ++pc;
        MEM_AT(A, 4)
        store<uint32_t>(mem + ea, B.u32);
        NEXT();
      }

        // ---- numeric
#define BIN32(name, expr) L_op_##name: { uint32_t a = A.u32, b = B.u32; C.u64 = static_cast<uint32_t>(expr); NEXT(); }
#define BIN32S(name, expr) L_op_##name: { int32_t a = A.i32, b = B.i32; C.u64 = static_cast<uint32_t>(expr); NEXT(); }
#define BIN64(name, expr) L_op_##name: { uint64_t a = A.u64, b = B.u64; C.u64 = static_cast<uint64_t>(expr); NEXT(); }
#define BIN64S(name, expr) L_op_##name: { int64_t a = A.i64, b = B.i64; C.u64 = static_cast<uint64_t>(expr); NEXT(); }
#define CMPF32(name, expr) L_op_##name: { float a = A.f32, b = B.f32; C.u64 = (expr) ? 1 : 0; NEXT(); }
#define CMPF64(name, expr) L_op_##name: { double a = A.f64, b = B.f64; C.u64 = (expr) ? 1 : 0; NEXT(); }
#define UNF32(name, expr) L_op_##name: { float a = A.f32; float r = std::isnan(a) ? a + a : (expr); C.u64 = 0; C.f32 = CANON32(r); NEXT(); }
#define UNF64(name, expr) L_op_##name: { double a = A.f64; double r = std::isnan(a) ? a + a : (expr); C.f64 = CANON64(r); NEXT(); }
#define BINF32(name, expr) L_op_##name: { float a = A.f32, b = B.f32; float r = (expr); C.u64 = 0; C.f32 = CANON32(r); NEXT(); }
#define BINF64(name, expr) L_op_##name: { double a = A.f64, b = B.f64; double r = (expr); C.f64 = CANON64(r); NEXT(); }
      L_op_I32Eqz: C.u64 = A.u32 == 0; NEXT();
      BIN32(I32Eq, a == b) BIN32(I32Ne, a != b) BIN32S(I32LtS, a < b) BIN32(I32LtU, a < b)
      BIN32S(I32GtS, a > b) BIN32(I32GtU, a > b) BIN32S(I32LeS, a <= b) BIN32(I32LeU, a <= b)
      BIN32S(I32GeS, a >= b) BIN32(I32GeU, a >= b)
      L_op_I64Eqz: C.u64 = A.u64 == 0; NEXT();
      BIN64(I64Eq, a == b) BIN64(I64Ne, a != b) BIN64S(I64LtS, a < b) BIN64(I64LtU, a < b)
      BIN64S(I64GtS, a > b) BIN64(I64GtU, a > b) BIN64S(I64LeS, a <= b) BIN64(I64LeU, a <= b)
      BIN64S(I64GeS, a >= b) BIN64(I64GeU, a >= b)
      CMPF32(F32Eq, a == b) CMPF32(F32Ne, a != b) CMPF32(F32Lt, a < b) CMPF32(F32Gt, a > b)
      CMPF32(F32Le, a <= b) CMPF32(F32Ge, a >= b)
      CMPF64(F64Eq, a == b) CMPF64(F64Ne, a != b) CMPF64(F64Lt, a < b) CMPF64(F64Gt, a > b)
      CMPF64(F64Le, a <= b) CMPF64(F64Ge, a >= b)
      L_op_I32Clz: C.u64 = static_cast<uint32_t>(std::countl_zero(A.u32)); NEXT();
      L_op_I32Ctz: C.u64 = static_cast<uint32_t>(std::countr_zero(A.u32)); NEXT();
      L_op_I32Popcnt: C.u64 = static_cast<uint32_t>(std::popcount(A.u32)); NEXT();
      BIN32(I32Add, a + b) BIN32(I32Sub, a - b) BIN32(I32Mul, a * b)
      L_op_I32DivS: {
        int32_t a = A.i32, b = B.i32;
        if (b == 0) TRAP(integer_divide_by_zero);
        if (a == INT32_MIN && b == -1) TRAP(integer_overflow);
        C.u64 = static_cast<uint32_t>(a / b);
        NEXT();
      }
      L_op_I32DivU: {
        uint32_t a = A.u32, b = B.u32;
        if (b == 0) TRAP(integer_divide_by_zero);
        C.u64 = a / b;
        NEXT();
      }
      L_op_I32RemS: {
        int32_t a = A.i32, b = B.i32;
        if (b == 0) TRAP(integer_divide_by_zero);
        C.u64 = (b == -1) ? 0 : static_cast<uint32_t>(a % b);
        NEXT();
      }
      L_op_I32RemU: {
        uint32_t a = A.u32, b = B.u32;
        if (b == 0) TRAP(integer_divide_by_zero);
        C.u64 = a % b;
        NEXT();
      }
      BIN32(I32And, a & b) BIN32(I32Or, a | b) BIN32(I32Xor, a ^ b)
      BIN32(I32Shl, a << (b & 31)) BIN32S(I32ShrS, a >> (b & 31)) BIN32(I32ShrU, a >> (b & 31))
      BIN32(I32Rotl, std::rotl(a, static_cast<int>(b & 31))) BIN32(I32Rotr, std::rotr(a, static_cast<int>(b & 31)))
      L_op_I64Clz: C.u64 = static_cast<uint64_t>(std::countl_zero(A.u64)); NEXT();
      L_op_I64Ctz: C.u64 = static_cast<uint64_t>(std::countr_zero(A.u64)); NEXT();
      L_op_I64Popcnt: C.u64 = static_cast<uint64_t>(std::popcount(A.u64)); NEXT();
      BIN64(I64Add, a + b) BIN64(I64Sub, a - b) BIN64(I64Mul, a * b)
      L_op_I64DivS: {
        int64_t a = A.i64, b = B.i64;
        if (b == 0) TRAP(integer_divide_by_zero);
        if (a == INT64_MIN && b == -1) TRAP(integer_overflow);
        C.i64 = a / b;
        NEXT();
      }
      L_op_I64DivU: {
        uint64_t a = A.u64, b = B.u64;
        if (b == 0) TRAP(integer_divide_by_zero);
        C.u64 = a / b;
        NEXT();
      }
      L_op_I64RemS: {
        int64_t a = A.i64, b = B.i64;
        if (b == 0) TRAP(integer_divide_by_zero);
        C.i64 = (b == -1) ? 0 : a % b;
        NEXT();
      }
      L_op_I64RemU: {
        uint64_t a = A.u64, b = B.u64;
        if (b == 0) TRAP(integer_divide_by_zero);
        C.u64 = a % b;
        NEXT();
      }
      BIN64(I64And, a & b) BIN64(I64Or, a | b) BIN64(I64Xor, a ^ b)
      BIN64(I64Shl, a << (b & 63)) BIN64S(I64ShrS, a >> (b & 63)) BIN64(I64ShrU, a >> (b & 63))
      BIN64(I64Rotl, std::rotl(a, static_cast<int>(b & 63))) BIN64(I64Rotr, std::rotr(a, static_cast<int>(b & 63)))
      L_op_F32Abs: C.u64 = A.u32 & 0x7FFFFFFFu; NEXT();
      L_op_F32Neg: C.u64 = A.u32 ^ 0x80000000u; NEXT();
      UNF32(F32Ceil, std::ceil(a)) UNF32(F32Floor, std::floor(a)) UNF32(F32Trunc, std::trunc(a))
      UNF32(F32Nearest, std::nearbyint(a)) UNF32(F32Sqrt, std::sqrt(a))
      BINF32(F32Add, a + b) BINF32(F32Sub, a - b) BINF32(F32Mul, a * b) BINF32(F32Div, a / b)
      BINF32(F32Min, fmin_wasm(a, b)) BINF32(F32Max, fmax_wasm(a, b))
      L_op_F32Copysign: C.u64 = (A.u32 & 0x7FFFFFFFu) | (B.u32 & 0x80000000u); NEXT();
      L_op_F64Abs: C.u64 = A.u64 & 0x7FFFFFFFFFFFFFFFull; NEXT();
      L_op_F64Neg: C.u64 = A.u64 ^ 0x8000000000000000ull; NEXT();
      UNF64(F64Ceil, std::ceil(a)) UNF64(F64Floor, std::floor(a)) UNF64(F64Trunc, std::trunc(a))
      UNF64(F64Nearest, std::nearbyint(a)) UNF64(F64Sqrt, std::sqrt(a))
      BINF64(F64Add, a + b) BINF64(F64Sub, a - b) BINF64(F64Mul, a * b) BINF64(F64Div, a / b)
      BINF64(F64Min, fmin_wasm(a, b)) BINF64(F64Max, fmax_wasm(a, b))
      L_op_F64Copysign: C.u64 = (A.u64 & 0x7FFFFFFFFFFFFFFFull) | (B.u64 & 0x8000000000000000ull); NEXT();
      L_op_I32WrapI64: C.u64 = A.u32; NEXT();
#define SET_U32(v) C.u64 = static_cast<uint32_t>(v)
#define SET_U64(v) C.u64 = static_cast<uint64_t>(v)
#define TRUNC(name, I, field, dst)                              \
  L_op_##name: {                                             \
    auto x = A.field;                                           \
    if (std::isnan(x)) TRAP(bad_conversion);                    \
    if (!trunc_in_range<I>(x)) TRAP(integer_overflow);          \
    dst(static_cast<I>(x));                                     \
    NEXT();                                                      \
  }
      TRUNC(I32TruncF32S, int32_t, f32, SET_U32)
      TRUNC(I32TruncF32U, uint32_t, f32, SET_U32)
      TRUNC(I32TruncF64S, int32_t, f64, SET_U32)
      TRUNC(I32TruncF64U, uint32_t, f64, SET_U32)
      TRUNC(I64TruncF32S, int64_t, f32, SET_U64)
      TRUNC(I64TruncF32U, uint64_t, f32, SET_U64)
      TRUNC(I64TruncF64S, int64_t, f64, SET_U64)
      TRUNC(I64TruncF64U, uint64_t, f64, SET_U64)
      L_op_I32TruncSatF32S: C.u64 = static_cast<uint32_t>(trunc_sat<int32_t>(A.f32)); NEXT();
      L_op_I32TruncSatF32U: C.u64 = trunc_sat<uint32_t>(A.f32); NEXT();
      L_op_I32TruncSatF64S: C.u64 = static_cast<uint32_t>(trunc_sat<int32_t>(A.f64)); NEXT();
      L_op_I32TruncSatF64U: C.u64 = trunc_sat<uint32_t>(A.f64); NEXT();
      L_op_I64TruncSatF32S: C.i64 = trunc_sat<int64_t>(A.f32); NEXT();
      L_op_I64TruncSatF32U: C.u64 = trunc_sat<uint64_t>(A.f32); NEXT();
      L_op_I64TruncSatF64S: C.i64 = trunc_sat<int64_t>(A.f64); NEXT();
      L_op_I64TruncSatF64U: C.u64 = trunc_sat<uint64_t>(A.f64); NEXT();
      L_op_I64ExtendI32S: C.i64 = A.i32; NEXT();
      L_op_I64ExtendI32U: C.u64 = A.u32; NEXT();
      L_op_F32ConvertI32S: { float r = static_cast<float>(A.i32); C.u64 = 0; C.f32 = r; NEXT(); }
      L_op_F32ConvertI32U: { float r = static_cast<float>(A.u32); C.u64 = 0; C.f32 = r; NEXT(); }
      L_op_F32ConvertI64S: { float r = static_cast<float>(A.i64); C.u64 = 0; C.f32 = r; NEXT(); }
      L_op_F32ConvertI64U: { float r = static_cast<float>(A.u64); C.u64 = 0; C.f32 = r; NEXT(); }
      L_op_F32DemoteF64: { float r = static_cast<float>(A.f64); C.u64 = 0; C.f32 = CANON32(r); NEXT(); }
      L_op_F64ConvertI32S: C.f64 = static_cast<double>(A.i32); NEXT();
      L_op_F64ConvertI32U: C.f64 = static_cast<double>(A.u32); NEXT();
      L_op_F64ConvertI64S: C.f64 = static_cast<double>(A.i64); NEXT();
      L_op_F64ConvertI64U: C.f64 = static_cast<double>(A.u64); NEXT();
      L_op_F64PromoteF32: { double r = static_cast<double>(A.f32); C.f64 = CANON64(r); NEXT(); }
      L_op_I32ReinterpretF32: C.u64 = A.u32; NEXT();
      L_op_I64ReinterpretF64: C.u64 = A.u64; NEXT();
      L_op_F32ReinterpretI32: C.u64 = A.u32; NEXT();
      L_op_F64ReinterpretI64: C.u64 = A.u64; NEXT();
      L_op_I32Extend8S: C.u64 = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(A.u32))); NEXT();
      L_op_I32Extend16S: C.u64 = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(A.u32))); NEXT();
      L_op_I64Extend8S: C.i64 = static_cast<int8_t>(A.u64); NEXT();
      L_op_I64Extend16S: C.i64 = static_cast<int16_t>(A.u64); NEXT();
      L_op_I64Extend32S: C.i64 = static_cast<int32_t>(A.u64); NEXT();

      // ---- constant operands and fused compare-and-jump
#define BIN32I(name, expr) L_op_##name: { uint32_t a = A.u32, b = static_cast<uint32_t>(pc->imm); C.u64 = static_cast<uint32_t>(expr); NEXT(); }
#define BIN32SI(name, expr) L_op_##name: { int32_t a = A.i32, b = static_cast<int32_t>(pc->imm); C.u64 = static_cast<uint32_t>(expr); NEXT(); }
#define BIN64I(name, expr) L_op_##name: { uint64_t a = A.u64, b = pc->imm; C.u64 = static_cast<uint64_t>(expr); NEXT(); }
#define BIN64SI(name, expr) L_op_##name: { int64_t a = A.i64, b = static_cast<int64_t>(pc->imm); C.u64 = static_cast<uint64_t>(expr); NEXT(); }
      BIN32I(I32AddI, a + b) BIN32I(I32SubI, a - b) BIN32I(I32MulI, a * b) BIN32I(I32AndI, a & b)
      BIN32I(I32OrI, a | b) BIN32I(I32XorI, a ^ b) BIN32I(I32ShlI, a << (b & 31)) BIN32SI(I32ShrSI, a >> (b & 31))
      BIN32I(I32ShrUI, a >> (b & 31)) BIN32I(I32EqI, a == b) BIN32I(I32NeI, a != b) BIN32SI(I32LtSI, a < b)
      BIN32I(I32LtUI, a < b) BIN32SI(I32GtSI, a > b) BIN32I(I32GtUI, a > b) BIN32SI(I32LeSI, a <= b)
      BIN32I(I32LeUI, a <= b) BIN32SI(I32GeSI, a >= b) BIN32I(I32GeUI, a >= b)
      BIN64I(I64AddI, a + b) BIN64I(I64SubI, a - b) BIN64I(I64MulI, a * b) BIN64I(I64AndI, a & b)
      BIN64I(I64OrI, a | b) BIN64I(I64XorI, a ^ b) BIN64I(I64ShlI, a << (b & 63)) BIN64SI(I64ShrSI, a >> (b & 63))
      BIN64I(I64ShrUI, a >> (b & 63))
      // The shift count is taken modulo 32 when translated.
      BIN32I(I32XorShl, (a << b) ^ B.u32) BIN32I(I32XorShrU, (a >> b) ^ B.u32)
      BIN32I(I32AddShl, (a << b) + B.u32) BIN32I(I32AddShrU, (a >> b) + B.u32)
      BIN32I(I32OrShl, (a << b) | B.u32) BIN32I(I32OrShrU, (a >> b) | B.u32)
      L_op_I32ShlOrI: {
        uint32_t shifted = A.u32 << pc->x;
        B.u64 = shifted;
        C.u64 = shifted | static_cast<uint32_t>(pc->imm);
        NEXT();
      }
      L_op_I32MulIAdd: C.u64 = static_cast<uint32_t>(A.u32 * static_cast<uint32_t>(pc->imm) + B.u32); NEXT();
      L_op_I32ShlAddI: {
        uint32_t shifted = A.u32 << pc->x;
        B.u64 = shifted;
        C.u64 = static_cast<uint32_t>(shifted + static_cast<uint32_t>(pc->imm));
        NEXT();
      }
      BIN32I(I32RotlI, std::rotl(a, static_cast<int>(b & 31))) BIN32I(I32RotrI, std::rotr(a, static_cast<int>(b & 31)))
      BIN64I(I64RotlI, std::rotl(a, static_cast<int>(b & 63))) BIN64I(I64RotrI, std::rotr(a, static_cast<int>(b & 63)))
      L_op_I32AddIJumpIf: {
        uint32_t r = A.u32 + static_cast<uint32_t>(pc->imm);
        C.u64 = r;
        if (r) { pc += static_cast<int32_t>(pc->b); DISPATCH(); }
        NEXT();
      }
      L_op_I32AddIJumpUnless: {
        uint32_t r = A.u32 + static_cast<uint32_t>(pc->imm);
        C.u64 = r;
        if (!r) { pc += static_cast<int32_t>(pc->b); DISPATCH(); }
        NEXT();
      }
#define BINF32I(name, expr) L_op_##name: { float a = A.f32, b = std::bit_cast<float>(static_cast<uint32_t>(pc->imm)); float r = (expr); C.u64 = 0; C.f32 = CANON32(r); NEXT(); }
#define BINF64I(name, expr) L_op_##name: { double a = A.f64, b = std::bit_cast<double>(pc->imm); double r = (expr); C.f64 = CANON64(r); NEXT(); }
      BINF32I(F32AddI, a + b) BINF32I(F32SubI, a - b) BINF32I(F32MulI, a * b) BINF32I(F32DivI, a / b)
      BINF64I(F64AddI, a + b) BINF64I(F64SubI, a - b) BINF64I(F64MulI, a * b) BINF64I(F64DivI, a / b)
#define CMPJ(name, cmp, T, field, rel)                                     \
  L_op_##name:                                                             \
    if (A.field rel B.field) {                                             \
      pc += static_cast<int32_t>(pc->imm);                                     \
      DISPATCH();                                                          \
    }                                                                      \
    NEXT();                                                                \
  L_op_##name##I:                                                          \
    if (A.field rel static_cast<T>(pc->imm)) {                             \
      pc += static_cast<int32_t>(pc->c);                                       \
      DISPATCH();                                                          \
    }                                                                      \
    NEXT();
#define CMPF32I(name, expr) L_op_##name: { float a = A.f32, b = std::bit_cast<float>(static_cast<uint32_t>(pc->imm)); C.u64 = (expr) ? 1 : 0; NEXT(); }
#define CMPF64I(name, expr) L_op_##name: { double a = A.f64, b = std::bit_cast<double>(pc->imm); C.u64 = (expr) ? 1 : 0; NEXT(); }
      CMPF32I(F32EqI, a == b) CMPF32I(F32NeI, a != b) CMPF32I(F32LtI, a < b) CMPF32I(F32GtI, a > b)
      CMPF32I(F32LeI, a <= b) CMPF32I(F32GeI, a >= b)
      CMPF64I(F64EqI, a == b) CMPF64I(F64NeI, a != b) CMPF64I(F64LtI, a < b) CMPF64I(F64GtI, a > b)
      CMPF64I(F64LeI, a <= b) CMPF64I(F64GeI, a >= b)
#define CMPJ_ADD(name, cmp, T, field, rel)                                           \
  L_op_##name##Add: {                                                                \
    uint32_t r = A.u32 + static_cast<uint32_t>(pc->imm);                             \
    C.u64 = r;                                                                       \
    if (static_cast<T>(r) rel static_cast<T>(B.u32)) {                               \
      pc += static_cast<int32_t>(pc->imm >> 32);                                       \
      DISPATCH();                                                                    \
    }                                                                                \
    NEXT();                                                                          \
  }                                                                                  \
  L_op_##name##IAdd: {                                                               \
    uint32_t r = A.u32 + static_cast<uint32_t>(pc->imm);                             \
    C.u64 = r;                                                                       \
    if (static_cast<T>(r) rel static_cast<T>(static_cast<uint32_t>(pc->imm >> 32))) { \
      pc += static_cast<int32_t>(pc->b);                                                 \
      DISPATCH();                                                                    \
    }                                                                                \
    NEXT();                                                                          \
  }
      I32_COMPARISONS(CMPJ_ADD)
      I32_COMPARISONS(CMPJ)

      // ---- vector instructions with handlers of their own
#define VBIN(name, T, expr) L_op_##name: { T a = vec<T>(&A), b = vec<T>(&B); put_vec(&C, (expr)); NEXT(); }
#define VUN(name, T, expr) L_op_##name: { T a = vec<T>(&A); put_vec(&C, (expr)); NEXT(); }
#define VSHIFT(name, T, expr) L_op_##name: { T a = vec<T>(&A); uint32_t b = B.u32 & 31; put_vec(&C, (expr)); NEXT(); }
      L_op_V128Load: {
        MEM_AT(A, 16)
        std::memcpy(&C, mem + ea, 16);
        NEXT();
      }
      L_op_V128Store: {
        MEM_AT(A, 16)
        std::memcpy(mem + ea, &B, 16);
        NEXT();
      }
      L_op_V128Const:
        std::memcpy(&C, vector_data(pc), 16);
        pc += 2;  // and the constant's record
        DISPATCH();
      L_op_I32x4Splat: put_vec(&C, VecU32{A.u32, A.u32, A.u32, A.u32}); NEXT();
      L_op_F32x4Splat: put_vec(&C, VecU32{A.u32, A.u32, A.u32, A.u32}); NEXT();
      L_op_I32x4ExtractLane:
      L_op_F32x4ExtractLane: C.u64 = vec<VecU32>(&A)[pc->imm & 3]; NEXT();
      VUN(V128Not, VecU64, ~a) VBIN(V128And, VecU64, a & b) VBIN(V128AndNot, VecU64, a & ~b)
      VBIN(V128Or, VecU64, a | b) VBIN(V128Xor, VecU64, a ^ b)
      VBIN(I8x16Add, VecU8, a + b) VBIN(I8x16Sub, VecU8, a - b)
      VBIN(I16x8Add, VecU16, a + b) VBIN(I16x8Sub, VecU16, a - b) VBIN(I16x8Mul, VecU16, a * b)
      VBIN(I32x4Add, VecU32, a + b) VBIN(I32x4Sub, VecU32, a - b) VBIN(I32x4Mul, VecU32, a * b)
      VSHIFT(I32x4Shl, VecU32, a << b) VSHIFT(I32x4ShrS, VecI32, a >> b) VSHIFT(I32x4ShrU, VecU32, a >> b)
      VBIN(I64x2Add, VecU64, a + b) VBIN(I64x2Sub, VecU64, a - b) VBIN(I64x2Mul, VecU64, a * b)
      VUN(F32x4Abs, VecU32, a & 0x7FFFFFFFu) VUN(F32x4Neg, VecU32, a ^ 0x80000000u)
      VBIN(F32x4Add, VecF32, vec_add(a, b)) VBIN(F32x4Sub, VecF32, a - b) VBIN(F32x4Mul, VecF32, vec_mul(a, b))
      VBIN(F32x4Div, VecF32, a / b) VBIN(F32x4Min, VecF32, vec_min_max_f32<true>(a, b))
      VBIN(F32x4Max, VecF32, vec_min_max_f32<false>(a, b))
      VBIN(F64x2Add, VecF64, vec_add(a, b)) VBIN(F64x2Sub, VecF64, a - b) VBIN(F64x2Mul, VecF64, vec_mul(a, b))
      VBIN(F64x2Div, VecF64, a / b) VBIN(F64x2Min, VecF64, vec_min_max_f64<true>(a, b))
      VBIN(F64x2Max, VecF64, vec_min_max_f64<false>(a, b))

      L_op_Simd:
        if (!simd_step<false>(pc, fp, fn->code, mem, msize, canon)) TRAP(memory_out_of_bounds);
        NEXT();
      L_op_SimdMemory: {
        const MemoryInst* m = inst->memories[(pc->imm >> simd_memory_shift) & simd_memory_mask];
        if (!simd_step<true>(pc, fp, fn->code, m->data, m->size, canon)) TRAP(memory_out_of_bounds);
        NEXT();
      }
      // ---- exceptions
      L_op_Throw:
        exception = new_exception(tag_key(*inst, pc->b), &A, pc->c, stack_base, fp + fn->code->max_slots);
        if (!exception) TRAP(stack_overflow);
        goto throwing;
      L_op_Rethrow:
        exception = reinterpret_cast<Exception*>(A.u64);
        goto throwing;
      L_op_ThrowRef:
        if (!A.u64) TRAP(null_reference);
        exception = reinterpret_cast<Exception*>(A.u64);
        goto throwing;
      throwing:
        // Unwind frame by frame to the innermost handler that takes it.
        for (;;) {
          if (const Ins* to = catch_exception(*fn->code, static_cast<uint32_t>(pc - fn->code->ins.data()), exception, *inst, fp)) {
            pc = to;
            DISPATCH();
          }
        thrown_past:  // the frame of fn (compiled) had no handler for it
          if (top == st.frames.data() + frame_base + 1) {  // only the entry's record is left
            if (passed) {  // to the compiled caller's handlers
              *passed = exception;
              POP_FRAME();
              SAVE_FRAMES();
              return Trap::make(TrapCode::uncaught_exception);
            }
            host_trap = Trap::make(TrapCode::uncaught_exception);
            goto trapped;
          }
          CallFrame f = top[-1];
          POP_FRAME();
          pc = f.ret - 1;  // the call
          fp = f.fp;
          fn = f.func;
          inst = fn->instance;
          refresh();
        }

      // A function compiled to machine code: its frame is pushed and
      // checked as for any call; it runs to its return or its trap. The
      // call records it pushes for its own calls stay on a trap, so the
      // backtrace names them as it names the interpreter's.
      L_op_Native: {
        SAVE_FRAMES();
        FuncInst* trapped_in = fn;
        FuncInst* tail_callee = nullptr;
        uint32_t code = run_native(st, fn, fp, budget_base, pc->imm, host_trap, trapped_in, exception, tail_callee);
        LOAD_FRAMES();
        if (code) [[unlikely]] {
          if (code == native_exception_result) {
            fn = trapped_in;  // the last to stand in its frame, after its tail calls
            inst = fn->instance;
            goto thrown_past;
          }
          if (code == native_tail_call_result) {
            // Its arguments are in place: the callee takes over the frame.
            refresh();
            fn = tail_callee;
            if (fn->instance != inst) {
              inst = fn->instance;
              refresh();
            }
            if (!FRAME_FITS(fn)) TRAP(stack_overflow);
            ENTER(fn);
            DISPATCH();
          }
          fn = trapped_in;
          inst = fn->instance;
          trap_code = static_cast<TrapCode>(code - 1);
          goto trapped;
        }
        refresh();  // it may have grown the memory
        if (fn->code->result_slots == 1) *top[-1].result = fp[0];
        goto return_to_caller;
      }
      L_op_BranchIf:  // not emitted
      L_op_Handler:   // handler table records, never run
      L_op_Catch:
      L_op_HandlerTable:
      L_op_V128Data:  // stepped over by the instruction it belongs to
        TRAP(unreachable);
  }

trapped: {
  SAVE_FRAMES();
  if (!passed) close_exception_scope();
  Trap trap = host_trap ? std::move(*host_trap) : Trap::make(trap_code);
  auto name_of = [](FuncInst* f) -> TrapFrame {
    TrapFrame tf{f->index, {}};
    if (f->instance) {
      auto it = f->instance->module->func_names.find(f->index);
      if (it != f->instance->module->func_names.end()) tf.name = it->second;
    }
    return tf;
  };
  // This run's frames, innermost first: the trapping function, then the
  // callers the records name (the entry's record, the first, names none).
  // They go after any a host function's trap brought from a run inside it.
  // A record compiled code pushed names its function by index in the
  // instance of the frame within (record_func), so the functions are
  // found from the innermost out, each from the one before.
  const size_t own = 1 + (st.frames.size() > frame_base + 1 ? st.frames.size() - frame_base - 1 : 0);
  FuncInst* within = fn;
  size_t found = 0;
  auto frame = [&](size_t j) {
    for (; found < j; ++found) within = record_func(st.frames[st.frames.size() - found - 1].func, within);
    return name_of(within);
  };
  std::vector<TrapFrame>& bt = trap.backtrace;
  const size_t total = bt.size() + own;
  if (total <= max_backtrace_frames) {
    for (size_t j = 0; j < own; ++j) bt.push_back(frame(j));
  } else {
    // Only the kept ends are named; a deep recursion costs no more than a
    // shallow one but the walk over its records.
    constexpr size_t half = max_backtrace_frames / 2;
    std::vector<TrapFrame> kept;
    kept.reserve(max_backtrace_frames);
    auto at = [&](size_t k) { return k < bt.size() ? std::move(bt[k]) : frame(k - bt.size()); };
    for (size_t k = 0; k < half; ++k) kept.push_back(at(k));
    for (size_t k = total - half; k < total; ++k) kept.push_back(at(k));
    trap.omitted_frames += total - max_backtrace_frames;
    bt = std::move(kept);
  }
  st.frames.resize(frame_base);
  return trap;
}
#undef TRAP
}

}  // namespace

std::optional<Trap> invoke(StoreData& st, FuncInst* entry, Slot* args) {
  // The embedder's code that a run calls (host functions, the epoch
  // callback, the limiter) may throw. The exception passes through
  // unchanged, never turned into a trap; what the run had taken of the
  // store (call records, stack slots held for a host call, its exception
  // scopes) is given back, so the store stays usable and destructible.
  const size_t frames = st.frames.size();
  const size_t stack_used = st.stack_used;
  const size_t scopes = exception_scope_depth();
  try {
    return run(&st, entry, args, nullptr);
  } catch (...) {
    st.frames.resize(frames);
    st.stack_used = stack_used;
    close_exception_scopes_to(scopes);
    throw;
  }
}

std::optional<Trap> invoke_guest(StoreData& st, FuncInst* entry, Slot* args, Exception*& thrown, size_t counted_from) {
  const size_t frames = st.frames.size();
  const size_t stack_used = st.stack_used;
  try {
    return run(&st, entry, args, nullptr, &thrown, counted_from);
  } catch (...) {
    st.frames.resize(frames);
    st.stack_used = stack_used;
    throw;
  }
}

const void* const* handler_table() {
  static const void* const* const table = [] {
    const void* const* t = nullptr;
    run(nullptr, nullptr, nullptr, &t);
    return t;
  }();
  return table;
}

void bind_handlers(Code& code) {
  const void* const* table = handler_table();
  for (Ins& ins : code.ins) ins.handler = table[ins.op];
}

}  // namespace wasm::detail
