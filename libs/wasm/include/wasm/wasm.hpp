// The embedding surface of the WebAssembly engine: compile a module once,
// instantiate it in a store with host imports, call its exports, and bound
// every call by fuel, an epoch deadline, a stack byte budget and a limiter
// that is asked before memories and tables grow.
//
//   wasm::Engine engine;
//   auto module = wasm::Module::compile(engine, bytes);       // decode + validate + translate
//   wasm::Store store(engine);
//   auto instance = wasm::Instance::create(store, *module, {});
//   auto add = instance->func("add");
//   auto results = add->call(store, {wasm::Value::from_i32(2), wasm::Value::from_i32(3)});
//
// A host that instantiates one module many times links it once:
//
//   wasm::Linker linker(engine);
//   linker.define_func("host", "log", {{wasm::ValType::i32, wasm::ValType::i32}, {}}, log_body);
//   auto pre = linker.instantiate_pre(*module);                // imports resolved, types checked
//   auto instance = pre->instantiate(store);
//   auto frame = instance->func("frame")->typed<void(float)>();
//   auto done = frame->call(store, 16.6f);
//
// A compiled module can be kept as bytes (`serialize`) and loaded again by
// an engine of the same fingerprint (`deserialize`).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "wasm/value.hpp"

namespace wasm {

namespace detail {
struct ModuleData;
struct StoreData;
struct FuncInst;
struct MemoryInst;
struct TableInst;
struct GlobalInst;
struct InstanceData;
class TypeRegistry;
class JitThread;
class NativeCompiler;
}  // namespace detail

// ---------------------------------------------------------------- types

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};
std::string to_string(const FuncType& type);

struct Limits {
  uint64_t min = 0;
  std::optional<uint64_t> max;
  friend bool operator==(const Limits&, const Limits&) = default;
};
struct MemoryType {
  Limits limits;
  bool index64 = false;  // addressed by i64 rather than i32
  friend bool operator==(const MemoryType&, const MemoryType&) = default;
};
struct TableType {
  ValType elem = ValType::funcref;
  Limits limits;
  friend bool operator==(const TableType&, const TableType&) = default;
};
struct GlobalType {
  ValType type = ValType::i32;
  bool mut = false;
  friend bool operator==(const GlobalType&, const GlobalType&) = default;
};

enum class ExternKind : uint8_t { func = 0, table = 1, memory = 2, global = 3 };

// The full type of an import or export; the member of its kind is set.
struct ExternType {
  ExternKind kind = ExternKind::func;
  FuncType func;
  TableType table;
  MemoryType memory;
  GlobalType global;
  friend bool operator==(const ExternType&, const ExternType&) = default;
};

struct ImportDesc {
  std::string module;
  std::string name;
  ExternKind kind;
  ExternType type;
};
struct ExportDesc {
  std::string name;
  ExternKind kind;
  ExternType type;
};

// ---------------------------------------------------------------- failures

// Why a guest call ended abnormally. The message of each code is the
// phrase the official test suite expects (see `trap_phrase`).
enum class TrapCode : uint8_t {
  unreachable,
  memory_out_of_bounds,
  integer_divide_by_zero,
  integer_overflow,
  bad_conversion,
  indirect_call_type_mismatch,
  undefined_element,       // table index out of range in call_indirect
  uninitialized_element,   // null entry in call_indirect
  table_out_of_bounds,     // table.get/set/fill/copy/init out of range
  null_reference,
  stack_overflow,
  out_of_fuel,
  interrupt,               // epoch deadline reached
  host,                    // a host function or the epoch callback ended the call
  uncaught_exception,      // a guest exception no handler took
};
const char* trap_phrase(TrapCode code);

struct TrapFrame {
  uint32_t func_index = 0;  // index in the module's function index space
  std::string name;         // from the name section; empty when absent
};

// A trap's backtrace keeps at most this many frames: the innermost half
// (where the trap happened) and the outermost half (how the call got
// there). Runaway recursion repeats one frame over and over, and a large
// stack budget holds well over a million of them (64 MiB: 1.68 million
// frames, about 200 MB of backtrace, built while the trap unwinds); 128
// keeps any call chain short of that whole, and far more than a person or
// a log line reads.
inline constexpr size_t max_backtrace_frames = 128;

struct Trap {
  TrapCode code = TrapCode::unreachable;
  std::string message;              // the test-suite phrase, or the host's text
  std::vector<TrapFrame> backtrace; // innermost frame first
  // Frames left out of a longer backtrace, between its innermost
  // max_backtrace_frames / 2 and its outermost ones; 0 when it is whole.
  uint64_t omitted_frames = 0;

  static Trap make(TrapCode code) { return Trap{code, trap_phrase(code), {}}; }
  static Trap host_error(std::string message) { return Trap{TrapCode::host, std::move(message), {}}; }
};

// A failure before a call: a module that does not decode (malformed) or
// validate (invalid), imports that do not fit (unlinkable), a limiter
// refusal, or a trap while the instance is initialised.
struct Error {
  enum class Kind : uint8_t { malformed, invalid, unlinkable, limit, trap } kind = Kind::invalid;
  std::string message;
  std::optional<Trap> trap;  // set when kind == trap
};

template <class T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------- engine

// The WebAssembly proposals a module may use beyond the first core
// version. A module that uses one switched off is refused by validation.
// Threads, relaxed SIMD and garbage collection are never accepted.
struct Features {
  bool simd = true;
  bool multi_value = true;
  bool bulk_memory = true;
  bool tail_call = true;
  bool exceptions = true;
  bool multi_memory = true;
  bool memory64 = true;
  bool extended_const = true;

  // Every switch off but the ones of the second core version (SIMD,
  // multi-value, bulk memory), which is what the core test suite expects.
  static Features core() {
    Features f;
    f.tail_call = f.exceptions = f.multi_memory = f.memory64 = f.extended_const = false;
    return f;
  }
  // Whether a requirement a program image names ("wasm:simd",
  // "wasm:tail-call", "wasm:exceptions", "wasm:multi-value",
  // "wasm:bulk-memory") is switched on; false for any other name.
  bool supports(std::string_view requirement) const {
    if (requirement == "wasm:simd") return simd;
    if (requirement == "wasm:tail-call") return tail_call;
    if (requirement == "wasm:exceptions") return exceptions;
    if (requirement == "wasm:multi-value") return multi_value;
    if (requirement == "wasm:bulk-memory") return bulk_memory;
    return false;
  }
};

// Where guest functions run: all in the interpreter; each one the native
// compiler takes compiled to machine code when its module is compiled (the
// rest stay in the interpreter); or tiered: every function starts in the
// interpreter, and one whose calls and loop back-edges together reach
// `tier_up_count` within a second (counted from when the count last
// started over) is compiled on the engine's background threads
// ("wasm-jit" and its workers) and entered natively from its next call
// on, while the interpreter goes on running it meanwhile. Every way gives the same
// results, traps, fuel and memory contents.
enum class Tiering : uint8_t { interpreter_only, compile_all, tiered };

struct Config {
  // Bytes of guest stack (values, locals and call frames) a call may use
  // before it ends with the stack-overflow trap.
  uint64_t stack_bytes = 512 * 1024;
  // Every NaN a float instruction produces gets the canonical bit pattern.
  bool canonicalize_nans = false;
  // Charge fuel as the guest runs; a store then needs fuel to run. Every
  // instruction but `end` and `else` costs one unit. A straight-line stretch
  // of code is paid for in full when it begins; when the store cannot pay,
  // the call ends with the out-of-fuel trap and the fuel left is unchanged.
  bool fuel = false;
  // Check the store's epoch deadline at function entries and loop back-edges
  // (a host function's own time is not interrupted).
  bool epoch = false;
  Features features;
  // Fused instructions the translator leaves out, one bit per row of its
  // fusion table (libs/wasm/src/fusions.hpp, in that order); ~0 leaves out
  // every one. For measuring what a fusion still gains and for tests that
  // hold the fused and the plain translation to the same results: the
  // guest sees no difference, it only runs slower. Built into translated
  // code, so it is part of the fingerprint when not 0.
  uint64_t fusions_off = 0;
  Tiering tiering = Tiering::interpreter_only;
  // Built into translated code when tiered (part of the fingerprint then).
  uint32_t tier_up_count = 1000;
};

class Engine {
 public:
  explicit Engine(Config config = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Config& config() const { return config_; }
  // What compiled code depends on: the engine's code format and the
  // settings built into translated code. Two engines with the same
  // fingerprint run each other's modules and load each other's serialised
  // modules; any change that makes translated code incompatible changes it.
  // Stable from run to run and between builds of the same engine version.
  const std::string& fingerprint() const { return fingerprint_; }
  // A 64-bit hash of the fingerprint (FNV-1a), for file names.
  uint64_t fingerprint_hash() const { return fingerprint_hash_; }
  // Safe from any thread while guests run.
  void increment_epoch() const;
  uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  const std::atomic<uint64_t>& epoch_counter() const { return epoch_; }
  // The engine's numbering of function types, which every module, store
  // and linker of this engine shares (the engine's internals).
  detail::TypeRegistry& types() const { return *types_; }
  const std::shared_ptr<detail::TypeRegistry>& type_registry() const { return types_; }
  // The background compiler of a tiered engine (the engine's internals),
  // started on first use.
  detail::JitThread& jit_thread() const;
  // The engine's code generator, in a helper process started on first use
  // (the engine's internals).
  detail::NativeCompiler& native_compiler() const;

 private:
  Config config_;
  std::string fingerprint_;
  // Read by the dispatch loop on every epoch check; it stays where it was
  // (members added below it), which keeps the loop's code as measured.
  mutable std::atomic<uint64_t> epoch_{0};
  uint64_t fingerprint_hash_ = 0;
  std::shared_ptr<detail::TypeRegistry> types_;
  // The background compiler of a tiered engine, started when a function
  // first gets hot and stopped with the engine.
  mutable std::once_flag jit_once_;
  mutable std::unique_ptr<detail::JitThread> jit_;
  mutable std::once_flag compiler_once_;
  mutable std::unique_ptr<detail::NativeCompiler> compiler_;
};

// Why this machine cannot compile guests to machine code (its code
// generator did not start), or nullopt when it can.
std::optional<std::string> native_tier_unavailable();

class Module {
 public:
  // Decodes, validates and translates. The engine's settings (fuel, epoch,
  // NaN canonicalisation) are built into the translated code.
  static Result<Module> compile(const Engine& engine, std::span<const uint8_t> bytes);
  // Decode and validate only.
  static std::optional<Error> validate(std::span<const uint8_t> bytes);

  // The compiled module as bytes: a header with the engine's fingerprint,
  // the translated code and a digest over all of it.
  std::vector<uint8_t> serialize() const;
  // Loads what `serialize` wrote. A blob from an engine of another
  // fingerprint, a truncated, extended or altered one, one from an engine
  // that only interprets (its form leaves the function bodies behind) into
  // an engine that makes machine code, or anything else is refused with an
  // error of kind malformed; nothing in it is trusted
  // before its digest matches, and every read stays inside it. The digest
  // is not a secret: keep blobs where only this user can write, or seal
  // them with a key of your own, since a blob that is forged with a valid
  // digest runs as the code it holds.
  static Result<Module> deserialize(const Engine& engine, std::span<const uint8_t> bytes);
  // The same for a blob whose every byte the caller has just proven with a
  // keyed seal of its own (a checked HMAC): the engine's digest, which can
  // only catch less, is not computed again. Reads still stay inside it.
  static Result<Module> deserialize_sealed(const Engine& engine, std::span<const uint8_t> bytes);

  // Imports and exports in the module's order, with their full types.
  std::vector<ImportDesc> imports() const;
  std::vector<ExportDesc> exports() const;
  // The type of an exported function, when `name` is one.
  std::optional<FuncType> export_func_type(const std::string& name) const;
  // The fingerprint of the engine that compiled (or loaded) the module.
  const std::string& fingerprint() const { return *fingerprint_; }
  // How many of its functions run as machine code (the rest run in the
  // interpreter); 0 unless the engine compiles them.
  size_t native_functions() const;

  const detail::ModuleData& data() const { return *data_; }

 private:
  std::shared_ptr<const detail::ModuleData> data_;
  std::shared_ptr<const std::string> fingerprint_;
  friend class Instance;
  friend class Linker;
  friend class InstancePre;
};

// ---------------------------------------------------------------- store

// What the epoch-deadline callback answers.
struct EpochAction {
  enum class Kind : uint8_t { keep_going, interrupt, fail } kind = Kind::interrupt;
  uint64_t delta = 1;   // keep_going: the new deadline, in ticks after now
  std::string error;    // fail: the host error carried in the trap
  static EpochAction keep_going_for(uint64_t delta) { return {Kind::keep_going, delta, {}}; }
  static EpochAction stop() { return {Kind::interrupt, 0, {}}; }
  static EpochAction failure(std::string error) { return {Kind::fail, 0, std::move(error)}; }
};

// Asked before a memory or table grows and for the counts a store may
// hold. A refused memory.grow answers -1 to the guest; a refused initial
// size or count makes instantiation fail.
class ResourceLimiter {
 public:
  virtual ~ResourceLimiter() = default;
  virtual bool memory_growing(uint64_t current_bytes, uint64_t desired_bytes, std::optional<uint64_t> max_bytes) = 0;
  virtual bool table_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> max) = 0;
  virtual uint64_t instances() const { return 10000; }
  virtual uint64_t tables() const { return 10000; }
  virtual uint64_t memories() const { return 10000; }
};

class Store;
class Memory;

// What a host function sees of its caller.
class Caller {
 public:
  Store& store() { return *store_; }
  // The calling instance's exported memory of that name, if any.
  std::optional<Memory> memory(const std::string& export_name = "memory");
  // Fuel the guest has left, its spending so far taken off. What is set
  // here pays for the guest's code after the host function returns (the
  // rest of a straight-line stretch already paid for runs regardless).
  uint64_t fuel() const;
  void set_fuel(uint64_t fuel);
  // Takes `amount` from the fuel; when less is left, the fuel stays as it
  // was and the answer is the out-of-fuel trap for the host function to
  // return.
  std::optional<Trap> consume_fuel(uint64_t amount);

  Caller(Store* store, detail::InstanceData* instance) : store_(store), instance_(instance) {}

 private:
  Store* store_;
  detail::InstanceData* instance_;
};

// A host function writes its results (the count of the type) and returns
// nothing, or returns a Trap to end the guest's call.
using HostFunction =
    std::function<std::optional<Trap>(Caller&, std::span<const Value> args, std::span<Value> results)>;

class Store {
 public:
  explicit Store(const Engine& engine);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const Engine& engine() const { return *engine_; }

  // Fuel left. Setting it fails when the engine does not meter fuel
  // (a store there would run without the bound the caller asked for).
  std::expected<void, Error> set_fuel(uint64_t fuel);
  uint64_t fuel() const;

  // Data of the embedder's own, for its host functions to reach through
  // `Caller::store()`. The store keeps it alive until replaced or the
  // store ends.
  void set_host_data(std::shared_ptr<void> data);
  template <class T>
  T* host_data() const {
    return static_cast<T*>(host_data_raw());
  }

  // Deadline `delta` ticks after the engine's current epoch.
  void set_epoch_deadline(uint64_t delta);
  // Called when the deadline is reached; without one the call is interrupted.
  void on_epoch_deadline(std::function<EpochAction(Store&)> callback);

  // Not owned; must outlive the store's use of it. nullptr removes it.
  void set_limiter(ResourceLimiter* limiter);

  detail::StoreData& data() { return *data_; }

 private:
  void* host_data_raw() const;
  const Engine* engine_;
  std::unique_ptr<detail::StoreData> data_;
};

// ---------------------------------------------------------------- externals
// Handles to objects owned by a store, valid while the store lives.

template <class Signature>
class TypedFunc;

class Func {
 public:
  static Func host(Store& store, FuncType type, HostFunction fn);
  const FuncType& type() const;
  // Untyped call: the arguments must match the parameter types in count
  // and type, or the call ends with a host trap saying which differs.
  std::expected<std::vector<Value>, Trap> call(Store& store, std::span<const Value> args) const;
  std::expected<std::vector<Value>, Trap> call(Store& store, std::initializer_list<Value> args) const {
    return call(store, std::span<const Value>(args.begin(), args.size()));
  }
  // The same function with its type fixed at compile time, for calls that
  // convert nothing at run time; nullopt when `Signature` (for example
  // `int32_t(float, double)`, `void()`, `std::tuple<int32_t, int64_t>(int32_t)`)
  // is not the function's type. Parameters and results are int32_t,
  // uint32_t (i32), int64_t, uint64_t (i64), float (f32) or double (f64).
  template <class Signature>
  std::optional<TypedFunc<Signature>> typed() const;

  detail::FuncInst* raw() const { return p_; }
  explicit Func(detail::FuncInst* p) : p_(p) {}

 private:
  // Calls with arguments and results as raw 64-bit slots, one a value
  // (results overwrite the arguments). Private: only a typed function,
  // whose signature was checked, knows the slots fit.
  std::optional<Trap> call_slots(Store& store, uint64_t* slots) const;
  template <class Signature>
  friend class TypedFunc;

  detail::FuncInst* p_;
};

namespace detail {
template <class T>
struct WasmTypeOf;
template <> struct WasmTypeOf<int32_t> { static constexpr ValType type = ValType::i32; };
template <> struct WasmTypeOf<uint32_t> { static constexpr ValType type = ValType::i32; };
template <> struct WasmTypeOf<int64_t> { static constexpr ValType type = ValType::i64; };
template <> struct WasmTypeOf<uint64_t> { static constexpr ValType type = ValType::i64; };
template <> struct WasmTypeOf<float> { static constexpr ValType type = ValType::f32; };
template <> struct WasmTypeOf<double> { static constexpr ValType type = ValType::f64; };

template <class T>
uint64_t to_slot(T v) {
  if constexpr (std::is_same_v<T, float>) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
  } else if constexpr (std::is_same_v<T, double>) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits;
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<uint32_t>(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}
template <class T>
T from_slot(uint64_t s) {
  if constexpr (std::is_same_v<T, float>) {
    uint32_t bits = static_cast<uint32_t>(s);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    double v;
    std::memcpy(&v, &s, 8);
    return v;
  } else {
    return static_cast<T>(s);
  }
}

template <class R>
struct ResultTypes {
  static std::vector<ValType> list() { return {WasmTypeOf<R>::type}; }
  static constexpr size_t count = 1;
  static R read(const uint64_t* s) { return from_slot<R>(s[0]); }
};
template <>
struct ResultTypes<void> {
  static std::vector<ValType> list() { return {}; }
  static constexpr size_t count = 0;
  static void read(const uint64_t*) {}
};
template <class... Rs>
struct ResultTypes<std::tuple<Rs...>> {
  static std::vector<ValType> list() { return {WasmTypeOf<Rs>::type...}; }
  static constexpr size_t count = sizeof...(Rs);
  static std::tuple<Rs...> read(const uint64_t* s) {
    return read_at(s, std::index_sequence_for<Rs...>{});
  }
  template <size_t... I>
  static std::tuple<Rs...> read_at(const uint64_t* s, std::index_sequence<I...>) {
    return std::tuple<Rs...>(from_slot<Rs>(s[I])...);
  }
};
}  // namespace detail

template <class R, class... Args>
class TypedFunc<R(Args...)> {
 public:
  std::expected<R, Trap> call(Store& store, Args... args) const {
    constexpr size_t n = std::max(sizeof...(Args), detail::ResultTypes<R>::count);
    uint64_t slots[n == 0 ? 1 : n];
    size_t i = 0;
    ((slots[i++] = detail::to_slot(args)), ...);
    (void)i;
    if (auto trap = func_.call_slots(store, slots)) return std::unexpected(std::move(*trap));
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return detail::ResultTypes<R>::read(slots);
    }
  }
  const Func& func() const { return func_; }
  explicit TypedFunc(Func f) : func_(f) {}

 private:
  Func func_;
};

namespace detail {
template <class Signature>
struct SignatureOf;
template <class R, class... Args>
struct SignatureOf<R(Args...)> {
  static FuncType type() { return FuncType{{WasmTypeOf<Args>::type...}, ResultTypes<R>::list()}; }
};
}  // namespace detail

template <class Signature>
std::optional<TypedFunc<Signature>> Func::typed() const {
  if (type() != detail::SignatureOf<Signature>::type()) return std::nullopt;
  return TypedFunc<Signature>(*this);
}

class Memory {
 public:
  static Result<Memory> create(Store& store, MemoryType type);
  uint8_t* data() const;
  uint64_t size_bytes() const;
  uint64_t pages() const;
  // Grows by `delta` pages; the old page count, or nullopt when refused.
  // Growth may move the memory: pointers from `data()` are stale after it.
  std::optional<uint64_t> grow(Store& store, uint64_t delta) const;
  // Copies between the memory and the host; false (and nothing copied)
  // when the range does not lie wholly inside the memory.
  [[nodiscard]] bool read(uint64_t offset, std::span<uint8_t> out) const;
  [[nodiscard]] bool write(uint64_t offset, std::span<const uint8_t> in) const;
  MemoryType type() const;
  detail::MemoryInst* raw() const { return p_; }
  explicit Memory(detail::MemoryInst* p) : p_(p) {}

 private:
  detail::MemoryInst* p_;
};

class Table {
 public:
  static Result<Table> create(Store& store, TableType type, Value init);
  uint64_t size() const;
  std::optional<Value> get(uint64_t index) const;
  bool set(uint64_t index, const Value& value) const;
  TableType type() const;
  detail::TableInst* raw() const { return p_; }
  explicit Table(detail::TableInst* p) : p_(p) {}

 private:
  detail::TableInst* p_;
};

class Global {
 public:
  static Global create(Store& store, GlobalType type, Value value);
  Value get() const;
  bool set(const Value& value) const;  // false when immutable or of another type
  GlobalType type() const;
  detail::GlobalInst* raw() const { return p_; }
  explicit Global(detail::GlobalInst* p) : p_(p) {}

 private:
  detail::GlobalInst* p_;
};

struct Extern {
  ExternKind kind = ExternKind::func;
  void* ptr = nullptr;  // the detail:: object of that kind
  Extern(Func f) : kind(ExternKind::func), ptr(f.raw()) {}
  Extern(Table t) : kind(ExternKind::table), ptr(t.raw()) {}
  Extern(Memory m) : kind(ExternKind::memory), ptr(m.raw()) {}
  Extern(Global g) : kind(ExternKind::global), ptr(g.raw()) {}
  Extern(ExternKind k, void* p) : kind(k), ptr(p) {}
};

// Imports by (module, name).
class Imports {
 public:
  void define(const std::string& module, const std::string& name, Extern item) {
    items_.insert_or_assign({module, name}, item);
  }
  const Extern* find(const std::string& module, const std::string& name) const {
    auto it = items_.find({module, name});
    return it == items_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, Extern> items_;
};

class Instance {
 public:
  // Links the imports, allocates and initialises the instance (under the
  // store's limiter, fuel and deadline) and runs its start function.
  static Result<Instance> create(Store& store, const Module& module, const Imports& imports);

  std::optional<Func> func(const std::string& name) const;
  std::optional<Memory> memory(const std::string& name) const;
  std::optional<Table> table(const std::string& name) const;
  std::optional<Global> global(const std::string& name) const;
  std::optional<Extern> export_of(const std::string& name) const;
  std::vector<ExportDesc> exports() const;

  detail::InstanceData* raw() const { return p_; }
  explicit Instance(detail::InstanceData* p) : p_(p) {}

 private:
  detail::InstanceData* p_;
};

namespace detail {
struct HostDefinition;
}

class InstancePre;

// Host functions by (module, name), defined once for an engine and used to
// instantiate modules in any of its stores. Each definition carries the
// type it is linked under; a module whose import of that name declares
// another type does not link.
class Linker {
 public:
  explicit Linker(const Engine& engine);

  // Fails (unlinkable) when (module, name) is defined already.
  std::expected<void, Error> define_func(const std::string& module, const std::string& name, FuncType type,
                                         HostFunction fn);

  // Resolves every import of `module`: fails (unlinkable) at the first
  // import that is not defined, is not a function or has another type, or
  // when the module was compiled by an engine of another fingerprint.
  Result<InstancePre> instantiate_pre(const Module& module) const;
  Result<Instance> instantiate(Store& store, const Module& module) const;

 private:
  const Engine* engine_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const detail::HostDefinition>> defs_;
};

// A module with its imports resolved: instantiating it can fail only on
// the store's limits, its own initialisation or its start function.
// Immutable; share it between threads and stores of the engine.
class InstancePre {
 public:
  Result<Instance> instantiate(Store& store) const;
  const Module& module() const { return module_; }

 private:
  InstancePre(Module module, std::vector<std::shared_ptr<const detail::HostDefinition>> imports)
      : module_(std::move(module)), imports_(std::move(imports)) {}
  Module module_;
  std::vector<std::shared_ptr<const detail::HostDefinition>> imports_;
  friend class Linker;
};

}  // namespace wasm
