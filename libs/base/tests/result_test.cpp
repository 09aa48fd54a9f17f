// The shared error shape as a library uses it: its own reason enum, a
// message, and an early return on failure.
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A one-digit parser and a sum built on it return either an int or a ParseReason with a message,
// and the test checks both outcomes. The sum hands on the parser's error as it got it, so the test
// compares against the parser's own text.
enum class ParseReason { Empty, NotANumber };

base::Result<int, ParseReason> parse_digit(std::string_view text) {
  if (text.empty()) return base::fail(ParseReason::Empty, "empty text");
  if (text.size() != 1 || text[0] < '0' || text[0] > '9')
    return base::fail(ParseReason::NotANumber, "not a digit: " + std::string(text));
  return text[0] - '0';
}

base::Result<int, ParseReason> sum_of_digits(std::string_view a, std::string_view b) {
  const auto x = parse_digit(a);
  // The first bad operand ends the call: for "x1" and "4" the second text is not parsed.
  if (!x) return std::unexpected(x.error());
  const auto y = parse_digit(b);
  if (!y) return std::unexpected(y.error());
  return *x + *y;
}

TEST(Result, CarriesTheValueOrTheReasonAndMessage) {
  EXPECT_EQ(sum_of_digits("3", "4"), 7);
  const auto empty = sum_of_digits("3", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (base::Error<ParseReason>{ParseReason::Empty, "empty text"}));
  const auto word = sum_of_digits("x1", "4");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().reason, ParseReason::NotANumber);
  EXPECT_EQ(word.error().message, "not a digit: x1");
}

}  // namespace
