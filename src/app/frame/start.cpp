// Start-up theme, window options and the runner.
#include "app/frame/start.hpp"

#include "app/app.hpp"
#include "app/window/assets.hpp"
#include "app/window/look.hpp"
#include "app/window/runner.hpp"
#include "app/window/window_options.hpp"
#include "app/window/zoom.hpp"
#include "config/app_settings.hpp"
#include "config/theme.hpp"
#include "state/session_file.hpp"

#include <cstdio>
#include <cstdlib>

namespace tolvane::app {

int start_window(const std::optional<std::string>& theme_flag) {
  init_theme(startup_theme_name(theme_flag));
  // The toolkit's fonts are the slowest part of start-up that is ours: they
  // are rasterised while the window and its GL context are being made.
  AppSettings settings = load_app_settings();
  apply_app_env_overrides(settings);
  prepare_fonts(text_sizes_for(zoom_for_font_size(settings.font_size)));

  WindowOptions options;
  const char* snapshot = std::getenv("TOLVANE_SNAPSHOT");
  complete_window_options(options, load_saved_window(),
                          snapshot ? std::optional<std::string_view>(snapshot) : std::nullopt,
                          asset_bytes(Asset::IconPng));

  auto result = run_native("tolvane", options, app_creator);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace tolvane::app
