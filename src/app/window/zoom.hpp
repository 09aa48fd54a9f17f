// The interface scale that follows the terminal text size: one process-wide
// number that the frame sets first thing every frame and panels read when
// they size text, with the text sizes derived from it.
#pragma once

namespace tolvane::app {

// The scale for a terminal text size in points: size ÷ 16, limited to
// 0.5 … 3.0; 1.0 when the size is not finite or the result is not a
// positive normal number.
float zoom_for_font_size(float font_size);

// The current scale; 1.0 until first set. UI thread only.
float ui_zoom();

// Sets the scale; a value that is not a positive normal number is stored as
// 1.0. UI thread only.
void set_ui_zoom(float zoom);

// The five text sizes of the interface at a scale, in points, each the base
// size × scale rounded to a whole point (halves away from zero).
struct TextSizes {
  float small = 10.0f;
  float body = 12.0f;
  float monospace = 12.0f;
  float button = 12.0f;
  float heading = 18.0f;

  friend bool operator==(const TextSizes&, const TextSizes&) = default;
};

TextSizes text_sizes_for(float zoom);

}  // namespace tolvane::app
