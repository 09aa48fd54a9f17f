// Conversation labels: which field names it, trimming, and the channel mark.
#include "daemon/conversation_name.hpp"

#include <gtest/gtest.h>

namespace tolvane::daemon {
namespace {

TEST(ConversationDisplayName, PicksTheBestNameAndMarksChannels) {
  struct Case {
    Conversation conversation;
    std::string label;
  };
  // Blank fields are passed over, so "   " with "release-train" gives "# release-train". A name
  // already starting with "#" gets no second mark. With no name left, the kind serves, lowercased
  // in ASCII only: "Ü" keeps its case.
  const Case cases[] = {
      {{"general", {}, {}, "channel"}, "# general"},
      {{"#ops", {}, {}, "Channel"}, "#ops"},
      {{"  spaced  ", {}, {}, "direct"}, "spaced"},
      {{"   ", {}, "release-train", "channel"}, "# release-train"},
      {{{}, "Ada Byron", {}, "direct"}, "Ada Byron"},
      {{{}, " ", "  ", "channel"}, "# channel"},
      {{{}, {}, {}, "  GROUP Ünit "}, "group Ünit"},
      {{{}, {}, {}, "  "}, "conversation"},
  };
  // The expected label doubles as the failure message, which tells the cases apart.
  for (const Case& c : cases) EXPECT_EQ(conversation_display_name(c.conversation), c.label) << c.label;
}

}  // namespace
}  // namespace tolvane::daemon
