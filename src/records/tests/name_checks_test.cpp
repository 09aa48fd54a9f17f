// The name and path predicates over tables of texts, each case named by
// what it shows.
#include "records/name_checks.hpp"

#include <gtest/gtest.h>

namespace tolvane::records {
namespace {

// Runs five text predicates over tables of inputs and expected answers. A true answer means the
// unwanted thing was found, so false is the acceptable outcome. The predicates judge separate
// things: the empty text passes the ref character check but fails the ref component check, so
// neither one alone settles a ref name.
struct Case {
  const char* text;
  bool expected;
};

TEST(NameChecks, RefNameBadChar) {
  // The literals are split before b because b is a hex digit and would otherwise be taken into the
  // \x escape in front of it.
  const Case cases[] = {
      {"", false},
      {"feature/ok-1.2@x", false},
      {"ветка/データ", false},
      {"a\tb", true},
      {"a\xC2\xA0" "b", true},       // no-break space
      {"a\xE3\x80\x80" "b", true},   // ideographic space
      {"a\xC2\x85" "b", true},       // next line: a control character
      {"a b", true},
      {"a~1", true}, {"a^1", true}, {"a:b", true}, {"a?", true}, {"a*", true}, {"a[0]", true}, {"a\\b", true},
      {"a\x7f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ref_name_has_bad_char(c.text), c.expected) << c.text;
}

TEST(NameChecks, RefNameBadComponent) {
  // A component is bad when it is empty or begins with a dot. The empty text counts as one empty
  // component; a dot inside or at the end, as in a.b/c.d., is allowed.
  const Case cases[] = {
      {"", true},          {"/a", true},        {"a/", true},     {"a//b", true},
      {"a/.b", true},      {".a", true},        {"a/b", false},   {"a.b/c.d.", false},
      {"feature", false},  {"a/b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ref_name_has_bad_component(c.text), c.expected) << c.text;
}

TEST(NameChecks, NonAlnumAscii) {
  const Case cases[] = {
      {"", false}, {"abcXYZ019", false}, {"a-b", true}, {"caf\xC3\xA9", true}, {"a b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_non_alnum_ascii(c.text), c.expected) << c.text;
}

TEST(NameChecks, OutsideNameSet) {
  // Letters and digits beyond ASCII pass here, while has_non_alnum_ascii refuses the same é.
  const Case cases[] = {
      {"", false},
      {"a+b-c.d@e_f", false},
      {"caf\xC3\xA9", false},            // é
      {"\xE4\xB8\xAD\xE6\x96\x87", false},  // 中文
      {"\xD9\xA3", false},               // an Arabic-Indic digit
      {"a b", true}, {"a/b", true}, {"a#b", true}, {"a,b", true}, {"a\xC2\xA0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_char_outside_name_set(c.text), c.expected) << c.text;
}

TEST(NameChecks, ParentDir) {
  // Only a component that is exactly two dots counts, so ..hidden and a/.../b pass, while a//../b
  // is caught despite the empty component before it.
  const Case cases[] = {
      {"", false},           {"..hidden", false},  {"a/..b", false},     {"a/.../b", false},
      {"a/./b", false},      {"../a", true},       {"a/../b", true},     {"a/..", true},
      {"/..", true},         {"a//../b", true},    {"..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_has_parent_dir(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tolvane::records
