// Start-up theme choice and the completion of the window options.
#include "app/window/window_options.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"

#include <cmath>

namespace tolvane::app {
namespace {

// Picks the start-up theme name from the first source that has one, and overlays saved state on
// the window options before the window opens. Failures in either job do not reach the caller:
// theme lookup falls through to the next source, and an undecodable icon is only logged.
const log::Target logger{"tolvane"};

// A missing path, an unreadable table and a theme key that is not a string all give none, so the
// caller moves on to the default.
std::optional<std::string> configured_theme_name() {
  auto path = config_file_path();
  if (!path) return std::nullopt;
  auto table = config_table_peek(*path);
  if (!table) return std::nullopt;
  if (auto name = (*table)["theme"].value<std::string>()) return *name;
  return std::nullopt;
}

}  // namespace

std::string startup_theme_name(const std::optional<std::string>& theme_flag) {
  // Presence decides, not content: an empty flag value is returned as it is.
  if (theme_flag) return *theme_flag;
  if (auto name = prefixed_env_var("THEME")) return *name;
  if (auto name = configured_theme_name()) return *name;
  return std::string(default_theme_name);
}

std::string restore_message(const WindowGeometry& geometry) {
  std::string position = "None";
  // A position of 10 and 20.5 prints as Some([10.0 20.5]).
  if (geometry.pos) position = fmt::format("Some([{:.1f} {:.1f}])", (*geometry.pos)[0], (*geometry.pos)[1]);
  return fmt::format("window :: restoring {}x{} at {}{}{}", std::lround(geometry.size[0]),
                     std::lround(geometry.size[1]), position,
                     geometry.maximized ? ", maximized" : "",
                     geometry.fullscreen ? ", fullscreen" : "");
}

void complete_window_options(WindowOptions& options, const std::optional<WindowGeometry>& saved,
                             std::optional<std::string_view> snapshot_value,
                             std::span<const std::uint8_t> icon_png) {
  if (saved) {
    options.inner_size = saved->size;
    // A missing position or a false flag leaves the option as it was, so unset stays distinct from
    // false.
    if (saved->pos) options.position = saved->pos;
    if (saved->maximized) options.maximized = true;
    if (saved->fullscreen) options.fullscreen = true;
    if (logger.enabled(log::Level::Info)) logger.info("{}", restore_message(*saved));
  }
  if (snapshot_value && !snapshot_value->empty()) options.active = false;
  auto icon = decode_icon(icon_png);
  if (icon) {
    options.icon = std::make_shared<const IconImage>(std::move(*icon));
  } else {
    logger.warn("window icon: could not decode assets/icon-256.png: {}", icon.error());
  }
}

}  // namespace tolvane::app
