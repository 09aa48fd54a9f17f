// The snapshot camera: the size check, the format chosen by extension, the
// write through a temporary file, and one picture per request file.
#include "app/window/snapshot.hpp"

#include <base/atomic_file.hpp>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <testkit/testkit.hpp>

#include <cstdint>
#include <limits>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

// Builds a w by h picture of one colour as tightly packed RGBA, four bytes a pixel, so a 4 by 2
// picture gives 32 bytes. The count w * h is 32-bit arithmetic, which is enough for the few pixels
// used here.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), px.begin(), px.end());
  return out;
}

// Each side and the byte count are chosen on their own, because the check has to hold even when
// width * height * 4 no longer fits in 64 bits. With width max / 4 + 1, which is 2^62, that
// product wraps to 0, and a plain multiplication would accept 100 bytes. Two sides of 2^31 wrap to
// 0 in the same way.
TEST(SnapshotSize, BytesMustHoldTheWholePicture) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t w, h;
    std::size_t bytes;
    bool fits;
  } cases[] = {
      {2, 3, 24, true},   {2, 3, 23, false},          {2, 3, 100, true},  // more bytes is fine
      {0, 0, 0, true},    {1, 1, 3, false},           {max, 1, 100, false},
      {max / 4 + 1, 1, 100, false},                   {1u << 31, 1u << 31, 100, false},
      {1, max, 100, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snapshot_size_fits(c.w, c.h, c.bytes), c.fits) << c.w << "x" << c.h << " in " << c.bytes;
}

// The extension alone decides, and its case does not matter: b.PNG is saved like a.png. For a
// missing or unsupported extension the call must both report an error and leave no file under the
// name.
TEST(SnapshotSave, FormatFollowsTheExtension) {
  testkit::TempDir dir;
  auto pixels = solid(4, 2, {10, 20, 30, 255});
  const struct {
    const char* name;
    bool saved;
  } cases[] = {{"a.png", true}, {"b.PNG", true}, {"c.bmp", true}, {"d.jpg", true},
               {"e.tga", true}, {"noext", false}, {"f.gif", false}, {"g.txt", false}};
  for (const auto& c : cases) {
    auto result = save_snapshot_picture(dir / c.name, 4, 2, pixels);
    EXPECT_EQ(result.has_value(), c.saved) << c.name;
    EXPECT_EQ(fs::exists(dir / c.name), c.saved) << c.name;
  }
  // Nothing is left half-written beside the pictures.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(base::is_atomic_temporary_name(entry.path().filename().string())) << entry.path();
}

TEST(SnapshotSave, PngReadsBackWithItsSizeAndPixels) {
  testkit::TempDir dir;
  std::vector<std::uint8_t> pixels = solid(3, 2, {200, 100, 50, 255});
  // Pixel (1, 1) is number 1 * 3 + 1 = 4 in row order, so its red byte is at 4 * 4 = 16. In a
  // picture of one colour, rows written upside down would go unnoticed; this byte would then come
  // back at 4.
  pixels[4 * 4 + 0] = 7;  // pixel (1, 1) differs
  ASSERT_TRUE(save_snapshot_picture(dir / "p.png", 3, 2, pixels).has_value());
  int w = 0, h = 0, n = 0;
  // The last argument makes the loader return four channels whatever the file holds, so the result
  // is 3 * 2 * 4 = 24 bytes and can be compared directly. The buffer belongs to the loader's
  // allocator and goes back through stbi_image_free.
  stbi_uc* back = stbi_load((dir / "p.png").c_str(), &w, &h, &n, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 24), pixels);
  stbi_image_free(back);
}

TEST(SnapshotSave, TooFewBytesWritesNothing) {
  testkit::TempDir dir;
  auto pixels = solid(4, 4, {1, 2, 3, 255});
  // A 4 by 4 picture needs 64 bytes and this leaves 63, one short of the limit.
  pixels.pop_back();
  auto result = save_snapshot_picture(dir / "short.png", 4, 4, pixels);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("4x4"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(dir / "short.png"));
}

TEST(SnapshotSave, ReplacesAnEarlierPictureWhole) {
  testkit::TempDir dir;
  ASSERT_TRUE(save_snapshot_picture(dir / "s.png", 2, 2, solid(2, 2, {0, 0, 0, 255})).has_value());
  // The second picture has another shape, so a width of 5 and a first byte of 9 can only come from
  // the new file.
  ASSERT_TRUE(save_snapshot_picture(dir / "s.png", 5, 1, solid(5, 1, {9, 9, 9, 255})).has_value());
  int w = 0, h = 0, n = 0;
  stbi_uc* back = stbi_load((dir / "s.png").c_str(), &w, &h, &n, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(back[0], 9);
  stbi_image_free(back);
}

TEST(SnapshotEnv, OffWhenUnsetOrEmpty) {
  EXPECT_FALSE(snapshot_from_env_value(std::nullopt));
  EXPECT_FALSE(snapshot_from_env_value(""));
  auto record = snapshot_from_env_value("/tmp/x/shot.png");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->output, "/tmp/x/shot.png");
  // The request path is the whole output path with ".request" appended, keeping the picture's own
  // extension.
  EXPECT_EQ(record->request, "/tmp/x/shot.png.request");
  EXPECT_FALSE(record->pending);
}

// The byte count is independent of the size, so a test can also deliver a picture whose data does
// not match its dimensions.
ScreenshotEvent picture(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
  auto image = std::make_shared<ScreenshotImage>();
  image->width = w;
  image->height = h;
  image->rgba.assign(bytes, 128);
  return ScreenshotEvent{image};
}

// The steps share one record and depend on their order, since its pending flag carries over from
// call to call. Each step gets a new Frame, so a request seen on it comes from that step alone.
TEST(SnapshotStep, OneRequestYieldsExactlyOnePicture) {
  testkit::TempDir dir;
  auto record = *snapshot_from_env_value((dir / "shot.png").string());

  // Idle: polls every 500 ms, asks for nothing else.
  Frame idle;
  snapshot_step(record, idle);
  EXPECT_FALSE(idle.screenshot_requested());
  EXPECT_FALSE(idle.repaint_now());
  EXPECT_EQ(idle.repaint_after(), std::chrono::milliseconds(500));

  // The request is taken: one screenshot asked for, the request file gone.
  testkit::write_file(record.request, "");
  Frame asked;
  snapshot_step(record, asked);
  EXPECT_TRUE(asked.screenshot_requested());
  EXPECT_TRUE(asked.repaint_now());
  EXPECT_TRUE(record.pending);
  EXPECT_FALSE(fs::exists(record.request));

  // A new request while the picture is on its way waits for it.
  testkit::write_file(record.request, "");
  Frame waiting;
  snapshot_step(record, waiting);
  EXPECT_FALSE(waiting.screenshot_requested());
  EXPECT_TRUE(fs::exists(record.request));

  // The picture arrives and is saved; the waiting request then starts the
  // next picture.
  Frame arrived;
  // 4 * 3 * 4 = 48 bytes, exactly what the size check asks for.
  arrived.input.events.push_back(picture(4, 3, 48));
  snapshot_step(record, arrived);
  EXPECT_TRUE(fs::exists(record.output));
  EXPECT_TRUE(arrived.screenshot_requested());
  EXPECT_FALSE(fs::exists(record.request));

  // The step before saved one picture and asked for the next, so this one answers the second
  // request. With no request file left, pending clears and the following step asks for nothing.
  Frame second;
  second.input.events.push_back(picture(4, 3, 48));
  snapshot_step(record, second);
  EXPECT_FALSE(record.pending);
  Frame after;
  snapshot_step(record, after);
  EXPECT_FALSE(after.screenshot_requested());
}

TEST(SnapshotStep, MismatchedPictureIsDroppedWithoutAFile) {
  testkit::TempDir dir;
  auto record = *snapshot_from_env_value((dir / "shot.png").string());
  record.pending = true;
  Frame frame;
  // 100 * 100 * 4 would need 40000 bytes and only 16 arrive. Pending must clear all the same, or
  // later requests would wait for a picture that has already been dropped.
  frame.input.events.push_back(picture(100, 100, 16));
  snapshot_step(record, frame);
  EXPECT_FALSE(record.pending);
  EXPECT_FALSE(fs::exists(record.output));
}

TEST(SnapshotStep, OutputWithoutExtensionSavesNothing) {
  testkit::TempDir dir;
  auto record = *snapshot_from_env_value((dir / "shot").string());
  record.pending = true;
  Frame frame;
  // 2 * 2 * 4 = 16 bytes fit, so only the missing extension can stop the save. The empty folder
  // shows that no temporary file stays either.
  frame.input.events.push_back(picture(2, 2, 16));
  snapshot_step(record, frame);
  EXPECT_FALSE(fs::exists(record.output));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tolvane::app
