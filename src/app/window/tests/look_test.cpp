// The toolkit look from the theme: colours at the straight-alpha boundary,
// the style after a theme switch, the fonts' symbol coverage, and the atlas
// built again only when the text sizes change.
#include "app/window/look.hpp"

#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace tolvane::app {
namespace {

// One toolkit context for the whole binary: the fonts are installed once
// per process, as in the program.
class LookTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }
  void SetUp() override { reset_current_theme_for_tests(); }
};

std::array<int, 4> bytes_of(const ImVec4& c) {
  auto b = [](float v) { return static_cast<int>(v * 255.0f + 0.5f); };
  return {b(c.x), b(c.y), b(c.z), b(c.w)};
}

TEST_F(LookTest, PremultipliedColoursBecomeStraightAtTheBoundary) {
  // Hover fill of the default theme: neon (77, 220, 220) at 30 %, which is
  // (23, 66, 66, 77) premultiplied.
  Color hover = Color::rgb(77, 220, 220).scaled(0.3f);
  EXPECT_EQ(hover, Color::premultiplied(23, 66, 66, 77));
  EXPECT_EQ(bytes_of(toolkit_color(hover)), (std::array{76, 219, 219, 77}));
  EXPECT_EQ(bytes_of(toolkit_color(Color{})), (std::array{0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(toolkit_color(Color::rgb(1, 2, 3))), (std::array{1, 2, 3, 255}));
}

TEST_F(LookTest, StyleCarriesTheCurrentThemeAndFollowsASwitch) {
  init_theme("dravik");
  ImGui::GetStyle().WindowRounding = 0.0f;
  apply_theme_visuals();
  const ImGuiStyle& style = ImGui::GetStyle();
  ThemeHandle dravik = current_theme();
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_WindowBg]), bytes_of(toolkit_color(dravik->bg_modal)));
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_FrameBg]), bytes_of(toolkit_color(dravik->bg_deep)));
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_Button]), bytes_of(toolkit_color(dravik->bg_panel)));
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_ButtonHovered]), (std::array{76, 219, 219, 77}));
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_Border]), bytes_of(toolkit_color(dravik->border_idle)));
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_Separator])[3], 0);  // resting lines are invisible
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_TextSelectedBg]), bytes_of(toolkit_color(dravik->selection_bg)));
  EXPECT_FLOAT_EQ(style.WindowRounding, 14.0f);
  EXPECT_FLOAT_EQ(style.PopupRounding, 8.0f);
  EXPECT_FLOAT_EQ(style.FrameRounding, 8.0f);
  EXPECT_FLOAT_EQ(style.DisabledAlpha, 0.5f);

  int rebuilt = 0;
  ASSERT_TRUE(switch_theme("dravik-magenta", [&] {
    ++rebuilt;
    apply_theme_visuals();
  }).has_value());
  EXPECT_EQ(rebuilt, 1);
  // The magenta theme's hover fill, (71, 32, 64, 77) premultiplied.
  EXPECT_EQ(toolkit_color(Color::premultiplied(71, 32, 64, 77)).w, style.Colors[ImGuiCol_ButtonHovered].w);
  EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_ButtonHovered]),
            bytes_of(toolkit_color(Color::premultiplied(71, 32, 64, 77))));
}

TEST_F(LookTest, FontsDrawTheSymbolsTheInterfaceUses) {
  apply_theme_visuals();
  ImFont* body = font_for(TextStyle::Body);
  ASSERT_NE(body, nullptr);
  // Text, chord glyphs, arrows, ellipsis, stars, box drawing, blocks and the
  // powerline separator; several come from the fallback face.
  const char32_t wanted[] = {U'a', U'Z', U'é', U'·', U'—', U'…', U'⌘', U'⌥', U'⇧', U'⌃', U'↵',
                             U'←', U'→', U'↑', U'↓', U'⌁', U'★', U'✦', U'─', U'│', U'█', U'▌',
                             U'●', U'\uE0B0'};
  for (char32_t c : wanted) {
    EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
  for (Face face : {Face::Regular, Face::Medium, Face::Bold, Face::Italic})
    EXPECT_NE(face_font(face), nullptr);
}

TEST_F(LookTest, AtlasIsBuiltAgainOnlyWhenTheTextSizesChange) {
  apply_theme_visuals();
  want_text_sizes(text_sizes_for(1.0f));
  refresh_fonts();
  EXPECT_FALSE(refresh_fonts());  // same sizes: nothing to do
  want_text_sizes(text_sizes_for(1.0f));
  EXPECT_FALSE(refresh_fonts());

  want_text_sizes(text_sizes_for(1.5f));
  EXPECT_TRUE(refresh_fonts());
  EXPECT_EQ(built_text_sizes(), text_sizes_for(1.5f));
  EXPECT_FLOAT_EQ(font_for(TextStyle::Heading)->FontSize, 27.0f);
  EXPECT_FLOAT_EQ(font_for(TextStyle::Small)->FontSize, 15.0f);
  EXPECT_EQ(ImGui::GetIO().FontDefault, font_for(TextStyle::Body));
  EXPECT_FALSE(refresh_fonts());
}

}  // namespace
}  // namespace tolvane::app
