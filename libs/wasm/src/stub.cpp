// Placeholder bodies so the public interface links while the engine is built.
#include "wasm/wasm.hpp"

namespace wasm {
namespace detail {
// Defined ahead of the Store members because make_unique and the destructor below both need the
// complete type.
struct StoreData {
  uint64_t fuel = 0;
};
}  // namespace detail

const char* to_string(ValType) { return "?"; }
std::string to_string(const Value&) { return "?"; }
std::string to_string(const FuncType&) { return "?"; }
const char* trap_phrase(TrapCode) { return "unreachable"; }
// The engine keeps its own copy of the config, so later changes to the caller's object don't reach
// it.
Engine::Engine(Config config) : config_(config) {}
Result<Module> Module::compile(const Engine&, std::span<const uint8_t>) {
  return std::unexpected(Error{Error::Kind::invalid, "not implemented", {}});
}
// An engaged optional carries the error, so this rejects every input, with the same kind and
// message as compile.
std::optional<Error> Module::validate(std::span<const uint8_t>) { return Error{Error::Kind::invalid, "not implemented", {}}; }
std::vector<ImportDesc> Module::imports() const { return {}; }
std::vector<ExportDesc> Module::exports() const { return {}; }
std::optional<FuncType> Module::export_func_type(const std::string&) const { return std::nullopt; }
std::optional<Memory> Caller::memory(const std::string&) { return std::nullopt; }
// Only the engine's address is kept, so the engine must outlive any use made of engine_.
Store::Store(const Engine& engine) : engine_(&engine), data_(std::make_unique<detail::StoreData>()) {}
// Defaulted here rather than inline, since deleting StoreData through its unique_ptr needs the
// full definition above.
Store::~Store() = default;
// Replaces the balance rather than adding to it: setting 10 and then 5 leaves fuel() at 5.
void Store::set_fuel(uint64_t fuel) { data_->fuel = fuel; }
uint64_t Store::fuel() const { return data_->fuel; }
void Store::set_epoch_deadline(uint64_t) {}
void Store::on_epoch_deadline(std::function<EpochAction(Store&)>) {}
void Store::set_limiter(ResourceLimiter*) {}
// The handle wraps null; type() and call() below read no member, so neither depends on what it
// holds.
Func Func::host(Store&, FuncType, HostFunction) { return Func(nullptr); }
// A function-local static gives the returned reference something that outlives the call; every
// Func shares this one object.
const FuncType& Func::type() const { static FuncType t; return t; }
std::expected<std::vector<Value>, Trap> Func::call(Store&, std::span<const Value>) const {
  return std::unexpected(Trap::make(TrapCode::unreachable));
}
Result<Memory> Memory::create(Store&, MemoryType) { return std::unexpected(Error{}); }
// Null goes with a size_bytes() of 0, so the two together describe an empty range.
uint8_t* Memory::data() const { return nullptr; }
uint64_t Memory::size_bytes() const { return 0; }
uint64_t Memory::pages() const { return 0; }
// Yields nullopt whatever the delta, zero included, and leaves pages() at 0.
std::optional<uint64_t> Memory::grow(Store&, uint64_t) const { return std::nullopt; }
MemoryType Memory::type() const { return {}; }
Result<Table> Table::create(Store&, TableType, Value) { return std::unexpected(Error{}); }
uint64_t Table::size() const { return 0; }
std::optional<Value> Table::get(uint64_t) const { return std::nullopt; }
bool Table::set(uint64_t, const Value&) const { return false; }
TableType Table::type() const { return {}; }
Global Global::create(Store&, GlobalType, Value) { return Global(nullptr); }
Value Global::get() const { return {}; }
bool Global::set(const Value&) const { return false; }
GlobalType Global::type() const { return {}; }
Result<Instance> Instance::create(Store&, const Module&, const Imports&) { return std::unexpected(Error{}); }
// Lookups by name find nothing, which agrees with the empty list from exports().
std::optional<Func> Instance::func(const std::string&) const { return std::nullopt; }
std::optional<Memory> Instance::memory(const std::string&) const { return std::nullopt; }
std::optional<Table> Instance::table(const std::string&) const { return std::nullopt; }
std::optional<Global> Instance::global(const std::string&) const { return std::nullopt; }
std::optional<Extern> Instance::export_of(const std::string&) const { return std::nullopt; }
std::vector<ExportDesc> Instance::exports() const { return {}; }
}  // namespace wasm
