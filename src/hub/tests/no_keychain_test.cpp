// Signing in on a desktop with no keychain (the session bus is switched
// off for this whole binary): the device flow still signs in, says in its
// plain sentence that the keychain refused the token, keeps the token in
// memory only, writes it to no file and no log line, and the next start
// finds no token.
#include "hub/sign_in.hpp"

#include "base/log.hpp"
#include "hub/keychain.hpp"

#include "fake_hub.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace tolvane::hub {
namespace {

using testing::FakeHub;
using testing::ScriptedReply;
using testing::SeenRequest;
using namespace std::chrono_literals;

constexpr std::string_view account_token = "acct-nokeychain-58";
constexpr std::string_view device_code = "dev-nokeychain-12";

struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
};

Captured& captured() {
  static Captured c;
  return c;
}

class NoKeychain : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Before the first keychain call of the process: no bus to reach.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    log::Options options;
    options.to_stderr = false;
    options.filter = "trace";
    options.capture = [](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(captured().mutex);
      captured().lines.push_back(std::string(target) + " " + std::string(message));
    };
    log::install_for_tests(options);
  }

  void SetUp() override {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("TOLVANE_HOME", (dir.path() / "tolvane").c_str(), 1);
  }

  ScriptedReply answer(const SeenRequest& r) {
    if (r.target == "/api/auth/device")
      return {200, "application/json",
              R"({"device_code":")" + std::string(device_code) + R"(","user_code":"QRST-5678","verification_uri":")" +
                  hub.url() + R"(/device","expires_in":600,"interval":0})",
              {},
              start_delay};
    if (r.target == "/api/auth/device/token")
      return {200, "application/json", R"({"access_token":")" + std::string(account_token) + R"("})"};
    if (r.target == "/api/user/me") return {200, "application/json", R"({"id":"u1","username":"ann"})"};
    if (r.target == "/api/morvales/mine")
      return {200, "application/json",
              R"([{"id":"m-1","slug":"home","name":"Home","role":"owner","origin":")" + hub.url() + R"("}])"};
    return {404, "text/plain", "not here"};
  }

  std::shared_ptr<HubShared> make_hub() {
    HubSettings settings;
    settings.base_url = hub.url();
    HubHooks hooks;
    hooks.open_browser = [this](std::string_view) { ++browsers; };
    hooks.hostname = [] { return std::string("testbox"); };
    hooks.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return std::make_shared<HubShared>(settings, nullptr, hooks);
  }

  static std::vector<std::string> texts(HubShared& h) {
    std::vector<std::string> out;
    while (auto e = h.events.try_receive()) {
      if (auto* w = std::get_if<event::Warn>(&*e)) out.push_back(w->text);
      if (auto* i = std::get_if<event::Info>(&*e)) out.push_back(i->text);
    }
    return out;
  }

  std::chrono::milliseconds start_delay{0};
  std::atomic<int> browsers{0};
  testkit::TempDir dir;
  FakeHub hub{[this](const SeenRequest& r) { return answer(r); }};
};

bool captured_line(std::string_view text) {
  std::lock_guard lock(captured().mutex);
  return std::any_of(captured().lines.begin(), captured().lines.end(),
                     [&](const std::string& line) { return line.ends_with(text); });
}

bool file_mentions(const std::filesystem::path& root, std::string_view needle) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(NoKeychain, SignInSaysSoAndKeepsTheTokenInMemoryOnly) {
  auto h = make_hub();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  h->cancel = flag;
  hub_sign_in(h, hub.url(), flag);

  std::vector<std::string> said = texts(*h);
  auto said_starting = [&](std::string_view start) {
    return std::any_of(said.begin(), said.end(), [&](const std::string& t) { return t.starts_with(start); });
  };
  EXPECT_TRUE(said_starting("signed in, but the keychain refused the token: keychain write primary:" + hub.host() + ": "))
      << ::testing::PrintToString(said);
  // Signed in for this session, with the token held in memory.
  {
    std::lock_guard lock(h->state_mutex);
    auto* in = std::get_if<state::SignedIn>(&h->state);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->me.username, "ann");
  }
  {
    std::lock_guard lock(h->account_mutex);
    ASSERT_TRUE(h->account);
    EXPECT_EQ(h->account->second.reveal(), account_token);
  }
  // The workspace step needs the keychain to look for its token: it stops
  // with the keychain's words and mints nothing.
  EXPECT_TRUE(said_starting("keychain: keychain read morvale3:" + hub.host() + "/home: "))
      << ::testing::PrintToString(said);
  for (const auto& r : hub.seen()) EXPECT_NE(r.target, "/api/user/tokens");
  EXPECT_FALSE(hub_current_session(*h));

  // Nowhere in the clear: no file of the program's folders or HOME, no log
  // line.
  EXPECT_FALSE(file_mentions(dir.path(), account_token));
  {
    std::lock_guard lock(captured().mutex);
    for (const auto& line : captured().lines) {
      EXPECT_EQ(line.find(account_token), std::string::npos) << line;
      EXPECT_EQ(line.find(device_code), std::string::npos) << line;
    }
  }

  // The next start has no token to find.
  auto next = make_hub();
  hub_sign_io_thread(next);
  std::lock_guard lock(next->state_mutex);
  EXPECT_TRUE(std::holds_alternative<state::SignedOut>(next->state));
}

// The user cancels while the hub is still handing out the code: the late
// code neither opens the browser nor brings the waiting page back.
TEST_F(NoKeychain, CancelWhileTheCodeIsHandedOutLeavesTheSignedOutPage) {
  start_delay = 600ms;
  auto h = make_hub();
  ASSERT_TRUE(start_sign_in(h, hub.url()));
  std::this_thread::sleep_for(100ms);
  cancel_sign_in(*h);
  // The sign-in thread has seen the late code by then and let go of its flag.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(h->cancel_mutex);
      if (!h->cancel && captured_line("hub :: sign-in canceled")) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(captured_line("hub :: sign-in canceled"));
  {
    std::lock_guard lock(h->state_mutex);
    EXPECT_TRUE(std::holds_alternative<state::SignedOut>(h->state));
  }
  EXPECT_EQ(browsers.load(), 0);
  for (const auto& r : hub.seen()) EXPECT_NE(r.target, "/api/auth/device/token");
}

}  // namespace
}  // namespace tolvane::hub
