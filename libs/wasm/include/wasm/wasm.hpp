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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
struct MemoryType { Limits limits; friend bool operator==(const MemoryType&, const MemoryType&) = default; };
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

struct ImportDesc {
  std::string module;
  std::string name;
  ExternKind kind;
};
struct ExportDesc {
  std::string name;
  ExternKind kind;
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
};
const char* trap_phrase(TrapCode code);

struct TrapFrame {
  uint32_t func_index = 0;  // index in the module's function index space
  std::string name;         // from the name section; empty when absent
};

struct Trap {
  TrapCode code = TrapCode::unreachable;
  std::string message;              // the test-suite phrase, or the host's text
  std::vector<TrapFrame> backtrace; // innermost frame first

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
};

class Engine {
 public:
  explicit Engine(Config config = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Config& config() const { return config_; }
  // Safe from any thread while guests run.
  void increment_epoch() const { epoch_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  const std::atomic<uint64_t>& epoch_counter() const { return epoch_; }

 private:
  Config config_;
  mutable std::atomic<uint64_t> epoch_{0};
};

class Module {
 public:
  // Decodes, validates and translates. The engine's settings (fuel, epoch,
  // NaN canonicalisation) are built into the translated code.
  static Result<Module> compile(const Engine& engine, std::span<const uint8_t> bytes);
  // Decode and validate only.
  static std::optional<Error> validate(std::span<const uint8_t> bytes);

  std::vector<ImportDesc> imports() const;
  std::vector<ExportDesc> exports() const;
  // The type of an exported function, when `name` is one.
  std::optional<FuncType> export_func_type(const std::string& name) const;

  const detail::ModuleData& data() const { return *data_; }

 private:
  std::shared_ptr<const detail::ModuleData> data_;
  friend class Instance;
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

  // Fuel left; meaningful when the engine meters fuel.
  void set_fuel(uint64_t fuel);
  uint64_t fuel() const;

  // Deadline `delta` ticks after the engine's current epoch.
  void set_epoch_deadline(uint64_t delta);
  // Called when the deadline is reached; without one the call is interrupted.
  void on_epoch_deadline(std::function<EpochAction(Store&)> callback);

  // Not owned; must outlive the store's use of it. nullptr removes it.
  void set_limiter(ResourceLimiter* limiter);

  detail::StoreData& data() { return *data_; }

 private:
  const Engine* engine_;
  std::unique_ptr<detail::StoreData> data_;
};

// ---------------------------------------------------------------- externals
// Handles to objects owned by a store, valid while the store lives.

class Func {
 public:
  static Func host(Store& store, FuncType type, HostFunction fn);
  const FuncType& type() const;
  std::expected<std::vector<Value>, Trap> call(Store& store, std::span<const Value> args) const;
  std::expected<std::vector<Value>, Trap> call(Store& store, std::initializer_list<Value> args) const {
    return call(store, std::span<const Value>(args.begin(), args.size()));
  }
  detail::FuncInst* raw() const { return p_; }
  explicit Func(detail::FuncInst* p) : p_(p) {}

 private:
  detail::FuncInst* p_;
};

class Memory {
 public:
  static Result<Memory> create(Store& store, MemoryType type);
  uint8_t* data() const;
  uint64_t size_bytes() const;
  uint64_t pages() const;
  // Grows by `delta` pages; the old page count, or nullopt when refused.
  std::optional<uint64_t> grow(Store& store, uint64_t delta) const;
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

}  // namespace wasm
