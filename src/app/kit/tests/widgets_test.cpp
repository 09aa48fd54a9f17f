// The shared small widgets: the spend line's forms, text measurement with
// the program's own fonts, and the hint button's size in a toolkit frame.
#include "app/kit/widgets.hpp"

#include "app/window/look.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace tolvane::app {
namespace {

TEST(SpendSummaryLabel, BudgetsShownOnlyWhenSet) {
  const struct {
    BudgetReading reading;
    const char* line;
  } cases[] = {
      {{0.42, 5.0, 3, 20}, "3/20·hr · $0.42/$5.00"},
      {{1.2, 0.0, 7, 0}, "7·hr · $1.20"},
      {{1.2, -3.0, 7, 0}, "7·hr · $1.20"},  // a negative budget is none
      {{0.0, 2.5, 0, 1}, "0/1·hr · $0.00/$2.50"},
      {{12.345, 100.0, 4000000000u, 0}, "4000000000·hr · $12.35/$100.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(spend_summary_label(c.reading), c.line);
}

// One toolkit context for the whole binary: the fonts are installed once
// per process, as in the program.
class Toolkit : public ::testing::Environment {
public:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
    apply_theme_visuals();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(); }
};
const auto* const toolkit = ::testing::AddGlobalTestEnvironment(new Toolkit);

TEST(TextWidth, OneLineInTheFontAtTheSize) {
  ImFont* font = font_for(TextStyle::Monospace);
  float one = text_width(font, 12.0f, "M");
  EXPECT_GT(one, 0.0f);
  // A monospace face: width grows with the characters and with the size;
  // line breaks do not wrap.
  EXPECT_FLOAT_EQ(text_width(font, 12.0f, "MMMM"), 4 * one);
  EXPECT_FLOAT_EQ(text_width(font, 24.0f, "M"), 2 * one);
  EXPECT_EQ(text_width(font, 12.0f, ""), 0.0f);
  EXPECT_EQ(text_width(nullptr, 12.0f, "M"), 0.0f);
}

// One toolkit frame with one window to draw in.
class WidgetFrame : public ::testing::Test {
protected:
  void SetUp() override {
    ImGui::NewFrame();
    ImGui::Begin("widgets");
  }
  void TearDown() override {
    ImGui::End();
    ImGui::Render();
  }
};

TEST_F(WidgetFrame, HintButtonHasItsMinimumSizeAndLeavesTheTextSizeAsItWas) {
  float text_size = ImGui::GetFontSize();
  ButtonResponse small = hint_button("+", "new tab (⌘T)", 13.0f, std::pair{26.0f, 22.0f});
  EXPECT_FALSE(small.clicked);
  EXPECT_FLOAT_EQ(small.width, 26.0f);
  EXPECT_FLOAT_EQ(small.height, 22.0f);
  EXPECT_FLOAT_EQ(ImGui::GetFontSize(), text_size) << "the button's own text size must not leak";
  // A label longer than the minimum widens the button.
  ButtonResponse wide = hint_button("a much longer label than that", "", 12.0f, std::pair{64.0f, 22.0f});
  EXPECT_GT(wide.width, 64.0f);
  EXPECT_FALSE(hint_button_clicked("open", "open it in a tile"));
  EXPECT_FLOAT_EQ(ImGui::GetFontSize(), text_size);
  // Without a minimum the button is its label and a margin of 16 × 8.
  ButtonResponse bare = hint_button("ok", "", 12.0f, std::nullopt);
  EXPECT_FLOAT_EQ(bare.width, text_width(font_for(TextStyle::Button), 12.0f * ui_zoom(), "ok") + 16.0f);
  EXPECT_GT(bare.height, 8.0f);
}

}  // namespace
}  // namespace tolvane::app
