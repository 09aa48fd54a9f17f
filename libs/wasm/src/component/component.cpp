// The component embedding surface: compile and validate, calls of lifted
// and host functions, the versioned linker, pre-instances and export lookups.
#include "wasm/component.hpp"

#include <algorithm>
#include <charconv>

#include "component/items.hpp"
#include "reader.hpp"

namespace wasm::component {

using detail::Item;
using detail::WalkError;
using ast::Sort;

// ---------------------------------------------------------------- calls

std::expected<std::optional<Val>, Trap> detail::ComponentFunc::call(Store& store, std::span<const Val> args) const {
  // A host function gets the arguments exactly as passed: the argument count, the re-entry flag
  // and the borrow scope below concern only functions backed by a core function.
  if (host) return host(store, args);
  if (!core || !instance) return std::unexpected(abi_trap("the function belongs to no instance"));
  if (args.size() != sig.params.size())
    return std::unexpected(abi_trap("expected " + std::to_string(sig.params.size()) + " arguments, got " +
                                    std::to_string(args.size())));
  // The flag is down while a core function of this instance runs, so a nested call into the same
  // instance, say from a host function the guest has called, traps here instead of re-entering it.
  if (!instance->may_enter) return std::unexpected(abi_trap("cannot enter component instance"));
  CallScope scope;
  AbiContext cx{store, opts, instance, &scope, nullptr};
  // Lowering may store strings, lists or a spilled argument list in guest memory through realloc.
  // With 17 u32 parameters the flat form exceeds the limit of 16, so the values go to memory and
  // `flat` holds only their address.
  auto flat = abi::lower_values(cx, max_flat_params, args, sig.params);
  if (!flat) return std::unexpected(flat.error());
  // The flag is down for the core call alone; lowering the arguments, lifting the result and
  // post-return run with it up.
  instance->may_enter = false;
  auto results = core->call(store, *flat);
  instance->may_enter = true;
  if (!results) return std::unexpected(results.error());
  std::optional<Val> out;
  if (sig.result) {
    // The optional result type is viewed as a span of one, so exactly one value comes back and
    // index 0 is the result. A string flattens to two core values, more than the one allowed, so
    // the core function returns an address and the lift reads pointer and length from there.
    auto lifted = abi::lift_values(cx, max_flat_results, *results, std::span<const TypeRef>(&*sig.result, 1));
    if (!lifted) return std::unexpected(lifted.error());
    out = std::move((*lifted)[0]);
  }
  // Ends the lends made for this call. A callee that still holds a borrow handle makes this fail,
  // and then the lifted result is dropped and post-return does not run.
  if (auto t = scope.close()) return std::unexpected(*t);
  // Post-return receives the same core results the function returned and may free the memory they
  // point to, so it has to come after the lift has copied the value out.
  if (opts.post_return) {
    auto r = opts.post_return->call(store, *results);
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

const FuncSignature& Func::signature() const { return f_->sig; }

std::expected<std::optional<Val>, Trap> Func::call(Store& store, std::span<const Val> args) const {
  return f_->call(store, args);
}

std::optional<TypeMismatch> Func::check(const FuncSignature& expected) const { return check_func(expected, f_->sig); }

// ---------------------------------------------------------------- compile

namespace {

// Every core sort other than a module shares the text "core", since the import and export
// descriptions do not tell them apart.
const char* kind_text(Sort s) {
  switch (s) {
    case Sort::CoreModule: return "core module";
    case Sort::Func: return "func";
    case Sort::Value: return "value";
    case Sort::Type: return "type";
    case Sort::Component: return "component";
    case Sort::Instance: return "instance";
    default: return "core";
  }
}

// Shared by compile and validate. Decoding and the walk report faults by throwing, and both
// exception types are turned into an Error here. `async_only` lets the caller tell the refusal of
// async from any other error.
Result<std::shared_ptr<detail::CompiledComponent>> build(const Engine& engine, std::span<const uint8_t> bytes,
                                                         bool& async_only) {
  auto out = std::make_shared<detail::CompiledComponent>();
  try {
    out->ast = ast::decode(bytes);
    // The flag is complete only after the whole binary has been decoded, so a malformed component
    // is reported as malformed even if it uses async. The walk is skipped for an async component,
    // so its indices and types are not checked.
    if (out->ast->uses_async) {
      async_only = true;
      return std::unexpected(Error{Error::Kind::invalid, async_refusal, {}});
    }
    detail::Walk w;
    w.engine = &engine;
    w.compiled = out.get();
    // With no store and no arguments set this walk serves to check the component. It also collects
    // the imports, which instantiate_pre later goes through to find their definitions.
    out->exports = detail::walk_component(w, *out->ast, nullptr, nullptr, &out->imports);
  } catch (const wasm::detail::CompileError& e) {
    return std::unexpected(Error{e.kind, e.message, {}});
  } catch (const WalkError& e) {
    return std::unexpected(e.error);
  }
  // Kept so that the linker and the store can later be compared with the settings this component
  // was compiled under.
  out->fingerprint = engine.fingerprint();
  return out;
}

}  // namespace

Result<Component> Component::compile(const Engine& engine, std::span<const uint8_t> bytes) {
  // The flag is not looked at here: for this caller an async component is an ordinary error
  // carrying the refusal text.
  bool async_only = false;
  auto c = build(engine, bytes, async_only);
  if (!c) return std::unexpected(c.error());
  Component out;
  out.data_ = std::move(*c);
  return out;
}

std::expected<Validity, Error> Component::validate(std::span<const uint8_t> bytes) {
  // Built on the first call and kept for later ones, so repeated validation does not pay for a new
  // engine each time. The compiled component itself is thrown away.
  static const Engine engine;
  bool async_only = false;
  auto c = build(engine, bytes, async_only);
  // Must be tested before the error, because an async component also comes back as an error and
  // would otherwise never be reported as AsyncOnly.
  if (async_only) return Validity::AsyncOnly;
  if (!c) return std::unexpected(c.error());
  return Validity::Valid;
}

std::vector<Component::ImportDesc> Component::imports() const {
  std::vector<ImportDesc> out;
  for (const auto& [n, it] : data_->imports) out.push_back({n, kind_text(it.sort)});
  return out;
}

std::vector<Component::ExportDesc> Component::exports() const {
  std::vector<ExportDesc> out;
  for (const auto& [n, it] : data_->exports) out.push_back({n, kind_text(it.sort)});
  return out;
}

namespace {
// Follows the path one name per nesting level and puts the first name it can't resolve in
// `missing`. The returned pointer refers into the export tree and is valid only as long as that
// tree. An empty path gives null and leaves `missing` untouched.
const Item* export_at(const detail::Exports& root, const std::vector<std::string>& path, std::string& missing) {
  const detail::Exports* level = &root;
  const Item* found = nullptr;
  for (const std::string& name : path) {
    found = nullptr;
    if (level)
      for (const auto& [n, it] : *level)
        if (n == name) found = &it;
    if (!found) {
      missing = name;
      return nullptr;
    }
    // Only an instance can be descended into. For the path "a", "b" where "a" is a function, the
    // level becomes null and the next round reports "b" as missing.
    level = found->sort == Sort::Instance ? found->exports.get() : nullptr;
  }
  return found;
}
}  // namespace

std::expected<Component::ExportIndex, std::string> Component::export_index(const ExportIndex* instance,
                                                                           std::string_view name) const {
  ExportIndex out;
  // An index is just the list of names from the root, so a nested one is the parent's path plus
  // one name. It is resolved right away to make sure that it exists.
  if (instance) out.path = instance->path;
  out.path.emplace_back(name);
  std::string missing;
  if (!export_at(data_->exports, out.path, missing)) return std::unexpected("no export `" + missing + "` found");
  return out;
}

std::expected<Component::ExportIndex, std::string> Component::typed_func(const ExportIndex& index,
                                                                         const FuncSignature& expected) const {
  std::string missing;
  const Item* it = export_at(data_->exports, index.path, missing);
  if (!it) return std::unexpected("no export `" + missing + "` found");
  // An empty path has already returned above as not found, so the path has a last element here.
  const std::string& name = index.path.back();
  if (it->sort != Sort::Func) return std::unexpected("export `" + name + "` is not a function");
  if (auto m = check_func(expected, it->func->sig))
    return std::unexpected("type-checking export func `" + name + "`\n" + m->text());
  // The index comes back unchanged; the value of the call is the check of kind and signature.
  return index;
}

// ---------------------------------------------------------------- instances

std::expected<Func, std::string> Instance::func(const Component::ExportIndex& index) const {
  // The names are looked up afresh in this instance's exports, because an index does not record
  // which component it came from.
  std::string missing;
  const Item* it = export_at(items_->exports, index.path, missing);
  if (!it) return std::unexpected("no export `" + missing + "` found");
  if (it->sort != Sort::Func) return std::unexpected("export `" + index.path.back() + "` is not a function");
  return Func(it->func);
}

std::expected<Func, std::string> Instance::func(std::string_view name) const {
  for (const auto& [n, it] : items_->exports) {
    if (n != name) continue;
    if (it.sort != Sort::Func) return std::unexpected("export `" + std::string(name) + "` is not a function");
    return Func(it.func);
  }
  return std::unexpected("no export `" + std::string(name) + "` found");
}

std::expected<Instance, std::string> Instance::instance(std::string_view name) const {
  for (const auto& [n, it] : items_->exports) {
    if (n != name) continue;
    if (it.sort != Sort::Instance) return std::unexpected("export `" + std::string(name) + "` is not an instance");
    // The nested exports are copied into items of their own, so the returned instance has the same
    // form as a top-level one and its lookups start at this level.
    auto items = std::make_shared<detail::InstanceItems>();
    items->exports = *it.exports;
    return Instance(std::move(items));
  }
  return std::unexpected("no export `" + std::string(name) + "` found");
}

std::vector<std::string> Instance::export_names() const {
  std::vector<std::string> out;
  for (const auto& [n, it] : items_->exports) out.push_back(n);
  return out;
}

// ---------------------------------------------------------------- versions

namespace {

// The default comparison goes through the members in declaration order, so they must stay in this
// order. Numbers compare as numbers: 1.2.10 is above 1.2.9. Pre-releases are never compared, as
// they get no version key.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  bool pre = false;
  auto operator<=>(const Version&) const = default;
};

std::optional<std::pair<std::string_view, Version>> split_version(std::string_view name) {
  size_t at = name.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = name.substr(at + 1);
  Version out;
  // Build metadata is cut off before the search for a dash, so the dash in "1.2.3+a-b" does not
  // make it a pre-release.
  size_t plus = v.find('+');
  if (plus != std::string_view::npos) v = v.substr(0, plus);
  size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    out.pre = true;
    v = v.substr(0, dash);
  }
  uint64_t* parts[3] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : v.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view p = v.substr(0, dot);
    if (p.empty()) return std::nullopt;
    auto r = std::from_chars(p.data(), p.data() + p.size(), *parts[i]);
    // from_chars succeeds on a numeric prefix, so the end pointer must be checked too. A number
    // too large for 64 bits is reported through `ec`.
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) return std::nullopt;
    v = i < 2 ? v.substr(dot + 1) : std::string_view();
  }
  return std::pair(name.substr(0, at), out);
}

}  // namespace

std::optional<std::string> version_key(std::string_view name) {
  auto split = split_version(name);
  if (!split) return std::nullopt;
  const auto& [base, v] = *split;
  if (v.pre) return std::nullopt;
  if (v.major != 0) return std::string(base) + "@" + std::to_string(v.major);
  if (v.minor != 0) return std::string(base) + "@0." + std::to_string(v.minor);
  return std::nullopt;
}

// ---------------------------------------------------------------- linker

namespace detail {

// The copied entries still share their child nodes, so each child is cloned in turn; without that
// a definition added to one linker would show up in the other. Functions and resources stay
// shared. The maps hold positions, not pointers, and remain right in the copy.
std::shared_ptr<LinkerNode> LinkerNode::clone() const {
  auto out = std::make_shared<LinkerNode>(*this);
  for (auto& e : out->entries)
    if (e.instance) e.instance = e.instance->clone();
  return out;
}

const LinkerNode::Entry* LinkerNode::find(const std::string& name) const {
  if (auto it = by_name.find(name); it != by_name.end()) return &entries[it->second];
  if (auto key = version_key(name))
    if (auto it = by_key.find(*key); it != by_key.end()) return &entries[it->second.first];
  return nullptr;
}

// An entry holds exactly one of function, resource or instance, which is why the last branch uses
// the instance untested. Instances are converted recursively, so the item is a snapshot of what is
// defined at that moment.
Item item_of(const LinkerNode::Entry& e) {
  Item it;
  if (e.func) {
    it.sort = Sort::Func;
    it.func = e.func;
  } else if (e.resource) {
    it.sort = Sort::Type;
    auto info = std::make_shared<TypeInfo>();
    info->kind = TypeInfo::Kind::Resource;
    info->resource = e.resource;
    it.type = std::move(info);
  } else {
    it.sort = Sort::Instance;
    auto exports = std::make_shared<Exports>();
    for (const auto& sub : e.instance->entries) exports->emplace_back(sub.name, item_of(sub));
    it.exports = std::move(exports);
  }
  return it;
}

}  // namespace detail

namespace {
Error link_error(std::string message) { return Error{Error::Kind::unlinkable, std::move(message), {}}; }

std::expected<size_t, Error> add_entry(detail::LinkerNode& node, detail::LinkerNode::Entry e) {
  if (node.by_name.contains(e.name)) return std::unexpected(link_error("`" + e.name + "` is defined twice"));
  size_t index = node.entries.size();
  // The name is read here, before the entry is moved into the vector. The duplicate test above
  // comes before any change, so a refused entry leaves the node as it was.
  node.by_name[e.name] = index;
  node.entries.push_back(std::move(e));
  return index;
}
}  // namespace

std::expected<void, Error> Linker::InstanceBuilder::define_func(const std::string& name, FuncSignature signature,
                                                                HostFunc fn) {
  detail::LinkerNode::Entry e;
  e.name = name;
  e.func = std::make_shared<detail::ComponentFunc>();
  e.func->sig = std::move(signature);
  e.func->host = std::move(fn);
  // Functions and resources are entered by name only. The version series is kept for instances
  // alone, so a versioned function name must match exactly.
  auto r = add_entry(*node_, std::move(e));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, Error> Linker::InstanceBuilder::define_resource(const std::string& name, ResourceRef resource) {
  detail::LinkerNode::Entry e;
  e.name = name;
  e.resource = std::move(resource);
  auto r = add_entry(*node_, std::move(e));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<Linker::InstanceBuilder, Error> Linker::InstanceBuilder::instance(const std::string& name) {
  // Asking again for an instance returns a builder for the same node, so its contents may be
  // defined in several steps, while a repeated function or resource name is an error.
  if (auto it = node_->by_name.find(name); it != node_->by_name.end()) {
    auto& e = node_->entries[it->second];
    if (!e.instance) return std::unexpected(link_error("`" + name + "` is defined already and is not an instance"));
    return InstanceBuilder(e.instance.get());
  }
  detail::LinkerNode::Entry e;
  e.name = name;
  e.instance = std::make_shared<detail::LinkerNode>();
  // Taken before the entry is moved. The node lives on the heap, so the pointer stays good when
  // the entry moves or the vector grows.
  detail::LinkerNode* child = e.instance.get();
  auto index = add_entry(*node_, std::move(e));
  if (!index) return std::unexpected(index.error());
  // The highest registered version of a compatible series serves imports
  // of any version in it.
  if (auto key = version_key(name)) {
    // A name that has a key also has a version, so neither split can be empty. The comparison is
    // strict: of two versions that differ only in build metadata, the first registered is kept.
    auto v = split_version(name)->second;
    auto held = node_->by_key.find(*key);
    if (held == node_->by_key.end() || split_version(held->second.second)->second < v)
      node_->by_key[*key] = {*index, name};
  }
  return InstanceBuilder(child);
}

Linker::Linker(const Engine& engine) : engine_(&engine), root_(std::make_shared<detail::LinkerNode>()) {}
// The copy gets its own tree of nodes. Builders taken from the original go on changing the
// original only.
Linker::Linker(const Linker& other) : engine_(other.engine_), root_(other.root_->clone()) {}
Linker::~Linker() = default;

// The builder gets a plain pointer to the root node, so it must not be used after the linker is
// gone.
Linker::InstanceBuilder Linker::root() { return InstanceBuilder(root_.get()); }

struct InstancePre::Data {
  // The engine is held by a plain pointer and must outlive the pre-instance, while the compiled
  // component is kept alive by sharing.
  const Engine* engine;
  std::shared_ptr<const detail::CompiledComponent> compiled;
  std::map<std::string, Item> args;
};

Result<InstancePre> Linker::instantiate_pre(const Component& component) const {
  const detail::CompiledComponent& c = *component.data_;
  // Settings are compared rather than engine addresses, so a component compiled by a different
  // engine with equal settings is accepted.
  if (c.fingerprint != engine_->fingerprint())
    return std::unexpected(link_error("component was compiled for an engine with other settings"));
  auto data = std::make_shared<InstancePre::Data>();
  data->engine = engine_;
  data->compiled = component.data_;
  for (const auto& [name, decl] : c.imports) {
    const detail::LinkerNode::Entry* e = root_->find(name);
    // Types with an equality bound need no definition; the walk below
    // refuses a resource type that is missing.
    if (!e && decl.sort == Sort::Type) continue;
    if (!e) return std::unexpected(link_error("missing import `" + name + "`"));
    // Stored under the name the component imports, not the one registered, which may be another
    // version of the series. Later definitions in the linker do not reach this snapshot.
    data->args[name] = detail::item_of(*e);
  }
  // Every type check of the imports (and of everything they reach inside
  // nested components) runs now, not per instance.
  try {
    detail::Walk w;
    w.engine = engine_;
    w.compiled = &c;
    // The same walk as a real instantiation but without a store. Its exports are dropped; what
    // counts is whether it throws.
    detail::walk_component(w, *c.ast, nullptr, &data->args, nullptr);
  } catch (const WalkError& e) {
    Error err = e.error;
    // Whatever kind the walk gave, a fault found while linking is reported as unlinkable with its
    // message kept.
    err.kind = Error::Kind::unlinkable;
    return std::unexpected(err);
  } catch (const wasm::detail::CompileError& e) {
    return std::unexpected(link_error(e.message));
  }
  InstancePre pre;
  pre.data_ = std::move(data);
  return pre;
}

Result<Instance> Linker::instantiate(Store& store, const Component& component) const {
  // The import checks are repeated on each call. A caller that needs many instances can keep the
  // pre-instance and pay for them once.
  auto pre = instantiate_pre(component);
  if (!pre) return std::unexpected(pre.error());
  return pre->instantiate(store);
}

Result<Instance> InstancePre::instantiate(Store& store) const {
  // The same engine passes by address without comparing fingerprints; a different one must match
  // the settings the component was compiled for.
  if (&store.engine() != data_->engine && store.engine().fingerprint() != data_->compiled->fingerprint)
    return std::unexpected(link_error("the store belongs to an engine with other settings"));
  try {
    detail::Walk w;
    w.store = &store;
    w.engine = data_->engine;
    w.compiled = data_->compiled.get();
    auto items = std::make_shared<detail::InstanceItems>();
    items->exports = detail::walk_component(w, *data_->compiled->ast, nullptr, &data_->args, nullptr);
    return Instance(std::move(items));
  } catch (const WalkError& e) {
    // Unlike in instantiate_pre the error kind is passed on, since a failure at this point need
    // not be a linking fault.
    return std::unexpected(e.error);
  }
}

}  // namespace wasm::component
