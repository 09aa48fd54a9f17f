// The store of one vesk and the calls into its guest. Every call is armed
// the same way (fuel set, wall-clock deadline, epoch deadline one tick
// ahead) and raises the ticker's demand only while guest code runs.
#include "vm.hpp"

#include <fmt/format.h>

#include <cmath>
#include <bit>
#include <cstring>

#include "images/client.hpp"
#include "imports.hpp"
#include "vesk/engine.hpp"

namespace vesk {
namespace {

// Used when the vesk sets no positive `max_fuel`; it works out to a deadline of 500 ms.
constexpr uint64_t default_fuel_base = 2'000'000;
constexpr uint64_t mib = 1048576;
constexpr uint64_t table_elements_limit = 100'000;

// Lowers the ticker demand on every way out of a guest call, a C++
// exception from host code included.
struct TickerDemand {
  // Raising and lowering come in pairs, which is why copying is deleted: a copy would lower the
  // demand a second time.
  TickerDemand() { raise_ticker_demand(); }
  ~TickerDemand() { lower_ticker_demand(); }
  TickerDemand(const TickerDemand&) = delete;
  TickerDemand& operator=(const TickerDemand&) = delete;
};

wasm::Value to_param(double x, wasm::ValType type) {
  switch (type) {
    case wasm::ValType::i32: return wasm::Value::from_i32(to_int32(x));
    case wasm::ValType::i64: {
      // Converting NaN or an out-of-range double to int64_t is undefined in C++, so NaN becomes 0
      // and the rest saturates. The upper test is >= because 2^63 itself doesn't fit; the lower is
      // < because -2^63 does.
      if (std::isnan(x)) return wasm::Value::from_i64(0);
      if (x >= 9223372036854775808.0) return wasm::Value::from_i64(INT64_MAX);
      if (x < -9223372036854775808.0) return wasm::Value::from_i64(INT64_MIN);
      return wasm::Value::from_i64(static_cast<int64_t>(x));
    }
    case wasm::ValType::f32: return wasm::Value::from_f32(static_cast<float>(x));
    default: return wasm::Value::from_f64(x);
  }
}

// Fuel, deadline and epoch deadline for one call; the abort text of an
// earlier call is cleared so it cannot be taken for this call's.
std::optional<std::string> arm(wasm::Store& store, HostState& host, const CallLimits& limits) {
  // On failure nothing else has been changed, and the caller must not enter the guest.
  if (auto set = store.set_fuel(limits.fuel_per_call); !set) return set.error().message;
  // Counted from now, so each call gets the whole allowance. An event with a payload makes two
  // calls and is allowed it twice.
  host.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.deadline_ms);
  // After one tick the store calls `epoch_deadline_check`, which decides whether the guest may go
  // on.
  store.set_epoch_deadline(1);
  host.abort_text.reset();
  return std::nullopt;
}

wasm::Error error_of(wasm::Trap trap) {
  // Copied out first, because the trap itself is moved into the error on the next line.
  std::string message = trap.message;
  return wasm::Error{wasm::Error::Kind::trap, std::move(message), std::move(trap)};
}

}  // namespace

CallLimits derive_call_limits(const std::optional<Limits>& limits, EngineKind kind) {
  uint64_t base = default_fuel_base;
  if (limits && limits->max_fuel && *limits->max_fuel > 0) base = static_cast<uint64_t>(*limits->max_fuel);
  // 2,000,000 gives 500 ms. A base of 10,000 gives 3 ms, which the clamp raises to 250; anything
  // from 8,000,000 up gets 2000.
  double deadline = std::round(static_cast<double>(base) / 4000.0);  // halves away from zero
  CallLimits out;
  out.deadline_ms = static_cast<uint64_t>(std::clamp(deadline, 250.0, 2000.0));
  const bool portable = kind == EngineKind::Portable;
  // The base is clamped before it is multiplied: the default gives 9,000,000,000, or 900,000,000
  // on the portable engine.
  out.fuel_per_call = std::clamp<uint64_t>(base, 1'000'000, 8'000'000) * (portable ? 450 : 4500);
  uint64_t mb = 64;
  // Zero or a negative value keeps the default of 64, and larger requests stop at 1024.
  if (limits && limits->max_memory_mb && *limits->max_memory_mb > 0)
    mb = std::min<uint64_t>(static_cast<uint64_t>(*limits->max_memory_mb), 1024);
  out.memory_bytes = mb * mib;
  out.import_fuel_cost = portable ? 100 : 1000;
  return out;
}

// A token bucket: each line costs one token, and a full period refills `capacity` tokens, half a
// period half of them. A line that finds less than one token is counted and dropped.
void LogLimiter::admit(double now, std::string line, std::vector<VeskEvent>& outgoing) {
  // A clock that steps backwards adds nothing instead of taking tokens away.
  if (has_last) tokens = std::min<double>(capacity, tokens + std::max(now - last, 0.0) / period * capacity);
  has_last = true;
  last = now;
  if (tokens >= 1) {
    tokens -= 1;
    // The count of lost lines goes out ahead of the line that got through, so the gap shows in its
    // place. It costs no token.
    if (dropped > 0) {
      outgoing.emplace_back(event::Notice{fmt::format("({} log lines dropped)", dropped)});
      dropped = 0;
    }
    outgoing.emplace_back(event::Notice{std::move(line)});
  } else {
    ++dropped;
  }
}

bool MemoryLimiter::memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) {
  // `desired` is the whole new size, not the increase, and exactly the limit is allowed. The flag
  // records that the guest ran into its memory limit.
  if (desired > max_bytes) {
    memory_refused = true;
    return false;
  }
  return true;
}

bool MemoryLimiter::table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) {
  return desired <= table_elements_limit;
}

// Most inputs are moved into the new state, so later steps read `host`, not `inputs`: the clock,
// for one, is gone from `inputs` by the time `started_at` is taken.
std::unique_ptr<HostState> new_host_state(HostStateInputs inputs) {
  auto host = std::make_unique<HostState>();
  host->granted = inputs.granted;
  host->allowed_host_calls = std::set<std::string>(inputs.host_calls.begin(), inputs.host_calls.end());
  host->clock = std::move(inputs.clock);
  host->canvas_width = inputs.canvas_width;
  host->canvas_height = inputs.canvas_height;
  host->canvas = canvas_new(inputs.canvas_width, inputs.canvas_height);
  host->memory_limiter.max_bytes = inputs.memory_bytes;
  const std::vector<std::string> no_hosts;
  // Without the Image capability the client is still made, but with an empty list of hosts.
  host->images = new_image_client(std::move(inputs.assets),
                                  host->granted.contains(VeskCapability::Image) ? inputs.image_hosts : no_hosts,
                                  std::move(inputs.image_fetcher));
  host->started_at = host->clock ? host->clock->monotonic_ms() : 0;
  // A store passed in without the StorageKv capability is not handed on.
  if (inputs.kv && host->granted.contains(VeskCapability::StorageKv)) host->kv = std::move(inputs.kv);
  host->realtime = std::move(inputs.realtime);
  return host;
}

std::optional<event::Frame> take_canvas_frame(HostState& host, bool full) {
  // The patch is taken every frame, so the canvas's record of what the
  // host has seen stays in step; a full frame is sent in its place.
  std::optional<FramePatch> patch = canvas_take_patch(host.canvas);
  if (full) patch = canvas_snapshot(host.canvas);
  if (!patch) return std::nullopt;
  return event::Frame{std::move(patch->pixels), patch->x, patch->y, patch->width, patch->height};
}

// Runs at each epoch tick while the guest is inside a call. With no deadline set it stops the
// guest instead of letting it run unbounded, and otherwise it grants one tick at a time, so a stop
// request is noticed at the next tick.
wasm::EpochAction epoch_deadline_check(HostState& host) {
  if (!host.deadline) return wasm::EpochAction::stop();
  if (std::chrono::steady_clock::now() >= *host.deadline) return wasm::EpochAction::stop();
  if (host.stop_requested && host.stop_requested->load(std::memory_order_relaxed)) return wasm::EpochAction::stop();
  return wasm::EpochAction::keep_going_for(1);
}

std::expected<GuestVm, CallFault> create_guest(std::shared_ptr<const BoundExports> bound, std::unique_ptr<HostState> host,
                                               const CallLimits& limits) {
  auto engine = engine_for_kind(bound->kind);
  if (!engine) return std::unexpected(CallFault{engine.error(), CallFaultKind::Start, std::nullopt});
  host->import_fuel_cost = limits.import_fuel_cost;
  GuestVm vm;
  vm.store = std::make_unique<wasm::Store>(**engine);
  // Taken before the store becomes the owner below. The raw pointer is good only while `vm.store`
  // lives.
  vm.host = host.get();
  vm.limits = limits;
  vm.bound = bound;
  vm.store->set_host_data(std::shared_ptr<HostState>(std::move(host)));
  HostState& state = *vm.host;
  // The limiter and the epoch callback must be in place before instantiation, which allocates the
  // guest's memory and may run its start function. Both point into the host state that the store
  // keeps alive.
  vm.store->set_limiter(&state.memory_limiter);
  vm.store->on_epoch_deadline([&state](wasm::Store&) { return epoch_deadline_check(state); });
  // Instantiation can run guest code, so it is armed like any other call.
  if (auto failed = arm(*vm.store, state, limits)) return std::unexpected(CallFault{*failed, CallFaultKind::Start, std::nullopt});
  // The inner scope lowers the ticker demand as soon as the guest is done, before a failure is
  // looked into.
  wasm::Result<wasm::Instance> instance = [&] {
    TickerDemand demand;
    return bound->pre.instantiate(*vm.store);
  }();
  if (!instance) {
    // No export has been called yet; OaInit stands in as the one to report against.
    CallFault fault = classify_call_failure(state, instance.error(), VeskExport::OaInit);
    if (fault.kind == CallFaultKind::Memory)
      return std::unexpected(CallFault{
          fmt::format("it needs more memory to start than it's allowed ({} MB)", limits.memory_bytes / mib), CallFaultKind::Memory,
          std::nullopt});
    return std::unexpected(CallFault{fmt::format("it couldn't start: {}", fault.message), CallFaultKind::Start, std::nullopt});
  }
  auto memory = instance->memory("memory");
  if (!memory) return std::unexpected(CallFault{"it doesn't export its memory", CallFaultKind::Start, std::nullopt});
  // Known only once the instance exists. The transfers below check for it and do without when it
  // is not set.
  state.memory = *memory;
  // An export the instance doesn't have is left out, and calling it later gives an empty answer,
  // not a fault.
  for (const BoundExport& e : bound->exports)
    if (auto func = instance->func(std::string(export_shape(e.index).name)))
      vm.exports.push_back(GuestExport{e.index, *func, e.type});
  return vm;
}

// Tells three outcomes apart: a fault, an empty answer (no such export, or one that returns
// nothing) and a value.
std::expected<std::optional<GuestAnswer>, CallFault> call_guest(GuestVm& vm, VeskExport index, std::span<const double> args) {
  const GuestExport* entry = nullptr;
  for (const GuestExport& e : vm.exports)
    if (e.index == index) entry = &e;
  if (!entry) return std::optional<GuestAnswer>{};
  HostState& host = *vm.host;
  // A stopped vesk is turned away before any guest code runs, without waiting for a tick.
  if (host.stop_requested && host.stop_requested->load(std::memory_order_relaxed))
    return std::unexpected(CallFault{"it was stopped", CallFaultKind::Time, index});
  wasm::Value values[9];
  // Surplus arguments are dropped: five values sent to an export with three parameters pass the
  // first three.
  const size_t n = std::min(args.size(), entry->type.params.size());
  for (size_t i = 0; i < n && i < std::size(values); ++i) values[i] = to_param(args[i], entry->type.params[i]);
  if (auto failed = arm(*vm.store, host, vm.limits)) return std::unexpected(CallFault{*failed, CallFaultKind::Crash, index});
  auto result = [&] {
    TickerDemand demand;
    return entry->func.call(*vm.store, std::span<const wasm::Value>(values, std::min<size_t>(n, std::size(values))));
  }();
  if (!result) {
    CallFault fault = classify_call_failure(host, error_of(std::move(result.error())), index);
    // Names the export that was called, whatever the classification filled in.
    fault.export_index = index;
    return std::unexpected(std::move(fault));
  }
  if (result->empty()) return std::optional<GuestAnswer>{};
  return std::optional<GuestAnswer>{GuestAnswer{result->front()}};
}

uint32_t open_request(HostState& host, uint8_t kind) {
  size_t open = 0;
  // The limit of 64 is for each kind, so one busy kind can't use up another's share.
  for (const auto& [id, k] : host.pending_requests) open += k == kind;
  if (open >= 64) return request_refused;
  uint32_t id = host.next_request_id;
  // Ids run from 1 to 2147483647 and start again at 1, so they stay positive as a signed 32-bit
  // number.
  host.next_request_id = id >= 2147483647u ? 1 : id + 1;
  host.pending_requests[id] = kind;
  return id;
}

// False for an unknown id, one already closed or one of another kind, so a repeated completion is
// recognised.
bool close_request(HostState& host, uint32_t id, uint8_t kind) {
  auto it = host.pending_requests.find(id);
  if (it == host.pending_requests.end() || it->second != kind) return false;
  host.pending_requests.erase(it);
  return true;
}

void admit_log_line(HostState& host, std::string line) {
  // Without a clock the time stays at 0, so the limiter's tokens run down and don't come back.
  host.log_limiter.admit(host.clock ? host.clock->monotonic_ms() : 0, std::move(line), host.outgoing);
}

void note_bad_bytes(HostState& host, std::string_view import_name) {
  uint64_t count = ++host.bad_bytes;
  // Reports only when the count is a power of two: 100 bad calls make 7 lines, at 1, 2, 4, 8, 16,
  // 32 and 64.
  if (std::has_single_bit(count))
    admit_log_line(host, fmt::format("{}: {} was handed bytes outside the vesk's memory or over the size limit and did nothing ({} so far)",
                                     runtime_host_text(), import_name, count));
}

void note_storage_refusal(HostState& host, std::string_view reason) {
  // Counted apart from bad bytes, but thinned out in the same way.
  uint64_t count = ++host.storage_refusals;
  if (std::has_single_bit(count))
    admit_log_line(host, fmt::format("{}: a storage write was refused: {} ({} so far)", runtime_host_text(), reason, count));
}

// ---------------------------------------------------------------- transfers

bool has_export(const GuestVm& vm, VeskExport index) {
  for (const GuestExport& e : vm.exports)
    if (e.index == index) return true;
  return false;
}

namespace {

// Goes straight to the outgoing events, past the log limiter.
void notice(HostState& host, std::string text) { host.outgoing.emplace_back(event::Notice{std::move(text)}); }

}  // namespace

// Asks the guest for room, then copies the payload there. A fault means the call itself failed; a
// refused or unusable address gives an empty `Placed`, and the caller carries on without the
// payload.
std::expected<Placed, CallFault> send_payload_to_guest(GuestVm& vm, std::span<const uint8_t> payload) {
  const double length = static_cast<double>(payload.size());
  auto answer = call_guest(vm, VeskExport::OaAlloc, std::span<const double>(&length, 1));
  if (!answer) return std::unexpected(std::move(answer.error()));
  HostState& host = *vm.host;
  if (!*answer || !host.memory) return Placed{};
  const wasm::Value& v = (*answer)->value;
  // An answer that can't be read as an address keeps this value and fails the bounds check below.
  uint64_t address = UINT64_MAX;
  switch (v.type) {
    // Read as unsigned, so addresses in the upper half of a 32-bit memory don't turn negative.
    case wasm::ValType::i32: address = static_cast<uint32_t>(v.i32); break;
    case wasm::ValType::i64: address = static_cast<uint64_t>(v.i64); break;
    case wasm::ValType::f32:
    case wasm::ValType::f64: {
      double d = v.type == wasm::ValType::f32 ? static_cast<double>(v.f32) : v.f64;
      // Fractions, negatives and NaN are no address. The upper test keeps the cast within what
      // uint64_t can hold.
      if (std::isfinite(d) && d >= 0 && d == std::trunc(d)) address = d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
      break;
    }
    default: break;
  }
  // Zero means the guest declined, so there is no notice.
  if (address == 0) return Placed{};
  // Read after the call, since allocating may have grown the memory.
  const uint64_t size = host.memory->size_bytes();
  // Subtracts instead of adding, so a huge address can't wrap round. In 65536 bytes, address 65000
  // has room for 536 and not 537.
  if (address > size || payload.size() > size - address) {
    notice(host, fmt::format("{}: oa_alloc({}) answered {}, outside the vesk's {}-byte memory; the message went without its payload",
                             runtime_host_text(), payload.size(), address, size));
    return Placed{};
  }
  if (!payload.empty()) std::memcpy(host.memory->data() + address, payload.data(), payload.size());
  return Placed{static_cast<uint32_t>(address)};
}

std::expected<std::optional<std::vector<uint8_t>>, CallFault> take_snapshot(GuestVm& vm) {
  auto answer = call_guest(vm, VeskExport::OaSnapshot, {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::optional<std::vector<uint8_t>>{};
  const wasm::Value& v = (*answer)->value;
  uint64_t packed = 0;
  switch (v.type) {
    // A non-negative i32 has an empty upper half, so its address is 0 and it counts as no
    // snapshot.
    case wasm::ValType::i32: packed = static_cast<uint64_t>(static_cast<int64_t>(v.i32)); break;
    case wasm::ValType::i64: packed = static_cast<uint64_t>(v.i64); break;
    case wasm::ValType::f32:
    case wasm::ValType::f64: {
      double d = v.type == wasm::ValType::f32 ? static_cast<double>(v.f32) : v.f64;
      packed = d >= 0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0;
      break;
    }
    default: break;
  }
  // The address is in the upper 32 bits and the length in the lower: 17592186044516 is 100 bytes
  // at 4096.
  const uint64_t address = packed >> 32;
  const uint64_t length = packed & 0xFFFFFFFFu;
  if (address == 0 || length == 0) return std::optional<std::vector<uint8_t>>{};
  HostState& host = *vm.host;
  // Checked before memory is touched, so an oversized length costs a notice and no allocation.
  if (length > PAYLOAD_LIMIT) {
    notice(host, fmt::format("{}: the vesk's saved state is {} bytes, over the {}-byte limit; it wasn't kept", runtime_host_text(),
                             length, PAYLOAD_LIMIT));
    return std::optional<std::vector<uint8_t>>{};
  }
  if (!host.memory) return std::optional<std::vector<uint8_t>>{};
  const uint64_t size = host.memory->size_bytes();
  if (address > size || length > size - address) {
    notice(host, fmt::format("{}: oa_snapshot pointed at {} bytes at {}, outside the vesk's {}-byte memory; it wasn't kept",
                             runtime_host_text(), length, address, size));
    return std::optional<std::vector<uint8_t>>{};
  }
  const uint8_t* from = host.memory->data() + address;
  // Copied out because the guest may overwrite or grow its memory on the next call.
  return std::optional<std::vector<uint8_t>>{std::vector<uint8_t>(from, from + length)};
}

std::expected<void, CallFault> deliver_guest_event(GuestVm& vm, int32_t kind, double id, bool ok,
                                                   std::span<const uint8_t> payload) {
  // These zeros are what the guest sees if the payload is over the limit or finds no room: the
  // event still arrives, but with ok 0 even when `ok` is true.
  double args[5] = {static_cast<double>(kind), id, 0, 0, 0};
  if (payload.size() <= PAYLOAD_LIMIT) {
    auto placed = send_payload_to_guest(vm, payload);
    // A fault while allocating ends the delivery; the event itself is not sent.
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (placed->address) {
      args[2] = ok ? 1 : 0;
      args[3] = static_cast<double>(*placed->address);
      args[4] = static_cast<double>(payload.size());
    }
  }
  auto called = call_guest(vm, VeskExport::OaEvent, args);
  if (!called) return std::unexpected(std::move(called.error()));
  return {};
}

std::expected<void, CallFault> deliver_queued_events(GuestVm& vm) {
  HostState& host = *vm.host;
  // The queue is checked afresh each time, so events added while one is being delivered go out in
  // the same pass.
  while (!host.queued_events.empty()) {
    // Taken off the queue before the guest runs, so an event that faults isn't sent again and no
    // reference into the queue is held meanwhile.
    QueuedEvent entry = std::move(host.queued_events.front());
    host.queued_events.pop_front();
    // A guest without the export has its events thrown away, so the queue still empties.
    if (!has_export(vm, VeskExport::OaEvent)) continue;
    auto delivered = deliver_guest_event(vm, entry.kind, static_cast<double>(entry.id), entry.ok, entry.payload);
    // The first fault ends the pass and leaves the later events queued.
    if (!delivered) return delivered;
  }
  return {};
}

}  // namespace vesk
