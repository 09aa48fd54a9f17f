// The store row's capability sentences, by manifest.
#include "vesk/catalog_row.hpp"

#include <gtest/gtest.h>

#include "vesk/host_verbs.hpp"

namespace tolvane {
namespace {

// Checks the two sentences a store row draws from a manifest, one for what works and one for what
// doesn't yet, and apart from them the joining of words into an English list. An expected value of
// none means that there is no sentence at all, which differs from an empty one.
struct Case {
  std::vector<std::string> capabilities;
  std::vector<std::string> host_calls;
  std::optional<std::string> supported, not_yet;
};

TEST(CatalogRow, CapabilityReviewLines) {
  // Taken from the verb's own row, so rewording that description doesn't break the test.
  const std::string tiles(host_verb_row(HostVerb::TilesList).description);
  const std::vector<Case> cases{
      {{"CANVAS", "INPUT_KEYBOARD", "STORAGE_KV"}, {}, "It reads keyboard input and remembers small data.", std::nullopt},
      {{"AUDIO", "AI", "OPEN_URL"},
       {},
       std::nullopt,
       "Not in tolvane yet: it plays sound, asks the AI a question (with consent) and opens links."},
      // Capability order, whatever the manifest's.
      {{"WALLCLOCK", "IMAGE"}, {}, "It shows pictures and reads the clock.", std::nullopt},
      {{"HOST_CALL"}, {"tolvane:tiles.list"}, "It " + tiles + ".", std::nullopt},
      {{"HOST_CALL"}, {"tolvane:no.such"}, std::nullopt, std::nullopt},
      // Host calls count only with HOST_CALL; unknown words are dropped.
      {{"CANVAS", "TELEPORT"}, {"tolvane:tiles.list"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The failure labels below read the first capability, so a case needs at least one.
    const auto lines = capability_review_lines(c.capabilities, c.host_calls);
    EXPECT_EQ(lines.supported, c.supported) << c.capabilities[0];
    EXPECT_EQ(lines.not_yet, c.not_yet) << c.capabilities[0];
  }
}

// The last two words are joined by "and" with no comma before it.
TEST(CatalogRow, EnglishList) {
  EXPECT_EQ(english_list({}), "");
  EXPECT_EQ(english_list({"a"}), "a");
  EXPECT_EQ(english_list({"a", "b"}), "a and b");
  EXPECT_EQ(english_list({"a", "b", "c"}), "a, b and c");
}

}  // namespace
}  // namespace tolvane
