// The interface scale and the text sizes derived from it.
#include "app/window/zoom.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane::app {
namespace {

// Written and read on the UI thread only: the frame sets it before any panel
// draws, so it needs no lock.
float current_zoom = 1.0f;

bool positive_normal(float value) { return std::isnormal(value) && value > 0.0f; }

}  // namespace

float zoom_for_font_size(float font_size) {
  if (!std::isfinite(font_size)) return 1.0f;
  float zoom = std::clamp(font_size * 0.0625f, 0.5f, 3.0f);
  return positive_normal(zoom) ? zoom : 1.0f;
}

float ui_zoom() { return current_zoom; }

void set_ui_zoom(float zoom) { current_zoom = positive_normal(zoom) ? zoom : 1.0f; }

TextSizes text_sizes_for(float zoom) {
  auto size = [zoom](float base) { return std::round(base * zoom); };
  return TextSizes{size(10.0f), size(12.0f), size(12.0f), size(12.0f), size(18.0f)};
}

}  // namespace tolvane::app
