// The memory and persona tools against real files and a fake agent
// platform on 127.0.0.1: memories saved under their kind, searches that
// ask the store for a bounded number of hits and read memory documents
// back (duplicates once, other texts as notes), the recent cache for a
// blank query, the store's failures and its time-out as texts; the
// persona's bounded shifts with their answers, and kill -9 during
// adjust_traits losing no change that was reported.
#include "daemon/memory_tools.hpp"

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "daemon/knowledge.hpp"
#include "daemon/persona.hpp"

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Fixed id that knowledge() puts into the shared state by hand, so no test has to resolve the
// store's name first. The search test expects this same value in storeIds.
constexpr const char* store_id = "0b7d9c52-5a1e-4c43-9d2f-1a2b3c4d5e6f";

// One scripted server serves the whole suite, and the tests stay apart by scenario: each test's
// name is part of its base URL, setup() posts the answers for that name, and bodies() reads back
// from the server's log only the requests carrying it. Two tests of the same name would share
// answers and log entries.
class MemoryTools : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = new testkit::ScriptServer(testkit::source_file("libs/brammock-sdk/tests/servers/knowledge_store.py"));
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    log::install_for_tests({.filter = "off", .to_stderr = false});
    client = std::make_shared<const brammock_sdk::Client>(*brammock_sdk::Client::from_config(
        {.base_url = server_->base() + "/" + scenario(), .access_token = "tok-1"}));
  }

  std::string scenario() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Must run before the calls whose answers it scripts. ASSERT_TRUE needs a function returning
  // void, and when it fails it returns from setup() only; the test that called it goes on.
  void setup(const json& state) const {
    ASSERT_TRUE(client->send(brammock_sdk::Method::Post, "/_setup", state.dump()).has_value());
  }
  // Gives a state that looks connected and resolved. The limit goes to the store connection, which
  // is how the time-out test gets a short one; a test that wants an unresolved store resets
  // store_id afterwards.
  std::shared_ptr<KnowledgeShared> knowledge(std::chrono::milliseconds limit = 5s) {
    auto shared = knowledge_shared_new(folder.path(), "tolvane-memories", knowledge_connection(client, limit));
    shared->store_id = store_id;
    return shared;
  }
  // The bodies this test's scenario received for one operation.
  std::vector<json> bodies(const std::string& op) const {
    // The log holds one JSON object per line for all the suite's tests, hence the filter on
    // scenario. The logged body is itself a string of JSON, so it is parsed a second time. Entries
    // keep the log's order, which lets tests index them by call.
    std::vector<json> out;
    std::ifstream in(server_->log_path());
    for (std::string line; std::getline(in, line);) {
      json request = json::parse(line);
      if (request["scenario"] == scenario() && request["op"] == op) out.push_back(json::parse(request["body"].get<std::string>()));
    }
    return out;
  }

  static inline testkit::ScriptServer* server_ = nullptr;
  testkit::TempDir folder;
  std::shared_ptr<const brammock_sdk::Client> client;
};

// The time is fixed, so a document made from the record is the same on each run; fields not set
// here keep their defaults.
MemoryRecord memory(const std::string& id, MemoryKind kind, const std::string& body) {
  MemoryRecord record;
  record.id = id;
  record.kind = kind;
  record.body = body;
  record.at = *parse_rfc3339("2026-03-01T10:00:00Z");
  return record;
}

TEST_F(MemoryTools, SavedMemoriesGoToTheStoreUnderTheKindTheReaderKnows) {
  setup({{"refuse", json::array()}});
  auto shared = knowledge();
  // Left is the kind as the caller writes it, right the kind it is saved under: a short form is
  // widened, case is ignored, and a word that is no kind, such as "recipe", falls back to note
  // instead of failing.
  const struct {
    const char* given;
    const char* kind;
  } rows[] = {{"pref", "preference"}, {"Project", "project"}, {"incident", "incident"}, {"recipe", "note"}};
  for (const auto& row : rows) {
    // The body has a leading blank and a trailing newline on purpose: the check on the ingested
    // text below fails if either is trimmed.
    const ToolOutcome outcome = save_memory({row.given, " body of " + std::string(row.given) + "\n", {"a", "b"}}, shared.get());
    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, fmt::format("saved {} memory", row.kind));
  }
  const std::vector<json> ingests = bodies("ingest");
  ASSERT_EQ(ingests.size(), 4u);
  // The document's name is built from the mapped kind, so "pref" gives mem-preference- and not
  // mem-pref-.
  EXPECT_TRUE(ingests[0]["name"].get<std::string>().starts_with("mem-preference-"));
  const std::string text = ingests[0]["text"].get<std::string>();
  EXPECT_TRUE(text.ends_with("\n---\n body of pref\n")) << "the body is kept as given: " << text;
  // Parsing the ingested text again proves that the header written above the --- line is one the
  // reader understands, tags in their order included.
  auto back = memory_document_parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tags, (std::vector<std::string>{"a", "b"}));
  // Sixteen are asked for and four were saved, so a successful save also enters the recent cache,
  // and asking for more than it holds is no error.
  EXPECT_EQ(recent_memories(*shared, 16).size(), 4u);
}

TEST_F(MemoryTools, AMemoryTheStoreRefusesIsReportedAndQueued) {
  setup({{"answer", {{"ingest", {500, "could not take it"}}}}});
  auto shared = knowledge();
  const ToolOutcome outcome = save_memory({"note", "x", {}}, shared.get());
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.text.starts_with("save memory: brammock ingest: HTTP error 500")) << outcome.text;
  // The failed save is reported to the caller and also kept for another try, so the body is not
  // lost with the error.
  EXPECT_EQ(shared->retry_queue.size(), 1u);
  // A null shared state means that no knowledge store is set up; the call must answer with a text
  // and not dereference it.
  EXPECT_EQ(save_memory({"note", "x", {}}, nullptr).text, "save memory: " + std::string(knowledge_not_configured));
}

TEST_F(MemoryTools, SearchAsksForABoundedCountAndReadsMemoryDocumentsBack) {
  // The scripted hits below hold this record twice with different scores, then a text that is no
  // memory document, then a hit with no content at all.
  const MemoryRecord kept = memory("11111111-0000-4000-8000-000000000001", MemoryKind::Person, "Ilse runs the CI");
  setup({{"answer",
          {{"search",
            {200, json{{"hits",
                        {{{"content", memory_document_text(kept)}, {"score", 0.9}},
                         {{"content", memory_document_text(kept)}, {"score", 0.8}},
                         {{"content", "a plain page about CI"}},
                         {{"score", 0.1}}}}}
                      .dump()}}}}});
  auto shared = knowledge();
  // Blanks around the query and a count of 200 test both sides of the call: the request carries
  // the trimmed query and a limit of 50, while the answer quotes the query as it was given.
  const ToolOutcome outcome = search_memory({"  who runs CI ", 200}, shared.get());
  EXPECT_TRUE(outcome.ok) << outcome.text;
  // Four hits become three lines. The second copy of the memory is dropped, the plain page is
  // shown as a note, and the hit without content stays as a note with an empty body.
  EXPECT_EQ(outcome.text, "3 hit(s) for '  who runs CI ':\n• [person] Ilse runs the CI\n• [note] a plain page about CI\n• [note] ");
  (void)search_memory({"ci", 0}, shared.get());
  const std::vector<json> searches = bodies("search");
  ASSERT_EQ(searches.size(), 2u);
  // The whole body is compared, so an added or missing field fails here too. Asked for 200, the
  // search sends 50.
  EXPECT_EQ(searches[0], (json{{"query", "who runs CI"}, {"storeIds", {store_id}}, {"limit", 50}, {"graphEnrich", false}}));
  // The lower bound: a count of 0 with a real query is raised to 1.
  EXPECT_EQ(searches[1]["limit"], 1);
}

TEST_F(MemoryTools, ABlankQueryListsTheNewestCachedMemories) {
  // Made without a connection and without a store id, so the answers below can come only from the
  // local cache.
  auto shared = knowledge_shared_new(folder.path(), "tolvane-memories", std::nullopt);
  EXPECT_EQ(search_memory({"   ", 5}, shared.get()).text, "no memories matched '   '");
  for (int i = 1; i <= 4; ++i)
    shared->recent_cache.push_back(memory(fmt::format("00000000-0000-4000-8000-00000000000{}", i), MemoryKind::Project,
                                          "m" + std::to_string(i)));
  const ToolOutcome outcome = search_memory({" ", 2}, shared.get());
  EXPECT_TRUE(outcome.ok);
  // New memories sit at the back of the cache. With m1 to m4 held and a count of 2, the last two
  // are taken and listed oldest first: m3, then m4.
  EXPECT_EQ(outcome.text, "2 hit(s) for ' ':\n• [project] m3\n• [project] m4");
  // Unlike a search in the store, where 0 becomes 1, a blank query keeps the 0.
  EXPECT_EQ(search_memory({"", 0}, shared.get()).text, "no memories matched ''") << "k 0 lists nothing";
}

TEST_F(MemoryTools, SearchFailuresAreTexts) {
  setup({{"delay", {{"search", 2}}}});
  // The script holds the search back by 2 while this connection gives up after 300 ms, so the
  // limit is what ends the call.
  auto slow = knowledge(300ms);
  EXPECT_EQ(search_memory({"x", 5}, slow.get()).text, "search memory: brammock knowledge search timed out");

  setup({{"answer", {{"search", {503, "down"}}}}});
  // With the fixture's 5 s limit the HTTP status decides the text, and the server's body is added
  // after it. The temporary shared_ptr lives until the end of the full expression, so the raw
  // pointer holds during the call.
  const ToolOutcome failed = search_memory({"x", 5}, knowledge().get());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "search memory: brammock knowledge search: HTTP error 503: down");

  auto early = knowledge();
  // Connected, but with no store id yet: this has its own text, apart from the one for a store
  // that is not configured.
  early->store_id.reset();
  EXPECT_EQ(search_memory({"x", 5}, early.get()).text, "search memory: " + std::string(knowledge_not_resolved));
}

// The store pairs a mutex with a state opened from an empty folder, so each test begins with the
// default persona at revision 0 and a persona.json already written. The tests change the state
// through the tools, then compare it with what saved() reads from disk.
class PersonaTools : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "off", .to_stderr = false});
    store.mutex = std::make_shared<std::mutex>();
    store.state = std::make_shared<PersonaState>(persona_open(folder.path() / "persona.json", folder.path() / "daemon.md"));
  }
  // A file that does not read is recorded as a failure, and the default persona is returned so
  // that the caller's remaining checks can still run.
  PersonaSnapshot saved() const {
    auto read = persona_read(testkit::read_file(folder.path() / "persona.json"));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(PersonaSnapshot{});
  }
  testkit::TempDir folder;
  PersonaStore store;
};

TEST_F(PersonaTools, UserModelShiftsAreBoundedSavedAndAnswered) {
  store.state->snapshot.user_model.patience = 0.5f;
  store.state->snapshot.user_model.energy = 0.10f;
  UpdateUserModel call;
  call.delta.patience = 0.5f;  // a step of at most 0.08
  call.delta.energy = -1.0f;   // never below 0.05
  call.delta.reason = "terse replies";
  const ToolOutcome outcome = update_user_model(call, store);
  EXPECT_TRUE(outcome.ok);
  const UserModel& after = store.state->snapshot.user_model;
  EXPECT_FLOAT_EQ(after.patience, 0.58f);
  // The step is cut first and the result is kept in range second: -1.0 becomes -0.08, 0.10 falls
  // to 0.02, and 0.02 is raised to 0.05. Patience goes from 0.5 by 0.08 to 0.58.
  EXPECT_FLOAT_EQ(after.energy, 0.05f);
  // The answer lists all five values after the shift, not the deltas, and ends with the rapport
  // computed from the shifted model.
  EXPECT_EQ(outcome.text,
            "user model shifted (terse replies): patience=0.58 detail=0.80 explore↔goal=0.60 energy=0.05 urgency=0.30 · " +
                std::string(rapport_compute(after, store.state->snapshot.traits).gloss()));
  EXPECT_EQ(saved().user_model, after);
  EXPECT_EQ(saved().revision, 1u);
}

TEST_F(PersonaTools, RapportOfTheDefaultPersonaAndOfNothing) {
  EXPECT_EQ(rapport_compute(UserModel{}, PersonalityVector{}).gloss(),
            "rapport=+0.99 (urgency_gap=+0.00, energy_gap=-0.20, depth_gap=-0.15)");
  const PersonalityVector zero{0, 0, 0, 0, 0, 0, 0, 0, 0};
  // A vector of length zero has no direction, and dividing by its length would give NaN; the
  // cosine is 0 instead.
  EXPECT_EQ(rapport_compute(UserModel{}, zero).cosine, 0.0f);
}

TEST_F(PersonaTools, TraitShiftsAnswerEvenWhenTheFileCannotBeWritten) {
  AdjustTraits call;
  call.delta.blunt = 0.05f;
  // NaN counts as no change, so curious stays at 0.70 in the answer while blunt goes from 0.65 to
  // 0.70.
  call.delta.curious = std::numeric_limits<float>::quiet_NaN();
  call.delta.reason = "asked to be direct";
  // The folder "gone" does not exist, so the save that follows the change fails; the answer must
  // still be ok.
  store.state->persona_path = folder.path() / "gone" / "persona.json";
  const ToolOutcome outcome = adjust_traits(call, store);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "traits shifted (asked to be direct): helpful=0.80 blunt=0.70 curious=0.70 perfectionist=0.85 playful=0.55 "
            "focus=0.65 confidence=0.70 urgency=0.30 frustration=0.15");
  EXPECT_EQ(store.state->revision, 1u) << "the change stands in memory";
}

TEST_F(PersonaTools, NotesGoToDaemonMdOrSayWhyNot) {
  const ToolOutcome noted = append_daemon_md({"prefers short answers"}, store);
  EXPECT_TRUE(noted.ok);
  EXPECT_EQ(noted.text, "noted in daemon.md: prefers short answers");
  EXPECT_NE(testkit::read_file(folder.path() / "daemon.md").find("] prefers short answers\n"), std::string::npos);

  // The bytes 0xff and 0xfe never occur in UTF-8, so the file does not count as text and the note
  // is refused.
  testkit::write_file(folder.path() / "daemon.md", std::string("\xff\xfe not text", 11));
  const ToolOutcome refused = append_daemon_md({"x"}, store);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("append daemon.md: ")) << refused.text;
}

// The child shifts its traits over and over and tells the parent each
// revision it was answered for; killed at whatever moment, it leaves a
// whole persona.json holding at least the last revision it reported.
TEST_F(PersonaTools, KillNineDuringAdjustTraitsLosesNoReportedChange) {
  for (int round = 0; round < 4; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child works on its own copy of the store and must never return into gtest; it leaves by
    // the kill or by _exit, whose codes 3 and 4 tell a failed change from a failed report.
    if (child == 0) {
      ::close(pipe_ends[0]);
      AdjustTraits call;
      for (std::uint64_t n = 0;; ++n) {
        // The steps cancel out in pairs, so playful stays near its start and however long the
        // child runs it meets no bound.
        call.delta.playful = n % 2 == 0 ? 0.01f : -0.01f;
        if (!adjust_traits(call, store).ok) ::_exit(3);
        const std::uint64_t revision = store.state->revision;
        // Written only after adjust_traits has answered, so each number in the pipe stands for a
        // change the caller was told about.
        if (::write(pipe_ends[1], &revision, sizeof revision) != sizeof revision) ::_exit(4);
      }
    }
    ::close(pipe_ends[1]);
    // The parent has closed its own write end by now. Otherwise the reads after the kill would
    // wait forever, since a pipe ends only when its last writer is gone.
    std::uint64_t reported = 0, value = 0;
    // The targets are 30, 55, 80 and 105. Revisions carry on from round to round, because each
    // child inherits the state reopened at the end of the round before.
    const std::uint64_t enough = 30 + 25u * static_cast<std::uint64_t>(round);
    while (reported < enough && ::read(pipe_ends[0], &value, sizeof value) == sizeof value) reported = value;
    ::kill(child, SIGKILL);
    // Reports still in the pipe were answered before the kill too.
    while (::read(pipe_ends[0], &value, sizeof value) == sizeof value) reported = value;
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    const PersonaSnapshot on_disk = saved();
    // At least, not equal: the kill can land after a save and before its report, which leaves the
    // disk ahead of the pipe.
    EXPECT_GE(on_disk.revision, reported);
    EXPECT_GE(on_disk.traits.playful, 0.05f);
    // The next start reads it as it is.
    PersonaState again = persona_open(folder.path() / "persona.json", folder.path() / "daemon.md");
    EXPECT_EQ(again.revision, on_disk.revision);
    store.state = std::make_shared<PersonaState>(std::move(again));
  }
}

}  // namespace
}  // namespace tolvane::daemon
