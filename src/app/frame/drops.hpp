// Files dropped on the window: the full-window hint while they hover, and
// each dropped path opened the way that suits it (a folder as a shell
// there, pictures and markdown in a viewer, anything else in the user's
// editor inside a new shell).
#pragma once

#include "app/app.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

// The editor a dropped file opens in: the `[app]` editor setting, else
// EDITOR, else VISUAL (each trimmed, used when not empty), else "joe".
std::string editor_command(std::string_view setting, std::optional<std::string_view> editor,
                           std::optional<std::string_view> visual);

// Whether a text holds a C0 control byte or DEL, which typed into a shell
// would act as keys (a line feed runs what is on the line).
bool has_control_bytes(std::string_view text);

// Where one dropped path goes.
struct DropPlan {
  enum class Kind { Skip, Shell, Viewer, Editor, Refused };
  Kind kind = Kind::Skip;
  std::optional<std::string> folder;   // the shell's folder, or the file's parent
  std::optional<std::string> command;  // the editor line typed into the new shell
};

// The plan for a path, reading its file information (a path that cannot
// be read is skipped). `editor` is the editor command.
DropPlan plan_drop(const std::string& path, std::string_view editor);

// Step 8 of the frame: the hint while files hover over the window (painted
// over everything), then every dropped file of the frame, in order.
void drops_step(App& app, Frame& frame);

// The hint's text.
inline constexpr std::string_view drop_hint_text =
    "▼ drop to open — images & markdown render here · text opens in your editor · folders open a tab · vesks run in a "
    "tile";

}  // namespace tolvane::app
