// The normal form of paths and the helpers around it.
#include <tazuri_kernel/paths.hpp>
#include <tazuri_kernel/run_env.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tazuri_kernel;

// Pins the exact results of functions that turn paths, sizes and records into text and back. Most
// checks are tables of input and expected output, with the edge cases sitting right beside the
// accepted form. The tests share no state, so their order does not matter; where an environment
// list is changed in place, the test builds its own.
TEST(JoinPath, Table) {
  // An absolute second path replaces the base, and ".." at the root stays at the root. The rows
  // with a NUL give explicit lengths, because a plain literal would end at the NUL and hide
  // whether the byte survives.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"/a/b", "../c", "/a/c"},     {"/a", "/x/./y/", "/x/y"}, {"a", "b", "/a/b"},       {"/", "..", "/"},
      {"/a", "", "/a"},             {"/", "a//b/./c/..", "/a/b"}, {"/x", "../../..", "/"}, {"/x", "/", "/"},
      {"/", std::string("a\0b", 3), std::string("/a\0b", 4)}, {"/", "a b", "/a b"},
  };
  for (const auto& [base, path, joined] : rows) EXPECT_EQ(vfs_join_path(base, path), joined) << base << " + " << path;
}

TEST(NetPathSplit, Table) {
  auto split = [](std::string_view path) { return net_path_split(path_components({}, path)); };
  auto box = split("/net/box");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->machine, "box");
  EXPECT_EQ(box->path, "/");
  auto deep = split("/net/box/a/b");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path, "/a/b");
  // "/net" by itself names no machine, so there is nothing to split; a machine without a further
  // path gets "/" instead.
  EXPECT_FALSE(split("/net"));
  EXPECT_FALSE(split("/etc/x"));
  EXPECT_FALSE(split("/"));
}

TEST(SystemFiles, ComparedWholeAndUnnormalised) {
  EXPECT_EQ(system_file_index("/etc/grid"), 0u);
  EXPECT_EQ(system_file_index("/etc/owner"), 4u);
  // The lookup compares the text as given: a trailing or doubled slash misses, so callers have to
  // normalise first.
  EXPECT_FALSE(system_file_index("/etc/owner/"));
  EXPECT_FALSE(system_file_index("/etc//owner"));
}

TEST(FileTooLarge, SaysTheExactSizeNearTheLimit) {
  // 16777217 is 16 * 1024 * 1024 + 1. Rounded to MiB it would read as the limit itself, so the
  // sentence gives the exact bytes; 1 << 25 is a clear 32 MiB.
  const FsError e = file_too_large_error("/data/big.log", 16777217);
  EXPECT_EQ(e.kind, FsErrorKind::Io);
  EXPECT_EQ(fs_error_text(e), "/data/big.log is 16,777,217 bytes, and commands here read files of up to 16 MiB");
  EXPECT_EQ(fs_error_text(file_too_large_error("/d", 1u << 25)), "/d is 32 MiB, and commands here read files of up to 16 MiB");
}

TEST(CutQueryFragment, Table) {
  EXPECT_EQ(cut_query_fragment("/a?b#c"), "/a");
  EXPECT_EQ(cut_query_fragment("/a#b?c"), "/a");
  EXPECT_EQ(cut_query_fragment(std::string(300, 'x')), std::string(256, 'x'));
  // 255 + 2 = 257 bytes: a cut at 256 would split the two-byte character, so it goes entirely. In
  // the next row 254 + 2 = 256 fits, and only the z is lost.
  EXPECT_EQ(cut_query_fragment(std::string(255, 'x') + "\xc3\xa9"), std::string(255, 'x'));
  EXPECT_EQ(cut_query_fragment(std::string(254, 'x') + "\xc3\xa9z"), std::string(254, 'x') + "\xc3\xa9");
  EXPECT_EQ(cut_query_fragment(""), "");
}

TEST(WritesAs, Table) {
  const WritesAs guest{WritesAs::Kind::Guest, "ann", "/home/ann", false};
  EXPECT_EQ(parse_writes_as(" owner "), WritesAs{});
  EXPECT_EQ(parse_writes_as("\xe3\x80\x80owner\xc2\x85"), WritesAs{});  // Unicode spaces trimmed
  EXPECT_EQ(parse_writes_as("guest rw ann /home/ann"), guest);
  EXPECT_EQ(parse_writes_as("guest ro ann /my files"), (WritesAs{WritesAs::Kind::Guest, "ann", "/my files", true}));
  // Near misses of the accepted form: wrong case, the root as the folder, a trailing slash, a
  // doubled space, an unknown mode, a missing, relative or unnormalised path, and blank text.
  for (std::string_view bad : {"Owner", "guest ro ann /", "guest ro ann /home/ann/", "guest ro  ann /x", "guest rx ann /x",
                               "guest ro ann", "guest ro ann x", "guest ro ann /a/../b", "", "   "}) {
    EXPECT_FALSE(parse_writes_as(bad)) << bad;
  }
}

TEST(WritesAs, TakesEveryEntryAndReadsTheLast) {
  EnvList env = {{"PATH", "/bin"}, {"TAZURI_WRITES_AS", "owner"}, {"HOME", "/"}, {"TAZURI_WRITES_AS", "guest rw ann /home/ann"}};
  auto taken = take_writes_as_env(env);
  // Two layers are checked: the call succeeded, and it found an entry. An environment without the
  // variable succeeds with an empty optional.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, (WritesAs{WritesAs::Kind::Guest, "ann", "/home/ann", false}));
  EXPECT_EQ(env, (EnvList{{"PATH", "/bin"}, {"HOME", "/"}}));
  EnvList none = {{"A", "b"}};
  EXPECT_EQ(take_writes_as_env(none).value(), std::optional<WritesAs>());
  EnvList bad = {{"TAZURI_WRITES_AS", "guest"}};
  EXPECT_EQ(take_writes_as_env(bad).error(), "the machine could not say who is running this, so it was not run");
  // The entry is taken out even when its value is refused, so it cannot be passed on.
  EXPECT_TRUE(bad.empty());
}

TEST(NodeRecordText, OwnerOnlyInItsForm) {
  NodeRecord r{12, NodeKind::File, 0644, 1700000000000, 5, 1, "ada"};
  // The mode is written in decimal, so octal 0644 becomes 420. The node number 12 is not part of
  // the text.
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\no ada\n");
  r.owner.reset();
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\n");
  // An owner of 161 bytes, or one with a space, costs only the owner line; the rest of the record
  // is still written. 160 bytes is the longest shown to fit.
  r.owner = std::string(161, 'a');
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\n");
  r.owner = "a b";
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\n");
  r.owner = std::string(160, '~');
  EXPECT_EQ(node_record_text(r), "v1\nf\n420\n1700000000000\n5\n1\no " + std::string(160, '~') + "\n");
  EXPECT_EQ(node_record_text(NodeRecord{1, NodeKind::Folder, 0755, 0, 0, 1, {}}), "v1\nd\n493\n0\n0\n1\n");
}

TEST(FolderNames, LineFeedsAreRefusedLikeTabs) {
  // A name "x\ny" numbered 7 would read back from its listing line as an
  // entry "y" numbered 7: such names never reach a listing.
  EXPECT_TRUE(vfs_name_allowed("notes.txt"));
  EXPECT_TRUE(vfs_name_allowed(std::string(255, 'a')));
  EXPECT_FALSE(vfs_name_allowed(std::string(256, 'a')));
  EXPECT_FALSE(vfs_name_allowed("x\ty"));
  EXPECT_FALSE(vfs_name_allowed("x\ny"));
  std::string listing;
  folder_line_append(listing, "a b", 2);
  // The largest 64-bit number must be written in full, without turning negative.
  folder_line_append(listing, "c", 18446744073709551615ull);
  EXPECT_EQ(listing, "a b\t2\nc\t18446744073709551615\n");
}

}  // namespace
