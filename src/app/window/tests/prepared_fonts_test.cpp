// Fonts built ahead on a worker while the window comes up: the toolkit
// context created with that atlas uses it as it is, at the prepared sizes,
// without building it a second time.
#include "app/window/look.hpp"

#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace tolvane::app {
namespace {

TEST(PreparedFonts, TheContextTakesTheAtlasBuiltAhead) {
  init_theme("dravik");
  EXPECT_EQ(prepared_font_atlas(), nullptr);  // nothing started yet

  TextSizes sizes = text_sizes_for(1.5f);
  prepare_fonts(sizes);
  ImFontAtlas* atlas = prepared_font_atlas();
  ASSERT_NE(atlas, nullptr);
  EXPECT_TRUE(atlas->IsBuilt());
  EXPECT_EQ(built_text_sizes(), sizes);

  ImGui::CreateContext(atlas);
  ImGui::GetIO().IniFilename = nullptr;
  want_text_sizes(sizes);
  apply_theme_visuals();
  EXPECT_EQ(ImGui::GetIO().Fonts, atlas);
  EXPECT_FALSE(refresh_fonts()) << "the prepared sizes are the wanted ones: no second build";
  ImFont* body = font_for(TextStyle::Body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->ContainerAtlas, atlas);
  EXPECT_EQ(ImGui::GetIO().FontDefault, body);
  EXPECT_FLOAT_EQ(font_for(TextStyle::Heading)->FontSize, 27.0f);
  EXPECT_NE(body->FindGlyphNoFallback(static_cast<ImWchar>(U'⌘')), nullptr);

  // Other sizes later are built into the same atlas.
  want_text_sizes(text_sizes_for(1.0f));
  EXPECT_TRUE(refresh_fonts());
  EXPECT_EQ(font_for(TextStyle::Body)->ContainerAtlas, atlas);
  EXPECT_EQ(ImGui::GetIO().FontDefault, font_for(TextStyle::Body));
  EXPECT_FLOAT_EQ(font_for(TextStyle::Body)->FontSize, 12.0f);
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace tolvane::app
