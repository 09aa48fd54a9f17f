// What the engine and its native code generator share: the view of a run
// that compiled code reads (by field offsets), the engine's functions it
// calls, and the one entry point of the code generator, which lives in a
// library of its own that the engine loads when it first compiles, so a
// process that never compiles a guest never maps the code generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native.hpp"

namespace wasm::detail {

// What compiled code reads and writes of the run that entered it. Every
// field is eight bytes; the code addresses them by their offsets.
struct NativeCtx {
  StoreData* st;
  FuncInst* const* funcs;      // the running instance's functions
  GlobalInst* const* globals;
  MemoryInst* mem0;            // null without a memory
  CallFrame* top;              // the store's call records' top
  uintptr_t frame_end;         // the stack budget's bound, as the interpreter counts it
  const uint64_t* epoch;       // the engine's counter (read atomically)
  uint64_t* deadline;
  uint64_t* fuel;
  uintptr_t native_floor;      // machine stack below this is too deep
  FuncInst* trapped_in;
  Slot* stack_base;
  uint64_t frame_base;
  uint64_t budget_slots;
  std::optional<Trap>* trap;
  InstanceData* inst;
  MemoryInst* const* memories;  // the running instance's
};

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
};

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
  Helpers helpers;
  const void* const* handlers;  // the interpreter's, for the entry records
  // By defined index, the functions wanted (1) when only some are: calls
  // to the others go through the engine.
  const std::vector<uint8_t>* only;
  const NativeSimdRow* simd;  // 256 rows

};

// The code generator library's entry points (C names, looked up by the
// engine): starting it (null, or why it cannot start) and compiling.
using NativeStartFn = const char* (*)();
using NativeCompileFn = void (*)(const NativeRequest& request, NativeModule& out);
using NativeLoadFn = void (*)(const NativeRequest& request, const NativeImage& image, NativeModule& out);
inline constexpr const char* native_start_symbol = "tolvane_wasm_native_start";
inline constexpr const char* native_compile_symbol = "tolvane_wasm_native_compile";
inline constexpr const char* native_load_symbol = "tolvane_wasm_native_load";

inline uint32_t trap_result(TrapCode c) { return static_cast<uint32_t>(c) + 1; }

}  // namespace wasm::detail
