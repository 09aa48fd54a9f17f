// The built-in catalog and its installer on a real folder.
#include "vesk/bundled.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testkit/testkit.hpp"
#include "vesk/grants.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;

// Checks the table of built-in vesks and runs its installer over a temporary folder that is new,
// unchanged, altered by hand, linked elsewhere or blocked by a file. The installer answers how
// many vesks it wrote, or an error, so a plain truth test on its result passes for a count of zero
// as well.
TEST(BuiltinVesks, TheTableReadsAndPassesTheRules) {
  auto vesks = builtin_vesks();
  ASSERT_EQ(vesks.size(), builtin_vesk_count);
  EXPECT_TRUE(std::is_sorted(vesks.begin(), vesks.end(), [](auto& a, auto& b) { return a.slug < b.slug; }));
  auto entries = builtin_catalog_entries();
  ASSERT_EQ(entries.size(), builtin_vesk_count);
  // Equal modules would collapse into one set entry, so a matching size proves that they all
  // differ.
  std::set<std::vector<uint8_t>> modules;
  for (const auto& vesk : vesks) modules.emplace(vesk.module.begin(), vesk.module.end());
  EXPECT_EQ(modules.size(), builtin_vesk_count) << "every module differs";
  for (const auto& [slug, manifest] : entries) {
    EXPECT_EQ(manifest.slug, slug);
    EXPECT_EQ(manifest.author, "dravik");
    ASSERT_TRUE(manifest.canvas);
    EXPECT_EQ(manifest.canvas->width, 720);
    EXPECT_EQ(manifest.canvas->height, 420);
  }
  // Keys asks to type and to copy; only what it declares is granted.
  auto keys = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.first == "keys"; });
  // The expected verbs are in byte order, clipboard before shell, whatever order the manifest has.
  auto record = make_grant_record("folder:/b/keys", keys->second);
  EXPECT_EQ(record.granted_verbs, (std::vector<std::string>{"tolvane:clipboard.write", "tolvane:shell.type"}));
}

TEST(BuiltinVesks, InstallerWritesOnceAndTidiesTheFolder) {
  testkit::TempDir dir;
  const fs::path bundled = dir / "vesks" / "bundled";
  EXPECT_EQ(install_builtin_vesks(bundled), 34u);
  EXPECT_EQ(install_builtin_vesks(bundled), 0u);

  // One manifest changed by hand, a stray module, old folders.
  testkit::write_file(bundled / "notes" / "vesk.json", "{}");
  // Stray modules are matched by extension in either letter case, so both of these files must go
  // while the vesk's own notes.wasm stays.
  testkit::write_file(bundled / "notes" / "old.wasm", "x");
  testkit::write_file(bundled / "notes" / "NOTES.WASM", "x");
  testkit::write_file(bundled / "notes" / "readme.txt", "x");
  // A folder with a module's name isn't a module file and is kept.
  fs::create_directories(bundled / "notes" / "x.wasm");
  fs::create_directories(bundled / "retired-vesk");
  // Slugs are matched by exact letter case, so "Notes" counts as a retired folder beside "notes";
  // this needs a file system that tells the two apart.
  fs::create_directories(bundled / "Notes");
  testkit::write_file(bundled / "notes.txt", "x");
  testkit::write_file(bundled / "notes" / "notes.tmp", "left by a crash");
  // The one write is the restored vesk.json in notes; removed files and folders don't add to the
  // count.
  EXPECT_EQ(install_builtin_vesks(bundled), 1u);
  EXPECT_FALSE(fs::exists(bundled / "notes" / "old.wasm"));
  EXPECT_FALSE(fs::exists(bundled / "notes" / "NOTES.WASM"));
  EXPECT_TRUE(fs::exists(bundled / "notes" / "notes.wasm"));
  EXPECT_TRUE(fs::exists(bundled / "notes" / "readme.txt"));
  EXPECT_TRUE(fs::is_directory(bundled / "notes" / "x.wasm"));
  EXPECT_TRUE(fs::exists(bundled / "notes" / "notes.tmp"));
  EXPECT_FALSE(fs::exists(bundled / "retired-vesk"));
  EXPECT_FALSE(fs::exists(bundled / "Notes"));
  EXPECT_TRUE(fs::exists(bundled / "notes.txt"));
  // The two ends of the range come from separate calls, so builtin_vesks() has to give the same
  // storage both times.
  const auto notes = std::find_if(builtin_vesks().begin(), builtin_vesks().end(), [](auto& v) { return v.slug == "notes"; });
  EXPECT_EQ(testkit::read_file(bundled / "notes" / "vesk.json"), notes->manifest);
}

TEST(BuiltinVesks, ALinkedRetiredFolderGoesWithoutItsTarget) {
  testkit::TempDir dir;
  const fs::path bundled = dir / "bundled";
  fs::create_directories(dir / "precious");
  testkit::write_file(dir / "precious" / "keep.txt", "x");
  fs::create_directories(bundled);
  fs::create_directory_symlink(dir / "precious", bundled / "old");
  ASSERT_TRUE(install_builtin_vesks(bundled));
  // Looks at the link itself; following it would report a link whose target had been deleted as
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundled / "old")));
  EXPECT_TRUE(fs::exists(dir / "precious" / "keep.txt"));
}

TEST(BuiltinVesks, AFileSystemErrorStopsTheInstall) {
  testkit::TempDir dir;
  testkit::write_file(dir / "bundled", "a file where the folder goes");
  EXPECT_FALSE(install_builtin_vesks(dir / "bundled"));
}

}  // namespace
}  // namespace tolvane
