// Content on the disk: ranged writes, whole writes, appends, truncation,
// reads, removal and freeing, with injected disk failures and the caches'
// counts of disk calls.
#include <gtest/gtest.h>

#include <tazuri_kernel/vfs.hpp>

#include "vfs_test_util.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::bytes;
using kernel_test::Disk;
using kernel_test::text_of;

// Exercises file content from the path calls down to the keys on the disk, where a file is a
// record under "i:", blocks of 65536 bytes under "b:" and a name in its folder's listing under
// "d:". The tests act through the public calls, then look at the stored keys and the call log, and
// refresh when the disk and not a cache must answer. Failures are injected by key to show what
// survives a write that stops halfway. The pattern adds i >> 16 because 7 * 65536 is a multiple of
// 256: without it all blocks would be equal and a swapped block would go unnoticed.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 16));
  return b;
}

// The result is dereferenced unchecked, so the path must already exist.
std::uint64_t node_of(Disk& disk, std::string_view path) { return *vfs_lookup(disk.v(), "/", path); }

TEST(WriteAt, FillsGapsAndRewritesOnlyTheBlocksItTouches) {
  Disk disk;
  // The file does not exist yet: the write creates it and fills the ten bytes before the offset
  // with zeros.
  ASSERT_TRUE(vfs_write_at(disk.v(), "/", "/f", 10, bytes("hello"), 5, write_ceiling));
  Bytes expected(10, 0);
  expected.insert(expected.end(), {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/f"), expected);

  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/g", bytes("0123456789"), 1));
  const std::string g = std::to_string(node_of(disk, "/g"));
  // Offset 100000 lies in block 1 at 100000 - 65536 = 34464, so that block ends up 34465 bytes
  // long. Block 0 has to be padded from 10 bytes to its full 65536, since a block before the last
  // one may not be short.
  ASSERT_TRUE(vfs_write_at(disk.v(), "/", "/g", 100000, bytes("!"), 2, write_ceiling));
  EXPECT_EQ(disk.kv->values["b:" + g + ":0"].size(), 65536u);
  EXPECT_EQ(disk.kv->text("b:" + g + ":0").substr(0, 11), std::string("0123456789") + '\0');
  EXPECT_EQ(disk.kv->values["b:" + g + ":1"].size(), 34465u);
  EXPECT_EQ(disk.kv->values["b:" + g + ":1"].back(), '!');
  EXPECT_EQ(vfs_node_record(disk.v(), std::stoull(g))->size, 100001u);

  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/h", pattern(131072), 1));
  const std::string h = std::to_string(node_of(disk, "/h"));
  // Without the refresh, cached content could answer, and the block reads counted below would not
  // show in the log.
  ASSERT_TRUE(vfs_refresh(disk.v()));
  disk.kv->calls.clear();
  // 65534 + 4 crosses the border at 65536, two bytes on each side. Both blocks change only in
  // part, so each is read once and stored once.
  ASSERT_TRUE(vfs_write_at(disk.v(), "/", "/h", 65534, bytes("abcd"), 99, write_ceiling));
  EXPECT_EQ(disk.kv->count("get b:"), 2u);
  EXPECT_EQ(disk.kv->count("set b:"), 2u);
  auto record = vfs_node_record(disk.v(), std::stoull(h));
  EXPECT_EQ(record->size, 131072u);
  EXPECT_EQ(record->mtime, 99u);
  Bytes whole = pattern(131072);
  std::copy_n("abcd", 4, whole.begin() + 65534);
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/h"), whole);
}

TEST(WriteAt, EmptyWritesAndLimits) {
  Disk disk;
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", bytes("0123456789"), 1));
  disk.kv->calls.clear();
  ASSERT_TRUE(vfs_write_at(disk.v(), "/", "/f", 5, {}, 50, write_ceiling));
  EXPECT_EQ(disk.kv->count("set"), 0u) << "nothing changes, not even the mtime";
  // An empty write inside the file changes nothing, but one beyond the end still extends it, here
  // from 10 to 20 bytes of which the last ten are zero.
  ASSERT_TRUE(vfs_write_at(disk.v(), "/", "/f", 20, {}, 50, write_ceiling));
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/f"), [] {
    Bytes b = bytes("0123456789");
    b.resize(20, 0);
    return b;
  }());

  // 16777215 + 1 is exactly the 16 MiB limit and passes; one byte more is refused.
  EXPECT_TRUE(vfs_write_at(disk.v(), "/", "/big", 16777215, bytes("x"), 1, write_ceiling));
  EXPECT_EQ(vfs_write_at(disk.v(), "/", "/big", 16777215, bytes("xy"), 1, write_ceiling).error(),
            (FsError{FsErrorKind::TooLarge, "/big"}));
  // The offset plus 2 would wrap around to 1 in 64 bits, so the limit has to hold without trusting
  // that sum.
  EXPECT_EQ(vfs_write_at(disk.v(), "/", "/big", UINT64_MAX, bytes("xy"), 1, write_ceiling).error().kind, FsErrorKind::TooLarge);
  EXPECT_EQ(vfs_write_at(disk.v(), "/", "/net/x", 0, bytes("x"), 1, write_ceiling).error(), (FsError{FsErrorKind::ReadOnly, "/net/x"}));
  EXPECT_EQ(vfs_write_at(disk.v(), "/", "/bin/ls", 0, bytes("x"), 1, write_ceiling).error(), (FsError{FsErrorKind::ReadOnly, "/bin/ls"}));
  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/d", 1));
  EXPECT_EQ(vfs_write_at(disk.v(), "/", "/d", 0, bytes("x"), 1, write_ceiling).error(), (FsError{FsErrorKind::IsADirectory, "/d"}));
}

TEST(WriteAt, PartialBlockFailureKeepsWhatWasStored) {
  Disk disk;
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", pattern(10), 1));
  const std::uint64_t n = node_of(disk, "/f");
  // Block 0 is stored and block 1 fails, so the write stops partway. The quota code on the disk's
  // message is what turns the error into no_space.
  disk.kv->set_failures["b:" + std::to_string(n) + ":1"] = "kv_quota_exceeded: full";
  auto failed = vfs_write_at(disk.v(), "/", "/f", 0, pattern(3 * 65536, 9), 7, write_ceiling);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FsError::no_space());
  // The size covers just the block that was stored, and the stored record agrees with the one in
  // memory. Recording the full length would promise blocks that do not exist.
  EXPECT_EQ(vfs_node_record(disk.v(), n)->size, 65536u);
  EXPECT_EQ(disk.kv->text("i:" + std::to_string(n)), "v1\nf\n420\n7\n65536\n1\n");
  // Writing stops at the first failure, so block 2 was not tried.
  EXPECT_FALSE(disk.kv->values.contains("b:" + std::to_string(n) + ":2"));
  disk.kv->set_failures.clear();
  ASSERT_TRUE(vfs_refresh(disk.v()));
  Bytes first = pattern(3 * 65536, 9);
  // The surviving block holds the new bytes, not the ten old ones.
  first.resize(65536);
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/f"), first);
}

TEST(WriteFile, BlocksRecordEntryInOrderAndLimits) {
  Disk disk;
  disk.kv->calls.clear();
  auto n = vfs_write_file(disk.v(), "/", "/f", pattern(65537), 3);
  ASSERT_TRUE(n);
  // The order is the point: blocks go first, then the record, and the name in the root's listing
  // only after both. A failure along the way can then leave unused keys, but no name that leads to
  // a missing record. 65537 bytes need two blocks, the second with a single byte.
  EXPECT_EQ(disk.kv->calls, (std::vector<std::string>{"set sb", "set b:2:0", "set b:2:1", "set i:2", "set d:1", "set i:1"}));
  EXPECT_EQ(disk.kv->values["b:2:1"].size(), 1u);
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", bytes("0123456789"), 4));
  // Shrinking to 10 bytes must also delete block 1; the empty write that follows deletes block 0
  // and keeps the record with size 0.
  EXPECT_FALSE(disk.kv->values.contains("b:2:1"));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", {}, 5));
  EXPECT_FALSE(disk.kv->values.contains("b:2:0"));
  EXPECT_EQ(disk.kv->text("i:2"), "v1\nf\n420\n5\n0\n1\n");

  EXPECT_TRUE(vfs_write_file(disk.v(), "/", "/max", Bytes(16777216, 1), 1));
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/over", Bytes(16777217, 1), 1).error(), (FsError{FsErrorKind::TooLarge, "/over"}));
  // An append is measured against the file's whole new length, so a single byte on a full file is
  // too much.
  EXPECT_EQ(vfs_append_file(disk.v(), "/", "/max", bytes("x"), 1).error(), (FsError{FsErrorKind::TooLarge, "/max"}));
  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/dir", 1));
  // The error names /f, the part of the path that is not a folder, and not the full path asked
  // for.
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/f/b", bytes("x"), 1).error(), (FsError{FsErrorKind::NotADirectory, "/f"}));
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/dir", bytes("x"), 1).error(), (FsError{FsErrorKind::IsADirectory, "/dir"}));
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/net", bytes("x"), 1).error(), (FsError{FsErrorKind::ReadOnly, "/net"}));
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/bin/x", bytes("x"), 1).error(), (FsError{FsErrorKind::ReadOnly, "/bin/x"}));
  // A tab separates name and number in a listing line, so a name may not contain one.
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/a\tb", bytes("x"), 1).error().kind, FsErrorKind::InvalidPath);

  ASSERT_TRUE(vfs_append_file(disk.v(), "/", "/new", bytes("ab"), 1));
  ASSERT_TRUE(vfs_append_file(disk.v(), "/", "/new", bytes("cd"), 1));
  EXPECT_EQ(text_of(*vfs_read_file(disk.v(), "/", "/new")), "abcd");
}

TEST(WriteFile, NewFileWithoutStoredRecordIsNeverNamed) {
  Disk disk;
  // All sets fail from here on, so neither blocks nor record can be stored.
  disk.kv->set_failure = "kv_io: broken";
  disk.kv->calls.clear();
  EXPECT_FALSE(vfs_write_file(disk.v(), "/", "/f", bytes("x"), 1));
  disk.kv->set_failure.reset();
  // Checked before and after a refresh: the name must be missing from the listing in memory as
  // well as from the one on the disk.
  EXPECT_FALSE(vfs_exists(disk.v(), "/", "/f"));
  ASSERT_TRUE(vfs_refresh(disk.v()));
  EXPECT_FALSE(vfs_exists(disk.v(), "/", "/f"));
}

TEST(Truncate, ShorterLongerAndMissing) {
  Disk disk;
  // Truncating a missing file creates it at the given length, filled with zeros.
  ASSERT_TRUE(vfs_truncate(disk.v(), "/", "/zero", 0, 1));
  EXPECT_EQ(vfs_node_record(disk.v(), node_of(disk, "/zero"))->size, 0u);
  ASSERT_TRUE(vfs_truncate(disk.v(), "/", "/hundred", 100, 1));
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/hundred"), Bytes(100, 0));

  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", pattern(70000), 1));
  const std::string n = std::to_string(node_of(disk, "/f"));
  disk.kv->calls.clear();
  ASSERT_TRUE(vfs_truncate(disk.v(), "/", "/f", 65536, 2));
  // 65536 falls on a block border: block 0 stays as it is and only block 1 goes. The record is
  // stored before the removal, so a stop in between leaves a spare block instead of a missing one.
  EXPECT_EQ(disk.kv->calls, (std::vector<std::string>{"set i:" + n, "remove b:" + n + ":1"}));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", pattern(70000), 1));
  disk.kv->calls.clear();
  ASSERT_TRUE(vfs_truncate(disk.v(), "/", "/f", 65535, 3));
  // One byte less falls inside block 0, which must now be read and stored again in its shorter
  // form.
  EXPECT_EQ(disk.kv->calls, (std::vector<std::string>{"set i:" + n, "get b:" + n + ":0", "set b:" + n + ":0", "remove b:" + n + ":1"}));
  EXPECT_EQ(disk.kv->values["b:" + n + ":0"].size(), 65535u);
  Bytes expected = pattern(70000);
  expected.resize(65535);
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/f"), expected) << "the cached content was cut too";
  ASSERT_TRUE(vfs_refresh(disk.v()));
  // The same comparison after a refresh checks the blocks on the disk, where the one before it
  // could be met from the cache.
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/f"), expected);
  EXPECT_EQ(vfs_truncate(disk.v(), "/", "/f", 16777217, 1).error(), (FsError{FsErrorKind::TooLarge, "/f"}));

  // A failed record store leaves the file whole and readable: the record
  // goes before any block is cut or deleted.
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", pattern(200000), 1));
  // Only this file's record fails, so any block that was cut or removed before it would show up in
  // the read below.
  disk.kv->set_failures["i:" + n] = "kv_io: broken";
  EXPECT_EQ(vfs_truncate(disk.v(), "/", "/f", 70000, 4).error(), FsError::io("kv_io: broken"));
  disk.kv->set_failures.clear();
  ASSERT_TRUE(vfs_refresh(disk.v()));
  EXPECT_EQ(*vfs_read_file(disk.v(), "/", "/f"), pattern(200000));

  // Bytes a block holds past the recorded size never come back as content.
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", pattern(1000), 1));
  // Planted by hand: the block holds 1000 bytes while the record says 10. Growing to 20 must give
  // ten old bytes and ten zeros, not the s bytes that lie past the recorded end.
  disk.kv->put("b:" + n + ":0", std::string(1000, 's'));
  disk.kv->put("i:" + n, "v1\nf\n420\n0\n10\n1\n");
  ASSERT_TRUE(vfs_refresh(disk.v()));
  ASSERT_TRUE(vfs_truncate(disk.v(), "/", "/f", 20, 5));
  EXPECT_EQ(kernel_test::text_of(*vfs_read_file(disk.v(), "/", "/f")), std::string(10, 's') + std::string(10, '\0'));
}

TEST(ReadAt, RangesBordersAndMissingBlocks) {
  Disk disk;
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/ten", bytes("0123456789"), 1));
  // A range that runs past the end is cut short, and one that starts at the end is empty; neither
  // is an error.
  EXPECT_EQ(text_of(*vfs_read_at(disk.v(), "/", "/ten", 4, 100)), "456789");
  EXPECT_TRUE(vfs_read_at(disk.v(), "/", "/ten", 10, 5)->empty());
  EXPECT_TRUE(vfs_read_at(disk.v(), "/", "/ten", 3, 0)->empty());

  const Bytes content = pattern(70000);
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", content, 1));
  ASSERT_TRUE(vfs_refresh(disk.v()));
  // 65530 + 12 = 65542, so the range takes six bytes from each of the two blocks.
  auto across = vfs_read_at(disk.v(), "/", "/f", 65530, 12);
  ASSERT_TRUE(across);
  EXPECT_EQ(*across, Bytes(content.begin() + 65530, content.begin() + 65542));

  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/d", 1));
  EXPECT_EQ(vfs_read_at(disk.v(), "/", "/d", 0, 1).error(), (FsError{FsErrorKind::IsADirectory, "/d"}));

  // The record claims 100000 bytes, which needs blocks 0 and 1, but only block 0 is planted below.
  disk.kv->put("i:90", "v1\nf\n420\n0\n100000\n1\n");
  disk.kv->put("d:1", "f\t2\nd\t" + std::to_string(node_of(disk, "/d")) + "\nten\t" + std::to_string(node_of(disk, "/ten")) + "\nlost\t90\n");
  disk.kv->put("b:90:0", std::string(65536, 'a'));
  ASSERT_TRUE(vfs_refresh(disk.v()));
  // A whole read needs both blocks and reports the missing one by number. The ranged read after it
  // touches only block 0 and succeeds.
  EXPECT_EQ(vfs_read_file(disk.v(), "/", "/lost").error(), FsError::io("file 90 lost chunk 1"));
  EXPECT_EQ(vfs_read_at(disk.v(), "/", "/lost", 0, 100)->size(), 100u);
}

TEST(Caches, BlockCacheHoldsFourAndContentCacheEightMiB) {
  Disk disk;
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", pattern(6 * 65536), 1));
  const std::uint64_t n = node_of(disk, "/f");
  ASSERT_TRUE(vfs_refresh(disk.v()));
  // Blocks 0 to 4 go through a cache that holds four, so loading block 4 pushes out block 0.
  for (std::uint64_t k = 0; k < 5; ++k) ASSERT_TRUE(block_cache_get(disk.v(), n, k));
  ASSERT_EQ(disk.v().blocks.size(), 4u);
  disk.kv->calls.clear();
  ASSERT_TRUE(block_cache_get(disk.v(), n, 4));
  EXPECT_TRUE(disk.kv->calls.empty()) << "a cached block costs no get";
  // Block 0 was used longest ago and is gone, so it costs exactly one get.
  ASSERT_TRUE(block_cache_get(disk.v(), n, 0));
  EXPECT_EQ(disk.kv->count("get"), 1u) << "the fifth block dropped the least recently used";

  Vfs& v = disk.v();
  // 8 MiB fills the budget exactly, so one more MiB has to push the older content out.
  content_cache_put(v, 1001, Bytes(8 * 1024 * 1024, 1));
  content_cache_put(v, 1002, Bytes(1024 * 1024, 2));
  EXPECT_FALSE(v.contents.contains(1001));
  EXPECT_TRUE(v.contents.contains(1002));
  // 9 MiB can never fit. The old entry for the same node must go too, or later reads would return
  // outdated bytes.
  content_cache_put(v, 1002, Bytes(9 * 1024 * 1024, 2));
  EXPECT_FALSE(v.contents.contains(1002)) << "a content above the budget drops the older one";
  content_cache_put(v, 1003, Bytes(8 * 1024 * 1024, 3));
  content_cache_put(v, 1004, Bytes(8 * 1024 * 1024, 4));
  EXPECT_FALSE(v.contents.contains(1003));
  EXPECT_TRUE(v.contents.contains(1004));
  // The running total has to drop with each eviction: only the second 8 MiB content is counted.
  EXPECT_EQ(v.contents_total, 8u * 1024 * 1024);
  content_cache_touch(v, 1004);
  content_cache_touch(v, 1004);
  // Touching moves the entry in the queue and does not add a copy, which would distort the
  // eviction order.
  EXPECT_EQ(std::count(v.contents_queue.begin(), v.contents_queue.end(), 1004u), 1);

  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/c", pattern(1000), 1));
  disk.kv->calls.clear();
  // The write just before left its content in the cache, so no refresh is made here.
  ASSERT_TRUE(vfs_read_file(disk.v(), "/", "/c"));
  EXPECT_EQ(disk.kv->count("get"), 0u) << "a whole read of a cached content costs no get";
}

TEST(Remove, FilesFoldersAndLargeFiles) {
  Disk disk;
  ASSERT_TRUE(vfs_make_dirs(disk.v(), "/", "/a", 1));
  EXPECT_TRUE(vfs_make_dirs(disk.v(), "/", "/a/b/c", 1));
  EXPECT_TRUE(vfs_exists(disk.v(), "/", "/a/b"));
  // The root exists from the start and is node 1, so asking for it returns that number and creates
  // nothing.
  EXPECT_EQ(*vfs_make_dirs(disk.v(), "/", "/", 1), 1u);
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/a/f", bytes("x"), 1));
  EXPECT_EQ(vfs_make_dirs(disk.v(), "/", "/a/f/g", 1).error(), (FsError{FsErrorKind::NotADirectory, "/a/f"}));

  // Each removal call refuses the wrong kind of target with its own error: a folder with entries,
  // a file given as a folder, a folder given as a file, a missing name.
  EXPECT_EQ(vfs_remove_dir(disk.v(), "/", "/a/b", 2).error(), (FsError{FsErrorKind::NotEmpty, "/a/b"}));
  EXPECT_EQ(vfs_remove_dir(disk.v(), "/", "/a/f", 2).error(), (FsError{FsErrorKind::NotADirectory, "/a/f"}));
  EXPECT_EQ(vfs_remove_file(disk.v(), "/", "/a/b", 2).error(), (FsError{FsErrorKind::IsADirectory, "/a/b"}));
  EXPECT_EQ(vfs_remove_file(disk.v(), "/", "/a/nope", 2).error(), (FsError{FsErrorKind::NotFound, "/a/nope"}));
  // The number is looked up before the removal, since afterwards the path no longer leads to it. A
  // small file loses its record and blocks at once.
  const std::string f = std::to_string(node_of(disk, "/a/f"));
  ASSERT_TRUE(vfs_remove_file(disk.v(), "/", "/a/f", 2));
  EXPECT_FALSE(disk.kv->values.contains("i:" + f));
  EXPECT_FALSE(disk.kv->values.contains("b:" + f + ":0"));
  const std::string c = std::to_string(node_of(disk, "/a/b/c"));
  ASSERT_TRUE(vfs_remove_dir(disk.v(), "/", "/a/b/c", 2));
  EXPECT_FALSE(disk.kv->values.contains("i:" + c));
  // A folder has a listing key besides its record, and both must go.
  EXPECT_FALSE(disk.kv->values.contains("d:" + c));

  // A 20 MiB file the machine itself wrote stays on the disk, freed later.
  disk.kv->put("i:77", "v1\nf\n420\n0\n20971520\n1\n");
  // 20971520 / 65536 = 320 blocks, numbered 0 to 319. One byte in each is enough, since the
  // content is not read.
  for (int k = 0; k < 320; ++k) disk.kv->put("b:77:" + std::to_string(k), "x");
  // The listing must be in memory before the entry is added by hand, and saved afterwards so that
  // the disk knows the name too.
  ASSERT_TRUE(vfs_load_listing(disk.v(), 1));
  disk.v().listings[1]["huge"] = 77;
  ASSERT_TRUE(vfs_save_listing(disk.v(), 1));
  ASSERT_TRUE(vfs_remove_file(disk.v(), "/", "/huge", 3));
  EXPECT_TRUE(disk.kv->values.contains("i:77"));
  EXPECT_TRUE(disk.kv->values.contains("b:77:319"));
  // Only the name is removed now; the node number is noted under fs.freeing while record and
  // blocks stay in place.
  EXPECT_EQ(disk.kv->text("fs.freeing"), "77\n");
  EXPECT_FALSE(vfs_exists(disk.v(), "/", "/huge"));
}

TEST(Replace, LargeFileGetsANewNode) {
  Disk disk;
  // 416 is octal 0640, chosen to differ from the 420 that new files get, so a mode that was not
  // carried over would show.
  disk.kv->put("i:77", "v1\nf\n416\n0\n20971520\n1\no ada\n");
  ASSERT_TRUE(vfs_load_listing(disk.v(), 1));
  disk.v().listings[1]["huge"] = 77;
  ASSERT_TRUE(vfs_save_listing(disk.v(), 1));
  // Fixes the number the replacement will get and keeps it clear of the hand-planted 77.
  disk.v().next_node = 100;
  auto n = vfs_write_file(disk.v(), "/", "/huge", bytes("small"), 9);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  // Mode and owner come from the old record, while time and size belong to the new content.
  EXPECT_EQ(disk.kv->text("i:100"), "v1\nf\n416\n9\n5\n1\no ada\n") << "owner and mode go over";
  // The old node is queued for freeing and not overwritten, so the new file shares no blocks with
  // it.
  EXPECT_EQ(disk.kv->text("fs.freeing"), "77\n");
  EXPECT_EQ(text_of(*vfs_read_file(disk.v(), "/", "/huge")), "small");
}

}  // namespace
