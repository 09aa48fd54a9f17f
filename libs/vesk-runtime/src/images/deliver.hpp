// Finished picture loads handed to the guest as image events (kind 8),
// and the bodies of the seven image imports.
#pragma once

#include <expected>
#include <span>

#include "vm.hpp"

namespace vesk {

inline constexpr int32_t IMAGE_EVENT_KIND = 8;

// Collects every finished load and calls `oa_event` for each; the first
// fault ends the delivery, and the rest of that batch is dropped.
[[nodiscard]] std::expected<void, CallFault> deliver_image_results(GuestVm& vm);

// The image rows of the import table (capability tests come first, in
// the bridge; image_draw and image_draw_sub test CANVAS themselves).
std::expected<double, std::string> image_load_body(HostState& host, std::span<const double> args);
std::expected<double, std::string> image_ready_body(HostState& host, std::span<const double> args);
std::expected<double, std::string> image_width_body(HostState& host, std::span<const double> args);
std::expected<double, std::string> image_height_body(HostState& host, std::span<const double> args);
std::expected<double, std::string> image_draw_body(HostState& host, std::span<const double> args);
std::expected<double, std::string> image_draw_sub_body(HostState& host, std::span<const double> args);
std::expected<double, std::string> image_free_body(HostState& host, std::span<const double> args);

}  // namespace vesk
