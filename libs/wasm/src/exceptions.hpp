// Guest exceptions: the objects a throw creates, where they live while the
// guest can still reach them, and the search of a function's handler table
// for the one that catches a given exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime.hpp"

namespace wasm::detail {

// A tag's identity: the store's tag object, shared by every instance that
// imports it.
struct TagKey {
  const TagInst* tag = nullptr;
  friend bool operator==(const TagKey&, const TagKey&) = default;
};
TagKey tag_key(const InstanceData& instance, uint32_t index);

struct Exception {
  TagKey tag;
  std::vector<Slot> payload;  // the tag's parameters, in slots
};

// The exceptions of one thread's guest calls. An exception lives until the
// guest call that made it returns: each call opens a scope on entry and
// closes it on leaving, which frees the exceptions made inside. Exception
// references are kept in slots only, so when many pile up in one call the
// ones no slot of the guest stack (nor a live exception's values) refers
// to are freed.
//
// Opening and closing come with every call from the host, so they are
// inline: a host re-enters a guest once per string it lowers.
struct ExceptionArena {
  // Past this many exceptions in one thread the unreachable ones are freed.
  static constexpr size_t collect_after = 4096;
  std::vector<std::unique_ptr<Exception>> items;
  std::vector<size_t> scopes;  // where each open call's exceptions begin
  size_t next_collection = collect_after;
};
inline ExceptionArena& exception_arena() {
  thread_local ExceptionArena a;
  return a;
}
inline void open_exception_scope() {
  ExceptionArena& a = exception_arena();
  a.scopes.push_back(a.items.size());
}
inline void close_exception_scope() {
  ExceptionArena& a = exception_arena();
  if (a.scopes.empty()) return;
  const size_t mark = a.scopes.back();
  a.scopes.pop_back();
  if (a.items.size() > mark) a.items.resize(mark);
  if (a.items.size() < ExceptionArena::collect_after) a.next_collection = ExceptionArena::collect_after;
}
// How many scopes are open, and closing the ones opened after that count
// (for a call left by a C++ exception rather than a return).
inline size_t exception_scope_depth() { return exception_arena().scopes.size(); }
void close_exception_scopes_to(size_t depth);
// A new exception with `slots` slots of values, in the innermost scope;
// null when even after freeing the unreachable ones too many remain.
// `stack_begin`..`stack_end` are the guest stack slots that may hold
// references.
Exception* new_exception(TagKey tag, const Slot* values, uint32_t slots, const Slot* stack_begin, const Slot* stack_end);

// Where `exception`, thrown by instruction `at` of `code`, is caught in a
// frame at `fp` of `instance`: the values it hands over are written to the
// frame, and the instruction taking over is returned; null when no handler
// of this frame takes it.
const Ins* catch_exception(const Code& code, uint32_t at, Exception* exception, const InstanceData& instance,
                           Slot* fp);

}  // namespace wasm::detail
