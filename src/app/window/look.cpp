// The toolkit look: style colours and metrics from the theme, and the font
// atlas with its glyph ranges.
#include "app/window/look.hpp"

#include "app/window/assets.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"

#include <imgui.h>
#include <imgui_freetype.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app"};

// Glyph ranges the program's texts use: Latin, general punctuation (…, —,
// ·), arrows, technical symbols (⌘ ⌥ ⌃ ⌁), box drawing, blocks, geometric
// shapes, miscellaneous symbols (★ ♪), dingbats (✦), the cross of the
// failure lines (⨯) and the powerline separators. The toolkit stores characters in 16 bits, so nothing above
// U+FFFF can be drawn.
constexpr ImWchar text_ranges[] = {
    0x0020, 0x024F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF,
    0x2200, 0x22FF, 0x2300, 0x23FF, 0x2500, 0x257F, 0x2580, 0x259F, 0x25A0, 0x25FF,
    0x2600, 0x26FF, 0x2700, 0x27BF, 0x2A2F, 0x2A2F, 0xE0B0, 0xE0B3, 0,
};

// Supplemental arrows (⤡ ⤢), from a face of their own: neither the family
// nor the fallback has them.
constexpr ImWchar arrow_ranges[] = {0x2900, 0x297F, 0};

// The extra faces carry Latin and punctuation only; symbols come from the
// regular family.
constexpr ImWchar face_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0};

// The fonts as built into the current atlas. UI thread only: the atlas
// belongs to the toolkit context, which is used from the UI thread alone.
struct FontSet {
  bool installed = false;
  TextSizes wanted;
  TextSizes built;
  ImFont* small = nullptr;
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* medium = nullptr;
  ImFont* bold = nullptr;
  ImFont* italic = nullptr;
};
FontSet fonts;

std::once_flag fonts_once;

// Adds a font read from bytes built into the program. The toolkit copies
// font bytes it does not own and keeps every copy for later rebuilds (one
// per face, size and merge: megabytes); the atlas is pointed back at the
// built-in bytes instead, which outlive it.
ImFont* add_builtin(ImFontAtlas& atlas, std::span<const std::uint8_t> bytes, float size, const ImFontConfig& config,
                    const ImWchar* ranges) {
  ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                            size, &config, ranges);
  ImFontConfig& added = atlas.ConfigData.back();
  if (added.FontData != bytes.data()) {
    if (added.FontDataOwnedByAtlas) IM_FREE(added.FontData);
    added.FontData = const_cast<std::uint8_t*>(bytes.data());
    added.FontDataOwnedByAtlas = false;
  }
  return font;
}

ImFont* add_face(ImFontAtlas& atlas, Asset asset, float size, const ImWchar* ranges,
                 const char* name) {
  // Every glyph of every size is rasterised when the atlas is built, before
  // the first frame; the extra faces stay small (see face_ranges).
  auto bytes = asset_bytes(asset);
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the binary
  config.OversampleH = 1;
  config.PixelSnapH = true;
  std::snprintf(config.Name, sizeof(config.Name), "%s %.0fpt", name, size);
  ImFont* font = add_builtin(atlas, bytes, size, config, ranges);
  // Symbols the face lacks come from the fallback face at the same size.
  ImFontConfig merge;
  merge.FontDataOwnedByAtlas = false;
  merge.MergeMode = true;
  merge.OversampleH = 1;
  merge.PixelSnapH = true;
  add_builtin(atlas, asset_bytes(Asset::FontSymbols), size, merge, ranges);
  if (ranges == text_ranges) add_builtin(atlas, asset_bytes(Asset::FontArrows), size, merge, arrow_ranges);
  return font;
}

// Fills `atlas` with the fonts at `sizes` and rasterises them. Touches no
// toolkit context, so it may run before one exists, on another thread.
void build_atlas(ImFontAtlas& atlas, const TextSizes& sizes) {
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  // The body font first: it is the toolkit's default font.
  fonts.body = add_face(atlas, Asset::FontRegular, sizes.body, text_ranges, "jbmono-regular");
  fonts.small = add_face(atlas, Asset::FontRegular, sizes.small, text_ranges, "jbmono-regular");
  fonts.heading = add_face(atlas, Asset::FontRegular, sizes.heading, text_ranges, "jbmono-regular");
  fonts.medium = add_face(atlas, Asset::FontMedium, sizes.body, face_ranges, "jbmono-medium");
  fonts.bold = add_face(atlas, Asset::FontBold, sizes.body, face_ranges, "jbmono-bold");
  fonts.italic = add_face(atlas, Asset::FontItalic, sizes.body, face_ranges, "jbmono-italic");
  auto started = std::chrono::steady_clock::now();
  atlas.Build();
  logger.debug("fonts :: atlas {}x{} at {}/{}/{} px in {} ms", atlas.TexWidth, atlas.TexHeight, sizes.small,
               sizes.body, sizes.heading,
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  fonts.built = sizes;
}

// The atlas built ahead on a worker, and that worker; the thread is declared
// last so that it is joined before the atlas goes away at exit.
std::unique_ptr<ImFontAtlas> prepared_atlas;
std::jthread preparing;

void install_fonts() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // Built ahead into this very atlas at the wanted sizes: nothing to do.
  bool ready = &atlas == prepared_atlas.get() && fonts.body != nullptr && fonts.built == fonts.wanted;
  if (!ready) build_atlas(atlas, fonts.wanted);
  ImGui::GetIO().FontDefault = fonts.body;
  fonts.installed = true;
}

ImVec4 scaled(Color color, float factor) { return toolkit_color(color.scaled(factor)); }

}  // namespace

ImVec4 toolkit_color(Color color) {
  Color straight = color.to_unmultiplied();
  return ImVec4(straight.red / 255.0f, straight.green / 255.0f, straight.blue / 255.0f,
                straight.alpha / 255.0f);
}

void apply_theme_visuals() {
  std::call_once(fonts_once, install_fonts);

  ThemeHandle theme = current_theme();
  ImGuiStyle style;  // the stock metrics
  ImGui::StyleColorsDark(&style);
  ImGuiStyle& current = ImGui::GetStyle();
  // Spacing and interaction settings stay as the context has them.
  style.WindowPadding = current.WindowPadding;
  style.FramePadding = current.FramePadding;
  style.ItemSpacing = current.ItemSpacing;
  style.ItemInnerSpacing = current.ItemInnerSpacing;
  style.TouchExtraPadding = current.TouchExtraPadding;
  style.IndentSpacing = current.IndentSpacing;
  style.ScrollbarSize = current.ScrollbarSize;
  style.GrabMinSize = current.GrabMinSize;
  style.MouseCursorScale = current.MouseCursorScale;
  style.AntiAliasedLines = current.AntiAliasedLines;
  style.AntiAliasedFill = current.AntiAliasedFill;

  style.WindowRounding = 14.0f;
  style.WindowBorderSize = 1.0f;
  style.PopupRounding = 8.0f;
  style.PopupBorderSize = 1.0f;
  style.ChildRounding = 8.0f;
  style.FrameRounding = 8.0f;
  style.FrameBorderSize = 1.0f;
  style.GrabRounding = 8.0f;
  style.TabRounding = 8.0f;
  style.ScrollbarRounding = 8.0f;
  style.DisabledAlpha = 0.5f;

  const Color transparent{};
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = toolkit_color(theme->fg_bright);
  c[ImGuiCol_TextDisabled] = scaled(theme->fg_bright, 0.6f);
  c[ImGuiCol_WindowBg] = toolkit_color(theme->bg_modal);
  c[ImGuiCol_ChildBg] = toolkit_color(transparent);
  c[ImGuiCol_PopupBg] = toolkit_color(theme->bg_modal);
  c[ImGuiCol_Border] = toolkit_color(theme->border_idle);
  c[ImGuiCol_BorderShadow] = toolkit_color(transparent);
  c[ImGuiCol_FrameBg] = toolkit_color(theme->bg_deep);
  c[ImGuiCol_FrameBgHovered] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_FrameBgActive] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_TitleBg] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_TitleBgActive] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_TitleBgCollapsed] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_MenuBarBg] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_ScrollbarBg] = toolkit_color(theme->bg_deep);
  c[ImGuiCol_ScrollbarGrab] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_ScrollbarGrabHovered] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_ScrollbarGrabActive] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_CheckMark] = toolkit_color(theme->neon);
  c[ImGuiCol_SliderGrab] = toolkit_color(theme->fg_muted);
  c[ImGuiCol_SliderGrabActive] = toolkit_color(theme->neon);
  c[ImGuiCol_Button] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_ButtonHovered] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_ButtonActive] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_Header] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_HeaderHovered] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_HeaderActive] = scaled(theme->neon, 0.3f);
  // Lines drawn with the resting outline are invisible in this look.
  c[ImGuiCol_Separator] = toolkit_color(transparent);
  c[ImGuiCol_SeparatorHovered] = toolkit_color(theme->border_active);
  c[ImGuiCol_SeparatorActive] = toolkit_color(theme->neon);
  c[ImGuiCol_ResizeGrip] = toolkit_color(transparent);
  c[ImGuiCol_ResizeGripHovered] = toolkit_color(theme->border_active);
  c[ImGuiCol_ResizeGripActive] = toolkit_color(theme->neon);
  c[ImGuiCol_Tab] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_TabHovered] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_TabActive] = scaled(theme->neon, 0.3f);
  c[ImGuiCol_TabUnfocused] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_TabUnfocusedActive] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_TableHeaderBg] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_TableBorderStrong] = toolkit_color(theme->border_idle);
  c[ImGuiCol_TableBorderLight] = toolkit_color(theme->border_idle);
  c[ImGuiCol_TableRowBg] = toolkit_color(transparent);
  c[ImGuiCol_TableRowBgAlt] = toolkit_color(theme->bg_panel);
  c[ImGuiCol_TextSelectedBg] = toolkit_color(theme->selection_bg);
  c[ImGuiCol_DragDropTarget] = toolkit_color(theme->neon);
  c[ImGuiCol_NavHighlight] = toolkit_color(theme->neon);
  c[ImGuiCol_NavWindowingHighlight] = toolkit_color(theme->neon);
  c[ImGuiCol_NavWindowingDimBg] = toolkit_color(Color::unmultiplied(0, 0, 0, 140));
  c[ImGuiCol_ModalWindowDimBg] = toolkit_color(Color::unmultiplied(0, 0, 0, 140));
  current = style;
}

void want_text_sizes(const TextSizes& sizes) { fonts.wanted = sizes; }

void prepare_fonts(const TextSizes& sizes) {
  if (prepared_atlas) return;
  prepared_atlas = std::make_unique<ImFontAtlas>();
  fonts.wanted = sizes;
  preparing = std::jthread([atlas = prepared_atlas.get(), sizes] { build_atlas(*atlas, sizes); });
}

ImFontAtlas* prepared_font_atlas() {
  if (preparing.joinable()) preparing.join();
  return prepared_atlas.get();
}

bool refresh_fonts() {
  if (!fonts.installed || fonts.wanted == fonts.built) return false;
  build_atlas(*ImGui::GetIO().Fonts, fonts.wanted);
  ImGui::GetIO().FontDefault = fonts.body;
  return true;
}

ImFont* font_for(TextStyle style) {
  switch (style) {
    case TextStyle::Small: return fonts.small;
    case TextStyle::Heading: return fonts.heading;
    case TextStyle::Body:
    case TextStyle::Monospace:
    case TextStyle::Button: return fonts.body;
  }
  return fonts.body;
}

ImFont* face_font(Face face) {
  switch (face) {
    case Face::Regular: return fonts.body;
    case Face::Medium: return fonts.medium;
    case Face::Bold: return fonts.bold;
    case Face::Italic: return fonts.italic;
  }
  return fonts.body;
}

TextSizes built_text_sizes() { return fonts.built; }

}  // namespace tolvane::app
