// The shared orders as stable sorts: folding, ties keeping their order,
// times that do not parse sorting with the absent ones.
#include "base/orderings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tolvane::order {
namespace {

// Sorts small hand-made lists with the shared comparison functions and checks the resulting order.
// The comparisons go through std::stable_sort, so entries that compare equal must come out in
// input order, and the expected results depend on that. Single comparisons cover the cases a sort
// would not show clearly.
TEST(Orderings, FoldingAndStableTies) {
  std::vector<std::string> names{"beta", "Alpha", "alpha", "Émile", "émile2"};
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return folded_before(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "Émile", "émile2"}));
  // Upper-casing decides this one: 'A' (65) sorts before '_' (95), whereas 'a' (97) would sort
  // after it.
  EXPECT_TRUE(ascii_upper_before("aab", "a_b"));
  EXPECT_TRUE(path_before("/a/b", "/a/b/c"));
  EXPECT_TRUE(path_before("/a/b/c", "/a/bb"));
  EXPECT_TRUE(name_then_path_before("x", "/1", "X", "/2"));
}

TEST(Orderings, TimesNewestFirstAndAbsentLast) {
  struct Post {
    std::string name;
    std::optional<std::string> created;
  };
  std::vector<Post> posts{{"a", "2026-01-01T00:00:00Z"}, {"b", "not a time"}, {"c", "2026-02-01T00:00:00Z"},
                          {"d", std::nullopt},            {"e", "2026-01-01T00:00:00Z"}, {"f", " 2026-03-01T00:00:00Z "}};
  auto time_of = [](const Post& p, bool trim) {
    return order_time(p.created ? std::optional<std::string_view>(*p.created) : std::nullopt, trim);
  };
  auto feed = posts;
  std::stable_sort(feed.begin(), feed.end(),
                   [&](const Post& x, const Post& y) { return newest_first_before(time_of(x, false), time_of(y, false)); });
  // Joining the one-letter names turns the order into one string: c is newest, a and e tie and
  // keep their order, then the entries without a time follow as they stood.
  std::string order;
  for (const auto& p : feed) order += p.name;
  EXPECT_EQ(order, "caebdf");  // the feed does not trim: " …Z " has no time
  auto tools = posts;
  std::stable_sort(tools.begin(), tools.end(), [&](const Post& x, const Post& y) {
    return newest_then_name_before(time_of(x, true), x.name, time_of(y, true), y.name);
  });
  order.clear();
  for (const auto& p : tools) order += p.name;
  EXPECT_EQ(order, "fcaebd");
  // The flag outranks the time, so a flagged entry without a time still goes before an unflagged
  // one that has one.
  EXPECT_TRUE(flag_then_newest_before(true, std::nullopt, false, time_of(posts[0], false)));
}

}  // namespace
}  // namespace tolvane::order
