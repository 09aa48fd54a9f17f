// The component layer's internal objects: items of the index spaces (what
// validation knows of each definition, and at run time the definition
// itself), component functions, compiled components and linker nodes.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/ast.hpp"
#include "component/canonical_abi.hpp"
#include "wasm/component.hpp"

namespace wasm::component::detail {

struct Item;
struct Scope;

// Thrown inside the walk only; the public entry points turn it into a value.
struct WalkError {
  Error error;
};
[[noreturn]] void fail(Error::Kind kind, std::string message);
[[noreturn]] void invalid(std::string message);
using Exports = std::vector<std::pair<std::string, Item>>;

struct TypeInfo {
  enum class Kind : uint8_t { Value, Func, Resource, Instance, Component } kind = Kind::Value;
  TypeRef value;
  FuncSignature sig;
  std::vector<std::string> param_names;
  ResourceRef resource;
  // Instance and component types: their declarations, walked again with
  // the item given for an import so its resources stand in for the
  // declared ones, and what their outer aliases reach where they were defined.
  std::shared_ptr<const ast::TypeDef> def;
  std::shared_ptr<Scope> scope;
  // Instance and component types: whether a declaration names a resource
  // type, which keeps the type from being aliased into another component.
  bool refers_resources = false;
};

// What a core module type (or a module) imports and exports.
struct ModuleShape {
  std::vector<wasm::ImportDesc> imports;
  std::vector<wasm::ExportDesc> exports;
};

struct ComponentFunc {
  FuncSignature sig;
  std::vector<std::string> param_names;
  // A host function ...
  HostFunc host;
  // ... or a core function lifted by a component instance.
  std::optional<wasm::Func> core;
  CanonOptions opts;
  InstanceState* instance = nullptr;

  std::expected<std::optional<Val>, Trap> call(Store& store, std::span<const Val> args) const;
};

// External visibility of types: the named kinds (records, variants, enums,
// flags, resources) in an import's or export's type must be reached through
// a type index that an import or export introduced.
enum : uint8_t {
  vis_none = 0,
  vis_import = 1,  // a type index an import introduced (or an alias of one)
  vis_export = 2,  // a type index an export introduced
};
enum : uint8_t {
  hides_named = 1,   // the type reaches a named kind through an index no import or export introduced
  names_export = 2,  // the type reaches an index an export introduced (imports may not)
};

struct Item {
  ast::Sort sort = ast::Sort::Func;
  uint8_t vis = vis_none;  // types
  uint8_t hidden = 0;      // types, functions, instances: hides_named | names_export
  bool foreign = false;    // an instance a child component made
  // Core functions, tables, memories, globals and tags: the type, and at
  // run time the object.
  ExternType core;
  std::optional<Extern> ext;
  std::optional<Module> module;                       // core module
  std::shared_ptr<const Exports> exports;             // core instance, instance
  std::shared_ptr<const ast::CoreTypeDef> core_type;  // core type
  std::shared_ptr<const ModuleShape> shape;           // core module type, imported core module
  std::shared_ptr<const TypeInfo> type;               // type
  std::shared_ptr<ComponentFunc> func;                // func
  std::shared_ptr<const ast::Component> component;    // component
  // A nested component: what its outer aliases may reach, as it stood
  // where the component was defined.
  std::shared_ptr<Scope> component_outer;
};

struct Scope {
  Scope* outer = nullptr;
  std::shared_ptr<Scope> outer_owner;  // keeps `outer` alive when it is a snapshot
  std::array<std::vector<Item>, ast::sort_count> space;
  std::shared_ptr<InstanceState> state;  // null in type scopes

  std::vector<Item>& of(ast::Sort s) { return space[static_cast<size_t>(s)]; }
  const Item& at(ast::Sort s, uint32_t index);
  // The items an outer alias may name (types, core types, modules and
  // components) as they stand now, with the scopes around: a nested
  // component or a component or instance type keeps it, since it may be
  // walked after this scope's walk is over. Each snapshot holds only what
  // was added since the one before, which it keeps.
  std::shared_ptr<Scope> snapshot();

 private:
  size_t size_of(ast::Sort s) const { return base_[static_cast<size_t>(s)] + space[static_cast<size_t>(s)].size(); }
  std::shared_ptr<Scope> frozen_;
  // A snapshot: the items below base_ are those of prev_.
  std::shared_ptr<Scope> prev_;
  std::array<size_t, ast::sort_count> base_{};
};

struct CompiledComponent {
  std::shared_ptr<const ast::Component> ast;
  // Every core module of the component and of its nested ones, compiled
  // once by validation, by the address of its bytes in `ast`; read-only
  // once validation is over.
  mutable std::map<const void*, Module> modules;
  // The root's imports and exports as validation typed them.
  Exports imports;
  Exports exports;
  std::string fingerprint;
};

struct InstanceItems {
  Exports exports;
};

struct LinkerNode {
  // One name's definition: a function, a resource type or an instance.
  struct Entry {
    std::string name;
    std::shared_ptr<ComponentFunc> func;
    ResourceRef resource;
    std::shared_ptr<LinkerNode> instance;
  };
  std::vector<Entry> entries;
  std::map<std::string, size_t> by_name;
  // Version keys of nested instances: key -> (entry, version of the holder).
  std::map<std::string, std::pair<size_t, std::string>> by_key;

  std::shared_ptr<LinkerNode> clone() const;
  const Entry* find(const std::string& name) const;
};

// The walk over a component's definitions, shared by validation (no store:
// only types; core modules are compiled and kept in `compiled`) and
// instantiation. `args` gives each import by name; nullptr while
// validating a component on its own (imports are then typed as declared).
struct Walk {
  Store* store = nullptr;
  const Engine* engine = nullptr;
  const CompiledComponent* compiled = nullptr;
  int depth = 0;
  // The effective size (nodes, counted as if no part were shared) of each
  // value type met, so a type made of many references to one other is
  // measured once, not walked in full.
  // Each is kept alive here so its address names it for the whole walk.
  struct Measure {
    TypeRef type;
    uint64_t nodes;  // at most max_type_size + 1
    uint64_t bytes;  // more than its bytes in memory (padding counted generously), at most 2^40
  };
  std::map<const ValueType*, Measure> type_sizes;
};
// The most nodes a value type or a function type may have once every type
// it names is written out; more would make every walk over it too long.
inline constexpr uint64_t max_type_size = 1'000'000;
Exports walk_component(Walk& w, const ast::Component& c, std::shared_ptr<Scope> outer, const std::map<std::string, Item>* args,
                       Exports* imports_out);

Item item_of(const LinkerNode::Entry& entry);

}  // namespace wasm::component::detail
