// The companion's view of an output chunk: digest and plain preview.
#include "shell/output_report.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(OutputReport, DigestIsTheHashPrefix) {
  EXPECT_EQ(output_digest("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(output_report("abc").bytes, 3u);
}

TEST(OutputReport, PreviewDropsSequencesAndControls) {
  struct Case {
    std::string chunk;
    std::string preview;
  } cases[] = {
      {"\x1b[1;31mred\x1b[0m\r\n", "red\n"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\x1b]0;never ends", "a"},
      {"a\x1b" "7b", "ab"},
      {"a\x1b", "a"},
      {"t\tab\x7f\x01", "t\tab"},
      {"\xC3\xA9" "\xC3" "x", "\xC3\xA9x"},  // a cut sequence is dropped whole
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_preview(c.chunk), c.preview);
}

TEST(OutputReport, PreviewCutsAt120Bytes) {
  EXPECT_EQ(output_preview(std::string(119, 'a')), std::string(119, 'a'));
  EXPECT_EQ(output_preview(std::string(120, 'a')), std::string(120, 'a') + "…");
  EXPECT_EQ(output_preview(std::string(500, 'a')), std::string(120, 'a') + "…");
  // A two-byte character across byte 120 is cut before it.
  std::string preview = output_preview(std::string(119, 'a') + "\xC3\xA9zzz");
  EXPECT_EQ(preview, std::string(119, 'a') + "…");
}

}  // namespace
}  // namespace tolvane
