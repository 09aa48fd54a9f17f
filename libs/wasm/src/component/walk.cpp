// One walk over a component's definitions in order, building the index
// spaces. Without a store it validates: every index, sort, alias, type
// and canonical definition is checked and core modules are compiled. With
// a store it instantiates: core instances are created, functions lifted
// and lowered, resources defined and nested components instantiated.
#include "component/items.hpp"
#include "component/names.hpp"

#include <algorithm>
#include <set>

#include "reader.hpp"
#include "runtime.hpp"

namespace wasm::component::detail {

using ast::Sort;

// Visits a component's definitions in order and appends an item for each to the list of its sort
// in a Scope, so an index reaches what came before it. walk_component drives a Walker for one
// scope; nested components and instantiations come back to it through the shared Walk, which holds
// the store, compiled modules, measured type sizes and nesting depth. Items carry flags (`vis`,
// `hidden`, `foreign`) that later decide whether a type they reach has a name the outside can use.
// Errors leave as a thrown WalkError.
[[noreturn]] void fail(Error::Kind kind, std::string message) { throw WalkError{Error{kind, std::move(message), {}}}; }
// Being noreturn, this may stand in place of a return and lets the code after a failed test rely
// on what was tested.
[[noreturn]] void invalid(std::string message) { fail(Error::Kind::invalid, std::move(message)); }

const Item& Scope::at(Sort s, uint32_t index) {
  // A frozen scope holds just the items added since the one before it, so lower indexes are looked
  // up in `prev_`. With a base of 3 and two items of its own, index 1 goes to `prev_`, index 4 is
  // the second item here and index 5 is out of bounds.
  size_t base = base_[static_cast<size_t>(s)];
  if (index < base) return prev_->at(s, index);
  auto& v = of(s);
  index -= static_cast<uint32_t>(base);
  if (index >= v.size())
    invalid(std::string("unknown ") + ast::sort_name(s) + " " + std::to_string(index) + ": " + ast::sort_name(s) +
            " index out of bounds");
  return v[index];
}

std::shared_ptr<Scope> Scope::snapshot() {
  // Types and components keep the scope they were defined in, to be walked again after that scope
  // has grown. The snapshot fixes what they can see, and it keeps just the four sorts an outer
  // alias may name.
  constexpr Sort kept[] = {Sort::CoreType, Sort::CoreModule, Sort::Type, Sort::Component};
  // With nothing new in those sorts since the last snapshot, that one serves again, so definitions
  // that add none cost no copies.
  bool fresh = frozen_ != nullptr;
  for (Sort k : kept) fresh = fresh && frozen_->size_of(k) == of(k).size();
  if (fresh) return frozen_;
  auto out = std::make_shared<Scope>();
  // A scope whose enclosing one is a live walk's (a type declaration's)
  // keeps a snapshot of that one too, so nothing it reaches can go away.
  out->outer_owner = outer && !outer_owner ? outer->snapshot() : outer_owner;
  out->outer = out->outer_owner ? out->outer_owner.get() : outer;
  // The state goes along because outer aliases test it to tell a component's scope from a type
  // declaration's.
  out->state = state;
  // Snapshots chain: after three types the first holds 0 to 2, and after two more the second holds
  // 3 and 4 with a base of 3. Earlier items are not copied again.
  out->prev_ = frozen_;
  for (Sort k : kept) {
    size_t from = frozen_ ? frozen_->size_of(k) : 0;
    out->base_[static_cast<size_t>(k)] = from;
    // `from` counts items from the start of the index space, which is also the start of this live
    // scope's own list.
    out->of(k).assign(of(k).begin() + static_cast<std::ptrdiff_t>(from), of(k).end());
  }
  frozen_ = out;
  return out;
}

namespace {

// Nested types, nested components and instantiations count against this through the one
// Walk::depth, so a mix of them is bounded too.
constexpr int max_walk_depth = 64;

// Relies on the core sorts coming first in the enumeration, with CoreInstance the last of them.
bool is_core(Sort s) { return static_cast<uint8_t>(s) <= static_cast<uint8_t>(Sort::CoreInstance); }

Sort sort_of_core(ExternKind k) {
  switch (k) {
    case ExternKind::func: return Sort::CoreFunc;
    case ExternKind::table: return Sort::CoreTable;
    case ExternKind::memory: return Sort::CoreMemory;
    case ExternKind::global: return Sort::CoreGlobal;
  }
  // Tags have a kind value outside the enumerators handled above, so they are told apart after the
  // switch.
  return k == wasm::detail::tag_kind ? Sort::CoreTag : Sort::CoreFunc;
}

Sort sort_of_desc(ast::ExternDesc::Kind k) {
  switch (k) {
    case ast::ExternDesc::Kind::CoreModule: return Sort::CoreModule;
    case ast::ExternDesc::Kind::Func: return Sort::Func;
    case ast::ExternDesc::Kind::Value: return Sort::Value;
    case ast::ExternDesc::Kind::Type: return Sort::Type;
    case ast::ExternDesc::Kind::Component: return Sort::Component;
    case ast::ExternDesc::Kind::Instance: return Sort::Instance;
  }
  return Sort::Func;
}

// Names are unique regardless of case.
std::string lowered(const std::string& n) {
  std::string s = n;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void label(const std::string& l) {
  if (auto e = names::check_label(l)) invalid(*e);
}

// Resource types by the plain name they were imported (or exported) under
// in one scope, for the names of their functions.
using ResourceNames = std::map<std::string, ResourceRef>;

// An import or export name: its syntax, and for [constructor], [method]
// and [static] names a function of a resource named before it in the scope
// (among the imports for an import, the exports for an export), of the
// shape the annotation asks for.
void check_extern(const std::string& name, const Item& item, ResourceNames& resources) {
  // The syntax check has to come first, as splitting off the annotation does no checking itself.
  if (auto e = names::check_extern_name(name)) invalid(*e);
  auto a = names::annotation(name);
  if (a.kind != names::Annotation::Kind::None) {
    if (item.sort != Sort::Func) invalid("item `" + name + "` is not a func");
    // Finds names recorded by earlier calls for the same scope, so `[method]file.read` needs a
    // type `file` imported or exported before it.
    auto r = resources.find(a.resource);
    // The resource must be the one named here, not one reached through
    // an index no import or export introduced.
    if (r == resources.end() || (item.hidden & hides_named))
      invalid("resource used in function does not have a name in this context: `" + a.resource + "`");
    const FuncSignature& sig = item.func->sig;
    // Resources are matched by identity: a handle to some other resource does not count.
    auto is_handle = [&](const TypeRef& t, TypeKind kind) {
      return t && t->kind == kind && t->resource == r->second;
    };
    if (a.kind == names::Annotation::Kind::Constructor) {
      if (!sig.result) invalid("function should return one value");
      const TypeRef& res = *sig.result;
      // Accepts `own<T>` and `result<own<T>, E>`. When neither fits, the code below picks the text
      // by asking whether there was an `own` at all, of the wrong resource, or some other type.
      bool ok = is_handle(res, TypeKind::Own) || (res->kind == TypeKind::Result && is_handle(res->ok, TypeKind::Own));
      if (!ok) {
        const TypeRef& own = res->kind == TypeKind::Result ? res->ok : res;
        if (own && own->kind == TypeKind::Own)
          invalid("function does not match expected resource name `" + a.resource + "`");
        invalid("function should return `(own $T)` or `(result (own $T))`");
      }
    }
    if (a.kind == names::Annotation::Kind::Method) {
      // Parameter names and types run in parallel, so the name at 0 belongs to the type tested
      // next. Static functions have no shape of their own to meet beyond the resource being named.
      if (sig.params.empty() || item.func->param_names.empty() || item.func->param_names[0] != "self")
        invalid("method should have a first parameter named `self`");
      if (!is_handle(sig.params[0], TypeKind::Borrow))
        invalid("method's first parameter should be `(borrow $T)` of resource `" + a.resource + "`");
    }
  }
  // Recorded after the checks and under the full name, for later functions in this scope to find.
  if (item.sort == Sort::Type && item.type && item.type->kind == TypeInfo::Kind::Resource)
    resources[name] = item.type->resource;
}

const Item* find_export(const Exports& exports, std::string_view name) {
  // The result points into `exports` and is null when there is no such name, so it is good for as
  // long as that list stays unchanged.
  for (const auto& [n, item] : exports)
    if (n == name) return &item;
  return nullptr;
}

// ------------------------------------------------------------ value types

// What a reference to the type item `it` adds to the visibility flags of
// the type that makes it.
uint8_t reference_flags(const Item& it) {
  if (it.sort != Sort::Type || !it.type) return 0;
  // An imported type has a name both sides know and adds nothing. An exported one adds
  // names_export, which bars the referring type from imports but not from exports.
  if (it.vis == vis_import) return 0;
  if (it.vis == vis_export) return names_export;
  // For a type without a visible name, resources, records, variants, enums and flags add
  // hides_named, and other types pass on just what they reach themselves. So `list<u8>` adds
  // nothing, while a list of a local record carries the record's flag unless the record is reached
  // through its exported index.
  bool named = it.type->kind == TypeInfo::Kind::Resource;
  if (it.type->kind == TypeInfo::Kind::Value) {
    TypeKind k = it.type->value->kind;
    named = k == TypeKind::Record || k == TypeKind::Variant || k == TypeKind::Enum || k == TypeKind::Flags;
  }
  return static_cast<uint8_t>(it.hidden | (named ? hides_named : 0));
}

TypeRef value_type(Scope& scope, const ast::ValTypeRef& ref, uint8_t& hidden);

TypeRef def_value_type(Scope& scope, const ast::DefValType& d, uint8_t& hidden) {
  // Flags from the parts are or-ed into the one `hidden`, so the finished type carries what its
  // parts bring along.
  auto vt = [&](const ast::ValTypeRef& r) { return value_type(scope, r, hidden); };
  auto resource = [&](uint32_t index) {
    const Item& it = scope.at(Sort::Type, index);
    if (it.type->kind != TypeInfo::Kind::Resource) invalid("type index " + std::to_string(index) + " is not a resource type");
    hidden |= reference_flags(it);
    return it.type->resource;
  };
  switch (d.kind) {
    case TypeKind::List: return types::list(vt(*d.elem));
    case TypeKind::FixedList: return types::fixed_list(vt(*d.elem), d.length);
    case TypeKind::Option: return types::option(vt(*d.elem));
    case TypeKind::Result: return types::result(d.ok ? vt(*d.ok) : nullptr, d.err ? vt(*d.err) : nullptr);
    case TypeKind::Tuple: {
      std::vector<TypeRef> items;
      for (const auto& i : d.items) items.push_back(vt(i));
      return types::tuple(std::move(items));
    }
    case TypeKind::Record: {
      std::vector<Field> fields;
      std::set<std::string> seen;
      for (const auto& [n, t] : d.fields) {
        label(n);
        // Compared in lower case, so `size` and `SIZE` conflict although both are valid labels.
        if (!seen.insert(lowered(n)).second) invalid("record field name `" + n + "` conflicts with previous field name");
        fields.push_back(Field{n, vt(t)});
      }
      return types::record(std::move(fields));
    }
    case TypeKind::Variant: {
      std::vector<Case> cases;
      std::set<std::string> seen;
      for (const auto& [n, t] : d.cases) {
        label(n);
        if (!seen.insert(lowered(n)).second) invalid("variant case name `" + n + "` conflicts with previous case name");
        cases.push_back(Case{n, t ? vt(*t) : nullptr});
      }
      return types::variant(std::move(cases));
    }
    case TypeKind::Enum:
    case TypeKind::Flags: {
      std::set<std::string> seen;
      // The comma runs the label check before the name is entered, so a malformed name is reported
      // as such even when it is also a repeat.
      for (const auto& n : d.names)
        if (label(n), !seen.insert(lowered(n)).second)
          invalid(std::string(d.kind == TypeKind::Enum ? "enum tag name `" : "flag name `") + n +
                  "` conflicts with previous name");
      return d.kind == TypeKind::Enum ? types::enum_(d.names) : types::flags(d.names);
    }
    case TypeKind::Own: return types::own(resource(d.resource));
    case TypeKind::Borrow: return types::borrow(resource(d.resource));
    case TypeKind::Future: return types::future(d.elem ? vt(*d.elem) : nullptr);
    case TypeKind::Stream: return types::stream(d.elem ? vt(*d.elem) : nullptr);
    case TypeKind::Map: return types::map(vt(*d.key), vt(*d.elem));
    default: return types::primitive(d.kind);
  }
}

TypeRef value_type(Scope& scope, const ast::ValTypeRef& ref, uint8_t& hidden) {
  if (ref.primitive) return types::primitive(ref.kind);
  const Item& it = scope.at(Sort::Type, ref.index);
  if (it.type->kind != TypeInfo::Kind::Value) invalid("type index " + std::to_string(ref.index) + " is not a defined type");
  hidden |= reference_flags(it);
  // The shared description is returned as it is, not rebuilt. Identity therefore survives
  // references, which `measure` and `named_reached` rely on.
  return it.type->value;
}

// Used to refuse function results that hand out a borrow. Parts that are absent, such as a result
// without an error type, count as holding none.
bool contains_borrow(const ValueType& t) {
  switch (t.kind) {
    case TypeKind::Borrow: return true;
    case TypeKind::List:
    case TypeKind::FixedList:
    case TypeKind::Option: return contains_borrow(*t.elem);
    case TypeKind::Result: return (t.ok && contains_borrow(*t.ok)) || (t.err && contains_borrow(*t.err));
    case TypeKind::Tuple:
      for (const auto& i : t.items)
        if (contains_borrow(*i)) return true;
      return false;
    case TypeKind::Record:
      for (const auto& f : t.fields)
        if (contains_borrow(*f.type)) return true;
      return false;
    case TypeKind::Variant:
      for (const auto& c : t.cases)
        if (c.type && contains_borrow(*c.type)) return true;
      return false;
    default: return false;
  }
}

// The effective size of a value type (its nodes, and a bound on its bytes
// in memory), from the sizes already known of the types it is made of.
Walk::Measure measure(Walk& w, const TypeRef& ref) {
  // Sizes are kept per description, so a type that uses the same part twice has it measured once.
  // Without this, a chain of pairs where each level names the one below twice would double the
  // work with each level.
  if (auto it = w.type_sizes.find(ref.get()); it != w.type_sizes.end()) return it->second;
  // Both sums saturate instead of growing without bound: nodes stick at max_type_size + 1, which
  // still fails the limit, and bytes at 2^40.
  constexpr uint64_t most_bytes = uint64_t{1} << 40;
  const ValueType& t = *ref;
  uint64_t nodes = 1, sum = 0, widest = 0;
  auto add = [&](const TypeRef& r) {
    if (!r) return;
    Walk::Measure m = measure(w, r);
    nodes = std::min(nodes + m.nodes, max_type_size + 1);
    sum = std::min(sum + m.bytes + 8, most_bytes);  // 8: padding before it
    widest = std::max(widest, m.bytes);
  };
  add(t.elem);
  add(t.key);
  add(t.ok);
  add(t.err);
  for (const auto& f : t.fields) add(f.type);
  for (const auto& i : t.items) add(i);
  for (const auto& c : t.cases) add(c.type);
  // Eight bytes cover a scalar, a handle, or the pointer and length of a string or list, whose
  // contents lie elsewhere.
  uint64_t bytes = 8;
  switch (t.kind) {
    case TypeKind::Record:
    // For a record of a u32 and a string, each field gives 8 bytes plus 8 of padding, so the sum
    // is 32 and the bound 40; the node count is 3.
    case TypeKind::Tuple: bytes = sum + 8; break;
    case TypeKind::Variant:
    case TypeKind::Option:
    // One case is present at a time, so the widest payload counts, with 16 bytes on top for the
    // discriminant and its padding.
    case TypeKind::Result: bytes = widest + 16; break;
    case TypeKind::FixedList: bytes = std::min(t.length * (t.elem ? measure(w, t.elem).bytes : 0) + 8, most_bytes); break;
    case TypeKind::Flags:
    // One 32-bit word per 32 names, with one to spare at exact multiples: 33 flags give 4 * 2 + 8
    // = 16.
    case TypeKind::Enum: bytes = 4 * (t.names.size() / 32 + 1) + 8; break;
    default: break;
  }
  // The entry holds the type itself as well as its address, so the type stays alive and the key
  // cannot come to mean another one.
  Walk::Measure out{ref, nodes, std::min(bytes, most_bytes)};
  w.type_sizes.emplace(ref.get(), out);
  return out;
}

bool refers_resources(const ValueType& t) {
  switch (t.kind) {
    case TypeKind::Own:
    case TypeKind::Borrow: return true;
    case TypeKind::List:
    case TypeKind::FixedList:
    case TypeKind::Option: return refers_resources(*t.elem);
    case TypeKind::Future:
    case TypeKind::Stream: return t.elem && refers_resources(*t.elem);
    case TypeKind::Map: return refers_resources(*t.key) || refers_resources(*t.elem);
    case TypeKind::Result: return (t.ok && refers_resources(*t.ok)) || (t.err && refers_resources(*t.err));
    case TypeKind::Tuple:
      for (const auto& i : t.items)
        if (refers_resources(*i)) return true;
      return false;
    case TypeKind::Record:
      for (const auto& f : t.fields)
        if (refers_resources(*f.type)) return true;
      return false;
    case TypeKind::Variant:
      for (const auto& c : t.cases)
        if (c.type && refers_resources(*c.type)) return true;
      return false;
    default: return false;
  }
}

bool refers_resources(const FuncSignature& sig) {
  for (const auto& p : sig.params)
    if (refers_resources(*p)) return true;
  return sig.result && refers_resources(**sig.result);
}

// Whether an item's type names a resource type anywhere: such a type
// belongs to its component and may not be aliased into a nested one.
bool refers_resources(const Item& it) {
  switch (it.sort) {
    case Sort::Type:
      switch (it.type->kind) {
        case TypeInfo::Kind::Resource: return true;
        case TypeInfo::Kind::Value: return refers_resources(*it.type->value);
        case TypeInfo::Kind::Func: return refers_resources(it.type->sig);
        // Instance and component types carry the answer from their own validation walk in
        // type_item, so their declarations are not walked here.
        default: return it.type->refers_resources;
      }
    case Sort::Func: return it.func && refers_resources(it.func->sig);
    case Sort::Instance:
      if (it.exports)
        for (const auto& [n, e] : *it.exports)
          if (refers_resources(e)) return true;
      return false;
    default: return false;
  }
}

// The named kinds (records, variants, enums, flags: their description;
// resources: their type) a value type reaches.
void named_reached(const ValueType& t, std::vector<const void*>& out) {
  // Collects addresses, which serve as identities: two records with the same fields are still two
  // names. Duplicates may occur and do no harm, as the list is just searched.
  switch (t.kind) {
    case TypeKind::Record:
      out.push_back(&t);
      for (const auto& f : t.fields) named_reached(*f.type, out);
      return;
    case TypeKind::Variant:
      out.push_back(&t);
      for (const auto& c : t.cases)
        if (c.type) named_reached(*c.type, out);
      return;
    case TypeKind::Enum:
    case TypeKind::Flags: out.push_back(&t); return;
    case TypeKind::Own:
    case TypeKind::Borrow: out.push_back(t.resource.get()); return;
    case TypeKind::List:
    case TypeKind::FixedList:
    case TypeKind::Option: named_reached(*t.elem, out); return;
    case TypeKind::Future:
    case TypeKind::Stream:
      if (t.elem) named_reached(*t.elem, out);
      return;
    case TypeKind::Map:
      named_reached(*t.key, out);
      named_reached(*t.elem, out);
      return;
    case TypeKind::Result:
      if (t.ok) named_reached(*t.ok, out);
      if (t.err) named_reached(*t.err, out);
      return;
    case TypeKind::Tuple:
      for (const auto& i : t.items) named_reached(*i, out);
      return;
    default: return;
  }
}

// Whether an item from a child instance needs names the parent never gave:
// a function whose types reach a named kind, or an instance with an export
// that reaches one the instance does not export itself.
bool reaches_named(const Item& it, const std::vector<const void*>& named = {}) {
  switch (it.sort) {
    case Sort::Func: {
      if (!it.func) return false;
      std::vector<const void*> reached;
      for (const auto& p : it.func->sig.params) named_reached(*p, reached);
      if (it.func->sig.result) named_reached(**it.func->sig.result, reached);
      // With the default empty list, a function that reaches one named kind is enough for true.
      for (const void* r : reached)
        if (std::find(named.begin(), named.end(), r) == named.end()) return true;
      return false;
    }
    case Sort::Instance: {
      if (!it.exports) return false;
      // The instance's exported types are gathered before its functions are looked at, so their
      // order among the exports does not matter. An instance exporting record `r` and a function
      // over `r` gives false; leave out `r` and it gives true.
      std::vector<const void*> own = named;
      for (const auto& [n, e] : *it.exports) {
        if (e.sort != Sort::Type || !e.type) continue;
        if (e.type->kind == TypeInfo::Kind::Resource) own.push_back(e.type->resource.get());
        if (e.type->kind == TypeInfo::Kind::Value) own.push_back(e.type->value.get());
      }
      for (const auto& [n, e] : *it.exports)
        if (reaches_named(e, own)) return true;
      return false;
    }
    default: return false;
  }
}

// Strings and lists are passed as a pointer and a length into linear memory. canon_opts uses the
// answer to demand the `memory` and `realloc` options.
bool needs_memory(const ValueType& t) {
  switch (t.kind) {
    case TypeKind::String:
    case TypeKind::List: return true;
    case TypeKind::FixedList:
    case TypeKind::Option: return needs_memory(*t.elem);
    case TypeKind::Result: return (t.ok && needs_memory(*t.ok)) || (t.err && needs_memory(*t.err));
    case TypeKind::Tuple:
      for (const auto& i : t.items)
        if (needs_memory(*i)) return true;
      return false;
    case TypeKind::Record:
      for (const auto& f : t.fields)
        if (needs_memory(*f.type)) return true;
      return false;
    case TypeKind::Variant:
      for (const auto& c : t.cases)
        if (c.type && needs_memory(*c.type)) return true;
      return false;
    default: return false;
  }
}

std::shared_ptr<TypeInfo> func_type(Scope& scope, const ast::FuncTypeDef& f, uint8_t& hidden) {
  auto info = std::make_shared<TypeInfo>();
  info->kind = TypeInfo::Kind::Func;
  std::set<std::string> seen;
  // Names and types are appended together, so param_names[i] belongs to sig.params[i]. The checks
  // by position in check_item and check_extern depend on that.
  for (const auto& [n, t] : f.params) {
    label(n);
    if (!seen.insert(lowered(n)).second) invalid("function parameter name `" + n + "` conflicts with previous parameter name");
    info->param_names.push_back(n);
    info->sig.params.push_back(value_type(scope, t, hidden));
  }
  if (f.result) {
    info->sig.result = value_type(scope, *f.result, hidden);
    if (contains_borrow(**info->sig.result)) invalid("function result cannot contain a `borrow` type");
  }
  info->sig.async = f.async;
  return info;
}

// ------------------------------------------------------------ checks

std::string check_func_types(const FuncSignature& given, const FuncSignature& declared, bool exact) {
  // An empty string means the types fit. `given` takes the place check_func calls expected, so the
  // texts speak from the provider's side.
  if (auto m = check_func(given, declared, exact)) return m->text();
  return {};
}

const char* type_kind_text(const TypeInfo& t) {
  switch (t.kind) {
    case TypeInfo::Kind::Value: return "defined type";
    case TypeInfo::Kind::Func: return "func type";
    case TypeInfo::Kind::Resource: return "resource";
    case TypeInfo::Kind::Instance: return "instance type";
    case TypeInfo::Kind::Component: return "component type";
  }
  return "type";
}

bool limits_within(const Limits& inner, const Limits& outer) {
  // The inner range has to lie inside the outer one: {2, 5} fits {1, 10}, while {2, no maximum}
  // does not, since it could grow past 10.
  if (inner.min < outer.min) return false;
  return !outer.max || (inner.max && *inner.max <= *outer.max);
}

// Whether a core item of type `sub` may stand where `super` is expected.
bool core_subtype(const ExternType& sub, const ExternType& super) {
  if (sub.kind != super.kind) return false;
  switch (sub.kind) {
    case ExternKind::table:
      return sub.table.elem == super.table.elem && limits_within(sub.table.limits, super.table.limits);
    case ExternKind::memory:
      return sub.memory.index64 == super.memory.index64 &&
             limits_within(sub.memory.limits, super.memory.limits);
    case ExternKind::global: return sub.global == super.global;
    default: return sub.func == super.func;  // functions and tags
  }
}

ModuleShape shape_of(const Item& it) {
  // A compiled module describes itself. An imported one is known by its declared shape, and with
  // neither the shape is empty.
  if (it.module) return ModuleShape{it.module->imports(), it.module->exports()};
  return it.shape ? *it.shape : ModuleShape{};
}

// A module fits a module type when it imports no more than the type
// (each import satisfiable by what the type's import offers) and exports
// at least what the type exports.
void check_module(const ModuleShape& decl, const ModuleShape& given) {
  for (const wasm::ImportDesc& g : given.imports) {
    auto d = std::find_if(decl.imports.begin(), decl.imports.end(),
                          [&](const wasm::ImportDesc& x) { return x.module == g.module && x.name == g.name; });
    if (d == decl.imports.end()) fail(Error::Kind::unlinkable, "missing expected import `" + g.module + "::" + g.name + "`");
    // The direction is reversed from the exports: what the type offers has to satisfy what the
    // module asks for. A module that wants a memory of at least 1 page fits a type offering at
    // least 2, but not the other way round.
    if (!core_subtype(d->type, g.type)) fail(Error::Kind::unlinkable, "type mismatch in import `" + g.module + "::" + g.name + "`");
  }
  // Walks the declared exports, so a module may export more than the type mentions.
  for (const wasm::ExportDesc& d : decl.exports) {
    auto g = std::find_if(given.exports.begin(), given.exports.end(),
                          [&](const wasm::ExportDesc& x) { return x.name == d.name; });
    if (g == given.exports.end()) fail(Error::Kind::unlinkable, "missing expected export `" + d.name + "`");
    if (!core_subtype(g->type, d.type)) fail(Error::Kind::unlinkable, "type mismatch in export `" + d.name + "`");
  }
}

// Whether `given` fits the declaration `decl` of an import or
// instantiation argument named `name`; the text of the first difference.
void check_item(const Item& decl, const Item& given, const std::string& name) {
  if (decl.sort != given.sort)
    fail(Error::Kind::unlinkable, "type mismatch for import `" + name + "`: expected " + ast::sort_name(decl.sort) +
                                      ", found " + ast::sort_name(given.sort));
  switch (decl.sort) {
    case Sort::Func: {
      // The host's functions follow the host's rule (a borrow may stand
      // for an own); between components the types must be the same.
      if (auto text = check_func_types(given.func->sig, decl.func->sig, !given.func->host); !text.empty())
        fail(Error::Kind::unlinkable, "type mismatch for import `" + name + "`\n" + text);
      // Between components the parameter names are part of the type (the
      // host's functions carry none).
      const auto& want = decl.func->param_names;
      const auto& have = given.func->param_names;
      if (!have.empty() && !want.empty())
        for (size_t i = 0; i < want.size() && i < have.size(); ++i)
          if (want[i] != have[i])
            fail(Error::Kind::unlinkable, "type mismatch for import `" + name + "`\nexpected parameter named `" +
                                              want[i] + "`, found `" + have[i] + "`");
      return;
    }
    case Sort::CoreModule: check_module(shape_of(decl), shape_of(given)); return;
    case Sort::Instance:
      // Walks the declared exports, so further exports of the given instance are ignored. The
      // recursion reports the export's name in place of the instance's.
      for (const auto& [n, d] : *decl.exports) {
        const Item* g = find_export(*given.exports, n);
        // Value types are structural: an instance need not export them.
        if (!g && d.sort == Sort::Type && d.type->kind != TypeInfo::Kind::Resource) continue;
        if (!g) fail(Error::Kind::unlinkable, "missing export `" + n + "` of instance `" + name + "`");
        check_item(d, *g, n);
      }
      return;
    case Sort::Type:
      if (decl.type->kind != given.type->kind)
        fail(Error::Kind::unlinkable, "type mismatch for import `" + name + "`: expected " +
                                          type_kind_text(*decl.type) + ", found " + type_kind_text(*given.type));
      // Where `decl` was built by declared_item with the given item at hand, a `sub resource`
      // already holds the given resource. The comparison then catches an `eq` bound to some other
      // one.
      if (decl.type->kind == TypeInfo::Kind::Resource && decl.type->resource != given.type->resource)
        fail(Error::Kind::unlinkable, "type mismatch for import `" + name + "`: resource types are not the same");
      if (decl.type->kind == TypeInfo::Kind::Value)
        if (auto m = check_type(*given.type->value, *decl.type->value, true))
          fail(Error::Kind::unlinkable, "type mismatch for import `" + name + "`\n" + m->text());
      if (decl.type->kind == TypeInfo::Kind::Func)
        if (auto text = check_func_types(given.type->sig, decl.type->sig, true); !text.empty())
          fail(Error::Kind::unlinkable, "type mismatch for import `" + name + "`\n" + text);
      return;
    default: return;
  }
}

// ------------------------------------------------------------ the walker

struct Walker {
  // A Walker holds two references and no state of its own, so one is made wherever declarations
  // have to land in another scope. Both must outlive it.
  Walk& w;
  Scope& scope;

  // Tells instantiation from validation. While this is false, core items have types but no `ext`,
  // so code that needs a real core object tests `ext` or this first.
  bool running() const { return w.store != nullptr; }

  // A declaration list of an instance or component type. With `given`, its
  // exported resource types are those of the given instance.
  void type_decls(const ast::TypeDef& def, Scope& inner, const Exports* given, Exports& imports, Exports& exports,
                  const std::map<std::string, Item>* import_args = nullptr) {
    // Imports and exports are checked for repeats apart from each other, so one name may appear
    // once on either side.
    std::set<std::string> import_names, export_names;
    ResourceNames import_resources, export_resources;
    for (const ast::Decl& d : def.decls) {
      switch (d.kind) {
        case ast::Decl::Kind::CoreType: {
          Walker sub{w, inner};
          inner.of(Sort::CoreType).push_back(sub.core_type_item(d.core_type));
          break;
        }
        case ast::Decl::Kind::Type: {
          if (d.type->kind == ast::TypeDef::Kind::Resource)
            invalid("resources can only be defined within a concrete component");
          Walker sub{w, inner};
          inner.of(Sort::Type).push_back(sub.type_item(d.type));
          break;
        }
        case ast::Decl::Kind::Alias: {
          if (d.alias.kind == ast::Alias::Kind::Outer) {
            if (d.alias.sort != Sort::Type && d.alias.sort != Sort::CoreType)
              invalid("only type and core type outer aliases are allowed in type declarations");
          } else if (d.alias.sort != Sort::Type && d.alias.sort != Sort::Instance) {
            invalid("only type and instance export aliases are allowed in type declarations");
          }
          Walker sub{w, inner};
          sub.alias(d.alias);
          break;
        }
        case ast::Decl::Kind::Import:
        case ast::Decl::Kind::Export: {
          bool is_import = d.kind == ast::Decl::Kind::Import;
          auto& names = is_import ? import_names : export_names;
          if (!names.insert(names::unique_key(d.name)).second)
            invalid(std::string(is_import ? "import" : "export") + " name `" + d.name + "` conflicts with previous name `" + d.name + "`");
          Walker sub{w, inner};
          // `g` is the real item behind this name, from the given instance for an export or from
          // the instantiation arguments for an import. Null leaves a declared resource abstract.
          const Item* g = nullptr;
          if (!is_import && given) g = find_export(*given, d.name);
          if (is_import && import_args)
            if (auto a = import_args->find(d.name); a != import_args->end()) g = &a->second;
          Item it = sub.declared_item(d.desc, g);
          check_extern(d.name, it, is_import ? import_resources : export_resources);
          if (it.sort == Sort::Type) it.vis = is_import ? vis_import : vis_export;
          // Exports enter the index space as well, so later declarations can refer to them. The
          // item is copied here and moved after, in that order.
          inner.of(it.sort).push_back(it);
          (is_import ? imports : exports).emplace_back(d.name, std::move(it));
          break;
        }
      }
    }
  }


  // An item typed as a declaration says; `given` replaces the declared
  // resource types with the real ones.
  Item declared_item(const ast::ExternDesc& desc, const Item* given) {
    Item it;
    it.sort = sort_of_desc(desc.kind);
    switch (desc.kind) {
      case ast::ExternDesc::Kind::Func: {
        const Item& t = scope.at(Sort::Type, desc.index);
        if (t.type->kind != TypeInfo::Kind::Func) invalid("type index " + std::to_string(desc.index) + " is not a function type");
        auto f = std::make_shared<ComponentFunc>();
        f->sig = t.type->sig;
        f->param_names = t.type->param_names;
        it.func = std::move(f);
        // A function type has no name of its own, so it contributes just the flags of what its
        // parameters and result reach.
        it.hidden = reference_flags(t);
        return it;
      }
      case ast::ExternDesc::Kind::Type: {
        if (desc.sub_resource) {
          if (given && given->sort == Sort::Type && given->type->kind == TypeInfo::Kind::Resource) {
            // Sharing the given TypeInfo gives the declaration the very same resource, so handle
            // types built from it later compare equal by identity.
            it.type = given->type;
          } else {
            auto info = std::make_shared<TypeInfo>();
            info->kind = TypeInfo::Kind::Resource;
            // A new object, so it is equal to no other resource; its owner is left unset here,
            // unlike that of a resource the component defines.
            auto r = std::make_shared<ResourceType>();
            info->resource = std::move(r);
            it.type = std::move(info);
          }
        } else {
          // An equality bound names the type; what the type itself reaches
          // still counts.
          const Item& t = scope.at(Sort::Type, desc.index);
          it.type = t.type;
          it.hidden = t.hidden;
        }
        return it;
      }
      case ast::ExternDesc::Kind::Instance: {
        const Item& t = scope.at(Sort::Type, desc.index);
        if (t.type->kind != TypeInfo::Kind::Instance) invalid("type index " + std::to_string(desc.index) + " is not an instance type");
        // The instance type is walked again with the given exports, so functions inside it are
        // typed over the given resources instead of abstract ones.
        it.exports = instance_exports(*t.type, given ? given->exports.get() : nullptr);
        it.hidden = t.hidden;
        return it;
      }
      case ast::ExternDesc::Kind::Component: {
        const Item& t = scope.at(Sort::Type, desc.index);
        if (t.type->kind != TypeInfo::Kind::Component) invalid("type index " + std::to_string(desc.index) + " is not a component type");
        it.type = t.type;
        return it;
      }
      case ast::ExternDesc::Kind::CoreModule: {
        const Item& t = scope.at(Sort::CoreType, desc.index);
        if (!t.core_type->module) invalid("core type index " + std::to_string(desc.index) + " is not a module type");
        it.core_type = t.core_type;
        it.shape = t.shape;
        return it;
      }
      case ast::ExternDesc::Kind::Value: invalid("value imports and exports are not supported");
    }
    return it;
  }

  std::shared_ptr<const Exports> instance_exports(const TypeInfo& t, const Exports* given) {
    Scope inner;
    // The walk takes place in the scope the type was defined in, through its snapshot, so indexes
    // and outer aliases mean what they meant there.
    inner.outer = t.scope.get();
    inner.outer_owner = t.scope;
    Exports imports, exports;
    // Without a given instance a new set of abstract resources is made per call, so two imports of
    // one instance type have different resources.
    type_decls(*t.def, inner, given, imports, exports);
    return std::make_shared<const Exports>(std::move(exports));
  }

  Item type_item(const std::shared_ptr<ast::TypeDef>& def) {
    Item it;
    it.sort = Sort::Type;
    auto info = std::make_shared<TypeInfo>();
    switch (def->kind) {
      case ast::TypeDef::Kind::Value:
        info->kind = TypeInfo::Kind::Value;
        info->value = def_value_type(scope, def->value, it.hidden);
        if (!running()) {
          // The exact layout is asked only of a type that might reach the
          // limit, and only once its nodes are known to be few enough.
          Walk::Measure m = measure(w, info->value);
          // Both byte tests use 2^28, that is 268,435,456: the bound may overstate a size, so the
          // exact one has the last word.
          if (m.nodes > max_type_size || (m.bytes >= (1u << 28) && abi::elem_size(*info->value) >= (1u << 28)))
            invalid("effective type size exceeds the limit");
        }
        break;
      case ast::TypeDef::Kind::Func: {
        // Measured before anything walks its parameters and result (by
        // validation: a run meets only types that passed).
        uint64_t size = 1;
        // An index that names something other than a value type is passed over here; func_type
        // reports it.
        auto count = [&](const ast::ValTypeRef& t) {
          if (t.primitive) return;
          const Item& named = scope.at(Sort::Type, t.index);
          if (named.type->kind == TypeInfo::Kind::Value) size += measure(w, named.type->value).nodes;
        };
        if (!running()) {
          for (const auto& [n, t] : def->func.params) count(t);
          if (def->func.result) count(*def->func.result);
          if (size > max_type_size) invalid("effective type size exceeds the limit");
        }
        info = func_type(scope, def->func, it.hidden);
        break;
      }
      case ast::TypeDef::Kind::Resource: {
        info->kind = TypeInfo::Kind::Resource;
        if (def->rep != ValType::i32) invalid("resources can only be represented by `i32`");
        auto r = std::make_shared<ResourceType>();
        // The address of the instance state marks the defining component, and the resource.new and
        // resource.rep definitions compare against it.
        r->owner = scope.state.get();
        if (def->dtor) {
          const Item& f = scope.at(Sort::CoreFunc, *def->dtor);
          // The destructor receives the rep and returns nothing. Its type is tested in both modes,
          // while a callable closure is made when running.
          if (f.core.func != FuncType{{ValType::i32}, {}})
            invalid("wasm error: resource destructor must have type [i32] -> []");
          if (running()) {
            Store* store = w.store;
            wasm::Func dtor(static_cast<wasm::detail::FuncInst*>(f.ext->ptr));
            // The closure holds the store by plain pointer, so it must not be called once the
            // store is gone. A failure comes back as its text for resource_drop to wrap.
            r->guest_destructor = [store, dtor](uint32_t rep) -> std::optional<std::string> {
              auto res = dtor.call(*store, {Value::from_i32(static_cast<int32_t>(rep))});
              if (!res) return res.error().message;
              return std::nullopt;
            };
          }
        }
        info->resource = std::move(r);
        break;
      }
      case ast::TypeDef::Kind::Instance:
      case ast::TypeDef::Kind::Component: {
        info->kind = def->kind == ast::TypeDef::Kind::Instance ? TypeInfo::Kind::Instance : TypeInfo::Kind::Component;
        info->def = def;
        // Taken before this type joins the index space, so the type cannot refer to itself.
        info->scope = scope.snapshot();
        // Validated once here; walked again where an import gives real types.
        // What this walk finds serves only checks that validation made, so
        // a run does not repeat it.
        if (running()) break;
        // This walk uses the live scope directly as the outer one: `inner` ends with this block,
        // while types defined inside it take snapshots of their own.
        Scope inner;
        inner.outer = &scope;
        Exports imports, exports;
        ++w.depth;
        if (w.depth > max_walk_depth) invalid("types nested too deeply");
        type_decls(*def, inner, nullptr, imports, exports);
        --w.depth;
        // Gathered once from the declarations, for `refers_resources` to read when an alias
        // crosses a component boundary.
        for (const auto* list : {&imports, &exports})
          for (const auto& [n, e] : *list) info->refers_resources = info->refers_resources || refers_resources(e);
        // An instance type is checked where an import or export uses it; a
        // component type's own imports and exports are checked now.
        if (info->kind == TypeInfo::Kind::Instance) {
          // Of the flags just hides_named is passed on; references to exported names inside the
          // type do not follow it out.
          for (const auto& [n, e] : exports) it.hidden |= e.hidden & hides_named;
        } else {
          // An import may lean on imported names alone, so it is refused for unnamed and for
          // exported types; an export may also use exported ones.
          for (const auto& [n, e] : imports)
            if (e.hidden & (hides_named | names_export))
              invalid(std::string(ast::sort_name(e.sort)) + " not valid to be used as import");
          for (const auto& [n, e] : exports)
            if (e.hidden & hides_named) invalid(std::string(ast::sort_name(e.sort)) + " not valid to be used as export");
        }
        break;
      }
    }
    it.type = std::move(info);
    return it;
  }

  void alias(const ast::Alias& a) {
    switch (a.kind) {
      case ast::Alias::Kind::InstanceExport: {
        const Item& inst = scope.at(Sort::Instance, a.instance);
        const Item* e = find_export(*inst.exports, a.name);
        if (!e) invalid("instance " + std::to_string(a.instance) + " has no export named `" + a.name + "`");
        if (e->sort != a.sort)
          invalid("export `" + a.name + "` for instance " + std::to_string(a.instance) + " is not a " + ast::sort_name(a.sort));
        // An export of an imported or exported instance is named by it. One
        // of a local bag of exports is the item itself; one of a child's
        // instance is named nowhere here.
        Item it = *e;
        // With a visible instance, the alias takes on its visibility and drops the flags, since
        // the path through the instance now names the type.
        if (inst.vis != vis_none) {
          it.vis = inst.vis;
          it.hidden = 0;
        } else if (inst.foreign) {
          // Whether an item of a child's instance can be mentioned here is worked out afresh from
          // what it reaches; a nested instance stays foreign so that aliases into it are treated
          // likewise.
          it.vis = vis_none;
          it.foreign = it.sort == Sort::Instance;
          it.hidden = reaches_named(it) ? hides_named : 0;
        }
        scope.of(a.sort).push_back(std::move(it));
        return;
      }
      case ast::Alias::Kind::CoreInstanceExport: {
        const Item& inst = scope.at(Sort::CoreInstance, a.instance);
        const Item* e = find_export(*inst.exports, a.name);
        if (!e) invalid("core instance " + std::to_string(a.instance) + " has no export named `" + a.name + "`");
        if (e->sort != a.sort)
          invalid("export `" + a.name + "` for core instance " + std::to_string(a.instance) + " is not a " + ast::sort_name(a.sort));
        scope.of(a.sort).push_back(*e);
        return;
      }
      case ast::Alias::Kind::Outer: {
        // These are the four sorts a snapshot keeps, so the lookup below works on frozen scopes as
        // well.
        if (a.sort != Sort::Type && a.sort != Sort::CoreType && a.sort != Sort::CoreModule && a.sort != Sort::Component)
          invalid("outer aliases may only refer to types, modules and components");
        // Leaving a component (not merely a type declaration) crosses a
        // boundary that resource types may not cross.
        Scope* s = &scope;
        bool crossed = false;
        // A count of 0 stays in this scope. The test looks at the scope being left: stepping out
        // of an instance type into its component crosses nothing, as such a scope has no state,
        // while the next step out of the component does.
        for (uint32_t i = 0; i < a.count; ++i) {
          if (s->state) crossed = true;
          s = s->outer;
          if (!s) invalid("invalid outer alias count of " + std::to_string(a.count));
        }
        Item it = s->at(a.sort, a.index);
        if (crossed && a.sort == Sort::Type && refers_resources(it))
          invalid("type index " + std::to_string(a.index) +
                  " transitively refers to resources not defined in the current component");
        // The enclosing component's imports and exports name nothing here.
        if (crossed) it.vis = vis_none;
        scope.of(a.sort).push_back(std::move(it));
        return;
      }
    }
  }

  Item core_type_item(const std::shared_ptr<ast::CoreTypeDef>& def) {
    Item it;
    it.sort = Sort::CoreType;
    it.core_type = def;
    if (def->module) it.shape = module_shape(*def);
    return it;
  }

  // The imports and exports a core module type declares, its declarations
  // validated as a module's would be: type indices, limits, names.
  std::shared_ptr<const ModuleShape> module_shape(const ast::CoreTypeDef& t) {
    // A module type has an index space of its own for function types, kept in `types` and filled
    // as the declarations go by, so an index reaches earlier ones alone.
    auto shape = std::make_shared<ModuleShape>();
    std::vector<std::shared_ptr<const ast::CoreTypeDef>> types;
    std::set<std::pair<std::string, std::string>> import_names;
    std::set<std::string> export_names;
    auto extern_type = [&](const ast::CoreModuleDecl& d) {
      ExternType e = d.extern_type;
      e.kind = d.extern_kind;
      if (d.extern_kind == ExternKind::func || d.extern_kind == wasm::detail::tag_kind) {
        if (d.type_index >= types.size()) invalid("type index out of bounds");
        if (types[d.type_index]->module) invalid("type index " + std::to_string(d.type_index) + " is not a function type");
        e.func = types[d.type_index]->func;
      }
      auto limits = [](const Limits& l, uint64_t most, const char* what) {
        // A 32-bit memory may have up to 65536 pages of 64 KiB, which is 4 GiB, and a 64-bit one
        // 2^48 pages. The maximum is tested against the cap before it is compared with the
        // minimum.
        if (l.min > most || (l.max && *l.max > most))
          invalid(std::string(what) + " size must be at most " + std::to_string(most) + " pages");
        if (l.max && *l.max < l.min) invalid("size minimum must not be greater than maximum");
      };
      if (d.extern_kind == ExternKind::memory)
        limits(e.memory.limits, e.memory.index64 ? (uint64_t{1} << 48) : 65536, "memory");
      if (d.extern_kind == ExternKind::table) limits(e.table.limits, UINT32_MAX, "table");
      return e;
    };
    for (const ast::CoreModuleDecl& d : t.decls) {
      switch (d.kind) {
        case ast::CoreModuleDecl::Kind::Type: types.push_back(d.type); break;
        case ast::CoreModuleDecl::Kind::Alias: {
          // Count 1 is the component (or type) the module type stands in.
          if (d.outer_count == 0) {
            if (d.outer_index >= types.size()) invalid("type index out of bounds");
            types.push_back(types[d.outer_index]);
            break;
          }
          // The loop starts at 1, so a count of 1 reads from the Walker's scope and a count of 2
          // from the scope around it.
          Scope* s = &scope;
          for (uint32_t i = 1; i < d.outer_count; ++i) {
            s = s->outer;
            if (!s) invalid("invalid outer alias count of " + std::to_string(d.outer_count));
          }
          const Item& aliased = s->at(Sort::CoreType, d.outer_index);
          if (aliased.core_type->module) invalid("a module type cannot declare a module type");
          types.push_back(aliased.core_type);
          break;
        }
        case ast::CoreModuleDecl::Kind::Import:
          if (!import_names.insert({d.module, d.name}).second)
            invalid("duplicate import name `" + d.module + ":" + d.name + "`");
          shape->imports.push_back(wasm::ImportDesc{d.module, d.name, d.extern_kind, extern_type(d)});
          break;
        case ast::CoreModuleDecl::Kind::Export:
          if (!export_names.insert(d.name).second) invalid("export name `" + d.name + "` already defined");
          shape->exports.push_back(wasm::ExportDesc{d.name, d.extern_kind, extern_type(d)});
          break;
      }
    }
    return shape;
  }

  const Module& module_for(const ast::CoreModuleBytes& m) {
    // Modules are keyed by the address of their bytes in the parsed component, so validation and
    // later runs have to work on the same tree. Validation compiles and a run just looks up, which
    // also means that many instantiations share one compilation.
    auto it = w.compiled->modules.find(&m);
    if (it != w.compiled->modules.end()) return it->second;
    if (running()) fail(Error::Kind::invalid, "core module was not compiled");
    auto mod = Module::compile(*w.engine, m.bytes);
    if (!mod) throw WalkError{mod.error()};
    // A component names a core import by its two names joined: no two of
    // a module's imports may share both.
    std::set<std::pair<std::string, std::string>> import_names;
    for (const wasm::ImportDesc& im : mod->imports())
      if (!import_names.insert({im.module, im.name}).second)
        invalid("duplicate import name `" + im.module + ":" + im.name + "`");
    return w.compiled->modules.emplace(&m, std::move(*mod)).first->second;
  }

  static Item core_item(ExternKind kind, const ExternType& type, std::optional<Extern> ext) {
    Item it;
    it.sort = sort_of_core(kind);
    it.core = type;
    it.ext = ext;
    return it;
  }

  void core_instance(const ast::CoreInstanceDef& d) {
    auto exports = std::make_shared<Exports>();
    Item inst;
    inst.sort = Sort::CoreInstance;
    if (!d.instantiate) {
      std::set<std::string> seen;
      for (const auto& [name, si] : d.exports) {
        if (!seen.insert(name).second) invalid("export name `" + name + "` already defined");
        if (si.sort == Sort::CoreType || si.sort == Sort::CoreModule || si.sort == Sort::CoreInstance)
          invalid("only functions, tables, memories, globals and tags can be exported from a core instance");
        exports->emplace_back(name, scope.at(si.sort, si.index));
      }
      inst.exports = std::move(exports);
      scope.of(Sort::CoreInstance).push_back(std::move(inst));
      return;
    }
    const Item& mod_item = scope.at(Sort::CoreModule, d.module);
    std::map<std::string, const Item*> args;
    for (const auto& [name, index] : d.args) {
      if (args.contains(name)) invalid("duplicate module instantiation argument named `" + name + "`");
      // These pointers lead into the scope's list of core instances, which is appended to after
      // their last use.
      args[name] = &scope.at(Sort::CoreInstance, index);
    }
    // A module known only by its type (an import, while validating) is
    // instantiated as its type says.
    if (!mod_item.module && (running() || !mod_item.shape)) invalid("the core module has no definition here");
    const Module* module = mod_item.module ? &*mod_item.module : nullptr;
    // The module's own imports are used when it is at hand; otherwise the declared shape stands
    // in, so validation covers instances of imported modules too.
    std::vector<wasm::ImportDesc> module_imports = module ? module->imports() : mod_item.shape->imports;
    Imports imports;
    for (const wasm::ImportDesc& im : module_imports) {
      auto a = args.find(im.module);
      if (a == args.end()) invalid("module instantiation argument `" + im.module + "` not found");
      const Item* e = find_export(*a->second->exports, im.name);
      if (!e) invalid("module instantiation argument `" + im.module + "` does not export an item named `" + im.name + "`");
      if (e->sort != sort_of_core(im.kind))
        invalid("module instantiation argument `" + im.module + "` export `" + im.name + "` has the wrong kind");
      // Functions and tags have to match exactly, whereas memories and tables below may be given
      // with tighter limits than asked for.
      if ((im.kind == ExternKind::func || im.kind == wasm::detail::tag_kind) && e->core.func != im.type.func)
        invalid("type mismatch in import `" + im.module + "::" + im.name + "`: expected " + to_string(im.type.func) +
                ", found " + to_string(e->core.func));
      if (im.kind == ExternKind::global && e->core.global != im.type.global)
        invalid("type mismatch in import `" + im.module + "::" + im.name + "`");
      auto limits_fit = [](const Limits& given, const Limits& wanted) {
        if (given.min < wanted.min) return false;
        // A wanted maximum calls for a given one no larger, since an unbounded memory or table
        // could outgrow it.
        if (wanted.max && (!given.max || *given.max > *wanted.max)) return false;
        return true;
      };
      if (im.kind == ExternKind::memory &&
          (!limits_fit(e->core.memory.limits, im.type.memory.limits) || e->core.memory.index64 != im.type.memory.index64))
        invalid("mismatch in memory limits for import `" + im.module + "::" + im.name + "`");
      if (im.kind == ExternKind::table) {
        if (e->core.table.elem != im.type.table.elem)
          invalid("expected table element type " + std::string(wasm::to_string(im.type.table.elem)) + ", found " +
                  wasm::to_string(e->core.table.elem));
        if (!limits_fit(e->core.table.limits, im.type.table.limits))
          invalid("mismatch in table limits for import `" + im.module + "::" + im.name + "`");
      }
      if (e->ext) imports.define(im.module, im.name, *e->ext);
    }
    std::optional<wasm::Instance> created;
    if (running()) {
      auto r = wasm::Instance::create(*w.store, *module, imports);
      if (!r) throw WalkError{r.error()};
      created = *r;
    }
    // Validation lists the exports with their types; a run adds the live object behind each.
    for (const wasm::ExportDesc& ex : module ? module->exports() : mod_item.shape->exports) {
      std::optional<Extern> ext;
      if (created) ext = created->export_of(ex.name);
      exports->emplace_back(ex.name, core_item(ex.kind, ex.type, ext));
    }
    inst.exports = std::move(exports);
    scope.of(Sort::CoreInstance).push_back(std::move(inst));
  }

  CanonOptions canon_opts(const ast::CanonOpts& o, bool lift, const FuncSignature& sig) {
    CanonOptions opts;
    opts.encoding = o.encoding.value_or(StringEncoding::Utf8);
    if (o.memory) {
      const Item& m = scope.at(Sort::CoreMemory, *o.memory);
      if (m.core.memory.index64) invalid("64-bit memories are not supported by the canonical options");
      // Left unset during validation, when there is no memory to point at; realloc and post-return
      // are handled the same way.
      if (m.ext) opts.memory = wasm::Memory(static_cast<wasm::detail::MemoryInst*>(m.ext->ptr));
    }
    if (o.realloc) {
      const Item& f = scope.at(Sort::CoreFunc, *o.realloc);
      // The function takes the old pointer, old size, alignment and new size, and returns the new
      // pointer, five i32 in all.
      if (f.core.func != FuncType{{ValType::i32, ValType::i32, ValType::i32, ValType::i32}, {ValType::i32}})
        invalid("canonical option `realloc` uses a core function with an incorrect signature");
      if (f.ext) opts.realloc = wasm::Func(static_cast<wasm::detail::FuncInst*>(f.ext->ptr));
    }
    if (o.post_return) {
      if (!lift) invalid("canonical option `post-return` cannot be specified for lowerings");
      const Item& f = scope.at(Sort::CoreFunc, *o.post_return);
      // post-return receives what the lifted core function returned. A string result comes back as
      // one i32 pointing at its pointer and length, so the type asked for is [i32] -> [].
      FuncType lifted = abi::flat_signature(sig.params, sig.result, false);
      if (f.core.func != FuncType{lifted.results, {}})
        invalid("canonical option `post-return` uses a core function with an incorrect signature");
      if (f.ext) opts.post_return = wasm::Func(static_cast<wasm::detail::FuncInst*>(f.ext->ptr));
    }
    // Memory is needed for strings and lists, and wherever values spill
    // out of the flat form; realloc wherever the callee side receives them.
    bool params_mem = false, result_mem = false;
    for (const auto& p : sig.params) params_mem = params_mem || needs_memory(*p);
    if (sig.result) result_mem = needs_memory(**sig.result);
    std::vector<ValType> pf = abi::flatten(sig.params);
    std::vector<ValType> rf;
    if (sig.result) abi::flatten(**sig.result, rf);
    // More flat values than the limit are passed through memory behind one pointer, so even a
    // signature of plain integers needs `memory` once it has too many.
    bool spill_params = pf.size() > max_flat_params, spill_result = rf.size() > max_flat_results;
    if ((params_mem || result_mem || spill_params || spill_result) && !o.memory)
      invalid("canonical option `memory` is required");
    // A lifted function receives its arguments, so room for them is made in the callee's memory. A
    // lowered one receives the result; when that merely spills, the caller hands in the address,
    // so spilling alone needs no realloc there.
    bool needs_realloc = lift ? (params_mem || spill_params) : result_mem;
    if (needs_realloc && !o.realloc) invalid("canonical option `realloc` is required");
    return opts;
  }

  void canon(const ast::Canon& c) {
    switch (c.op) {
      case ast::Canon::Op::Lift: {
        const Item& core = scope.at(Sort::CoreFunc, c.func);
        const Item& t = scope.at(Sort::Type, c.type);
        if (t.type->kind != TypeInfo::Kind::Func) invalid("type index " + std::to_string(c.type) + " is not a function type");
        const FuncSignature& sig = t.type->sig;
        // The last argument tells the two directions apart: false gives the type of a core
        // function to be lifted, true below the type of the one made by lowering, where a spilled
        // result adds a pointer parameter.
        FuncType want = abi::flat_signature(sig.params, sig.result, false);
        if (core.core.func != want)
          invalid("lowered function type `" + to_string(want) + "` does not match core function type `" +
                  to_string(core.core.func) + "`");
        auto f = std::make_shared<ComponentFunc>();
        f->sig = sig;
        f->param_names = t.type->param_names;
        f->opts = canon_opts(c.opts, true, sig);
        if (core.ext) f->core = wasm::Func(static_cast<wasm::detail::FuncInst*>(core.ext->ptr));
        // A plain pointer: during a run the store's attachments keep the state alive.
        f->instance = scope.state.get();
        Item it;
        it.sort = Sort::Func;
        it.func = std::move(f);
        it.hidden = reference_flags(t);
        scope.of(Sort::Func).push_back(std::move(it));
        return;
      }
      case ast::Canon::Op::Lower: {
        const Item& fi = scope.at(Sort::Func, c.func);
        // The shared pointer is copied because the host function made from it may outlive this
        // scope.
        std::shared_ptr<ComponentFunc> callee = fi.func;
        CanonOptions opts = canon_opts(c.opts, false, callee->sig);
        FuncType type = abi::flat_signature(callee->sig.params, callee->sig.result, true);
        std::optional<Extern> ext;
        if (running()) ext = lower(callee, opts, type);
        scope.of(Sort::CoreFunc).push_back(core_item(ExternKind::func, ExternType{ExternKind::func, type, {}, {}, {}}, ext));
        return;
      }
      case ast::Canon::Op::ResourceNew:
      case ast::Canon::Op::ResourceRep:
      case ast::Canon::Op::ResourceDrop: {
        const Item& t = scope.at(Sort::Type, c.type);
        if (t.type->kind != TypeInfo::Kind::Resource) invalid("type index " + std::to_string(c.type) + " is not a resource type");
        ResourceRef res = t.type->resource;
        // Making a handle and reading its rep are reserved to the component that defined the
        // resource; dropping is open to holders of imported ones too.
        if (c.op != ast::Canon::Op::ResourceDrop && res->owner != scope.state.get())
          invalid("resource " + std::to_string(c.type) + " is not a local resource");
        FuncType type = c.op == ast::Canon::Op::ResourceDrop ? FuncType{{ValType::i32}, {}}
                                                            : FuncType{{ValType::i32}, {ValType::i32}};
        std::optional<Extern> ext;
        if (running()) ext = resource_builtin(c.op, res, type);
        scope.of(Sort::CoreFunc).push_back(core_item(ExternKind::func, ExternType{ExternKind::func, type, {}, {}, {}}, ext));
        return;
      }
      case ast::Canon::Op::Async: invalid(async_refusal);
    }
  }

  Extern resource_builtin(ast::Canon::Op op, ResourceRef res, const FuncType& type) {
    // Held by plain pointer in the closure; walk_component attaches the state to the same store
    // the function is made in.
    InstanceState* inst = scope.state.get();
    wasm::Func f = wasm::Func::host(*w.store, type,
        [op, res, inst](Caller& caller, std::span<const Value> args, std::span<Value> results) -> std::optional<Trap> {
          // The single argument is the rep for resource.new and the handle index for the other
          // two. The cast keeps the bits, so a rep with its top bit set passes through unchanged.
          uint32_t a = static_cast<uint32_t>(args[0].i32);
          if (op == ast::Canon::Op::ResourceDrop) return resource_drop(*inst, res, a, &caller.store());
          auto r = op == ast::Canon::Op::ResourceNew ? resource_new(*inst, res, a) : resource_rep(*inst, res, a);
          if (!r) return r.error();
          results[0] = Value::from_i32(static_cast<int32_t>(*r));
          return std::nullopt;
        });
    return Extern(f);
  }

  // The core function that calls a component function from this instance:
  // lifts the arguments out of the caller, calls, lowers the result back.
  Extern lower(std::shared_ptr<ComponentFunc> callee, CanonOptions opts, const FuncType& type) {
    InstanceState* inst = scope.state.get();
    bool host = static_cast<bool>(callee->host);
    size_t flat_params = abi::flatten(callee->sig.params).size();
    wasm::Func f = wasm::Func::host(*w.store, type,
        [callee, opts, inst, host, flat_params](Caller& caller, std::span<const Value> args,
                                                std::span<Value> results) -> std::optional<Trap> {
          // Tested before the arguments are read, so a barred call has no effect.
          if (auto t = check_may_leave(*inst)) return t;
          Store& store = caller.store();
          // Keeps account of the handles lent for this call; it has to be closed after the callee
          // returns and before the result is written.
          CallScope call_scope;
          uint64_t allowance = host_copy_allowance;
          AbiContext cx{store, opts, inst, &call_scope, host ? &allowance : nullptr};
          // Past the flat limit the arguments arrive as one pointer. With both arguments and
          // result spilled, `args` holds two pointers, the first for the arguments and the last
          // for the result.
          size_t arg_count = flat_params > max_flat_params ? 1 : flat_params;
          auto lifted = abi::lift_values(cx, max_flat_params, args.subspan(0, std::min(arg_count, args.size())),
                                         callee->sig.params);
          if (!lifted) return lifted.error();
          auto r = callee->call(store, *lifted);
          if (!r) return r.error();
          if (auto t = call_scope.close()) return t;
          if (!callee->sig.result) return std::nullopt;
          std::optional<uint32_t> out_ptr;
          // No core results although the signature has one means it spilled, and the caller passed
          // the address to write it to as the last argument.
          if (results.empty()) out_ptr = static_cast<uint32_t>(args.back().i32);
          if (!*r) return abi_trap("the host function returned no result");
          std::vector<Val> vs{std::move(**r)};
          std::vector<TypeRef> ts{*callee->sig.result};
          auto flat = abi::lower_values(cx, max_flat_results, vs, ts, out_ptr);
          if (!flat) return flat.error();
          for (size_t i = 0; i < results.size() && i < flat->size(); ++i) results[i] = (*flat)[i];
          return std::nullopt;
        });
    return Extern(f);
  }

  Exports instantiate(const Item& comp, const std::vector<std::pair<std::string, ast::SortIdx>>& arg_list) {
    std::map<std::string, Item> args;
    for (const auto& [name, si] : arg_list) {
      if (args.contains(name)) invalid("instantiation argument `" + name + "` conflicts with previous argument `" + name + "`");
      args[name] = scope.at(si.sort, si.index);
    }
    if (!comp.component) {
      // An imported component: only its type is known here.
      if (running()) invalid("instantiating an imported component is not supported");
      Scope inner;
      // Walks the component type in the scope it was defined in; the declarations give both the
      // imports to check the arguments against and the exports to return.
      inner.outer = comp.type->scope.get();
      inner.outer_owner = comp.type->scope;
      Exports imports, exports;
      // The arguments stand in for the type's imported resources, so its
      // exports are typed with them.
      type_decls(*comp.type->def, inner, nullptr, imports, exports, &args);
      for (const auto& [n, d] : imports) {
        auto a = args.find(n);
        if (a == args.end()) invalid("missing import named `" + n + "`");
        check_item(d, a->second, n);
      }
      return exports;
    }
    ++w.depth;
    if (w.depth > max_walk_depth) invalid("components instantiated too deeply");
    // The component is walked in the scope it was defined in, not in the one that instantiates it.
    // Validation does this too, on top of the check of the component alone, so the arguments are
    // tested against its imports and the exports carry their types.
    Exports out = walk_component(w, *comp.component, comp.component_outer, &args, nullptr);
    --w.depth;
    return out;
  }

  void instance(const ast::InstanceDef& d) {
    Item it;
    it.sort = Sort::Instance;
    if (d.instantiate) {
      const Item& comp = scope.at(Sort::Component, d.component);
      it.exports = std::make_shared<const Exports>(instantiate(comp, d.args));
      // Marks the items as coming from a child, so aliases into it are judged by what they reach.
      it.foreign = true;
      it.hidden = reaches_named(it) ? hides_named : 0;
    } else {
      auto exports = std::make_shared<Exports>();
      std::set<std::string> seen;
      // Separate from the component's own exports: functions of a resource have to follow it
      // within this bundle.
      ResourceNames resources;
      for (const auto& [name, si] : d.exports) {
        if (!seen.insert(names::unique_key(name)).second)
          invalid("export name `" + name + "` conflicts with previous name `" + name + "`");
        if (is_core(si.sort) && si.sort != Sort::CoreModule) invalid("core items other than modules cannot be exported");
        const Item& e = scope.at(si.sort, si.index);
        check_extern(name, e, resources);
        // A resource's own flags are left out, as exporting it here gives it a name; flags of
        // other items pass to the whole instance.
        if (e.sort != Sort::Type || e.type->kind != TypeInfo::Kind::Resource) it.hidden |= e.hidden;
        exports->emplace_back(name, e);
      }
      it.exports = std::move(exports);
    }
    scope.of(Sort::Instance).push_back(std::move(it));
  }
};

}  // namespace

Exports walk_component(Walk& w, const ast::Component& c, std::shared_ptr<Scope> outer,
                       const std::map<std::string, Item>* args, Exports* imports_out) {
  Scope scope;
  // The raw pointer has to be read before the next line moves `outer` away.
  scope.outer = outer.get();
  scope.outer_owner = std::move(outer);
  // Each walk of a component gets its own state, so resources it defines belong to this instance
  // and differ between two instantiations.
  scope.state = std::make_shared<InstanceState>();
  // The store has to share ownership: lifted functions, lowered functions and resource builtins
  // hold the state by plain pointer and can be called long after this scope is gone.
  if (w.store) w.store->data().attachments.push_back(scope.state);
  Walker k{w, scope};
  Exports exports;
  std::set<std::string> import_names, export_names;
  ResourceNames import_resources, export_resources;
  for (const ast::Definition& def : c.defs) {
    if (auto* m = std::get_if<ast::CoreModuleBytes>(&def)) {
      Item it;
      it.sort = Sort::CoreModule;
      it.module = k.module_for(*m);
      scope.of(Sort::CoreModule).push_back(std::move(it));
    } else if (auto* ci = std::get_if<ast::CoreInstanceDef>(&def)) {
      k.core_instance(*ci);
    } else if (auto* ct = std::get_if<std::shared_ptr<ast::CoreTypeDef>>(&def)) {
      scope.of(Sort::CoreType).push_back(k.core_type_item(*ct));
    } else if (auto* nested = std::get_if<std::shared_ptr<ast::Component>>(&def)) {
      Item it;
      it.sort = Sort::Component;
      it.component = *nested;
      // Taken before the component is added, so it cannot instantiate itself through an outer
      // alias.
      it.component_outer = scope.snapshot();
      if (!w.store) {
        // Validated on its own, with its imports as declared.
        ++w.depth;
        if (w.depth > max_walk_depth) invalid("components nested too deeply");
        // The results are dropped: this walk is for its errors. During a run a nested component is
        // walked when something instantiates it.
        walk_component(w, **nested, it.component_outer, nullptr, nullptr);
        --w.depth;
      }
      scope.of(Sort::Component).push_back(std::move(it));
    } else if (auto* inst = std::get_if<ast::InstanceDef>(&def)) {
      k.instance(*inst);
    } else if (auto* al = std::get_if<ast::Alias>(&def)) {
      k.alias(*al);
    } else if (auto* td = std::get_if<std::shared_ptr<ast::TypeDef>>(&def)) {
      scope.of(Sort::Type).push_back(k.type_item(*td));
    } else if (auto* cn = std::get_if<ast::Canon>(&def)) {
      k.canon(*cn);
    } else if (auto* im = std::get_if<ast::Import>(&def)) {
      if (!import_names.insert(names::unique_key(im->name)).second)
        invalid("import name `" + im->name + "` conflicts with previous name `" + im->name + "`");
      // Null without arguments, as in a component validated alone, and the import is then typed by
      // its declaration.
      const Item* arg = nullptr;
      if (args)
        if (auto a = args->find(im->name); a != args->end()) arg = &a->second;
      // A `sub resource` import is the given resource; an `eq` bound must
      // name the same one (checked below).
      Item declared = k.declared_item(im->desc, arg);
      check_extern(im->name, declared, import_resources);
      Item given = declared;
      if (args) {
        auto a = args->find(im->name);
        // A type imported with an equality bound is the type it equals.
        bool eq_type = im->desc.kind == ast::ExternDesc::Kind::Type && !im->desc.sub_resource;
        // An equality bound names a type already known here, so a caller may leave the argument
        // out and the declared type is used.
        if (a == args->end() && eq_type) {
          if (imports_out) imports_out->emplace_back(im->name, declared);
          declared.vis = vis_import;
          scope.of(declared.sort).push_back(std::move(declared));
          continue;
        }
        if (a == args->end()) fail(Error::Kind::unlinkable, "missing import `" + im->name + "`");
        // `declared` was typed with the given item (`arg`), so the given
        // instance's resources already stand in for the declared ones.
        check_item(declared, a->second, im->name);
        given = a->second;
        if (declared.sort == Sort::Instance) {
          // The instance as the component sees it: the given items under the
          // declared names, and the declared value types the host need not give.
          auto merged = std::make_shared<Exports>();
          for (const auto& [n, d] : *declared.exports) {
            const Item* g = find_export(*a->second.exports, n);
            // `g` can be missing just for a declared type other than a resource; check_item has
            // refused other gaps.
            merged->emplace_back(n, g ? *g : d);
          }
          given.exports = std::move(merged);
        }
        // A non-resource type is kept as declared, so the component goes on using its own
        // description of it.
        if (declared.sort == Sort::Type && declared.type->kind != TypeInfo::Kind::Resource) given = declared;
      }
      // An import has to be expressible in imported names alone.
      if (declared.hidden & (hides_named | names_export))
        invalid(std::string(ast::sort_name(declared.sort)) + " not valid to be used as import");
      if (imports_out) imports_out->emplace_back(im->name, declared);
      given.vis = vis_import;
      // As an import the item now has a name, so its flags are cleared for whatever refers to it.
      given.hidden = 0;
      scope.of(given.sort).push_back(std::move(given));
    } else if (auto* ex = std::get_if<ast::Export>(&def)) {
      if (!export_names.insert(names::unique_key(ex->name)).second)
        invalid("export name `" + ex->name + "` conflicts with previous name `" + ex->name + "`");
      if (is_core(ex->item.sort) && ex->item.sort != Sort::CoreModule)
        invalid("core items other than modules cannot be exported");
      // A copy, because an ascription may narrow it below while the original index keeps its full
      // type.
      Item it = scope.at(ex->item.sort, ex->item.index);
      if (ex->desc) {
        // An ascribed type must fit the item; the export then has it.
        if (sort_of_desc(ex->desc->kind) != it.sort) invalid("export type ascription has another kind");
        // Passing `it` lets the ascription pick up the item's real resources, so the check
        // compares like with like.
        Item ascribed = k.declared_item(*ex->desc, &it);
        check_item(ascribed, it, ex->name);
        it.hidden = ascribed.hidden;
        if (it.sort == Sort::Instance) {
          // Only what the ascribed type names stays visible.
          auto kept = std::make_shared<Exports>();
          for (const auto& [n, d] : *ascribed.exports) {
            const Item* g = find_export(*it.exports, n);
            kept->emplace_back(n, g ? *g : d);
          }
          it.exports = std::move(kept);
        }
        if (it.sort == Sort::Func) {
          // The function is copied before its signature is changed, as other indexes may share the
          // same object.
          auto f = std::make_shared<ComponentFunc>(*it.func);
          f->sig = ascribed.func->sig;
          f->param_names = ascribed.func->param_names;
          it.func = std::move(f);
        }
        // Ascribed `sub resource`, a resource is abstract to the outside:
        // a type of its own for validation (a run keeps the real one, so
        // handles stay of the type they were made with).
        if (it.sort == Sort::Type && ex->desc->sub_resource && !w.store) it = k.declared_item(*ex->desc, nullptr);
      }
      // Comes after the ascription, so functions are checked with the type the outside will see.
      check_extern(ex->name, it, export_resources);
      // Exported names are fine here, so just hides_named is tested.
      if (it.hidden & hides_named) invalid(std::string(ast::sort_name(it.sort)) + " not valid to be used as export");
      it.vis = vis_export;
      it.hidden = 0;
      exports.emplace_back(ex->name, it);
      // An export also makes a new index whose item is visible as exported. Later definitions that
      // refer to a type through it count as naming it, while an old index without a name stays
      // unnamed.
      scope.of(it.sort).push_back(std::move(it));
    }
  }
  return exports;
}

}  // namespace wasm::component::detail
