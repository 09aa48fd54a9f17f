// The resource builtins over an instance's handle table: new, rep and
// drop, with destructors run exactly once per dropped owned handle.
#include "component/canonical_abi.hpp"

namespace wasm::component {

namespace {
// Makes, reads and drops handles in an instance's table, and holds two small guards that turn a
// broken rule into a trap. Handles carry a resource type, and reading or dropping one demands the
// same type it was made with. An owned handle runs at most one destructor, while dropping a borrow
// just settles the count of its call's scope.
std::string index_text(uint32_t index) { return "handle index " + std::to_string(index); }
}  // namespace

std::expected<uint32_t, Trap> resource_new(InstanceState& inst, const ResourceRef& type, uint32_t rep) {
  HandleTable::Entry e;
  e.type = type;
  e.rep = rep;
  e.own = true;
  return inst.handles.add(std::move(e));
}

std::expected<uint32_t, Trap> resource_rep(InstanceState& inst, const ResourceRef& type, uint32_t index) {
  auto e = inst.handles.get(index);
  if (!e) return std::unexpected(e.error());
  if ((*e)->type != type) return std::unexpected(abi_trap(index_text(index) + " is of another resource type"));
  return (*e)->rep;
}

std::optional<Trap> resource_drop(InstanceState& inst, const ResourceRef& type, uint32_t index, Store* store) {
  auto e = inst.handles.get(index);
  if (!e) return e.error();
  if ((*e)->type != type) return abi_trap(index_text(index) + " is of another resource type");
  // An owned handle with outstanding lends stays put, since a borrower still counts on its rep.
  if ((*e)->own && (*e)->lends != 0) return abi_trap(index_text(index) + " is lent out");
  // The handle leaves the table before its destructor runs, so code called from the destructor no
  // longer finds it there.
  auto h = inst.handles.remove(index);
  if (!h->own) {
    if (h->scope && h->scope->borrows > 0) --h->scope->borrows;
    return std::nullopt;
  }
  // The first one present runs alone, in this order: guest, host with store, plain host.
  if (h->type && h->type->guest_destructor) {
    if (auto text = h->type->guest_destructor(h->rep)) return abi_trap(*text);
  } else if (h->type && h->type->host_drop) {
    if (!store) return abi_trap("the resource's destructor needs its store");
    if (auto text = h->type->host_drop(*store, h->rep)) return Trap::host_error(*text);
  } else if (h->type && h->type->host_destructor) {
    h->type->host_destructor(h->rep);
  }
  return std::nullopt;
}

std::optional<Trap> check_may_leave(const InstanceState& inst) {
  if (!inst.may_leave) return abi_trap("cannot leave component instance");
  return std::nullopt;
}

std::optional<Trap> check_string_length(uint64_t bytes) {
  if (bytes > 0x7FFF'FFFF) return abi_trap("string length of " + std::to_string(bytes) + " too large to copy into wasm");
  return std::nullopt;
}

}  // namespace wasm::component
