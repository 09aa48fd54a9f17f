// One running vesk: its handle, the event cap, its own thread and the loop
// that thread runs. The loop sleeps until a command, a feed, a wake or a
// timer needs it; it boots the guest, hands it input and answers, lets it
// draw, restarts it after a failure, swaps in new builds, and contains a
// failure of the host's own code to this one instance.
#include "vesk/instance.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <cstring>

#include "abi.hpp"
#include "crypto.hpp"
#include "images/deliver.hpp"
#include "import_bodies.hpp"
#include "imports.hpp"
#include "instance_state.hpp"
#include "log.hpp"
#include "scheduler.hpp"
#include "text.hpp"
#include "vesk/engine.hpp"
#include "vm.hpp"

namespace vesk {

// Unix time in milliseconds with the skew added. The sum is signed until the last line, so a
// negative skew larger than the time gives 0 instead of wrapping to a huge unsigned value: 1000 ms
// with a skew of -1500 returns 0.
uint64_t VeskClock::wall_ms() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() + skew_ms_.load();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Milliseconds since start_, fractions kept, shifted by the same skew as wall_ms. It reads the
// steady clock, so a change of the system's date or time does not move it.
double VeskClock::monotonic_ms() const {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(elapsed).count() + static_cast<double>(skew_ms_.load());
}

using detail::HandleChannels;
using detail::LogTarget;

// ------------------------------------------------------------ inbound feeds

void InboundFeeds::report_storage_refusal(std::string what, std::string reason) const {
  // Feeds without channels ignore the report. After that the check and the push share one lock
  // with end_instance, so no refusal can be queued once the thread has reported its end.
  if (!channels_) return;
  std::lock_guard lock(channels_->mutex);
  if (!channels_->thread_running) return;
  channels_->refusals.push_back(detail::StorageRefusal{std::move(what), std::move(reason)});
  channels_->changed.notify_all();
}

// Queues one message for the instance thread and returns whether it was taken. The topic and
// payload are shared, not copied, so one message can be offered to many instances cheaply. Two
// limits apply, total bytes and number of messages, and a refusal under either is counted in
// link_dropped, which realtime_batch later reports.
bool offer_realtime_message(const InboundFeeds& feeds, std::shared_ptr<const std::string> topic,
                            std::shared_ptr<const std::string> payload) {
  HandleChannels* ch = feeds.channels_.get();
  if (!ch) return false;
  const uint64_t n = (topic ? topic->size() : 0) + (payload ? payload->size() : 0);
  std::lock_guard lock(ch->mutex);
  // An instance that has ended takes nothing and counts no drop.
  if (!ch->thread_running) return false;
  // The bytes are booked first and taken back on refusal. fetch_add wraps on overflow, so the
  // total is worked out again with saturation: if before + n would pass UINT64_MAX, the total
  // becomes UINT64_MAX and the limit test refuses the message.
  const uint64_t before = ch->queued_bytes.fetch_add(n);
  const uint64_t total = before > UINT64_MAX - n ? UINT64_MAX : before + n;
  if (total > detail::realtime_feed_bytes || ch->realtime.size() >= detail::realtime_feed_room) {
    ch->queued_bytes.fetch_sub(n);
    ch->link_dropped.fetch_add(1);
    return false;
  }
  ch->realtime.push_back(detail::RealtimeMessage{std::move(topic), std::move(payload)});
  ch->changed.notify_all();
  return true;
}

// ------------------------------------------------------------------ events

namespace {

// Shared by the event kinds that counted() names. A reader that never drains therefore holds up to
// 256 of them, not an endless backlog.
constexpr uint64_t counted_events_cap = 256;
constexpr size_t stack_bytes = 8 * 1024 * 1024;
// The most messages one pass takes from the feed. Any left over keep wait_for_work from sleeping,
// so the next pass follows at once, after commands have had their turn.
constexpr size_t realtime_batch_size = 256;
constexpr auto restart_delay = std::chrono::seconds(1);
constexpr auto stop_window = std::chrono::seconds(60);
// The third stop within stop_window ends the automatic restarts. Stops at 0 s, 10 s and 20 s give
// up at 20 s; stops at 0 s, 50 s and 70 s do not, because the first has left the window by then.
constexpr size_t stops_before_giving_up = 2;  // more than this within the window
constexpr auto swap_spacing = std::chrono::seconds(1);

// emit_event adds to notices_in_flight by this test and drain subtracts by the same one, so a kind
// added here counts on both sides. Kinds not listed, such as Status, Frame and Swapped, are never
// held back by the cap.
bool counted(const VeskEvent& e) {
  return std::holds_alternative<event::Notice>(e) || std::holds_alternative<event::Notify>(e) ||
         std::holds_alternative<event::OpenUrl>(e) || std::holds_alternative<event::SetEmbed>(e);
}

// False means the handle is gone and the event was discarded. emit_event then leaves the counter
// and the repaint flag alone, since nobody will drain it.
bool send_event(HandleChannels& channels, VeskEvent e) {
  std::lock_guard lock(channels.mutex);
  if (channels.handle_released) return false;
  channels.events.push_back(std::move(e));
  return true;
}

std::string host_fault_text() { return fmt::format("{} hit a problem running it; restart to try again", runtime_host_text()); }

}  // namespace

// Counted events beyond 256 in flight are dropped and reported by number
// before the next that fits.
void InstanceState::emit_event(VeskEvent e) {
  // The counter is read without the channel lock, because drain lowers it from the host's side
  // after it has taken the events.
  const bool is_counted = counted(e);
  if (is_counted) {
    const uint64_t in_flight = notices_in_flight->load();
    const uint64_t space = in_flight <= counted_events_cap ? counted_events_cap - in_flight : 0;
    // A pending drop report needs a slot of its own, so the event goes out only if both fit. With
    // 255 in flight and drops pending, space is 1 and needed is 1, so this event is dropped too;
    // with 254, the report and the event both go and the count reaches 256.
    const uint64_t needed = dropped_notices > 0 ? 1 : 0;
    if (space <= needed) {
      ++dropped_notices;
      return;
    }
    if (dropped_notices > 0) {
      // Zeroed before sending, so the same drops are not reported twice. The report is itself a
      // Notice and takes a slot in the count.
      uint64_t count = std::exchange(dropped_notices, 0);
      if (send_event(*channels, event::Notice{fmt::format(
                                    "{}: {} log lines and notices were dropped while nothing was reading them",
                                    runtime_host_text(), count)})) {
        repaint_needed = true;
        notices_in_flight->fetch_add(1);
      }
    }
  }
  if (send_event(*channels, std::move(e))) {
    repaint_needed = true;
    if (is_counted) notices_in_flight->fetch_add(1);
  }
}

// ------------------------------------------------------------ guest calls

namespace {

// The failure of a guest that never became state.guest. Its notices have to travel with the fault,
// because the store that queued them is destroyed when boot_guest returns.
struct BootFault {
  CallFault fault;
  std::vector<VeskEvent> notices;  // what the new store queued before it failed
};

// Pass a null vm when creation itself failed and there is no host state to read. Only Notice
// events are rescued; anything else the failed guest queued goes down with it.
BootFault boot_fault(CallFault fault, GuestVm* vm) {
  BootFault out{std::move(fault), {}};
  if (vm)
    for (auto& e : vm->host->outgoing)
      if (std::holds_alternative<event::Notice>(e)) out.notices.push_back(std::move(e));
  return out;
}

// Falls back to the Install scope when the manifest has no storage section, names no kv scope, or
// names one that is not recognised.
StorageScope storage_scope_of(const Manifest& manifest) {
  if (!manifest.storage || !manifest.storage->kv) return StorageScope::Install;
  StorageScope scope = storage_scope_from_name(*manifest.storage->kv);
  return scope == StorageScope::Unknown ? StorageScope::Install : scope;
}

// A new guest of `build` beside any running one: host state, store,
// `oa_init`, the saved state and the initial data.
std::expected<GuestVm, BootFault> boot_guest(InstanceState& state, const PreparedVesk& build,
                                             std::shared_ptr<const BoundExports> compiled) {
  // Works on a guest of its own and leaves the state's guest, build and status untouched, so
  // apply_swap can try a new build while the old guest lives on. The caller decides whether to
  // install the result or report the fault.
  const Manifest& manifest = build.manifest;
  CapabilitySet effective;
  // The guest gets the overlap of what its manifest asks for and what the user granted. If the
  // manifest asks for A and B and the grant holds B and C, only B is effective.
  for (VeskCapability c : manifest_capabilities(manifest).values())
    if (state.granted.contains(c)) effective.insert(c);
  const CanvasSize size = manifest_canvas_size(manifest);
  const CallLimits limits = derive_call_limits(manifest.limits, compiled->kind);
  std::optional<KvStore> kv;
  if (effective.contains(VeskCapability::StorageKv)) kv = kv_store_open(storage_scope_of(manifest), state.services, state.feeds);
  std::optional<RealtimeLink> realtime;
  if (state.realtime_enabled) realtime = RealtimeLink{state.services, state.feeds};
  auto host = new_host_state(HostStateInputs{
      .granted = effective,
      .host_calls = manifest.host_calls.value_or(std::vector<std::string>{}),
      .clock = state.clock,
      .canvas_width = size.width,
      .canvas_height = size.height,
      .memory_bytes = limits.memory_bytes,
      .assets = build.assets,
      .image_hosts = manifest.image_hosts.value_or(std::vector<std::string>{}),
      .image_fetcher = state.services,
      .kv = std::move(kv),
      .realtime = std::move(realtime),
  });
  // Shares the handle's stop flag with the host state before any guest code can run, so a stop
  // requested during boot is visible there too.
  host->stop_requested = state.stop_requested;
  auto created = create_guest(std::move(compiled), std::move(host), limits);
  if (!created) return std::unexpected(boot_fault(std::move(created.error()), nullptr));
  GuestVm vm = std::move(*created);
  vm.host->started_at = state.clock->monotonic_ms();
  // Numbers cross to the guest as 64-bit floats, so the integer sizes and the tag are widened
  // here.
  const double init_args[4] = {static_cast<double>(size.width), static_cast<double>(size.height),
                               static_cast<double>(state.display_scale), static_cast<double>(state.instance_tag)};
  if (auto init = call_guest(vm, VeskExport::OaInit, init_args); !init)
    return std::unexpected(boot_fault(std::move(init.error()), &vm));
  // Restoring needs both exports, one to make room for the bytes and one to read them; without
  // either, the guest starts fresh. This comes after OaInit, so the guest has set itself up before
  // it sees old state. A fault in OaRestore carries that export's index, which guest_stopped uses
  // to discard the saved state.
  if (state.latest_snapshot && !state.latest_snapshot->empty() && has_export(vm, VeskExport::OaRestore) &&
      has_export(vm, VeskExport::OaAlloc)) {
    auto placed = send_payload_to_guest(vm, *state.latest_snapshot);
    if (!placed) return std::unexpected(boot_fault(std::move(placed.error()), &vm));
    // No address means the payload was not placed. The guest then boots without its saved state,
    // and this does not count as a fault.
    if (placed->address) {
      const double args[2] = {static_cast<double>(*placed->address), static_cast<double>(state.latest_snapshot->size())};
      if (auto restored = call_guest(vm, VeskExport::OaRestore, args); !restored)
        return std::unexpected(boot_fault(std::move(restored.error()), &vm));
    }
  }
  // Comes last, so the guest receives its initial data on top of any restored state. The state
  // keeps the data, and each later boot delivers it again.
  if (state.initial_data && has_export(vm, VeskExport::OaEvent))
    if (auto given = deliver_guest_event(vm, 6, 0, true, *state.initial_data); !given)
      return std::unexpected(boot_fault(std::move(given.error()), &vm));
  return vm;
}

void emit_all(InstanceState& state, std::vector<VeskEvent> events) {
  for (auto& e : events) state.emit_event(std::move(e));
}

// Makes a booted guest the running one. Assigning state.guest destroys the previous guest, so this
// must come after every step of a swap that can still fail. The frame fields are reset so that the
// new guest draws a full first frame and inherits nothing from the old one's last picture.
void install_guest(InstanceState& state, GuestVm vm, std::shared_ptr<const PreparedVesk> build,
                   std::shared_ptr<const BoundExports> compiled) {
  // Reached only by a guest that has booted, so a build that fails in boot_guest never gets to
  // this send_subscriptions call.
  if (state.realtime_enabled) {
    vm.host->realtime_connected = true;
    send_subscriptions(*vm.host);
  }
  state.guest = std::move(vm);
  state.prepared = std::move(build);
  state.compiled = std::move(compiled);
  state.start_failure.reset();
  state.full_frame = true;
  state.idle_frames = 0;
  state.active = true;
  state.first_frame = true;
  state.last_frame.reset();
  state.last_snapshot = Clock::now();
  // The flush takes the state, not the guest, so it has to follow the assignment above. It comes
  // before the status change, so what the guest queued while booting is handled first.
  flush_outbox(state);
  // A hidden instance keeps the new guest but stays paused. A visible one without a run slot asks
  // for one, and only a visible and admitted one is reported as running.
  if (!state.visible) return set_status(state, RunStatus{RunStatus::Kind::Paused, {}});
  if (!state.admitted) return admit_instance(state);
  set_status(state, RunStatus{RunStatus::Kind::Running, {}});
}

// For failures that trying again would not cure, such as a refused or unloadable bundle: no
// restart is scheduled and the run slot is given back. start_failure makes the next start_guest
// load the module again instead of relying on a kept one.
void fail_permanently(InstanceState& state, std::string text) {
  state.guest.reset();
  state.start_failure = text;
  release_run_slot(state);
  set_status(state, RunStatus{RunStatus::Kind::Failed, std::move(text)});
}

}  // namespace

void start_guest(InstanceState& state) {
  state.restart_at.reset();
  if (auto refused = admit_vesk(*state.prepared)) return fail_permanently(state, *refused);
  // A compiled module is kept across crashes, so an ordinary restart skips the load. It is loaded
  // again after restart() has dropped it or after an earlier permanent failure.
  if (!state.compiled || state.start_failure) {
    auto bound = load_bundle_module(runtime_engine_flag(), *state.prepared);
    if (!bound) return fail_permanently(state, bound.error());
    state.compiled = std::move(*bound);
    state.start_failure.reset();
  }
  auto booted = boot_guest(state, *state.prepared, state.compiled);
  if (!booted) {
    // The notices go out before guest_stopped sets the Failed status, so the reader sees the
    // guest's last words ahead of the failure.
    emit_all(state, std::move(booted.error().notices));
    return guest_stopped(state, std::move(booted.error().fault));
  }
  install_guest(state, std::move(*booted), state.prepared, state.compiled);
}

// The common end of a guest that faulted: it destroys the guest, then either schedules a restart
// or gives up. Callers flush the outbox first, since what the host state still holds is lost here,
// and must not touch the guest afterwards.
void guest_stopped(InstanceState& state, CallFault fault) {
  // A fault while stopping is the stop itself: nothing to report.
  if (state.stop_requested->load()) {
    state.guest.reset();
    state.restart_at.reset();
    return;
  }
  detail::log_info(LogTarget::Instance, "vesk {} stopped: {}", state.name, detail::escape_for_log(fault.message));
  state.guest.reset();
  // A saved state that crashes the guest is not handed to it again.
  if (fault.export_index == VeskExport::OaRestore) state.latest_snapshot.reset();
  const Clock::time_point now = Clock::now();
  state.stop_history.push_back(now);
  while (!state.stop_history.empty() && now - state.stop_history.front() > stop_window) state.stop_history.pop_front();
  if (state.stop_history.size() > stops_before_giving_up) {
    state.gave_up = true;
    state.restart_at.reset();
    release_run_slot(state);
  } else {
    // The run slot is kept during the delay, because work() starts the guest again only while the
    // instance is visible and admitted.
    state.restart_at = now + restart_delay;
  }
  set_status(state, RunStatus{RunStatus::Kind::Failed, std::move(fault.message)});
}

namespace {

// ------------------------------------------------------- events and input

// An answer to one of the guest's requests, when the request is still open.
void deliver_event(InstanceState& state, uint8_t source, int kind, uint32_t id, bool ok, std::vector<uint8_t> payload) {
  // Closing the request first means an answer is delivered at most once. Each guest has its own
  // host state, so requests opened by a guest that has since been replaced are not looked up here.
  if (!state.guest || !close_request(*state.guest->host, id, source)) return;
  state.active = true;
  state.idle_frames = 0;
  // Starts out as success, so a guest without OaEvent has its request closed and is not treated as
  // stopped.
  std::expected<void, CallFault> called;
  if (has_export(*state.guest, VeskExport::OaEvent)) called = deliver_guest_event(*state.guest, kind, id, ok, payload);
  flush_outbox(state);
  if (!called) guest_stopped(state, std::move(called.error()));
}

// Input is discarded, not queued, when there is no guest, it is hidden or not admitted, or its
// effective capabilities lack the one this input needs. A click during a restart delay is
// therefore lost.
void deliver_input(InstanceState& state, VeskCapability needs, VeskExport export_index, std::span<const double> args) {
  if (!state.guest || !state.admitted || !state.visible || !state.guest->host->granted.contains(needs)) return;
  state.active = true;
  state.idle_frames = 0;
  auto called = call_guest(*state.guest, export_index, args);
  flush_outbox(state);
  if (!called) guest_stopped(state, std::move(called.error()));
}

// ---------------------------------------------------------------- hot swap

void apply_swap(InstanceState& state, std::shared_ptr<const PreparedVesk> build) {
  // Set before any check, so a refused build also counts towards the spacing. Clearing
  // pending_swap discards an older waiting build, which the one being applied now replaces.
  state.last_swap = Clock::now();
  state.pending_swap.reset();
  const std::string current_slug = state.prepared->manifest.slug;
  // Each failure path leaves through this. The running guest, its build and its compiled module
  // have not been replaced at that point, so the old build simply carries on.
  auto fail = [&](std::string text) {
    detail::log_info(LogTarget::Instance, "vesk {}: the new build didn't load: {}", state.name, detail::escape_for_log(text));
    state.emit_event(event::Swapped{std::move(text)});
  };
  if (build->manifest.slug != current_slug)
    return fail(fmt::format("the new build is a different vesk ({}, not {})", build->manifest.slug, current_slug));
  if (auto refused = admit_vesk(*build)) return fail(*refused);
  auto compiled = load_bundle_module(runtime_engine_flag(), *build);
  if (!compiled) return fail(compiled.error());
  if (!state.guest && !state.admitted) {
    // Nothing runs: the new build waits for the next admission.
    state.prepared = std::move(build);
    state.compiled = std::move(*compiled);
    state.start_failure.reset();
    state.stop_history.clear();
    state.gave_up = false;
    state.restart_at.reset();
    if (state.visible) admit_instance(state);
    state.emit_event(event::Swapped{});
    return;
  }
  // Saved before the new guest boots, because boot_guest hands latest_snapshot to it; this is how
  // state passes from the old build to the new one.
  if (state.guest) save_snapshot(state);
  // Both guests exist at once from here until install_guest, so a swap needs memory for two for a
  // moment.
  auto booted = boot_guest(state, *build, *compiled);
  if (!booted) {
    emit_all(state, std::move(booted.error().notices));
    return fail(std::move(booted.error().fault.message));
  }
  // The old build's crashes are not held against the new one, which starts with an empty stop
  // history. A restart already scheduled is cancelled, or it would start the guest a second time.
  state.stop_history.clear();
  state.gave_up = false;
  state.restart_at.reset();
  install_guest(state, std::move(*booted), std::move(build), std::move(*compiled));
  state.emit_event(event::Swapped{});
}

// ------------------------------------------------------------------- loop

enum class Pass : uint8_t { Continue, End };

// Hiding keeps the guest in memory and gives back its run slot; showing asks for a slot again. The
// snapshot is taken while the instance still counts as visible and admitted. A Failed status
// without a guest is kept when hiding, so the reason is not covered by Paused.
void set_visible(InstanceState& state, bool visible) {
  if (visible == state.visible) return;
  if (visible) {
    state.active = true;
    state.first_frame = true;
    state.visible = true;
    state.idle_frames = 0;
    return admit_instance(state);
  }
  if (state.guest && state.admitted) save_snapshot(state);
  state.visible = false;
  release_run_slot(state);
  const auto kind = state.status.kind;
  if (state.guest || kind == RunStatus::Kind::Starting || kind == RunStatus::Kind::Waiting)
    set_status(state, RunStatus{RunStatus::Kind::Paused, {}});
}

// Forgets the crash history, the permanent failure and the compiled module, so the bundle is
// loaded anew. latest_snapshot is kept, so the new guest still gets its saved state back. A hidden
// instance only becomes Paused and starts when it is shown.
void restart(InstanceState& state) {
  state.stop_history.clear();
  state.gave_up = false;
  state.restart_at.reset();
  state.start_failure.reset();
  state.compiled.reset();
  state.guest.reset();
  if (!state.visible) return set_status(state, RunStatus{RunStatus::Kind::Paused, {}});
  if (!state.admitted) return admit_instance(state);
  start_guest(state);
}

Pass handle_command(InstanceState& state, VeskCommand command) {
  return std::visit(
      [&](auto& c) -> Pass {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, command::SetVisible>) {
          set_visible(state, c.visible);
        } else if constexpr (std::is_same_v<T, command::SetFocused>) {
          state.focused = c.focused;
        } else if constexpr (std::is_same_v<T, command::Pointer>) {
          const double args[4] = {static_cast<double>(c.kind), static_cast<double>(c.x), static_cast<double>(c.y),
                                  static_cast<double>(c.buttons)};
          deliver_input(state, VeskCapability::InputPointer, VeskExport::OaPointer, args);
        } else if constexpr (std::is_same_v<T, command::Key>) {
          const double args[2] = {static_cast<double>(c.code), static_cast<double>(c.modifiers)};
          deliver_input(state, VeskCapability::InputKeyboard, VeskExport::OaKey, args);
        } else if constexpr (std::is_same_v<T, command::Wheel>) {
          const double args[2] = {static_cast<double>(c.dx), static_cast<double>(c.dy)};
          deliver_input(state, VeskCapability::InputPointer, VeskExport::OaWheel, args);
        } else if constexpr (std::is_same_v<T, command::PromptAnswer>) {
          const bool present = c.answer.has_value();
          // An absent answer reaches the guest as a failed event with no bytes, which differs from
          // an empty answer: that one is a success of zero length.
          deliver_event(state, request_text_prompt, 9, c.id, present, present ? std::move(*c.answer) : std::vector<uint8_t>{});
        } else if constexpr (std::is_same_v<T, command::HostCallAnswer>) {
          deliver_event(state, request_host_call, 1, c.id, c.ok, std::move(c.payload));
        } else if constexpr (std::is_same_v<T, command::AiAnswer>) {
          deliver_event(state, request_ai, 2, c.id, c.ok, std::move(c.payload));
        } else if constexpr (std::is_same_v<T, command::Swap>) {
          if (!c.build) return Pass::Continue;
          // Swaps stay a second apart; only the newest build waits.
          if (state.last_swap && Clock::now() - *state.last_swap < swap_spacing)
            state.pending_swap = std::move(c.build);
          else
            apply_swap(state, std::move(c.build));
        } else if constexpr (std::is_same_v<T, command::Restart>) {
          restart(state);
        } else if constexpr (std::is_same_v<T, command::Snapshot>) {
          if (state.guest && state.admitted && state.visible) save_snapshot(state);
        } else if constexpr (std::is_same_v<T, command::Stop>) {
          return Pass::End;
        }
        return Pass::Continue;
      },
      command);
}

// Messages on topics the guest has not subscribed to are ignored and do not wake it. The number
// the guest receives is the one stored for its subscription to that topic.
void deliver_realtime(InstanceState& state, const detail::RealtimeMessage& message) {
  if (!state.guest) return;
  const HostState& host = *state.guest->host;
  auto subscribed = host.subscriptions.find(*message.topic);
  if (subscribed == host.subscriptions.end()) return;
  state.active = true;
  state.idle_frames = 0;
  if (!has_export(*state.guest, VeskExport::OaEvent)) return;
  const std::string& payload = *message.payload;
  auto called = deliver_guest_event(*state.guest, 3, subscribed->second, true,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  flush_outbox(state);
  if (!called) guest_stopped(state, std::move(called.error()));
}

// Takes messages one at a time and passes them through a token bucket. Each message costs one
// token, and a message that finds none is dropped but still counts towards the batch.
void realtime_batch(InstanceState& state) {
  HandleChannels& ch = *state.channels;
  const Clock::time_point now = Clock::now();
  for (size_t taken = 0; taken < realtime_batch_size && !state.stop_requested->load(); ++taken) {
    detail::RealtimeMessage message;
    {
      // Held just for the pop. The guest call that follows may emit events, and send_event takes
      // this same lock.
      std::lock_guard lock(ch.mutex);
      if (ch.realtime.empty()) break;
      message = std::move(ch.realtime.front());
      ch.realtime.pop_front();
    }
    ch.queued_bytes.fetch_sub((message.topic ? message.topic->size() : 0) + (message.payload ? message.payload->size() : 0));
    // The bucket refills at realtime_capacity tokens a second and holds no more than that. With a
    // capacity of 100, 50 ms adds 5 tokens, and a second or more fills it. Since `now` is fixed
    // for the batch, only its first message earns a refill.
    const double elapsed = std::max(std::chrono::duration<double>(now - state.realtime_last_refill).count(), 0.0);
    state.realtime_tokens = std::min(state.realtime_capacity, state.realtime_tokens + elapsed * state.realtime_capacity);
    state.realtime_last_refill = now;
    if (state.realtime_tokens < 1) {
      ++state.realtime_dropped;
      continue;
    }
    state.realtime_tokens -= 1;
    if (message.topic && message.payload) deliver_realtime(state, message);
  }
  // Adds the messages refused at the door to those dropped here, so one notice covers both.
  // Reports are at least a second apart, and drops in between stay in the count for the next one.
  state.realtime_dropped += ch.link_dropped.exchange(0);
  if (state.realtime_dropped > 0 && (!state.last_drop_report || now - *state.last_drop_report >= std::chrono::seconds(1))) {
    const uint64_t count = std::exchange(state.realtime_dropped, 0);
    state.emit_event(event::Notice{fmt::format("{}: {} realtime message{} arrived faster than the vesk could take them and {} dropped",
                                               runtime_host_text(), count, count == 1 ? "" : "s", count == 1 ? "was" : "were")});
    state.last_drop_report = now;
  }
}

// However many events a pass emitted, the host is called once, without the channel lock held, so
// the callback may drain the handle. It runs on the instance's thread and outside guarded(), so an
// exception from it ends the instance.
void repaint_if_needed(InstanceState& state) {
  if (!state.repaint_needed) return;
  state.repaint_needed = false;
  if (state.repaint) state.repaint();
}

// Everything a pass does after its wait, from the commands to the frame.
Pass work(InstanceState& state) {
  HandleChannels& ch = *state.channels;
  if (state.stop_requested->load()) return Pass::End;
  // Commands are taken one by one and the lock is dropped while each is served. The release of the
  // handle is looked at only once the queue is empty, but a stop request ends the pass after the
  // current command.
  while (true) {
    std::optional<VeskCommand> command;
    {
      std::lock_guard lock(ch.mutex);
      if (!ch.commands.empty()) {
        command.emplace(std::move(ch.commands.front()));
        ch.commands.pop_front();
      } else if (ch.handle_released) {
        return Pass::End;  // every host sender is gone
      }
    }
    if (!command) break;
    if (handle_command(state, std::move(*command)) == Pass::End || state.stop_requested->load()) return Pass::End;
  }
  bool woken = false;
  std::deque<detail::StorageRefusal> refusals;
  {
    std::lock_guard lock(ch.mutex);
    // Cleared before it is acted on, so a wake that arrives during this pass sets it again and
    // causes another pass.
    woken = std::exchange(ch.wake_pending, false);
    refusals.swap(ch.refusals);
  }
  if (woken && state.visible && !state.admitted) admit_instance(state);
  // Refusals that arrive while no guest exists are dropped, since there is no host state to note
  // them in.
  if (!refusals.empty() && state.guest) {
    for (auto& refusal : refusals) note_storage_refusal(*state.guest->host, refusal.reason);
    flush_outbox(state);
  }
  realtime_batch(state);
  if (state.stop_requested->load()) return Pass::End;

  const Clock::time_point now = Clock::now();
  if (state.restart_at && *state.restart_at <= now && !state.gave_up) {
    if (state.visible && state.admitted)
      start_guest(state);
    else
      state.restart_at.reset();
  }
  if (state.pending_swap && (!state.last_swap || now - *state.last_swap >= swap_spacing))
    apply_swap(state, std::exchange(state.pending_swap, nullptr));
  if (state.guest) {
    // Image results are delivered only if the queued events went through, because a guest that has
    // faulted must not be called again. The flush precedes guest_stopped, which destroys the
    // outbox along with the guest.
    auto delivered = deliver_queued_events(*state.guest);
    if (delivered) delivered = deliver_image_results(*state.guest);
    flush_outbox(state);
    if (!delivered) guest_stopped(state, std::move(delivered.error()));
  }
  snapshot_step(state, now);
  frame_step(state, now);
  return Pass::Continue;
}

// The host's own code failed while serving the guest: this instance gives
// up on its guest and goes on serving commands; nobody else is touched.
void contain_host_fault(InstanceState& state) {
  detail::log_error(LogTarget::Instance, "vesk {}: the host panicked running it", state.name);
  state.guest.reset();
  state.gave_up = true;
  state.restart_at.reset();
  release_run_slot(state);
  set_status(state, RunStatus{RunStatus::Kind::Failed, host_fault_text()});
}

// Runs f and turns an exception into an empty result, after contain_host_fault has put the
// instance into a failed state. An exception thrown by the containment itself is not caught here
// and reaches run_instance.
template <typename F>
auto guarded(InstanceState& state, F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (...) {
    contain_host_fault(state);
    return std::nullopt;
  }
}

void wait_for_work(InstanceState& state) {
  HandleChannels& ch = *state.channels;
  // Worked out before locking, as the instance state belongs to this thread alone. Without a
  // deadline the thread sleeps until something arrives.
  const auto deadline = next_wake(state, Clock::now());
  auto arrived = [&] {
    return !ch.commands.empty() || ch.wake_pending || !ch.realtime.empty() || !ch.refusals.empty() || ch.handle_released;
  };
  // The condition is tested under the lock that senders hold while they push, so a command sent
  // just before the wait begins is not missed.
  std::unique_lock lock(ch.mutex);
  if (deadline)
    ch.changed.wait_until(lock, *deadline, arrived);
  else
    ch.changed.wait(lock, arrived);
}

void instance_loop(InstanceState& state) {
  state.emit_event(event::Status{state.status});  // Starting
  if (!state.stop_requested->load()) guarded(state, [&] {
      admit_instance(state);
      return true;
    });
  repaint_if_needed(state);
  while (true) {
    wait_for_work(state);
    auto pass = guarded(state, [&] { return work(state); });
    repaint_if_needed(state);
    // A contained fault leaves pass empty, which does not equal End, so the loop goes on and can
    // still serve a Restart or a Swap.
    if (pass == Pass::End || state.stop_requested->load()) return;
  }
}

// The slug's characters that may stand in a thread name, at most `most`.
std::string name_characters(std::string_view slug, size_t most) {
  // Other characters are skipped, not replaced, and do not use up the limit: "my_chess.board" with
  // a limit of 10 gives "mychessboa".
  std::string out;
  for (char c : slug) {
    if (out.size() == most) break;
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
  }
  return out;
}

// Order matters: the guest, the run slot and the thread's crypto state are released before
// thread_running turns false, because exited() and wait_exit() report the end from that moment.
// The feeds are cleared under the same lock, and senders that find the flag false add nothing
// more.
void end_instance(InstanceState& state) {
  state.guest.reset();
  release_run_slot(state);
  // Nothing of this thread uses OpenSSL after this; whoever waits for the
  // end may exit the process as soon as it is reported.
  detail::release_thread_crypto();
  HandleChannels& ch = *state.channels;
  std::lock_guard lock(ch.mutex);
  ch.thread_running = false;
  ch.realtime.clear();
  ch.refusals.clear();
  ch.changed.notify_all();
}

// The outermost guard: a failure escaping the loop itself ends this
// instance with the same sentence, sent directly, and nothing else.
void run_instance(InstanceState& state) {
  try {
    instance_loop(state);
  } catch (...) {
    try {
      state.guest.reset();
      // Goes straight to the channel and not through emit_event, so it does not depend on the drop
      // accounting. A second failure here is swallowed so that end_instance still runs.
      send_event(*state.channels, event::Status{RunStatus{RunStatus::Kind::Failed, host_fault_text()}});
    } catch (...) {
    }
  }
  end_instance(state);
}

void* thread_main(void* arg) {
  // Takes over the state that start_instance released; it is freed when this function returns.
  std::unique_ptr<InstanceState> state(static_cast<InstanceState*>(arg));
  // The system keeps 15 bytes of a name: "vesk-" and ten slug characters.
  // A name that cannot be set leaves the thread unnamed and running.
  std::string os_name = "vesk-" + name_characters(state->prepared->manifest.slug, 10);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
  run_instance(*state);
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ handle

VeskHandle::VeskHandle(std::shared_ptr<detail::HandleChannels> channels)
    : frames_in_flight(std::make_shared<std::atomic<uint64_t>>(0)),
      notices_in_flight(std::make_shared<std::atomic<uint64_t>>(0)),
      stop_requested(std::make_shared<std::atomic<bool>>(false)),
      channels_(std::move(channels)) {}

// Asks the thread to stop and returns without waiting. The flag is raised before the lock is
// taken, so a guest in the middle of a call can notice it without the command queue being read.
// The channels outlive the handle, because the instance holds its own reference.
VeskHandle::~VeskHandle() {
  if (!channels_) return;
  stop_requested->store(true);
  std::lock_guard lock(channels_->mutex);
  channels_->commands.emplace_back(command::Stop{});
  channels_->handle_released = true;
  channels_->events.clear();
  channels_->changed.notify_all();
}

void VeskHandle::send(VeskCommand command) {
  // A Stop also raises the shared flag, so it takes effect ahead of commands already queued.
  // Commands sent after the thread has ended are dropped.
  if (std::holds_alternative<command::Stop>(command)) stop_requested->store(true);
  std::lock_guard lock(channels_->mutex);
  if (!channels_->thread_running) return;
  channels_->commands.push_back(std::move(command));
  channels_->changed.notify_all();
}

std::vector<VeskEvent> VeskHandle::drain() {
  std::vector<VeskEvent> out;
  {
    // The events are moved out under the lock and counted after it is released, so the instance
    // can go on sending meanwhile.
    std::lock_guard lock(channels_->mutex);
    out.assign(std::make_move_iterator(channels_->events.begin()), std::make_move_iterator(channels_->events.end()));
    channels_->events.clear();
  }
  uint64_t notices = 0, frames = 0;
  for (const auto& e : out) {
    notices += counted(e);
    frames += std::holds_alternative<event::Frame>(e);
  }
  // Subtracts without going below 0 and returns the value from before. If another thread changes
  // the counter in between, the exchange fails, reloads `before` and tries again. With 3 frames
  // waiting and 3 taken it returns 3, which triggers the wake below.
  auto saturating_sub = [](std::atomic<uint64_t>& counter, uint64_t n) {
    uint64_t before = counter.load();
    while (!counter.compare_exchange_weak(before, before >= n ? before - n : 0)) {
    }
    return before;
  };
  if (notices) saturating_sub(*notices_in_flight, notices);
  // The instance stops drawing while more than 2 frames wait here; taking
  // them lets it look again.
  if (frames && saturating_sub(*frames_in_flight, frames) >= 3) channels_->wake();
  return out;
}

bool VeskHandle::exited() const {
  std::lock_guard lock(channels_->mutex);
  return !channels_->thread_running;
}

// True if the thread has ended, at once when it ended earlier, and false on timeout.
// end_instance's notification wakes it.
bool VeskHandle::wait_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channels_->mutex);
  return channels_->changed.wait_for(lock, timeout, [&] { return !channels_->thread_running; });
}

// Builds the state, hands it to a new detached thread and returns the handle at once. Failures are
// only logged: the caller gets a handle either way.
VeskHandle start_instance(StartRequest request) {
  auto channels = std::make_shared<HandleChannels>();
  VeskHandle handle(channels);
  const std::string slug = request.prepared ? request.prepared->manifest.slug : std::string();
  if (!request.prepared) {
    detail::log_error(LogTarget::Instance, "vesk: couldn't start a thread for {}: {}", slug, "nothing to run");
    return handle;
  }
  auto state = std::make_unique<InstanceState>();
  state->channels = channels;
  state->feeds = InboundFeeds(channels);
  state->prepared = std::move(request.prepared);
  state->granted = request.granted;
  state->services = std::move(request.services);
  state->repaint = std::move(request.repaint);
  state->clock = std::make_shared<const VeskClock>();
  state->initial_data = std::move(request.initial_data);
  state->latest_snapshot = std::move(request.saved_snapshot);
  state->display_scale = request.display_scale;
  state->instance_tag = request.instance_tag;
  // The handle and the thread share these three, so drain can lower the counts and the handle can
  // request a stop without a command being read.
  state->frames_in_flight = handle.frames_in_flight;
  state->notices_in_flight = handle.notices_in_flight;
  state->stop_requested = handle.stop_requested;
  state->name = "vesk-" + name_characters(slug, 48);
  // Realtime needs both a room to join and the user's grant.
  state->realtime_enabled = !request.room.empty() && request.granted.contains(VeskCapability::Realtime);
  state->last_snapshot = Clock::now();
  state->realtime_last_refill = state->last_snapshot;
  // Set before the thread exists. If it were set afterwards, a thread that ended quickly could
  // have its false overwritten, and wait_exit would never see the end.
  channels->thread_running = true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  // Nobody joins the thread; its end is known from thread_running alone.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  // From here the new thread owns the state. If creation fails, thread_main never runs, so the
  // state is deleted below and thread_running goes back to false, which makes the handle report an
  // ended instance.
  InstanceState* raw = state.release();
  int failed = pthread_create(&id, &attr, thread_main, raw);
  pthread_attr_destroy(&attr);
  if (failed != 0) {
    delete raw;
    channels->thread_running = false;
    detail::log_error(LogTarget::Instance, "vesk: couldn't start a thread for {}: {}", detail::escape_for_log(slug),
                      std::strerror(failed));
  }
  return handle;
}

}  // namespace vesk
