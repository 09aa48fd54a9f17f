// The note row's message as it is shown: made one safe line and cut at
// 240 characters; the heading's comment form.
#include "app/kit/note_rows.hpp"

#include <base/utf8.hpp>
#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

TEST(NoteRows, MessagesAreCutAndMadeSafe) {
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"the folder is gone", "the folder is gone"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), std::string(239, 'a') + "…"},
      {"line one\nline\ttwo", "line one line two"},
  };
  for (const Case& c : cases) {
    const std::string shown = note_message_text(c.message);
    EXPECT_EQ(shown, c.want);
    EXPECT_LE(::base::utf8_length(shown), note_message_limit);
  }
  EXPECT_EQ(section_heading_text("permissions"), "// permissions");
}

}  // namespace
}  // namespace tolvane::app
