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
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "opcodes.hpp"
#include "runtime.hpp"

namespace wasm::detail {

struct NativeModule {
  // Per defined function: the address of its machine code, 0 when it
  // stays in the interpreter.
  std::vector<uint64_t> entries;
  // Per defined function: the address of its body (which takes and
  // returns the fuel left), 0 when it stays in the interpreter. Compiled
  // code of one image calls another's functions through this.
  std::vector<uint64_t> bodies;
  // Per defined function compiled: the one instruction that enters it,
  // where a call of the interpreter lands (native_stub).
  std::vector<std::vector<Ins>> stubs;
  // Keeps the machine code mapped while the module lives.
  std::shared_ptr<void> owner;
  size_t compiled = 0;
  // Why compiling failed as a whole (the module then runs interpreted),
  // or which functions the compiler refused (they run interpreted).
  std::string error;
  // The machine code as the objects linked, in the order they were linked
  // (one per group of a module compiled whole), kept for saving with the
  // module; empty when it is not to be saved (a tier's code, or a compile
  // the engine's end cut short).
  std::vector<NativeImage> images;
};

// A tiered module's progress, shared by every instance of it on any
// thread: per defined function its count of calls and loop back-edges
// (kept by the interpreter) and, once the background compile has made
// it, the one instruction that enters its machine code.
struct TierSlot {
  std::atomic<uint32_t> count{0};
  // When the count last started over (steady clock, milliseconds; 0:
  // never).
  std::atomic<int64_t> window_start{0};
  // Null until compiled; stays_interpreted() for a function the compiler
  // does not take.
  std::atomic<const Ins*> ready{nullptr};
};
struct NativeTier {
  NativeTier(size_t functions, uint64_t tier_id)
      : slots(new TierSlot[functions]),
        bodies(new std::atomic<uint64_t>[functions]()),
        id(tier_id),
        compiling(functions, false) {}
  std::unique_ptr<TierSlot[]> slots;  // by defined index
  // By defined index, the body of each function compiled so far (0 until
  // then): compiled code reads it to call a function of another batch
  // directly, so it is set when the callee's image is linked, whichever
  // image its caller is in.
  std::unique_ptr<std::atomic<uint64_t>[]> bodies;
  std::atomic<size_t> compiled{0};
  const uint64_t id;  // names the module to the code generator's helper
  // The compiler's side, guarded: the plain translation, made for the
  // first compile in this process, and the machine code made so far.
  std::mutex mutex;
  std::unique_ptr<ModuleData> plain;
  std::vector<std::shared_ptr<const NativeModule>> code;
  // By defined index: in a batch being compiled now (batches of one module
  // compile side by side, and none takes a function another has).
  std::vector<bool> compiling;
};

// The instruction that enters a compiled function at `entry` (its
// NativeEntry) and names its form for indirect calls (`indirect`, 0
// without), its address's halves in b and c.
inline Ins native_stub(uint64_t entry, uint64_t indirect, const void* handler) {
  Ins stub{op_Native, 0, 0, static_cast<uint32_t>(indirect), static_cast<uint32_t>(indirect >> 32), entry};
  stub.handler = handler;
  return stub;
}
inline uint64_t native_indirect_form(const Ins& stub) { return uint64_t{stub.b} | uint64_t{stub.c} << 32; }

// What a tiered function's entry reads when it will never be compiled.
const Ins* stays_interpreted();

// Points `f` (a function of its instance's module, its instance
// set) at `entry`, the first instruction a call of it runs, and sets what
// compiled code reads to enter it directly: its machine code while
// `entry` enters machine code, else nothing.
void set_entry(FuncInst& f, const Ins* entry);

// A tiered engine's background compiler, the "wasm-jit" thread: takes the
// functions that got hot, a batch of them at a time, and hands each batch
// to one of a few workers ("wasm-jit-N", as many as the compiler has
// helpers, started as batches need them), which publish their machine
// code in their module's tier.
class NativeCompiler;
// The most translated instructions one compile takes, a tier-up's or one
// group of a module compiled whole (one function larger than this goes
// alone): about a second's work for the code generator, so the first hot
// functions run natively soon and no compile outruns its time limit.
inline constexpr uint64_t batch_instructions = 8'000;

class JitThread {
 public:
  JitThread(const Config& config, NativeCompiler& compiler);
  ~JitThread();
  JitThread(const JitThread&) = delete;
  JitThread& operator=(const JitThread&) = delete;
  // Never waits: false when the queue is full.
  bool offer(const std::shared_ptr<const ModuleData>& module, uint32_t func);

 private:
  struct Request {
    std::weak_ptr<const ModuleData> module;
    uint32_t func;
  };
  struct Batch {
    std::shared_ptr<const ModuleData> module;
    std::vector<uint32_t> funcs;
  };
  void run(std::stop_token stop);
  void work(std::stop_token stop, size_t number);
  Config config_;
  NativeCompiler& compiler_;  // the engine's, which outlives this thread
  // Room for every function of a large module getting hot at once; a
  // function that finds it full starts its count over.
  base::Channel<Request> requests_;
  // Batches made and not yet finished (waiting or compiling), under mutex_.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Batch> batches_;
  size_t unfinished_ = 0;
  std::vector<std::jthread> workers_;
  std::jthread thread_;  // last: it starts once the rest is made
};

// The interpreter's call when function `func` (defined index) of `module`
// reached its threshold: asks the engine's compiler for it when the count
// took at most `hot_window_ms` since it last started over, and otherwise
// starts it over. A request the compiler has no room for starts it over
// too.
inline constexpr int64_t hot_window_ms = 1000;
void request_tier_up(StoreData& store, const std::shared_ptr<const ModuleData>& module, uint32_t func);

// Compiles the functions `funcs` (defined indices) of a tiered `module`
// and publishes each one's entry; the ones it does not take, and all of a
// batch whose compile killed the helper, stay interpreted for good.
void compile_hot(const ModuleData& module, std::vector<uint32_t> funcs, const Config& config,
                 NativeCompiler& compiler);

// What the engine's way of running adds to a module it compiled or loaded:
// its machine code (compile_all) or its tier (tiered).
void attach_native(ModuleData& module, const Engine& engine);

// Compiles every function of `module` the native tier takes, through the
// engine's helper, or links `saved` (the images read with a serialised
// module) instead when this machine's code generator made them and every
// one of them links; otherwise compiles again. Never fails the module:
// what does not compile runs in the interpreter.
std::shared_ptr<const NativeModule> compile_native(const ModuleData& module, const Engine& engine,
                                                   std::vector<NativeImage> saved = {});

// A compiled function's result besides 0 (it returned) and 1 + a trap
// code: an exception in flight, or a tail call its caller is to make.
// Neither is ever a trap, and neither leaves call records behind.
inline constexpr uint32_t native_exception_result = 0x100;
inline constexpr uint32_t native_tail_call_result = 0x101;

// Runs the compiled function `fn` whose frame (arguments in place, call
// record pushed and checked) begins at `fp`. 0 when it returned, its
// results at fp; else 1 + the trap code, with `trap` set when the trap
// carries more than its code and `trapped_in` the function that trapped;
// else native_exception_result with the exception no handler of it took
// in `thrown`, or native_tail_call_result with the function to call in
// its place in `tail_callee` (its arguments at fp).
struct Exception;
uint32_t run_native(StoreData& store, FuncInst* fn, Slot* fp, size_t frame_base, uint64_t entry,
                    std::optional<Trap>& trap, FuncInst*& trapped_in, Exception*& thrown, FuncInst*& tail_callee);

// Whether this build can compile to machine code and the compiler starts,
// with its error when not.
std::optional<std::string> native_unavailable();

}  // namespace wasm::detail
