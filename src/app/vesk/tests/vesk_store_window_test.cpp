// The vesk store in the real window of a program signed in to a fake hub
// on 127.0.0.1 (its sign-in token from the environment, its Morvale token
// minted by the hub and kept in a private keyring), with the hub's vesk
// registry a real gRPC server on 127.0.0.1: opening the store lists both
// of the registry's catalogs, asked with the Morvale's own token and id,
// which never reach the log.
#include "app/tests/program_window.hpp"

#include "hub/tests/fake_hub.hpp"
#include "hub/tests/keyring_session.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "vesk_registry.grpc.pb.h"

namespace tolvane {
namespace {

namespace pb = nuvix::common::vesk::v1;
using program_window::Box;
using program_window::Rgb;
using program_window::rgb_of;

// The hub's reply, the expected metadata and the log search share this text, which is distinctive
// enough not to turn up in a log by chance.
constexpr std::string_view morvale_token = "morvale-window-canary";

// gRPC runs the handlers on its own threads while the test thread polls, so both sets are touched
// only under the mutex. Being sets, they fold repeated requests into one element.
struct Registry final : pb::VeskRegistry::Service {
  std::mutex mutex;
  std::set<int> listed_scopes;
  std::set<std::string> seen;  // "authorization|morvale-id"

  grpc::Status PullVesk(grpc::ServerContext*, const pb::PullVeskRequest*, pb::PullVeskResponse*) override {
    return {grpc::StatusCode::NOT_FOUND, "no"};
  }
  grpc::Status ListVesks(grpc::ServerContext* context, const pb::ListVesksRequest* request,
                         pb::ListVesksResponse* out) override {
    const auto& md = context->client_metadata();
    std::string authorization, morvale;
    // Metadata values are string_refs with no terminating null, hence the copy by pointer and
    // length. A header that wasn't sent leaves its string empty, which still lands in `seen` and
    // breaks the exact comparison at the end.
    if (auto a = md.find("authorization"); a != md.end()) authorization.assign(a->second.data(), a->second.size());
    if (auto m = md.find("morvale-id"); m != md.end()) morvale.assign(m->second.data(), m->second.size());
    {
      std::lock_guard lock(mutex);
      listed_scopes.insert(request->scope());
      seen.insert(authorization + "|" + morvale);
    }
    out->set_configured(true);
    out->set_catalog_label("Home");
    auto* vesk = out->add_vesks();
    vesk->set_repository("home/notes");
    vesk->set_version("v1");
    vesk->set_manifest_json(
        R"({"slug":"notes","version":"1.0.0","title":"Notes","capabilities":["CANVAS"],"canvas":{"width":100,"height":100}})");
    return grpc::Status::OK;
  }
};

class VeskStoreWindowTest : public program_window::ProgramWindowTest {
 protected:
  void SetUp() override {
    // GoogleTest runs TearDown after a skip as well; server_ is then still null, which is why
    // TearDown tests it.
    if (!hub::testing::keyring().ready()) GTEST_SKIP() << "no private keyring (dbus-daemon, gnome-keyring-daemon)";
    ProgramWindowTest::SetUp();
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free one. gRPC writes it to port_ during BuildAndStart, so
    // port_ means nothing before that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder takes a bare pointer: registry_ is declared before server_ so that it is
    // destroyed after it.
    builder.RegisterService(&registry_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    ProgramWindowTest::TearDown();
    if (server_) server_->Shutdown();
  }

  // The hub's whole script: who the account is, which Morvales it has, and the minting of a token.
  // The Morvale's origin is the fake hub's own address, and other requests get a 404.
  hub::testing::ScriptedReply answer(const hub::testing::SeenRequest& r) {
    if (r.target == "/api/user/me") return {200, "application/json", R"({"id":"u1","username":"ann","displayName":"Ann"})"};
    if (r.target == "/api/morvales/mine")
      return {200, "application/json",
              R"([{"id":"m-1","slug":"home","name":"Home","role":"OWNER","origin":")" + fake_hub_.url() + R"("}])"};
    if (r.target == "/api/user/tokens" && r.method == "POST")
      return {200, "application/json", R"({"id":"pat-1","plainTextToken":")" + std::string(morvale_token) + R"("})"};
    return {404, "text/plain", "not here"};
  }

  hub::testing::FakeHub fake_hub_{[this](const hub::testing::SeenRequest& r) { return answer(r); }};
  Registry registry_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(VeskStoreWindowTest, SignedInTheStoreListsTheRegistrysCatalogsWithTheMorvalesToken) {
  // The name "home" matches the slug in the hub's reply, which ties this configuration to the id
  // m-1.
  write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n[hub]\nurl = \"" +
               fake_hub_.url() + "\"\nmorvale = \"home\"\n");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus);
  // The account's token differs from the Morvale's, so the registry's record shows which of the
  // two was sent.
  start({{"TOLVANE_HUB_PAT", "account-window-canary"},
         {"TOLVANE_HUB_DOOR_URL", "http://127.0.0.1:" + std::to_string(port_)},
         {"DBUS_SESSION_BUS_ADDRESS", bus}});
  ASSERT_FALSE(HasFatalFailure());
  // The store is opened only once the hub connection is logged, so its requests can carry the
  // minted token.
  ASSERT_TRUE(program_window::wait_until([&] { return logged("hub :: on Home"); })) << log_text();

  key("alt+shift+s");
  // The store is recognised by its fill colour: the bounds of the matching pixels must be over 400
  // wide.
  const Rgb fill = rgb_of(theme_.bg_modal);
  EXPECT_TRUE(program_window::wait_until([&] {
    const program_window::Picture picture = photograph();
    auto store = program_window::bounds_of(picture, Box{0, 0, picture.width, picture.height},
                                           [&](Rgb c) { return c == fill; });
    return store && store->x1 - store->x0 > 400;
  })) << log_text();
  EXPECT_TRUE(program_window::wait_until([&] {
    // Locked anew for each poll, so the handlers can record requests in between.
    std::lock_guard lock(registry_.mutex);
    return registry_.listed_scopes.size() == 2;
  })) << log_text();
  {
    std::lock_guard lock(registry_.mutex);
    // Equality with a single element covers every request seen so far: one sent with another token
    // or id, or with none, would add a second element.
    EXPECT_EQ(registry_.seen, (std::set<std::string>{"Bearer " + std::string(morvale_token) + "|m-1"}));
  }
  EXPECT_EQ(log_text().find(morvale_token), std::string::npos);
  EXPECT_EQ(log_text().find("account-window-canary"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
