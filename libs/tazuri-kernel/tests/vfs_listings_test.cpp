// Folder listings on the disk (loaded leniently, saved whole, patched in
// place through the line index), making and listing folders, lookups and
// the system files.
#include <gtest/gtest.h>

#include <tazuri_zq/constants.hpp>

#include <tazuri_kernel/vfs.hpp>

#include "vfs_test_util.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::bytes;
using kernel_test::Disk;
using kernel_test::MemoryKv;

// Keeps the order of the entries, so the comparisons below check the sorting as well as the names.
std::vector<std::string> names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const FolderEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST(ListingText, LoadsLenientlyAndSavesInNameOrder) {
  struct Case {
    std::string value;
    Listing expected;
  };
  // In the second case a line is dropped when it has no tab, no digits, a lone sign, a negative
  // number or trailing letters, while +7 is read as 7. An empty name is accepted, the later of two
  // equal names wins, blank lines are skipped, and a carriage return after the number does no
  // harm.
  const Case cases[] = {
      {"b\t3\na\t2\n", {{"a", 2}, {"b", 3}}},
      {"x\ny\t\nz\t+\nw\t-1\nv\t12a\nu\t+7\n", {{"u", 7}}},
      {"\t9\n", {{"", 9}}},
      {"a\t1\na\t2\n", {{"a", 2}}},
      {"a\t2\n\n\n\n\nb\t3\n", {{"a", 2}, {"b", 3}}},
      {"a\t2\r\n", {{"a", 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_listing(bytes(c.value)), c.expected) << c.value;

  Disk disk;
  // Stored out of name order, so that loading and saving without a change shows the sorting.
  disk.kv->put("d:5", "b\t3\na\t2\n");
  ASSERT_TRUE(vfs_load_listing(disk.v(), 5));
  ASSERT_TRUE(vfs_save_listing(disk.v(), 5));
  EXPECT_EQ(disk.kv->text("d:5"), "a\t2\nb\t3\n");
  EXPECT_EQ(**vfs_load_listing(disk.v(), 99), Listing{}) << "an absent key is an empty folder";
}

TEST(ListingText, LineIndexFromSixteenKiB) {
  Disk disk;
  // Lines of "nnnn\t7\n" are 7 bytes; pad one name to hit the sizes exactly.
  const auto fill = [&](std::uint64_t folder, std::size_t total) {
    // Indexing creates the cached listing, and the save below writes from that cache.
    Listing& l = disk.v().listings[folder];
    std::size_t size = 0;
    // Leaves at least 7 bytes for the padded line. For both totals the loop ends after 2,339
    // lines, or 16,373 bytes, leaving 10 bytes for 16,383 and 11 for 16,384.
    for (int i = 0; size + 7 <= total - 7; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%04d", i);
      l[name] = 7;
      size += 7;
    }
    // The tab, the digit and the line feed take 3 bytes, so the name gets the rest: 7 letters for
    // a total of 16,383, 8 for 16,384.
    l[std::string(total - size - 3, 'z')] = 7;
  };
  fill(5, 16383);
  ASSERT_TRUE(vfs_save_listing(disk.v(), 5));
  EXPECT_EQ(disk.kv->values["d:5"].size(), 16383u);
  // One byte short of 16 KiB the saved listing gets no line index, so a later change to it cannot
  // be patched in place.
  EXPECT_TRUE(disk.v().last_listing->index.empty());
  fill(6, 16384);
  ASSERT_TRUE(vfs_save_listing(disk.v(), 6));
  EXPECT_EQ(disk.kv->values["d:6"].size(), 16384u);
  EXPECT_FALSE(disk.v().last_listing->index.empty());
}

TEST(FolderEntries, SmallListingIsWrittenWholeThenTheFolderRecord) {
  Disk disk;
  // The lines after the first are kind, mode (493 is octal 755), time, size and parent. The add
  // below must change the time and leave the others alone.
  disk.kv->put("i:3", "v1\nd\n493\n0\n0\n1\n");
  disk.kv->put("d:3", "a\t4\n");
  disk.kv->calls.clear();
  ASSERT_TRUE(vfs_add_entry(disk.v(), 3, "b", 5, 77));
  EXPECT_EQ(disk.kv->text("d:3"), "a\t4\nb\t5\n");
  EXPECT_EQ(disk.kv->text("i:3"), "v1\nd\n493\n77\n0\n1\n");
  // The exact order counts: the listing is read once and stored before the folder's own record is
  // touched, so the new time is not written ahead of the entry it belongs to.
  EXPECT_EQ(disk.kv->calls, (std::vector<std::string>{"get d:3", "set d:3", "get i:3", "set i:3"}));
}

// A folder whose listing is 20,000 bytes long: 2,000 lines of 10 bytes.
void big_folder(Disk& disk, std::uint64_t folder) {
  disk.kv->put("i:" + std::to_string(folder), "v1\nd\n493\n0\n0\n1\n");
  Listing& l = disk.v().listings[folder];
  // Gives 2,000 lines of 11 bytes, 22,000 in all. That is past 16 KiB, so the save builds the line
  // index that patching depends on.
  for (int i = 0; i < 2000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%04d", i);
    l[name] = 100 + i % 100 + 900;  // four digits: "n0000\t1000\n" is 11 bytes
  }
  // A failed ASSERT in a helper ends the helper and not the test that called it, which is why the
  // callers check the stored size themselves.
  ASSERT_TRUE(vfs_save_listing(disk.v(), folder));
}

TEST(FolderEntries, LargeListingIsPatchedInPlace) {
  Disk disk;
  big_folder(disk, 3);
  const std::string before = disk.kv->text("d:3");
  ASSERT_EQ(before.size(), 22000u);
  ASSERT_TRUE(vfs_remove_entry(disk.v(), 3, "n0001", 5));
  std::string expected = before;
  // n0001 is the second line, bytes 11 to 21. Overwriting it with as many line feeds keeps the
  // length, so the offsets of the lines after it still hold, and the loader skips the blank lines.
  std::fill_n(expected.begin() + 11, 11, '\n');
  EXPECT_EQ(disk.kv->text("d:3"), expected);
  ASSERT_TRUE(vfs_add_entry(disk.v(), 3, "aaa", 9, 6));
  expected += "aaa\t9\n";
  EXPECT_EQ(disk.kv->text("d:3"), expected) << "a new line is appended, out of name order";
  // The patched text reads back as the cached listing.
  EXPECT_EQ(decode_listing(disk.kv->values["d:3"]), disk.v().listings[3]);
}

TEST(FolderEntries, PatchingStopsWhenHalfIsBlankOrAnotherFolderWasStored) {
  Disk disk;
  big_folder(disk, 3);
  // Blanks 1,000 lines of 11 bytes, which is 11,000 of the 22,000 bytes and so exactly half.
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%04d", i);
    ASSERT_TRUE(vfs_remove_entry(disk.v(), 3, name, 1));
  }
  const std::string half = disk.kv->text("d:3");
  EXPECT_EQ(half.size(), 22000u) << "exactly half blank is still patched";
  // One more removal would make 11,011 of 22,000 bytes blank, so the 999 names left are written
  // afresh as 10,989 bytes.
  ASSERT_TRUE(vfs_remove_entry(disk.v(), 3, "n1000", 1));
  const std::string whole = disk.kv->text("d:3");
  EXPECT_EQ(whole.size(), 999u * 11) << "past half, the listing is written whole";
  EXPECT_EQ(whole.find("\n\n"), std::string::npos);

  big_folder(disk, 4);
  ASSERT_TRUE(vfs_remove_entry(disk.v(), 4, "n0000", 1));
  ASSERT_EQ(disk.kv->values["d:4"].size(), 22000u);
  disk.kv->put("i:8", "v1\nd\n493\n0\n0\n1\n");
  // Storing folder 8 replaces the one listing remembered as last stored, and with it the line
  // index of folder 4.
  ASSERT_TRUE(vfs_add_entry(disk.v(), 8, "x", 9, 1));
  ASSERT_TRUE(vfs_remove_entry(disk.v(), 4, "n0001", 1));
  // A patch would have kept the size at 22,000 bytes. Written whole, the 1,998 remaining lines
  // take 21,978, and the blank line left by n0000 is gone too.
  EXPECT_EQ(disk.kv->values["d:4"].size(), 1998u * 11) << "another folder's store in between: written whole";
}

TEST(FolderEntries, FullFolderIsRefusedAndTheNameLeftOut) {
  Disk disk;
  auto big = vfs_make_folder(disk.v(), "/", "/big", 1);
  ASSERT_TRUE(big);
  // 262,143 bytes of listing: lines of 255-byte names with one-digit numbers
  // (258 bytes each), topped up with a last shorter line.
  Listing& l = disk.v().listings[*big];
  std::size_t size = 0;
  // Stops after 1,016 lines, or 262,128 bytes, which leaves 16 for the last line. The number at
  // the front of each name keeps the names distinct after padding.
  for (int i = 0; size + 258 <= 262144 - 10; ++i) {
    std::string name = std::to_string(i);
    name.resize(255, 'x');
    l[name] = 5;
    size += 258;
  }
  const std::size_t rest = 262144 - size;
  // A name of 13 letters plus tab, digit and line feed fills the 16 bytes, so the listing lands
  // exactly on the limit.
  l[std::string(rest - 3, 'z')] = 5;
  ASSERT_TRUE(vfs_save_listing(disk.v(), *big));
  EXPECT_EQ(disk.kv->values["d:" + std::to_string(*big)].size(), 262144u) << "262,144 bytes are stored";

  ASSERT_TRUE(vfs_remove_entry(disk.v(), *big, std::string(rest - 3, 'z'), 1));
  // One letter more than the name just removed: 262,128 bytes and a 17-byte line make 262,145, one
  // over the limit.
  auto added = vfs_add_entry(disk.v(), *big, std::string(rest - 2, 'z'), 5, 1);
  ASSERT_FALSE(added) << "262,145 bytes";
  // The message gives the folder's path, although the call was handed its node number.
  EXPECT_EQ(added.error(), FsError::io("/big is full: a folder holds 256 KiB of names. Put more in another folder"));
  EXPECT_EQ(fs_error_text(added.error()), "/big is full: a folder holds 256 KiB of names. Put more in another folder");
  // The refused name must leave the cache as well, or lookups would find an entry that the disk
  // does not hold.
  EXPECT_FALSE(disk.v().listings[*big].contains(std::string(rest - 2, 'z')));
  EXPECT_FALSE(vfs_exists(disk.v(), "/big", std::string(rest - 2, 'z')));
}

TEST(MakeFolder, StoresInOrderAndRefuses) {
  Disk disk;
  auto x = vfs_make_folder(disk.v(), "/", "/x", 42);
  ASSERT_TRUE(x);
  // The root is node 1, so the first folder made gets 2.
  EXPECT_EQ(*x, 2u);
  // The counter goes first, so the number is not handed out again. The new record and its empty
  // listing follow, and then the root's listing names it. A store that fails midway can thus leave
  // an unnamed node behind, but not a name without a record.
  EXPECT_EQ(disk.kv->calls, (std::vector<std::string>{"set sb", "set i:2", "set d:2", "set d:1", "set i:1"}));
  EXPECT_EQ(disk.kv->text("i:2"), "v1\nd\n493\n42\n0\n1\n");
  EXPECT_EQ(disk.kv->text("d:2"), "");
  EXPECT_EQ(disk.kv->text("d:1"), "x\t2\n");
  EXPECT_EQ(disk.kv->text("i:1"), "v1\nd\n493\n42\n0\n1\n");

  EXPECT_EQ(vfs_make_folder(disk.v(), "/", "/x", 1).error(), (FsError{FsErrorKind::Exists, "/x"}));
  std::string deep;
  // None of these parents exist, yet the error is TooDeep and not NotFound, so the depth is
  // checked before the parents are looked up.
  for (int i = 0; i < 129; ++i) deep += "/d";
  EXPECT_EQ(vfs_make_folder(disk.v(), "/", deep, 1).error().kind, FsErrorKind::TooDeep);
  EXPECT_EQ(vfs_make_folder(disk.v(), "/", "/net", 1).error(), (FsError{FsErrorKind::ReadOnly, "/net"}));
  EXPECT_EQ(vfs_make_folder(disk.v(), "/", "/a\nb", 1).error(), (FsError{FsErrorKind::InvalidPath, "/a\nb"}))
      << "a line feed in a name would read back as another entry";
  // A tab separates name and number in a listing line, so a name holding one could not be read
  // back.
  EXPECT_EQ(vfs_make_folder(disk.v(), "/", "/a\tb", 1).error().kind, FsErrorKind::InvalidPath);
}

TEST(ListFolder, RootBinNetEtcAndFiles) {
  Disk disk({"ls", "cat"});
  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/srv", 1));
  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/home", 1));
  // bin appears without being stored, while net is left out of the root although it can be listed
  // by itself below.
  EXPECT_EQ(names(*vfs_list_folder(disk.v(), "/", "/")), (std::vector<std::string>{"bin", "home", "srv"}));
  auto bin = vfs_list_folder(disk.v(), "/", "/bin");
  ASSERT_TRUE(bin);
  EXPECT_EQ(names(*bin), (std::vector<std::string>{"cat", "ls"}));
  // Programs are numbered from their sorted order and not the order given to the disk: cat gets 1
  // and ls gets 2.
  EXPECT_EQ((*bin)[0].number, bin_node + 1);
  EXPECT_EQ((*bin)[1].number, bin_node + 2);
  EXPECT_TRUE(vfs_list_folder(disk.v(), "/", "/net")->empty());
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/srv/f", bytes("x"), 1));
  EXPECT_EQ(vfs_list_folder(disk.v(), "/", "/srv/f").error(), (FsError{FsErrorKind::NotADirectory, "/srv/f"}));

  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/etc", 1));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/etc/hosts", bytes("h"), 1));
  auto etc = vfs_list_folder(disk.v(), "/", "/etc");
  ASSERT_TRUE(etc);
  // The host renders grid, caps, egress and owner; persona has no content
  // without a signed grant.
  EXPECT_EQ(names(*etc), (std::vector<std::string>{"caps", "egress", "grid", "hosts", "owner"}));
}

TEST(Lookup, PathsBinEtcAndErrors) {
  Disk disk({"ls"});
  auto b = vfs_make_folder(disk.v(), "/", "/b", 1);
  ASSERT_TRUE(b);
  // No /a exists, so the dots are resolved on the text of the path before any folder is looked up.
  EXPECT_EQ(*vfs_lookup(disk.v(), "/", "a/../b"), *b);
  EXPECT_EQ(*vfs_lookup(disk.v(), "/", "../../b"), *b) << ".. never climbs above the root";
  EXPECT_EQ(*vfs_lookup(disk.v(), "/x", "/b"), *b);
  EXPECT_EQ(*vfs_lookup(disk.v(), "/", "/bin"), bin_node);
  EXPECT_EQ(*vfs_lookup(disk.v(), "/", "/bin/ls"), bin_node + 1);
  EXPECT_EQ(vfs_lookup(disk.v(), "/", "/bin/nope").error(), (FsError{FsErrorKind::NotFound, "/bin/nope"}));
  // Below /bin the error carries the whole path. In stored folders it names the part where the
  // walk stopped, as /b/x does further down.
  EXPECT_EQ(vfs_lookup(disk.v(), "/", "/bin/a/b").error(), (FsError{FsErrorKind::NotFound, "/bin/a/b"}));
  // System files resolve even though this disk has no /etc folder.
  EXPECT_EQ(*vfs_lookup(disk.v(), "/", "/etc/owner"), 0x0C00000000000004u);
  EXPECT_EQ(vfs_lookup(disk.v(), "/", "/etc/persona").error(), (FsError{FsErrorKind::NotFound, "/etc/persona"}));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/a", bytes("x"), 1));
  EXPECT_EQ(vfs_lookup(disk.v(), "/", "/a/b").error(), (FsError{FsErrorKind::NotADirectory, "/a"}));
  EXPECT_EQ(vfs_lookup(disk.v(), "/", "/b/x/c").error(), (FsError{FsErrorKind::NotFound, "/b/x"}));
  EXPECT_EQ(*vfs_lookup(disk.v(), "/", "/net"), net_node);
  EXPECT_TRUE(vfs_lookup(disk.v(), "/", "/net/notes")) << "a machine's top needs no request";
  EXPECT_EQ(vfs_lookup(disk.v(), "/", "/net/-notes/x").error(), (FsError{FsErrorKind::NotFound, "/net/-notes/x"}));
  EXPECT_EQ(vfs_read_file(disk.v(), "/", "/net/notes/a.txt").error(),
            (FsError{FsErrorKind::Message, "this machine is not on " + std::string(tazuri_zq::maker_network_name)}));
}

TEST(Lookup, SplitForCreateAndReadNode) {
  Disk disk({"ls"});
  EXPECT_EQ(vfs_split_for_create(disk.v(), "/", "/").error(), (FsError{FsErrorKind::InvalidPath, "/"}));
  EXPECT_EQ(vfs_split_for_create(disk.v(), "/", "/bin/x").error(), (FsError{FsErrorKind::ReadOnly, "/bin/x"}));
  // A name may be 255 bytes long, and one more is refused as an invalid path.
  EXPECT_TRUE(vfs_split_for_create(disk.v(), "/", "/" + std::string(255, 'n')));
  EXPECT_EQ(vfs_split_for_create(disk.v(), "/", "/" + std::string(256, 'n')).error().kind, FsErrorKind::InvalidPath);
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/f", bytes("x"), 1));
  EXPECT_EQ(vfs_split_for_create(disk.v(), "/", "/f/x").error(), (FsError{FsErrorKind::NotADirectory, "/f"}));

  EXPECT_TRUE(vfs_read_node(disk.v(), bin_node + 1, "/bin/ls")->empty());
  EXPECT_EQ(vfs_read_node(disk.v(), 1, "/").error(), (FsError{FsErrorKind::IsADirectory, "/"}));
  // The size is 16 MiB plus one byte and no block is stored, so the refusal has to come from the
  // record alone.
  disk.kv->put("i:50", "v1\nf\n420\n0\n16777217\n1\n");
  auto big = vfs_read_node(disk.v(), 50, "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(fs_error_text(big.error()), "/big is 16,777,217 bytes, and commands here read files of up to 16 MiB");
}

TEST(SystemFiles, RenderedByteForByte) {
  Disk disk;
  EXPECT_EQ(kernel_test::text_of(*vfs_read_file(disk.v(), "/", "/etc/grid")), "public public library=yes\n");
  EXPECT_EQ(kernel_test::text_of(*vfs_read_file(disk.v(), "/", "/etc/caps")),
            "# every rung: this computer has not received a signed list yet\n"
            "disk\nmail\nfabric\nedge\ninfer\nexec\napp\npublish\negress\ngpu\n");
  // An empty system file still exists and reads as nothing, unlike persona, which is not found.
  EXPECT_EQ(kernel_test::text_of(*vfs_read_file(disk.v(), "/", "/etc/egress")), "");
  EXPECT_EQ(kernel_test::text_of(*vfs_read_file(disk.v(), "/", "/etc/owner")), "");
  auto record = system_file_record(disk.v(), 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->mode, 0444);
  EXPECT_EQ(record->parent, 1u) << "no /etc folder: the root";
  EXPECT_EQ(system_file_record(disk.v(), 7).error(), (FsError{FsErrorKind::NotFound, ""}));
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/etc/caps", bytes("x"), 1).error(), (FsError{FsErrorKind::HostKept, "/etc/caps"}));
  // The host keeps exact paths, not everything that starts with /etc.
  EXPECT_TRUE(vfs_write_file(disk.v(), "/", "/etc2", bytes("x"), 1));

  auto etc = vfs_make_folder(disk.v(), "/", "/etc", 1);
  ASSERT_TRUE(etc);
  // The parent follows the disk: once a real /etc is made, the system files belong to it instead
  // of the root.
  EXPECT_EQ(system_file_record(disk.v(), 0)->parent, *etc);
  // Offset 7 skips the first word and its space, so the 6 bytes read are the second word.
  auto at = vfs_read_at(disk.v(), "/", "/etc/grid", 7, 6);
  ASSERT_TRUE(at);
  EXPECT_EQ(kernel_test::text_of(*at), "public");
}

}  // namespace
