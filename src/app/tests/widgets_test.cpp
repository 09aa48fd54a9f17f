// The shared small widgets: the spend line's forms, and text measurement
// with the program's own fonts.
#include "app/widgets.hpp"

#include "app/look.hpp"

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

TEST(TextWidth, OneLineInTheFontAtTheSize) {
  ImGui::CreateContext();
  apply_theme_visuals();
  ImFont* font = font_for(TextStyle::Monospace);
  float one = text_width(font, 12.0f, "M");
  EXPECT_GT(one, 0.0f);
  // A monospace face: width grows with the characters and with the size;
  // line breaks do not wrap.
  EXPECT_FLOAT_EQ(text_width(font, 12.0f, "MMMM"), 4 * one);
  EXPECT_FLOAT_EQ(text_width(font, 24.0f, "M"), 2 * one);
  EXPECT_EQ(text_width(font, 12.0f, ""), 0.0f);
  EXPECT_EQ(text_width(nullptr, 12.0f, "M"), 0.0f);
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace tolvane::app
