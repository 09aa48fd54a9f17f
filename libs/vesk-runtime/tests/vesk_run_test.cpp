// The developer tool as a user runs it: the "paint" vesk (rectangles, a
// circle, a closed path, strokes, text and an asset picture) run without a
// window comes out as a PNG byte for byte equal to the golden one; a
// folder that isn't a vesk is refused with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <testkit/testkit.hpp>

namespace {
namespace fs = std::filesystem;

#if defined(VESK_RUN_PATH) && defined(VESK_TEST_FIXTURES)

const fs::path paint = fs::path(VESK_TEST_FIXTURES) / "paint";

TEST(VeskRun, PaintMatchesItsGolden) {
  testkit::TempDir dir;
  const fs::path out = dir / "paint.png";
  auto r = testkit::run({VESK_RUN_PATH, paint.string(), "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "wrote " + out.string() + " (360x160)\n");
  ASSERT_TRUE(fs::exists(VESK_PAINT_GOLDEN));
  if (testkit::read_file(out) != testkit::read_file(VESK_PAINT_GOLDEN)) {
    const fs::path kept = fs::temp_directory_path() / "vesk-run-paint-differs.png";
    fs::copy_file(out, kept, fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "the canvas differs from the golden; see " << kept;
  }
}

TEST(VeskRun, AFolderThatIsNoVeskIsRefused) {
  testkit::TempDir dir;
  auto r = testkit::run({VESK_RUN_PATH, dir.path().string(), "--out", (dir / "x.png").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("vesk-run: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "x.png"));
}

#endif

}  // namespace
