// Hub address helpers, app addresses and browser opening.
#include "base/log.hpp"
#include "hub/app_url.hpp"
#include "hub/browser.hpp"
#include "hub/urls.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tolvane::hub {
namespace {

TEST(HubUrls, JoinHostAndScheme) {
  EXPECT_EQ(join_url("https://hub.example/", "/notes"), "https://hub.example/notes");
  EXPECT_EQ(join_url("https://hub.example", "notes/x"), "https://hub.example/notes/x");
  EXPECT_EQ(url_host("https://hub.example:8443/a/b"), "hub.example:8443");
  EXPECT_EQ(url_host("http://hub.example/"), "hub.example");
  EXPECT_EQ(url_host("hub.example"), "hub.example");
  EXPECT_EQ(hub_url_scheme("  HTTPS://x "), "https");
  EXPECT_EQ(hub_url_scheme("http://x"), "http");
  EXPECT_EQ(hub_url_scheme("ftp://x"), std::nullopt);
  EXPECT_EQ(hub_url_scheme("no scheme"), std::nullopt);
}

TEST(HubUrls, DoorAddress) {
  struct Case {
    std::string_view hub;
    std::optional<std::string_view> override_url;
    std::optional<std::string> door;
  };
  const Case cases[] = {
      {"https://hub.example.org", std::nullopt, "https://grpc.hub.example.org"},
      {" https://terminal.example.org./path?q#f ", std::nullopt, "https://grpc.example.org"},
      {"https://hub.example.org:8443", std::nullopt, std::nullopt},    // a port
      {"https://me@hub.example.org", std::nullopt, std::nullopt},      // a user part
      {"https://10.0.0.7", std::nullopt, std::nullopt},                // a dotted IPv4 address
      {"https://localhost", std::nullopt, std::nullopt},               // no dot
      {"http://hub.example.org", std::nullopt, std::nullopt},          // plain http
      {"https://", std::nullopt, std::nullopt},
      {"http://127.0.0.1:9", " http://127.0.0.1:5000// ", "http://127.0.0.1:5000"},
      {"https://hub.example.org", "  ", "https://grpc.hub.example.org"},  // a blank override counts for nothing
  };
  for (const auto& c : cases) EXPECT_EQ(hub_door_url(c.hub, c.override_url), c.door) << c.hub;
}

TEST(HubUrls, RedactKeepsNoCredentialsQueryOrFragment) {
  EXPECT_EQ(redact_url("https://user:secret@hub.example/path?token=abc#frag"),
            "https://hub.example/path");
  EXPECT_EQ(redact_url("https://hub.example/a@b"), "https://hub.example/a@b");
}

struct CatalogFixture : ::testing::Test {
  HubSettings settings{"ws1", "https://hub.example"};
  HubSession session{"ws1", "https://hub.example",
                     {{"notes", {"https://hub.example/apps/notes/", true}},
                      {"far", {"https://elsewhere.example/far", false}},
                      {"bare", {"hub.example/bare", false}},
                      {"empty", {"", true}}},
                     {"chat", "mail"}};
  std::vector<std::string> debug_lines;

  void SetUp() override {
    log::install_for_tests({.filter = "debug", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view message) {
                              debug_lines.emplace_back(message);
                            }});
  }
  void TearDown() override { log::install_for_tests({.to_stderr = false}); }
};

TEST_F(CatalogFixture, ResolvesCatalogPathMountAndOthers) {
  EXPECT_EQ(catalog_app_url(&session, settings, "Notes"),
            AppUrl(app_url::Catalog{"https://hub.example/apps/notes", true}));
  EXPECT_TRUE(debug_lines.empty());
  EXPECT_EQ(catalog_app_url(&session, settings, "Far"),
            AppUrl(app_url::Catalog{"https://hub.example/Far", false}));
  EXPECT_EQ(debug_lines.size(), 1u);
  EXPECT_EQ(catalog_app_url(&session, settings, "bare"),
            AppUrl(app_url::Catalog{"https://hub.example/bare", false}));
  EXPECT_EQ(debug_lines.size(), 2u);
  EXPECT_EQ(catalog_app_url(&session, settings, "empty"),
            AppUrl(app_url::Catalog{"https://hub.example/empty", true}));
  EXPECT_EQ(debug_lines.size(), 2u) << "an empty address logs nothing";
  EXPECT_EQ(catalog_app_url(&session, settings, "Chat"),
            AppUrl(app_url::PathMount{"https://hub.example/chat"}));
  EXPECT_EQ(catalog_app_url(&session, settings, "docs"), AppUrl(app_url::NotListed{}));
}

TEST_F(CatalogFixture, OtherWorkspaceOrNoSession) {
  HubSettings other{"ws2", "https://hub.example"};
  EXPECT_EQ(catalog_app_url(&session, other, "notes"), AppUrl(app_url::OtherHub{}));
  EXPECT_EQ(catalog_app_url(nullptr, settings, "notes"), AppUrl(app_url::OtherHub{}));
}

TEST(Browser, OnlyWebAddressesAreHandedOver) {
  EXPECT_TRUE(is_openable_web_address("https://hub.example/x?y"));
  EXPECT_TRUE(is_openable_web_address("HTTP://hub.example"));
  for (const char* refused : {"", "-x", "--help", "file:///etc/passwd", "javascript:alert(1)",
                              " https://x", "/etc/passwd", "https:/x", "ftp://x"})
    EXPECT_FALSE(is_openable_web_address(refused)) << refused;
}

class FakeOpener : public ::testing::Test {
protected:
  void SetUp() override {
    auto script = dir / "xdg-open";
    testkit::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "opened").string() +
                                    ".tmp'; mv '" + (dir / "opened").string() + ".tmp' '" +
                                    (dir / "opened").string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  bool wait_for_open() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(dir / "opened")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  testkit::TempDir dir;
};

TEST_F(FakeOpener, HandsTheAddressAsTheOnlyArgument) {
  testkit::EnvGuard path("PATH", dir.path().string() + ":/usr/bin:/bin");
  open_in_browser("https://hub.example/a b?q=1");
  ASSERT_TRUE(wait_for_open());
  EXPECT_EQ(testkit::read_file(dir / "opened"), "https://hub.example/a b?q=1\n");
}

TEST_F(FakeOpener, RefusedAddressNeverReachesTheOpener) {
  std::vector<std::string> warnings;
  log::install_for_tests({.to_stderr = false, .capture = [&](log::Level, std::string_view,
                                                             std::string_view message) {
                            warnings.emplace_back(message);
                          }});
  testkit::EnvGuard path("PATH", dir.path().string() + ":/usr/bin:/bin");
  open_in_browser("--version");
  open_in_browser("file:///etc/shadow?x#y");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(dir / "opened"));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].find("?x"), std::string::npos);
  log::install_for_tests({.to_stderr = false});
}

TEST(Browser, MissingOpenerIsLoggedWithoutTheQuery) {
  std::vector<std::string> warnings;
  std::mutex lock;
  log::install_for_tests({.to_stderr = false, .capture = [&](log::Level, std::string_view,
                                                             std::string_view message) {
                            std::lock_guard hold(lock);
                            warnings.emplace_back(message);
                          }});
  testkit::TempDir empty;
  testkit::EnvGuard path("PATH", empty.path().string());
  open_in_browser("https://user:pw@hub.example/x?token=secret#f");
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard hold(lock);
      if (!warnings.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::install_for_tests({.to_stderr = false});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("hub :: could not open https://hub.example/x: ")) << warnings[0];
  EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
  EXPECT_EQ(warnings[0].find("pw"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::hub
