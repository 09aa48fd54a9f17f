// An engine's numbering of function types: equal types get equal numbers,
// so an indirect call, an import and an exception tag are checked against
// their expected type by comparing two integers. One per engine, kept as
// long as the engine or any module numbered by it is.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wasm/wasm.hpp"

namespace wasm::detail {

struct ModuleData;

class TypeRegistry {
 public:
  // The number of `type`, given it at the first asking. Safe from any
  // thread: modules may be compiled and host functions defined on several
  // threads of one engine.
  uint32_t intern(const FuncType& type);

 private:
  std::mutex mutex_;
  // Only grows: a number once given is compared with for as long as a
  // module, instance or host function made with it lives, which is no
  // longer than this registry.
  std::vector<FuncType> types_;
};

// Numbers the module's types in the engine's registry and ties the module
// to it (ModuleData::type_ids, ModuleData::type_registry).
void assign_type_ids(ModuleData& module, const Engine& engine);

}  // namespace wasm::detail
