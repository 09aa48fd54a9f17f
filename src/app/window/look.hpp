// The GUI toolkit's own look built from the current theme: widget colours,
// roundings and borders, and the fonts (JetBrains Mono with a fallback face
// for symbols) at the five text sizes. Colours stay premultiplied inside the
// program and are turned into the toolkit's straight alpha here.
#pragma once

#include "app/window/zoom.hpp"
#include "base/color.hpp"

struct ImFont;
struct ImFontAtlas;
struct ImVec4;

namespace tolvane::app {

// The toolkit's colour for a premultiplied colour (straight alpha, 0..1).
ImVec4 toolkit_color(Color color);

// Rebuilds the current toolkit context's style from the current theme.
// The first call also installs the fonts (once per process).
void apply_theme_visuals();

enum class TextStyle { Small, Body, Monospace, Button, Heading };
enum class Face { Regular, Medium, Bold, Italic };

// Asks for the fonts at these text sizes. The atlas is built again only
// when the sizes change, by `refresh_fonts` before the next widget frame.
void want_text_sizes(const TextSizes& sizes);

// Starts building the fonts at these sizes on a worker thread, so that
// opening the window and its GL context overlaps the glyph rasterising.
// Call at most once, before the toolkit context exists.
void prepare_fonts(const TextSizes& sizes);

// Waits for the fonts `prepare_fonts` started and returns their atlas, for
// the toolkit context to be created with (it stays the fonts' atlas for the
// rest of the process); null when none was started.
ImFontAtlas* prepared_font_atlas();

// Builds the atlas again when the wanted sizes differ from the built ones;
// returns true when it did (the renderer must then upload it anew).
// Call between frames only.
bool refresh_fonts();

// The font of a text style, or of a face at body size; the toolkit's
// default font until the fonts are installed.
ImFont* font_for(TextStyle style);
ImFont* face_font(Face face);

// The sizes the atlas was last built at.
TextSizes built_text_sizes();

}  // namespace tolvane::app
