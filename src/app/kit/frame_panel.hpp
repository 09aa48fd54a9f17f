// The fixed panels the frame lays out (tab strip, deck, command bar): square,
// borderless toolkit windows that never move, save no state and never come
// to the front over the dialogs.
#pragma once

#include "base/color.hpp"

#include <imgui.h>

namespace tolvane::app {

// Begins the panel `id` at `pos` with `size`, `padding` inside and filled
// with `background`; the caller draws into it and ends it with ImGui::End().
// `extra` adds window flags (e.g. no scrolling by the wheel).
void begin_frame_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, Color background,
                       ImGuiWindowFlags extra = 0);

}  // namespace tolvane::app
