// The registry client against a real gRPC server on 127.0.0.1 that the
// test starts: pulls proved intact before anything is written, statuses
// in plain words, the sign-in kept off plain-text networks, listings.
#include "vesk/registry.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <base/sha256.hpp>
#include <vesk/bundle.hpp>

#include "testkit/testkit.hpp"
#include "vesk_registry.grpc.pb.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
namespace pb = nuvix::common::vesk::v1;

// Starts a scripted gRPC registry on loopback and runs the client against it, from raw pulls and
// listings up to whole installs on disk. The fixture fills in one pull answer whose digests match
// its contents; tests then change a field, a status or a list and compare the exact text the
// client gives. The service notes the sign-in headers and counts the calls, so a test can tell a
// refusal made before sending from one made after. Store events go through a channel that the
// listing test reads back in order. The length 8 is needed here because the bytes contain zeros,
// which would end a plain C string.
const std::string module_bytes = std::string("\0asm\x01\0\0\0", 8);
const std::string manifest_text =
    R"({"slug":"notes","version":"1.0.0","title":"Notes","capabilities":["CANVAS"],"canvas":{"width":100,"height":100}})";

// Gives "sha256:" followed by 64 hex digits, the form the registry's digest fields use.
std::string digest(const std::string& bytes) {
  return vesk::sha256_digest_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The scripted service. gRPC runs the handlers on its own threads, so they take the mutex; the
// tests set the fields between calls, when no handler is running.
struct Registry final : pb::VeskRegistry::Service {
  std::mutex mutex;
  grpc::StatusCode status = grpc::StatusCode::OK;
  pb::PullVeskResponse pull;
  std::map<int, pb::ListVesksResponse> lists;
  std::map<int, grpc::StatusCode> list_status;
  std::string seen_authorization, seen_morvale;
  int calls = 0;

  grpc::Status PullVesk(grpc::ServerContext* context, const pb::PullVeskRequest*, pb::PullVeskResponse* out) override {
    std::lock_guard lock(mutex);
    ++calls;
    note(context);
    // The message "no" never shows up in the expected texts, which proves the client words its
    // errors from the status code.
    if (status != grpc::StatusCode::OK) return {status, "no"};
    *out = pull;
    return grpc::Status::OK;
  }
  grpc::Status ListVesks(grpc::ServerContext* context, const pb::ListVesksRequest* request,
                         pb::ListVesksResponse* out) override {
    std::lock_guard lock(mutex);
    ++calls;
    note(context);
    // A status set for a scope wins over its list. A scope with neither answers OK with an empty
    // response, since operator[] creates one.
    if (auto s = list_status.find(request->scope()); s != list_status.end()) return {s->second, "no"};
    *out = lists[request->scope()];
    return grpc::Status::OK;
  }
  // Called with the mutex held. Metadata values are not null-terminated, so they are copied by
  // pointer and size; a header that is absent leaves the earlier value in place.
  void note(grpc::ServerContext* context) {
    auto& md = context->client_metadata();
    if (auto a = md.find("authorization"); a != md.end()) seen_authorization.assign(a->second.data(), a->second.size());
    if (auto m = md.find("morvale-id"); m != md.end()) seen_morvale.assign(m->second.data(), m->second.size());
  }
};

struct RegistryServer : ::testing::Test {
  Registry service;
  // Declared after service, so it is destroyed first and never holds a pointer to a dead service.
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  testkit::TempDir dir;

  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free one; the number is written to `port` by the time
    // BuildAndStart returns.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Leaves room for the 81 MiB answer to go out, so that the refusal in that test comes from the
    // client's own limit.
    builder.SetMaxSendMessageSize(100 << 20);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    // A consistent answer for "acme/notes". The refusal cases each break one part of it, so the
    // error can be traced to that part.
    service.pull.set_repository("acme/notes");
    service.pull.set_reference("v1");
    service.pull.set_manifest_digest("sha256:" + std::string(64, 'a'));
    service.pull.set_config(manifest_text);
    service.pull.set_config_digest(digest(manifest_text));
    service.pull.set_wasm(module_bytes);
    service.pull.set_wasm_digest(digest(module_bytes));
  }
  void TearDown() override { server->Shutdown(); }

  // Plain http is accepted with a token here because the address is loopback; the same scheme to
  // another host is refused further down.
  RegistryConnection connection(std::string token = "tok") {
    return {"http://127.0.0.1:" + std::to_string(port), std::move(token), "m-1"};
  }
  // Without a channel from the caller it makes its own, so s.events is never null. The registry
  // callback builds a new connection whenever it is called and captures the fixture, so the state
  // must not outlive it.
  StoreState state(std::shared_ptr<StoreEvents> events = nullptr) {
    StoreState s;
    s.events = events ? events : std::make_shared<StoreEvents>(store_channel_capacity);
    s.installed_folder = dir / "installed";
    s.registry = [this] { return RegistryAccess{RegistryAccess::Connected{std::make_unique<RegistryConnection>(connection())}}; };
    return s;
  }
};

TEST(VeskRegistry, InstallFolderNames) {
  // Works out the expected suffix independently: the first six bytes of the SHA-256, high half
  // first, as 12 hex digits.
  auto hex12 = [](const std::string& text) {
    auto d = base::sha256(text);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 6; ++i) out += {digits[d[i] >> 4], digits[d[i] & 15]};
    return out;
  };
  // The readable part is the last piece of the name in lower case, with the space turned into a
  // dash and the "!" at the end dropped. The hash covers the scope, a newline and the full name as
  // it was given.
  EXPECT_EQ(install_folder_name(true, "acme/Weather App!"), "public-weather-app-" + hex12("public\nacme/Weather App!"));
  // With nothing usable after the slash, the word "vesk" fills the gap; "***" below ends the same
  // way.
  EXPECT_EQ(install_folder_name(false, "acme/"), "workspace-vesk-" + hex12("workspace\nacme/"));
  EXPECT_EQ(install_folder_name(true, "***"), "public-vesk-" + hex12("public\n***"));
  // A long name is cut, and the cut leaves no dash at the end: 39 a's, a dash and 10 b's come out
  // as the 39 a's alone.
  const std::string long_name = std::string(39, 'a') + "-" + std::string(10, 'b');
  EXPECT_EQ(install_folder_name(true, long_name), "public-" + std::string(39, 'a') + "-" + hex12("public\n" + long_name));
  EXPECT_NE(install_folder_name(true, "x/notes"), install_folder_name(false, "x/notes"));
  // Both names end in "notes", so the readable part is equal and the hash of the full name has to
  // keep the folders apart.
  EXPECT_NE(install_folder_name(true, "x/notes"), install_folder_name(true, "y/notes"));
  // The folder name must stay a single path component, or a repository name could lead out of the
  // install folder.
  EXPECT_EQ(install_folder_name(true, "../../etc").find('/'), std::string::npos);
}

TEST_F(RegistryServer, PullInstallsWhatArrivedIntact) {
  // Sends the right digest with its hex digits in upper case; the prefix "sha256:" is 7 characters
  // long and stays as it is. The install must accept it, and the record checked below holds the
  // lower-case form.
  service.pull.set_wasm_digest(digest(module_bytes).substr(0, 7) + [] {
    std::string upper = digest(module_bytes).substr(7);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  GrpcStoreRegistry registry;
  auto s = state();
  auto installed = registry.install_from_registry(s, true, "acme/notes");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(service.seen_authorization, "Bearer tok");
  EXPECT_EQ(service.seen_morvale, "m-1");
  const fs::path folder = dir / "installed" / install_folder_name(true, "acme/notes");
  EXPECT_EQ(installed->folder, folder);
  // The module is stored under the manifest's slug, "notes", and the manifest byte for byte as it
  // was pulled.
  EXPECT_EQ(testkit::read_file(folder / "notes.wasm"), module_bytes);
  EXPECT_EQ(testkit::read_file(folder / "vesk.json"), manifest_text);
  auto record = install_record_read(testkit::read_file(folder / "install.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->wasm_digest, digest(module_bytes));
  EXPECT_EQ(record->scope, "public");
  // Reading the install folder back finds the new vesk, so what was written is also what the
  // reader accepts.
  EXPECT_EQ(read_install_folder(dir / "installed").size(), 1u);
}

// The install record of an earlier version went through a fixed
// "install.tmp": a link planted there was written through and then renamed
// into place as install.json.
TEST_F(RegistryServer, TheInstallRecordIsAPrivateFileThatFollowsNoLink) {
  const fs::path folder = dir / "installed" / install_folder_name(true, "acme/notes");
  // The folder exists before the install, which must therefore work in a folder that already has
  // something in it.
  fs::create_directories(folder);
  testkit::write_file(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", folder / "install.tmp");
  GrpcStoreRegistry registry;
  auto s = state();
  auto installed = registry.install_from_registry(s, true, "acme/notes");
  ASSERT_TRUE(installed) << installed.error();
  // Had the install written through the link, the record would have replaced this text outside the
  // vesk's folder.
  EXPECT_EQ(testkit::read_file(dir / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(folder / "install.json"));
  ASSERT_TRUE(install_record_read(testkit::read_file(folder / "install.json")));
  // Masks out the file type and compares all permission bits, so the files must be readable and
  // writable by the owner and closed to group and others.
  for (const char* name : {"install.json", "notes.wasm", "vesk.json"})
    EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
}

TEST_F(RegistryServer, PullRefusals) {
  struct Case {
    std::function<void(pb::PullVeskResponse&)> change;
    std::string text;
  };
  // The changes go from identity to content: another repository, a manifest digest one digit short
  // (63 instead of 64), then digests of other bytes for the description and the module. In the
  // last case everything matches, but a server module is named, which alone is enough to refuse.
  const std::vector<Case> cases{
      {[](auto& r) { r.set_repository("acme/other"); }, "the catalog sent a different vesk from the one asked for"},
      {[](auto& r) { r.set_manifest_digest("sha256:" + std::string(63, 'a')); },
       "the catalog didn't say which published version this is"},
      {[](auto& r) { r.set_config_digest(digest("other")); }, "its description didn't arrive intact"},
      {[](auto& r) { r.set_wasm_digest(digest("other")); }, "it didn't arrive intact"},
      {[](auto& r) { r.set_server_wasm_digest("sha256:x"); }, "it keeps its rules on a server, which tolvane can't run"},
  };
  GrpcStoreRegistry registry;
  for (const auto& c : cases) {
    // Keeps the good answer and puts it back before the assertions, so a case never inherits the
    // change of the one before it.
    pb::PullVeskResponse saved = service.pull;
    c.change(service.pull);
    auto s = state();
    auto result = registry.install_from_registry(s, true, "acme/notes");
    service.pull = saved;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
  }
  EXPECT_FALSE(fs::exists(dir / "installed")) << "nothing is written before the checks pass";
}

TEST_F(RegistryServer, StatusesInPlainWords) {
  struct Case {
    grpc::StatusCode code;
    std::string text;
  };
  // Both sign-in codes share one text, since the remedy is the same. INTERNAL, which has no advice
  // of its own, gets the general request to try again.
  for (const auto& c : std::vector<Case>{
           {grpc::StatusCode::NOT_FOUND, "that vesk isn't in the catalog any more"},
           {grpc::StatusCode::UNAUTHENTICATED,
            "dravik didn't accept this computer's sign-in — sign in again in settings (⌘,)"},
           {grpc::StatusCode::PERMISSION_DENIED,
            "dravik didn't accept this computer's sign-in — sign in again in settings (⌘,)"},
           {grpc::StatusCode::RESOURCE_EXHAUSTED, "the catalog is busy, or that vesk is too big to fetch"},
           {grpc::StatusCode::UNIMPLEMENTED, "this dravik doesn't offer vesks yet"},
           {grpc::StatusCode::INTERNAL, "tolvane couldn't reach the catalog; try again in a moment"}}) {
    service.status = c.code;
    EXPECT_EQ(registry_pull(connection(), true, "acme/notes", "").error(), c.text);
  }
}

TEST_F(RegistryServer, AnAnswerOverEightyMebibytesIsRefused) {
  // The client stops reading at its limit and says why in its status.
  service.pull.set_wasm(std::string(81u << 20, 'x'));
  // 81 MiB is 84,934,656 bytes, just over the limit of 83,886,080. The module digest no longer
  // matches either, but the size error comes first because the answer is never fully received. The
  // text is the one for RESOURCE_EXHAUSTED, the status gRPC gives an oversized message.
  EXPECT_EQ(registry_pull(connection(), true, "acme/notes", "").error(),
            "the catalog is busy, or that vesk is too big to fetch");
}

TEST_F(RegistryServer, TheSignInNeverCrossesANetworkInPlainText) {
  // A line break inside the token could end the header and begin another, so the token is refused
  // before a request is made.
  EXPECT_EQ(registry_pull(connection("tok\nevil: 1"), true, "acme/notes", "").error(),
            "the sign-in token has characters a header cannot carry");
  RegistryConnection far{"http://192.0.2.1:" + std::to_string(port), "tok", "m"};
  EXPECT_EQ(registry_pull(far, true, "acme/notes", "").error(),
            "the catalog's address isn't https, so tolvane won't send the sign-in there");
  // No call was counted, so the bad token was caught on the client's side and not by the server.
  EXPECT_EQ(service.calls, 0);
}

TEST_F(RegistryServer, Listing) {
  // The two scopes get different troubles, to show that one failing doesn't stop the other from
  // being reported.
  service.list_status[pb::REGISTRY_SCOPE_WORKSPACE] = grpc::StatusCode::DEADLINE_EXCEEDED;
  pb::ListVesksResponse public_list;
  public_list.set_configured(false);
  service.lists[pb::REGISTRY_SCOPE_PUBLIC] = public_list;
  auto events = std::make_shared<StoreEvents>(store_channel_capacity);
  GrpcStoreRegistry registry;
  auto s = state(events);
  // True although neither scope gave a list: the sign-in was there and both scopes were asked.
  // Without a sign-in the same call returns false, as tested at the end.
  EXPECT_TRUE(registry.list_registry(s));
  // try_receive doesn't wait, so the reports must be in the channel before list_registry returns,
  // with the workspace first and the public catalog second.
  auto first = std::get<store_event::Catalog>(*events->try_receive());
  EXPECT_FALSE(first.is_public);
  EXPECT_EQ(std::get<CatalogReport::Failed>(first.report.value).text, "the catalog took too long to answer; try again");
  auto second = std::get<store_event::Catalog>(*events->try_receive());
  EXPECT_TRUE(std::holds_alternative<CatalogReport::NotConfigured>(second.report.value));

  // 600 entries, three blank among the first 500; one broken manifest.
  service.list_status.clear();
  pb::ListVesksResponse many;
  many.set_catalog_label("Acme");
  for (int i = 0; i < 600; ++i) {
    auto* v = many.add_vesks();
    // Entries 3, 10 and 20 have names of white space only and must be left out of the listing.
    v->set_repository(i == 3 || i == 10 || i == 20 ? "  " : "r" + std::to_string(i));
    v->set_manifest_json(i == 1 ? "{" : manifest_text);
  }
  service.lists[pb::REGISTRY_SCOPE_WORKSPACE] = many;
  auto listed = registry_list(connection());
  ASSERT_TRUE(listed[0]);
  ASSERT_EQ(listed[0]->entries.size(), 500u);
  // The limit of 500 counts the entries that are kept. Numbers 0 to 502 are 503 entries, less the
  // three blank ones makes 500, so the last is r502. Cutting to 500 before dropping the blanks
  // would have ended at r499.
  EXPECT_EQ(listed[0]->entries.back().repository, "r502");
  // Index 1 is still entry 1, because the first blank comes later; its manifest "{" doesn't parse,
  // yet the entry stays in the list.
  EXPECT_FALSE(listed[0]->entries[1].manifest);
  EXPECT_TRUE(listed[0]->entries[0].manifest);
  EXPECT_EQ(listed[0]->catalog_label, "Acme");

  s.registry = [] { return RegistryAccess{RegistryAccess::NotSignedIn{2}}; };
  EXPECT_FALSE(registry.list_registry(s));
  // Both scopes get a report even when nobody is signed in, and the reason 2 is passed on
  // unchanged in each.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(std::get<CatalogReport::NotSignedIn>(std::get<store_event::Catalog>(*events->try_receive()).report.value)
                  .reason,
              2);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Each listed manifest is read within its limits as it is parsed: at most
// 262,144 bytes, nesting bounded, only white space after the value; an
// entry whose manifest does not read is listed without one.
TEST_F(RegistryServer, ListedManifestsAreReadWithinTheirLimits) {
  // Makes n arrays inside one another: deep(2) is "[[]]".
  auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The manifest without its closing brace, so that a case can add one more member and close the
  // object itself. With deep(128), the object is one level and the arrays 128 more, which makes
  // 129.
  const std::string object_end = manifest_text.substr(0, manifest_text.rfind('}'));
  struct Case {
    const char* what;
    std::string json;
    bool reads;
  } cases[] = {
      {"trailing white space", manifest_text + " \n\t\r", true},
      {"trailing text", manifest_text + "\nx", false},
      {"exactly 262,144 bytes", manifest_text + std::string(262144 - manifest_text.size(), ' '), true},
      {"262,145 bytes", manifest_text + std::string(262145 - manifest_text.size(), ' '), false},
      {"129 levels of nesting", object_end + R"(, "serverModule": )" + deep(128) + "}", false},
  };
  pb::ListVesksResponse list;
  for (const Case& c : cases) {
    auto* v = list.add_vesks();
    // The case's description doubles as the repository name; it isn't blank, so the entry isn't
    // dropped.
    v->set_repository(c.what);
    v->set_manifest_json(c.json);
  }
  service.lists[pb::REGISTRY_SCOPE_WORKSPACE] = list;
  auto listed = registry_list(connection());
  ASSERT_TRUE(listed[0]);
  // Checked before the loop because the entries are matched to the cases by index, which works
  // only if none was left out.
  ASSERT_EQ(listed[0]->entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listed[0]->entries[i].manifest.has_value(), cases[i].reads) << cases[i].what;
    // The raw text is kept as it was sent, even for a manifest that was refused.
    EXPECT_EQ(listed[0]->entries[i].manifest_json, cases[i].json) << cases[i].what;
  }
}

}  // namespace
}  // namespace tolvane
