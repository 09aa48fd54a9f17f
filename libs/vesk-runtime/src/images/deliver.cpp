// The seven image imports over the instance's ImageClient, and the drain
// that hands finished loads to the guest through `oa_event`.
#include "images/deliver.hpp"

#include "images/client.hpp"
#include "imports.hpp"

namespace vesk {

std::expected<void, CallFault> deliver_image_results(GuestVm& vm) {
  HostState& host = *vm.host;
  if (!host.images) return {};
  std::vector<ImageEvent> events = host.images->collect_image_results();
  // The batch is already collected by now, so a guest without the export still has its loads
  // counted down below and only misses the calls.
  const bool has_event_export = has_export(vm, VeskExport::OaEvent);
  for (ImageEvent& event : events) {
    // Pays back the increment made in image_load_body; the test stops the count from going below
    // zero.
    if (host.pending_image_loads > 0) --host.pending_image_loads;
    if (!has_event_export) continue;
    // A view into the payload held by `events`, which outlives the call into the guest.
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(event.payload.data()), event.payload.size());
    auto delivered = deliver_guest_event(vm, IMAGE_EVENT_KIND, static_cast<double>(event.id), event.ok, bytes);
    if (!delivered) return delivered;
  }
  return {};
}

std::expected<double, std::string> image_load_body(HostState& host, std::span<const double> args) {
  auto reference = read_guest_text(host.memory, args[0], args[1], 65536);
  if (!reference) {
    note_bad_bytes(host, "image_load");
    return -1.0;
  }
  if (!host.images) return -1.0;
  const int64_t handle = host.images->request_image(*reference);
  // A negative handle goes back to the guest uncounted. A load that is counted here is paid back
  // once, on delivery or when freed while still pending: two loads with one freed early leave a
  // count of 1.
  if (handle >= 0) ++host.pending_image_loads;
  return static_cast<double>(handle);
}

std::expected<double, std::string> image_ready_body(HostState& host, std::span<const double> args) {
  if (!host.images) return -1.0;
  return static_cast<double>(host.images->image_ready(to_uint32(args[0])));
}

std::expected<double, std::string> image_width_body(HostState& host, std::span<const double> args) {
  // Without a client or a loaded picture the pointer is null and the guest reads 0.
  const DecodedImage* image = host.images ? host.images->loaded(to_uint32(args[0])) : nullptr;
  return image ? static_cast<double>(image->width) : 0.0;
}

std::expected<double, std::string> image_height_body(HostState& host, std::span<const double> args) {
  const DecodedImage* image = host.images ? host.images->loaded(to_uint32(args[0])) : nullptr;
  return image ? static_cast<double>(image->height) : 0.0;
}

std::expected<double, std::string> image_free_body(HostState& host, std::span<const double> args) {
  if (!host.images) return 0.0;
  const uint32_t id = to_uint32(args[0]);
  // No event will come for a pending picture that is freed.
  if (host.images->is_pending(id) && host.pending_image_loads > 0) --host.pending_image_loads;
  // Must follow the is_pending test, which needs the picture's state from before it is freed.
  host.images->free_image(id);
  return 0.0;
}

}  // namespace vesk
