// Key-value store files on a real folder: names, the file format both
// ways, damaged files set aside, sharing and release, and the flusher
// coalescing a burst into one write.
#include "vesk/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the files that were moved aside, known by the mark in their names, so a test can count
// them and check their sizes.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(KvStoreFiles, RoomStems) {
  EXPECT_EQ(room_file_stem("lobby"), "lobby");
  EXPECT_EQ(room_file_stem("a_b-9"), "a_b-9");
  // Everything but a short, plain lowercase name gets a stem of "h-" plus 64 characters, 66 in
  // all. "h-x" is replaced as well, so no room can pick a name that looks like a derived stem, and
  // names with a slash can't lead out of the rooms folder.
  for (std::string room : {std::string("Lobby"), std::string("h-x"), std::string(".x"), std::string(""),
                           std::string(101, 'a'), std::string("../up"), std::string("a/b")}) {
    std::string stem = room_file_stem(room);
    EXPECT_TRUE(stem.starts_with("h-")) << room;
    EXPECT_EQ(stem.size(), 66u) << room;
  }
  // Names that differ only in case need different stems, or they would share a file where the file
  // system ignores case.
  EXPECT_NE(room_file_stem("Lobby"), room_file_stem("LOBBY"));
  // 100 characters is the longest name kept as it is; 101 is in the list above.
  EXPECT_EQ(room_file_stem(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(kv_store_file("/s", true, "lobby"), fs::path("/s/rooms/lobby.json"));
  // With the flag off the room name plays no part in the path.
  EXPECT_EQ(kv_store_file("/s", false, "lobby"), fs::path("/s/kv.json"));
}

TEST(KvStoreFiles, WrittenFormRoundTrips) {
  std::map<std::string, std::string> entries{
      {"b", "quote \" slash \\ tab \t nl \n cr \r bs \b ff \f"}, {"a", std::string("\x01\x1f\x7f", 3)}, {"é", "ü"}};
  const std::string text = kv_file_text(entries);
  // The map is ordered, so the keys come out sorted and the text can be compared exactly. DEL is
  // written raw because JSON only requires escapes below 0x20.
  EXPECT_EQ(text,
            "{\"v\":1,\"kv\":{\"a\":\"\\u0001\\u001f\x7f\",\"b\":\"quote \\\" slash \\\\ tab \\t nl \\n cr \\r bs \\b ff "
            "\\f\",\"é\":\"ü\"}}");
  EXPECT_EQ(*kv_file_read(text), entries);
  EXPECT_EQ(kv_file_text({}), R"({"v":1,"kv":{}})");
  // Bytes that are not UTF-8 never make a file the reader refuses.
  auto lossy = kv_file_read(kv_file_text({{std::string("k\xff"), std::string("v\xc3")}}));
  ASSERT_TRUE(lossy.has_value());
  // The stray 0xff and the cut-off two-byte sequence each come back as U+FFFD: the text changes
  // but the file stays readable.
  EXPECT_EQ(*lossy, (std::map<std::string, std::string>{{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD"}}));
}

TEST(KvStoreFiles, ReadRules) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only when the read fails, so the accepted cases leave it at its default.
    KvFileProblem::Kind kind;
  };
  // Key order and unknown keys don't matter, and an array of version and entries is read as well.
  // A repeated key, a value that isn't a string, a negative version or trailing text makes the
  // file not a store, while a version of 2 is told apart as another format.
  const std::vector<Case> cases{
      {R"( {"kv":{},"v":1,"other":[1,2]} )", true, {}},
      {R"([1,{"k":"v"}])", true, {}},
      {R"({"v":2,"kv":{}})", false, KvFileProblem::Kind::OtherFormat},
      {R"({"v":1})", false, KvFileProblem::Kind::NotAStore},
      {R"({"kv":{}})", false, KvFileProblem::Kind::NotAStore},
      {R"({"v":1,"kv":{"k":3}})", false, KvFileProblem::Kind::NotAStore},
      {R"({"v":1,"v":1,"kv":{}})", false, KvFileProblem::Kind::NotAStore},
      {R"({"v":1,"kv":{}} x)", false, KvFileProblem::Kind::NotAStore},
      {R"({"v":-1,"kv":{}})", false, KvFileProblem::Kind::NotAStore},
  };
  for (const auto& c : cases) {
    auto read = kv_file_read(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (!read) {
      EXPECT_EQ(read.error().kind, c.kind) << c.text;
    }
  }
  EXPECT_EQ(kv_file_read(R"({"v":2,"kv":{}})").error().version, 2u);
}

// A file that can't be used is renamed, not overwritten, so its content survives while the store
// starts empty and the old path is free again.
TEST(KvStoreFiles, DamagedFilesAreSetAsideAndStartEmpty) {
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases{{"other-format", R"({"v":2,"kv":{"a":"b"}})"},
                                {"no-kv", R"({"v":1})"},
                                {"number", R"({"v":1,"kv":{"a":1}})"},
                                {"too-large", std::string(kv_file_read_cap + 1, ' ')}};
  for (const auto& c : cases) {
    fs::path folder = dir / c.name;
    fs::create_directories(folder);
    testkit::write_file(folder / "kv.json", c.text);
    KvOpenStores open;
    auto store = vesk_kv_load(open, folder / "kv.json");
    EXPECT_TRUE(store->entries.empty()) << c.name;
    EXPECT_FALSE(fs::exists(folder / "kv.json")) << c.name;
    auto aside = set_aside_files(folder);
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // The size must match to the byte: the file is moved whole, even when it is over the read cap.
    EXPECT_EQ(fs::file_size(aside[0]), c.text.size()) << c.name;
  }
  // A named pipe in the store's place is never waited on.
  fs::path fifo_folder = dir / "fifo";
  fs::create_directories(fifo_folder);
  // A plain open for reading on a pipe waits for a writer, and none ever comes here, so a blocking
  // load would hang this test.
  ASSERT_EQ(mkfifo((fifo_folder / "kv.json").c_str(), 0600), 0);
  KvOpenStores open;
  EXPECT_TRUE(vesk_kv_load(open, fifo_folder / "kv.json")->entries.empty());
}

TEST(KvStoreFiles, SharedWhileHeldSavedOnReleaseAndReloaded) {
  testkit::TempDir dir;
  const fs::path file = dir / "state" / "demo" / "kv.json";
  // Each KvOpenStores stands for one holder's own list. Loading the same path through both must
  // give the same object, or two copies would overwrite each other's saves.
  KvOpenStores first, second;
  auto a = vesk_kv_load(first, file);
  auto b = vesk_kv_load(second, file);
  EXPECT_EQ(a.get(), b.get());
  ASSERT_TRUE(kv_set(a, "count", "3"));
  // Key and value bytes are added up: 5 for "count" and 1 for "3".
  EXPECT_EQ(a->used_bytes, 6u);
  // The store has four holders here: a, b and the two lists. They let go one at a time, and the
  // file may appear only after the last. Its folders don't exist yet, so the save has to create
  // them.
  a.reset();
  first.stores.clear();
  b.reset();
  EXPECT_FALSE(fs::exists(file)) << "another tile still holds the store";
  second.stores.clear();  // the last holder: saved on release
  EXPECT_EQ(testkit::read_file(file), R"({"v":1,"kv":{"count":"3"}})");
  KvOpenStores again;
  auto c = vesk_kv_load(again, file);
  EXPECT_EQ(c->entries.at("count"), "3");
  EXPECT_EQ(c->used_bytes, 6u);
  EXPECT_FALSE(c->dirty());
}

TEST(KvStoreFiles, ReopeningWaitsForTheReleasingSave) {
  testkit::TempDir dir;
  const fs::path file = dir / "kv.json";
  // The outcome hangs on thread timing, so it is repeated to meet the reopening at different
  // points of the release.
  for (int round = 0; round < 50; ++round) {
    std::string value = std::to_string(round);
    {
      KvOpenStores open;
      auto store = vesk_kv_load(open, file);
      kv_set(store, "round", value);
      // Both holders are moved into the thread, so the last release and its save run there while
      // this thread reopens the file. The load may find the store still alive or already being
      // saved, and must see this round's value either way.
      std::thread closer([open = std::move(open.stores), store = std::move(store)]() mutable {
        store.reset();
        open.clear();
      });
      KvOpenStores reopened;
      auto again = vesk_kv_load(reopened, file);
      closer.join();
      EXPECT_EQ(again->entries.at("round"), value);
    }
  }
}

TEST(KvStoreFiles, UnchangedStoreWritesNothingAndFailedSaveStaysDirty) {
  testkit::TempDir dir;
  KvOpenStores open;
  auto clean = vesk_kv_load(open, dir / "clean" / "kv.json");
  // Saving a store with no changes reports success without creating even its folder.
  EXPECT_TRUE(save_json_file_safely(*clean));
  EXPECT_FALSE(fs::exists(dir / "clean"));

  // A file where the store's folder should be: the save fails whoever runs it.
  testkit::write_file(dir / "blocker", "x");
  auto store = std::make_shared<KvStore>(dir / "blocker" / "kv.json");
  {
    // The entry and the revision are changed by hand under the store's lock; the raised revision
    // is what makes the store dirty.
    std::lock_guard lock(store->mutex);
    store->entries["a"] = "b";
    store->revision = 1;
  }
  EXPECT_FALSE(save_json_file_safely(*store));
  EXPECT_TRUE(store->dirty());
  // Only the blocker file may remain, so a failed save has to clean up after itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file";
}

TEST(KvFlusher, ABurstBecomesOneWriteAfterTheDelay) {
  testkit::TempDir dir;
  KvOpenStores open;
  auto store = vesk_kv_load(open, dir / "kv.json");
  // The counter isn't tied to one store, so the test compares it with its earlier value instead of
  // expecting a fixed number.
  const uint64_t before = kv_writes_made();
  for (int i = 0; i < 100; ++i) {
    kv_set(store, "k", std::to_string(i));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(kv_writes_made(), before) << "nothing is written during the burst";
  // Polls for about three seconds at most, so a slow machine has time and a fast one doesn't wait.
  for (int i = 0; i < 300 && store->dirty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(store->dirty());
  // Leaves time for a wrong second write to show up before the count is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(kv_writes_made(), before + 1);
  EXPECT_EQ(testkit::read_file(dir / "kv.json"), R"({"v":1,"kv":{"k":"99"}})");
  struct stat info{};
  ASSERT_EQ(stat((dir / "kv.json").c_str(), &info), 0);
  // The mask picks the group and other permission bits; none may be set, so only the owner can
  // read the file.
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(KvFlusher, AStoreClosedBeforeItsDeadlineIsWrittenOnceByItsRelease) {
  testkit::TempDir dir;
  const uint64_t before = kv_writes_made();
  {
    KvOpenStores open;
    auto store = vesk_kv_load(open, dir / "kv.json");
    kv_set(store, "k", "v");
    // Short enough that the flusher's delay hasn't passed when the scope ends, so the release does
    // the writing.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(kv_writes_made(), before + 1);
  EXPECT_EQ(testkit::read_file(dir / "kv.json"), R"({"v":1,"kv":{"k":"v"}})");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(kv_writes_made(), before + 1) << "the flusher's entry found nothing to do";
}

TEST(KvFlusher, ExitSaveWritesEveryOpenDirtyStore) {
  testkit::TempDir dir;
  KvOpenStores open;
  auto a = vesk_kv_load(open, dir / "a" / "kv.json");
  auto b = vesk_kv_load(open, dir / "b" / "kv.json");
  {
    // Edited directly instead of through kv_set, so the write has to come from the exit save. The
    // other store is open but unchanged and must get no file.
    std::lock_guard lock(a->mutex);
    a->entries["x"] = "1";
    ++a->revision;
  }
  kv_save_all_open();
  EXPECT_EQ(testkit::read_file(dir / "a" / "kv.json"), R"({"v":1,"kv":{"x":"1"}})");
  EXPECT_FALSE(fs::exists(dir / "b" / "kv.json"));
}

}  // namespace
}  // namespace tolvane
