// The canonical ABI between component values and core WebAssembly: the
// memory layout and flat form of every value type, lifting values out of
// a guest's core values and memory and lowering them back in, with the
// exact trap texts, per-instance handle tables and call scopes for borrows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/component_types.hpp"
#include "wasm/wasm.hpp"

namespace wasm::component {

enum class StringEncoding : uint8_t { Utf8, Utf16, Latin1Utf16 };

// The canonical options a function was lifted or lowered with.
struct CanonOptions {
  std::optional<wasm::Memory> memory;
  std::optional<wasm::Func> realloc;
  std::optional<wasm::Func> post_return;
  StringEncoding encoding = StringEncoding::Utf8;
  bool async = false;
};

// Limits of the sync ABI: more flat values than these travel through memory.
inline constexpr size_t max_flat_params = 16;
inline constexpr size_t max_flat_results = 1;
inline constexpr size_t max_flat_async_params = 4;
// The host-copy allowance each host call starts with.
inline constexpr uint64_t host_copy_allowance = 134'217'728;

namespace abi {
// Strings and lists longer than this many bytes are refused (they could
// not be stored again in every encoding without overflowing 32 bits).
inline constexpr uint64_t max_string_bytes = (uint64_t{1} << 28) - 1;
inline constexpr uint64_t max_list_bytes = (uint64_t{1} << 28) - 1;

uint32_t alignment(const ValueType& t);
uint32_t elem_size(const ValueType& t);
uint32_t discriminant_size(size_t cases);
void flatten(const ValueType& t, std::vector<ValType>& out);
std::vector<ValType> flatten(std::span<const TypeRef> ts);
// The core type a lifted (export) or lowered (import) function has.
FuncType flat_signature(std::span<const TypeRef> params, const std::optional<TypeRef>& result, bool lower);
}  // namespace abi

Trap abi_trap(std::string message);

// One borrow scope: a call into a component export or a host call. Counts
// the borrow handles given to the callee and remembers the owned handles
// lent out so they can be released when it ends.
struct CallScope;

// The handle table of one component instance.
class HandleTable {
 public:
  struct Entry {
    ResourceRef type;
    uint32_t rep = 0;
    bool own = false;
    uint32_t lends = 0;           // own: borrows of it outstanding
    CallScope* scope = nullptr;   // borrow: the call it was lent for
    bool used = false;
    uint32_t next_free = 0;
  };

  std::expected<uint32_t, Trap> add(Entry entry);
  std::expected<Entry*, Trap> get(uint32_t index);
  std::expected<Entry, Trap> remove(uint32_t index);
  size_t live() const { return live_; }

 private:
  std::vector<Entry> entries_{Entry{}};  // index 0 is never handed out
  uint32_t free_ = 0;
  size_t live_ = 0;
};

struct CallScope {
  uint32_t borrows = 0;  // borrow handles created in the callee still live
  std::vector<std::pair<HandleTable*, uint32_t>> lenders;
  // Releases the lends; fails when the callee kept a borrow handle.
  std::optional<Trap> close();
};

// What a component instance carries at run time that the ABI reads.
struct InstanceState {
  HandleTable handles;
  bool may_leave = true;
  bool may_enter = true;
};

// Everything a single lift or lower needs. `allowance`, when set, is
// charged for every string and list copied between host and guest.
struct AbiContext {
  Store& store;
  const CanonOptions& opts;
  InstanceState* instance = nullptr;
  CallScope* scope = nullptr;
  uint64_t* allowance = nullptr;
  // Set once realloc's core type was found right: a lowering calls it for
  // every string and list, and the type cannot change in between.
  bool realloc_checked = false;
};

namespace abi {
std::expected<Val, Trap> load(AbiContext& cx, uint32_t ptr, const ValueType& t);
std::optional<Trap> store(AbiContext& cx, const Val& v, const ValueType& t, uint32_t ptr);

// Lifts the values of `types` from flat core values (through memory when
// there are more than `max_flat`).
std::expected<std::vector<Val>, Trap> lift_values(AbiContext& cx, size_t max_flat, std::span<const Value> flat,
                                                  std::span<const TypeRef> types);
// Lowers `values` to flat core values. When they need more than `max_flat`
// they go to memory: at `out_ptr` when given (an import's return pointer),
// else into memory from realloc whose address is the one flat value.
std::expected<std::vector<Value>, Trap> lower_values(AbiContext& cx, size_t max_flat, std::span<const Val> values,
                                                     std::span<const TypeRef> types,
                                                     std::optional<uint32_t> out_ptr = std::nullopt);
}  // namespace abi

}  // namespace wasm::component

namespace wasm::component {

// The resource builtins a component lowers to core functions, and the
// entry check of every call out of an instance.
std::expected<uint32_t, Trap> resource_new(InstanceState& inst, const ResourceRef& type, uint32_t rep);
std::expected<uint32_t, Trap> resource_rep(InstanceState& inst, const ResourceRef& type, uint32_t index);
// Removes the handle; an owned one runs its resource's destructor (once:
// the handle is gone before it runs), a borrowed one ends its lend.
// A resource kept in the store's resource table needs `store` for its drop.
std::optional<Trap> resource_drop(InstanceState& inst, const ResourceRef& type, uint32_t index,
                                  Store* store = nullptr);
// Fails with "cannot leave component instance" while the instance's
// values are being lowered (its realloc must not call out).
std::optional<Trap> check_may_leave(const InstanceState& inst);
// The trap for a string of `bytes` bytes in the guest's encoding, when it
// cannot be copied into a 32-bit memory.
std::optional<Trap> check_string_length(uint64_t bytes);

}  // namespace wasm::component
