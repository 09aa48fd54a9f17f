// The developer tool as a user runs it: one digest (sha256sum's) whichever
// of the folder, its manifest or its module is named; a broken manifest's
// problems in the rules' order; and a second process loading the sealed
// compiled module instead of compiling it.
#include <gtest/gtest.h>

#include <filesystem>
#include <testkit/testkit.hpp>

namespace {
namespace fs = std::filesystem;

#if defined(VESK_CHECK_PATH) && defined(VESK_TEST_FIXTURES)

// Compiled only when the build defines both the tool's path and the fixtures' path; without them
// this file registers no tests.
const fs::path demo = fs::path(VESK_TEST_FIXTURES) / "demo";

// The expected digest comes from a separate program, so the tool isn't checked against its own
// hashing. sha256sum prints 64 hex characters before the file name, which is what substr keeps.
TEST(VeskCheck, OneDigestWhicheverFileIsNamed) {
  auto sum = testkit::run({"sha256sum", (demo / "demo.wasm").string()});
  ASSERT_EQ(sum.exit_code, 0);
  const std::string digest_line = "digest: sha256:" + sum.out.substr(0, 64) + "\n";
  for (const fs::path& path : {demo, demo / "vesk.json", demo / "demo.wasm"}) {
    auto r = testkit::run({VESK_CHECK_PATH, path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(digest_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("link: ok (oa_init, oa_frame, oa_key)"), std::string::npos) << r.out;
  }
}

// The real module is copied in beside the bad manifest, so only the manifest is at fault. The
// whole output is compared, which pins the order and the repetition: once joined in the refusal
// line, then one problem a line.
TEST(VeskCheck, ABrokenManifestListsItsProblemsInOrder) {
  testkit::TempDir dir;
  fs::copy_file(demo / "demo.wasm", dir / "demo.wasm");
  testkit::write_file(dir / "vesk.json", R"({"slug":"Demo","version":"1.0","title":"","capabilities":["CANVAS","LASERS"]})");
  auto r = testkit::run({VESK_CHECK_PATH, dir.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "refused: vesk.json has problems: slug 'Demo' must match ^[a-z][a-z0-9-]{0,63}$; version '1.0' is not semver; "
            "title is required; unknown capabilities: [LASERS]; CANVAS capability requires canvas.width and canvas.height\n"
            "problems:\n"
            "  slug 'Demo' must match ^[a-z][a-z0-9-]{0,63}$\n"
            "  version '1.0' is not semver\n"
            "  title is required\n"
            "  unknown capabilities: [LASERS]\n"
            "  CANVAS capability requires canvas.width and canvas.height\n");
}

// Both runs name the same cache folder inside a fresh temporary one, so the first has nothing to
// load and must compile. The second process shares no memory with it, so what it loads can only
// come from the disk.
TEST(VeskCheck, ASecondProcessLoadsTheSealedModule) {
  testkit::TempDir cache;
  auto first = testkit::run({VESK_CHECK_PATH, demo.string(), "--cache", (cache / "c").string()});
  EXPECT_NE(first.out.find("cache: compiled\n"), std::string::npos) << first.out;
  auto second = testkit::run({VESK_CHECK_PATH, demo.string(), "--cache", (cache / "c").string()});
  EXPECT_NE(second.out.find("cache: loaded from the disk cache\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.exit_code, 0);
}

#endif

}  // namespace
