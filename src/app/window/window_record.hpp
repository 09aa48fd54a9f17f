// The window geometry kept for the session file: updated every frame from
// what the window system reports, keeping the last normal size and place
// while the window is maximized, fullscreen or minimized.
#pragma once

#include "app/frame.hpp"
#include "state/session.hpp"

#include <array>
#include <optional>

namespace tolvane::app {

struct WindowRecord {
  enum class Known { SizeOnly, Position, Nothing };
  Known known = Known::Nothing;
  bool size_known = false;
  std::array<float, 2> position{};
  std::array<float, 2> size{};
  float pixels_per_point = 1.0f;
  bool maximized = false;
  bool fullscreen = false;

  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

// The record as the restored geometry sets it at start.
WindowRecord window_record_from(const std::optional<WindowGeometry>& restored);

// This frame's update of the record.
void record_window(WindowRecord& record, const ViewportInfo& viewport);

// The geometry the session saver writes, sanitized; none while nothing
// usable is known.
std::optional<WindowGeometry> window_geometry_of(const WindowRecord& record);

}  // namespace tolvane::app
