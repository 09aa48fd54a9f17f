// Drawing a viewer tab's document: text, a picture uploaded once as a
// texture, or markdown read line by line every frame.
#include "app/viewer/viewer_tab.hpp"

#include "app/kit/markdown_view.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "base/ui_text.hpp"
#include "app/window/damage.hpp"
#include "app/window/look.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"
#include "viewer/markdown_lines.hpp"
#include "viewer/picture_fit.hpp"
#include "viewer/viewer_load.hpp"

#include <SDL_opengl.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace tolvane::app {
namespace {

// Each frame viewer_body draws a header line, then gives the height left to a scrolling child,
// where the type held in the content variant picks plain text, image_body or markdown_body. A
// picture's texture is made at its first draw and kept in the ViewerState, which later frames
// reuse. Its deleter calls OpenGL, so the last owner must let go while the GL context is current,
// just as drawing needs it.
const log::Target logger{"tolvane::viewer"};

struct HeadingLook {
  float scale;
  bool neon;  // else cyan
};
// Indexed by heading level minus one; the scale multiplies the body size, so at 14 points a level
// 1 heading is 25.9.
constexpr HeadingLook heading_looks[6] = {{1.85f, true}, {1.55f, true}, {1.35f, false},
                                         {1.2f, false},  {1.08f, false}, {1.0f, false}};

void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// A horizontal line across the free width with `spacing` points around it.
void separator(float spacing) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float y = at.y + spacing * 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y), paint(current_theme()->border_idle), 1.0f);
  // Draw-list lines take no layout room, so this reserves it; with a spacing of 6 the line sits 3
  // points down.
  ImGui::Dummy(ImVec2(width, spacing));
}

// The window scale multiplies the font's own size, so an 18 point font asked for 27 gets a scale
// of 1.5. The scale ends at 1, not at its earlier value, so a caller's own scale does not survive
// the call.
void label(ImFont* font, float size, Color color, std::string_view text, bool wrap) {
  ImGui::PushFont(font);
  ImGui::SetWindowFontScale(size / std::max(font->FontSize, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  // Position 0 wraps at the right edge of the content area; unwrapped text runs past it and
  // scrolls sideways.
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
}

// The GPU's largest texture side, asked once.
std::uint32_t max_texture_side() {
  // Set at the first call, which must therefore have a GL context; if the query leaves 0, the
  // limit is taken as 2048.
  static const std::uint32_t side = [] {
    GLint value = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
    return value > 0 ? static_cast<std::uint32_t>(value) : 2048u;
  }();
  return side;
}

// Dereferences image.pixels, so the caller must have ruled out null first. The picture may come
// back smaller than the image, and the texture records the reduced size.
std::shared_ptr<const ViewerTexture> upload(const ViewerImage& image, const std::string& name) {
  viewer::ScaledPicture picture =
      viewer::fit_within_texture_limit(*image.pixels, image.width, image.height, max_texture_side());
  if (picture.width != image.width || picture.height != image.height)
    logger.info("viewer: {} is {}×{}, over the GPU's largest texture; shown from a {}×{} copy", name, image.width,
                image.height, picture.width, picture.height);
  GLuint id = 0;
  glGenTextures(1, &id);
  note_texture_change();
  // The binding in place is saved and put back below, so drawing code that relies on it is
  // undisturbed.
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, id);
  // GL's default minifying filter expects mipmaps; with only level 0 uploaded, the texture would
  // be incomplete without this.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Unpack settings are shared context state, so they are set here: RGBA rows are a multiple of 4
  // bytes, and a row length of 0 means rows are as long as the width.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  // Reports the source picture, not the reduced copy: 40×30 gives 4800 bytes. The window tests
  // wait for this wording.
  logger.info("viewer: uploaded texture `{}` :: {}×{} ({} bytes)", name, image.width, image.height,
              image.pixels->size());
  return std::shared_ptr<const ViewerTexture>(new ViewerTexture{id, picture.width, picture.height},
                                              [](const ViewerTexture* texture) {
                                                GLuint name = static_cast<GLuint>(texture->id);
                                                glDeleteTextures(1, &name);
                                                delete texture;
                                              });
}

void image_body(ViewerState& viewer, const ViewerImage& image) {
  ThemeHandle theme = current_theme();
  if (image.error) {
    label(font_for(TextStyle::Body), ImGui::GetFontSize(), theme->danger, "✗ " + *image.error, true);
    return;
  }
  // Must come before the upload, which reads through the pixel pointer.
  if (!image.pixels || image.width == 0 || image.height == 0) {
    label(font_for(TextStyle::Body), ImGui::GetFontSize(), theme->amber, "(no image data)", false);
    return;
  }
  // An existing texture is used without comparing it to the image, so replacing the picture also
  // requires clearing this pointer.
  if (!viewer.texture) {
    std::string name = "viewer:" + (viewer.path ? viewer::viewer_title(viewer.path, viewer.content) : "image");
    viewer.texture = upload(image, name);
  }
  // Sized from the source, not the texture, so a reduced copy still shows at the picture's full
  // size when not fitted.
  float width = static_cast<float>(image.width), height = static_cast<float>(image.height);
  if (viewer.fit) {
    const ImVec2 room = ImGui::GetContentRegionAvail();
    const float factor = viewer::fit_factor(room.x, room.y, image.width, image.height);
    width *= factor;
    height *= factor;
  }
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(viewer.texture->id)), ImVec2(width, height),
               ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
  space(6.0f);
  label(font_for(TextStyle::Small), ImGui::GetFontSize(), theme->fg_ghost,
        std::to_string(image.width) + " × " + std::to_string(image.height), false);
}

void markdown_body(std::string_view text, float s) {
  ThemeHandle theme = current_theme();
  for (const viewer::MarkdownLine& line : viewer::markdown_lines(text)) {
    if (std::holds_alternative<viewer::BlankLine>(line)) {
      space(rounded_size(s * 0.5f));
    } else if (const auto* heading = std::get_if<viewer::HeadingLine>(&line)) {
      // Clamping keeps the index within the table: level 0 uses the first entry, level 9 the last.
      const HeadingLook& look = heading_looks[std::clamp(heading->level, 1, 6) - 1];
      space(rounded_size(s * 0.4f));
      label(font_for(TextStyle::Heading), s * look.scale, look.neon ? theme->neon : theme->cyan, heading->text, true);
      if (heading->level <= 2) {
        space(2.0f);
        separator(6.0f);
      }
      space(2.0f);
    } else if (std::holds_alternative<viewer::RuleLine>(line)) {
      separator(6.0f);
    } else if (const auto* item = std::get_if<viewer::ListItemLine>(&line)) {
      draw_list_item(item->level, item->number, item->text, s);
    } else if (const auto* quote = std::get_if<viewer::QuoteLine>(&line)) {
      draw_quote_line(quote->text, s);
    } else if (const auto* paragraph = std::get_if<viewer::ParagraphLine>(&line)) {
      markdown_inline(paragraph->text, theme->fg_bright, s);
    } else if (const auto* code = std::get_if<viewer::CodeBlock>(&line)) {
      code_block(code->text, s);
    }
  }
}

}  // namespace

std::string viewer_header_text(const ViewerState& viewer) {
  std::string_view mark = "≡";
  if (std::holds_alternative<ViewerImage>(viewer.content)) mark = "▣";
  else if (std::holds_alternative<ViewerMarkdown>(viewer.content)) mark = "M↓";
  return std::string(mark) + "  " + (viewer.path ? tilde_path(*viewer.path) : std::string("(in-memory)"));
}

std::string_view viewer_fit_label(bool fit) { return fit ? "1:1" : "fit"; }

void viewer_fit_toggle(bool& fit) {
  // The label is chosen before the flip, so a click changes it on the next frame.
  if (hint_button(viewer_fit_label(fit), "toggle fit-to-window", 12.0f, std::nullopt).clicked) fit = !fit;
}

// Returns the height used, measured from the cursor, so the button line that only pictures have is
// counted too.
float viewer_tile_header(ViewerState& viewer) {
  const float top = ImGui::GetCursorPosY();
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->fg_muted));
  ImGui::TextUnformatted(viewer_header_text(viewer).c_str());
  ImGui::PopStyleColor();
  if (std::holds_alternative<ViewerImage>(viewer.content)) viewer_fit_toggle(viewer.fit);
  return ImGui::GetCursorPosY() - top;
}

void viewer_body(ViewerState& viewer, std::uint64_t tab_id, const Rect& area, float font_size) {
  ImGui::SetCursorScreenPos(ImVec2(area.x, area.y));
  // Keeps the child's identity, and with it the scroll position, separate for each tab.
  ImGui::PushID(static_cast<int>(tab_id));
  const float header = viewer_tile_header(viewer);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // While a deck gesture may start (Shift or Ctrl held), the pointer
  // passes through to the deck's own grab areas; a gesture once begun
  // keeps its item whatever the pointer is over.
  const ImGuiIO& io = ImGui::GetIO();
  const bool pass_through = io.KeyShift || io.KeyCtrl;
  ImGuiWindowFlags flags = ImGuiWindowFlags_HorizontalScrollbar;
  if (pass_through) flags |= ImGuiWindowFlags_NoInputs;
  // A zero or negative height has a special meaning to BeginChild: an area of 30 under a header of
  // 40 would pass -10, so at least 1 is given.
  if (ImGui::BeginChild("viewer", ImVec2(area.width, std::max(area.height - header, 1.0f)), false, flags)) {
    const float s = font_size;
    if (const auto* text = std::get_if<ViewerText>(&viewer.content)) {
      label(mono_font(), std::max(s, 11.0f), current_theme()->fg_bright, text->text, false);
    } else if (const auto* image = std::get_if<ViewerImage>(&viewer.content)) {
      image_body(viewer, *image);
    } else if (const auto* markdown = std::get_if<ViewerMarkdown>(&viewer.content)) {
      markdown_body(markdown->text, s);
    }
  }
  // Required even when BeginChild returned false.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopID();
}

}  // namespace tolvane::app
