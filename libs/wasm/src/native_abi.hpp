// What the engine and its native code generator share: the view of a run
// that compiled code reads (by field offsets), the engine's functions it
// calls (by name, bound when the engine links the machine code), and the
// code generator's entry points. The generator runs in a helper process
// of its own (jit/helper.cpp), so the program never maps it; a program
// that links it in (tests, benchmarks) calls it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exceptions.hpp"
#include "native.hpp"

namespace wasm::detail {

// The conventions machine code is made to (the fields below, the helpers'
// order and what compiled functions hand each other), part of the code
// generator's key: saved code made to others is compiled again.
inline constexpr int native_abi_version = 15;

// What compiled code reads and writes of the run that entered it. Every
// field is eight bytes; the code addresses them by their offsets.
struct NativeCtx {
  // What compiled code reads on its hot paths comes first: an offset below
  // 128 takes one byte in an instruction, where the rest take four.
  FuncInst* const* funcs;      // the running instance's functions
  GlobalInst* const* globals;
  MemoryInst* mem0;            // null without a memory
  CallFrame* top;              // the store's call records' top
  uintptr_t frame_end;         // the stack budget's bound, as the interpreter counts it
  uint64_t* fuel;
  uintptr_t native_floor;      // machine stack below this is too deep
  // The first memory's bytes and size as they are (refresh_memory0), where
  // compiled code reads them at every entry and after every call: one
  // load nearer than through the memory's object. The engine writes them
  // before it enters compiled code with this view and before each of its
  // calls that may have changed them returns to compiled code.
  uint8_t* mem0_data;
  uint64_t mem0_size;
  // The running instance's first global's value (null without globals):
  // a C program's stack pointer, which most of its functions that keep
  // anything in memory read and write, one load nearer than through the
  // array of globals.
  uint64_t* global0;
  // By defined index, the body of each function of the running module
  // compiled so far (0 while it is interpreted), read atomically: images
  // are linked while others run.
  const uint64_t* bodies;
  // The running instance's keys by type index (InstanceData::native_keys),
  // and where its first table's elements start (null without a table).
  // Compiled code reads the latter only for a table that cannot grow,
  // whose elements never move; another's may have moved since.
  const uint64_t* native_keys;
  const uint64_t* elems0;
  const uint32_t* type_ids;     // its module's types' numbers in the engine's registry
  TableInst* const* tables;     // the running instance's
  MemoryInst* const* memories;  // the running instance's
  // Read by compiled code only on its way out or on a rare path.
  FuncInst* trapped_in;
  // What a function hands its caller with native_exception_result (the
  // exception no handler of it took) and native_tail_call_result (the
  // function to call in its place, its arguments at the frame's bottom).
  Exception* exception;
  FuncInst* tail_callee;
  const TagInst* const* tags;   // the running instance's
  // The engine's alone.
  StoreData* st;
  Slot* stack_base;
  uint64_t frame_base;
  uint64_t budget_slots;
  std::optional<Trap>* trap;
  InstanceData* inst;
};
static_assert(offsetof(NativeCtx, memories) < 128, "the fields compiled code reads most lie within a byte's offset");

// The first memory's words of a view, as the memory now is.
inline void refresh_memory0(NativeCtx& ctx) {
  ctx.mem0_data = ctx.mem0 ? ctx.mem0->data : nullptr;
  ctx.mem0_size = ctx.mem0 ? ctx.mem0->size : 0;
}

// A compiled function's entry ("f<index>"): the run's view, the frame, and
// the fuel left (the store's word stays as it was while it runs), giving
// back its code (0, or 1 + a trap code, or one of the native results) and
// the fuel then left. Returned in two registers, as the code generator
// returns its pair.
struct NativeResult {
  uint32_t code;
  uint64_t fuel;
};
static_assert(sizeof(NativeResult) == 16 && offsetof(NativeResult, fuel) == 8);
using NativeEntry = NativeResult (*)(NativeCtx*, Slot*, uint64_t);

// Compiled code reads a tiered module's table of bodies as plain words.
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free);

// Compiled code matches an exception's tag by reading it in place.
static_assert(offsetof(Exception, tag) == 0 && sizeof(TagKey) == sizeof(void*));

// Compiled code reads a table's elements as the vector holds them: its
// first word the elements' start and its second their end.
static_assert(sizeof(std::vector<uint64_t>) == 3 * sizeof(uint64_t*));

template <class T, class M>
inline uint64_t field_offset(M T::* member) {
  alignas(T) static unsigned char probe[sizeof(T)];
  const T* t = reinterpret_cast<const T*>(probe);
  return static_cast<uint64_t>(reinterpret_cast<const unsigned char*>(&(t->*member)) - probe);
}

// Compiled code writes call records field by field.
static_assert(sizeof(CallFrame) == 32 && offsetof(CallFrame, ret) == 0 && offsetof(CallFrame, fp) == 8 &&
              offsetof(CallFrame, func) == 16 && offsetof(CallFrame, result) == 24);

// The addresses of the engine's functions compiled code calls. The
// vector ones call the interpreter's kernel (its address the first
// argument) with each v128 as two 64-bit halves, and return a v128 as the
// pair {low, high}.
struct Helpers {
  uint64_t call, call_indirect, epoch, memory_grow, memory_fill, memory_copy;
  uint64_t simd_unary, simd_binary, simd_ternary, simd_shift, simd_test, simd_splat, simd_extract, simd_replace,
      simd_shuffle, simd_load, simd_load_lane, simd_store, simd_store_lane;
  // Tables, segments and any memory: the interpreter's meaning, each
  // returning 0 or 1 + its trap code unless it says otherwise.
  uint64_t table_get, table_set, table_size, table_grow, table_fill, table_copy, table_init, elem_drop;
  uint64_t memory_init, data_drop, memory_size_of, memory_grow_of, memory_fill_of, memory_copy_of;
  // Tail calls the code cannot jump into, and exceptions.
  uint64_t return_call, return_call_indirect, throw_new, exception_values;
};

// Compiled code names helper i of Helpers "tolvane.helper.<i>" and the
// kernel of vector sub-opcode k "tolvane.kernel.<k>": machine code names
// no address of the process that made it.
inline constexpr size_t native_helper_count = sizeof(Helpers) / sizeof(uint64_t);
static_assert(sizeof(Helpers) == native_helper_count * sizeof(uint64_t), "Helpers holds addresses only");
inline constexpr std::string_view native_helper_prefix = "tolvane.helper.";
inline constexpr std::string_view native_kernel_prefix = "tolvane.kernel.";
// The epoch alarm's offset from the thread pointer (epoch_alarm.hpp),
// which compiled code reads its thread's alarm at: an absolute symbol,
// put in by the engine's linker, as it differs between programs.
inline constexpr std::string_view native_alarm_symbol = "tolvane.alarm";
inline uint64_t native_helper_address(const Helpers& helpers, size_t i) {
  uint64_t a;
  std::memcpy(&a, reinterpret_cast<const unsigned char*>(&helpers) + i * sizeof(uint64_t), sizeof a);
  return a;
}

// A vector instruction as the interpreter runs it, by sub-opcode: its
// kernel (for the engine's NaN setting), the kernel's kind
// (SimdKernelKind), the bytes a memory access touches and whether the
// scalar operand is 64 bits wide. Compiled code calls the same kernels,
// so each instruction means exactly what it means in the interpreter.
struct NativeSimdRow {
  uint64_t kernel;
  uint8_t kind;
  uint8_t access_bytes;
  bool wide_scalar;
};

// What to compile: the module as translated for the interpreter (frame
// sizes for the stack budget), its plain translation (each instruction as
// itself, which is what is compiled) and the engine's settings.
struct NativeRequest {
  const ModuleData* module;
  const ModuleData* plain;
  const Config* config;
  // This process's helpers, which the code generator tells apart by
  // address and names in the machine code.
  Helpers helpers;
  // By defined index, the functions wanted (1) when only some are: calls
  // to the others go through the module's table of bodies (NativeCtx).
  // A copy (2) is compiled as well, with neither entry nor door, for the
  // direct calls of this image's code alone (call_groups.hpp).
  const std::vector<uint8_t>* only;
  const NativeSimdRow* simd;  // 256 rows
};
inline constexpr uint8_t wanted_whole = 1, wanted_copy = 2;

// NativeRequest::only for a module of `functions`: `whole` (every
// function where `all`) and `copies` (those not wanted whole), defined
// indices, those past the module left out.
inline std::vector<uint8_t> wanted_functions(size_t functions, bool all, const std::vector<uint32_t>& whole,
                                             const std::vector<uint32_t>& copies) {
  std::vector<uint8_t> only(functions, all ? wanted_whole : 0);
  for (uint32_t f : whole)
    if (f < functions) only[f] = wanted_whole;
  for (uint32_t f : copies)
    if (f < functions && !only[f]) only[f] = wanted_copy;
  return only;
}

// The code generator's entry points (C names). Starting it: null, or why it
// cannot start. Its key: what machine code depends on besides the engine
// (the generator's version, the processor and its features). Compiling:
// `out` gets the key, the functions made (1 by defined index) and the
// object; `refused` names what stayed out, or why nothing was made.
extern "C" const char* tolvane_wasm_native_start();
extern "C" void tolvane_wasm_native_key(std::string& out);
extern "C" void tolvane_wasm_native_compile(const NativeRequest& request, NativeImage& out, std::string& refused);

// This process's side of the request: its helpers and vector kernels (by
// sub-opcode, for engines with and without canonical NaNs), and the plain
// translation of a module (null when it fails).
Helpers native_helpers();
const NativeSimdRow* native_simd_rows(bool canonical_nans);
std::unique_ptr<ModuleData> plain_translation(const ModuleData& module, const Config& config);

// By instruction of a function's plain translation up to `body` (where
// its table of handlers begins, if it has one), the last jump back to it
// (SIZE_MAX where none jumps back): a loop's head, and with it where the
// loop ends. A br_table's targets are the jumps that follow it.
std::vector<size_t> last_jumps_back(const std::vector<Ins>& ins, size_t body);

inline uint32_t trap_result(TrapCode c) { return static_cast<uint32_t>(c) + 1; }

}  // namespace wasm::detail
