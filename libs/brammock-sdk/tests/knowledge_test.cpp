// The knowledge calls against a fake agent platform on 127.0.0.1 (a Python
// script the test starts): finding or creating the store, the token sent
// and refreshed once after a 401, the time limit over the whole sequence,
// empty and failing answers, and the document calls.
#include "brammock_sdk/knowledge.hpp"
#include "brammock_sdk/log.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

namespace brammock_sdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both are in lower case already, so they can be compared directly with ids and paths that went
// through uuid_text.
constexpr const char* store_a = "0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f";
constexpr const char* store_b = "1c8e0d63-6b2f-4d54-8e3a-2b3c4d5e6f70";

// One server serves the whole suite. Tests are kept apart by their names: the name is part of the
// base URL, it selects the state that setup() posts, and it filters the request log.
class KnowledgeCalls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    server_ = new testkit::ScriptServer(testkit::source_file("libs/brammock-sdk/tests/servers/knowledge_store.py"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  // A scenario of its own per test, so the server's state never leaks.
  std::string scenario() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // Must run before the calls under test, as it gives the scenario its tokens, stores, delays and
  // fixed answers. The tests that expect no requests after it show that this post does not appear
  // in requests().
  void setup(const json& state) const {
    const std::string url = server_->base() + "/" + scenario() + "/_setup";
    const std::string body = state.dump();
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer and does not copy the data, so body has to live until the transfer
    // is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // Discards the answer, which libcurl would otherwise print to stdout. Returning the full byte
    // count matters, as any other number counts as a write error. The plus sign turns the lambda
    // into the plain function pointer that a variadic call needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
  }

  // By default the client has a token and nothing to refresh it with. The suffix is added to the
  // base URL, for the test with a trailing slash.
  Client client(std::optional<std::string> access = "tok-1", std::optional<std::string> refresh = std::nullopt,
                std::string suffix = "") const {
    return *Client::from_config({.base_url = server_->base() + "/" + scenario() + suffix,
                                 .access_token = std::move(access),
                                 .refresh_token = std::move(refresh)});
  }

  // The requests this test's scenario made, in order.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(server_->log_path());
    // The log holds one JSON object per line for all scenarios, so lines of other tests have to be
    // filtered out. The file is read afresh on each call and thus shows requests made since the
    // last one.
    for (std::string line; std::getline(in, line);) {
      json request = json::parse(line);
      if (request["scenario"] == scenario()) out.push_back(std::move(request));
    }
    return out;
  }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline testkit::ScriptServer* server_ = nullptr;
};

TEST_F(KnowledgeCalls, ResolveFindsTheExactNameFirstInListOrder) {
  // "Notes" comes first but differs in case, and two stores are called "notes". The result must be
  // the second entry, which shows both the exact match and the list order.
  setup({{"access", "tok-1"},
         {"stores", {{{"id", store_a}, {"name", "Notes"}},
                     {{"id", store_b}, {"name", "notes"}},
                     {{"id", "2d9f1e74-7c30-4e65-9f4b-3c4d5e6f7081"}, {"name", "notes"}}}}});
  auto resolved = knowledge_store_resolve(client(), "notes");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->id, store_b);
  EXPECT_FALSE(resolved->created);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);  // nothing created
  EXPECT_EQ(sent[0]["authorization"], "Bearer tok-1");
}

TEST_F(KnowledgeCalls, ResolveCreatesAMissingStoreWithNameAndDescriptionOnly) {
  setup({{"access", "tok-1"}, {"stores", json::array()}});
  auto resolved = knowledge_store_resolve(client(), "tolvane-memories");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_TRUE(resolved->created);
  EXPECT_TRUE(uuid_text(resolved->id).has_value());
  auto sent = requests();
  // The first request is the list and the second is the create, so index 1 is the one to look at.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["method"], "POST");
  EXPECT_EQ(sent[1]["path"], "/api/knowledge/stores");
  EXPECT_EQ(sent[1]["content_type"], "application/json");
  // Parsed as ordered_json because plain json sorts its keys, and the check that "name" comes
  // first would then prove nothing about the text sent.
  auto body = nlohmann::ordered_json::parse(sent[1]["body"].get<std::string>());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "name");
  EXPECT_EQ(body["name"], "tolvane-memories");
  EXPECT_TRUE(body["description"].is_string());
  // A second resolve finds what the first made.
  auto again = knowledge_store_resolve(client(), "tolvane-memories");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, resolved->id);
  EXPECT_FALSE(again->created);
}

TEST_F(KnowledgeCalls, A401IsRefreshedOnceAndTheSecondAnswerStands) {
  // Refreshed: the list goes out again with the new token.
  setup({{"access", "tok-2"}, {"refresh", {{"r-1", "tok-2"}}}, {"stores", {{{"id", store_a}, {"name", "m"}}}}});
  // Collects the log output of the whole exchange, to check at the end that no token shows up in
  // it.
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  set_log_capture([&](LogLevel, std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  // Kept in a variable because the refreshed token is read back from this same client after the
  // call.
  Client shared = client("tok-1", "r-1");
  auto resolved = knowledge_store_resolve(shared, "m");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(shared.access_token(), "tok-2");
  auto sent = requests();
  // The list refused with a 401, the refresh, and the list sent again.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["authorization"], "Bearer tok-1");
  EXPECT_EQ(sent[1]["op"], "refresh");
  // The refresh carries its token in the body and sends no authorization header, so the expired
  // access token does not go along.
  EXPECT_TRUE(sent[1]["authorization"].is_null());
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()), json({{"refreshToken", "r-1"}}));
  EXPECT_EQ(sent[2]["authorization"], "Bearer tok-2");
  // Comes before the lines are read, and before lines and its mutex go out of scope, because the
  // capture refers to both.
  set_log_capture(nullptr);
  for (const std::string& line : lines)
    for (const char* secret : {"tok-1", "tok-2", "r-1"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(KnowledgeCalls, A401AfterTheRefreshIsTheAuthenticationErrorWithoutAnother) {
  // The refresh hands out a token the store still refuses.
  setup({{"access", "never"}, {"refresh", {{"r-1", "tok-2"}}}, {"stale", true}});
  // No deadline is passed, so the outcome depends on the answers alone.
  auto listed = knowledge_documents_list(client("tok-1", "r-1"), store_a, std::nullopt);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(), "Authentication error: token expired");
  auto sent = requests();
  // A fourth request would mean that the second 401 had set off another refresh.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["op"], "refresh");
  EXPECT_EQ(sent[2]["authorization"], "Bearer tok-2");
}

TEST_F(KnowledgeCalls, AnUnreadableRefreshKeepsTheTokensAndNamesNone) {
  // Three ways for a 200 answer to be unusable: a missing field, a raw control byte in broken
  // JSON, and a repeated key. All of them contain tok-new, which must neither be adopted nor
  // logged.
  const char* broken[] = {R"({"accessToken":"tok-new","refreshToken":"r-new","expiresIn":1})",  // no user
                          "{\"accessToken\":\"tok-new\u0001\"",                                      // not JSON
                          R"({"accessToken":"tok-new","accessToken":"tok-new","refreshToken":"r-new","expiresIn":1,"user":{}})"};
  for (const char* body : broken) {
    // The store expects tok-2 while the client holds tok-1, so the first list gets a 401 and the
    // refresh is tried.
    setup({{"access", "tok-2"}, {"answer", {{"refresh", {200, body}}}}});
    std::vector<std::string> lines;
    set_log_capture([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
    Client shared = client("tok-1", "r-1");
    auto listed = knowledge_documents_list(shared, store_a, std::nullopt);
    set_log_capture(nullptr);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().reason, Error::Reason::Authentication);
    // The old token stays in place: a refresh answer is taken as a whole or not at all.
    EXPECT_EQ(shared.access_token(), "tok-1");
    ASSERT_EQ(lines.size(), 2u) << body;
    EXPECT_TRUE(lines[1].starts_with("Failed to parse refresh response: ")) << lines[1];
    // A parser's message may quote its input, so the log lines are searched for the token as well.
    for (const std::string& line : lines) EXPECT_EQ(line.find("tok-new"), std::string::npos) << line;
  }
}

TEST_F(KnowledgeCalls, WithoutATokenNoHeaderGoesAndNoRefreshIsTried) {
  setup({{"access", "tok-1"}});
  auto resolved = knowledge_store_resolve(client(std::nullopt), "m");
  // With nothing to refresh, the first 401 is final, and the call returns its display text.
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "Authentication error: token expired");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["authorization"].is_null());
}

TEST_F(KnowledgeCalls, TheLimitCoversTheWholeSequence) {
  // A slow list: the limit passes, and nothing is created.
  setup({{"delay", {{"list_stores", 2.0}}}});
  // The server holds the list back for 2 seconds and the limit is 400 ms. Ending before 1900 ms
  // shows that the call gave up by itself and did not wait for the answer.
  auto start = std::chrono::steady_clock::now();
  auto resolved = knowledge_store_resolve(client(), "m", 400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "list stores timed out");
  // A single request: the create must not follow a list that timed out.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(KnowledgeCalls, ASlowRefreshSpendsTheSameLimit) {
  // Each step alone fits in the limit; the list, the refresh and the
  // resend together do not.
  setup({{"access", "tok-2"},
         {"refresh", {{"r-1", "tok-2"}}},
         {"delay", {{"list_documents", 0.3}, {"refresh", 0.3}}}});
  // The list takes 0.3 s, the refresh 0.3 s and the resend 0.3 s, 0.9 s in all against 0.7 s. If
  // the limit started over for each request, the call would succeed.
  auto listed = knowledge_documents_list(client("tok-1", "r-1"), store_a, std::chrono::steady_clock::now() + 700ms);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().reason, Error::Reason::TimedOut);
  // The same sequence through the timed wrapper, where the timeout shows only as nullopt.
  EXPECT_EQ(timed_list_documents(client("tok-1", "r-1"), store_a, 700ms), std::nullopt);
}

TEST_F(KnowledgeCalls, AnswersThatAreNotTheRecord) {
  // Fixed answers by operation, given as status and body. The create is set to fail too, but the
  // list should end the call before it is reached.
  setup({{"answer", {{"list_stores", {200, ""}}, {"create_store", {500, "broken"}}, {"delete", {200, ""}},
                     {"detail", {404, "gone"}}, {"search", {200, "null"}}}}});
  // An empty list body reads as null: no list, and no store is created.
  auto resolved = knowledge_store_resolve(client(), "m");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(resolved.error().starts_with("Serialization error: ")) << resolved.error();
  EXPECT_EQ(requests().size(), 1u);
  // An empty body is fine where nothing is read.
  EXPECT_TRUE(timed_delete_document(client(), store_a, store_b).has_value());
  // A 404 detail is dropped to nothing; the untimed call keeps the error.
  EXPECT_EQ(timed_document_detail(client(), store_a, store_b), std::nullopt);
  // The same 404 as in the line before, this time with its status and body kept in the error.
  auto detail = knowledge_document_detail(client(), store_a, store_b, std::nullopt);
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().display(), "HTTP error 404: gone");
  // The body null is valid JSON but neither an object nor an array, so the search refuses it.
  EXPECT_EQ(knowledge_search(client(), {.query = "x"}).error().reason, Error::Reason::Serialization);
}

TEST_F(KnowledgeCalls, ACreateFailureIsItsDisplayText) {
  // The list is left to its normal answer and does not hold the name, so the call gets as far as
  // the failing create.
  setup({{"answer", {{"create_store", {500, "broken"}}}}});
  auto resolved = knowledge_store_resolve(client(), "m");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "HTTP error 500: broken");
}

TEST_F(KnowledgeCalls, DocumentsRoundTrip) {
  setup({});
  // The line break in the text checks that the body escapes it as \n and that it comes back
  // unchanged in the preview below.
  auto added = knowledge_ingest_text(client(), store_a, {.text = "[daemon-memory v1]\nbody", .name = "mem-note-1"});
  ASSERT_TRUE(added.has_value()) << added.error().display();
  // The name given on ingest comes back as the document's filename.
  EXPECT_EQ(added->filename, "mem-note-1");
  auto sent = requests();
  EXPECT_EQ(sent.back()["path"], std::string("/api/knowledge/stores/") + store_a + "/ingest/text");
  EXPECT_EQ(sent.back()["body"], R"({"text":"[daemon-memory v1]\nbody","name":"mem-note-1"})");

  auto listed = timed_list_documents(client(), store_a);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, "COMPLETED");
  auto detail = timed_document_detail(client(), store_a, added->id);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->content_preview, "[daemon-memory v1]\nbody");
  EXPECT_TRUE(timed_delete_document(client(), store_a, added->id).has_value());
  // Deleting a second time is an error with status 404, not a silent success, so callers that
  // repeat a delete must expect it.
  auto again = timed_delete_document(client(), store_a, added->id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().status, 404);
  // A store without documents gives an empty list, which must stay distinct from the nullopt of a
  // failure.
  auto empty = timed_list_documents(client(), store_b);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(KnowledgeCalls, PathsTakeIdsOnlyAsUuids) {
  setup({});
  // Put into the path as it stands, this id would lead to another endpoint. It is refused before
  // any request goes out.
  auto listed = knowledge_documents_list(client(), "../../auth/refresh", std::nullopt);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(requests().empty());
  // Upper-case ids are written in lower case.
  ASSERT_TRUE(knowledge_documents_list(client(), "0B7D9C52-5A1E-4C43-9D2F-1A2B3C4D5E6F", std::nullopt).has_value());
  EXPECT_EQ(requests().back()["path"], std::string("/api/knowledge/stores/") + store_a + "/documents");
}

TEST_F(KnowledgeCalls, ABaseEndingInASlashKeepsItsInnerOnes) {
  // The base loses its trailing "/", the path brings its own.
  setup({{"stores", {{{"id", store_a}, {"name", "m"}}}}});
  // The base ends in "/" here. Without the stripping, the request path would contain a double
  // slash.
  ASSERT_TRUE(knowledge_store_resolve(client("tok-1", std::nullopt, "/"), "m").has_value());
  EXPECT_EQ(requests().back()["path"], "/api/knowledge/stores");
}

TEST_F(KnowledgeCalls, ATokenWithAControlByteIsNeverSent) {
  setup({});
  // The line break would end the header and start a second one. The call has to fail before
  // sending, and the error text must not repeat the token.
  auto listed = knowledge_documents_list(client("tok\r\nx-injected: 1"), store_a, std::nullopt);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().reason, Error::Reason::Network);
  EXPECT_EQ(listed.error().display().find("injected"), std::string::npos);
  EXPECT_TRUE(requests().empty());
}

TEST(KnowledgeBodies, AbsentKeysAreLeftOutInDeclaredOrder) {
  EXPECT_EQ(body_json(KnowledgeSearchRequest{.query = "q"}), R"({"query":"q"})");
  // limit and graph_enrich are set and the fields between them are not, so the output shows that
  // gaps close up and that an explicit false is still written.
  EXPECT_EQ(body_json(KnowledgeSearchRequest{.query = "q", .store_ids = std::vector<std::string>{store_a}, .limit = 5,
                                             .graph_enrich = false}),
            std::string(R"({"query":"q","storeIds":[")") + store_a + R"("],"limit":5,"graphEnrich":false})");
  EXPECT_EQ(body_json(KnowledgeStoreCreate{.name = "n", .embedding_dimensions = 8}),
            R"({"name":"n","embeddingDimensions":8})");
  EXPECT_EQ(body_json(KnowledgeTextIngest{.text = "t"}), R"({"text":"t"})");
}

TEST(KnowledgeReaders, DocumentsInBothFormsAndTheirRefusals) {
  struct Case {
    const char* body;
    bool ok;
  };
  const std::string id = store_a;
  // Both forms of a record with their limits. The two cases with 2147483648 differ only in the
  // field: chunkCount is 32 bits wide and refuses it, fileSize is wider and takes it. The last
  // three separate null and a blank body, which are errors, from an empty list, which is not.
  const Case cases[] = {
      {R"([{"id":"0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f","filename":"mem-a","status":"FAILED","extra":{"x":[1]}}])", true},
      {R"([["0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f","mem-a"]])", true},
      {R"([[]])", false},                                     // the id is required
      {R"([{"filename":"mem-a"}])", false},                   // so it is here
      {R"([{"id":"0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f","id":"0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f"}])", false},
      {R"([{"id":"nope"}])", false},
      {R"([{"id":"0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f","chunkCount":2147483648}])", false},
      {R"([{"id":"0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f","fileSize":2147483648}])", true},
      {"null", false},
      {"", false},
      {"[]", true},
  };
  for (const Case& c : cases) {
    auto read = knowledge_documents_read(c.body);
    EXPECT_EQ(read.has_value(), c.ok) << c.body;
    if (!read) {
      // Every refusal carries the same reason, whether the text failed to parse or a field had the
      // wrong value.
      EXPECT_EQ(read.error().reason, Error::Reason::Serialization) << c.body;
    }
  }
  // A null preview is accepted and reads as absent, and the fields left out do not matter since
  // the id is there.
  auto detail = knowledge_document_detail_read(R"({"id":"0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f","contentPreview":null})");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->content_preview, std::nullopt);
}

}  // namespace
}  // namespace brammock_sdk
