// The viewer tile's header line by kind and path, and the fit toggle's
// label, which names the mode a click switches to.
#include "app/viewer/viewer_tab.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

TEST(ViewerHeader, LineAndFitLabel) {
  testkit::EnvGuard home{"HOME", "/home/ada"};
  struct Case {
    ViewerContent content;
    std::optional<std::string> path;
    std::string want;
  } cases[] = {
      {ViewerImage{}, "/home/ada/pics/cat.png", "▣  ~/pics/cat.png"},
      {ViewerMarkdown{}, "/srv/notes.md", "M↓  /srv/notes.md"},
      {ViewerText{}, std::nullopt, "≡  (in-memory)"},
  };
  for (const Case& c : cases) {
    ViewerState viewer;
    viewer.content = c.content;
    viewer.path = c.path;
    EXPECT_EQ(viewer_header_text(viewer), c.want);
  }
  EXPECT_EQ(viewer_fit_label(true), "1:1");
  EXPECT_EQ(viewer_fit_label(false), "fit");
}

}  // namespace
}  // namespace tolvane::app
