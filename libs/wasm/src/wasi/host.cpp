// The WASI 0.2 host functions and their registration in a component
// linker, over the context a store carries.
#include "wasm/wasi.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "wasm/blocking.hpp"
#include "wasm/component_resource_table.hpp"

namespace wasm::wasi {

namespace {

namespace ty = component::types;
using component::FuncSignature;
using component::ResourceRef;
using component::ResourceType;
using component::TypeRef;
using component::Val;
using HostResult = std::expected<std::optional<Val>, Trap>;
using Builder = component::Linker::InstanceBuilder;

// exit_trap writes this in front of the code and is_exit looks for it, so no other host error may
// begin with the same text.
const char* const exit_prefix = "wasi exit with code ";

// Requests for this many bytes or more (random bytes, zeroes) are refused:
// the host would have to hold them all at once.
constexpr uint64_t max_host_bytes = 134'217'728;

// ---------------------------------------------------------------- records

// What the guest's handles name, one type per resource type, kept in the
// store's resource table.
struct ErrorRec {
  // Taken from the StreamError when the failure is reported, so the guest can ask for the text
  // later, whatever has become of the stream by then.
  std::string text;
};
struct InputRec {
  // Shared because pollables made from this handle, and other handles from get-stdin, point to the
  // same stream; it must outlive the drop of any one of them.
  std::shared_ptr<InputStream> stream;
};
struct OutputRec {
  std::shared_ptr<OutputStream> stream;
};
// A stream a blocked operation is woken by.
struct Watched {
  // Borrowed pointers. Either or both may be null, and a null one is skipped; whoever builds a
  // Watched keeps the stream alive until unwatch has run.
  InputStream* input = nullptr;
  OutputStream* output = nullptr;
  void watch(const Waker* w) const {
    if (input) input->watch(w);
    if (output) output->watch(w);
  }
  // Must be given the same Waker address as watch; block_on makes both calls over the same list.
  void unwatch(const Waker* w) const {
    if (input) input->unwatch(w);
    if (output) output->unwatch(w);
  }
};

// What a pollable waits for: an instant, or a stream that gets ready.
struct PollRec {
  // The subscribe functions set exactly one of these three fields. ready() relies on that: with
  // none set it would follow a null output.
  std::optional<Clock::time_point> at;
  std::shared_ptr<InputStream> input;
  std::shared_ptr<OutputStream> output;

  // Keeps no state and asks the clock or the stream anew each time, so it can be called as often
  // as a wait needs. An instant that has already passed is ready at the first question.
  bool ready() const {
    if (at) return Clock::now() >= *at;
    if (input) return input->ready();
    return output->ready();
  }
  // For an instant both pointers are null and watching does nothing, so the caller has to hand
  // `at` to block_on as the timer instead.
  Watched watched() const { return Watched{input.get(), output.get()}; }
};
// No program is given descriptors, directory streams or terminals: these
// only give their resource types a record type of their own.
struct DescriptorRec {};
struct DirStreamRec {};
struct TerminalInputRec {};
struct TerminalOutputRec {};

// ---------------------------------------------------------------- helpers

struct Host {
  // May be empty; context() then falls back on the store's host data.
  CtxAccessor ctx;
  // One object for each resource type, set by add_to_linker before any interface is linked.
  // Several interfaces define the same resource and must use the same object, so that the stream
  // get-stdin returns has the type that input-stream.read borrows.
  ResourceRef error, pollable, input, output, descriptor, dir_stream, terminal_input, terminal_output;
  TypeRef stream_error, datetime, fs_error_code;
};

// What a host function works with: the calling store and its context.
struct Env {
  // References only. def() builds an Env on the stack for each call, so a body must not keep it,
  // or a reference to it, after it returns.
  Store& store;
  WasiCtx& ctx;
  WasiConfig& config() { return ctx.config(); }
};

// An accessor's answer is used as it is, since it is a reference; the fallback yields a pointer,
// and a null one becomes a trap, so the bodies behind def() always have a context.
std::expected<WasiCtx*, Trap> context(const Host& host, Store& store) {
  if (host.ctx) return &host.ctx(store);
  auto* c = store.host_data<WasiCtx>();
  if (!c) return std::unexpected(Trap::host_error("the store has no WASI context"));
  return c;
}

// The record behind a handle the guest passed. It stays where it is while
// the host function runs: the guest cannot drop it meanwhile.
template <class R>
std::expected<R*, Trap> lookup(Env& c, const Val& handle, const char* what) {
  // R has to be the type own() stored for this resource. A handle with no such record ends the
  // guest's call with a trap instead of a WASI error value, and the message carries the whole
  // value, not just the 32 bits used for the lookup.
  auto typed = component::resource_table(c.store).get<R>(static_cast<uint32_t>(handle.bits));
  if (!typed)
    return std::unexpected(Trap::host_error(std::string("no ") + what + " behind handle " + std::to_string(handle.bits)));
  return *typed;
}

// R is also the type under which the drop callback of make_resource removes the record, so the two
// must agree for each resource. A full table is a trap, even where the function's WASI result has
// an error case.
template <class R>
std::expected<Val, Trap> own(Env& c, R record) {
  auto rep = component::resource_table(c.store).push(std::move(record));
  if (!rep) return std::unexpected(Trap::host_error("the WASI resource table is full"));
  return Val::own(*rep);
}

Val bytes_val(const std::vector<uint8_t>& bytes) { return Val::bytes(bytes); }

// The bytes of a list<u8> argument: the ABI hands them over packed; a
// list of single values (a host calling in directly) is copied out.
std::span<const uint8_t> val_bytes(const Val& list, std::vector<uint8_t>& scratch) {
  // The span points into the list itself here and into `scratch` below, so both must outlive its
  // use. The copy loop appends, so `scratch` has to come in empty.
  if (list.packed()) return list.packed_bytes();
  scratch.reserve(list.items.size());
  for (const auto& v : list.items) scratch.push_back(static_cast<uint8_t>(v.bits));
  return scratch;
}

// The guest's value of a stream failure: closed, or a failed operation
// with a fresh error resource.
std::expected<Val, Trap> stream_error_val(Env& c, const StreamError& e) {
  // The numbers are the positions of the cases in the stream_error variant that add_to_linker
  // builds: last-operation-failed is 0, closed is 1. A change of order there needs the same change
  // here.
  if (e.closed) return Val::variant(1);
  auto handle = own(c, ErrorRec{e.message});
  if (!handle) return std::unexpected(handle.error());
  return Val::variant(0, *handle);
}

// Keeps two kinds of failure apart: the stream's own error goes back to the guest as an ordinary
// err value, while a failure to create the error resource ends the call as a trap.
HostResult err_result(Env& c, const StreamError& e) {
  auto v = stream_error_val(c, e);
  if (!v) return std::unexpected(v.error());
  return Val::err(*v);
}

// Waits until `ready()` holds, woken by the streams of `waits` and at
// `timer`, bounded by the store's call bounds: the operation is asked
// before the clock on every turn, so one that can finish at once still
// does after the deadline; one that would wait past it ends the guest's
// call with the interrupt trap.
template <class Ready>
std::optional<Trap> block_on(Env& c, Ready ready, std::span<const Watched> waits,
                             std::optional<Clock::time_point> timer = std::nullopt) {
  // Nothing is registered yet, so an operation that can finish at once leaves without touching any
  // stream's list of watchers.
  if (ready()) return std::nullopt;
  std::mutex mutex;
  std::condition_variable cv;
  const Waker wake = [&] {
    std::lock_guard lock(mutex);
    cv.notify_all();
  };
  // Watched and unwatched without `mutex` held: a stream calls its
  // watchers under a lock of its own.
  for (const Watched& w : waits) w.watch(&wake);
  std::optional<Trap> trap;
  {
    std::unique_lock lock(mutex);
    const std::function<bool()> is_ready = [&] { return ready(); };
    for (;;) {
      trap = wait_for_host_event(c.store, lock, cv, is_ready, timer);
      if (trap || ready()) break;
    }
  }
  // Runs when the wait ended in a trap too. `wake`, `mutex` and `cv` live in this stack frame, so
  // no stream may still hold the pointer when the function returns; an early return above would
  // break that.
  for (const Watched& w : waits) w.unwatch(&wake);
  return trap;
}

// Waits for one stream.
template <class Ready>
std::optional<Trap> block_on_stream(Env& c, Ready ready, Watched stream) {
  // An array in this frame is enough, because block_on unwatches before it returns and does not
  // keep the span.
  const Watched waits[] = {stream};
  return block_on(c, ready, waits);
}

FuncSignature sig(std::vector<TypeRef> params, std::optional<TypeRef> result = std::nullopt) {
  return FuncSignature{std::move(params), std::move(result), false};
}

// A resource type whose records (of type R) live in the store's resource
// table; a guest's drop of an owned handle deletes the entry.
template <class R>
ResourceRef make_resource(const char* name) {
  auto r = std::make_shared<ResourceType>();
  r->name = name;
  // A returned string is the failure and nullopt means the drop worked. The callback captures
  // nothing: the store comes in as an argument and R is fixed at compile time, so one ResourceType
  // can serve many stores.
  r->host_drop = [](Store& store, uint32_t rep) -> std::optional<std::string> {
    auto removed = component::resource_table(store).remove<R>(rep);
    if (!removed) return std::string(component::to_string(removed.error()));
    return std::nullopt;
  };
  return r;
}

// Defines a function whose body receives the store's context first.
using CtxBody = std::function<HostResult(Env&, std::span<const Val>)>;
std::expected<void, Error> def(Builder& b, const std::shared_ptr<Host>& host, const std::string& name,
                               FuncSignature signature, CtxBody body) {
  // The function holds the Host by shared_ptr, which keeps the resource types and the accessor
  // alive for as long as the function exists, long after add_to_linker has returned.
  return b.define_func(name, std::move(signature),
                       [host, body = std::move(body)](Store& store, std::span<const Val> args) -> HostResult {
                         // Looked up on every call, because the store is known only then; a store
                         // without a context therefore fails at its first WASI call and not while
                         // linking.
                         auto c = context(*host, store);
                         if (!c) return std::unexpected(c.error());
                         Env env{store, **c};
                         return body(env, args);
                       });
}

// Leaves the enclosing function with the error of a failed step. The do/while makes it a single
// statement, and one parameter is enough because the commas of a def(...) call sit inside that
// call's own parentheses.
#define TOLVANE_WASI_TRY(expr)                                     \
  do {                                                              \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// ---------------------------------------------------------------- io

std::expected<void, Error> link_error(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:io/error@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(b->define_resource("error", h->error));
  return def(*b, h, "[method]error.to-debug-string", sig({ty::borrow(h->error)}, ty::string()),
             [](Env& c, std::span<const Val> a) -> HostResult {
               auto e = lookup<ErrorRec>(c, a[0], "error");
               if (!e) return std::unexpected(e.error());
               return Val::string((*e)->text);
             });
}

std::expected<void, Error> link_poll(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:io/poll@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(b->define_resource("pollable", h->pollable));
  TOLVANE_WASI_TRY(def(*b, h, "[method]pollable.ready", sig({ty::borrow(h->pollable)}, ty::bool_()),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto p = lookup<PollRec>(c, a[0], "pollable");
            if (!p) return std::unexpected(p.error());
            return Val::boolean((*p)->ready());
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]pollable.block", sig({ty::borrow(h->pollable)}),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto p = lookup<PollRec>(c, a[0], "pollable");
            if (!p) return std::unexpected(p.error());
            const PollRec& rec = **p;
            // Covers both kinds of pollable with one call: a timer has no stream to watch but
            // passes `at`, and a stream has a pointer to watch but passes an empty timer.
            const Watched waits[] = {rec.watched()};
            if (auto t = block_on(c, [&] { return rec.ready(); }, waits, rec.at)) return std::unexpected(*t);
            return std::nullopt;
          }));
  return def(*b, h, "poll", sig({ty::list(ty::borrow(h->pollable))}, ty::list(ty::u32())),
             [](Env& c, std::span<const Val> a) -> HostResult {
               const auto& list = a[0].items;
               // With no pollables nothing could ever become ready, so this traps where block_on
               // would otherwise wait without an end of its own.
               if (list.empty()) return std::unexpected(Trap::host_error("poll of an empty list"));
               // The answer names pollables by their index as u32, so every index has to fit.
               if (list.size() > UINT32_MAX) return std::unexpected(Trap::host_error("poll of too many pollables"));
               // Every handle is resolved before the wait starts, so a bad one in the last place
               // traps at once and not after a sleep.
               std::vector<const PollRec*> recs;
               recs.reserve(list.size());
               for (const auto& v : list) {
                 auto p = lookup<PollRec>(c, v, "pollable");
                 if (!p) return std::unexpected(p.error());
                 recs.push_back(*p);
               }
               // Filled by `collect`, which both tells block_on whether to stop and leaves the
               // answer behind. For a future instant, a ready stream and a past instant it holds 1
               // and 2, in the order of the list.
               std::vector<Val> ready;
               // Asked again on every wake: each time the list starts afresh.
               auto collect = [&] {
                 ready.clear();
                 for (size_t i = 0; i < recs.size(); ++i)
                   if (recs[i]->ready()) ready.push_back(Val::u32(static_cast<uint32_t>(i)));
                 return !ready.empty();
               };
               // Every stream among them wakes the wait when it may be
               // ready; the earliest instant among them ends it by itself.
               std::optional<Clock::time_point> timer;
               for (const PollRec* r : recs)
                 if (r->at && (!timer || *r->at < *timer)) timer = r->at;
               std::vector<Watched> waits;
               for (const PollRec* r : recs)
                 if (!r->at) waits.push_back(r->watched());
               if (auto t = block_on(c, collect, waits, timer)) return std::unexpected(*t);
               // block_on comes back without a trap only after `collect` answered true, so the
               // list is never empty here and holds what its last run found.
               return Val::list(std::move(ready));
             });
}

HostResult read_answer(Env& c, std::expected<std::vector<uint8_t>, StreamError> r) {
  if (!r) return err_result(c, r.error());
  return Val::ok(bytes_val(*r));
}

// Skipping is reading and throwing the bytes away; only the length is reported. If 10 bytes are
// asked for and the stream gives 4, the guest is told 4.
HostResult skip_answer(Env& c, std::expected<std::vector<uint8_t>, StreamError> r) {
  if (!r) return err_result(c, r.error());
  return Val::ok(Val::u64(r->size()));
}

// Only waits and takes nothing from the stream. The caller reads afterwards, and an error of the
// stream is reported by that read.
std::optional<Trap> wait_input(Env& c, InputStream& s) {
  return block_on_stream(c, [&] { return s.ready(); }, Watched{&s, nullptr});
}

// Writes all of `bytes`, waiting for room as the stream grants it, then
// flushes.
HostResult write_all_and_flush(Env& c, OutputStream& s, std::span<const uint8_t> bytes) {
  // The permit is asked for again before each write, as the last one is used up. With 10 bytes and
  // permits of 4 and then 6 there are two writes and one flush.
  while (!bytes.empty()) {
    uint64_t permit = 0;
    std::optional<StreamError> failed;
    // A failed check also answers true, because waiting longer would not help. The error travels
    // out in `failed`, which must be looked at before `permit`: that is still 0 in this case.
    auto has_room = [&] {
      auto p = s.check_write();
      if (!p) {
        failed = p.error();
        return true;
      }
      permit = *p;
      return permit > 0;
    };
    // The trap can come after some of the bytes were written; those are not taken back.
    if (auto t = block_on_stream(c, has_room, Watched{nullptr, &s})) return std::unexpected(*t);
    if (failed) return err_result(c, *failed);
    // Never more than the stream granted: with a permit of 40 and 100 bytes left, 40 go out now
    // and 60 stay for the next turn.
    size_t n = static_cast<size_t>(std::min<uint64_t>(permit, bytes.size()));
    if (auto w = s.write(bytes.first(n)); !w) return err_result(c, w.error());
    bytes = bytes.subspan(n);
  }
  // Reached for empty input as well, which is what blocking-flush and a zero count of write-zeroes
  // depend on.
  if (auto f = s.flush(); !f) return err_result(c, f.error());
  return Val::ok();
}

std::expected<void, Error> link_streams(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:io/streams@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(b->define_resource("error", h->error));
  TOLVANE_WASI_TRY(b->define_resource("pollable", h->pollable));
  TOLVANE_WASI_TRY(b->define_resource("input-stream", h->input));
  TOLVANE_WASI_TRY(b->define_resource("output-stream", h->output));
  auto in = ty::borrow(h->input);
  auto out = ty::borrow(h->output);
  auto bytes_result = ty::result(ty::list(ty::u8()), h->stream_error);
  auto u64_result = ty::result(ty::u64(), h->stream_error);
  // A null type means the case carries no payload, so success is a bare ok and only the error side
  // has a value.
  auto unit_result = ty::result(nullptr, h->stream_error);

  TOLVANE_WASI_TRY(def(*b, h, "[method]input-stream.read", sig({in, ty::u64()}, bytes_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<InputRec>(c, a[0], "input-stream");
            if (!s) return std::unexpected(s.error());
            // Having nothing yet is not an error: the guest gets an empty list at once, and read()
            // is not called on a stream that is not ready. The blocking variant below waits at
            // this point instead.
            if (!(*s)->stream->ready()) return Val::ok(Val::list({}));
            return read_answer(c, (*s)->stream->read(a[1].bits));
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]input-stream.blocking-read", sig({in, ty::u64()}, bytes_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<InputRec>(c, a[0], "input-stream");
            if (!s) return std::unexpected(s.error());
            if (auto t = wait_input(c, *(*s)->stream)) return std::unexpected(*t);
            return read_answer(c, (*s)->stream->read(a[1].bits));
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]input-stream.skip", sig({in, ty::u64()}, u64_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<InputRec>(c, a[0], "input-stream");
            if (!s) return std::unexpected(s.error());
            // The same rule as for read: a stream that is not ready answers zero bytes skipped,
            // without a wait.
            if (!(*s)->stream->ready()) return Val::ok(Val::u64(0));
            return skip_answer(c, (*s)->stream->read(a[1].bits));
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]input-stream.blocking-skip", sig({in, ty::u64()}, u64_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<InputRec>(c, a[0], "input-stream");
            if (!s) return std::unexpected(s.error());
            if (auto t = wait_input(c, *(*s)->stream)) return std::unexpected(*t);
            return skip_answer(c, (*s)->stream->read(a[1].bits));
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]input-stream.subscribe", sig({in}, ty::own(h->pollable)),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<InputRec>(c, a[0], "input-stream");
            if (!s) return std::unexpected(s.error());
            PollRec p;
            // The pollable takes a share of the stream, not a pointer to the handle's record, so
            // it still works after the guest has dropped the stream handle.
            p.input = (*s)->stream;
            auto v = own(c, std::move(p));
            if (!v) return std::unexpected(v.error());
            return *v;
          }));

  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.check-write", sig({out}, u64_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            auto p = (*s)->stream->check_write();
            if (!p) return err_result(c, p.error());
            return Val::ok(Val::u64(*p));
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.write", sig({out, ty::list(ty::u8())}, unit_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            auto& stream = *(*s)->stream;
            // Asked afresh, so the limit is what the stream grants now, not what an earlier
            // check-write told the guest.
            auto permit = stream.check_write();
            if (!permit) return err_result(c, permit.error());
            // Writing past the permit breaks the contract of the call and is a trap, while a
            // failed stream is an err value. The test needs only the length, so it comes before
            // the bytes are unpacked.
            if (a[1].list_size() > *permit)
              return std::unexpected(Trap::host_error("write of " + std::to_string(a[1].list_size()) +
                                                      " bytes past the permit of " + std::to_string(*permit)));
            std::vector<uint8_t> scratch;
            auto bytes = val_bytes(a[1], scratch);
            if (auto w = stream.write(bytes); !w) return err_result(c, w.error());
            return Val::ok();
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.blocking-write-and-flush", sig({out, ty::list(ty::u8())}, unit_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            std::vector<uint8_t> scratch;
            // The length is not held against a permit here: write_all_and_flush cuts the bytes to
            // what the stream grants. `scratch` has to live until it returns, since the span may
            // point into it.
            auto bytes = val_bytes(a[1], scratch);
            return write_all_and_flush(c, *(*s)->stream, bytes);
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.flush", sig({out}, unit_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            if (auto f = (*s)->stream->flush(); !f) return err_result(c, f.error());
            return Val::ok();
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.blocking-flush", sig({out}, unit_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            // With no bytes the write loop does not run, so this comes down to a single flush()
            // and the mapping of its error.
            return write_all_and_flush(c, *(*s)->stream, {});
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.subscribe", sig({out}, ty::own(h->pollable)),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            PollRec p;
            // Shares the stream as input-stream.subscribe does; `input` and `at` stay unset, so
            // ready() gets as far as the output.
            p.output = (*s)->stream;
            auto v = own(c, std::move(p));
            if (!v) return std::unexpected(v.error());
            return *v;
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.write-zeroes", sig({out, ty::u64()}, unit_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            auto& stream = *(*s)->stream;
            auto permit = stream.check_write();
            if (!permit) return err_result(c, permit.error());
            // Must come before the vector is made: the count is the guest's own number, and the
            // permit is the only bound on the allocation below.
            if (a[1].bits > *permit)
              return std::unexpected(Trap::host_error("write of " + std::to_string(a[1].bits) +
                                                      " zeroes past the permit of " + std::to_string(*permit)));
            std::vector<uint8_t> zeroes(static_cast<size_t>(a[1].bits), 0);
            if (auto w = stream.write(zeroes); !w) return err_result(c, w.error());
            return Val::ok();
          }));
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.blocking-write-zeroes-and-flush", sig({out, ty::u64()}, unit_result),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto s = lookup<OutputRec>(c, a[0], "output-stream");
            if (!s) return std::unexpected(s.error());
            // In slices, so a large count never asks for all its zeroes at once.
            static const std::vector<uint8_t> slice(65'536, 0);
            uint64_t left = a[1].bits;
            // Tested at the end so that a count of 0 still makes one pass with an empty slice,
            // which flushes the stream.
            do {
              // A count of 150,000 goes out as 65,536, 65,536 and 18,928 zeroes, each slice with a
              // flush of its own.
              size_t n = static_cast<size_t>(std::min<uint64_t>(left, slice.size()));
              auto r = write_all_and_flush(c, *(*s)->stream, std::span(slice).first(n));
              // Stops on a trap or on an err value, whose index is not 0, and passes it on
              // unchanged. Slices already written stay written.
              if (!r || (*r)->index != 0) return r;
              left -= n;
            } while (left > 0);
            return Val::ok();
          }));
  // Makes the body for both splice functions. The flag is captured by value because the body is
  // stored in the linker and outlives this function.
  auto splice = [](bool blocking) {
    return [blocking](Env& c, std::span<const Val> a) -> HostResult {
      // The method belongs to the output stream, so the destination is argument 0 and the source
      // argument 1.
      auto dst = lookup<OutputRec>(c, a[0], "output-stream");
      if (!dst) return std::unexpected(dst.error());
      auto src = lookup<InputRec>(c, a[1], "input-stream");
      if (!src) return std::unexpected(src.error());
      auto& in = *(*src)->stream;
      auto& out = *(*dst)->stream;
      if (blocking) {
        // Waits for the source only; room in the destination is waited for later, inside
        // write_all_and_flush.
        if (auto t = wait_input(c, in)) return std::unexpected(*t);
      } else if (!in.ready()) {
        return Val::ok(Val::u64(0));
      }
      // Asked before the read, because bytes taken from the source cannot be put back if the
      // destination turns out to be closed or full.
      auto permit = out.check_write();
      if (!permit) return err_result(c, permit.error());
      // Asked for 100 bytes with a permit of 40, both variants read at most 40. With a permit of 0
      // the plain one reads 0, but the blocking one still reads up to 1, so that it makes progress
      // and then waits for room. A requested length of 0 stays 0 in both.
      auto bytes = in.read(std::min<uint64_t>(a[2].bits, std::max<uint64_t>(*permit, blocking ? 1 : 0)));
      if (!bytes) return err_result(c, bytes.error());
      if (blocking) {
        // Needed because the byte read on a zero permit has no room yet; a plain write would go
        // past what the stream granted.
        auto w = write_all_and_flush(c, out, *bytes);
        if (!w || (*w)->index != 0) return w;
      } else if (auto w = out.write(*bytes); !w) {
        return err_result(c, w.error());
      }
      return Val::ok(Val::u64(bytes->size()));
    };
  };
  TOLVANE_WASI_TRY(def(*b, h, "[method]output-stream.splice", sig({out, in, ty::u64()}, u64_result), splice(false)));
  return def(*b, h, "[method]output-stream.blocking-splice", sig({out, in, ty::u64()}, u64_result), splice(true));
}

// ---------------------------------------------------------------- clocks

uint64_t monotonic_now() {
  // Counts from the zero point of Clock, the same scale on which monotonic_at reads its argument,
  // so a guest can add to now() and pass the sum to subscribe-instant.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point monotonic_at(uint64_t ns) {
  // Instants beyond what the clock can hold never come.
  constexpr auto max_ns = static_cast<uint64_t>(std::chrono::nanoseconds::max().count());
  // Half the range is already far off, about 146 years in nanoseconds, so all from there on
  // becomes the latest time point. This also keeps the conversion to a signed count below from
  // overflowing.
  if (ns >= max_ns / 2) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::expected<void, Error> link_wall_clock(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:clocks/wall-clock@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(def(*b, h, "now", sig({}, h->datetime), [](Env&, std::span<const Val>) -> HostResult {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Before 1970 the clock answers the epoch itself.
    uint64_t s = ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
    // Cleared together with the seconds: a clock at -1 s and 500,000,000 ns has to answer 0 and 0,
    // not half a second after the epoch.
    uint32_t ns = ts.tv_sec < 0 ? 0 : static_cast<uint32_t>(ts.tv_nsec);
    return Val::record({Val::u64(s), Val::u32(ns)});
  }));
  return def(*b, h, "resolution", sig({}, h->datetime), [](Env&, std::span<const Val>) -> HostResult {
    timespec res{};
    clock_getres(CLOCK_REALTIME, &res);
    return Val::record({Val::u64(static_cast<uint64_t>(res.tv_sec)), Val::u32(static_cast<uint32_t>(res.tv_nsec))});
  });
}

std::expected<void, Error> link_monotonic_clock(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:clocks/monotonic-clock@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(b->define_resource("pollable", h->pollable));
  TOLVANE_WASI_TRY(def(*b, h, "now", sig({}, ty::u64()),
          [](Env&, std::span<const Val>) -> HostResult { return Val::u64(monotonic_now()); }));
  TOLVANE_WASI_TRY(def(*b, h, "resolution", sig({}, ty::u64()), [](Env&, std::span<const Val>) -> HostResult {
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    // Widened to 64 bits before the multiplication, so the seconds are scaled in unsigned 64-bit
    // arithmetic.
    return Val::u64(static_cast<uint64_t>(res.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(res.tv_nsec));
  }));
  TOLVANE_WASI_TRY(def(*b, h, "subscribe-instant", sig({ty::u64()}, ty::own(h->pollable)),
          [](Env& c, std::span<const Val> a) -> HostResult {
            PollRec p;
            // An absolute instant. One that lies in the past is accepted and gives a pollable that
            // is ready at once.
            p.at = monotonic_at(a[0].bits);
            auto v = own(c, std::move(p));
            if (!v) return std::unexpected(v.error());
            return *v;
          }));
  return def(*b, h, "subscribe-duration", sig({ty::u64()}, ty::own(h->pollable)),
             [](Env& c, std::span<const Val> a) -> HostResult {
               uint64_t now = monotonic_now();
               // Saturates where the sum would wrap. With now at 5 and a duration of UINT64_MAX, a
               // wrapped sum would be 4, long past and ready at once; the capped value instead
               // becomes the latest time point in monotonic_at.
               uint64_t when = a[0].bits > UINT64_MAX - now ? UINT64_MAX : now + a[0].bits;
               PollRec p;
               p.at = monotonic_at(when);
               auto v = own(c, std::move(p));
               if (!v) return std::unexpected(v.error());
               return *v;
             });
}

// ---------------------------------------------------------------- random

bool fill_secure(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from `done` until the
  // span is full; an empty span succeeds without a call.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      // The front of the span may already be filled by now, so a caller must drop the buffer or
      // have sensible values in it beforehand.
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, Error> link_random(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:random/random@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(def(*b, h, "get-random-bytes", sig({ty::u64()}, ty::list(ty::u8())),
          [](Env&, std::span<const Val> a) -> HostResult {
            // The guest picks the count, so it is checked before the vector of that size is
            // allocated.
            if (a[0].bits > max_host_bytes)
              return std::unexpected(Trap::host_error("request for " + std::to_string(a[0].bits) + " random bytes"));
            std::vector<uint8_t> bytes(static_cast<size_t>(a[0].bits));
            // A failure ends the call, so a buffer that is only partly random never reaches the
            // guest.
            if (!fill_secure(bytes)) return std::unexpected(Trap::host_error("the system's random source failed"));
            return bytes_val(bytes);
          }));
  return def(*b, h, "get-random-u64", sig({}, ty::u64()), [](Env&, std::span<const Val>) -> HostResult {
    uint64_t v = 0;
    // The number is filled through a view of its bytes. Any bit pattern is a valid u64, so byte
    // order does not matter.
    if (!fill_secure(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v)))
      return std::unexpected(Trap::host_error("the system's random source failed"));
    return Val::u64(v);
  });
}

std::expected<void, Error> link_insecure(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:random/insecure@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(def(*b, h, "get-insecure-random-bytes", sig({ty::u64()}, ty::list(ty::u8())),
          [](Env& c, std::span<const Val> a) -> HostResult {
            if (a[0].bits > max_host_bytes)
              return std::unexpected(Trap::host_error("request for " + std::to_string(a[0].bits) + " random bytes"));
            std::vector<uint8_t> bytes(static_cast<size_t>(a[0].bits));
            // Eight bytes come from each number, and the last copy is cut to what is left: 20
            // bytes take three numbers and copies of 8, 8 and 4. Without the cut the last one
            // would run past the vector.
            for (size_t i = 0; i < bytes.size(); i += 8) {
              // Draws from the same sequence as get-insecure-random-u64, so each call to either
              // moves the other along.
              uint64_t v = c.ctx.next_insecure();
              std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, bytes.size() - i));
            }
            return bytes_val(bytes);
          }));
  return def(*b, h, "get-insecure-random-u64", sig({}, ty::u64()),
             [](Env& c, std::span<const Val>) -> HostResult { return Val::u64(c.ctx.next_insecure()); });
}

std::expected<void, Error> link_insecure_seed(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:random/insecure-seed@0.2.12");
  if (!b) return std::unexpected(b.error());
  return def(*b, h, "insecure-seed", sig({}, ty::tuple({ty::u64(), ty::u64()})),
             [](Env& c, std::span<const Val>) -> HostResult {
               auto [a, b2] = c.ctx.insecure_seed();
               return Val::tuple({Val::u64(a), Val::u64(b2)});
             });
}

// ---------------------------------------------------------------- cli

Trap exit_trap(Env& c, uint32_t code) {
  // The code is recorded as a number besides being put in the message, since run_status reads it
  // from the context and does not parse the text. Exit code 3 gives the message "wasi exit with
  // code 3".
  c.ctx.set_exit_code(code);
  return Trap::host_error(exit_prefix + std::to_string(code));
}

std::expected<void, Error> link_exit(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:cli/exit@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(def(*b, h, "exit", sig({ty::result(nullptr, nullptr)}), [](Env& c, std::span<const Val> a) -> HostResult {
    // Index 0 is the ok case and gives exit code 0; err gives 1. Leaving by a trap is what stops
    // the guest, as a normal return would let it run on after exit.
    return std::unexpected(exit_trap(c, a[0].index == 0 ? 0 : 1));
  }));
  return def(*b, h, "exit-with-code", sig({ty::u8()}), [](Env& c, std::span<const Val> a) -> HostResult {
    // The parameter is declared as u8, so the guest can pass codes from 0 to 255; they are
    // recorded as they are.
    return std::unexpected(exit_trap(c, static_cast<uint32_t>(a[0].bits)));
  });
}

std::expected<void, Error> link_environment(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:cli/environment@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(def(*b, h, "get-environment", sig({}, ty::list(ty::tuple({ty::string(), ty::string()}))),
          [](Env& c, std::span<const Val>) -> HostResult {
            std::vector<Val> out;
            for (const auto& [k, v] : c.config().env) out.push_back(Val::tuple({Val::string(k), Val::string(v)}));
            return Val::list(std::move(out));
          }));
  TOLVANE_WASI_TRY(def(*b, h, "get-arguments", sig({}, ty::list(ty::string())), [](Env& c, std::span<const Val>) -> HostResult {
    std::vector<Val> out;
    for (const auto& a : c.config().args) out.push_back(Val::string(a));
    return Val::list(std::move(out));
  }));
  return def(*b, h, "initial-cwd", sig({}, ty::option(ty::string())), [](Env& c, std::span<const Val>) -> HostResult {
    // A directory that was not configured is none and not an empty string, so the guest can tell
    // the two apart.
    if (!c.config().cwd) return Val::none();
    return Val::some(Val::string(*c.config().cwd));
  });
}

std::expected<void, Error> link_stdio(component::Linker& l, const std::shared_ptr<Host>& h) {
  {
    auto b = l.instance("wasi:cli/stdin@0.2.12");
    if (!b) return std::unexpected(b.error());
    TOLVANE_WASI_TRY(b->define_resource("input-stream", h->input));
    TOLVANE_WASI_TRY(def(*b, h, "get-stdin", sig({}, ty::own(h->input)), [](Env& c, std::span<const Val>) -> HostResult {
      InputRec rec;
      // Each call makes a new handle onto the one stream of the config, so what is read through
      // one handle is gone for the others. The WasiCtx constructor has put a stream here if the
      // host gave none.
      rec.stream = c.config().stdin_stream;
      auto v = own(c, std::move(rec));
      if (!v) return std::unexpected(v.error());
      return *v;
    }));
  }
  for (bool err : {false, true}) {
    auto b = l.instance(err ? "wasi:cli/stderr@0.2.12" : "wasi:cli/stdout@0.2.12");
    if (!b) return std::unexpected(b.error());
    TOLVANE_WASI_TRY(b->define_resource("output-stream", h->output));
    // `err` is captured by value, because the stored function is called long after this loop has
    // ended.
    TOLVANE_WASI_TRY(def(*b, h, err ? "get-stderr" : "get-stdout", sig({}, ty::own(h->output)),
            [err](Env& c, std::span<const Val>) -> HostResult {
              OutputRec rec;
              rec.stream = err ? c.config().stderr_stream : c.config().stdout_stream;
              auto v = own(c, std::move(rec));
              if (!v) return std::unexpected(v.error());
              return *v;
            }));
  }
  return {};
}

// No program has a terminal: the terminal resources exist for the types,
// and every get-terminal-* answers none.
std::expected<void, Error> link_terminals(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto in = l.instance("wasi:cli/terminal-input@0.2.12");
  if (!in) return std::unexpected(in.error());
  TOLVANE_WASI_TRY(in->define_resource("terminal-input", h->terminal_input));
  auto out = l.instance("wasi:cli/terminal-output@0.2.12");
  if (!out) return std::unexpected(out.error());
  TOLVANE_WASI_TRY(out->define_resource("terminal-output", h->terminal_output));
  // One row for each getter. The three interfaces differ only in names and type, and stdout and
  // stderr share the terminal-output resource.
  struct Getter {
    const char* interface;
    const char* func;
    const char* resource;
    ResourceRef type;
  };
  for (const Getter& g : {Getter{"wasi:cli/terminal-stdin@0.2.12", "get-terminal-stdin", "terminal-input", h->terminal_input},
                          Getter{"wasi:cli/terminal-stdout@0.2.12", "get-terminal-stdout", "terminal-output", h->terminal_output},
                          Getter{"wasi:cli/terminal-stderr@0.2.12", "get-terminal-stderr", "terminal-output", h->terminal_output}}) {
    auto b = l.instance(g.interface);
    if (!b) return std::unexpected(b.error());
    TOLVANE_WASI_TRY(b->define_resource(g.resource, g.type));
    // The type still promises an optional owned handle, as the interface demands, but the body
    // creates no record, so the guest never holds one.
    TOLVANE_WASI_TRY(def(*b, h, g.func, sig({}, ty::option(ty::own(g.type))),
            [](Env&, std::span<const Val>) -> HostResult { return Val::none(); }));
  }
  return {};
}

// ---------------------------------------------------------------- filesystem

// The file-system interfaces with no folder preopened: no descriptor ever
// reaches the guest, so every method on one is a handle the guest cannot
// hold, and the error resources the host makes never carry a file-system
// code.
std::expected<void, Error> link_filesystem_types(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:filesystem/types@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(b->define_resource("input-stream", h->input));
  TOLVANE_WASI_TRY(b->define_resource("output-stream", h->output));
  TOLVANE_WASI_TRY(b->define_resource("error", h->error));
  TOLVANE_WASI_TRY(b->define_resource("descriptor", h->descriptor));
  TOLVANE_WASI_TRY(b->define_resource("directory-entry-stream", h->dir_stream));

  // The types are spelled out in full although no method here does any work: a component imports
  // these functions by type, so the declarations must match the interface.
  auto d = ty::borrow(h->descriptor);
  auto code = h->fs_error_code;
  auto filesize = ty::u64();
  // The order of the names counts: in the component ABI a case or a flag is known by its position,
  // here and in the lists below.
  auto descriptor_type = ty::enum_({"unknown", "block-device", "character-device", "directory", "fifo",
                                    "symbolic-link", "regular-file", "socket"});
  auto descriptor_flags = ty::flags({"read", "write", "file-integrity-sync", "data-integrity-sync",
                                     "requested-write-sync", "mutate-directory"});
  auto path_flags = ty::flags({"symlink-follow"});
  auto open_flags = ty::flags({"create", "directory", "exclusive", "truncate"});
  auto stat = ty::record({{"type", descriptor_type},
                          {"link-count", ty::u64()},
                          {"size", filesize},
                          {"data-access-timestamp", ty::option(h->datetime)},
                          {"data-modification-timestamp", ty::option(h->datetime)},
                          {"status-change-timestamp", ty::option(h->datetime)}});
  auto new_timestamp = ty::variant({{"no-change", nullptr}, {"now", nullptr}, {"timestamp", h->datetime}});
  auto dir_entry = ty::record({{"type", descriptor_type}, {"name", ty::string()}});
  auto advice = ty::enum_({"normal", "sequential", "random", "will-need", "dont-need", "no-reuse"});
  auto hash = ty::record({{"lower", ty::u64()}, {"upper", ty::u64()}});
  // Nearly all methods share the error type, so only the ok side is given; a null type means
  // success without a value.
  auto res = [&](TypeRef ok) { return ty::result(std::move(ok), code); };
  auto str = ty::string();

  struct Method {
    const char* name;
    std::vector<TypeRef> params;  // after the descriptor itself
    TypeRef result;
  };
  // The rows only describe signatures; the loop below gives all of them the same failing body. A
  // method that is to do real work needs a body of its own.
  const std::vector<Method> methods = {
      {"read-via-stream", {filesize}, res(ty::own(h->input))},
      {"write-via-stream", {filesize}, res(ty::own(h->output))},
      {"append-via-stream", {}, res(ty::own(h->output))},
      {"advise", {filesize, filesize, advice}, res(nullptr)},
      {"sync-data", {}, res(nullptr)},
      {"get-flags", {}, res(descriptor_flags)},
      {"get-type", {}, res(descriptor_type)},
      {"set-size", {filesize}, res(nullptr)},
      {"set-times", {new_timestamp, new_timestamp}, res(nullptr)},
      {"read", {filesize, filesize}, res(ty::tuple({ty::list(ty::u8()), ty::bool_()}))},
      {"write", {ty::list(ty::u8()), filesize}, res(filesize)},
      {"read-directory", {}, res(ty::own(h->dir_stream))},
      {"sync", {}, res(nullptr)},
      {"create-directory-at", {str}, res(nullptr)},
      {"stat", {}, res(stat)},
      {"stat-at", {path_flags, str}, res(stat)},
      {"set-times-at", {path_flags, str, new_timestamp, new_timestamp}, res(nullptr)},
      {"link-at", {path_flags, str, d, str}, res(nullptr)},
      {"open-at", {path_flags, str, open_flags, descriptor_flags}, res(ty::own(h->descriptor))},
      {"readlink-at", {str}, res(str)},
      {"remove-directory-at", {str}, res(nullptr)},
      {"rename-at", {str, d, str}, res(nullptr)},
      {"symlink-at", {str, str}, res(nullptr)},
      {"unlink-file-at", {str}, res(nullptr)},
      {"is-same-object", {d}, ty::bool_()},
      {"metadata-hash", {}, res(hash)},
      {"metadata-hash-at", {path_flags, str}, res(hash)},
  };
  for (const auto& m : methods) {
    // The descriptor goes in front as the borrowed self. The row for rename-at lists string,
    // descriptor and string, and the function takes descriptor, string, descriptor and string.
    std::vector<TypeRef> params{d};
    params.insert(params.end(), m.params.begin(), m.params.end());
    // The body captures nothing from the row, so `methods` may be destroyed when this function
    // returns.
    TOLVANE_WASI_TRY(def(*b, h, std::string("[method]descriptor.") + m.name, sig(std::move(params), m.result),
            [](Env& c, std::span<const Val> a) -> HostResult {
              auto rec = lookup<DescriptorRec>(c, a[0], "descriptor");  // none exists: always the trap
              return std::unexpected(rec ? Trap::host_error("no descriptor") : rec.error());
            }));
  }
  TOLVANE_WASI_TRY(def(*b, h, "[method]directory-entry-stream.read-directory-entry",
          sig({ty::borrow(h->dir_stream)}, res(ty::option(dir_entry))),
          [](Env& c, std::span<const Val> a) -> HostResult {
            auto rec = lookup<DirStreamRec>(c, a[0], "directory-entry-stream");
            return std::unexpected(rec ? Trap::host_error("no directory-entry-stream") : rec.error());
          }));
  return def(*b, h, "filesystem-error-code", sig({ty::borrow(h->error)}, ty::option(code)),
             [](Env& c, std::span<const Val> a) -> HostResult {
               // The error is looked up although its text is not used, so that a handle with no
               // error behind it traps and does not pass for an error without a code.
               auto e = lookup<ErrorRec>(c, a[0], "error");
               if (!e) return std::unexpected(e.error());
               return Val::none();
             });
}

std::expected<void, Error> link_preopens(component::Linker& l, const std::shared_ptr<Host>& h) {
  auto b = l.instance("wasi:filesystem/preopens@0.2.12");
  if (!b) return std::unexpected(b.error());
  TOLVANE_WASI_TRY(b->define_resource("descriptor", h->descriptor));
  // The empty list is what keeps descriptors away from the guest. Should it ever hold one, the
  // failing methods of link_filesystem_types have to change with it.
  return def(*b, h, "get-directories", sig({}, ty::list(ty::tuple({ty::own(h->descriptor), ty::string()}))),
             [](Env&, std::span<const Val>) -> HostResult { return Val::list({}); });
}

#undef TOLVANE_WASI_TRY

}  // namespace

// ---------------------------------------------------------------- context

WasiCtx::WasiCtx(WasiConfig config) : config_(std::move(config)) {
  // Streams the host left unset are filled in here, so the get-std* functions can hand them out
  // without a null test: stdin holds no bytes, and both outputs drop what they get.
  if (!config_.stdin_stream) config_.stdin_stream = std::make_shared<MemoryInput>(std::vector<uint8_t>{});
  if (!config_.stdout_stream) config_.stdout_stream = std::make_shared<DiscardOutput>();
  if (!config_.stderr_stream) config_.stderr_stream = std::make_shared<DiscardOutput>();
  // Starting values for the case where the random source fails. The result of fill_secure is not
  // checked, so construction goes on with whatever part of them it did not overwrite.
  uint64_t words[3] = {0x9E3779B97F4A7C15u, 0xD1B54A32D192ED03u, 0x8CB92BA72F3D8DD7u};
  fill_secure(std::span(reinterpret_cast<uint8_t*>(words), sizeof words));
  // The first two words are the seed and the third starts the generator, so the seed does not give
  // the generator's starting state.
  seed_ = {words[0], words[1]};
  insecure_state_ = words[2];
}

// Each call advances the stored state by an odd constant and then mixes a copy of it. The mixing
// never flows back into the state, which therefore passes through all 2^64 values before it
// repeats.
uint64_t WasiCtx::next_insecure() {
  // splitmix64: fast, and good enough for what asks for insecure numbers.
  uint64_t z = (insecure_state_ += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

std::expected<void, Error> add_to_linker(component::Linker& linker, CtxAccessor ctx) {
  // One Host for all interfaces. It has to be complete before the link steps run, since they copy
  // the resource and value types out of it into signatures.
  auto h = std::make_shared<Host>();
  h->ctx = std::move(ctx);
  h->error = make_resource<ErrorRec>("error");
  h->pollable = make_resource<PollRec>("pollable");
  h->input = make_resource<InputRec>("input-stream");
  h->output = make_resource<OutputRec>("output-stream");
  h->descriptor = make_resource<DescriptorRec>("descriptor");
  h->dir_stream = make_resource<DirStreamRec>("directory-entry-stream");
  h->terminal_input = make_resource<TerminalInputRec>("terminal-input");
  h->terminal_output = make_resource<TerminalOutputRec>("terminal-output");
  // Built after h->error, which its first case owns. The order of the two cases fixes the numbers
  // stream_error_val uses.
  h->stream_error = ty::variant({{"last-operation-failed", ty::own(h->error)}, {"closed", nullptr}});
  h->datetime = ty::record({{"seconds", ty::u64()}, {"nanoseconds", ty::u32()}});
  // Only the signatures in link_filesystem_types use this type; no function here produces one of
  // its values.
  h->fs_error_code = ty::enum_({"access",        "would-block",  "already",        "bad-descriptor", "busy",
                                "deadlock",      "quota",        "exist",          "file-too-large", "illegal-byte-sequence",
                                "in-progress",   "interrupted",  "invalid",        "io",             "is-directory",
                                "loop",          "too-many-links", "message-size", "name-too-long",  "no-device",
                                "no-entry",      "no-lock",      "insufficient-memory", "insufficient-space", "not-directory",
                                "not-empty",     "not-recoverable", "unsupported", "no-tty",         "no-such-device",
                                "overflow",      "not-permitted", "pipe",          "read-only",      "invalid-seek",
                                "text-file-busy", "cross-device"});
  using Step = std::expected<void, Error> (*)(component::Linker&, const std::shared_ptr<Host>&);
  // Stops at the first interface that cannot be defined and returns its error. Those linked before
  // it stay in the linker, as nothing here takes them out.
  for (Step step : {link_error, link_poll, link_streams, link_filesystem_types, link_wall_clock, link_monotonic_clock,
                    link_preopens, link_random, link_insecure, link_insecure_seed, link_exit, link_environment,
                    link_stdio, link_terminals})
    if (auto r = step(linker, h); !r) return r;
  return {};
}

// An exit is an ordinary host trap told apart by the start of its message, so the trap code and
// the text both have to match.
bool is_exit(const Trap& trap) { return trap.code == TrapCode::host && trap.message.starts_with(exit_prefix); }

std::expected<uint8_t, Trap> run_status(const std::expected<std::optional<Val>, Trap>& result, const WasiCtx& ctx) {
  // A call that returned gives 0 when it has no value or its value has index 0, the ok case, and 1
  // for err.
  if (result) return (*result && (*result)->index != 0) ? 1 : 0;
  // Tests the trap before the recorded code, so an exit code that is still set in the context does
  // not turn an unrelated trap into an exit. If either one is missing, the trap goes back to the
  // caller unchanged.
  if (is_exit(result.error()) && ctx.exit_code()) return exit_status(*ctx.exit_code());
  return std::unexpected(result.error());
}

}  // namespace wasm::wasi
