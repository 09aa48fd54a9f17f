// The sign-in page's texts: who is signed in, a workspace row's first
// line, and the address a sign-in uses for the field's text.
#include "app/hub/sign_in_panel.hpp"

#include "hub/hub_settings.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

TEST(SignInPanel, SignedInLine) {
  hub::state::SignedIn in;
  in.hub_url = "https://Hub.Example.org:8443/";
  in.me.username = "ann";
  EXPECT_EQ(signed_in_line(in), "signed in as ann (@ann) at hub.example.org:8443");
  in.me.display_name = "  \t";
  EXPECT_EQ(signed_in_line(in), "signed in as ann (@ann) at hub.example.org:8443");
  in.me.display_name = " Ann Lee ";
  EXPECT_EQ(signed_in_line(in), "signed in as  Ann Lee  (@ann) at hub.example.org:8443");
}

TEST(SignInPanel, MorvaleRowLabel) {
  hub::MorvaleInfo entry;
  entry.slug = "home";
  entry.name = "Home";
  EXPECT_EQ(morvale_row_label(entry, true), "◉ Home  (home)");
  EXPECT_EQ(morvale_row_label(entry, false), "○ Home  (home)");
  entry.name = "   ";
  EXPECT_EQ(morvale_row_label(entry, false), "○ home  (home)");
}

TEST(SignInPanel, SignInAddress) {
  EXPECT_EQ(sign_in_address(""), hub::default_hub_url);
  EXPECT_EQ(sign_in_address("  \t "), hub::default_hub_url);
  EXPECT_EQ(sign_in_address("  hub.example.org/ "), "hub.example.org/");
  // What the sign-in then compares with the saved address.
  EXPECT_EQ(hub::normalize_hub_url(sign_in_address("  hub.example.org// ")), "https://hub.example.org");
}

}  // namespace
}  // namespace tolvane::app
