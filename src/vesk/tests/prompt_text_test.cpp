// The write prompt's text: cut at 16,384 characters with the rest counted,
// and a warning for text of several lines.
#include "vesk/prompt_text.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(WritePromptText, CutsCountsAndWarns) {
  struct Case {
    std::string text;
    size_t shown_bytes;
    std::optional<std::string> lines, more;
  };
  const std::string long_text(20000, 'x');
  // Characters, not bytes: 16,385 two-byte characters lose one.
  std::string wide;
  for (int i = 0; i < 16385; ++i) wide += "é";
  const std::vector<Case> cases{
      {"echo hi", 7, std::nullopt, std::nullopt},
      {"a\nb\nc", 5, "3 lines — scroll to read them all", std::nullopt},
      {long_text, 16384, std::nullopt, "…and 3616 more characters"},
      {wide, 16384 * 2, std::nullopt, "…and 1 more characters"},
  };
  for (const Case& c : cases) {
    const auto got = write_prompt_text(c.text);
    EXPECT_EQ(got.shown.size(), c.shown_bytes);
    EXPECT_EQ(got.lines_warning, c.lines);
    EXPECT_EQ(got.more_note, c.more);
  }
}

}  // namespace
}  // namespace tolvane
