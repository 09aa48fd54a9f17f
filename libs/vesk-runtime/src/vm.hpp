// A vesk's store and what the runtime keeps in it: the host state every
// import sees, the four budgets of a call (fuel, a wall-clock deadline, a
// memory ceiling, the fuel price of an import), the guest's creation, and
// the one way the runtime calls a guest export. Also the guest log limiter
// and the transfers of whole payloads in and out of guest memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "abi.hpp"
#include "canvas/canvas.hpp"
#include "kv_store.hpp"
#include "vesk/engine.hpp"
#include "vesk/images.hpp"
#include "vesk/instance.hpp"
#include "vesk/manifest.hpp"
#include "wasm/wasm.hpp"

namespace vesk {

class ImageClient;

struct CallLimits {
  uint64_t fuel_per_call = 0;
  uint64_t deadline_ms = 0;
  uint64_t memory_bytes = 0;
  uint64_t import_fuel_cost = 0;
};

// From the manifest's limits block: the deadline follows the fuel asked
// for (1 ms per 4000, 250 to 2000 ms), fuel is that base clamped to 1e6 ..
// 8e6 times 4500, memory min(MB, 1024) MiB or 64 MiB.
CallLimits derive_call_limits(const std::optional<Limits>& limits, EngineKind kind);

// A token bucket for lines: `capacity` at once, `capacity` per `period`.
struct LogLimiter {
  bool has_last = false;
  double last = 0;
  double tokens = 50;
  double period = 1000;
  uint64_t dropped = 0;
  uint32_t capacity = 50;

  static LogLimiter of(uint32_t capacity, double period) {
    return LogLimiter{.tokens = static_cast<double>(capacity), .period = period, .capacity = capacity};
  }
  // The line (and before it the count of lines dropped since the last one
  // that passed) as notices, or dropped; `now` in milliseconds.
  void admit(double now, std::string line, std::vector<VeskEvent>& outgoing);
};

// The ceiling of the guest's memory and tables, and one instance, memory
// and table per store. `memory_refused` is set once a growth was refused.
struct MemoryLimiter final : wasm::ResourceLimiter {
  uint64_t max_bytes = 0;
  bool memory_refused = false;
  bool memory_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> max) override;
  bool table_growing(uint64_t current, uint64_t desired, std::optional<uint64_t> max) override;
  uint64_t instances() const override { return 1; }
  uint64_t tables() const override { return 1; }
  uint64_t memories() const override { return 1; }
};

// A host answer waiting to be handed to the guest through `oa_event`.
struct QueuedEvent {
  std::vector<uint8_t> payload;
  int32_t kind = 0;
  int32_t id = 0;
  bool ok = false;
};

// Request kinds of `pending_requests`.
inline constexpr uint8_t request_text_prompt = 0;
inline constexpr uint8_t request_host_call = 1;
inline constexpr uint8_t request_ai = 2;
inline constexpr uint32_t request_refused = 4294967295u;

// The realtime link of a store: room messages go to the host's services
// with the instance's feeds, where the host answers.
struct RealtimeLink {
  std::shared_ptr<VeskServices> services;
  InboundFeeds feeds;
};

// What every host import of one store sees. Owned by the store; used on
// the instance's thread only.
struct HostState {
  LogLimiter log_limiter = LogLimiter::of(50, 1000);
  LogLimiter notify_limiter = LogLimiter::of(1, 10000);
  LogLimiter open_url_limiter = LogLimiter::of(1, 1000);
  LogLimiter set_embed_limiter = LogLimiter::of(4, 1000);
  uint32_t canvas_width = 0;
  uint32_t canvas_height = 0;
  Canvas canvas;  // the vesk's drawing surface, made at the canvas size above
  std::vector<VeskEvent> outgoing;
  std::deque<QueuedEvent> queued_events;
  std::optional<std::string> abort_text;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  MemoryLimiter memory_limiter;
  std::set<std::string> allowed_host_calls;
  std::map<uint32_t, uint8_t> pending_requests;
  std::shared_ptr<const VeskClock> clock;
  std::optional<wasm::Memory> memory;
  CapabilitySet granted;
  uint64_t pending_image_loads = 0;
  std::shared_ptr<ImageClient> images;  // the vesk's pictures; no hosts allowed without IMAGE
  uint64_t import_fuel_cost = 1000;
  double started_at = 0;
  std::shared_ptr<const std::atomic<bool>> stop_requested;
  uint64_t bad_bytes = 0;
  uint64_t storage_refusals = 0;
  uint32_t next_request_id = 1;
  std::optional<KvStore> kv;
  std::optional<RealtimeLink> realtime;  // present: realtime is enabled
  bool realtime_connected = false;       // set when the instance installs the guest
  std::map<std::string, uint32_t> subscriptions;  // topic to subscription number
  uint32_t next_subscription = 1;
};

struct HostStateInputs {
  CapabilitySet granted;
  std::vector<std::string> host_calls;
  std::shared_ptr<const VeskClock> clock;
  uint32_t canvas_width = 0;
  uint32_t canvas_height = 0;
  uint64_t memory_bytes = 0;
  BundleAssets assets;                       // where "asset:" pictures come from
  std::vector<std::string> image_hosts;      // the manifest's imageHosts
  std::shared_ptr<ImageFetcher> image_fetcher;  // the host's picture downloads
  std::optional<KvStore> kv;  // kept only with STORAGE_KV granted
  std::optional<RealtimeLink> realtime;
};
std::unique_ptr<HostState> new_host_state(HostStateInputs inputs);

// The canvas's changes since the last frame, or the whole canvas when
// `full`; nothing when no pixel changed.
std::optional<event::Frame> take_canvas_frame(HostState& host, bool full);

struct GuestExport {
  VeskExport index;
  wasm::Func func;
  wasm::FuncType type;
};

struct GuestVm {
  std::unique_ptr<wasm::Store> store;  // owns the HostState and the one instance
  HostState* host = nullptr;
  std::vector<GuestExport> exports;
  CallLimits limits;
  std::shared_ptr<const BoundExports> bound;  // keeps the pre-linked module alive
};

struct GuestAnswer {
  wasm::Value value;
};

// Creates the store, installs the limits and the deadline check,
// instantiates the module under an armed call (its start function runs
// there) and finds its memory and exports.
[[nodiscard]] std::expected<GuestVm, CallFault> create_guest(std::shared_ptr<const BoundExports> bound,
                                                           std::unique_ptr<HostState> host, const CallLimits& limits);

// Calls export `index` with the values converted to its parameter types,
// under fresh fuel and deadline. Nothing when the export is missing or
// answered nothing. A C++ exception from host code passes through.
[[nodiscard]] std::expected<std::optional<GuestAnswer>, CallFault> call_guest(GuestVm& vm, VeskExport index,
                                                                            std::span<const double> args);

// The answer of `epoch_deadline_check`: keep going one more tick or stop.
wasm::EpochAction epoch_deadline_check(HostState& host);

uint32_t open_request(HostState& host, uint8_t kind);
bool close_request(HostState& host, uint32_t id, uint8_t kind);
void note_bad_bytes(HostState& host, std::string_view import_name);
void note_storage_refusal(HostState& host, std::string_view reason);
void admit_log_line(HostState& host, std::string line);

// ---------------------------------------------------------------- transfers

inline constexpr uint64_t PAYLOAD_LIMIT = 1048576;

struct Placed {
  std::optional<uint32_t> address;  // nothing: not placed
};
[[nodiscard]] std::expected<Placed, CallFault> send_payload_to_guest(GuestVm& vm, std::span<const uint8_t> payload);
[[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, CallFault> take_snapshot(GuestVm& vm);
// Whether the guest exports `index`.
bool has_export(const GuestVm& vm, VeskExport index);

// Hands one event to the guest's `oa_event` with its payload copied in:
// over the limit it goes without its payload; copied, `ok` travels with its
// pointer and length; not placed, the event arrives with 0, 0, 0.
[[nodiscard]] std::expected<void, CallFault> deliver_guest_event(GuestVm& vm, int32_t kind, double id, bool ok,
                                                               std::span<const uint8_t> payload);
[[nodiscard]] std::expected<void, CallFault> deliver_queued_events(GuestVm& vm);

}  // namespace vesk
