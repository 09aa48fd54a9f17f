// The engine's second tier: functions compiled to machine code through
// LLVM, entered from the interpreter like any other function and running
// with its semantics exactly (traps and their backtraces, fuel per
// straight-line stretch, epoch checks at entries and loop heads, bounds
// checks against the memory's current size, the stack budget, canonical
// NaNs). A function using something the compiler does not take yet stays
// in the interpreter; calls cross between the tiers both ways.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace wasm::detail {

struct NativeModule {
  // Per defined function: the address of its machine code, 0 when it
  // stays in the interpreter.
  std::vector<uint64_t> entries;
  // Per defined function compiled: the one instruction that enters it,
  // where a call of the interpreter lands.
  std::vector<std::vector<Ins>> stubs;
  // Keeps the machine code mapped while the module lives.
  std::shared_ptr<void> owner;
  size_t compiled = 0;
  // Why compiling failed as a whole (the module then runs interpreted).
  std::string error;
};

// A tiered module's progress: host calls counted, then its machine code
// (shared between the stores using the module, on any threads: the first
// past the threshold compiles it under the mutex).
struct NativeTier {
  std::atomic<uint64_t> calls{0};
  std::mutex mutex;
  std::shared_ptr<const NativeModule> ready;  // guarded by mutex
};

// Before a host call into `instance` (on its store's thread): counts it,
// asks for the module's compile at the threshold, and points the
// instance's functions at their machine code once it is ready.
void tier_up(const std::shared_ptr<const ModuleData>& module, InstanceData& instance, const Config& config);

// Points the functions of `instance` at the compiled ones of `native`.
void enter_native(InstanceData& instance, std::shared_ptr<const NativeModule> native);

// Compiles every function of `module` the native tier takes. Never fails
// the module: what does not compile runs in the interpreter.
std::shared_ptr<const NativeModule> compile_native(const ModuleData& module, const Config& config);

// Runs the compiled function `fn` whose frame (arguments in place, call
// record pushed and checked) begins at `fp`. 0 when it returned, its
// results at fp; else 1 + the trap code, with `trap` set when the trap
// carries more than its code and `trapped_in` the function that trapped.
uint32_t run_native(StoreData& store, FuncInst* fn, Slot* fp, size_t frame_base, uint64_t entry,
                    std::optional<Trap>& trap, FuncInst*& trapped_in);

// Whether this build can compile to machine code and the compiler starts,
// with its error when not.
std::optional<std::string> native_unavailable();

}  // namespace wasm::detail
