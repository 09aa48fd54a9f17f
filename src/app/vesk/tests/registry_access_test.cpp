// The store reaching the hub's registry through the hub's shared record:
// each sign-in state answers as the store shows it, and with a workspace
// ready the store thread lists and installs from a real gRPC registry on
// 127.0.0.1, sending the workspace's own token and id.
#include "app/vesk/registry_access.hpp"

#include "app/vesk/vesk_store.hpp"
#include "vesk/registry.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <testkit/testkit.hpp>
#include <vesk/bundle.hpp>

#include <mutex>
#include <thread>

#include "vesk_registry.grpc.pb.h"

namespace tolvane::app {
namespace {
namespace pb = nuvix::common::vesk::v1;
using namespace std::chrono_literals;

// The explicit length keeps the zero bytes: built from the literal alone, the string would end at
// its first character and be empty.
const std::string module_bytes = std::string("\0asm\x01\0\0\0", 8);
// Served both as a pulled vesk's config and as its catalog entry's manifest, so the slug "notes"
// is the same in both.
const std::string manifest_text =
    R"({"slug":"notes","version":"1.0.0","title":"Notes","capabilities":["CANVAS"],"canvas":{"width":100,"height":100}})";

// Gives the bare hex digest. The "sha256:" prefix appears only on the manifest digest in PullVesk,
// not on the two digests made here.
std::string digest(const std::string& bytes) {
  return vesk::sha256_digest_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// gRPC calls the handlers on its own threads while the test reads the record, so `seen` is touched
// only under `mutex`. Each handler notes its caller before it fills in an answer.
struct Registry final : pb::VeskRegistry::Service {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // authorization, morvale id

  // Whatever repository is asked for, the answer is the same vesk at "v2", the version ListVesks
  // announces, so a fresh install counts as up to date.
  grpc::Status PullVesk(grpc::ServerContext* context, const pb::PullVeskRequest* request,
                        pb::PullVeskResponse* out) override {
    note(context);
    out->set_repository(request->repository());
    out->set_reference("v2");
    // A filler of the right length, computed from nothing; the config and wasm digests below are
    // the real ones of the bytes sent.
    out->set_manifest_digest("sha256:" + std::string(64, 'b'));
    out->set_config(manifest_text);
    out->set_config_digest(digest(manifest_text));
    out->set_wasm(module_bytes);
    out->set_wasm_digest(digest(module_bytes));
    return grpc::Status::OK;
  }
  // Label and repository depend on the scope, so a test can tell which catalog ended up in which
  // section.
  grpc::Status ListVesks(grpc::ServerContext* context, const pb::ListVesksRequest* request,
                         pb::ListVesksResponse* out) override {
    note(context);
    out->set_configured(true);
    out->set_catalog_label(request->scope() == pb::REGISTRY_SCOPE_PUBLIC ? "Everyone" : "Home");
    auto* vesk = out->add_vesks();
    vesk->set_repository(request->scope() == pb::REGISTRY_SCOPE_PUBLIC ? "acme/notes" : "home/notes");
    vesk->set_version("v2");
    vesk->set_manifest_json(manifest_text);
    return grpc::Status::OK;
  }
  // Metadata values aren't null-terminated and belong to the call, so they are copied by pointer
  // and size. A missing header is recorded as an empty string, which the later comparison would
  // then catch.
  void note(grpc::ServerContext* context) {
    const auto& md = context->client_metadata();
    std::string authorization, morvale;
    if (auto a = md.find("authorization"); a != md.end()) authorization.assign(a->second.data(), a->second.size());
    if (auto m = md.find("morvale-id"); m != md.end()) morvale.assign(m->second.data(), m->second.size());
    std::lock_guard lock(mutex);
    seen.emplace_back(authorization, morvale);
  }
};

std::shared_ptr<hub::HubShared> hub_in(hub::HubState state) {
  auto shared = std::make_shared<hub::HubShared>(hub::HubSettings{}, nullptr);
  shared->state = std::move(state);
  return shared;
}

// Sets only the session and leaves `state` as it was: the second test stays at SignedOut there and
// still gets its listings. The two tokens differ so that a test can see which one is sent.
void make_ready(hub::HubShared& shared, std::string hub_url) {
  auto session = std::make_shared<hub::MorvaleSession>();
  session->hub_url = std::move(hub_url);
  session->morvale.id = "m-42";
  session->account_token = hub::Secret("account-token");
  session->morvale_token = hub::Secret("morvale-token");
  // The session is complete before it is published, and the exclusive lock covers the swap because
  // the store thread may be reading the pointer.
  std::unique_lock lock(shared.session_mutex);
  shared.session = session;
}

TEST(RegistryAccess, EachSignInStateAnswersAsTheStoreShowsIt) {
  struct Case {
    hub::HubState state;
    uint8_t reason;
    RegistryListing::Kind shown;
  };
  const std::vector<Case> cases = {
      {hub::state::Loading{}, 0, RegistryListing::Kind::ReadingSignIn},
      {hub::state::SignedOut{}, 1, RegistryListing::Kind::SignedOut},
      {hub::state::AwaitingBrowser{}, 1, RegistryListing::Kind::SignedOut},
      {hub::state::SignedIn{}, 2, RegistryListing::Kind::NoMorvale},
  };
  for (const Case& c : cases) {
    auto shared = hub_in(c.state);
    auto access = hub_registry_connector(shared)();
    auto* not_signed_in = std::get_if<RegistryAccess::NotSignedIn>(&access.value);
    ASSERT_TRUE(not_signed_in);
    EXPECT_EQ(not_signed_in->reason, c.reason);
    // The same reason number is passed on as a catalog report, tying the connector's answer to
    // what the store shows: 2, for instance, must come out as NoMorvale.
    EXPECT_EQ(listing_from_report({CatalogReport::NotSignedIn{c.reason}}).kind, c.shown);
  }
  // No hub record at all: its sign-in hasn't been read.
  auto gone = hub_registry_connector(std::weak_ptr<hub::HubShared>())();
  EXPECT_EQ(std::get<RegistryAccess::NotSignedIn>(gone.value).reason, 0);

  // A ready workspace: the door from the hub's address, or none from an
  // address that gives none.
  testkit::EnvGuard no_door("TOLVANE_HUB_DOOR_URL", std::nullopt);
  // With the override variable cleared, the door has to come from the hub's address: the host's
  // first label, "terminal", becomes "grpc".
  auto shared = hub_in(hub::state::SignedIn{});
  make_ready(*shared, "https://terminal.example.org");
  auto access = hub_registry_connector(shared)();
  auto& connected = std::get<RegistryAccess::Connected>(access.value);
  EXPECT_EQ(connected.connection->door, "https://grpc.example.org");
  EXPECT_EQ(connected.connection->token, "morvale-token");
  EXPECT_EQ(connected.connection->morvale_id, "m-42");
  // The session is as ready as before, but a numeric host with a port yields no door, so the
  // answer is Unreachable and not NotSignedIn.
  make_ready(*shared, "http://10.0.0.5:8080");
  EXPECT_TRUE(std::holds_alternative<RegistryAccess::Unreachable>(hub_registry_connector(shared)().value));
}

TEST(RegistryAccess, AReadyWorkspaceListsAndInstallsFromTheRegistry) {
  Registry service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one. `port` is filled in by BuildAndStart, so the door
  // variable can be set only after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  testkit::EnvGuard door("TOLVANE_HUB_DOOR_URL", "http://127.0.0.1:" + std::to_string(port));
  testkit::TempDir dir;

  auto shared = hub_in(hub::state::SignedOut{});
  StoreState state;
  auto events = std::make_shared<StoreEvents>(store_channel_capacity);
  auto requests = std::make_shared<StoreRequests>(store_channel_capacity);
  state.events = events;
  state.builtins_folder = dir / "bundled";
  state.installed_folder = dir / "installed";
  state.stamp_path = dir / "catalog-checked";
  state.registry = hub_registry_connector(shared);
  state.calls = std::make_shared<GrpcStoreRegistry>();
  // The state moves into the thread, hence `mutable`; the test keeps its own pointers to both
  // channels to send requests and read events.
  std::thread thread([state = std::move(state), requests]() mutable { vesk_store_run(std::move(state), requests); });

  // The listings the store shows, as they come.
  std::array<RegistryListing, 2> listings;
  std::vector<store_event::Pulled> pulls;
  // Drains events into `listings` and `pulls` until `done` holds or the limit passes. `done` is
  // tested first, so a condition that is already true returns without reading any event.
  auto take = [&](std::chrono::milliseconds limit, auto done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      while (auto event = events->try_receive()) {
        if (auto* catalog = std::get_if<store_event::Catalog>(&*event))
          listings[catalog->is_public ? 1 : 0] = listing_from_report(catalog->report);
        if (auto* pulled = std::get_if<store_event::Pulled>(&*event)) pulls.push_back(std::move(*pulled));
      }
      std::this_thread::sleep_for(10ms);
    }
    // Asked once more because the last pass may have met the condition just as time ran out.
    return done();
  };

  // Signed out: both sections say so, and nothing reached the registry.
  requests->send(store_request::RefreshCatalog{});
  // Only the public section is waited for; the next line reads the other at once, so its report
  // must not come later.
  EXPECT_TRUE(take(5000ms, [&] { return listings[1].kind == RegistryListing::Kind::SignedOut; }));
  EXPECT_EQ(listings[0].kind, RegistryListing::Kind::SignedOut);
  {
    std::lock_guard lock(service.mutex);
    EXPECT_TRUE(service.seen.empty());
  }

  // Signed in with a Morvale: both catalogs, asked with its token and id.
  make_ready(*shared, "https://terminal.example.org");
  requests->send(store_request::RefreshCatalog{});
  // The listing still says SignedOut from the first round, so waiting for Listed can't be
  // satisfied by an old report.
  EXPECT_TRUE(take(10000ms, [&] { return listings[1].kind == RegistryListing::Kind::Listed; }));
  ASSERT_EQ(listings[0].kind, RegistryListing::Kind::Listed);
  EXPECT_EQ(listings[0].label, "Home");
  EXPECT_EQ(listings[1].label, "Everyone");
  ASSERT_EQ(listings[1].entries.size(), 1u);
  EXPECT_EQ(listed_slug(listings[1].entries[0]), "notes");

  requests->send(store_request::Pull{"acme/notes", true});
  ASSERT_TRUE(take(10000ms, [&] { return !pulls.empty(); }));
  ASSERT_TRUE(pulls[0].outcome) << pulls[0].outcome.error();
  EXPECT_TRUE(std::filesystem::exists(pulls[0].outcome->folder / "install.json"));
  // The copy now matches the listing: no update waits.
  EXPECT_EQ(updates_waiting({*pulls[0].outcome}, listings), 0u);
  // A changed copy of the installed record: "v1" against the listed "v2" counts as one update,
  // where the pulled "v2" counted as none.
  InstalledVesk older = *pulls[0].outcome;
  older.install.reference = "v1";
  EXPECT_EQ(updates_waiting({older}, listings), 1u);

  {
    std::lock_guard lock(service.mutex);
    // Two listings, one per scope, and one pull make three; the signed-out refresh added nothing.
    ASSERT_EQ(service.seen.size(), 3u);
    for (const auto& [authorization, morvale] : service.seen) {
      EXPECT_EQ(authorization, "Bearer morvale-token");
      EXPECT_EQ(morvale, "m-42");
    }
  }
  // Stop lets the store thread's loop end so that join returns, and the server goes down only once
  // that thread can't call it.
  requests->send(store_request::Stop{});
  thread.join();
  server->Shutdown();
}

}  // namespace
}  // namespace tolvane::app
