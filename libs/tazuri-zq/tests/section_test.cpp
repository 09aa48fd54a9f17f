// Reading sections: raw views, exact-size Zstandard decodes and the digest
// check, with the damaged cases each read reports again.
#include <tazuri_zq/image.hpp>

#include <gtest/gtest.h>

#include "image_writer.hpp"

namespace {

using namespace zq_test;

// Builds small program images in memory, reads them back and checks what each section read gives.
// A test sets the knobs of a Section, the writer turns them into file bytes, and read_image and
// then read_section run over those bytes. Raw sections are views into the file's buffer, so the
// file is kept beside the image. Moving the pair keeps that buffer in place, but a copy's image
// would still look into the first one's bytes.
struct Read {
  Bytes file;
  tazuri_zq::ProgramImage image;
};

Read read(const ImageBuilder& b) {
  Read r{b.build(), {}};
  auto image = tazuri_zq::read_image(r.file);
  EXPECT_TRUE(image) << image.error().text();
  if (image) r.image = std::move(*image);
  return r;
}

std::string section_outcome(const ImageBuilder& b, std::size_t index) {
  // The file stays a named local because the image and a raw section can point into it. Only text
  // leaves this function, so no view outlives the buffer.
  Bytes file = b.build();
  auto image = tazuri_zq::read_image(file);
  // The prefix keeps a refusal of the whole image apart from a failed section read, so a row
  // cannot pass on an error from the wrong step.
  if (!image) return "read_image: " + image.error().text();
  auto bytes = tazuri_zq::read_section(*image, index);
  return bytes ? "ok" : bytes.error().text();
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  // The low byte repeats every 8192 positions, which gives Zstandard long matches in 100000 bytes.
  // For i = 40 it is 280 ^ 1 = 281, cut to 25.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return out;
}

TEST(ReadSection, RawIsAViewAndCompressedIsOwnedWithEqualBytes) {
  ImageBuilder b;
  Section packed = lazy(32, "data", pattern(100000));
  packed.storage = 1;
  b.sections = {module("program", pattern(100000)), packed};
  Read r = read(b);
  auto raw = tazuri_zq::read_section(r.image, 0);
  auto decoded = tazuri_zq::read_section(r.image, 1);
  ASSERT_TRUE(raw && decoded);
  EXPECT_FALSE(raw->is_owned());
  // Equal addresses prove that nothing was copied; equal bytes alone would not.
  EXPECT_EQ(raw->bytes().data(), r.file.data() + r.image.section_offsets[0]);
  EXPECT_TRUE(decoded->is_owned());
  EXPECT_TRUE(std::equal(raw->bytes().begin(), raw->bytes().end(), decoded->bytes().begin(), decoded->bytes().end()));
  // The digest covers the content before compression, so both ways of storing it give the same
  // one.
  EXPECT_EQ(r.image.sections[0].digest, r.image.sections[1].digest);
  EXPECT_LT(r.image.sections[1].stored_size, r.image.sections[1].size);
}

TEST(ReadSection, DamageTable) {
  struct Row {
    const char* what;
    std::function<void(Section&)> change;
    std::string expected;
  };
  const std::string corrupt = "zq_corrupt: the program image is damaged: its asset section 'data' ";
  // The stored size follows the bytes really written, so each image still passes read_image and
  // only the section read can object. The two size rows claim 4999 and 5001 for content of 5000
  // bytes.
  const std::vector<Row> rows = {
      {"raw bytes that do not match the digest", [](Section& s) { s.digest = sha256(text("other")); },
       corrupt + "does not match its checksum"},
      {"compressed bytes that do not match the digest", [](Section& s) { s.storage = 1; s.digest = sha256(text("other")); },
       corrupt + "does not match its checksum"},
      {"decodes to one byte more than its size", [](Section& s) { s.storage = 1; s.size = s.content.size() - 1; },
       corrupt + "does not decompress"},
      {"decodes to one byte less than its size", [](Section& s) { s.storage = 1; s.size = s.content.size() + 1; },
       corrupt + "does not decompress"},
      {"garbage after the frame", [](Section& s) { s.storage = 1; s.stored = zstd(s.content) + Bytes{0}; },
       corrupt + "does not decompress"},
      {"not Zstandard at all", [](Section& s) { s.storage = 1; s.stored = text("plain"); }, corrupt + "does not decompress"},
      // Zstandard data holds at least one frame; the decoder itself would
      // accept no bytes as an empty result.
      {"empty compressed section", [](Section& s) { s.storage = 1; s.content = {}; s.stored = Bytes{}; },
       corrupt + "does not decompress"},
      {"compressed section of size 0", [](Section& s) { s.storage = 1; s.content = {}; }, "ok"},
      {"compressed section of size 0 with another digest",
       [](Section& s) { s.storage = 1; s.digest = sha256(s.content); s.content = {}; }, corrupt + "does not match its checksum"},
  };
  for (const Row& row : rows) {
    ImageBuilder b;
    Section data = lazy(32, "data", pattern(5000));
    row.change(data);
    b.sections = {module("program"), data};
    EXPECT_EQ(section_outcome(b, 1), row.expected) << row.what;
  }
}

TEST(ReadSection, ADamagedSectionPassesReadImageAndFailsEveryRead) {
  ImageBuilder b;
  b.sections[0].digest = sha256(text("not these bytes"));
  Read r = read(b);
  // The second pass shows that a failed check is not remembered as done.
  for (int i = 0; i < 2; ++i) {
    auto bytes = tazuri_zq::read_section(r.image, 0);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().text(),
              "zq_corrupt: the program image is damaged: its module section 'program' does not match its checksum");
  }
}

}  // namespace
