// The engine's numbering of function types.
#include "type_registry.hpp"

#include "module.hpp"

namespace wasm::detail {

uint32_t TypeRegistry::intern(const FuncType& type) {
  // Held across both search and append, so two threads cannot both miss a type and give it two
  // numbers.
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < types_.size(); ++i)
    if (types_[i] == type) return static_cast<uint32_t>(i);
  types_.push_back(type);
  return static_cast<uint32_t>(types_.size() - 1);
}

void assign_type_ids(ModuleData& module, const Engine& engine) {
  module.type_ids.clear();
  module.type_ids.reserve(module.types.size());
  // type_ids runs parallel to types, and duplicates share a number: types A, B, A in an empty
  // registry give 0, 1, 0.
  for (const FuncType& t : module.types) module.type_ids.push_back(engine.types().intern(t));
  module.type_registry = engine.type_registry();
}

}  // namespace wasm::detail
