// Dropped files and the hint while they hover.
#include "app/frame/drops.hpp"

#include "app/commands/later_targets.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/viewer/viewer_tab.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"
#include "records/problem.hpp"
#include "shell/shell.hpp"
#include "viewer/viewer_load.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>

namespace tolvane::app {
namespace {

// Opens what is dropped on the window. drops_step walks the frame's events in order and offers
// each path to open_vesk_folder first; a path not taken there goes to plan_drop, which only
// inspects it and returns a plan, and drops_step then carries the plan out. The editor route types
// a command line into a new shell, so the path is quoted and names with control bytes are turned
// away before such a line is built.
const log::Target logger{"tolvane::app"};

// An unset variable becomes an empty optional, because a string_view must not be built from null.
// The view borrows the environment's own storage, so use it at once.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

std::optional<std::string> parent_folder(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "a.txt" has no parent, and no folder is reported rather than an empty one;
  // "/tmp/a.txt" gives "/tmp".
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

void paint_hint() {
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  // Pos and Size rather than the work area, so the shade covers the whole viewport.
  const ImVec2 min = viewport->Pos;
  const ImVec2 max(min.x + viewport->Size.x, min.y + viewport->Size.y);
  painter->AddRectFilled(min, max, IM_COL32(0, 0, 0, 140));
  painter->AddRect(ImVec2(min.x + 6.0f, min.y + 6.0f), ImVec2(max.x - 6.0f, max.y - 6.0f), paint(theme->neon), 4.0f, 0,
                   2.0f);
  ImFont* font = mono_font();
  const float size = 15.0f;
  const ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, drop_hint_text.data(),
                                          drop_hint_text.data() + drop_hint_text.size());
  const ImVec2 centre((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
  painter->AddText(font, size, ImVec2(centre.x - text.x * 0.5f, centre.y - text.y * 0.5f), paint(theme->neon),
                   drop_hint_text.data(), drop_hint_text.data() + drop_hint_text.size());
}

}  // namespace

std::string editor_command(std::string_view setting, std::optional<std::string_view> editor,
                           std::optional<std::string_view> visual) {
  // Only the ends are trimmed, so an editor set with arguments keeps them. A blank setting with "
  // vim " in EDITOR gives "vim".
  for (std::optional<std::string_view> candidate : {std::optional(setting), editor, visual}) {
    if (!candidate) continue;
    std::string_view trimmed = ::base::trim_white_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "joe";
}

bool has_control_bytes(std::string_view text) {
  // Unsigned on purpose: where char is signed, the bytes of UTF-8 letters are negative and would
  // pass for control bytes.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

DropPlan plan_drop(const std::string& path, std::string_view editor) {
  std::error_code error;
  // The error_code form does not throw. It follows symbolic links, so a link to a folder opens as
  // a folder.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return {};
  // The raw path: a name that is not UTF-8 still names its own folder.
  if (std::filesystem::is_directory(status)) return {DropPlan::Kind::Shell, path, std::nullopt};
  std::optional<std::string> folder = parent_folder(path);
  std::optional<std::string> extension = viewer::file_extension(path);
  // Decided before the control-byte check, because the viewer loads the file by its path and
  // nothing is typed into a shell.
  if (extension && (viewer::is_image_ext(*extension) || viewer::is_markdown_ext(*extension)))
    return {DropPlan::Kind::Viewer, folder, std::nullopt};
  // Typed into the new shell, a control byte in the name would act as a key
  // (a line feed runs the line before the editor is even named).
  if (has_control_bytes(path)) return {DropPlan::Kind::Refused, folder, std::nullopt};
  // The line feed at the end acts as Enter and runs the line. The path is quoted but the editor is
  // not, so that its arguments stay separate words.
  return {DropPlan::Kind::Editor, folder, fmt::format("{} {}\n", editor, shell_quote(path))};
}

void drops_step(App& app, Frame& frame) {
  if (frame.viewport.files_hovering) paint_hint();
  // Worked out on each call, so a changed setting applies to the next drop.
  const std::string editor = editor_command(app.settings.editor, env("EDITOR"), env("VISUAL"));
  for (const InputEvent& event : frame.input.events) {
    const auto* drop = std::get_if<DropEvent>(&event);
    if (!drop || drop->kind != DropEvent::Kind::File || drop->content.empty()) continue;
    const std::string& path = drop->content;
    logger.info("drop :: {}", records::debug_quoted(path));
    // Must come before plan_drop, which would turn any folder into a plain shell tab.
    if (open_vesk_folder(app, path)) continue;
    DropPlan plan = plan_drop(path, editor);
    switch (plan.kind) {
      case DropPlan::Kind::Skip: break;
      case DropPlan::Kind::Shell: open_shell_tab(app, app.repaint, plan.folder, std::nullopt); break;
      case DropPlan::Kind::Viewer: {
        auto loaded = viewer::load_viewer_file(path);
        // A file that fails to load is only logged; the break leaves the switch, and the remaining
        // drops are still handled.
        if (!loaded) {
          logger.warn("drop :: viewer failed: {}", loaded.error());
          break;
        }
        spawn_viewer_tab(app, ViewerDocument{std::move(loaded->path), std::move(loaded->content)}, std::nullopt,
                         plan.folder, true);
        break;
      }
      case DropPlan::Kind::Editor: open_shell_tab(app, app.repaint, plan.folder, plan.command); break;
      case DropPlan::Kind::Refused:
        logger.warn("drop :: not opening {} in the editor: its name holds a control character that the shell "
                    "would take as a key",
                    records::debug_quoted(path));
        break;
    }
  }
}

}  // namespace tolvane::app
