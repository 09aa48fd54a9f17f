// Guest exceptions: allocation with reclamation of unreachable ones, and
// the handler search the interpreter runs while it unwinds.
#include "exceptions.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "opcodes.hpp"

namespace wasm::detail {
namespace {

// Past the hard bound a throw ends the call as a stack overflow would, so a
// guest that keeps references to every exception it made cannot take the
// host's memory.
constexpr size_t collect_after = ExceptionArena::collect_after;
constexpr size_t max_live_exceptions = size_t{1} << 20;

using Arena = ExceptionArena;
Arena& arena() { return exception_arena(); }

// Frees the exceptions above `mark` that no slot in [begin, end) and no
// reachable exception's values refer to. References are recognised by
// value: a slot that happens to hold an exception's address keeps it
// alive, which costs memory but never frees a live one.
void collect(Arena& a, size_t mark, const Slot* begin, const Slot* end) {
  std::unordered_set<uint64_t> candidates;
  for (size_t i = mark; i < a.items.size(); ++i) candidates.insert(reinterpret_cast<uint64_t>(a.items[i].get()));
  std::unordered_set<uint64_t> live;
  std::vector<const Exception*> pending;
  auto visit = [&](const Slot* from, const Slot* to) {
    for (const Slot* s = from; s < to; ++s)
      if (candidates.count(s->u64) && live.insert(s->u64).second)
        pending.push_back(reinterpret_cast<const Exception*>(s->u64));
  };
  visit(begin, end);
  while (!pending.empty()) {
    const Exception* e = pending.back();
    pending.pop_back();
    visit(e->payload.data(), e->payload.data() + e->payload.size());
  }
  auto first = a.items.begin() + static_cast<std::ptrdiff_t>(mark);
  a.items.erase(std::remove_if(first, a.items.end(),
                               [&](const std::unique_ptr<Exception>& e) {
                                 return !live.count(reinterpret_cast<uint64_t>(e.get()));
                               }),
                a.items.end());
  a.next_collection = std::max(collect_after, a.items.size() * 2);
}

}  // namespace

TagKey tag_key(const InstanceData& instance, uint32_t index) { return TagKey{instance.tags[index]}; }

void close_exception_scopes_to(size_t depth) {
  while (arena().scopes.size() > depth) close_exception_scope();
}

Exception* new_exception(TagKey tag, const Slot* values, uint32_t slots, const Slot* stack_begin, const Slot* stack_end) {
  Arena& a = arena();
  size_t mark = a.scopes.empty() ? 0 : a.scopes.back();
  if (a.items.size() >= a.next_collection) collect(a, mark, stack_begin, stack_end);
  if (a.items.size() >= max_live_exceptions) return nullptr;
  auto e = std::make_unique<Exception>();
  e->tag = tag;
  e->payload.assign(values, values + slots);
  a.items.push_back(std::move(e));
  return a.items.back().get();
}

const Ins* catch_exception(const Code& code, uint32_t at, Exception* exception, const InstanceData& instance,
                           Slot* fp) {
  const std::vector<Ins>& ins = code.ins;
  if (ins.empty() || ins.back().op != op_HandlerTable) return nullptr;
  const Ins* handlers = ins.data() + ins.back().a;
  uint32_t count = ins.back().b;
  // Handlers are numbered as their blocks open, so of those covering the
  // instruction the last is the innermost.
  uint32_t h = UINT32_MAX;
  for (uint32_t i = count; i-- > 0;) {
    if (handlers[i].a <= at && at < handlers[i].b) {
      h = i;
      break;
    }
  }
  const uint64_t reference = reinterpret_cast<uint64_t>(exception);
  while (h != UINT32_MAX) {
    const Ins& handler = handlers[h];
    if (handler.x == handler_catch) {
      const Ins* clause = ins.data() + static_cast<uint32_t>(handler.imm);
      const Ins* clauses_end = clause + (handler.imm >> 32);
      for (; clause < clauses_end; ++clause) {
        bool any = clause->x & catch_all_flag;
        if (!any && !(tag_key(instance, clause->a) == exception->tag)) continue;
        Slot* dest = fp + clause->b;
        if (!any) {
          std::copy(exception->payload.begin(), exception->payload.end(), dest);
          dest += exception->payload.size();
        }
        if (clause->x & catch_ref_flag) dest->u64 = reference;
        if (clause->imm != UINT32_MAX) fp[clause->imm].u64 = reference;
        return ins.data() + clause->c;
      }
    }
    h = handler.c;
  }
  return nullptr;
}

}  // namespace wasm::detail
