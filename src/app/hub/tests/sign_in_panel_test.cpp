// The sign-in page's texts: who is signed in, a workspace row's first
// line, and the address a sign-in uses for the field's text.
#include "app/hub/sign_in_panel.hpp"

#include "app/hub/account_window.hpp"

#include "hub/hub_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <shared_mutex>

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

// Hosted models and the agent bridge see the hub's ready workspace through
// the readers installed from the hub record, and nothing before it.
TEST(HubLink, ReadersFollowTheReadyWorkspace) {
  auto shared = std::make_shared<hub::HubShared>(hub::HubSettings{"", "https://terminal.example.org", std::nullopt},
                                                 nullptr);
  install_hub_link(shared);
  ai::HubLink link = ai::hub_link();
  ASSERT_TRUE(link.session && link.door_url);
  EXPECT_EQ(link.session(), std::nullopt);

  auto session = std::make_shared<hub::MorvaleSession>();
  session->hub_url = "https://terminal.example.org";
  session->hub_host = "terminal.example.org";
  session->morvale.id = "m-1";
  session->morvale_token = hub::Secret("ws-token");
  {
    std::unique_lock lock(shared->session_mutex);
    shared->session = session;
  }
  auto seen = link.session();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->host, "terminal.example.org");
  EXPECT_EQ(seen->morvale_id, "m-1");
  EXPECT_EQ(seen->token.reveal(), "ws-token");
  ::unsetenv("TOLVANE_HUB_DOOR_URL");
  EXPECT_EQ(link.door_url("terminal.example.org"), "https://grpc.example.org");
  ::setenv("TOLVANE_HUB_DOOR_URL", "http://127.0.0.1:7000/", 1);
  EXPECT_EQ(link.door_url("terminal.example.org"), "http://127.0.0.1:7000");
  ::unsetenv("TOLVANE_HUB_DOOR_URL");

  // Signed out: no session again; a record that is gone reads as none.
  {
    std::unique_lock lock(shared->session_mutex);
    shared->session.reset();
  }
  EXPECT_EQ(link.session(), std::nullopt);
  shared.reset();
  EXPECT_EQ(link.session(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::app
