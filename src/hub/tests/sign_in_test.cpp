// Signing in against a fake hub on 127.0.0.1 with a real keyring: the
// device flow to a ready workspace, a restart from the keychain, sign-out,
// the refused-token paths, and no token in any log line.
#include "hub/sign_in.hpp"

#include "base/log.hpp"
#include "config/config.hpp"
#include "hub/hub_settings.hpp"
#include "hub/keychain.hpp"

#include "fake_hub.hpp"
#include "keyring_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvane::hub {
namespace {

using testing::FakeHub;
using testing::ScriptedReply;
using testing::SeenRequest;
using namespace std::chrono_literals;

// Drives the sign-in functions against a scripted HTTP hub, a real keychain and captured log
// lines, then checks what was sent, stored, reported and logged. SignIn::answer plays the hub, and
// the fixture's fields switch it to refusals and odd replies. make_hub builds the HubShared that a
// sign-in works on; the tests follow it through its event channel and its mutex-guarded state. The
// keychain, the environment and the log lines outlive a single test, so a test that leaves a token
// in the keychain has to take it out before it ends.
constexpr std::string_view account_token = "acct-canary-41";
constexpr std::string_view workspace_token = "ws-canary-77";
constexpr std::string_view device_code = "dev-canary-93";

// Every log line of the test binary, to look for tokens in.
struct LogLines {
  // Guards lines: the capture runs on whichever thread logs, sign-in threads included, while a
  // test searches.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The capture keeps this pointer, so the object has to stay in place for as long as anything may
  // log; logs() sees to that with a static.
  LogLines() {
    log::Options options;
    options.to_stderr = false;
    // The lowest level is let through, so that a token in a trace line would be found too.
    options.filter = "trace";
    options.capture = [this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(target) + " " + std::string(message));
    };
    log::install_for_tests(options);
  }
  bool mentions(std::string_view needle) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  bool has(std::string_view needle) { return mentions(needle); }
  // Matches the end of a line, because the capture puts the target in front of the message.
  std::size_t count(std::string_view line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.ends_with(line);
    }));
  }
};

// The first call installs the capture, so lines logged before it are not kept.
LogLines& logs() {
  static LogLines lines;
  return lines;
}

// gtest builds a new fixture for each test, so the counters, the switches and the fake hub start
// fresh.
class SignIn : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The first use starts the bus and sets its address in the environment. It has to come before
    // the first keychain call, since the connection is made once per process.
    ASSERT_TRUE(testing::keyring().ready());
    ::setenv("TOLVANE_HOME", (testing::keyring().home() / "tolvane").c_str(), 1);
    logs();
  }

  // The fake hub: the device flow answers pending, then slow_down, then
  // the token; the catalog lists two apps; every probe takes a while, and
  // only "brammock" is up.
  ScriptedReply answer(const SeenRequest& r) {
    // Gives the whole header value, "Bearer " included, or an empty string if the request had
    // none.
    auto bearer = [&] {
      auto it = r.headers.find("authorization");
      return it == r.headers.end() ? std::string() : it->second;
    };
    // The interval of 0 keeps the test short: device_interval raises it to one second.
    if (r.target == "/api/auth/device") {
      return {200, "application/json",
              R"({"device_code":")" + std::string(device_code) +
                  R"(","user_code":"WXYZ-1234","verification_uri":")" + hub.url() +
                  R"(/device?user_code=WXYZ-1234","expires_in":600,"interval":0})"};
    }
    if (r.target == "/api/auth/device/token") {
      // A set poll_reply takes the place of the script and leaves polls uncounted.
      if (poll_reply) return *poll_reply;
      // The count belongs to the fixture, not to one sign-in: after two polls, a second sign-in in
      // the same test gets the token at once.
      int n = ++polls;
      if (n == 1) return {400, "application/json", R"({"error":"authorization_pending"})"};
      if (n == 2) return {400, "application/json", R"({"error":"slow_down"})"};
      return {200, "application/json", R"({"access_token":")" + std::string(account_token) + R"("})"};
    }
    if (r.target == "/api/user/me") {
      if (bearer() != "Bearer " + std::string(account_token)) return {me_status, "text/plain", "no"};
      // The body "no" comes back in the client's text for a server error, "HTTP 500: no".
      if (me_status != 200) return {me_status, "text/plain", "no"};
      // The display name is blank, so the expected "signed in as ann" shows the fall back to the
      // username.
      return {200, "application/json", R"({"id":"u1","username":"ann","displayName":"  "})"};
    }
    // The origin goes out with "//" on its end, so that a session origin equal to hub.url() proves
    // the trimming.
    if (r.target == "/api/morvales/mine")
      return {200, "application/json",
              R"([{"id":"m-1","slug":"home","name":"Home","kind":"team","role":"owner","origin":")" +
                  (origin_override.empty() ? hub.url() : origin_override) +
                  R"(//"}])"};
    if (r.target == "/api/user/tokens")
      return {200, "application/json", R"({"id":"pat-1","plainTextToken":")" + std::string(workspace_token) + R"("})"};
    if (r.target == "/api/platform/apps/catalog") {
      // Only the account token is turned away here; the same request with the workspace token gets
      // the list.
      if (catalog_refuses_account && bearer() == "Bearer " + std::string(account_token)) return {403, "text/plain", "no"};
      // The first slug has blanks and a capital to show how the key is made, "strevan"; the second
      // has no "online" and is expected as offline.
      return {200, "application/json", R"([{"slug":" Strevan ","online":true},{"slug":"pellor"}])"};
    }
    if (r.target.ends_with("/actuator/health/readiness")) {
      // Counts the probes now in flight, this one included.
      int now = ++probing;
      int seen = max_probing.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen 2,
      // if another probe has stored 4 meanwhile, seen becomes 4 and the loop ends without lowering
      // it.
      while (now > seen && !max_probing.compare_exchange_weak(seen, now)) {
      }
      // Holds the probe open long enough for the others to arrive; without the wait they could
      // finish one by one and the maximum would stay low.
      std::this_thread::sleep_for(400ms);
      --probing;
      if (r.target.starts_with("/brammock/")) return {200, "application/json", R"({"status":"UP"})"};
      return {503, "text/plain", "down"};
    }
    return {404, "text/plain", "not here"};
  }

  // A second call in one test stands for a restart: new in-memory state, but the same fake hub and
  // keychain. The hooks use the fixture, so no sign-in may outlive it.
  std::shared_ptr<HubShared> make_hub() {
    HubSettings settings;
    settings.base_url = hub.url();
    HubHooks hooks;
    hooks.open_browser = [this](std::string_view url) {
      std::lock_guard lock(opened_mutex);
      opened.emplace_back(url);
    };
    hooks.hostname = [] { return std::string("testbox"); };
    // Answers each lookup as unset, so the environment of the machine cannot change a result
    // through this hook.
    hooks.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto made = std::make_shared<HubShared>(settings, nullptr, hooks);
    // saw_text drains the channels of the hubs listed here.
    hubs_made.push_back(made);
    return made;
  }

  // Waits until an event of kind E arrives; the events seen on the way are
  // kept.
  template <typename E>
  std::optional<E> wait_for(HubShared& h, std::chrono::seconds limit = 30s) {
    // A steady clock, so that a change of the system time neither shortens nor stretches the
    // limit.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<HubEvent> e;
      // Short waits let the loop look at the limit again while no event comes.
      if (h.events.receive(e, {}, 100ms) != base::ReceiveStatus::Received) continue;
      events.push_back(*e);
      // Later events stay in the channel for the next call.
      if (auto* hit = std::get_if<E>(&*e)) return *hit;
    }
    return std::nullopt;
  }

  // Every event sent so far is looked at.
  bool saw_text(std::string_view text) {
    // This empties the channels: an event taken here is kept in events, but a later wait_for no
    // longer finds it.
    for (auto& h : hubs_made)
      while (auto e = h->events.try_receive()) events.push_back(*e);
    for (const auto& e : events) {
      // The whole text has to match, not a part of it.
      if (auto* w = std::get_if<event::Warn>(&e); w && w->text == text) return true;
      if (auto* i = std::get_if<event::Info>(&e); i && i->text == text) return true;
    }
    return false;
  }

  void wait_for_services(HubShared& h) {
    // 300 rounds of 50 ms are about 15 seconds. Running out of them is no failure here, so the
    // caller has to check for itself.
    for (int i = 0; i < 300; ++i) {
      {
        // The lock ends with the inner block, before the sleep, so that the writer can get in.
        std::shared_lock lock(h.services_mutex);
        if (h.services) return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::size_t count(std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : hub.seen()) n += r.target == target;
    return n;
  }

  // Atomic because probes are answered at the same time on several threads.
  std::atomic<int> polls{0};
  std::atomic<int> probing{0};
  std::atomic<int> max_probing{0};
  // answer reads this and the three fields below without a lock, so set them while no request is
  // under way.
  int me_status = 200;
  std::optional<ScriptedReply> poll_reply;
  std::string origin_override;
  bool catalog_refuses_account = false;
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  // Touched by the test's own thread only, hence no mutex.
  std::vector<HubEvent> events;
  std::vector<std::shared_ptr<HubShared>> hubs_made;
  // Declared last because answer uses the fields above: it is built after them and destroyed
  // before them.
  FakeHub hub{[this](const SeenRequest& r) { return answer(r); }};
};

TEST_F(SignIn, DeviceFlowReachesReadyThenRestartAndSignOut) {
  auto h = make_hub();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  h->cancel = flag;
  // hub_sign_in returns only when the flow has ended, so it runs beside the test, which wants to
  // see the waiting state first.
  std::thread sign_in([&] { hub_sign_in(h, hub.url(), flag); });
  auto awaiting = wait_for<event::State>(*h);
  ASSERT_TRUE(awaiting);
  auto* browser = std::get_if<state::AwaitingBrowser>(&awaiting->state);
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->user_code, "WXYZ-1234");
  auto ready = wait_for<event::Ready>(*h);
  sign_in.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->session->origin, hub.url());  // trailing "/" gone
  EXPECT_EQ(ready->session->morvale_token.reveal(), workspace_token);
  EXPECT_TRUE(saw_text("signed in as ann"));
  EXPECT_TRUE(saw_text("minted a Morvale-scoped token for home"));
  EXPECT_FALSE(h->cancel);  // the slot held this sign-in's own flag
  {
    std::lock_guard lock(opened_mutex);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], hub.url() + "/device?user_code=WXYZ-1234");
  }
  // Pending, slow_down, then the token.
  EXPECT_EQ(polls.load(), 3);

  // The requests as sent: start and poll without authorization, the code
  // only in the poll body.
  for (const auto& r : hub.seen()) {
    if (r.target == "/api/auth/device") {
      EXPECT_EQ(r.body, R"({"clientId":"tolvane","tokenName":"tolvane on testbox"})");
      EXPECT_EQ(r.headers.count("authorization"), 0u);
    }
    if (r.target == "/api/auth/device/token") {
      EXPECT_EQ(r.body, R"({"deviceCode":")" + std::string(device_code) + R"("})");
      EXPECT_EQ(r.headers.count("authorization"), 0u);
    }
    if (r.target == "/api/user/tokens") {
      // The body is parsed, so the order of its fields does not matter.
      auto body = nlohmann::json::parse(r.body);
      EXPECT_EQ(body["name"], "tolvane:" + hub.host() + "/home");
      EXPECT_EQ(body["morvaleId"], "m-1");
      EXPECT_EQ(body["scopes"], "gravlon.read,gravlon.deploy,platform.net.host.read,platform.net.host.manage,platform.ai.use");
    }
  }

  // Both tokens in the keychain; the slug in config.toml.
  EXPECT_EQ(keychain_read(primary_account(hub.host())).value(), Secret(std::string(account_token)));
  EXPECT_EQ(keychain_read(morvale_account(hub.host(), "home")).value(), Secret(std::string(workspace_token)));
  auto config = config_file_path();
  ASSERT_TRUE(config);
  std::ifstream file(*config);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("morvale = \"home\""), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find(account_token), std::string::npos);

  // The services: the catalog's two apps, and the five others probed all
  // at once.
  wait_for_services(*h);
  {
    std::shared_lock lock(h->services_mutex);
    ASSERT_TRUE(h->services);
    EXPECT_EQ(h->services->apps.size(), 2u);
    EXPECT_TRUE(h->services->apps.contains("strevan"));
    // The other probes got 503, so they are left out.
    EXPECT_EQ(h->services->serving, (std::set<std::string>{"brammock"}));
  }
  // Five probes overlapped; asked one after another, they would have given 1.
  EXPECT_EQ(max_probing.load(), 5);
  // The line shows the name as the hub sent it, blanks and capital included, though the key is
  // "strevan".
  EXPECT_TRUE(logs().has("hub :: home has pellor (offline),  Strevan  — and, unlisted but serving, brammock"));

  // A restart signs in from the keychain: no device flow, no mint.
  std::size_t starts = count("/api/auth/device");
  std::size_t mints = count("/api/user/tokens");
  HubSettings saved = hub_settings_load();
  EXPECT_EQ(saved.workspace, "home");
  auto again = make_hub();
  {
    std::lock_guard lock(again->settings_mutex);
    // make_hub sets only the base address, so the saved slug is carried over by hand, as a real
    // start would load it.
    again->settings.workspace = saved.workspace;
  }
  hub_sign_io_thread(again);
  events.clear();
  // hub_sign_io_thread ran on this thread and has returned; its events wait in the new hub's
  // channel.
  auto ready_again = wait_for<event::Ready>(*again, 5s);
  ASSERT_TRUE(ready_again);
  EXPECT_EQ(ready_again->session->morvale_token.reveal(), workspace_token);
  EXPECT_EQ(count("/api/auth/device"), starts);
  EXPECT_EQ(count("/api/user/tokens"), mints);
  // Lets the services listing arrive first, so that it does not overlap with the sign-out.
  wait_for_services(*again);

  // Sign-out empties every account.
  hub_sign_out(again);
  // An empty optional means that the read worked and found nothing; a keychain failure would be an
  // error instead.
  EXPECT_EQ(keychain_read(primary_account(hub.host())).value(), std::nullopt);
  EXPECT_EQ(keychain_read(morvale_account(hub.host(), "home")).value(), std::nullopt);
  EXPECT_FALSE(hub_current_session(*again));
  EXPECT_EQ(hub_current_session(*again).error(), "not signed in to the dravik hub — ⌘, → dravik");
  EXPECT_EQ(hub_settings_load().workspace, "");

  // No token and no device code in any log line.
  for (std::string_view secret : {account_token, workspace_token, device_code})
    EXPECT_FALSE(logs().mentions(secret)) << secret;
}

TEST_F(SignIn, RefusedProfileSignsOutAndKeepsTheToken) {
  ASSERT_TRUE(keychain_write(primary_account(hub.host()), Secret(std::string(account_token))));
  for (int status : {401, 403}) {
    me_status = status;
    auto h = make_hub();
    // Before the keychain has been read the state is still Loading.
    EXPECT_EQ(hub_status_text(*h), "still reading the keychain…");
    hub_sign_io_thread(h);
    EXPECT_TRUE(saw_text(hub.host() + ": the saved token was rejected — sign in again"));
    std::lock_guard lock(h->state_mutex);
    EXPECT_TRUE(std::holds_alternative<state::SignedOut>(h->state));
  }
  me_status = 500;
  auto h = make_hub();
  hub_sign_io_thread(h);
  // A server error is reported as it came, not as a rejected token.
  EXPECT_TRUE(saw_text(hub.host() + ": HTTP 500: no"));
  // Read after 401, 403 and 500, so this one check shows that none of them removed the token.
  EXPECT_EQ(keychain_read(primary_account(hub.host())).value(), Secret(std::string(account_token)));
  // The keychain is shared with the tests that follow.
  ASSERT_TRUE(keychain_delete(primary_account(hub.host())));
}

TEST_F(SignIn, CatalogRefusingTheAccountTokenIsReadWithTheWorkspaceToken) {
  catalog_refuses_account = true;
  ASSERT_TRUE(keychain_write(primary_account(hub.host()), Secret(std::string(account_token))));
  auto h = make_hub();
  hub_sign_io_thread(h);
  wait_for_services(*h);
  std::shared_lock lock(h->services_mutex);
  ASSERT_TRUE(h->services);
  EXPECT_EQ(h->services->apps.size(), 2u);
  // Once with the account token, answered 403, and once more with the workspace token.
  EXPECT_EQ(count("/api/platform/apps/catalog"), 2u);
  // hub_sign_out runs on this same thread; if it took services_mutex for writing while the shared
  // lock was held, it would never return.
  lock.unlock();
  hub_sign_out(h);
}

TEST_F(SignIn, AccountTokenNeverGoesToAnotherHostsCatalog) {
  // The same server under another name: a host the hub did not name as
  // its own.
  origin_override = "http://localhost:" + hub.host().substr(hub.host().find(':') + 1);
  ASSERT_TRUE(keychain_write(primary_account(hub.host()), Secret(std::string(account_token))));
  auto h = make_hub();
  hub_sign_io_thread(h);
  wait_for_services(*h);
  std::size_t catalogs = 0;
  for (const auto& r : hub.seen()) {
    if (r.target != "/api/platform/apps/catalog") continue;
    ++catalogs;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + std::string(workspace_token));
  }
  // One request, with the workspace token straight away; on the hub's own host the account token
  // is tried first, which makes two when it is refused.
  EXPECT_EQ(catalogs, 1u);
  hub_sign_out(h);
}

TEST_F(SignIn, CancelledSignInLeavesTheStateAndTheNewerFlag) {
  auto h = make_hub();
  auto first = std::make_shared<std::atomic<bool>>(false);
  h->cancel = first;
  std::thread sign_in([&] { hub_sign_in(h, hub.url(), first); });
  // The first State event shows that the sign-in has reached the browser step, so the cancel below
  // hits it while it polls.
  ASSERT_TRUE(wait_for<event::State>(*h));
  // A newer sign-in takes the slot and cancels the first.
  auto newer = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(h->cancel_mutex);
    // The old flag is raised before the slot is overwritten; afterwards h->cancel would name the
    // newer sign-in.
    h->cancel->store(true);
    h->cancel = newer;
  }
  sign_in.join();
  // A sign-in that ends empties the slot only if its own flag is still in it.
  EXPECT_EQ(h->cancel, newer);
  std::lock_guard lock(h->state_mutex);
  // The cancelled sign-in does not reset the page, which by then belongs to the newer one.
  EXPECT_TRUE(std::holds_alternative<state::AwaitingBrowser>(h->state));
  EXPECT_TRUE(logs().has("hub :: sign-in canceled"));
}

TEST_F(SignIn, PollEndingsGiveTheirWarnings) {
  struct Case {
    ScriptedReply reply;
    std::string warning;
  };
  const Case cases[] = {
      {{400, "application/json", R"({"error":"access_denied"})"}, "sign-in was declined in the browser"},
      {{400, "application/json", R"({"error":"expired_token"})"}, "the sign-in code expired — try again"},
      {{400, "application/json", R"({"error":"invalid_grant"})"}, "sign-in failed: hub said `invalid_grant`"},
      {{200, "application/json", R"({})"}, "sign-in failed: hub returned an empty token"},
      {{200, "text/html", "<html></html>"}, "sign-in failed: decode: " + std::string(html_reply_text)},
  };
  // The events of earlier rounds are kept, but the five warnings differ, so an old one cannot
  // satisfy a later check.
  for (const Case& c : cases) {
    poll_reply = c.reply;
    auto h = make_hub();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Runs on this thread, since each of these replies ends the flow at the first poll.
    hub_sign_in(h, hub.url(), flag);
    EXPECT_TRUE(saw_text(c.warning)) << c.warning;
    std::lock_guard lock(h->state_mutex);
    EXPECT_TRUE(std::holds_alternative<state::SignedOut>(h->state)) << c.warning;
  }
}

TEST_F(SignIn, PlainHttpHubIsRefusedBeforeAnythingIsSent) {
  auto h = make_hub();
  // The fake hub is plain http as well, but on the loopback address; it is the other host that
  // gets this refused.
  hub_sign_in(h, "http://hub.example", std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(saw_text("sign-in: network: refusing to sign in over plain http to hub.example"));
  EXPECT_TRUE(hub.seen().empty());
}

TEST_F(SignIn, StatusTextsAndTheWorkspaceList) {
  auto h = make_hub();
  const std::pair<HubState, std::string_view> cases[] = {
      {state::Loading{}, "still reading the keychain…"},
      {state::SignedOut{}, "not signed in to the dravik hub — ⌘, → dravik"},
      {state::AwaitingBrowser{}, "sign-in is waiting on the browser"},
      {state::SignedIn{}, "signed in, but no Morvale chosen — ⌘, → dravik"},
  };
  for (const auto& [state, text] : cases) {
    hub_set_state(*h, state);
    EXPECT_EQ(hub_status_text(*h), text);
  }
  // A full list goes in first, because a new hub's list is empty anyway and clearing it would
  // prove nothing.
  hub_store_morvales(*h, {MorvaleInfo{}});
  hub_store_morvales(*h, {});
  EXPECT_TRUE(h->morvales.empty());
  std::optional<event::Morvales> last;
  // Reads the channel to its end and keeps the newest list, passing over the State events and the
  // list of one.
  while (auto e = h->events.try_receive())
    if (auto* m = std::get_if<event::Morvales>(&*e)) last = *m;
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->list.empty());
  // A refresh with nobody signed in sends nothing.
  hub_list_refresh(h);
  EXPECT_TRUE(hub.seen().empty());
}

TEST_F(SignIn, PanelStartsReplaceAndCancelTheRunningSignIn) {
  std::vector<HubSettings> saved;
  // The log lines cover the whole binary, so cancels from earlier tests are subtracted.
  std::size_t cancelled_before = logs().count("hub :: sign-in canceled");
  auto h = make_hub();
  h->hooks.save_settings = [&](const HubSettings& s) { saved.push_back(s); };
  // Blanks and the end slash are dropped before the address is compared with the saved one, so
  // this counts as no change.
  ASSERT_TRUE(start_sign_in(h, " " + hub.url() + "/ "));
  ASSERT_TRUE(wait_for<event::State>(*h));  // waiting on the browser
  std::shared_ptr<std::atomic<bool>> first;
  {
    std::lock_guard lock(h->cancel_mutex);
    // Keeps the first flag alive and at hand after the slot has moved on to the second sign-in.
    first = h->cancel;
  }
  ASSERT_TRUE(first);
  EXPECT_TRUE(saved.empty());  // the address did not change
  ASSERT_TRUE(start_sign_in(h, hub.url()));
  EXPECT_TRUE(first->load());
  // Sign-out cancels the running sign-in too, and leaves the slot empty.
  ASSERT_TRUE(start_sign_out(h));
  std::shared_ptr<std::atomic<bool>> left;
  {
    std::lock_guard lock(h->cancel_mutex);
    left = h->cancel;
  }
  EXPECT_FALSE(left);
  // Both sign-ins stop at their next look at the flag, and sign-out ends
  // signed out.
  std::size_t cancelled = 0;
  // The count is assigned inside the condition, so the value that ended the loop is the one
  // checked below; the limit is about 5 seconds.
  for (int i = 0; i < 100 && (cancelled = logs().count("hub :: sign-in canceled") - cancelled_before) < 2; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cancelled, 2u);
  for (int i = 0; i < 100 && !saw_text("signed out"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(saw_text("signed out"));
}

TEST(DeviceTimes, DeadlineAndInterval) {
  // Zero stands for no usable lifetime and gives the cap of 900 seconds; 899 passes unchanged and
  // 3600 is cut to 900.
  EXPECT_EQ(device_deadline(0), 900s);
  EXPECT_EQ(device_deadline(899), 899s);
  EXPECT_EQ(device_deadline(900), 900s);
  EXPECT_EQ(device_deadline(3600), 900s);
  EXPECT_EQ(device_interval(0), 1s);
  EXPECT_EQ(device_interval(5), 5s);
  // The cap has to apply to the unsigned value: turned into a signed 64-bit count first, it would
  // be -1.
  EXPECT_EQ(device_interval(UINT64_MAX), 900s);
}

TEST(DeviceRecords, StartReplyWithoutUserCode) {
  auto read = records::wire_read<DeviceInit>(R"({"device_code":"d","verification_uri":"u"})");
  ASSERT_FALSE(read);
  // The position is that of the object's opening brace, as a missing field has no place of its
  // own.
  EXPECT_EQ(read.error(), "missing field `user_code` at line 1 column 1");
}

}  // namespace
}  // namespace tolvane::hub
