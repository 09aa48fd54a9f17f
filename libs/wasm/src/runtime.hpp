// The objects a store owns while modules run: functions, memories, tables,
// globals and instances, and the guest stack of the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "module.hpp"

namespace wasm::detail {

// One operand, local or global value; a v128 takes two.
union Slot {
  uint64_t u64;
  int64_t i64;
  uint32_t u32;
  int32_t i32;
  float f32;
  double f64;
};

struct InstanceData;

struct FuncInst {
  // What a call reads, first and together: the first instruction (null
  // for host functions, so a call tells them apart without reaching the
  // code) and the frame's sizes, copied from the code. `entry` is set
  // with set_entry (native.hpp), which keeps native_key and
  // native_entry in step with it.
  const Ins* entry = nullptr;
  InstanceData* instance = nullptr;  // null for host functions
  uint32_t type_id = 0;
  uint32_t param_slots = 0;
  uint32_t local_slots = 0;
  uint32_t max_slots = 0;
  // While `entry` enters machine code, its instance's key for its type
  // (InstanceData::native_keys) and that code's address (the entry
  // instruction's); else 0 and 0. An indirect call from compiled code
  // compares the key with the one its own instance has for the type it
  // names, and on a match calls the code directly: one compare says the
  // type is right and the code may run with the caller's view. It calls
  // the code's form for that (native_indirect) where the code has one.
  uint64_t native_key = 0;
  uint64_t native_entry = 0;
  uint64_t native_indirect = 0;
  const Code* code = nullptr;
  uint32_t index = 0;                // in the instance's function index space
  FuncType type;
  HostFunction host;
};

// Pages to bytes for a limiter: a 64-bit memory's 2^48 pages are 2^64
// bytes, told as the largest byte count there is rather than a wrapped zero.
inline uint64_t saturating_page_bytes(uint64_t pages) {
  return pages >= (uint64_t{1} << 48) ? UINT64_MAX : pages * 65536;
}

// The guest stack's storage, allocated but not written: a function's
// locals are zeroed when it is entered and every other slot is written
// before it is read, so clearing the whole budget for each new store
// would be wasted.
class SlotStack {
 public:
  size_t size() const { return size_; }
  Slot* data() { return data_.get(); }
  // Grows to `n` slots, keeping the ones there; never shrinks.
  void resize(size_t n) {
    if (n <= size_) return;
    std::unique_ptr<Slot[]> bigger(new Slot[n]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(Slot));
    data_ = std::move(bigger);
    size_ = n;
  }

 private:
  std::unique_ptr<Slot[]> data_;
  size_t size_ = 0;
};

// A linear memory's bytes. Small ones come from the allocator, cleared;
// from `mapped_memory_bytes` on they are mapped from the kernel's zeroed
// pages, so a large memory costs only the pages the guest touches and
// growth moves pages rather than copying and clearing bytes.
inline constexpr uint64_t mapped_memory_bytes = 131'072;

struct MemoryInst {
  MemoryType type;
  uint8_t* data = nullptr;
  uint64_t size = 0;  // bytes
  bool mapped = false;
  ~MemoryInst() { release(); }
  // Sets the size to `bytes` (never less than now), new bytes zero;
  // false when the system refuses, the memory then unchanged.
  bool resize(uint64_t bytes);
  void release();
  uint64_t pages() const { return size / 65536; }
};

struct TableInst {
  TableType type;
  std::vector<uint64_t> elems;  // FuncInst* or host value + 1; 0 is null
};

struct GlobalInst {
  GlobalType type;
  uint64_t lo = 0, hi = 0;
};

// An exception tag. Its address is its identity: a tag imported from
// another instance is the exporter's object, so a throw in one instance is
// caught by a handler naming the same tag in another.
struct TagInst {
  uint32_t type_id = 0;  // canonical id of the tag's function type
};

struct InstanceData {
  std::shared_ptr<const ModuleData> module;
  std::vector<FuncInst*> funcs;
  std::vector<const TagInst*> tags;  // imports first
  std::vector<TableInst*> tables;
  std::vector<MemoryInst*> memories;
  std::vector<GlobalInst*> globals;
  std::vector<std::vector<uint64_t>> elems;  // emptied when dropped
  std::vector<bool> data_dropped;
  std::vector<std::pair<std::string, Extern>> exports;
  TierSlot* tier_slots = nullptr;  // its module's counts and entries, when tiered
  // By its module's type index, a word no other instance or type has:
  // the address of the entry of the first index of the same type (types
  // are the same when their numbers in the registry are), so each
  // distinct type of each instance has one key. Filled once, before any
  // function of the instance is made, and never moved.
  std::vector<uint64_t> native_keys;
};

struct CallFrame {
  const Ins* ret;
  Slot* fp;
  FuncInst* func;  // or, in a record compiled code pushed, its index (record_naming)
  Slot* result;  // where a result of one slot goes: the caller's local, or the callee's first slot
};

// Compiled code pushes records only for its calls of compiled code of its
// own instance, where the function within (the callee, or the one it
// tail-called) is of that instance too; the engine pushes every other.
// Such a record names the caller by its index, odd where a function's
// address is even: a constant of the code, which the machine code of a
// module shared by its instances can write without finding the caller's
// function first. A backtrace names the function of the instance of the
// frame within. (A record compiled code writes again after the engine ran
// guest code names the function's object, as the engine's record did.)
static_assert(alignof(FuncInst) > 1, "a function's address is even");
constexpr uint64_t record_naming(uint32_t index) { return (uint64_t{index} << 1) | 1; }
inline FuncInst* record_func(FuncInst* named, const FuncInst* within) {
  const auto word = reinterpret_cast<uintptr_t>(named);
  return (word & 1) ? within->instance->funcs[word >> 1] : named;
}

// The guest's return records. A call pushes one and a return pops it, on
// every guest call, so both stay inline in the dispatch loop; only growth
// is a call.
// The top is kept as a pointer, so a push or pop does no index
// arithmetic. The dispatch loop keeps its own copy of the top while it
// runs, and hands it back (set_top) before anything that may run the
// guest again or read the records. Storage is allocated but not written
// until used: room reserved for the deepest the stack budget allows
// costs only the pages a guest reaches.
//
// The first run reserves room for the deepest the budget allows at every
// depth of host re-entry (call_records_room), so the records never move
// once a run has begun: compiled code keeps pointers into them across
// calls that may re-enter the guest. That room is many times the budget,
// mapped without reserving memory for it, so only the pages used count.
class CallFrames {
 public:
  CallFrames() = default;
  ~CallFrames() { release(); }
  CallFrames(const CallFrames&) = delete;  // the pointers are into this one's storage
  CallFrames& operator=(const CallFrames&) = delete;
  size_t size() const { return static_cast<size_t>(top_ - data_); }
  const CallFrame& back() const { return top_[-1]; }
  const CallFrame& operator[](size_t i) const { return data_[i]; }
  [[gnu::always_inline]] void push_back(const CallFrame& f) {
    if (top_ == end_) [[unlikely]] grow(size() + 1);
    *top_++ = f;
  }
  void pop_back() { --top_; }
  void resize(size_t n) { top_ = data_ + n; }  // shrinks only
  // Room for at least n records in all; moves them when it must.
  void reserve(size_t n) {
    if (n > static_cast<size_t>(end_ - data_)) grow(n);
  }
  CallFrame* data() { return data_; }
  CallFrame* top() { return top_; }
  void set_top(CallFrame* top) { top_ = top; }

 private:
  [[gnu::noinline]] void grow(size_t at_least) {
    const size_t used = size();
    const size_t capacity = std::max<size_t>({at_least, 64, 2 * static_cast<size_t>(end_ - data_)});
    void* bigger = mmap(nullptr, capacity * sizeof(CallFrame), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bigger == MAP_FAILED) throw std::bad_alloc();
    if (used) std::memcpy(bigger, data_, used * sizeof(CallFrame));
    release();
    data_ = static_cast<CallFrame*>(bigger);
    top_ = data_ + used;
    end_ = data_ + capacity;
  }
  void release() {
    if (data_) munmap(data_, static_cast<size_t>(end_ - data_) * sizeof(CallFrame));
  }
  CallFrame* data_ = nullptr;
  CallFrame* top_ = nullptr;
  CallFrame* end_ = nullptr;
};

// How deep host functions may re-enter the guest (Func::call_slots): each
// re-entry nests a native call.
inline constexpr uint32_t max_host_depth = 64;

// The records all runs of a store can hold at once: a run the host makes
// counts its records from its own first one, and the stack budget allows
// each such run at most stack_bytes / sizeof(CallFrame) of them (with the
// runs compiled code enters from it, which count from the same first
// one) and a few more (its entry's, the call being checked, a host
// call's).
inline size_t call_records_room(uint64_t stack_bytes) {
  return (size_t{max_host_depth} + 2) * (stack_bytes / sizeof(CallFrame) + 4);
}

struct StoreData {
  const Engine* engine = nullptr;
  Store* store = nullptr;
  std::vector<std::unique_ptr<FuncInst>> funcs;
  std::vector<std::unique_ptr<MemoryInst>> memories;
  std::vector<std::unique_ptr<TableInst>> tables;
  std::vector<std::unique_ptr<GlobalInst>> globals;
  std::vector<std::unique_ptr<TagInst>> tags;
  std::vector<std::unique_ptr<InstanceData>> instances;
  uint64_t fuel = 0;
  uint64_t deadline = UINT64_MAX;  // in the engine's epoch; set with set_deadline
  // The alarm word of the thread running the store's compiled code, which
  // the ticker arms once the deadline is reached (epoch_alarm.hpp); null
  // while none runs. Written by that thread, read by the ticker's.
  std::atomic<uintptr_t*> alarm_word{nullptr};
  bool deadline_watched = false;  // in the ticker's list (under its lock)
  std::function<EpochAction(Store&)> on_deadline;
  ResourceLimiter* limiter = nullptr;
  SlotStack stack;           // the guest stack
  size_t stack_used = 0;     // slots held by calls further out (host re-entry)
  CallFrames frames;
  uint32_t host_depth = 0;
  std::shared_ptr<void> host_data;  // the embedder's, reached by its host functions
  // State that lives exactly as long as the store (component instances'
  // handle tables, which the store's host functions point into).
  std::vector<std::shared_ptr<void>> attachments;
  // The component layer's host resource table, made on first use.
  std::shared_ptr<void> resource_table;
  // The cancel flag and deadline of the calls host functions may block in.
  std::shared_ptr<void> call_bounds;
};

// A host function as a linker holds it: shared by every instance made
// from the linker, immutable once defined.
struct HostDefinition {
  std::string module;
  std::string name;
  FuncType type;
  uint32_t type_id = 0;  // in type_registry, the linker's engine's
  std::shared_ptr<const TypeRegistry> type_registry;
  HostFunction fn;
};

// Allocates and initialises an instance of `module` whose imports are
// `imports` (one per import of the module, in its order, kinds checked by
// the caller against the module's imports but not yet their types).
// Fails when the module was compiled for an engine of another fingerprint.
Result<Instance> instantiate(Store& store, std::shared_ptr<const ModuleData> module, const std::string& fingerprint,
                             std::span<const Extern> imports);

// Slot <-> public value.
uint64_t ref_bits(const Value& v);
Value to_value(ValType t, const Slot* s);
void from_value(const Value& v, Slot* s);

// Runs `func` with its arguments in args[0..] (slots); results replace them.
std::optional<Trap> invoke(StoreData& store, FuncInst* func, Slot* args);
// The same for a call from compiled code, which is a guest's call and not
// the host's: an exception no handler of the run takes comes back in
// `thrown` (the trap then only says so) for the compiled caller's
// handlers, the exceptions the run makes belong to the host's call
// further out, and its stack budget counts the call records from
// `counted_from` on (where the host's call began).
struct Exception;
std::optional<Trap> invoke_guest(StoreData& store, FuncInst* func, Slot* args, Exception*& thrown, size_t counted_from);
// Runs host function `f` on the arguments at `args` (its results replace
// them), with the guest stack in use up to slot `stack_top`.
std::optional<Trap> call_host_function(StoreData& store, FuncInst* f, Slot* args, size_t stack_top,
                                       InstanceData* caller_instance);
// Points each instruction of `code` at its handler in the dispatch loop;
// code is run only after this.
void bind_handlers(Code& code);
// The dispatch loop's handler of every operation, indexed by `Ins::op`.
const void* const* handler_table();

// A practical bound on the bytes one memory may hold, whatever its type
// allows: new pages are zeroed, so a 64-bit memory made or grown to
// terabytes would take the host down rather than fail.
constexpr uint64_t max_memory_bytes = uint64_t{1} << 32;

// Growth under the limiter; the old size, or nullopt when refused.
std::optional<uint64_t> grow_memory(StoreData& store, MemoryInst& mem, uint64_t delta_pages);
std::optional<uint64_t> grow_table(StoreData& store, TableInst& table, uint64_t delta, uint64_t init);

}  // namespace wasm::detail
