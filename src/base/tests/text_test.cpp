// ASCII case folding leaves every other byte alone.
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tolvane::text {
namespace {

TEST(Text, LowerCasesAsciiLettersOnly) {
  EXPECT_EQ(ascii_lower("AbC\u00c9"), "abc\u00c9");
  EXPECT_EQ(ascii_lower("Z@[`z\xff"), "z@[`z\xff");
  EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace tolvane::text
