// The memory record every companion thread shares: handles only with a
// connection and a resolved store, the recent cache of 16, and the retry
// queue that is flushed newest first after the next good save and stops
// at the first failure. The store is a scripted ingest that records calls.
#include "daemon/knowledge.hpp"

#include "daemon/chat_log.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvane::daemon {
namespace {

// The id becomes the tail of the document name: memory("a") is ingested as "mem-project-a", the
// form the tests below expect in calls and put into failing.
MemoryRecord memory(const std::string& id, const std::string& body = "b") {
  MemoryRecord record;
  record.id = id;
  record.body = body;
  record.kind = MemoryKind::Project;
  return record;
}

class Knowledge : public ::testing::Test {
protected:
  // With resolved false the connection is there but store_id stays empty, so saves are queued and
  // ingest is not called. A test can set store_id later to let the same object through.
  std::shared_ptr<KnowledgeShared> connected(bool resolved) {
    KnowledgeConnection connection;
    connection.token = "t";
    connection.ingest = [this](const KnowledgeHandle& handle, std::string_view name, std::string_view) {
      // The name is recorded before the failure check, so calls lists failed attempts as well as
      // good ones. The lambda holds the fixture's this, so a record from here must not be used
      // after the test ends.
      calls.emplace_back(name);
      EXPECT_EQ(handle.store_id, "s-1");
      if (failing.contains(std::string(name))) return std::expected<void, std::string>(std::unexpect, "HTTP 500: boom");
      return std::expected<void, std::string>();
    };
    auto shared = knowledge_shared_new("/tmp", "notes", std::move(connection));
    if (resolved) shared->store_id = "s-1";
    return shared;
  }
  std::vector<std::string> calls;
  // Holds full document names such as "mem-project-b", not bare ids; ingest fails for a name as
  // long as it is in the set.
  std::set<std::string> failing;
};

TEST_F(Knowledge, HandlesNeedAConnectionAndAResolvedStore) {
  auto none = knowledge_shared_new("/tmp", "notes", std::nullopt);
  // A store id alone is not enough: without a connection the error is still the one for a missing
  // configuration.
  none->store_id = "s-1";
  EXPECT_EQ(knowledge_handle(*none).error(), knowledge_not_configured);
  EXPECT_EQ(knowledge_status(*none), "memory: kept only until tolvane closes");
  auto early = connected(false);
  EXPECT_EQ(knowledge_handle(*early).error(), knowledge_not_resolved);
  EXPECT_EQ(knowledge_status(*early), "memory: connecting to `notes`…");
  early->store_id = "s-1";
  EXPECT_EQ(knowledge_handle(*early)->store_id, "s-1");
}

TEST_F(Knowledge, TheCacheKeepsTheNewestSixteenOldestFirst) {
  auto shared = knowledge_shared_new("/tmp", "notes", std::nullopt);
  // Seventeen saves are one more than the cache holds, so id 1 falls out and 2 to 17 stay. Each
  // save fails for want of a connection, yet its record still enters the cache.
  for (int i = 1; i <= 17; ++i) {
    auto result = knowledge_remember(*shared, memory(std::to_string(i)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(knowledge_not_configured) + " — queued for retry (lost if tolvane exits first)");
  }
  // The newest eight of ids 2 to 17 are 10 to 17, handed back in the order they were saved.
  auto eight = recent_memories(*shared, 8);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.front().id, "10");
  EXPECT_EQ(eight.back().id, "17");
  // Asking for more than the cache holds gives what is there, without padding or an error.
  auto all = recent_memories(*shared, 50);
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front().id, "2");
  // The retry queue is not bound by the cache's limit: id 1 has left the cache but still counts
  // among the 17.
  EXPECT_EQ(knowledge_status(*shared), "memory: kept only until tolvane closes · 17 save(s) queued");
  // Reflections are never queued.
  EXPECT_EQ(knowledge_save_reflection(*shared, {}).error(), knowledge_not_configured);
}

TEST_F(Knowledge, AGoodSaveRetriesTheQueueNewestFirstAndStopsAtAFailure) {
  auto shared = connected(false);
  ASSERT_FALSE(knowledge_remember(*shared, memory("a")));
  ASSERT_FALSE(knowledge_remember(*shared, memory("b")));
  EXPECT_TRUE(calls.empty());
  shared->store_id = "s-1";
  // The save of c goes through and starts the flush. The newest queued record, b, fails, so a is
  // not tried and both stay queued.
  failing = {"mem-project-b"};
  // The result speaks for c alone; the failed retry of b does not turn it into an error.
  EXPECT_TRUE(knowledge_remember(*shared, memory("c")));
  EXPECT_EQ(calls, (std::vector<std::string>{"mem-project-c", "mem-project-b"}));
  EXPECT_EQ(knowledge_status(*shared), "memory: connecting to `notes`… · 2 save(s) queued");

  calls.clear();
  failing.clear();
  EXPECT_TRUE(knowledge_remember(*shared, memory("d")));
  // After its failure b kept its place ahead of a, so the second flush tries b and then a, and
  // empties the queue.
  EXPECT_EQ(calls, (std::vector<std::string>{"mem-project-d", "mem-project-b", "mem-project-a"}));
  EXPECT_TRUE(shared->retry_queue.empty());

  failing = {"mem-project-e"};
  auto failed = knowledge_remember(*shared, memory("e"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "brammock ingest: HTTP 500: boom — queued for retry (lost if tolvane exits first)");
}

TEST(MemoryDocument, WritesTheHeaderLinesThenTheBody) {
  MemoryRecord record = memory("0b6c0f3e-5a1d-4c2e-9f4e-1f2a3b4c5d6e", "uses ninja\nand mold");
  record.tags = {"build", "speed"};
  // Salience is written with two decimals, so 0.7 comes out as "0.70".
  record.salience = 0.7f;
  // Half a second is written as ".500", while the whole second in the reflection below has no
  // fraction. An unset trigger is written as "-".
  record.at = *parse_rfc3339("2026-03-01T10:20:30.5Z");
  EXPECT_EQ(memory_document_text(record),
            "[daemon-memory v1]\nid: 0b6c0f3e-5a1d-4c2e-9f4e-1f2a3b4c5d6e\nkind: project\ntags: build, speed\n"
            "salience: 0.70\nat: 2026-03-01T10:20:30.500+00:00\ntrigger: -\n---\nuses ninja\nand mold");
  EXPECT_EQ(memory_document_name(record), "mem-project-0b6c0f3e-5a1d-4c2e-9f4e-1f2a3b4c5d6e");
  // Memory ids are joined by a bare comma, "m1,m2", unlike the tags above, which get a comma and a
  // space.
  ReflectionRecord reflection{"r1", *parse_rfc3339("2026-03-01T10:20:30Z"), "sum", "calmer", {"m1", "m2"}};
  EXPECT_EQ(reflection_document_text(reflection),
            "[daemon-reflection v1]\nid: r1\nat: 2026-03-01T10:20:30+00:00\ndelta_reason: calmer\nmemories: m1,m2\n---\nsum");
}

}  // namespace
}  // namespace tolvane::daemon
