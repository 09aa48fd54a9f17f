// Shared file rules of the vesk host, on real files.
#include "vesk/folders.hpp"

#include "base/time_text.hpp"

#include <vesk/bundle.hpp>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// Checks the file and path rules that the vesk host shares: comparing paths, telling a vesk's
// source from its folder, saving a file only when its bytes differ, reading and writing times, and
// keeping install records. The path tests work on text alone, while the saving and listing tests
// use a temporary folder. The helper here only views its text, so that text must outlive the span.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The comparison works on the text: "." and extra slashes drop out, but ".." stays a component,
// since what it leads to depends on links on disk.
TEST(VeskFolders, PathsCompareComponentByComponent) {
  EXPECT_TRUE(same_path_components("/a", "/a/"));
  EXPECT_TRUE(same_path_components("/a/./b", "//a/b//"));
  EXPECT_FALSE(same_path_components("/a/b/..", "/a"));
  EXPECT_FALSE(same_path_components("/a", "a"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/c"));
}

// The kind follows from the folder directly above the vesk, and under installed also from the
// "public-" prefix. The installed folder itself is no vesk in it, so it counts as local.
TEST(VeskFolders, SourceKinds) {
  const fs::path root = "/d/vesks";
  EXPECT_EQ(vesk_source_kind("/d/vesks/bundled/notes", root), VeskSourceKind::Builtin);
  EXPECT_EQ(vesk_source_kind("/d/vesks/installed/public-notes/", root), VeskSourceKind::Public);
  EXPECT_EQ(vesk_source_kind("/d/vesks/installed/notes", root), VeskSourceKind::Workspace);
  EXPECT_EQ(vesk_source_kind("/d/vesks/installed", root), VeskSourceKind::Local);
  EXPECT_EQ(vesk_source_kind("/home/u/vesks/notes", root), VeskSourceKind::Local);
}

TEST(VeskFolders, FileMatchesBytesWritesOnlyADifference) {
  testkit::TempDir dir;
  const fs::path file = dir / "vesk.json";
  // True means the file was written and false that it already held these bytes; a missing file
  // counts as different.
  EXPECT_EQ(file_matches_bytes(file, bytes("abc")), true);
  EXPECT_EQ(file_matches_bytes(file, bytes("abc")), false);
  EXPECT_EQ(file_matches_bytes(file, bytes("abd")), true);
  EXPECT_EQ(testkit::read_file(file), "abd");
  // One entry means that the saves left no temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A folder in the way: the rename fails and the error is answered.
  fs::create_directories(dir / "x.wasm" / "inner");
  EXPECT_FALSE(file_matches_bytes(dir / "x.wasm", bytes("m")));
}

// A link planted where a save once put its temporary file is neither
// written through nor renamed into place, and the saved file is private.
TEST(VeskFolders, FileMatchesBytesSavesAPrivateFileAndFollowsNoLink) {
  testkit::TempDir dir;
  testkit::write_file(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "vesk.tmp");
  ASSERT_EQ(file_matches_bytes(dir / "vesk.json", bytes("{}")), true);
  EXPECT_EQ(testkit::read_file(dir / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir / "vesk.json"));
  EXPECT_EQ(testkit::read_file(dir / "vesk.json"), "{}");
  // The mask leaves out the set-id and sticky bits, so this compares just the nine permission bits
  // with 0600.
  EXPECT_EQ(fs::status(dir / "vesk.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(VeskFolders, Rfc3339) {
  const auto t = sys_days(year{2026} / 3 / 1) + hours(9) + minutes(30);
  EXPECT_EQ(rfc3339_offset_text(t), "2026-03-01T09:30:00+00:00");
  // Zeros at the end of the fraction are dropped, so 250 ms is written as .25.
  EXPECT_EQ(rfc3339_offset_text(t + milliseconds(250)), "2026-03-01T09:30:00.25+00:00");
  EXPECT_EQ(parse_rfc3339("2026-03-01T09:30:00+00:00"), t);
  // 11:30 at two hours ahead of UTC is 09:30 UTC, the same instant.
  EXPECT_EQ(parse_rfc3339("2026-03-01T11:30:00+02:00"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-01t09:30:00.250z"), t + milliseconds(250));
  // In turn: empty, no offset, a thirteenth month, an offset without its colon, and plain words.
  for (const char* bad : {"", "2026-03-01T09:30:00", "2026-13-01T09:30:00Z", "2026-03-01T09:30:00+0000", "yesterday"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(VeskFolders, InstallRecordsAndTheInstalledFolder) {
  InstallRecord record{"notes", "Notes", "public", "acme/notes", "v1", "sha256:m", "sha256:c", "sha256:w",
                       "2026-03-01T09:30:00Z"};
  const std::string text = install_record_text(record);
  // The text opens with scope although the record's first value is the slug, so the written key
  // order is set apart from the struct's order.
  EXPECT_TRUE(text.starts_with("{\n  \"scope\": \"public\",\n  \"repository\": \"acme/notes\""));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(install_record_read(text), record);

  // Five entries go in and one comes out. The others have no install.json, a manifest that repeats
  // a key, a link in place of a folder, and a plain file; the link is left out even though it
  // leads to the good folder.
  testkit::TempDir dir;
  const fs::path installed = dir / "installed";
  fs::create_directories(installed / "good");
  testkit::write_file(installed / "good" / "install.json", text);
  testkit::write_file(installed / "good" / "vesk.json", R"({"slug":"notes","title":"Notes"})");
  fs::create_directories(installed / "no-record");
  testkit::write_file(installed / "no-record" / "vesk.json", R"({"slug":"x"})");
  fs::create_directories(installed / "bad-manifest");
  testkit::write_file(installed / "bad-manifest" / "install.json", text);
  testkit::write_file(installed / "bad-manifest" / "vesk.json", R"({"slug":"a","slug":"b"})");
  fs::create_directory_symlink(installed / "good", installed / "link");
  testkit::write_file(installed / "file", "x");
  auto list = read_install_folder(installed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].folder, installed / "good");
  EXPECT_EQ(list[0].manifest.slug, "notes");
  EXPECT_EQ(list[0].install, record);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A listing differs when its reference isn't the recorded one or when its manifest text hashes to
// another digest.
TEST(InstallRecordDiffers, ReferenceAndManifestDigest) {
  const std::string manifest = R"({"slug":"notes"})";
  const std::string digest =
      vesk::sha256_digest_hex(std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()));
  InstallRecord record{.reference = "1.0", .config_digest = digest};
  std::string upper = digest;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  InstallRecord shouted = record;
  shouted.config_digest = upper;
  struct Case {
    // The rows point at the two records above, which must stay alive and unmoved while the loop
    // runs.
    const InstallRecord* record;
    std::string reference, configuration;
    bool differs;
  };
  // The third row needs the digests compared without regard to letter case. In the fifth, one
  // added space is enough to change the digest, and the empty reference doesn't hide that.
  const Case cases[] = {
      {&record, "", "", false},  // nothing listed says nothing
      {&record, "1.0", manifest, false},
      {&shouted, "1.0", manifest, false},
      {&record, "1.1", manifest, true},
      {&record, "", manifest + " ", true},   // same reference, a changed manifest
      {&record, "1.0", "{}", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(install_record_differs(*c.record, c.reference, c.configuration), c.differs)
        << c.reference << " " << c.configuration;
}

}  // namespace
}  // namespace tolvane
