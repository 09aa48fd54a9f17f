// The companion's knowledge store at start, against a fake agent platform
// on 127.0.0.1: the store found or made, older memory files moved in,
// failed documents healed (upload before delete), the recent cache warmed
// from the newest memory documents; and memory texts read back.
#include "daemon/knowledge.hpp"

#include "base/log.hpp"
#include "daemon/chat_log.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include <nlohmann/json.hpp>
#include <zstd.h>

#include <fstream>
#include <mutex>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* store_id = "0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f";

// The number fills the last group, padded with zeros to 12 digits, so the ids have the form of a
// UUID and sort in the order of n.
std::string memory_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// The second argument counts seconds after 10:00:00 and is split into minutes and seconds: 70
// gives 10:01:10. Fields not set here keep their defaults.
MemoryRecord memory(int n, int second) {
  MemoryRecord record;
  record.id = memory_id(n);
  record.at = *parse_rfc3339(fmt::format("2026-03-01T10:{:02}:{:02}Z", second / 60, second % 60));
  record.kind = MemoryKind::Project;
  record.body = "memory " + std::to_string(n);
  return record;
}

// One fake server serves the whole suite, and each test talks to it under its own name as the
// first part of the path. That keeps the state and the logged requests of the tests apart, so test
// names in this suite must stay distinct.
class KnowledgeStart : public ::testing::Test {
protected:
  // Runs once before the suite's first test. The server is held in a static pointer because the
  // framework builds a new fixture object for each test.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    server_ = new testkit::ScriptServer(testkit::source_file("libs/brammock-sdk/tests/servers/knowledge_store.py"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) {
                              std::lock_guard lock(lines_mutex);
                              lines.emplace_back(line);
                            }});
    client = std::make_shared<const brammock_sdk::Client>(*brammock_sdk::Client::from_config(
        {.base_url = server_->base() + "/" + scenario(), .access_token = "tok-1"}));
  }
  // Replaces the logger whose callback points into this fixture, so that a line logged later can't
  // write into a destroyed object.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  std::string scenario() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // The assertion returns only from this helper. A failed setup marks the test as failed, but the
  // test body goes on.
  void setup(const json& state) const {
    ASSERT_TRUE(client->send(brammock_sdk::Method::Post, "/_setup", state.dump()).has_value());
  }

  // With false the store id stays empty and startup has to find it; with true it is filled in, so
  // that a test can call a later step directly without the requests that resolving would add.
  std::shared_ptr<KnowledgeShared> shared_record(bool resolved) {
    auto shared = knowledge_shared_new(folder.path(), "tolvane-memories", knowledge_connection(client, 2s));
    if (resolved) shared->store_id = store_id;
    return shared;
  }

  // The requests of this test's scenario: "op" and the path.
  std::vector<json> requests() const {
    // The log file is read afresh on every call, one JSON object a line, and holds the requests of
    // all tests. Those of other scenarios and the setup posts are dropped, so counts and orders
    // cover only what this test made the store code send.
    std::vector<json> out;
    std::ifstream in(server_->log_path());
    for (std::string line; std::getline(in, line);) {
      json request = json::parse(line);
      if (request["scenario"] == scenario() && request["path"] != "/_setup") out.push_back(std::move(request));
    }
    return out;
  }
  std::size_t count(const std::string& op) const {
    std::size_t n = 0;
    for (const json& request : requests()) n += request["op"] == op;
    return n;
  }
  // Compares whole lines, not parts of them, so the expected text must be the complete message.
  bool logged(std::string_view text) {
    std::lock_guard lock(lines_mutex);
    return std::ranges::find(lines, text) != lines.end();
  }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline testkit::ScriptServer* server_ = nullptr;
  testkit::TempDir folder;
  std::shared_ptr<const brammock_sdk::Client> client;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

json document(const std::string& id, const std::string& name, const std::string& status, const std::string& preview,
              const std::string& created = "") {
  return {{"id", id}, {"filename", name}, {"status", status}, {"contentPreview", preview}, {"createdAt", created}};
}

// Runs the whole start once: the store is found by name, the old file is moved in, the failed
// document is healed, and the cache then holds both memories. The reflection document is there to
// be left alone.
TEST_F(KnowledgeStart, ResolvesMigratesHealsAndWarmsInOneRun) {
  const MemoryRecord failed = memory(1, 10);
  setup({{"access", "tok-1"},
         {"stores", {{{"id", store_id}, {"name", "tolvane-memories"}}}},
         {"documents",
          {{store_id,
            {document("aaaaaaaa-0000-4000-8000-000000000001", memory_document_name(failed), "FAILED",
                      memory_document_text(failed), "2026-03-01T10:00:10Z"),
             document("aaaaaaaa-0000-4000-8000-000000000002", "reflection-x", "COMPLETED", "[daemon-reflection v1]",
                      "2026-03-01T10:00:20Z")}}}}});
  // A memory kept before the store: moved in at start.
  const MemoryRecord legacy = memory(2, 5);
  // Doubled braces are literal ones to the formatter, so this is one JSON object on a line. Its
  // time is five seconds before that of the failed document.
  const std::string line = fmt::format(R"({{"id":"{}","at":"2026-03-01T10:00:05Z","kind":"project","body":"{}"}})",
                                       legacy.id, legacy.body) + "\n";
  // The buffer gets the largest size compression can need and is then cut to the number of bytes
  // written; without the cut, zero bytes would follow the compressed data in the file.
  std::string packed(ZSTD_compressBound(line.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), line.data(), line.size(), 3));
  testkit::write_file(folder.path() / "memory.jsonl.zst", packed);

  auto shared = shared_record(false);
  knowledge_startup(shared);
  ASSERT_EQ(shared->store_id, store_id);
  EXPECT_EQ(knowledge_status(*shared), "memory: kept in your Morvale (`tolvane-memories`)");
  EXPECT_TRUE(logged(std::string("daemon knowledge :: store `tolvane-memories` resolved → ") + store_id));
  // The old file is gone once its memories are in the store, so the next start does not move them
  // in again.
  EXPECT_FALSE(fs::exists(folder.path() / "memory.jsonl.zst"));
  EXPECT_TRUE(logged("daemon knowledge :: healed 1/1 FAILED document(s)"));
  // The failed copy went only after its text was in again.
  std::vector<std::string> ops;
  // A request without an operation name becomes an empty string instead of being left out, so
  // positions in this list match the order of the requests.
  for (const json& request : requests()) ops.push_back(request["op"].is_string() ? request["op"] : "");
  // The reverse search gives one past the index of the last upload, hence the subtraction below.
  // For list, ingest, delete it gives 2, and 2 - 1 = 1 lies before the delete at index 2.
  const auto last_ingest = ops.rend() - std::find(ops.rbegin(), ops.rend(), "ingest");
  const auto first_delete = std::find(ops.begin(), ops.end(), "delete") - ops.begin();
  EXPECT_LT(last_ingest - 1, first_delete);
  // The reflection document is never read into the cache.
  for (const json& request : requests())
    EXPECT_EQ(request["path"].get<std::string>().find("aaaaaaaa-0000-4000-8000-000000000002"), std::string::npos);
  // The old memory has the higher id number but the earlier time, 10:00:05 against 10:00:10, so
  // its first place shows that the order goes by time and not by id.
  auto cached = recent_memories(*shared, 16);
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0].id, legacy.id);  // oldest first
  EXPECT_EQ(cached[1].id, failed.id);
  EXPECT_TRUE(logged("daemon knowledge :: recent cache warmed (2 memories)"));
}

TEST_F(KnowledgeStart, AMissingStoreIsCreatedAndNamed) {
  setup({{"stores", json::array()}});
  auto shared = shared_record(false);
  knowledge_startup(shared);
  ASSERT_TRUE(shared->store_id.has_value());
  EXPECT_TRUE(logged("daemon knowledge :: created store `tolvane-memories` → " + *shared->store_id));
  // Exactly one creation: the start uses the id from the answer and does not ask for a second
  // store.
  EXPECT_EQ(count("create_store"), 1u);
}

// When the stores can't be listed, the start ends there: no store id is set, the status tells the
// reason, and a save returns an error instead of being lost silently.
TEST_F(KnowledgeStart, AFailedResolutionStopsThereAndSavesWait) {
  setup({{"answer", {{"list_stores", {500, "down"}}}}});
  // This text is not compressed data. The test needs only the file's presence, as the start must
  // not get as far as moving it in.
  testkit::write_file(folder.path() / "memory.jsonl.zst", "kept for the next start");
  auto shared = shared_record(false);
  knowledge_startup(shared);
  EXPECT_FALSE(shared->store_id.has_value());
  EXPECT_EQ(knowledge_status(*shared),
            "memory: can't reach your Morvale (HTTP error 500: down), so it is kept only until tolvane closes");
  EXPECT_TRUE(logged("daemon knowledge :: store resolution failed: HTTP error 500: down"));
  // The single request is the failed listing, so there was no retry, no upload, and no attempt to
  // create a store that may already exist.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(fs::exists(folder.path() / "memory.jsonl.zst"));
  auto saved = knowledge_remember(*shared, memory(3, 0));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with(knowledge_not_resolved));
}

// A failed document is uploaded again from its preview, which may be cut short. At 1989 characters
// the preview counts as whole; at 1990 the document is skipped, because replacing it could lose
// the rest of its text. An empty preview is still healed.
TEST_F(KnowledgeStart, ReingestKeepsWhatItCannotHealWhole) {
  const std::string cap(1989, 'a'), over(1990, 'b');
  setup({{"refuse", {"refused"}},
         {"documents",
          {{store_id,
            {document("bbbbbbbb-0000-4000-8000-000000000001", "at-cap", "FAILED", cap),
             document("bbbbbbbb-0000-4000-8000-000000000002", "over-cap", "FAILED", over),
             document("bbbbbbbb-0000-4000-8000-000000000003", "empty", "FAILED", ""),
             document("bbbbbbbb-0000-4000-8000-000000000004", "refused", "FAILED", "x"),
             document("bbbbbbbb-0000-4000-8000-000000000005", "lower", "failed", "y")}}}}});
  auto shared = shared_record(true);
  knowledge_reingest(*shared, 0ms);
  std::vector<std::string> uploaded, deleted;
  for (const json& request : requests()) {
    if (request["op"] == "ingest") uploaded.push_back(json::parse(request["body"].get<std::string>())["name"]);
    // The first 69 characters of the path come before the document id, so what remains is the id
    // alone. A change to the length of that prefix, such as a longer test name, moves the cut.
    if (request["op"] == "delete") deleted.push_back(request["path"].get<std::string>().substr(69));
  }
  // "refused" is among the uploads but not among the deletions: a document is deleted only after
  // its new upload was accepted, so a refusal leaves the old copy in place.
  EXPECT_EQ(uploaded, (std::vector<std::string>{"at-cap", "empty", "refused"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"bbbbbbbb-0000-4000-8000-000000000001",
                                               "bbbbbbbb-0000-4000-8000-000000000003"}));
  EXPECT_TRUE(logged("daemon knowledge :: FAILED doc over-cap may be preview-truncated — skipping"));
  EXPECT_TRUE(logged("daemon knowledge :: re-ingest of refused failed: brammock ingest: HTTP error 500: could not take it"));
  // The total is four, not five, because the status is matched exactly and "failed" in lower case
  // does not count. Of those four, "at-cap" and "empty" were healed.
  EXPECT_TRUE(logged("daemon knowledge :: healed 2/4 FAILED document(s)"));
  // The refused one is still there, failed, for the next start.
  EXPECT_EQ(knowledge_document_index(*shared).failed.count("refused"), 1u);
}

// The store holds memories 1 to 20 and the cache 0 and 20. The newest sixteen read are 5 to 20;
// merging makes one entry of the two copies of 20, and 0, as the oldest of the seventeen left,
// falls out.
TEST_F(KnowledgeStart, WarmingTakesTheNewest16MemoriesAndMergesById) {
  json documents = json::array();
  for (int n = 1; n <= 20; ++n)
    documents.push_back(document(fmt::format("cccccccc-0000-4000-8000-{:012}", n), memory_document_name(memory(n, n)),
                                 "COMPLETED", memory_document_text(memory(n, n)),
                                 fmt::format("2026-03-01T10:00:{:02}Z", n)));
  // These are dated an hour after the memories. If they were not sorted out before the newest
  // sixteen are taken, they would use up three places and memories 5 to 7 would be missing.
  for (int n = 1; n <= 3; ++n)
    documents.push_back(document(fmt::format("dddddddd-0000-4000-8000-{:012}", n), "reflection-" + std::to_string(n),
                                 "COMPLETED", "r", "2026-03-01T11:00:00Z"));
  setup({{"documents", {{store_id, documents}}}});
  auto shared = shared_record(true);
  // Remembered earlier in this run: one the store holds too, one older.
  shared->recent_cache.push_back(memory(0, 0));
  shared->recent_cache.push_back(memory(20, 20));
  knowledge_warm_cache(*shared);
  // One detail request for each memory kept: the limit applies before the documents are read, so
  // older ones cost no request.
  EXPECT_EQ(count("detail"), 16u);
  auto cached = recent_memories(*shared, 16);
  ASSERT_EQ(cached.size(), 16u);
  // Oldest first, so index 0 holds memory 5 and index 15 holds memory 20.
  for (std::size_t i = 0; i < cached.size(); ++i) EXPECT_EQ(cached[i].id, memory_id(static_cast<int>(i) + 5));
  EXPECT_TRUE(logged("daemon knowledge :: recent cache warmed (16 memories)"));
}

// Writes a record with its optional fields filled and reads it back. Text before the marker is
// skipped, and the body holds a separator line of its own to show that it survives.
TEST(MemoryDocument, ReadsBackWhatIsWritten) {
  MemoryRecord record = memory(7, 30);
  record.kind = MemoryKind::Preference;
  record.tags = {"build", "speed"};
  record.trigger = "tile";
  record.salience = 0.7f;
  record.body = "line one\n---\nline two";
  auto back = memory_document_parse("noise before " + memory_document_text(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, record.id);
  EXPECT_EQ(back->at, record.at);
  EXPECT_EQ(back->kind, MemoryKind::Preference);
  EXPECT_EQ(back->tags, record.tags);
  EXPECT_EQ(back->trigger, "tile");
  EXPECT_FLOAT_EQ(back->salience, 0.7f);
  EXPECT_EQ(back->body, record.body);  // only the first separator counts
}

// A bad value costs only its own field. Unknown kinds become Note, and case is ignored in known
// ones. Salience is clamped, so 1.5 gives 1 and -2 gives 0, and "high" and "nan" also give 0.
// Empty tags are dropped: "a, ,b," leaves a and b. A trigger of "-" means none, and a line without
// a colon is passed over.
TEST(MemoryDocument, HeaderValuesFallBackOneByOne) {
  struct Case {
    const char* header;
    MemoryKind kind;
    float salience;
    std::vector<std::string> tags;
    bool trigger;
  };
  const Case cases[] = {
      {"kind: PREF\nsalience: 1.5\n", MemoryKind::Preference, 1.0f, {}, false},
      {"kind: idea\nsalience: -2\ntags: a, ,b,\n", MemoryKind::Note, 0.0f, {"a", "b"}, false},
      {"salience: high\ntrigger: -\n", MemoryKind::Note, 0.0f, {}, false},
      {"salience: nan\ntrigger: x\r\n", MemoryKind::Note, 0.0f, {}, true},
      {"no colon here\nkind: Incident\n", MemoryKind::Incident, 0.0f, {}, false},
  };
  for (const Case& c : cases) {
    auto read = memory_document_parse(std::string("[daemon-memory v1]\n") + c.header + "---\n  body \n");
    ASSERT_TRUE(read.has_value()) << c.header;
    EXPECT_EQ(read->kind, c.kind) << c.header;
    EXPECT_FLOAT_EQ(read->salience, c.salience) << c.header;
    EXPECT_EQ(read->tags, c.tags) << c.header;
    EXPECT_EQ(read->trigger.has_value(), c.trigger) << c.header;
    EXPECT_EQ(read->body, "body");
  }
  // Without an id each read makes a new one.
  auto a = memory_document_parse("[daemon-memory v1]\n---\nx");
  // "nope" is no usable id, so it is replaced in the same way as an absent one instead of making
  // the document unreadable.
  auto b = memory_document_parse("[daemon-memory v1]\nid: nope\n---\nx");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  // These are refused whole: no marker, no separator, and carriage returns on the marker and
  // separator lines, although one at the end of a header value is accepted above.
  for (const char* text : {"no marker\n---\nx", "[daemon-memory v1]\nid: x\n", "[daemon-memory v1]\r\n---\r\nx"})
    EXPECT_EQ(memory_document_parse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace tolvane::daemon
