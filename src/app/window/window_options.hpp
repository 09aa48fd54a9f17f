// What the window opens with: title, size, place, state, focus and icon,
// built from fixed defaults and completed from the saved geometry, the
// snapshot variable and the built-in icon before the window exists.
#pragma once

#include "app/window/icon.hpp"
#include "state/session.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

struct WindowOptions {
  std::string title = "tolvane";
  std::array<float, 2> inner_size{1100.0f, 720.0f};  // points
  std::array<float, 2> min_inner_size{400.0f, 240.0f};
  std::optional<std::array<float, 2>> position;  // outer top-left, points
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<bool> active;  // take the focus on opening; unset: yes
  std::shared_ptr<const IconImage> icon;
};

// The start-up theme's name: the --theme value, else TOLVANE_THEME (then
// REZIZAZE_THEME; empty counts), else the top-level text key `theme` of
// config.toml, else the default theme. Silent on every failure.
std::string startup_theme_name(const std::optional<std::string>& theme_flag);

// The restore line's text for a geometry: "window :: restoring {}x{} at
// {}{}{}" with the size rounded, the position or "None", and the
// ", maximized" and ", fullscreen" endings.
std::string restore_message(const WindowGeometry& geometry);

// Applies the saved geometry (logging the restore line), the snapshot
// variable's value (non-empty: open without taking the focus) and the icon
// (a warning and no icon when it does not decode).
void complete_window_options(WindowOptions& options, const std::optional<WindowGeometry>& saved,
                             std::optional<std::string_view> snapshot_value,
                             std::span<const std::uint8_t> icon_png);

}  // namespace tolvane::app
