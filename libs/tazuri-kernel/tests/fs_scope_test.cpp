// File scopes, the scope check, the access check through folders on the
// way, path globs and ice traps.
#include <gtest/gtest.h>

#include <tazuri_kernel/fs_scope.hpp>
#include <tazuri_kernel/glob.hpp>
#include <tazuri_kernel/ice.hpp>
#include <tazuri_kernel/vfs.hpp>

#include "vfs_test_util.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::bytes;
using kernel_test::Disk;

// Checks who may reach which path. A path has to pass the scopes in force, then rules tied to the
// identity, then the owner and mode of the records and of the folders on the way. The tests go
// from the pure checks on scopes and records to real file calls made while a RunScopeGuard is
// alive, which puts a scope or identity on the Vfs and takes it off when it ends. Path globs and
// the ice traps that use them come last.
FsScope scope(std::initializer_list<ScopeEntry> entries) { return normalize_scope_list(entries); }

TEST(ScopeAllows, Table) {
  struct Case {
    FsScope scope;
    std::string path;
    bool read;
    bool write;
  };
  // R gives reading of the folder and what lies below it. The match is by whole components, so
  // /home/anna is not under /home/ann.
  const FsScope ann = scope({{"/home/ann", ScopeMode::R}});
  // RwNodot reads everywhere below /w, but a write is refused as soon as a component below it
  // starts with a dot, as in /w/.git/config.
  const FsScope w = scope({{"/w", ScopeMode::RwNodot}});
  // RwFile also covers companion files beside the named one, such as db-journal, db.wal and db~.
  // Not just any longer name will do: dbx and .db.swp are refused.
  const FsScope db = scope({{"/d/db", ScopeMode::RwFile}});
  const FsScope rdb = scope({{"/d/db", ScopeMode::RFile}});
  // RwOne is the exact path alone, with nothing below it and no companions.
  const FsScope one = scope({{"/d/f", ScopeMode::RwOne}});
  // Even a scope over the root leaves out /bin and what is under /net. /network passes because
  // whole components are compared, and a path holding a zero byte is refused.
  const FsScope all = scope({{"/", ScopeMode::Rw}});
  const Case cases[] = {
      {ann, "/home/ann", true, false},
      {ann, "/home/ann/x/y", true, false},
      {ann, "/home/anna", false, false},
      {w, "/w/a/b", true, true},
      {w, "/w", true, true},
      {w, "/w/.git/config", true, false},
      {w, "/w/a/.env", true, false},
      {db, "/d/db", true, true},
      {db, "/d/db/x", true, true},
      {db, "/d/db-journal", true, true},
      {db, "/d/db.wal", true, true},
      {db, "/d/db~", true, true},
      {db, "/d/dbx", false, false},
      {db, "/d/.db.swp", false, false},
      {rdb, "/d/db-journal", true, false},
      {rdb, "/d/dbx", false, false},
      {one, "/d/f", true, true},
      {one, "/d/f/x", false, false},
      {one, "/d/f.tmp", false, false},
      {all, "/anything/at/all", true, true},
      {all, "/network", true, true},
      {all, "/bin", false, false},
      {all, "/net/m/x", false, false},
      {all, std::string("/a\0b", 4), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope_allows(c.scope, c.path, false), c.read) << c.path;
    EXPECT_EQ(scope_allows(c.scope, c.path, true), c.write) << c.path;
  }
  // True when a scope entry lies strictly below the folder asked about. /homework merely shares
  // letters with /home, and an entry for /home itself is not below it.
  EXPECT_TRUE(scope_reaches_below(ann, "/"));
  EXPECT_TRUE(scope_reaches_below(ann, "/home"));
  EXPECT_FALSE(scope_reaches_below(scope({{"/homework", ScopeMode::R}}), "/home"));
  EXPECT_FALSE(scope_reaches_below(scope({{"/home", ScopeMode::R}}), "/home"));
}

TEST(ScopeCheck, ChainsIdentitiesAndRecords) {
  // An empty chain without an identity acts for the machine. Even then /etc/caps can't be written,
  // though it can be read, and the longer name /etc/caps2 is not affected.
  ScopeChain machine;
  EXPECT_EQ(scope_check(machine, "/etc/caps", true, nullptr).error(), (FsError{FsErrorKind::HostKept, "/etc/caps"}));
  EXPECT_TRUE(scope_check(machine, "/etc/caps", false, nullptr));
  EXPECT_TRUE(scope_check(machine, "/etc/caps2", true, nullptr));

  // Every scope in the chain has to allow the path. The first allows /b/x, the second doesn't, so
  // it is denied.
  ScopeChain two{{scope({{"/", ScopeMode::Rw}}), scope({{"/a", ScopeMode::Rw}})}, std::nullopt};
  EXPECT_TRUE(scope_check(two, "/a/x", true, nullptr));
  EXPECT_EQ(scope_check(two, "/b/x", false, nullptr).error(), (FsError{FsErrorKind::Denied, "/b/x"}));

  // The scope covers the whole disk, so the refusals that follow come from the identity. /etc/ice
  // is refused as that exact path, while /etc/ice/x is readable.
  ScopeChain ann{{scope({{"/", ScopeMode::Rw}})}, Identity{"ann", "/home/ann", std::nullopt, false}};
  EXPECT_EQ(scope_check(ann, "/etc/ice", false, nullptr).error().kind, FsErrorKind::Denied);
  EXPECT_TRUE(scope_check(ann, "/etc/ice/x", false, nullptr));
  EXPECT_EQ(scope_check(ann, "/var/topics/a", false, nullptr).error().kind, FsErrorKind::Denied);
  // The file belongs to bob with mode 0600, yet ann may write it because it lies in her home
  // folder. There the location decides and not the record.
  const NodeRecord bobs{5, NodeKind::File, 0600, 0, 0, 1, std::string("bob")};
  EXPECT_TRUE(scope_check(ann, "/home/ann/new", true, &bobs));
  EXPECT_TRUE(scope_check(ann, "/tmp/x", true, nullptr));
  EXPECT_TRUE(scope_check(ann, "/srv/x", true, nullptr));
  // Without a record, an identity may write inside /tmp and /srv, but not to /tmp itself and not
  // under /opt.
  EXPECT_FALSE(scope_check(ann, "/tmp", true, nullptr));
  EXPECT_FALSE(scope_check(ann, "/opt/x", true, nullptr));
  ann.identity->no_srv = true;
  EXPECT_FALSE(scope_check(ann, "/srv/x", true, nullptr));

  // A home of "/" doesn't count as a home folder, since otherwise the whole disk would get the
  // home rules.
  ScopeChain root_home{{}, Identity{"r", "/", std::nullopt, false}};
  EXPECT_FALSE(in_home_folder(root_home, "/x"));

  // The owner gets the first digit of 0640 and others get the middle one, so bob may read (4) but
  // not write.
  const NodeRecord file{5, NodeKind::File, 0640, 0, 0, 1, std::string("ann")};
  ScopeChain bob{{}, Identity{"bob", "/home/bob", std::nullopt, false}};
  ScopeChain ann_plain{{}, Identity{"ann", "/home/ann", std::nullopt, false}};
  EXPECT_TRUE(record_allows(ann_plain, file, true));
  EXPECT_TRUE(record_allows(bob, file, false));
  EXPECT_FALSE(record_allows(bob, file, true));
  // A second name equal to the owner gives bob the owner's digit, so the write refused just before
  // is now allowed.
  bob.identity->second_name = "ann";
  EXPECT_TRUE(record_allows(bob, file, true));
  // Writing in a folder needs the search bit as well as the write bit. 0600 has no 1 in the
  // owner's digit, so even the owner is refused.
  const NodeRecord folder{6, NodeKind::Folder, 0600, 0, 0, 1, std::string("ann")};
  EXPECT_FALSE(record_allows(ann_plain, folder, true)) << "no search bit";

  // The ".." is resolved before the split, so the path becomes /a/c first. The root has no parent
  // and gives "/" for both halves.
  EXPECT_EQ(split_parent_name("/a/b/../c"), (std::pair<std::string, std::string>{"/a", "c"}));
  EXPECT_EQ(split_parent_name("/x"), (std::pair<std::string, std::string>{"/", "x"}));
  EXPECT_EQ(split_parent_name("/"), (std::pair<std::string, std::string>{"/", "/"}));
}

TEST(Resolve, PassageThroughOwnedFolders) {
  Disk disk;
  ASSERT_TRUE(vfs_make_folder(disk.v(), "/", "/a", 1));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/a/b", bytes("x"), 1));
  NodeRecord a = *vfs_node_record(disk.v(), *vfs_lookup(disk.v(), "/", "/a"));
  a.owner = "ann";
  a.mode = 0700;
  ASSERT_TRUE(vfs_store_node(disk.v(), a));
  // The record was stored directly, so the copy the Vfs holds in memory is replaced by hand as
  // well.
  disk.v().records[a.number] = a;
  {
    RunScopeGuard as_ann(disk.v(), std::nullopt, Identity{"ann", "/home/ann", std::nullopt, false});
    EXPECT_TRUE(vfs_resolve(disk.v(), "/", "/a/b", 0));
  }
  {
    RunScopeGuard as_bob(disk.v(), std::nullopt, Identity{"bob", "/home/bob", std::nullopt, false});
    // Mode 0700 leaves bob no way through /a. The error names the path he asked for and not the
    // folder that stopped him.
    EXPECT_EQ(vfs_resolve(disk.v(), "/", "/a/b", 0).error(), (FsError{FsErrorKind::Denied, "/a/b"}));
    EXPECT_EQ(vfs_read_file(disk.v(), "/", "/a/b").error().kind, FsErrorKind::Denied);
    EXPECT_TRUE(vfs_resolve(disk.v(), "/", "/net/m/x", 0)) << "/net skips the passage check";
    // 0710 gives others the search bit and nothing else, which is enough to pass through /a. This
    // time just the copy in memory is changed.
    a.mode = 0710;
    disk.v().records[a.number] = a;
    EXPECT_TRUE(vfs_resolve(disk.v(), "/", "/a/b", 0));
  }
  EXPECT_TRUE(disk.v().chain.acts_for_machine()) << "the guard takes the identity off again";
}

TEST(RunScopeGuard, ScopedRunCannotReadOutsideItsScope) {
  Disk disk;
  ASSERT_TRUE(vfs_make_dirs(disk.v(), "/", "/work", 1));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/work/in", bytes("in"), 1));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/secret", bytes("s"), 1));
  {
    RunScopeGuard run(disk.v(), scope({{"/work", ScopeMode::Rw}}), std::nullopt);
    EXPECT_TRUE(vfs_read_file(disk.v(), "/", "/work/in"));
    EXPECT_EQ(vfs_read_file(disk.v(), "/", "/secret").error(), (FsError{FsErrorKind::Denied, "/secret"}));
    // The path is joined with its base and ".." resolved before the scope is checked, so starting
    // inside /work doesn't help. The error shows the resolved path.
    EXPECT_EQ(vfs_read_file(disk.v(), "/work", "../secret").error(), (FsError{FsErrorKind::Denied, "/secret"}));
    EXPECT_EQ(vfs_read_at(disk.v(), "/", "/secret", 0, 1).error().kind, FsErrorKind::Denied);
    // Having /work in scope doesn't open the root to listing.
    EXPECT_EQ(vfs_list_folder(disk.v(), "/", "/").error().kind, FsErrorKind::Denied);
    EXPECT_EQ(vfs_write_file(disk.v(), "/", "/secret", bytes("x"), 1).error().kind, FsErrorKind::Denied);
    // The explicit length of 10 keeps the zero byte and the x after it in the string. Without it
    // the path would end as /work/in, which is allowed.
    EXPECT_EQ(vfs_read_file(disk.v(), "/", std::string("/work/in\0x", 10)).error().kind, FsErrorKind::Denied);
  }
  EXPECT_TRUE(vfs_read_file(disk.v(), "/", "/secret"));
}

TEST(Glob, CompileAndMatchTable) {
  struct Case {
    std::string rule;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  const Case cases[] = {
      {"*", {"/", "/a", "/a/b/c"}, {}},
      {"/", {"/", "//"}, {"/a"}},
      {"/srv/**", {"/srv", "/srv/a", "/srv/a/b"}, {"/srv2", "/"}},
      {"/srv/", {"/srv", "/srv/a", "/srv/a/b"}, {"/srv2", "/"}},
      {"//", {"/", "/a", "/a/b"}, {}},
      {"/a/*.txt", {"/a/b.txt", "/a/.txt"}, {"/a/b/c.txt"}},
      {"/a/?", {"/a/x", "/a/é"}, {"/a/xy", "/a"}},
      {"/a/**/b", {"/a/b", "/a/x/b", "/a/x/y/b"}, {"/a/b/c"}},
      {"/A", {}, {"/a"}},
      {"/a/b", {"/a//b/"}, {"/a/./b"}},
  };
  for (const Case& c : cases) {
    auto glob = glob_compile(c.rule);
    ASSERT_TRUE(glob) << c.rule << ": " << glob.error();
    EXPECT_EQ(glob->text, c.rule);
    for (const std::string& p : c.yes) EXPECT_TRUE(glob_matches(*glob, p)) << c.rule << " " << p;
    for (const std::string& p : c.no) EXPECT_FALSE(glob_matches(*glob, p)) << c.rule << " " << p;
  }
  // The parts are srv and **. The slash after ** doesn't add another one.
  EXPECT_EQ(glob_compile("/srv/**/")->parts.size(), 2u);

  // Messages quote the rule in a printable form: the tab shows as ?, and a long rule is cut to its
  // first 40 characters, the slash and 39 x, before the ellipsis.
  const std::pair<std::string, std::string> refusals[] = {
      {"/a**", "`**` has to be a whole part of the path, like /srv/** (in `/a**`)"},
      {"/a//b", "`/a//b` has an empty part in it (`//`)"},
      {"/a/./b", "`/a/./b` has . or .. in it; write the path it means"},
      {"/a/../b", "`/a/../b` has . or .. in it; write the path it means"},
      {"a/b", "`a/b` is not a path: a path starts with /"},
      {"", "`` is not a path: a path starts with /"},
      {"/a b", "`/a b` has a character no path can have"},
      {"/a\t", "`/a?` has a character no path can have"},
      {"/a\u00a0", "`/a\u00a0` has a character no path can have"},
      {"/" + std::string(256, 'x'), "`/" + std::string(39, 'x') + "…` is longer than a path in a rule may be (256 characters)"},
  };
  for (const auto& [rule, message] : refusals) EXPECT_EQ(glob_compile(rule).error(), message) << rule;
  // With the slash this is exactly 256 characters, the longest rule accepted.
  EXPECT_TRUE(glob_compile("/" + std::string(255, 'x')));
}

TEST(Glob, HostileRuleStaysLinear) {
  // A rule of many runs against a long component that never matches: a
  // backtracking matcher takes exponential time here.
  std::string rule = "/";
  for (int i = 0; i < 60; ++i) rule += "*a";
  // The path holds no b, so the match can fail only at the very end, after the runs before it have
  // found many ways to fit.
  rule += "b";
  auto glob = glob_compile(rule);
  ASSERT_TRUE(glob);
  EXPECT_FALSE(glob_matches(*glob, "/" + std::string(4000, 'a')));
}

TEST(IceTraps, LoadTripAndLog) {
  Disk disk;
  // The lines cover a carriage return, spaces on both sides and a # line. The first two are
  // trimmed and the last is skipped, which leaves two traps.
  disk.kv->put("ice.traps", "/home/ann/secret.txt\r\n  /srv/keys/**  \n#note\n");
  ASSERT_TRUE(vfs_make_dirs(disk.v(), "/", "/srv/keys/a", 1));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/srv/keys/a/b", bytes("k"), 1));
  ASSERT_TRUE(vfs_write_file(disk.v(), "/", "/srv/other", bytes("k"), 1));
  EXPECT_EQ(load_ice_traps(*disk.kv).size(), 2u);

  ASSERT_TRUE(vfs_read_file(disk.v(), "/", "/srv/keys/a/b"));
  EXPECT_FALSE(disk.kv->values.contains("ice.tripped")) << "the machine itself runs no trap";
  {
    RunScopeGuard run(disk.v(), std::nullopt, Identity{"bob", "/home/bob", std::nullopt, false});
    ASSERT_TRUE(vfs_read_file(disk.v(), "/", "/srv/keys/a/b"));
    // A trip is the name, a tab and the path on one line.
    EXPECT_EQ(disk.kv->text("ice.tripped"), "bob\t/srv/keys/a/b\n");
    ASSERT_TRUE(vfs_read_at(disk.v(), "/", "/srv/keys/a/b", 0, 1));
    EXPECT_EQ(disk.kv->text("ice.tripped"), "bob\t/srv/keys/a/b\n") << "the same trip twice in a row is one line";
    ASSERT_TRUE(vfs_read_file(disk.v(), "/", "/srv/other"));
    EXPECT_EQ(disk.kv->text("ice.tripped"), "bob\t/srv/keys/a/b\n");
  }
  {
    // The space makes the name unfit for a log line. The read itself still succeeds, so a trip
    // that can't be recorded doesn't block the caller.
    RunScopeGuard run(disk.v(), std::nullopt, Identity{"b ob", "/home/bob", std::nullopt, false});
    ASSERT_TRUE(vfs_read_file(disk.v(), "/", "/srv/keys/a/b"));
    EXPECT_EQ(disk.kv->text("ice.tripped"), "bob\t/srv/keys/a/b\n") << "a name outside the owner form records nothing";
  }

  kernel_test::MemoryKv kv;
  record_ice_trip(kv, "ada", "/a");
  record_ice_trip(kv, "ada", "/b");
  // Only a repeat of the last line is dropped. /b came in between, so /a is written again.
  record_ice_trip(kv, "ada", "/a");
  EXPECT_EQ(kv.text("ice.tripped"), "ada\t/a\nada\t/b\nada\t/a\n");
  // The control byte is removed from the name and the path is cut to 1024 characters, the slash
  // and 1023 p. The literal is split because \x would otherwise take the following "da" as more
  // hex digits. The check skips 21 bytes, the three earlier lines of 7.
  record_ice_trip(kv, "a\x01" "da", "/" + std::string(2000, 'p'));
  EXPECT_EQ(kv.text("ice.tripped").substr(21), "ada\t/" + std::string(1023, 'p') + "\n");
  std::string full;
  // At 256 lines the log is full: a new trip is left out and no older line makes room for it.
  for (int i = 0; i < 256; ++i) full += "x\t/" + std::to_string(i) + "\n";
  kv.put("ice.tripped", full);
  record_ice_trip(kv, "ada", "/new");
  EXPECT_EQ(kv.text("ice.tripped"), full);

  std::string traps;
  // Lines that are not valid traps still count towards the 256 that are read.
  for (int i = 0; i < 256; ++i) traps += "bad line\n";
  traps += "*\n";
  kv.put("ice.traps", traps);
  EXPECT_TRUE(load_ice_traps(kv).empty()) << "a trap on line 257 is never read";
}

}  // namespace
