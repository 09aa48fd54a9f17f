// The tray of minimized tiles along the bottom of the deck: one chip per
// tile, a click brings it back, a right click offers to bring it back or
// close it.
#pragma once

#include "app/app.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <functional>

namespace tolvane::app {

// Points the tray strip takes from the bottom of the deck, with its gap.
inline constexpr float tray_reserve = 30.5f;

struct TrayRequest {
  enum class Kind { Restore, Close };
  Kind kind = Kind::Restore;
  std::uint64_t tab = 0;
};

// The chip text "▴ {label}" fitted to `room` points: whole, else cut with
// "…" to the longest start that fits, else empty.
std::string tray_chip_text(std::string_view label, float room, const std::function<float(std::string_view)>& measure);

// Draws the strip (nothing when the tray is empty) and returns the one
// request of this frame, the last one made.
std::optional<TrayRequest> draw_tray(const App& app, Instant now);

// Carries the request out after the deck's other requests.
void apply_tray_request(App& app, const TrayRequest& request);

}  // namespace tolvane::app
