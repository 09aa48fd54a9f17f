// The hub's sign-in page in the real window, against a fake hub on
// 127.0.0.1 that hands out a device code and keeps it pending: the
// palette's "Sign in to dravik…" opens the settings window on its account
// page, "sign in" shows the code large with the approval address,
// the address (and nothing else) goes to the desktop's opener, again on
// "open browser", and "cancel" brings the signed-out page back.
#include "app/tests/program_window.hpp"

#include "config/theme.hpp"

#include "hub/tests/fake_hub.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;

class SignInWindowTest : public program_window::ProgramWindowTest {
protected:
  hub::testing::ScriptedReply answer(const hub::testing::SeenRequest& r) {
    if (r.target == "/api/auth/device")
      return {200, "application/json",
              R"({"device_code":"dev-window-1","user_code":"WXYZ-1234","verification_uri":")" + approval() +
                  R"(","expires_in":600,"interval":1})"};
    if (r.target == "/api/auth/device/token") return {400, "application/json", R"({"error":"authorization_pending"})"};
    if (r.target == "/api/user/me") return {200, "application/json", R"({"id":"u1","username":"ann","displayName":"Ann"})"};
    if (r.target == "/api/morvales/mine")
      return {200, "application/json",
              R"([{"id":"m-1","slug":"home","name":"Home","role":"OWNER","origin":")" + fake_hub.url() + R"("}])"};
    return {404, "text/plain", "not here"};
  }
  std::string approval() const { return fake_hub.url() + "/device"; }

  // The account page's body in the settings window (660 × 560 at most,
  // centred): below the title and the page row, above the bottom bar.
  Box account_box(const Picture& p) const {
    int w = std::min(660, p.width - 24), h = std::min(560, p.height - 24);
    Box window{(p.width - w) / 2, (p.height - h) / 2, (p.width + w) / 2, (p.height + h) / 2};
    return {window.x0 + 12, window.y0 + 110, window.x1 - 12, window.y1 - 70};
  }

  // The palette's command, typed and chosen.
  void open_account_page() {
    key("ctrl+shift+k");
    // A picture taken means the palette has drawn its query field, which
    // then takes what is typed.
    photograph();
    type_line("sign in to dravik");
  }

  // The code's pixels: the amber lightened toward white. Smoothed edges and
  // the amber of other texts are darker and bluer-less than this.
  static bool code_pixel(Rgb c) { return c.r >= 225 && c.b >= 105 && int(c.r) - int(c.b) >= 60; }

  // Text in the amber accent. Small text is drawn smoothed and thin, so its
  // pixels are the accent's warm hue at any strength rather than the accent
  // itself; the page's other texts are grey, white or cyan.
  static bool warm_pixel(Rgb c) { return c.r >= 110 && int(c.r) - int(c.b) >= 50; }

  // The lowest band of amber text in the box (its rows, with its left and
  // right ends).
  std::optional<Box> lowest_band(const Picture& p, Box box) const {
    return program_window::lowest_band_of(p, box, warm_pixel, 40);
  }

  // The bands of amber text in the box, top to bottom.
  std::vector<Box> warm_bands(const Picture& p, Box box) const { return program_window::bands_of(p, box, warm_pixel); }

  // Starts the program with the amber look, the fake hub as `[hub]` and
  // the fake opener first on PATH.
  void start_with_fake_hub(const std::string& hub_keys, const program_window::Env& more = {}) {
    fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    opened_file = home_ / "opened.txt";
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << opened_file.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n[hub]\nurl = \"" +
                 fake_hub.url() + "\"\n" + hub_keys);
    // The amber look: its accent stands well apart from the cyan of the
    // page's notice line and the grey of its comments.
    auto amber = theme_from_toml(builtin_theme_text("dravik-amber"));
    ASSERT_TRUE(amber);
    theme_ = *amber;
    const char* path = std::getenv("PATH");
    program_window::Env env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                               {"TOLVANE_LOG", "info"},
                               {"TOLVANE_THEME", "dravik-amber"}};
    for (const auto& [k, v] : more) env[k] = v;
    start(env);
  }

  std::string opened() const { return fs::exists(opened_file) ? testkit::read_file(opened_file) : std::string(); }

  hub::testing::FakeHub fake_hub{[this](const hub::testing::SeenRequest& r) { return answer(r); }};
  fs::path opened_file;
};

TEST_F(SignInWindowTest, CodeAndAddressShowAndOnlyTheAddressGoesToTheOpener) {
  // A fake opener first on PATH writes how many arguments it got, then
  // each of them.
  start_with_fake_hub("");
  ASSERT_FALSE(HasFatalFailure());
  // Without a desktop bus the start-up keychain read fails and says so:
  // the page is the signed-out one.
  ASSERT_TRUE(wait_until([&] { return logged("hub :: keychain: "); })) << log_text();

  open_account_page();
  ASSERT_TRUE(wait_until([&] { return logged("settings :: account page opened"); })) << log_text();
  photograph();
  std::optional<Box> sign_in;
  Picture page;
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    sign_in = lowest_band(page, account_box(page));
    return sign_in.has_value();
  }));
  click_at((sign_in->x0 + sign_in->x1) / 2, (sign_in->y0 + sign_in->y1) / 2);
  // Off the page, so no button is drawn hovered (its label lightened).
  move_pointer(5, 5);

  // The hub handed out the code: the browser opened once, with the address
  // as its one argument.
  const std::string once = "1\n" + approval() + "\n";
  ASSERT_TRUE(wait_until([&] { return opened() == once; })) << opened() << log_text();

  // The code, large, in the accent lightened toward white.
  std::optional<Box> code_box;
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    code_box = program_window::bounds_of(page, account_box(page),
                                         code_pixel);
    return code_box && code_box->y1 - code_box->y0 >= 16;
  })) << log_text();
  // The three buttons stand in one row below it: "open browser" first.
  std::optional<Box> buttons = lowest_band(page, account_box(page));
  ASSERT_TRUE(buttons);
  EXPECT_GT(buttons->y0, code_box->y1);
  click_at(buttons->x0 + 20, (buttons->y0 + buttons->y1) / 2);
  ASSERT_TRUE(wait_until([&] { return opened() == once + once; })) << opened();
  move_pointer(5, 5);

  // "cancel", the last of the row: the signed-out page is back at once.
  click_at(buttons->x1 - 10, (buttons->y0 + buttons->y1) / 2);
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    auto left = program_window::bounds_of(page, account_box(page),
                                         code_pixel);
    return !left.has_value();
  }));
  EXPECT_TRUE(wait_until([&] { return logged("hub :: sign-in canceled"); })) << log_text();
  EXPECT_EQ(opened(), once + once);
}

// Signed in from TOLVANE_HUB_PAT (no keychain on this desktop): the page
// names the user, marks the configured workspace, and "sign out" brings the
// signed-out page back; the token shows in no log line.
TEST_F(SignInWindowTest, SignedInPageListsTheWorkspaceAndSignsOut) {
  start_with_fake_hub("morvale = \"home\"\n", {{"TOLVANE_HUB_PAT", "pat-window-canary"}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("hub :: signed in as Ann"); })) << log_text();
  open_account_page();
  ASSERT_TRUE(wait_until([&] { return logged("settings :: account page opened"); })) << log_text();
  // Amber, top to bottom: the heading, "sign out", "// morvale", the
  // current workspace's row (a row not current is drawn in plain text) and
  // "refresh"; no "re-mint token" while no workspace token works.
  std::vector<Box> bands;
  Picture page;
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    bands = warm_bands(page, account_box(page));
    return bands.size() == 5;
  })) << bands.size();
  move_pointer(5, 5);
  click_at(bands[1].x0 + 10, (bands[1].y0 + bands[1].y1) / 2);
  ASSERT_TRUE(wait_until([&] { return logged("hub :: signed out"); })) << log_text();
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    return warm_bands(page, account_box(page)).size() == 3;  // heading, "a different dravik", "sign in"
  }));
  EXPECT_EQ(log_text().find("pat-window-canary"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
