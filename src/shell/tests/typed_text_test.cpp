// Text typed into a shell on the user's behalf carries no control bytes.
#include "shell/typed_text.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(TypedText, StripsEveryControl) {
  EXPECT_EQ(strip_typed_controls("ls -la"), "ls -la");
  EXPECT_EQ(strip_typed_controls("rm -rf x\nreboot\r"), "rm -rf xreboot");
  EXPECT_EQ(strip_typed_controls("a\x03\x1a\x1b[201~b\x7f"), "a[201~b");
  EXPECT_EQ(strip_typed_controls("c1\xC2\x9B" "31m"), "c131m");
  EXPECT_EQ(strip_typed_controls("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(strip_typed_controls("bad\xff"), "bad\xEF\xBF\xBD");
}

TEST(TypedText, RefusesPathsWithControls) {
  EXPECT_EQ(refuse_typed_controls("/tmp/a b"), "/tmp/a b");
  EXPECT_EQ(refuse_typed_controls("/tmp/a\nb"), std::nullopt);
  EXPECT_EQ(refuse_typed_controls("/tmp/\x1b"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
