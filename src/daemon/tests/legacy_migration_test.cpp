// Moving the pre-store memory files into the knowledge store, over real
// zstd files and a scripted store: records stored already are skipped by
// name, failed documents are dropped first, a file is retired only when
// it was read whole and every record is in, and lines are read strictly.
#include "daemon/knowledge.hpp"

#include "base/log.hpp"
#include "daemon/chat_log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>
#include <zstd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string compressed(const std::string& text) {
  // ZSTD_compressBound gives the largest size the output can need, so the one-shot call has room
  // for it. The string is then cut to the size really written, or zero bytes would trail the
  // frame.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

// The text n supplies the last digit of the id, so it must be a single hex digit for the id to
// stay a well-formed UUID; memory_line("1") ends in 001 and has the body "b1". The text in extra
// goes in raw before the closing brace and has to bring its own leading comma.
std::string memory_line(const std::string& n, const std::string& extra = "") {
  return R"({"id":"00000000-0000-4000-8000-00000000000)" + n + R"(","at":"2025-05-01T10:00:00+02:00","kind":"project","body":"b)" +
         n + "\"" + extra + "}";
}

class Migration : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); }});
    KnowledgeConnection connection;
    connection.ingest = [this](const KnowledgeHandle&, std::string_view name, std::string_view) {
      // Recorded before the outcome is decided, so uploads counts attempts, not successes.
      uploads.emplace_back(name);
      if (failing.contains(std::string(name))) return std::expected<void, std::string>(std::unexpect, "HTTP 502");
      return std::expected<void, std::string>();
    };
    // The listing is built from index at each call, so a test can fill index after SetUp. Failed
    // documents carry an id because remove is called with the id, not the name.
    connection.list = [this](const KnowledgeHandle&) {
      std::vector<brammock_sdk::KnowledgeDocument> documents;
      for (const std::string& name : index.stored) documents.push_back({.filename = name, .status = "COMPLETED"});
      for (const auto& [name, id] : index.failed) documents.push_back({.id = id, .filename = name, .status = "FAILED"});
      return std::optional(documents);
    };
    connection.remove = [this](const KnowledgeHandle&, const std::string& id) { removed.push_back(id); };
    // The record's folder is the temporary directory, which is where write_memories puts the file
    // that the migration looks for.
    shared = knowledge_shared_new(dir.path(), "notes", std::move(connection));
    shared->store_id = "s";
  }
  // The capture installed in SetUp points into this fixture, so it must be replaced before lines
  // is destroyed.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  void write_memories(const std::string& text) { testkit::write_file(dir.path() / "memory.jsonl.zst", compressed(text)); }
  bool memory_file_kept() const { return fs::exists(dir.path() / "memory.jsonl.zst"); }
  // A retired file is still on disk under a name containing ".migrated-", so a test can tell
  // retiring from deleting.
  std::size_t retired_files() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().find(".migrated-") != std::string::npos) ++n;
    return n;
  }

  testkit::TempDir dir;
  std::shared_ptr<KnowledgeShared> shared;
  DocumentIndex index;
  std::set<std::string> failing;
  std::vector<std::string> uploads, removed, lines;
};

TEST_F(Migration, StoredRecordsAreSkippedFailedOnesDroppedAndTheFileRetired) {
  // Between the three good records stand an empty line, a CRLF ending, an object without its
  // required fields and a line of spaces. Only the broken object is logged; the blank lines pass
  // in silence.
  write_memories(memory_line("1") + "\n\n" + memory_line("2") + "\r\n{\"id\":\"x\"}\n   \n" + memory_line("3") + "\n");
  index.stored = {"mem-project-00000000-0000-4000-8000-000000000001"};
  // Record 2 is listed as failed, so doc-2 is removed and the record uploaded again. Record 1 is
  // stored and skipped, and record 3 is new, which leaves two uploads.
  index.failed = {{"mem-project-00000000-0000-4000-8000-000000000002", "doc-2"}};
  knowledge_migrate(*shared, 0ms);
  EXPECT_EQ(uploads, (std::vector<std::string>{"mem-project-00000000-0000-4000-8000-000000000002",
                                               "mem-project-00000000-0000-4000-8000-000000000003"}));
  EXPECT_EQ(removed, std::vector<std::string>{"doc-2"});
  EXPECT_FALSE(memory_file_kept());
  EXPECT_EQ(retired_files(), 1u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("daemon knowledge :: skipping malformed legacy line: ")) << lines[0];
  // The count 3/3 includes record 1, which was already stored. The malformed line is in neither
  // number and does not keep the file from being retired.
  EXPECT_EQ(lines[1], "daemon knowledge :: migrated 3/3 memories to brammock; local file retired");
}

TEST_F(Migration, AFailedUploadOrACutFileKeepsTheFile) {
  write_memories(memory_line("1") + "\n" + memory_line("2") + "\n" + memory_line("3") + "\n");
  // The failure of record 2 does not end the run: record 3 is still tried, which gives 2 of 3 up
  // and 1 failed.
  failing = {"mem-project-00000000-0000-4000-8000-000000000002"};
  knowledge_migrate(*shared, 0ms);
  EXPECT_TRUE(memory_file_kept());
  EXPECT_EQ(lines.back(), "daemon knowledge :: migration incomplete (2/3 up, 1 failed) — local file kept for next boot");

  // A file cut in the middle of its frame: what was read goes up, the
  // file stays, since it may hold more.
  const std::string whole = compressed(memory_line("4") + "\n" + std::string(4000, ' ') + "\n" + memory_line("5") + "\n");
  // Without its last 6 bytes the frame never reaches its end, so the reader cannot take the file
  // as complete.
  testkit::write_file(dir.path() / "memory.jsonl.zst", whole.substr(0, whole.size() - 6));
  uploads.clear();
  // With no upload set to fail, the cut is the one reason left for the file to stay.
  failing.clear();
  knowledge_migrate(*shared, 0ms);
  EXPECT_TRUE(memory_file_kept());
  EXPECT_EQ(retired_files(), 0u);
}

TEST_F(Migration, NothingHappensBeforeTheStoreIsReadyOrWithoutFiles) {
  write_memories(memory_line("1") + "\n");
  // Without a store id no handle can be made, so the file has to stay where it is for a later run.
  shared->store_id.reset();
  knowledge_migrate(*shared, 0ms);
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(memory_file_kept());
  fs::remove(dir.path() / "memory.jsonl.zst");
  shared->store_id = "s";
  knowledge_migrate(*shared, 0ms);
  EXPECT_TRUE(uploads.empty());
  // Covers both runs: neither an unresolved store nor a missing file writes a log line.
  EXPECT_TRUE(lines.empty());
}

TEST(LegacyLines, RecordsReadStrictlyWithTheirDefaults) {
  auto plain = legacy_memory_read(memory_line("1"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->tags.empty());
  EXPECT_FALSE(plain->trigger);
  EXPECT_EQ(plain->salience, 0.0f);
  // The line gives 10:00 at +02:00, which is 08:00 in UTC; the offset is applied, not dropped.
  EXPECT_EQ(rfc3339_utc(plain->at), "2025-05-01T08:00:00Z");
  // The extra text adds a second body key, and the line is refused instead of one value winning.
  EXPECT_FALSE(legacy_memory_read(memory_line("1", R"(,"body":"again")")));  // a key twice
  // An unknown kind is an error and does not fall back to a default; the next line fails because
  // it has no body.
  EXPECT_FALSE(legacy_memory_read(R"({"id":"00000000-0000-4000-8000-000000000001","at":"2025-05-01T10:00:00Z","kind":"chore","body":"b"})"));
  EXPECT_FALSE(legacy_memory_read(R"({"id":"00000000-0000-4000-8000-000000000001","at":"2025-05-01T10:00:00Z","kind":"note"})"));
  // A record may also be an array with its fields by position, null standing for no trigger. The
  // id's final A comes back in lower case, which matters because document names are built from the
  // id.
  auto array = legacy_memory_read(R"(["00000000-0000-4000-8000-00000000000A","2025-05-01T10:00:00Z","person",["t"],"b",null,0.5,"r"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->id, "00000000-0000-4000-8000-00000000000a");
  EXPECT_EQ(array->kind, MemoryKind::Person);

  auto reflection = legacy_reflection_read(
      R"({"id":"00000000-0000-4000-8000-000000000009","at":"2025-05-01T10:00:00Z","summary":"s","delta_applied":{"reason":"calmer"}})");
  ASSERT_TRUE(reflection) << reflection.error();
  EXPECT_TRUE(reflection->memories.empty());
  EXPECT_EQ(reflection->delta_reason, "calmer");
  // Memories may be left out, but delta_applied may not: it is where delta_reason is read from.
  EXPECT_FALSE(legacy_reflection_read(R"({"id":"00000000-0000-4000-8000-000000000009","at":"2025-05-01T10:00:00Z","summary":"s"})"));
}

}  // namespace
}  // namespace tolvane::daemon
