// Instances and the embedding surface: compiling, linking imports,
// allocating memories, tables and globals under the store's limiter,
// initialising segments, running the start function, and calls.
#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "const_expr.hpp"
#include "epoch_alarm.hpp"
#include "native.hpp"
#include "native_compiler.hpp"
#include "reader.hpp"
#include "runtime.hpp"
#include "serialize.hpp"
#include "type_registry.hpp"

namespace wasm {

using namespace detail;

namespace detail {

// Grows the buffer to at least this many bytes and never shrinks it; new bytes read as zero on
// each path. Small buffers live on the heap. The first request of mapped_memory_bytes or more
// moves the contents into an anonymous mapping, where later growth stays. A failure leaves data
// and size as they were. On success data may have moved, so a pointer taken from it earlier must
// be read again.
bool MemoryInst::resize(uint64_t bytes) {
  if (bytes <= size) return true;
  if (mapped) {
    // Pages that mremap adds to an anonymous mapping arrive zeroed, so this path needs no memset.
    void* p = ::mremap(data, size, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data = static_cast<uint8_t*>(p);
  } else if (bytes < mapped_memory_bytes && !data) {
    data = static_cast<uint8_t*>(std::calloc(bytes, 1));
    if (!data) return false;
  } else if (bytes < mapped_memory_bytes) {
    auto* p = static_cast<uint8_t*>(std::realloc(data, bytes));
    if (!p) return false;
    // realloc leaves the added tail undefined, while WebAssembly requires grown memory to read as
    // zero.
    std::memset(p + size, 0, bytes - size);
    data = p;
  } else {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // The old contents are copied before the heap block is freed. With size 0 there may be no
    // block at all, hence the test; free accepts null.
    if (size) std::memcpy(p, data, size);
    std::free(data);
    data = static_cast<uint8_t*>(p);
    mapped = true;
  }
  size = bytes;
  return true;
}

// Gives the buffer back the way it was obtained. munmap needs the mapped length, so size is
// cleared afterwards. The reset leaves an empty memory that can be released again or resized anew.
void MemoryInst::release() {
  if (mapped)
    ::munmap(data, size);
  else
    std::free(data);
  data = nullptr;
  size = 0;
  mapped = false;
}

}  // namespace detail

const char* to_string(ValType t) {
  switch (t) {
    case ValType::i32: return "i32";
    case ValType::i64: return "i64";
    case ValType::f32: return "f32";
    case ValType::f64: return "f64";
    case ValType::v128: return "v128";
    case ValType::funcref: return "funcref";
    case ValType::externref: return "externref";
  }
  return "?";
}

// Nine significant digits for f32 and seventeen for f64 are enough to read back the same number. A
// v128 prints its sixteen bytes in storage order as 32 hex digits.
std::string to_string(const Value& v) {
  char buf[96];
  switch (v.type) {
    case ValType::i32: std::snprintf(buf, sizeof buf, "%d:i32", v.i32); break;
    case ValType::i64: std::snprintf(buf, sizeof buf, "%lld:i64", static_cast<long long>(v.i64)); break;
    case ValType::f32: std::snprintf(buf, sizeof buf, "%.9g:f32", static_cast<double>(v.f32)); break;
    case ValType::f64: std::snprintf(buf, sizeof buf, "%.17g:f64", v.f64); break;
    case ValType::v128: {
      std::string s = "v128:";
      for (uint8_t b : v.v128) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s;
    }
    case ValType::funcref: return v.ref.is_null() ? "null:funcref" : "func:funcref";
    case ValType::externref:
      if (v.ref.is_null()) return "null:externref";
      // Host references are stored one higher than their number, which leaves 0 free to mean null:
      // number 5 is held as 6 and prints as "5:externref".
      std::snprintf(buf, sizeof buf, "%llu:externref", static_cast<unsigned long long>(v.ref.host - 1));
      break;
  }
  return buf;
}

// Types are separated by single spaces, so two parameters and one result give "(i32 i64) ->
// (f32)", and a function with neither gives "() -> ()".
std::string to_string(const FuncType& t) {
  std::string s = "(";
  for (size_t i = 0; i < t.params.size(); ++i) s += (i ? " " : "") + std::string(to_string(t.params[i]));
  s += ") -> (";
  for (size_t i = 0; i < t.results.size(); ++i) s += (i ? " " : "") + std::string(to_string(t.results[i]));
  return s + ")";
}

// Returns string literals, so the caller frees nothing. A code that matches no case falls through
// to "trap".
const char* trap_phrase(TrapCode code) {
  switch (code) {
    case TrapCode::unreachable: return "unreachable";
    case TrapCode::memory_out_of_bounds: return "out of bounds memory access";
    case TrapCode::integer_divide_by_zero: return "integer divide by zero";
    case TrapCode::integer_overflow: return "integer overflow";
    case TrapCode::bad_conversion: return "invalid conversion to integer";
    case TrapCode::indirect_call_type_mismatch: return "indirect call type mismatch";
    case TrapCode::undefined_element: return "undefined element";
    case TrapCode::uninitialized_element: return "uninitialized element";
    case TrapCode::table_out_of_bounds: return "out of bounds table access";
    case TrapCode::null_reference: return "null reference";
    case TrapCode::stack_overflow: return "call stack exhausted";
    case TrapCode::out_of_fuel: return "all fuel consumed";
    case TrapCode::interrupt: return "interrupt";
    case TrapCode::host: return "host error";
    case TrapCode::uncaught_exception: return "uncaught exception";
  }
  return "trap";
}

// The hash is computed from the fingerprint_ member, not from the parameter, so the class must
// declare fingerprint_ before fingerprint_hash_: members are initialised in declaration order.
Engine::Engine(Config config)
    : config_(config),
      fingerprint_(detail::engine_fingerprint(config)),
      fingerprint_hash_(detail::fnv1a64(fingerprint_)),
      types_(std::make_shared<detail::TypeRegistry>()) {}
void Engine::increment_epoch() const {
  // Relaxed is enough for the count itself: concurrent increments are not lost, but the add orders
  // no other memory.
  epoch_.fetch_add(1, std::memory_order_relaxed);
  detail::sound_epoch_alarms(*this);  // after the epoch, which an armed alarm says has moved
}

// The helper goes first: a compile in progress then ends at once, and the
// background compiler it held up stops.
Engine::~Engine() {
  // The compiler is told to stop here but destroyed last, after jit_.
  if (compiler_) compiler_->shut_down();
  jit_.reset();
  compiler_.reset();
}

// ------------------------------------------------------------------ module

namespace {

// The empty last field is the trap, which a compile failure does not have; trap_error fills it.
Error to_error(const CompileError& e) { return Error{e.kind, e.message, std::nullopt}; }

}  // namespace

// Works on its own copy of the bytes, because code bodies and data segments keep pointers into
// them, so the caller's span may go away after the return. A CompileError from decoding, numbering
// or validation becomes an Error; other exceptions, such as a failed allocation, pass through.
// Native code is attached once validation has succeeded.
Result<Module> Module::compile(const Engine& engine, std::span<const uint8_t> bytes) {
  auto data = std::make_shared<ModuleData>();
  data->bytes.assign(bytes.begin(), bytes.end());
  try {
    decode(*data);
    assign_type_ids(*data, engine);
    detail::validate(*data, engine.config());
  } catch (const CompileError& e) {
    return std::unexpected(to_error(e));
  }
  attach_native(*data, engine);
  Module m;
  m.data_ = std::move(data);
  // The engine's fingerprint travels with the module, so that instantiate can refuse a store whose
  // engine has other settings.
  m.fingerprint_ = std::make_shared<const std::string>(engine.fingerprint());
  return m;
}

// A module compiled ahead reports a fixed count. A tiered one reports an atomic counter, so two
// calls may give different answers.
size_t Module::native_functions() const {
  if (data_->native) return data_->native->compiled;
  return data_->tier ? data_->tier->compiled.load(std::memory_order_relaxed) : 0;
}

std::optional<std::string> native_tier_unavailable() { return detail::native_unavailable(); }

std::optional<Error> Module::validate(std::span<const uint8_t> bytes) {
  // A temporary engine with the default configuration judges the bytes, so the answer holds for
  // default settings and not for those of some other engine.
  Engine engine;
  auto m = compile(engine, bytes);
  if (!m) return m.error();
  return std::nullopt;
}

std::vector<ImportDesc> Module::imports() const {
  std::vector<ImportDesc> out;
  for (const auto& i : data_->imports) {
    ExternType t{.kind = i.kind};
    switch (i.kind) {
      case ExternKind::func: t.func = data_->types[i.type_index]; break;
      case ExternKind::table: t.table = i.table; break;
      case ExternKind::memory: t.memory = i.memory; break;
      case ExternKind::global: t.global = i.global; break;
      default: t.func = data_->types[i.type_index]; break;  // a tag: its function type
    }
    out.push_back(ImportDesc{i.module, i.name, i.kind, std::move(t)});
  }
  return out;
}

std::vector<ExportDesc> Module::exports() const {
  std::vector<ExportDesc> out;
  std::vector<uint32_t> tags;
  // An export's index counts imports first and then the module's own definitions, and the module's
  // lists are laid out the same way. A function takes two steps: funcs gives its type index, and
  // types gives the signature.
  for (const auto& e : data_->exports) {
    ExternType t{.kind = e.kind};
    switch (e.kind) {
      case ExternKind::func: t.func = data_->types[data_->funcs[e.index]]; break;
      case ExternKind::table: t.table = data_->tables[e.index]; break;
      case ExternKind::memory: t.memory = data_->memories[e.index]; break;
      case ExternKind::global: t.global = data_->globals[e.index]; break;
      default:  // a tag: its function type
        // The tag list is built when the first exported tag is met and reused for later ones.
        if (tags.empty()) tags = module_tags(*data_);
        t.func = data_->types[tags[e.index]];
        break;
    }
    out.push_back(ExportDesc{e.name, e.kind, std::move(t)});
  }
  return out;
}

// An export of that name but of another kind counts as absent.
std::optional<FuncType> Module::export_func_type(const std::string& name) const {
  for (const auto& e : data_->exports)
    if (e.name == name && e.kind == ExternKind::func) return data_->types[data_->funcs[e.index]];
  return std::nullopt;
}

// ------------------------------------------------------------------ store

Store::Store(const Engine& engine) : engine_(&engine), data_(std::make_unique<StoreData>()) {
  // The engine is held by address, so it must outlive the store.
  data_->engine = &engine;
  data_->store = this;
}
Store::~Store() {
  // Done in the destructor's body, while the store's data still exists; members are destroyed
  // after the body ends.
  if (data_) detail::forget_deadline(*data_);
}
std::expected<void, Error> Store::set_fuel(uint64_t fuel) {
  // Without fuel enabled in the engine the request is an error, and the stored amount stays
  // unchanged.
  if (!engine_->config().fuel) return std::unexpected(Error{Error::Kind::invalid, "fuel is not enabled in this engine", {}});
  data_->fuel = fuel;
  return {};
}
uint64_t Store::fuel() const { return data_->fuel; }
void Store::set_host_data(std::shared_ptr<void> data) { data_->host_data = std::move(data); }
void* Store::host_data_raw() const { return data_->host_data.get(); }
// The argument is relative to the current epoch: at epoch 7 a delta of 3 sets the deadline to 10.
void Store::set_epoch_deadline(uint64_t delta) { detail::set_deadline(*data_, engine_->epoch() + delta); }
void Store::on_epoch_deadline(std::function<EpochAction(Store&)> cb) { data_->on_deadline = std::move(cb); }
// The limiter is borrowed, not owned, and must stay alive while the store may consult it. Null
// means no limits are asked for.
void Store::set_limiter(ResourceLimiter* limiter) { data_->limiter = limiter; }

// Finds an exported memory of the calling instance; a caller without an instance gets nothing.
std::optional<Memory> Caller::memory(const std::string& name) {
  if (!instance_) return std::nullopt;
  for (const auto& [n, e] : instance_->exports)
    if (n == name && e.kind == ExternKind::memory) return Memory(static_cast<MemoryInst*>(e.ptr));
  return std::nullopt;
}

uint64_t Caller::fuel() const { return store_->data().fuel; }
void Caller::set_fuel(uint64_t fuel) { store_->data().fuel = fuel; }
std::optional<Trap> Caller::consume_fuel(uint64_t amount) {
  uint64_t& fuel = store_->data().fuel;
  // Compared before subtracting, since the unsigned count would otherwise wrap. A refused request
  // takes nothing: with 5 left, asking for 8 traps and leaves 5, while asking for 5 succeeds and
  // leaves 0.
  if (fuel < amount) return Trap::make(TrapCode::out_of_fuel);
  fuel -= amount;
  return std::nullopt;
}

// ------------------------------------------------------------------ externals

Func Func::host(Store& store, FuncType type, HostFunction fn) {
  auto f = std::make_unique<FuncInst>();
  // The type is interned before the next line moves it away. The number it gets is what import
  // linking compares later.
  f->type_id = store.engine().types().intern(type);
  f->type = std::move(type);
  f->host = std::move(fn);
  // The store owns the function and the returned handle is a bare pointer, valid as long as the
  // store's data. Each object has its own allocation, so its address survives growth of the
  // vector.
  FuncInst* p = f.get();
  store.data().funcs.push_back(std::move(f));
  return Func(p);
}

const FuncType& Func::type() const { return p_->type; }

// Checks the arguments, flattens them into 64-bit slots, runs the function and rebuilds values
// from the same slots. A wrong count or type comes back as a host trap before anything runs.
std::expected<std::vector<Value>, Trap> Func::call(Store& store, std::span<const Value> args) const {
  const FuncType& t = p_->type;
  if (args.size() != t.params.size()) return std::unexpected(Trap::host_error("wrong number of arguments"));
  // A v128 takes two slots and each other type one, so parameters (i32, v128) need 3.
  uint32_t n = 0;
  for (ValType v : t.params) n += v == ValType::v128 ? 2 : 1;
  uint32_t r = 0;
  for (ValType v : t.results) r += v == ValType::v128 ? 2 : 1;
  // The few slots of most calls live on the stack: a call allocates only
  // its results.
  Slot small[20];
  std::vector<Slot> large;
  std::span<Slot> slots(small);
  // Results overwrite the arguments from slot 0, so the buffer must fit the larger of the two,
  // plus one spare. Up to 19 slots use the stack array, since 19 + 1 = 20; with 20 the vector
  // takes over.
  if (std::max(n, r) + 1 > std::size(small)) {
    large.resize(std::max(n, r) + 1);
    slots = large;
  }
  uint32_t s = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].type != t.params[i]) return std::unexpected(Trap::host_error("argument type mismatch"));
    from_value(args[i], &slots[s]);
    s += args[i].type == ValType::v128 ? 2 : 1;
  }
  if (std::optional<Trap> trap = call_slots(store, &slots[0].u64)) return std::unexpected(std::move(*trap));
  std::vector<Value> out;
  out.reserve(t.results.size());
  // Reading starts again at slot 0, where the callee left its first result.
  s = 0;
  for (ValType v : t.results) {
    out.push_back(to_value(v, &slots[s]));
    s += v == ValType::v128 ? 2 : 1;
  }
  return out;
}

// The unchecked form of call: the buffer must already hold arguments of the right types and be
// large enough for the results too, which replace them.
std::optional<Trap> Func::call_slots(Store& store, uint64_t* slots) const {
  StoreData& st = store.data();
  // Each host re-entry nests a native call; this bounds the native stack.
  if (st.host_depth > max_host_depth) return Trap::make(TrapCode::stack_overflow);
  // An exception from the embedder's code (a host function, the epoch
  // callback, the limiter) passes through unchanged; the depth is given
  // back on that way out too, or the store would refuse calls for good.
  struct Depth {
    uint32_t& depth;
    ~Depth() { --depth; }
  } depth{++st.host_depth};
  return invoke(st, p_, reinterpret_cast<Slot*>(slots));
}

namespace {

// Gives a new memory its minimum size. The limiter is asked first, with a current size of 0, then
// the fixed ceiling applies, and then the allocation is tried. The conversion from pages
// saturates, so that a huge page count is not taken for a small one by wrapping. With 64 KiB
// pages, a minimum of 2 asks for 131072 bytes.
std::optional<Error> allocate_memory(StoreData& st, MemoryInst& m) {
  uint64_t bytes = saturating_page_bytes(m.type.limits.min);
  if (st.limiter) {
    auto max = m.type.limits.max ? std::optional(saturating_page_bytes(*m.type.limits.max)) : std::nullopt;
    if (!st.limiter->memory_growing(0, bytes, max)) return Error{Error::Kind::limit, "memory minimum size refused by the limiter", {}};
  }
  if (bytes > max_memory_bytes) return Error{Error::Kind::limit, "memory minimum size too large", {}};
  if (!m.resize(bytes)) return Error{Error::Kind::limit, "out of memory", {}};
  return std::nullopt;
}

}  // namespace

Result<Memory> Memory::create(Store& store, MemoryType type) {
  auto m = std::make_unique<MemoryInst>();
  m->type = type;
  // Allocation comes before the store takes the memory, so a refused one never joins the store's
  // list or its count.
  if (auto e = allocate_memory(store.data(), *m)) return std::unexpected(*e);
  MemoryInst* p = m.get();
  store.data().memories.push_back(std::move(m));
  return Memory(p);
}
uint8_t* Memory::data() const { return p_->data; }
uint64_t Memory::size_bytes() const { return p_->size; }
uint64_t Memory::pages() const { return p_->pages(); }
std::optional<uint64_t> Memory::grow(Store& store, uint64_t delta) const { return grow_memory(store.data(), *p_, delta); }
bool Memory::read(uint64_t offset, std::span<uint8_t> out) const {
  // Two comparisons instead of offset + length, whose sum could wrap. With 65536 bytes and offset
  // 65530 there are 6 left, so a length of 10 is refused and nothing is copied. An empty read at
  // the very end succeeds.
  if (offset > p_->size || out.size() > p_->size - offset) return false;
  // A memory of size 0 may have no buffer, and memcpy must not be given null even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), p_->data + offset, out.size());
  return true;
}
bool Memory::write(uint64_t offset, std::span<const uint8_t> in) const {
  // The same bounds rule as in read: a write that does not fit changes nothing.
  if (offset > p_->size || in.size() > p_->size - offset) return false;
  if (!in.empty()) std::memcpy(p_->data + offset, in.data(), in.size());
  return true;
}
MemoryType Memory::type() const {
  MemoryType t = p_->type;
  // The minimum reported is the current size, not the declared one: a memory declared with 1 page
  // and grown to 3 reports 3. Import matching judges memories the same way.
  t.limits.min = p_->pages();
  return t;
}

Result<Table> Table::create(Store& store, TableType type, Value init) {
  auto t = std::make_unique<TableInst>();
  t->type = type;
  StoreData& st = store.data();
  if (st.limiter && !st.limiter->table_growing(0, type.limits.min, type.limits.max))
    return std::unexpected(Error{Error::Kind::limit, "table minimum size refused by the limiter", {}});
  // Each element is a single 64-bit word holding the reference's bits, with 0 for null.
  t->elems.assign(type.limits.min, ref_bits(init));
  TableInst* p = t.get();
  st.tables.push_back(std::move(t));
  return Table(p);
}
uint64_t Table::size() const { return p_->elems.size(); }
// The table stores bare bits, so the element type is what turns them back into a value. A
// reference fits one slot.
std::optional<Value> Table::get(uint64_t i) const {
  if (i >= p_->elems.size()) return std::nullopt;
  Slot s;
  s.u64 = p_->elems[i];
  return to_value(p_->type.elem, &s);
}
bool Table::set(uint64_t i, const Value& v) const {
  // An index past the end or a value of another type leaves the table unchanged.
  if (i >= p_->elems.size() || v.type != p_->type.elem) return false;
  p_->elems[i] = ref_bits(v);
  return true;
}
TableType Table::type() const {
  TableType t = p_->type;
  t.limits.min = p_->elems.size();
  return t;
}

Global Global::create(Store& store, GlobalType type, Value value) {
  auto g = std::make_unique<GlobalInst>();
  g->type = type;
  // Both slots start at zero, so the high half is defined even for types that fill just the first.
  Slot s[2] = {};
  value.type = type.type;
  from_value(value, s);
  g->lo = s[0].u64;
  g->hi = s[1].u64;
  GlobalInst* p = g.get();
  store.data().globals.push_back(std::move(g));
  return Global(p);
}
Value Global::get() const {
  Slot s[2];
  s[0].u64 = p_->lo;
  s[1].u64 = p_->hi;
  return to_value(p_->type.type, s);
}
bool Global::set(const Value& v) const {
  // Refuses immutable globals and values of another type; no conversion is attempted.
  if (!p_->type.mut || v.type != p_->type.type) return false;
  Slot s[2] = {};
  from_value(v, s);
  p_->lo = s[0].u64;
  p_->hi = s[1].u64;
  return true;
}
GlobalType Global::type() const { return p_->type; }

// ------------------------------------------------------------------ instance

namespace {

// Tells whether an actual table or memory satisfies an import. It must be at least as large as
// wanted, and if a maximum is wanted it must have one no higher: current size 3 with maximum 10
// satisfies (2, 12), but with no maximum it does not. Without a wanted maximum, the actual one is
// not looked at.
bool limits_match(const Limits& actual, const Limits& wanted) {
  if (actual.min < wanted.min) return false;
  if (wanted.max) {
    if (!actual.max || *actual.max > *wanted.max) return false;
  }
  return true;
}

Error link_error(std::string message) { return Error{Error::Kind::unlinkable, std::move(message), {}}; }
Error trap_error(Trap trap) {
  // The message is copied out before the trap is moved into the error.
  std::string msg = trap.message;
  return Error{Error::Kind::trap, msg, std::move(trap)};
}

// Evaluates an initialiser or offset into two slots. Globals and functions are read from the
// instance as built so far, so those an expression names must already be in its lists.
void eval_const(const ConstExpr& e, const InstanceData& inst, Slot* out) {
  // Extended expressions that read a global are only known now.
  if (!e.ops.empty()) return evaluate_extended_const(e, inst.globals, out);
  // Callers pass uninitialised slots. Clearing both gives narrow types a zero high half and is all
  // that a null reference needs.
  out[0].u64 = 0;
  out[1].u64 = 0;
  switch (e.kind) {
    // Keeps the low 32 bits and clears the rest, so -1 is held as 0x00000000ffffffff.
    case ConstExpr::Kind::i32: out[0].u64 = static_cast<uint32_t>(e.bits); break;
    case ConstExpr::Kind::i64:
    case ConstExpr::Kind::f32:
    case ConstExpr::Kind::f64: out[0].u64 = e.bits; break;
    case ConstExpr::Kind::v128: std::memcpy(out, e.v128.data(), 16); break;
    case ConstExpr::Kind::global: {
      const GlobalInst* g = inst.globals[e.bits];
      out[0].u64 = g->lo;
      out[1].u64 = g->hi;
      break;
    }
    case ConstExpr::Kind::ref_null: break;
    // A function reference is the address of its FuncInst, the same form tables store.
    case ConstExpr::Kind::ref_func: out[0].u64 = reinterpret_cast<uint64_t>(inst.funcs[e.bits]); break;
  }
}

}  // namespace

// Looks up imports by name, in the module's order, so that entry k answers import k. Kinds and
// types are checked later, in instantiate.
Result<Instance> Instance::create(Store& store, const Module& module, const Imports& imports) {
  std::vector<Extern> resolved;
  resolved.reserve(module.data_->imports.size());
  for (const auto& im : module.data_->imports) {
    const Extern* ext = imports.find(im.module, im.name);
    if (!ext) return std::unexpected(link_error("unknown import"));
    resolved.push_back(*ext);
  }
  return detail::instantiate(store, module.data_, *module.fingerprint_, resolved);
}

namespace {

// The module as the store's engine numbers function types: itself when that
// engine numbered them, else (a module of another engine with the same
// settings) a copy numbered there, its pointers moved into its own bytes.
// Every function a store holds then carries a number of one registry.
std::shared_ptr<const ModuleData> numbered_for(std::shared_ptr<const ModuleData> module, const Engine& engine) {
  if (module->type_registry == engine.type_registry()) return module;
  auto copy = std::make_shared<ModuleData>(*module);
  const uint8_t* from = module->bytes.data();
  uint8_t* to = copy->bytes.data();
  // Rebases a pointer by its offset: a body 40 bytes into the old buffer is found 40 bytes into
  // the new one. Without this the copy would point into bytes owned by the original, which may be
  // freed first. Null stays null.
  auto moved = [&](const uint8_t* p) -> const uint8_t* { return p ? to + (p - from) : nullptr; };
  for (DataSegment& d : copy->datas) d.bytes = moved(d.bytes);
  for (Code& c : copy->codes) {
    c.body = moved(c.body);
    c.body_end = moved(c.body_end);
  }
  assign_type_ids(*copy, engine);
  return copy;
}

}  // namespace

Result<Instance> detail::instantiate(Store& store, std::shared_ptr<const ModuleData> module,
                                     const std::string& fingerprint, std::span<const Extern> imports) {
  // Checks that need no allocation come first: the import count, the engine settings and the
  // instance limit. The module is renumbered before any type number is compared.
  StoreData& st = store.data();
  if (imports.size() != module->imports.size()) return std::unexpected(link_error("wrong number of imports"));
  if (fingerprint != store.engine().fingerprint())
    return std::unexpected(link_error("module was compiled for an engine with other settings"));
  module = numbered_for(std::move(module), store.engine());
  const ModuleData& m = *module;
  if (st.limiter && st.instances.size() >= st.limiter->instances())
    return std::unexpected(Error{Error::Kind::limit, "too many instances", {}});

  // The instance has its own allocation, so its address does not change when ownership moves to
  // the store. Functions and native keys below rely on that.
  auto owned = std::make_unique<InstanceData>();
  InstanceData& inst = *owned;
  inst.module = std::move(module);

  // Imports go into the instance's lists before the module's own definitions, which is the order
  // WebAssembly indices count in.
  for (size_t k = 0; k < m.imports.size(); ++k) {
    const Import& im = m.imports[k];
    const Extern* ext = &imports[k];
    if (ext->kind != im.kind) return std::unexpected(link_error("incompatible import type"));
    switch (im.kind) {
      case ExternKind::func: {
        auto* f = static_cast<FuncInst*>(ext->ptr);
        // Comparing numbers replaces comparing signatures, because both numbers come from the same
        // registry.
        if (f->type_id != m.type_ids[im.type_index]) return std::unexpected(link_error("incompatible import type"));
        inst.funcs.push_back(f);
        break;
      }
      case ExternKind::table: {
        auto* t = static_cast<TableInst*>(ext->ptr);
        // Matched by current size: a table declared with 1 element and grown to 5 satisfies an
        // import that wants 4.
        Limits actual{t->elems.size(), t->type.limits.max};
        if (t->type.elem != im.table.elem || !limits_match(actual, im.table.limits))
          return std::unexpected(link_error("incompatible import type"));
        inst.tables.push_back(t);
        break;
      }
      case ExternKind::memory: {
        auto* mem = static_cast<MemoryInst*>(ext->ptr);
        Limits actual{mem->pages(), mem->type.limits.max};
        if (!limits_match(actual, im.memory.limits)) return std::unexpected(link_error("incompatible import type"));
        inst.memories.push_back(mem);
        break;
      }
      case ExternKind::global: {
        auto* g = static_cast<GlobalInst*>(ext->ptr);
        // Globals must match exactly; there is no range to satisfy as with tables and memories.
        if (!(g->type == im.global)) return std::unexpected(link_error("incompatible import type"));
        inst.globals.push_back(g);
        break;
      }
      default: {
        // An exception tag: the import's type must be the tag's exactly.
        auto* tag = static_cast<const TagInst*>(ext->ptr);
        if (!tag || tag->type_id != m.type_ids[im.type_index])
          return std::unexpected(link_error("incompatible import type"));
        inst.tags.push_back(tag);
        break;
      }
    }
  }

  // Counts and initial sizes go through the limiter first.
  size_t new_tables = m.tables.size() - m.imported_tables;
  size_t new_memories = m.memories.size() - m.imported_memories;
  if (st.limiter) {
    // The limit covers the whole store, and imported tables are not added again. With 3 tables
    // present and 2 new ones, a limit of 4 refuses, since 5 > 4.
    if (st.tables.size() + new_tables > st.limiter->tables())
      return std::unexpected(Error{Error::Kind::limit, "too many tables", {}});
    if (st.memories.size() + new_memories > st.limiter->memories())
      return std::unexpected(Error{Error::Kind::limit, "too many memories", {}});
  }
  for (size_t i = m.imported_tables; i < m.tables.size(); ++i) {
    const TableType& tt = m.tables[i];
    if (st.limiter && !st.limiter->table_growing(0, tt.limits.min, tt.limits.max))
      return std::unexpected(Error{Error::Kind::limit, "table minimum size refused by the limiter", {}});
    // The ceiling is 2^26 = 67108864 elements, which at 8 bytes each is 512 MiB.
    if (tt.limits.min > (1u << 26)) return std::unexpected(Error{Error::Kind::limit, "table too large", {}});
    auto t = std::make_unique<TableInst>();
    t->type = tt;
    // Zero bits are the null reference, so new elements start out null.
    t->elems.assign(tt.limits.min, 0);
    inst.tables.push_back(t.get());
    st.tables.push_back(std::move(t));
  }
  for (size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    auto mem = std::make_unique<MemoryInst>();
    mem->type = m.memories[i];
    if (auto e = allocate_memory(st, *mem)) return std::unexpected(*e);
    inst.memories.push_back(mem.get());
    st.memories.push_back(std::move(mem));
  }
  // A borrowed pointer; the instance's reference to the module keeps the slots alive.
  if (m.tier) inst.tier_slots = m.tier->slots.get();
  // Sized once, before addresses are taken: the keys point into this very vector, so resizing it
  // later would leave them dangling.
  inst.native_keys.resize(m.types.size());
  {
    std::unordered_map<uint32_t, size_t> first;  // each type number's first index
    // Types with the same number share one key, the address of the first one's element, so
    // equality is a single word comparison. Type numbers 7, 9, 7 give the addresses of elements 0,
    // 1 and 0.
    for (size_t t = 0; t < m.types.size(); ++t)
      inst.native_keys[t] = reinterpret_cast<uint64_t>(&inst.native_keys[first.try_emplace(m.type_ids[t], t).first->second]);
  }
  for (size_t i = 0; i < m.codes.size(); ++i) {
    auto f = std::make_unique<FuncInst>();
    // Function indices count imports first: with 2 imported functions, code 0 belongs to function
    // 2.
    uint32_t index = m.imported_funcs + static_cast<uint32_t>(i);
    f->type_id = m.type_ids[m.funcs[index]];
    f->type = m.types[m.funcs[index]];
    f->instance = &inst;
    f->code = &m.codes[i];
    f->index = index;
    // The entry starts as interpreter code. A stub compiled ahead replaces it, and so does a
    // tiered stub that is ready by now.
    const Ins* entry = f->code->ins.data();
    if (m.native && m.native->entries[i]) entry = m.native->stubs[i].data();
    if (m.tier) {
      // Acquire, so that a stub seen here is seen together with what was written before it was
      // published.
      const Ins* stub = m.tier->slots[i].ready.load(std::memory_order_acquire);
      // Null means no stub so far, and the stays_interpreted() marker is not code to enter; both
      // keep the entry chosen above.
      if (stub && stub != stays_interpreted()) entry = stub;
    }
    set_entry(*f, entry);
    f->param_slots = f->code->param_slots;
    f->local_slots = f->code->local_slots;
    f->max_slots = f->code->max_slots;
    inst.funcs.push_back(f.get());
    st.funcs.push_back(std::move(f));
  }
  std::vector<uint32_t> tag_types = module_tags(m);
  // The list covers imported tags too, and those are already present. With 1 imported out of 3,
  // the loop creates tags 1 and 2.
  for (size_t i = inst.tags.size(); i < tag_types.size(); ++i) {
    auto tag = std::make_unique<TagInst>();
    tag->type_id = m.type_ids[tag_types[i]];
    inst.tags.push_back(tag.get());
    st.tags.push_back(std::move(tag));
  }
  // Each global is added as soon as it is evaluated, so a later initialiser can read an earlier
  // one. Functions already exist by now, as references to them need.
  for (const auto& gd : m.global_defs) {
    auto g = std::make_unique<GlobalInst>();
    g->type = gd.type;
    Slot v[2];
    eval_const(gd.init, inst, v);
    g->lo = v[0].u64;
    g->hi = v[1].u64;
    inst.globals.push_back(g.get());
    st.globals.push_back(std::move(g));
  }
  // Exports are resolved once all five index lists are complete.
  for (const auto& e : m.exports) {
    void* p = nullptr;
    switch (e.kind) {
      case ExternKind::func: p = inst.funcs[e.index]; break;
      case ExternKind::table: p = inst.tables[e.index]; break;
      case ExternKind::memory: p = inst.memories[e.index]; break;
      case ExternKind::global: p = inst.globals[e.index]; break;
      default: p = const_cast<TagInst*>(inst.tags[e.index]); break;
    }
    inst.exports.emplace_back(e.name, Extern(e.kind, p));
  }
  // Items are evaluated for each segment, whatever its mode, into the instance's own copy.
  // Instances sharing a module can then drop segments independently.
  for (const auto& seg : m.elems) {
    std::vector<uint64_t> items;
    for (const auto& item : seg.items) {
      Slot v[2];
      eval_const(item, inst, v);
      items.push_back(v[0].u64);
    }
    inst.elems.push_back(std::move(items));
  }
  inst.data_dropped.assign(m.datas.size(), false);

  InstanceData* raw = owned.get();
  // The store takes the instance before segments are written and the start function runs. A trap
  // from here on does not undo earlier writes, and an imported table may already hold this
  // instance's functions, whose instance pointer must stay valid.
  st.instances.push_back(std::move(owned));

  for (size_t i = 0; i < m.elems.size(); ++i) {
    const auto& seg = m.elems[i];
    if (seg.mode == ElemSegment::Mode::active) {
      Slot v[2];
      eval_const(seg.offset, inst, v);
      uint64_t off = v[0].u32;
      TableInst* t = inst.tables[seg.table];
      auto& items = inst.elems[i];
      // The whole segment is checked before any of it is copied: 3 items at offset 8 do not fit a
      // table of 10, since 11 > 10. The offset is below 2^32, so the 64-bit sum does not wrap.
      // Segments applied earlier keep their effect.
      if (off + items.size() > t->elems.size()) return std::unexpected(trap_error(Trap::make(TrapCode::table_out_of_bounds)));
      std::copy(items.begin(), items.end(), t->elems.begin() + off);
    }
    // Everything but a passive segment counts as dropped after instantiation; an empty list stands
    // for that.
    if (seg.mode != ElemSegment::Mode::passive) inst.elems[i].clear();
  }
  for (size_t i = 0; i < m.datas.size(); ++i) {
    const auto& d = m.datas[i];
    // Passive segments stay undropped, available to the running code.
    if (!d.active) continue;
    Slot v[2];
    eval_const(d.offset, inst, v);
    MemoryInst* mem = inst.memories[d.memory];
    // A memory with 64-bit indices uses the full offset, others the low 32 bits.
    uint64_t off = mem->type.index64 ? v[0].u64 : v[0].u32;
    // The offset may use all 64 bits, so the length is compared with the room left instead of
    // being added. At offset 65535 of 65536 bytes, 1 byte fits and 2 trap.
    if (off > mem->size || d.size > mem->size - off) return std::unexpected(trap_error(Trap::make(TrapCode::memory_out_of_bounds)));
    if (d.size) std::memcpy(mem->data + off, d.bytes, d.size);
    inst.data_dropped[i] = true;
  }
  // The start function runs last, so it sees tables and memories already initialised. Its trap
  // becomes the result, though the store keeps the instance.
  if (m.start) {
    auto r = Func(inst.funcs[*m.start]).call(store, {});
    if (!r) return std::unexpected(trap_error(r.error()));
  }
  return Instance(raw);
}

// A linear search that returns a copy of the handle, not the object behind it. The typed lookups
// below build on it.
std::optional<Extern> Instance::export_of(const std::string& name) const {
  for (const auto& [n, e] : p_->exports)
    if (n == name) return e;
  return std::nullopt;
}
std::optional<Func> Instance::func(const std::string& name) const {
  auto e = export_of(name);
  // The export holds an untyped pointer, so the kind must be checked before the cast. The table,
  // memory and global lookups follow the same rule.
  if (!e || e->kind != ExternKind::func) return std::nullopt;
  return Func(static_cast<FuncInst*>(e->ptr));
}
std::optional<Memory> Instance::memory(const std::string& name) const {
  auto e = export_of(name);
  if (!e || e->kind != ExternKind::memory) return std::nullopt;
  return Memory(static_cast<MemoryInst*>(e->ptr));
}
std::optional<Table> Instance::table(const std::string& name) const {
  auto e = export_of(name);
  if (!e || e->kind != ExternKind::table) return std::nullopt;
  return Table(static_cast<TableInst*>(e->ptr));
}
std::optional<Global> Instance::global(const std::string& name) const {
  auto e = export_of(name);
  if (!e || e->kind != ExternKind::global) return std::nullopt;
  return Global(static_cast<GlobalInst*>(e->ptr));
}
std::vector<ExportDesc> Instance::exports() const {
  std::vector<ExportDesc> out;
  // Just name and kind are filled in; Module::exports also gives the types.
  for (const auto& [n, e] : p_->exports) out.push_back(ExportDesc{n, e.kind});
  return out;
}

}  // namespace wasm
