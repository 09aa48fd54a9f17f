// A decoded component: its definitions in binary order, each as it stands
// in the format (indices unresolved), nested components and the bytes of
// its core modules included. The decoder builds it; the validator and the
// instantiator walk it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "component/canonical_abi.hpp"
#include "wasm/component_types.hpp"
#include "wasm/wasm.hpp"

namespace wasm::component::ast {

enum class Sort : uint8_t {
  CoreFunc,
  CoreTable,
  CoreMemory,
  CoreGlobal,
  CoreTag,
  CoreType,
  CoreModule,
  CoreInstance,
  Func,
  Value,
  Type,
  Component,
  Instance,
};
inline constexpr size_t sort_count = 13;
const char* sort_name(Sort sort);

struct SortIdx {
  Sort sort = Sort::Func;
  uint32_t index = 0;
};

// A value type as written: a primitive or the index of a defined type.
struct ValTypeRef {
  bool primitive = true;
  TypeKind kind = TypeKind::Bool;
  uint32_t index = 0;
};

struct DefValType {
  TypeKind kind = TypeKind::Bool;
  std::optional<ValTypeRef> elem;  // list, fixed list, option, stream/future payload, map value
  std::optional<ValTypeRef> key;   // map
  uint32_t length = 0;             // fixed list
  std::vector<std::pair<std::string, ValTypeRef>> fields;
  std::vector<ValTypeRef> items;
  std::vector<std::pair<std::string, std::optional<ValTypeRef>>> cases;
  std::vector<std::string> names;
  std::optional<ValTypeRef> ok, err;
  uint32_t resource = 0;  // own, borrow: the type index
};

struct FuncTypeDef {
  std::vector<std::pair<std::string, ValTypeRef>> params;
  std::optional<ValTypeRef> result;
  bool async = false;
};

struct ExternDesc {
  enum class Kind : uint8_t { CoreModule, Func, Value, Type, Component, Instance } kind = Kind::Func;
  uint32_t index = 0;       // the type index (or value index for value bounds)
  bool sub_resource = false;  // type: (sub resource) rather than (eq index)
  bool value_type = false;    // value: a value type bound rather than (eq value)
  ValTypeRef value;
};

struct Alias {
  enum class Kind : uint8_t { InstanceExport, CoreInstanceExport, Outer } kind = Kind::InstanceExport;
  Sort sort = Sort::Func;
  uint32_t instance = 0;
  std::string name;
  uint32_t count = 0, index = 0;  // outer
};

// A core type declared in a component: a function type or a module type.
struct CoreModuleDecl;
struct CoreTypeDef {
  bool module = false;
  FuncType func;
  std::vector<CoreModuleDecl> decls;
};
struct CoreModuleDecl {
  enum class Kind : uint8_t { Import, Type, Alias, Export } kind = Kind::Type;
  std::string module, name;
  ExternKind extern_kind = ExternKind::func;
  uint32_t type_index = 0;  // func imports/exports
  ExternType extern_type;   // table, memory, global
  std::shared_ptr<CoreTypeDef> type;
  uint32_t outer_count = 0, outer_index = 0;
};

struct TypeDef;
struct Decl {
  enum class Kind : uint8_t { CoreType, Type, Alias, Export, Import } kind = Kind::Type;
  std::shared_ptr<CoreTypeDef> core_type;
  std::shared_ptr<TypeDef> type;
  Alias alias;
  std::string name;
  ExternDesc desc;
};

struct TypeDef {
  enum class Kind : uint8_t { Value, Func, Component, Instance, Resource } kind = Kind::Value;
  DefValType value;
  FuncTypeDef func;
  std::vector<Decl> decls;
  ValType rep = ValType::i32;
  std::optional<uint32_t> dtor;
};

struct CanonOpts {
  std::optional<StringEncoding> encoding;
  std::optional<uint32_t> memory, realloc, post_return, callback;
  bool async = false;
};

struct Canon {
  enum class Op : uint8_t { Lift, Lower, ResourceNew, ResourceDrop, ResourceRep, Async } op = Op::Lift;
  uint32_t func = 0;
  uint32_t type = 0;
  CanonOpts opts;
  uint8_t code = 0;  // the opcode (for messages about the async ones)
};

struct CoreInstanceDef {
  bool instantiate = true;
  uint32_t module = 0;
  std::vector<std::pair<std::string, uint32_t>> args;
  std::vector<std::pair<std::string, SortIdx>> exports;
};

struct InstanceDef {
  bool instantiate = true;
  uint32_t component = 0;
  std::vector<std::pair<std::string, SortIdx>> args;
  std::vector<std::pair<std::string, SortIdx>> exports;
};

struct Import {
  std::string name;
  ExternDesc desc;
};
struct Export {
  std::string name;
  SortIdx item;
  std::optional<ExternDesc> desc;
};

struct Component;
struct CoreModuleBytes {
  std::vector<uint8_t> bytes;
};

using Definition = std::variant<CoreModuleBytes, CoreInstanceDef, std::shared_ptr<CoreTypeDef>,
                                std::shared_ptr<Component>, InstanceDef, Alias, std::shared_ptr<TypeDef>, Canon,
                                Import, Export>;

struct Component {
  std::vector<Definition> defs;
  // Set when any construct of component-model concurrency appears (async
  // functions or lifts, streams, futures, error contexts, their builtins).
  bool uses_async = false;
};

// Decodes a whole component; throws detail::CompileError (malformed).
std::shared_ptr<Component> decode(std::span<const uint8_t> bytes);
// Whether the bytes start like a component rather than a core module.
bool is_component(std::span<const uint8_t> bytes);

}  // namespace wasm::component::ast
