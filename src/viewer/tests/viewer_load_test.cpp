// Reading files for viewer tabs: which variant each name gives, pictures
// in every format the viewer decodes, and the failures that must not be
// taken for content.
#include "viewer/viewer_load.hpp"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <testkit/testkit.hpp>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdlib>
#include <filesystem>

namespace tolvane::viewer {
namespace {

namespace fs = std::filesystem;

// A 3×2 picture with distinct pixels, so a decoder that mixes channels or
// rows shows it.
std::vector<std::uint8_t> sample_pixels() {
  std::vector<std::uint8_t> rgba;
  // Red runs 0, 40, 80 up to 200, so each pixel is unique; green and blue differ, so swapped
  // channels show, and alpha is fully opaque.
  for (int i = 0; i < 6; ++i) rgba.insert(rgba.end(), {static_cast<std::uint8_t>(40 * i), 10, 200, 255});
  return rgba;
}

// Encodes in memory: stb hands its output to the callback, which appends it to the string passed
// as context. The last argument is the row stride, 3 pixels of 4 bytes.
std::string png_bytes() {
  auto pixels = sample_pixels();
  std::string bytes;
  stbi_write_png_to_func(
      [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
      &bytes, 3, 2, 4, pixels.data(), 3 * 4);
  return bytes;
}

std::string webp_bytes() {
  auto pixels = sample_pixels();
  std::uint8_t* out = nullptr;
  // Lossless encoding lets the decoded pixels be compared exactly.
  std::size_t n = WebPEncodeLosslessRGBA(pixels.data(), 3, 2, 3 * 4, &out);
  std::string bytes(reinterpret_cast<char*>(out), n);
  // The encoder allocated the buffer, so it is released with the library's own function, after the
  // bytes have been copied.
  WebPFree(out);
  return bytes;
}

// Returns void because ASSERT_NE leaves the function with a plain return. A failure there ends
// this helper, not the test that called it.
void write_tiff(const fs::path& path) {
  auto pixels = sample_pixels();
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // RGB accounts for three samples; the fourth must be declared as alpha.
  std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  // Each row is 12 bytes, 3 pixels of 4 samples, so row 1 starts at byte 12.
  for (std::uint32_t row = 0; row < 2; ++row) TIFFWriteScanline(tiff, pixels.data() + row * 12, row, 0);
  TIFFClose(tiff);
}

// Dots in directory names and a leading dot do not start an extension. "trailing." gives an empty
// string, which is distinct from having no extension at all.
TEST(ViewerExtension, FollowsTheLastComponent) {
  const struct {
    std::string_view path;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/README.MD", "md"},      {"notes.txt", "txt"},   {"Makefile", std::nullopt}, {"/x/.png", std::nullopt},
      {"..", std::nullopt},        {"/a.b/c", std::nullopt}, {"a.tar.GZ", "gz"},       {"trailing.", ""},
      {"/dir.d/file.Png", "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.want) << c.path;
}

TEST(ViewerLoad, PicksTheVariantByName) {
  testkit::TempDir dir;
  const struct {
    std::string name;
    std::string bytes;
    // These numbers are compared with the variant's index, so reordering the alternatives of the
    // content type means changing them too.
    int variant;  // 0 image, 1 markdown, 2 text
  } cases[] = {
      {"README.MD", "# hi\n", 1}, {"a.mdx", "x", 1},          {"b.markdown", "x", 1}, {"c.mkd", "x", 1},
      {"notes.txt", "plain", 2},  {"Makefile", "all:\n", 2}, {".png", "not a picture", 2},
      {"pic.PNG", png_bytes(), 0},
  };
  for (const auto& c : cases) {
    fs::path path = dir.path() / c.name;
    testkit::write_file(path, c.bytes);
    auto loaded = load_viewer_file(path.string());
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->path, path.string());
    EXPECT_EQ(static_cast<int>(loaded->content.index()), c.variant) << c.name;
  }
}

// All four files hold the same six pixels, so one comparison serves each decoder. The PNG named
// d.jpg passes only if the signature or the decoder's own probing picks the format.
TEST(ViewerLoad, DecodesEveryPictureFormat) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "a.png", png_bytes());
  testkit::write_file(dir.path() / "b.webp", webp_bytes());
  write_tiff(dir.path() / "c.tiff");
  // The decoder follows the bytes, not the name.
  testkit::write_file(dir.path() / "d.jpg", png_bytes());
  for (std::string name : {"a.png", "b.webp", "c.tiff", "d.jpg"}) {
    auto loaded = load_viewer_file((dir.path() / name).string());
    ASSERT_TRUE(loaded) << name;
    const auto& image = std::get<ViewerImage>(loaded->content);
    // Checked before the pixels so that a failed decode reports its reason.
    ASSERT_FALSE(image.error) << name << ": " << *image.error;
    ASSERT_TRUE(image.pixels) << name;
    EXPECT_EQ(image.width, 3u) << name;
    EXPECT_EQ(image.height, 2u) << name;
    EXPECT_EQ(*image.pixels, sample_pixels()) << name;
  }
}

// A file that can be read but not decoded is a successful load whose image carries an error and no
// pixels.
TEST(ViewerLoad, APictureThatDoesNotDecodeStillOpens) {
  testkit::TempDir dir;
  std::string png = png_bytes();
  fs::path truncated = dir.path() / "cut.png";
  testkit::write_file(truncated, png.substr(0, png.size() / 2));
  fs::path tiff = dir.path() / "bad.tif";
  // The explicit length of 11 keeps the text after the embedded zero byte. The first four bytes
  // match the TIFF signature, so the failure comes from that decoder.
  testkit::write_file(tiff, std::string("II*\0garbage", 11));
  for (const fs::path& path : {truncated, tiff}) {
    auto loaded = load_viewer_file(path.string());
    ASSERT_TRUE(loaded) << path;
    const auto& image = std::get<ViewerImage>(loaded->content);
    ASSERT_TRUE(image.error) << path;
    EXPECT_TRUE(image.error->starts_with("decode " + path.string() + ": ")) << *image.error;
    // Something must follow the prefix, so an empty reason fails the test.
    EXPECT_GT(image.error->size(), ("decode " + path.string() + ": ").size());
    EXPECT_FALSE(image.pixels);
  }
}

// Unlike a decode failure, these give no loaded file at all. The missing PNG shows that a picture
// name does not turn a read failure into an image error.
TEST(ViewerLoad, FailsOnMissingFilesAndTextThatIsNotUtf8) {
  testkit::TempDir dir;
  fs::path latin1 = dir.path() / "latin1.txt";
  // The byte E9 opens a three-byte sequence in UTF-8, and a line feed cannot continue it.
  testkit::write_file(latin1, "caf\xe9\n");
  fs::path missing = dir.path() / "missing.md";
  fs::path missing_png = dir.path() / "missing.png";
  for (const fs::path& path : {latin1, missing, missing_png, dir.path()}) {
    auto loaded = load_viewer_file(path.string());
    ASSERT_FALSE(loaded) << path;
    EXPECT_TRUE(loaded.error().starts_with("read " + path.string() + ": ")) << loaded.error();
  }
  EXPECT_NE(load_viewer_file(missing.string()).error().find("No such file"), std::string::npos);
}

// A trailing slash is ignored, so "/tmp/pics/" is titled "pics". A name that is not valid UTF-8
// gives way to the kind of content, as does an absent path.
TEST(ViewerTitle, NameElseTheKindOfContent) {
  EXPECT_EQ(viewer_title(std::string("/tmp/notes.MD"), ViewerMarkdown{}), "notes.MD");
  EXPECT_EQ(viewer_title(std::string("/tmp/pics/"), ViewerImage{}), "pics");
  EXPECT_EQ(viewer_title(std::string("/tmp/bad\xff.png"), ViewerImage{}), "image");
  EXPECT_EQ(viewer_title(std::nullopt, ViewerMarkdown{}), "markdown");
  EXPECT_EQ(viewer_title(std::nullopt, ViewerText{}), "text");
}

}  // namespace
}  // namespace tolvane::viewer
