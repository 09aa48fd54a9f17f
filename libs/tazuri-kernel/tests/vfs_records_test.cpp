// Opening a disk, the superblock, node records and numbers, the path of a
// node and the freeing set, checked against the exact disk values.
#include <gtest/gtest.h>

#include <thread>

#include <tazuri_kernel/vfs.hpp>

#include "vfs_test_util.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::bytes;
using kernel_test::Disk;
using kernel_test::MemoryKv;

TEST(VfsOpen, FreshDiskIsLaidDownInOrderAndReopens) {
  auto kv = std::make_shared<MemoryKv>();
  auto opened = vfs_open(kv, {}, 1700000000000);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->created);
  // The superblock goes last, so its presence proves that the root's record, its listing and the
  // swept mark were all stored. Writing it earlier would let a half-made disk pass as finished.
  EXPECT_EQ(kv->calls, (std::vector<std::string>{"get sb", "set i:1", "set d:1", "set fs.swept", "set sb"}));
  // After the version come kind, mode, time, size and parent, one per line. The mode is decimal
  // (493 is 0755), and the root names itself, 1, as its parent.
  EXPECT_EQ(kv->text("i:1"), "v1\nd\n493\n1700000000000\n0\n1\n");
  EXPECT_EQ(kv->text("d:1"), "");
  EXPECT_EQ(kv->text("fs.swept"), "1");
  EXPECT_EQ(kv->text("sb"), "v1\n2\n");
  // The superblock now exists, so this open lays nothing down; the counter comes from the stored
  // "2", the first number after the root's.
  auto again = vfs_open(kv, {}, 5);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->vfs->next_node, 2u);
}

TEST(VfsOpen, InterruptedLayDownStartsOverOnTheNextOpen) {
  auto kv = std::make_shared<MemoryKv>();
  // This store comes after i:1 and d:1 but before sb, so the failure leaves a partly laid-down
  // disk without a superblock.
  kv->set_failures["fs.swept"] = "kv_io: broken";
  auto opened = vfs_open(kv, {}, 0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), FsError::io("kv_io: broken"));
  EXPECT_TRUE(kv->values.contains("i:1"));
  EXPECT_FALSE(kv->values.contains("sb"));
  kv->set_failures.clear();
  auto again = vfs_open(kv, {}, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created);
}

TEST(VfsOpen, SuperblockTable) {
  struct Case {
    std::string value;
    // When this is empty the open must fail with `error`; otherwise it is the counter the open
    // must read.
    std::optional<std::uint64_t> next;
    std::string error;
  };
  // A carriage return, a plus sign and lines after the counter are tolerated. A minus sign,
  // trailing letters and 2^64, one more than the counter can hold, are not. An empty value counts
  // as a damaged superblock, not as a fresh disk, which has no sb key at all.
  const Case cases[] = {
      {"v1\r\n7\r\n", 7, ""},
      {"v1\n+7", 7, ""},
      {"v1\n7\nextra\n", 7, ""},
      {"v1", std::nullopt, "superblock has no inode counter"},
      {"v1\n", std::nullopt, "superblock has no inode counter"},
      {"v1\n-7", std::nullopt, "superblock has no inode counter"},
      {"v1\n7x", std::nullopt, "superblock has no inode counter"},
      {"v1\n18446744073709551616", std::nullopt, "superblock has no inode counter"},
      {"v2\n7\n", std::nullopt, "unreadable superblock"},
      {"", std::nullopt, "unreadable superblock"},
      {"V1\n7\n", std::nullopt, "unreadable superblock"},
  };
  for (const Case& c : cases) {
    auto kv = std::make_shared<MemoryKv>();
    kv->put("sb", c.value);
    auto opened = vfs_open(kv, {}, 0);
    if (c.next) {
      ASSERT_TRUE(opened) << c.value;
      EXPECT_EQ(opened->vfs->next_node, *c.next);
    } else {
      ASSERT_FALSE(opened) << c.value;
      EXPECT_EQ(opened.error(), FsError::io(c.error)) << c.value;
      EXPECT_EQ(kv->calls, std::vector<std::string>{"get sb"}) << "an unreadable superblock is never overwritten";
    }
  }
}

TEST(VfsOpen, BinListIsSortedWithoutRepeats) {
  Disk disk({"b", "a", "b"});
  EXPECT_EQ(disk.v().bin_names, (std::vector<std::string>{"a", "b"}));
  // Programs are numbered from bin_node + 1 in sorted order, so "a" is + 1 and "b" is + 2. An
  // offset past the list, here + 3, gives an empty name and no error.
  EXPECT_EQ(*vfs_path_of(disk.v(), bin_node + 2), "/bin/b");
  EXPECT_EQ(*vfs_path_of(disk.v(), bin_node + 3), "/bin/");
}

TEST(NodeRecordText, EncodesAndDecodes) {
  NodeRecord r{12, NodeKind::File, 0644, 1700000000000, 5, 1, std::string("ada")};
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\no ada\n");
  // The text doesn't hold the node's own number; the caller passes it in, and it also appears in
  // the decoder's error messages.
  EXPECT_EQ(*decode_node_record(12, bytes(node_record_text(r))), r);
  r.owner.reset();
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\n");
  // An owner name of 161 characters is too long to store, so the line is left out and the text
  // equals that of a record with no owner.
  r.owner = std::string(161, 'a');
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\n");
}

TEST(NodeRecordText, DecodingTable) {
  struct Case {
    std::string value;
    std::string error;  // empty: decodes
    std::uint16_t mode = 0;
    std::optional<std::string> owner;
  };
  // The usual tail of a record: time 0, size 0, parent 1.
  const std::string body = "\n0\n0\n1\n";
  // Fields are read in order, and the first missing or bad one names the error. Mode 65957 is
  // 65536 + 421 and decodes as 421. Size 1073741824 (2^30) is the largest allowed. A damaged owner
  // line doesn't refuse the record: the file falls to owner "op" with mode 0600, whatever mode was
  // stored. A line that isn't an owner line is ignored and the mode stands.
  const Case cases[] = {
      {"v1\r\nd\r\n493\r\n0\r\n0\r\n1\r\n", "", 0755, std::nullopt},
      {"v2\nf\n420\n0\n0\n1\n", "inode 12 is unreadable"},
      {"", "inode 12 is unreadable"},
      {"v1\nx\n420\n0\n0\n1\n", "inode 12 has no kind"},
      {"v1\nf\n420\n", "inode 12 has no mtime"},
      {"v1\nf\n-1\n0\n0\n1\n", "inode 12 has no mode"},
      {"v1\nf\n420\n0\n0\n", "inode 12 has no parent"},
      {"v1\nf\n+420" + body, "", 420, std::nullopt},
      {"v1\nf\n65957" + body, "", 421, std::nullopt},
      {"v1\nf\n420\n0\n1073741824\n1\n", "", 420, std::nullopt},
      {"v1\nf\n420\n0\n1073741825\n1\n", "inode 12 says it is 1073741825 bytes, which is more than a file can be (1073741824)"},
      {"v1\nf\n420" + body + "o\n", "", 0600, std::string("op")},
      {"v1\nf\n420" + body + "o \n", "", 0600, std::string("op")},
      {"v1\nf\n420" + body + "o bad name\n", "", 0600, std::string("op")},
      {"v1\nf\n420" + body + "o " + std::string(161, 'a') + "\n", "", 0600, std::string("op")},
      {"v1\nf\n420" + body + "x\n", "", 420, std::nullopt},
      {"v1\nf\n420" + body + "\n", "", 420, std::nullopt},
      {"v1\nf\n420" + body + "o ada\r\nignored\n", "", 420, std::string("ada")},
  };
  for (const Case& c : cases) {
    auto record = decode_node_record(12, bytes(c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(record) << c.value << ": " << record.error().text;
      EXPECT_EQ(record->mode, c.mode) << c.value;
      EXPECT_EQ(record->owner, c.owner) << c.value;
    } else {
      ASSERT_FALSE(record) << c.value;
      EXPECT_EQ(record.error(), FsError::io(c.error)) << c.value;
    }
  }
}

TEST(NodeRecords, SyntheticRangesAndCaching) {
  Disk disk;
  // This number is 2^59, the /net folder. Its record is made up in memory, with no read from the
  // disk.
  auto net = vfs_node_by_id(disk.v(), 576460752303423488ull);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->kind, NodeKind::Folder);
  EXPECT_EQ(net->mode, 0555);
  EXPECT_EQ(net->parent, 1u);
  // 2^60 + 5 gets a file record although this disk was opened with no programs, so a record here
  // doesn't prove that the program exists.
  auto bin5 = vfs_node_by_id(disk.v(), 1152921504606846981ull);
  ASSERT_TRUE(bin5);
  EXPECT_EQ(bin5->kind, NodeKind::File);
  EXPECT_EQ(bin5->parent, bin_node);
  // This is 0x0C00000000000005, one past /etc/owner in the system files' range. No such file is
  // built in, so the lookup falls through to the disk and fails there.
  auto gap = vfs_node_by_id(disk.v(), 864691128455135237ull);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), FsError::io("inode 864691128455135237 is missing from the disk"));
  EXPECT_TRUE(disk.kv->calls.size() == 1) << "only the gap number reaches the disk";

  disk.kv->put("i:9", "v1\nf\n420\n0\n3\n1\n");
  disk.kv->calls.clear();
  ASSERT_TRUE(vfs_node_record(disk.v(), 9));
  ASSERT_TRUE(vfs_node_record(disk.v(), 9));
  // Two lookups cost one read because the first fills the record cache; vfs_refresh empties it,
  // which is why the count rises to 2 below.
  EXPECT_EQ(disk.kv->count("get i:9"), 1u);
  ASSERT_TRUE(vfs_refresh(disk.v()));
  ASSERT_TRUE(vfs_node_record(disk.v(), 9));
  EXPECT_EQ(disk.kv->count("get i:9"), 2u);
}

TEST(NodeNumbers, HandOutStoresTheSuperblockFirst) {
  Disk disk;
  disk.v().next_node = 7;
  EXPECT_EQ(*vfs_next_node_number(disk.v()), 7u);
  // The stored value is the next number to give, 8, not the 7 just returned. Reopening after a
  // crash therefore can't give 7 to a second node.
  EXPECT_EQ(disk.kv->text("sb"), "v1\n8\n");
  disk.kv->fail_set_in = 0;
  auto failed = vfs_next_node_number(disk.v());
  ASSERT_FALSE(failed);
  EXPECT_EQ(*vfs_next_node_number(disk.v()), 9u) << "8 was lost with the failed store, never handed out twice";
}

TEST(NodeNumbers, CounterNeverReachesTheSyntheticRanges) {
  // A guest-written superblock at 2^59 would give new nodes the numbers of
  // /net, the system files and /bin.
  auto kv = std::make_shared<MemoryKv>();
  // 2^59 - 1 is the last number an ordinary node can have. Handing it out stores 2^59, and the
  // next request is refused before any store.
  kv->put("sb", "v1\n576460752303423487\n");
  auto opened = vfs_open(kv, {}, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*vfs_next_node_number(*opened->vfs), 576460752303423487u);
  auto refused = vfs_next_node_number(*opened->vfs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FsErrorKind::Io);
  EXPECT_EQ(kv->text("sb"), "v1\n576460752303423488\n") << "nothing more is stored";
}

TEST(NodeNumbers, IdentityNamesAndLargeFilesAndNetOrBin) {
  Disk disk;
  EXPECT_EQ(vfs_identity_name(disk.v()), std::nullopt);
  disk.v().chain.identity = Identity{"ada", "/home/ada", std::nullopt, false};
  EXPECT_EQ(vfs_identity_name(disk.v()), "ada");
  // A name with a space would be a damaged owner line in a record, so it counts as no name at all,
  // as does the overlong one below.
  disk.v().chain.identity->name = "a da";
  EXPECT_EQ(vfs_identity_name(disk.v()), std::nullopt);
  disk.v().chain.identity->name = std::string(161, 'a');
  EXPECT_EQ(vfs_identity_name(disk.v()), std::nullopt);

  // 16777216 is 16 MiB. A file of exactly that size isn't large yet, and a folder isn't whatever
  // its size says.
  EXPECT_FALSE(vfs_is_large_file(NodeRecord{2, NodeKind::File, 0, 0, 16777216, 1, {}}));
  EXPECT_TRUE(vfs_is_large_file(NodeRecord{2, NodeKind::File, 0, 0, 16777217, 1, {}}));
  EXPECT_FALSE(vfs_is_large_file(NodeRecord{2, NodeKind::Folder, 0, 0, 16777217, 1, {}}));

  // The first argument is the folder a relative path starts from, and ".." is resolved before the
  // check: "../bin" from /srv is /bin. Whole path parts are compared, so /network is not under
  // /net.
  EXPECT_TRUE(vfs_is_net_or_bin("/", "net/x"));
  EXPECT_FALSE(vfs_is_net_or_bin("/", "/network"));
  EXPECT_TRUE(vfs_is_net_or_bin("/srv", "../bin"));
  EXPECT_FALSE(vfs_is_net_or_bin("/", "/"));
}

TEST(NodeNumbers, RefreshAfterTheSuperblockWentFails) {
  Disk disk;
  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/a", 1));
  disk.kv->values.erase("sb");
  auto refreshed = vfs_refresh(disk.v());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), FsError::io("the superblock is gone"));
  // The caches are dropped even though the refresh fails, so later calls can't answer from records
  // of a disk whose superblock is gone.
  EXPECT_TRUE(disk.v().records.empty());
  EXPECT_TRUE(disk.v().listings.empty());
  EXPECT_TRUE(disk.v().reload_superblock);
}

TEST(PathOf, RangesAndWalk) {
  Disk disk;
  EXPECT_EQ(*vfs_path_of(disk.v(), 1), "/");
  EXPECT_EQ(*vfs_path_of(disk.v(), net_node), "/net");
  EXPECT_EQ(*vfs_path_of(disk.v(), 0x0C00000000000004), "/etc/owner");
  auto fifth = vfs_path_of(disk.v(), 0x0C00000000000005);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), FsError::io("inode 864691128455135237 is missing from the disk"));
  auto c = vfs_make_dirs(disk.v(), "/", "/a/b/c", 1);
  ASSERT_TRUE(c);
  // vfs_make_dirs returns the number of the deepest folder. The path is rebuilt from there by
  // following parents and finding each node's name in its parent's listing.
  EXPECT_EQ(*vfs_path_of(disk.v(), *c), "/a/b/c");
}

TEST(PathOf, ParentCycleEndsWithAnError) {
  // Nodes 2 and 3 name each other as parent and list each other: a walk
  // up the parents never reaches the root.
  auto kv = std::make_shared<MemoryKv>();
  kv->put("sb", "v1\n4\n");
  kv->put("i:1", "v1\nd\n493\n0\n0\n1\n");
  kv->put("i:2", "v1\nd\n493\n0\n0\n3\n");
  kv->put("i:3", "v1\nd\n493\n0\n0\n2\n");
  // A listing line is a name, a tab and a node number. Both entries match their nodes, so name
  // lookups alone would go from 2 to 3 and back for ever.
  kv->put("d:2", "y\t3\n");
  kv->put("d:3", "x\t2\n");
  auto opened = vfs_open(kv, {}, 0);
  ASSERT_TRUE(opened);
  auto path = vfs_path_of(*opened->vfs, 2);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, FsErrorKind::Io);
  EXPECT_TRUE(path.error().text.ends_with("is not in its parent")) << path.error().text;
}

TEST(FreeingSet, ReadsLenientlyAndStoresInOrder) {
  Disk disk;
  disk.kv->put("fs.freeing", "12\n\n  7 \nx\n12\n+3\n-\n");
  // Blank lines, "x" and "-" are skipped, spaces are trimmed, "+3" reads as 3 and the repeated 12
  // counts once.
  EXPECT_EQ(*vfs_freeing_set(disk.v()), (std::set<std::uint64_t>{3, 7, 12}));
  disk.kv->calls.clear();
  ASSERT_TRUE(vfs_add_to_freeing(disk.v(), 7));
  EXPECT_TRUE(disk.kv->calls.empty()) << "a number already there writes nothing";
  ASSERT_TRUE(vfs_add_to_freeing(disk.v(), 9));
  // An addition rewrites the whole value from the set in numeric order, so the unreadable lines
  // vanish from the disk too.
  EXPECT_EQ(disk.kv->text("fs.freeing"), "3\n7\n9\n12\n");

  Disk other;
  other.kv->put("fs.freeing", "3\n");
  // Nothing has read the set on this disk yet, so the addition must load it first; otherwise the
  // stored 3 would be lost.
  ASSERT_TRUE(vfs_add_to_freeing(other.v(), 9));
  EXPECT_EQ(other.kv->text("fs.freeing"), "3\n9\n");
}

TEST(DiskValues, OversizedValuesAreRefusedNotDecoded) {
  Disk disk;
  disk.kv->put("d:7", std::string(listing_ceiling + 1, '\n'));
  auto listing = vfs_load_listing(disk.v(), 7);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, FsErrorKind::Io);
  EXPECT_FALSE(disk.v().listings.contains(7)) << "a listing that cannot be read is not cached";

  // Leniency covers bad lines, not size: a value over the cap fails the whole read.
  disk.kv->put("fs.freeing", std::string(freeing_value_cap + 1, '1'));
  EXPECT_FALSE(vfs_freeing_set(disk.v()));

  // The record at the front is well-formed and an extra line would normally be ignored, so only
  // the length can cause this refusal.
  disk.kv->put("i:5", "v1\nf\n420\n0\n0\n1\n" + std::string(node_record_value_cap, 'x'));
  EXPECT_FALSE(vfs_node_record(disk.v(), 5));

  disk.kv->put("b:5:0", std::string(block_size + 1, 'x'));
  EXPECT_FALSE(vfs_load_block(disk.v(), 5, 0));
}

TEST(DiskFailures, MapToFsErrors) {
  Disk disk;
  // The word before the colon picks the error: a full quota becomes no_space, the call cap a fixed
  // sentence, and kv_io passes its text through unchanged.
  disk.kv->get_failures["i:4"] = KvReadFailure{std::string("kv_quota_exceeded: the service's storage quota is full")};
  disk.kv->get_failures["i:5"] = KvReadFailure{std::string("kv_call_cap: too many")};
  disk.kv->get_failures["i:6"] = KvReadFailure{std::string("kv_io: broken")};
  EXPECT_EQ(vfs_node_record(disk.v(), 4).error(), FsError::no_space());
  EXPECT_EQ(vfs_node_record(disk.v(), 5).error(),
            FsError::io("the machine had too much to do on its disk at once, and stopped partway"));
  EXPECT_EQ(vfs_node_record(disk.v(), 6).error(), FsError::io("kv_io: broken"));
}

#ifndef NDEBUG
// One thread owns a Vfs; a debug build stops a call from any other.
TEST(VfsThreadDeathTest, AnotherThreadIsStopped) {
  // The "threadsafe" style runs the test binary afresh for the child process instead of only
  // forking, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Disk disk;
  EXPECT_DEATH(
      {
        std::thread other([&] { (void)vfs_node_record(disk.v(), 1); });
        other.join();
      },
      "thread that opened it");
}
#endif

}  // namespace
