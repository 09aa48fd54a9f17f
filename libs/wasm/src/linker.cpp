// Host functions defined by name and type once per engine, and modules
// pre-linked against them so that each instantiation only allocates: the
// imports are looked up and their types compared once, not per store.
#include "runtime.hpp"
#include "type_registry.hpp"

namespace wasm {

using namespace detail;

namespace {

Error link_error(std::string message) { return Error{Error::Kind::unlinkable, std::move(message), {}}; }

std::string display_name(const std::string& module, const std::string& name) { return module + "." + name; }

}  // namespace

Linker::Linker(const Engine& engine) : engine_(&engine) {}

std::expected<void, Error> Linker::define_func(const std::string& module, const std::string& name, FuncType type,
                                               HostFunction fn) {
  auto key = std::make_pair(module, name);
  if (defs_.contains(key)) return std::unexpected(link_error(display_name(module, name) + " is defined twice"));
  auto def = std::make_shared<HostDefinition>();
  def->module = module;
  def->name = name;
  def->type_id = engine_->types().intern(type);
  def->type_registry = engine_->type_registry();
  def->type = std::move(type);
  def->fn = std::move(fn);
  defs_.emplace(std::move(key), std::move(def));
  return {};
}

Result<InstancePre> Linker::instantiate_pre(const Module& module) const {
  if (*module.fingerprint_ != engine_->fingerprint())
    return std::unexpected(link_error("module was compiled for an engine with other settings"));
  const ModuleData& m = *module.data_;
  std::vector<std::shared_ptr<const HostDefinition>> resolved;
  resolved.reserve(m.imports.size());
  for (const Import& im : m.imports) {
    std::string shown = display_name(im.module, im.name);
    auto it = defs_.find({im.module, im.name});
    if (it == defs_.end()) return std::unexpected(link_error("unknown import " + shown));
    if (im.kind != ExternKind::func) return std::unexpected(link_error("incompatible import type for " + shown + ": not a function"));
    const HostDefinition& def = *it->second;
    if (def.type != m.types[im.type_index])
      return std::unexpected(link_error("incompatible import type for " + shown + ": it declares " +
                                        to_string(m.types[im.type_index]) + ", the host defines " +
                                        to_string(def.type)));
    resolved.push_back(it->second);
  }
  return InstancePre(module, std::move(resolved));
}

Result<Instance> Linker::instantiate(Store& store, const Module& module) const {
  auto pre = instantiate_pre(module);
  if (!pre) return std::unexpected(std::move(pre.error()));
  return pre->instantiate(store);
}

Result<Instance> InstancePre::instantiate(Store& store) const {
  StoreData& st = store.data();
  std::vector<Extern> externs;
  externs.reserve(imports_.size());
  for (const auto& def : imports_) {
    auto f = std::make_unique<FuncInst>();
    // Numbered by the linker's engine; a store of another engine (of the
    // same settings) numbers the type itself.
    f->type_id = def->type_registry == store.engine().type_registry() ? def->type_id
                                                                       : store.engine().types().intern(def->type);
    f->type = def->type;
    // The definition is shared by every instance; the store's function
    // holds a reference rather than a copy of whatever the callback keeps.
    f->host = [def](Caller& caller, std::span<const Value> args, std::span<Value> results) {
      return def->fn(caller, args, results);
    };
    externs.emplace_back(ExternKind::func, f.get());
    st.funcs.push_back(std::move(f));
  }
  return detail::instantiate(store, module_.data_, *module_.fingerprint_, externs);
}

}  // namespace wasm
