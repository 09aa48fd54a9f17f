// Source maps: decoding with every refusal in its words, and look-ups that
// land on the lines the map says.
#include <tazuri_zq/srcmap.hpp>

#include <gtest/gtest.h>

#include "image_writer.hpp"

namespace {

using namespace zq_test;

// Feeds hand-made source maps to the parser and compares the refusal texts word for word, then
// checks positions looked up in maps that parse. Most maps come from source_map(), which writes
// steps rather than final values, so the expected numbers are running sums. The last test takes
// the longer path through an image section, where a missing map and a damaged one must stay apart.
// This prefix begins the refusals for damage; an unsupported version has a message of its own.
const std::string damaged = "zq_bad_srcmap: the program's source map is damaged: ";

std::string outcome(const Bytes& bytes) {
  auto map = tazuri_zq::parse_source_map(bytes);
  return map ? "ok" : map.error().text();
}

TEST(SourceMap, RefusalTable) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::string expected;
  };
  // Raw bytes are used where source_map() cannot write the fault, such as a number in a longer
  // form than needed: 80 00 is zero in two bytes, and ff 7f is -1, which fits in 7f. Five bytes 80
  // 80 80 80 10 make 4294967296, one past 32 bits. The last row claims 4294967295 functions with
  // nothing behind them, so the parser must run out of data and not first make room for them all.
  const std::vector<Row> rows = {
      {"nothing", {}, damaged + "it ends early"},
      {"version alone", {1}, damaged + "it ends early"},
      {"no files, no functions", {1, 0, 0}, "ok"},
      {"version 2", {2}, "zq_unknown_field: the program image was made for a newer system: its source map is version 2, and this computer reads version 1"},
      {"65536 files is allowed (and then the names run out)", Bytes{1} + leb(65536), damaged + "it ends early"},
      {"65537 files", Bytes{1} + leb(65537), damaged + "it names 65537 files; a map may name at most 65536"},
      {"empty file name", Bytes{1, 1, 0}, damaged + "a file name is 0 bytes; a name is 1 to 1024"},
      {"file name of 1025 bytes", Bytes{1, 1} + leb(1025), damaged + "a file name is 1025 bytes; a name is 1 to 1024"},
      {"file name cut short", Bytes{1, 1, 3, 'a'}, damaged + "it ends early"},
      {"file name not UTF-8", Bytes{1, 1, 1, 0xff}, damaged + "a file name is not UTF-8"},
      {"file name with a tab", Bytes{1, 1, 2, 'a', '\t'}, damaged + "a file name has a control character in it"},
      {"file count 80 00", Bytes{1, 0x80, 0x00}, damaged + "a file count is not in its shortest form"},
      {"file count too large", Bytes{1, 0x80, 0x80, 0x80, 0x80, 0x10}, damaged + "a file count is too large"},
      {"function with no entries", source_map({"a"}, {{0, {}}}), damaged + "function 0 has no entries"},
      {"index past 4294967295", source_map({"a"}, {{0xffffffff, {{1, 0, 1, 0}}}, {0, {{1, 0, 1, 0}}}}),
       damaged + "a function index is out of range"},
      {"second function's first entry sharing an offset", source_map({"a"}, {{0, {{1, 0, 1, 0}}}, {0, {{0, 0, 1, 0}}}}),
       damaged + "two entries share a code offset in function 1"},
      {"line step -1 on the first entry", source_map({"a"}, {{0, {{1, 0, -1, 0}}}}), damaged + "a line is out of range"},
      {"column past 32 bits", source_map({"a"}, {{0, {{1, 0, 1, 0x100000000}}}}), damaged + "a column is out of range"},
      {"code offset past 32 bits", source_map({"a"}, {{0, {{0xffffffff, 0, 1, 0}, {1, 0, 0, 0}}}}),
       damaged + "a code offset is out of range"},
      {"file index past the files", source_map({"a"}, {{0, {{1, 1, 1, 0}}}}), damaged + "an entry names file 1, and the map names 1"},
      {"code offset step 80 00", Bytes{1, 0, 1, 0, 1, 0x80, 0x00}, damaged + "a code offset is not in its shortest form"},
      {"line step not shortest", Bytes{1, 1, 1, 'a', 1, 0, 1, 1, 0, 0xff, 0x7f, 0}, damaged + "a line is not in its shortest form"},
      {"line step of 11 bytes", Bytes{1, 1, 1, 'a', 1, 0, 1, 1, 0} + Bytes(10, 0x80) + Bytes{0}, damaged + "a line is too large"},
      {"bytes after the last function", source_map({"a"}, {}) + Bytes{0}, damaged + "it has bytes after its last function"},
      {"a count that only a huge list could hold", Bytes{1, 0} + leb(0xffffffff), damaged + "it ends early"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(r.bytes), r.expected) << r.what;
}

TEST(SourceMap, IndexesAndRunningValuesCarryOver) {
  // Index steps 0 and 0 give functions 0 and 1; offsets, lines and columns
  // run on across functions.
  auto map = tazuri_zq::parse_source_map(
      source_map({"main.c", "util.c"}, {{0, {{4, 0, 10, 2}, {6, 1, 5, -1}}}, {0, {{3, 0, -14, 0}, {2, 0, 0, 3}}}, {5, {{1, 1, 0, 0}}}}));
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ(map->functions.size(), 3u);
  // An index is the one before plus one plus the step: 0, then 0 + 1 + 0 = 1, then 1 + 1 + 5 = 7.
  EXPECT_EQ(map->functions[1].index, 1u);
  EXPECT_EQ(map->functions[2].index, 7u);
  const auto& e = map->functions[1].entries;
  // The offset steps 4, 6, 3, 2, 1 add up to 4, 10, 13, 15, 16 across the three functions.
  EXPECT_EQ(e[0].code_offset, 13u);
  // The lines run 10, 15, then 15 - 14 = 1.
  EXPECT_EQ(e[0].line, 1u);
  // The columns run 2, 1, 1, then 1 + 3 = 4. File numbers do not run on; each entry names its file
  // directly.
  EXPECT_EQ(e[1].column, 4u);

  struct Lookup {
    std::uint32_t function, offset;
    std::optional<std::tuple<std::string, std::uint32_t, std::uint32_t>> at;
  };
  // A look-up takes the function's last entry at or below the offset, so offset 9 still belongs to
  // the entry at 4. It does not cross into another function: function 0 keeps its own last entry
  // even for offsets past 13, where function 1 begins. Function 2 falls in the gap between indexes
  // 1 and 7.
  const std::vector<Lookup> lookups = {
      {0, 3, std::nullopt},                       // below the first entry
      {0, 4, std::tuple{"main.c", 10u, 2u}},
      {0, 9, std::tuple{"main.c", 10u, 2u}},
      {0, 10, std::tuple{"util.c", 15u, 1u}},
      {0, 0xffffffff, std::tuple{"util.c", 15u, 1u}},  // far past the last entry
      {1, 13, std::tuple{"main.c", 1u, 1u}},
      {1, 16, std::tuple{"main.c", 1u, 4u}},
      {7, 20, std::tuple{"util.c", 1u, 4u}},
      {2, 100, std::nullopt},                     // no such function
  };
  for (const Lookup& l : lookups) {
    auto at = tazuri_zq::source_position(*map, l.function, l.offset);
    // This has to stop the test on a mismatch, because the comparison below dereferences the
    // expected value.
    ASSERT_EQ(at.has_value(), l.at.has_value()) << l.function << ":" << l.offset;
    if (at) {
      EXPECT_EQ(std::tuple(std::string(at->file), at->line, at->column), *l.at) << l.function << ":" << l.offset;
    }
  }
}

TEST(SourceMap, LineZeroHasNoPosition) {
  // A first line step of 0 leaves the line at 0, which the parser accepts, unlike the step of -1
  // in the refusal table. The entry covers offset 1, yet the look-up gives no position.
  auto map = tazuri_zq::parse_source_map(source_map({"a"}, {{0, {{1, 0, 0, 5}}}}));
  ASSERT_TRUE(map);
  EXPECT_FALSE(tazuri_zq::source_position(*map, 0, 1));
}

TEST(SourceMap, ReadFromAnImageOrAbsent) {
  ImageBuilder none;
  const Bytes plain_file = none.build();
  auto plain = tazuri_zq::read_image(plain_file);
  ASSERT_TRUE(plain);
  auto absent = tazuri_zq::read_source_map(*plain);
  // The result has two layers: the outer one fails for a damaged map, and the inner one is empty
  // when the image has no map.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ImageBuilder with;
  Section map = lazy(16, "srcmap", source_map({"lib.rs"}, {{3, {{8, 0, 42, 7}}}}));
  // Storing the map compressed makes this read go through the decoder before the parser.
  map.storage = 1;
  with.sections.push_back(map);
  const Bytes file = with.build();
  auto image = tazuri_zq::read_image(file);
  ASSERT_TRUE(image) << image.error().text();
  auto read = tazuri_zq::read_source_map(*image);
  // Both layers must hold before the double dereference below.
  ASSERT_TRUE(read && read->has_value());
  auto at = tazuri_zq::source_position(**read, 3, 9);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->file, "lib.rs");
  EXPECT_EQ(at->line, 42u);

  ImageBuilder broken;
  // Version 1 and a count of one file, with no name after it. The digest is worked out from these
  // same bytes, so the checksum matches and the refusal comes from the map parser.
  broken.sections.push_back(lazy(16, "srcmap", Bytes{1, 1}));
  const Bytes broken_file = broken.build();
  auto broken_image = tazuri_zq::read_image(broken_file);
  ASSERT_TRUE(broken_image);
  EXPECT_EQ(tazuri_zq::read_source_map(*broken_image).error().text(), damaged + "it ends early");
}

}  // namespace
