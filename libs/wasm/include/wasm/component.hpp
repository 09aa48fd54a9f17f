// Components over the core engine: compile (decode + validate + compile
// the core modules inside), link against host interfaces named with
// versions, instantiate in a store and call exports with component values.
//
//   wasm::component::Linker linker(engine);
//   auto clock = linker.instance("dravik:net/clock@0.1.0");
//   clock->define_func("now-ms", {{}, types::u64()}, now_ms);
//   auto component = wasm::component::Component::compile(engine, bytes);
//   auto pre = linker.instantiate_pre(*component);              // imports resolved and type-checked
//   auto instance = pre->instantiate(store);                      // fuel, deadline and limiter as for modules
//   auto run = instance->func("run");
//   auto result = run->call(store, {Val::string("hello")});
//
// Core modules inside a component run on the engine's interpreter with the
// store's fuel, epoch deadline and limiter, exactly as modules do.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/component_resource_table.hpp"
#include "wasm/component_types.hpp"
#include "wasm/wasm.hpp"

namespace wasm::component {

namespace detail {
struct CompiledComponent;
struct InstanceItems;
struct LinkerNode;
struct ComponentFunc;
}  // namespace detail

// What validation says about a component that decodes.
enum class Validity : uint8_t {
  Valid,
  AsyncOnly,  // valid only with component-model concurrency, which this engine refuses
};

// The text of the refusal of a component that uses concurrency.
inline constexpr const char* async_refusal = "component-model async is not enabled: the component uses concurrency";

class Component {
 public:
  // Decodes, validates and compiles every core module inside. A component
  // that needs component-model concurrency is refused (kind invalid) with
  // `async_refusal`; ask `validate` to tell that case apart.
  static Result<Component> compile(const Engine& engine, std::span<const uint8_t> bytes);
  // Decode and validate only. Errors: malformed or invalid; a component
  // valid only with concurrency answers `Validity::AsyncOnly`.
  static std::expected<Validity, Error> validate(std::span<const uint8_t> bytes);

  struct ImportDesc {
    std::string name;
    const char* kind;  // "func", "instance", "type", "component", "core module", "value"
  };
  struct ExportDesc {
    std::string name;
    const char* kind;
  };
  std::vector<ImportDesc> imports() const;
  std::vector<ExportDesc> exports() const;

  // An export found before instantiation, to look up again cheaply in
  // every instance: a root export, or one inside an exported instance.
  struct ExportIndex {
    std::vector<std::string> path;
  };
  // "no export `run` found" when absent (under `instance`, when given).
  std::expected<ExportIndex, std::string> export_index(const ExportIndex* instance, std::string_view name) const;
  // The function export at `index` checked against the host's signature:
  // "export `run` is not a function", or the type mismatch under the
  // context "type-checking export func `run`".
  std::expected<ExportIndex, std::string> typed_func(const ExportIndex& index, const FuncSignature& expected) const;

  const detail::CompiledComponent& data() const { return *data_; }

 private:
  std::shared_ptr<const detail::CompiledComponent> data_;
  friend class Linker;
};

// A function of the host as a component function: it receives the lifted
// arguments and answers the result (none for a function without one), or a
// trap that ends the guest's call. It runs on the guest's thread and may
// block it; the store's deadline and the host's own cancel flag bound it.
using HostFunc = std::function<std::expected<std::optional<Val>, Trap>(Store& store, std::span<const Val> args)>;

class Func {
 public:
  const FuncSignature& signature() const;
  // Calls with values of the signature's types; a trap ends the call (the
  // instance may be left in any state the guest reached).
  std::expected<std::optional<Val>, Trap> call(Store& store, std::span<const Val> args) const;
  std::expected<std::optional<Val>, Trap> call(Store& store, std::initializer_list<Val> args) const {
    return call(store, std::span<const Val>(args.begin(), args.size()));
  }
  // Checks the signature against the host's description (parameters, then
  // results) before the first call; the text names the first difference.
  std::optional<TypeMismatch> check(const FuncSignature& expected) const;

  explicit Func(std::shared_ptr<detail::ComponentFunc> f) : f_(std::move(f)) {}

 private:
  std::shared_ptr<detail::ComponentFunc> f_;
};

// An instantiated component (or an instance it exports).
class Instance {
 public:
  // The exported function `name`; an error with the lookup texts: "no
  // export `run` found", "export `run` is not a function".
  std::expected<Func, std::string> func(std::string_view name) const;
  std::expected<Instance, std::string> instance(std::string_view name) const;
  // The function an index found before instantiation names.
  std::expected<Func, std::string> func(const Component::ExportIndex& index) const;
  std::vector<std::string> export_names() const;

  explicit Instance(std::shared_ptr<detail::InstanceItems> items) : items_(std::move(items)) {}

 private:
  std::shared_ptr<detail::InstanceItems> items_;
};

class InstancePre;

// Host interfaces by name. Instance names carry their version
// ("wasi:io/streams@0.2.12"); an import names the registration of the same
// name, or else one whose version is compatible with its own (the same
// major version when it is not 0, the same major and minor for 0.x with x
// not 0; 0.0.x and pre-releases only exactly); among compatible
// registrations the highest version serves.
class Linker {
 public:
  class InstanceBuilder {
   public:
    // Fails when the name is defined already in this instance.
    std::expected<void, Error> define_func(const std::string& name, FuncSignature signature, HostFunc fn);
    // A resource type of the host; its destructor runs once per owned
    // handle the guest drops.
    std::expected<void, Error> define_resource(const std::string& name, ResourceRef resource);
    // A resource type of the host whose records (of type T) live in the
    // store's resource table (`resource_table`): a handle the guest holds
    // names a table entry, so a host function pushes a record (as a child
    // of another where one depends on it) and returns `Val::own(index)`,
    // and gets a borrowed one back with `get<T>(arg.bits)`. When the guest
    // drops an owned handle the entry is deleted; no such entry, one of
    // another type, or one that still has children traps. The answer is
    // the type, for the signatures of the host's functions.
    template <class T>
    std::expected<ResourceRef, Error> define_table_resource(const std::string& name) {
      auto type = std::make_shared<ResourceType>();
      type->name = name;
      type->host_drop = [](Store& store, uint32_t rep) -> std::optional<std::string> {
        auto removed = resource_table(store).remove<T>(rep);
        if (!removed) return std::string(to_string(removed.error()));
        return std::nullopt;
      };
      if (auto r = define_resource(name, type); !r) return std::unexpected(r.error());
      return type;
    }
    // The nested instance of that name, created on first use.
    std::expected<InstanceBuilder, Error> instance(const std::string& name);

    explicit InstanceBuilder(detail::LinkerNode* node) : node_(node) {}

   private:
    detail::LinkerNode* node_;
  };

  explicit Linker(const Engine& engine);
  Linker(const Linker& other);  // a copy with every definition, to extend separately
  ~Linker();

  InstanceBuilder root();
  // The instance of that full name at the root, created on first use;
  // entering an existing one continues in it.
  std::expected<InstanceBuilder, Error> instance(const std::string& name) { return root().instance(name); }

  // Resolves and type-checks every import of `component`. Errors are of kind
  // unlinkable; a missing import says "missing import `name`".
  Result<InstancePre> instantiate_pre(const Component& component) const;
  Result<Instance> instantiate(Store& store, const Component& component) const;

 private:
  const Engine* engine_;
  std::shared_ptr<detail::LinkerNode> root_;
};

// A component with its imports resolved: instantiating it in a fresh store
// runs only the component's own initialisation. Immutable; share it
// between threads.
class InstancePre {
 public:
  Result<Instance> instantiate(Store& store) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
  friend class Linker;
};

// The trap a host function answers for a failure of the store's resource
// table (a handle whose entry is gone or of another type, a full table).
inline Trap resource_table_trap(ResourceTableError error) { return Trap::host_error(to_string(error)); }

// The version rules of import names, exposed for the host's own lookups:
// the key under which "pkg:iface@1.2.3" is found by compatible imports, or
// nullopt when only the exact name matches (0.0.x, pre-releases, no version).
std::optional<std::string> version_key(std::string_view name);

}  // namespace wasm::component
