// The image container: every structural rule of read_image, each as a row
// of bytes made by the test writer and the exact "code: message" it gives.
#include <tazuri_zq/image.hpp>

#include <functional>

#include <gtest/gtest.h>

#include "image_writer.hpp"

namespace {

using namespace zq_test;

// Runs read_image over files built in memory and checks what it makes of them. The first test
// walks the table from cases(), where a whole result is boiled down to one string, either "ok" or
// the error's text, so that a row needs a single comparison. The other tests look into images that
// do read: which fields they fill, that the bytes are borrowed, and what header_digest covers and
// ignores. ImageBuilder supplies a valid image by default, so a test changes just the part it is
// about.
std::string outcome(const Bytes& bytes) {
  auto image = tazuri_zq::read_image(bytes);
  return image ? "ok" : image.error().text();
}

std::string long_text(std::size_t n, char c = 'a') { return std::string(n, c); }

// One row of the table. `bytes` is a function, so a file is built only when its row runs, and
// `what` labels the row in a failure.
struct Case {
  const char* what;
  std::function<Bytes()> bytes;
  // Either "ok" or the complete error text with its code in front; a change of wording in the
  // library shows up here.
  std::string expected;
};

// Shared openings of the expected texts: this one for faults in the header's records, the next for
// faults in the section table or the section data.
const std::string damaged = "zq_bad_header: the program image is damaged: ";
const std::string bad_section = "zq_bad_section: the program image is damaged: ";

// A header of exactly `length` bytes that holds a valid image's records and
// an unknown record of tag 20 filling the rest.
Bytes header_of_length(std::size_t length) {
  // Used to hit the header limit exactly. `length` must leave room for a filler whose length
  // number takes three bytes, that is 16384 bytes or more, since the sum below counts on that.
  ImageBuilder b;
  // The size of the header before the filler record is added; the filler then has to make up the
  // difference, less its own 4 bytes of tag and length.
  const std::size_t base = b.header().size();
  // tag byte + 3-byte length number + content
  b.set(20, Bytes(length - base - 4, 'x'));
  Bytes h = b.header();
  // Catches a wrong sum here, for example after the builder's default records change, before it
  // can pass for a fault in read_image.
  EXPECT_EQ(h.size(), length);
  // wrap() puts only the start of the file around the header, so the default image's one section
  // has to be appended by hand for the file to be complete.
  return wrap(h) + b.sections[0].content;
}

// Limits are tested from both sides where that matters: a header of 65536 bytes reads and 65537 is
// refused, and an interface version of 128 bytes passes and 129 does not. Records one byte over
// their limit are filled with 0xff, which is not UTF-8 either, so the expected text also proves
// that the length is tested before the encoding. A row that breaks two rules pins down which one
// is reported: with both the world and the memory plan dropped, the answer is the missing world.
std::vector<Case> cases() {
  // Some rows rest on arithmetic. In 80 80 80 80 10 the fifth byte is shifted by 28, and 0x10 <<
  // 28 is 2^32, one too many for 32 bits; 0x0f << 28 is 4026531840, which fits and so fails only
  // as a header size. Nine ff bytes and 02 would set bit 64 of a section size. The needs text `r
  // /` has 3 bytes, and 8189 more make 8192. Memory counts pages of 65536 bytes, so 65536 pages
  // are 4 GiB and a stack of 131072 bytes fills two pages exactly.
  return {
      {"seven bytes", [] { Bytes m = magic(); m.resize(7); return m; },
       "zq_not_an_image: this file is not a tazuri program image"},
      {"magic with one byte changed", [] { Bytes m = magic(); m[3] = 0x32; return m + Bytes{0}; },
       "zq_not_an_image: this file is not a tazuri program image"},
      {"the magic alone", [] { return magic(); }, damaged + "the header ends early"},
      {"header length 65536", [] { return header_of_length(65536); }, "ok"},
      {"header length 65537", [] { return magic() + leb(65537); },
       "zq_too_large: the program image's header is 65537 bytes; at most 65536 are allowed"},
      {"header length 0", [] { return wrap({}); }, damaged + "it has no world"},
      {"header length 80 00", [] { return magic() + Bytes{0x80, 0x00}; },
       damaged + "a number in the header is not in its shortest form"},
      {"header length 80 80 80 80 10", [] { return magic() + Bytes{0x80, 0x80, 0x80, 0x80, 0x10}; },
       damaged + "a number in the header is too large"},
      {"header length 80 80 80 80 0F reads as 4026531840", [] { return magic() + Bytes{0x80, 0x80, 0x80, 0x80, 0x0f}; },
       "zq_too_large: the program image's header is 4026531840 bytes; at most 65536 are allowed"},
      {"header longer than the file", [] { return magic() + leb(10) + Bytes{1, 0}; }, damaged + "the header ends early"},
      {"record running past the header", [] { return wrap(Bytes{1, 5, 'a'}); }, damaged + "the header ends early"},
      {"tags 1, 1", [] { return wrap(record(1, text("a")) + record(1, text("b"))); },
       damaged + "its record 0x01 is out of order or repeated"},
      {"tags 2, 1", [] { return wrap(record(2, text("a")) + record(1, text("b"))); },
       damaged + "its record 0x01 is out of order or repeated"},
      {"required tag 0x86", [] { ImageBuilder b; b.set(0x86, text("x")); return b.build(); },
       "zq_unknown_field: the program image was made for a newer system: it has a required field this computer does not understand (0x86)"},
      {"unknown tags 11 and 100 are kept", [] { ImageBuilder b; b.set(11, text("x")).set(100, {}); return b.build(); }, "ok"},
      {"needs record of 8192 bytes reaches its check",
       [] { ImageBuilder b; b.set_text(5, "r /" + long_text(8189)); return b.build(); }, "ok"},
      {"needs record of 8193 bytes that is not UTF-8", [] { ImageBuilder b; b.set(5, Bytes(8193, 0xff)); return b.build(); },
       damaged + "its needs record is longer than 8192 bytes"},
      {"actor record of 16385 bytes", [] { ImageBuilder b; b.set(12, Bytes(16385, 0xff)); return b.build(); },
       damaged + "its actor record is longer than 16384 bytes"},
      {"secrets record of 4162 bytes", [] { ImageBuilder b; b.set(13, Bytes(4162, 0xff)); return b.build(); },
       damaged + "its secrets record is longer than 4161 bytes"},
      {"owner record of 32769 bytes", [] { ImageBuilder b; b.set(14, Bytes(32769, 0xff)); return b.build(); },
       damaged + "its owner record is longer than 32768 bytes"},
      {"sites record of 16897 bytes", [] { ImageBuilder b; b.set(15, Bytes(16897, 0xff)); return b.build(); },
       damaged + "its sites record is longer than 16896 bytes"},
      {"name that is not UTF-8", [] { ImageBuilder b; b.set(1, Bytes{0xc0, 0x80}); return b.build(); },
       damaged + "its name is not UTF-8"},
      {"command line that is not UTF-8", [] { ImageBuilder b; b.set(7, Bytes{0xff}); return b.build(); },
       damaged + "its command-line record is not UTF-8"},
      {"minimum executor 0.6", [] { ImageBuilder b; b.set_text(9, "0.6"); return b.build(); },
       damaged + "its minimum executor record is not a version like 0.6.0"},
      {"world with capitals", [] { ImageBuilder b; b.set_text(129, "Cli"); return b.build(); },
       damaged + "its world name 'Cli' is not a world name"},
      {"interface version of 128 bytes", [] { ImageBuilder b; b.set_text(130, long_text(128, '~')); return b.build(); }, "ok"},
      {"interface version of 129 bytes", [] { ImageBuilder b; b.set_text(130, long_text(129)); return b.build(); },
       damaged + "its interface version is not a plain token"},
      {"interface version with a blank", [] { ImageBuilder b; b.set_text(130, "1 2"); return b.build(); },
       damaged + "its interface version is not a plain token"},
      {"producer record", [] { ImageBuilder b; b.set(3, name("zqc") + name("1.0") + name("") + Bytes(32, 7)); return b.build(); }, "ok"},
      {"producer record with extra bytes",
       [] { ImageBuilder b; b.set(3, name("a") + name("b") + name("c") + Bytes(33, 7)); return b.build(); },
       damaged + "its producer record has extra bytes"},
      {"producer record cut short", [] { ImageBuilder b; b.set(3, name("a") + name("b") + name("c") + Bytes(31, 7)); return b.build(); },
       damaged + "the producer record ends early"},
      {"producer name of 256 bytes", [] { ImageBuilder b; b.set(3, name(long_text(256))); return b.build(); },
       damaged + "a name in the producer record is longer than 255 bytes"},
      {"producer name not UTF-8", [] { ImageBuilder b; b.set(3, leb(1) + Bytes{0x80}); return b.build(); },
       damaged + "a name in the producer record is not UTF-8"},
      {"requirements a, a", [] { ImageBuilder b; b.requirements({"a", "a"}); return b.build(); },
       damaged + "its requirements are out of order or repeated"},
      {"requirements a, ab", [] { ImageBuilder b; b.requirements({"a", "ab"}); return b.build(); }, "ok"},
      {"requirements count 257", [] { ImageBuilder b; b.set(131, leb(257)); return b.build(); },
       damaged + "its requirements record is empty or too long"},
      {"requirements count 0", [] { ImageBuilder b; b.set(131, leb(0)); return b.build(); },
       damaged + "its requirements record is empty or too long"},
      {"requirement with a blank", [] { ImageBuilder b; b.requirements({"a b"}); return b.build(); },
       damaged + "one of its requirements is not a plain token"},
      {"requirement of 65 bytes", [] { ImageBuilder b; b.requirements({long_text(65)}); return b.build(); },
       damaged + "a name in the requirements record is longer than 64 bytes"},
      {"requirements with extra bytes", [] { ImageBuilder b; b.set(131, leb(1) + name("a") + Bytes{0}); return b.build(); },
       damaged + "its requirements record has extra bytes"},
      {"memory initial 2 above maximum 1", [] { ImageBuilder b; b.set(132, leb(2) + leb(1) + leb(0)); return b.build(); },
       damaged + "its memory plan starts above its maximum or exceeds 4 GiB"},
      {"memory maximum 65536", [] { ImageBuilder b; b.set(132, leb(1) + leb(65536) + leb(0)); return b.build(); }, "ok"},
      {"memory maximum 65537", [] { ImageBuilder b; b.set(132, leb(1) + leb(65537) + leb(0)); return b.build(); },
       damaged + "its memory plan starts above its maximum or exceeds 4 GiB"},
      {"stack of exactly maximum pages", [] { ImageBuilder b; b.set(132, leb(1) + leb(2) + leb(131072)); return b.build(); }, "ok"},
      {"stack one byte above memory", [] { ImageBuilder b; b.set(132, leb(1) + leb(2) + leb(131073)); return b.build(); },
       damaged + "its stack is larger than its memory"},
      {"memory record with extra bytes", [] { ImageBuilder b; b.set(132, leb(1) + leb(1) + leb(0) + Bytes{0}); return b.build(); },
       damaged + "its memory record has extra bytes"},
      {"memory number not shortest", [] { ImageBuilder b; b.set(132, Bytes{0x81, 0x00} + leb(1) + leb(0)); return b.build(); },
       damaged + "a number in the memory record is not in its shortest form"},
      {"no interface version", [] { ImageBuilder b; b.drop(130); return b.build(); }, damaged + "it has no interface version"},
      {"no memory plan", [] { ImageBuilder b; b.drop(132); return b.build(); }, damaged + "it has no memory plan"},
      {"no section table", [] { ImageBuilder b; b.no_table = true; b.sections.clear(); return b.build(); },
       damaged + "it has no section table"},
      {"no world comes first", [] { ImageBuilder b; b.drop(129).drop(132); return b.build(); }, damaged + "it has no world"},
      {"section table of 0 entries", [] { ImageBuilder b; b.set(133, leb(0)); b.sections.clear(); return b.build(); },
       bad_section + "it lists no sections"},
      {"section table of 257 entries", [] { ImageBuilder b; b.set(133, leb(257)); return b.build(); },
       "zq_too_large: the program image lists 257 sections; an image may have at most 256"},
      {"section table with bytes after its last entry", [] { ImageBuilder b; b.set(133, b.section_table() + Bytes{0}); return b.build(); },
       damaged + "the section table has bytes after its last entry"},
      {"section stored in way 2",
       [] { ImageBuilder b; b.sections[0].storage = 2; b.sections[0].stored = b.sections[0].content; return b.build(); },
       "zq_unknown_field: the program image was made for a newer system: its section 'program' is stored in a way this computer does not understand (2)"},
      {"section flags 2", [] { ImageBuilder b; b.sections[0].flags = 2; return b.build(); },
       "zq_unknown_field: the program image was made for a newer system: its section 'program' has flags this computer does not understand"},
      {"module program alone", [] { return ImageBuilder().build(); }, "ok"},
      {"module runtime alone", [] { ImageBuilder b; b.sections = {module("runtime")}; return b.build(); },
       bad_section + "it has a runtime but no program"},
      {"component beside a program module",
       [] { ImageBuilder b; Section c = module("main"); c.kind = 2; b.sections = {module("program"), c}; return b.build(); },
       bad_section + "it carries both modules and a component"},
      {"only a notice", [] { ImageBuilder b; b.sections = {lazy(17, "notice")}; return b.build(); }, bad_section + "it carries no code"},
      {"kinds 16 then 1", [] { ImageBuilder b; b.sections = {lazy(16, "srcmap"), module("program")}; return b.build(); },
       bad_section + "its sections are out of order or listed twice (at 'program')"},
      {"two assets a/b", [] { ImageBuilder b; b.sections = {module("program"), lazy(32, "a/b"), lazy(32, "a/b")}; return b.build(); },
       bad_section + "its sections are out of order or listed twice (at 'a/b')"},
      {"asset a//b", [] { ImageBuilder b; b.sections = {module("program"), lazy(32, "a//b")}; return b.build(); },
       bad_section + "the asset 'a//b' has an invalid name or is not lazy"},
      {"asset ./a", [] { ImageBuilder b; b.sections = {module("program"), lazy(32, "./a")}; return b.build(); },
       bad_section + "the asset './a' has an invalid name or is not lazy"},
      {"asset /a", [] { ImageBuilder b; b.sections = {module("program"), lazy(32, "/a")}; return b.build(); },
       bad_section + "the asset '/a' has an invalid name or is not lazy"},
      {"asset not lazy",
       [] { ImageBuilder b; Section a = lazy(32, "a/b"); a.flags = 0; b.sections = {module("program"), a}; return b.build(); },
       bad_section + "the asset 'a/b' has an invalid name or is not lazy"},
      {"empty section name", [] { ImageBuilder b; b.sections = {module("program"), lazy(32, "")}; return b.build(); },
       bad_section + "a section has an empty or invalid name"},
      {"module named main", [] { ImageBuilder b; b.sections = {module("main")}; return b.build(); },
       bad_section + "a module section is named 'main'"},
      {"lazy module", [] { ImageBuilder b; b.sections[0].flags = 1; return b.build(); },
       bad_section + "a module section is marked as not needed to run"},
      {"component named prog", [] { ImageBuilder b; Section c = module("prog"); c.kind = 2; b.sections = {c}; return b.build(); },
       bad_section + "a component section is named 'prog'"},
      {"lazy component", [] { ImageBuilder b; Section c = lazy(2, "main"); b.sections = {c}; return b.build(); },
       bad_section + "the component section is marked as not needed to run"},
      {"source map named map", [] { ImageBuilder b; b.sections = {module("program"), lazy(16, "map")}; return b.build(); },
       bad_section + "the source map section is not named 'srcmap' or not marked lazy"},
      {"notice not lazy",
       [] { ImageBuilder b; Section n = lazy(17, "notice"); n.flags = 0; b.sections = {module("program"), n}; return b.build(); },
       bad_section + "the notice section is not named 'notice' or not marked lazy"},
      {"lazy section of kind 64", [] { ImageBuilder b; b.sections = {module("program"), lazy(64, "x")}; return b.build(); }, "ok"},
      {"needed section of kind 64",
       [] { ImageBuilder b; Section u = lazy(64, "x"); u.flags = 0; b.sections = {module("program"), u}; return b.build(); },
       "zq_unknown_field: the program image was made for a newer system: it needs a kind of section this computer does not know (0x40)"},
      {"raw section with two lengths that both fit",
       [] { ImageBuilder b; b.sections[0].size = 3; b.trailing = {}; return b.build(); },
       bad_section + "the raw section 'program' has two different lengths"},
      {"section above 64 MiB", [] { ImageBuilder b; b.sections[0].storage = 1; b.sections[0].size = 67108865; return b.build(); },
       "zq_too_large: the program image's section 'program' is 67108865 bytes; a program may be at most 67108864 bytes"},
      {"whole program above 64 MiB",
       [] {
         // Two sections of 40000000 bytes are each below the limit of 67108864, but together they
         // reach 80000000. The row therefore fails on the sum alone and not on a single section.
         ImageBuilder b;
         Section r = module("runtime");
         // Way 1 is compressed storage, where the declared size may differ from the stored one. In
         // a raw section the invented size would be refused earlier, for having two different
         // lengths.
         r.storage = 1;
         // Only the number in the section table is this large; the content stays small. The
         // expected text shows that the refusal works from declared sizes, before anything is
         // decompressed.
         r.size = 40000000;
         b.sections[0].storage = 1;
         b.sections[0].size = 40000000;
         // Goes after the program, since sections of one kind must ascend by name and `program`
         // sorts before `runtime`. In the other order the row would fail on order first.
         b.sections.push_back(r);
         return b.build();
       },
       "zq_too_large: the program image holds 80000000 bytes; a program may be at most 67108864 bytes"},
      {"one byte after the last section", [] { ImageBuilder b; b.trailing = {0}; return b.build(); },
       bad_section + "it has bytes after its last section"},
      {"one byte missing", [] { Bytes b = ImageBuilder().build(); b.pop_back(); return b; },
       bad_section + "it ends inside the section 'program'"},
      {"compressed section claiming 64 MiB + 1 stored bytes",
       [] { ImageBuilder b; b.sections[0].storage = 1; b.sections[0].stored_size = 67108865; return b.build(); },
       bad_section + "the section 'program' claims an impossible size"},
      {"stored size that would wrap the offset",
       [] { ImageBuilder b; b.sections[0].storage = 1; b.sections[0].stored_size = ~std::uint64_t{0}; return b.build(); },
       bad_section + "the section 'program' claims an impossible size"},
      {"section size number too large for 64 bits",
       [] { ImageBuilder b; Bytes t = leb(1) + Bytes{1} + name("program") + Bytes{0, 0} + Bytes(9, 0xff) + Bytes{0x02}; b.set(133, t); return b.build(); },
       damaged + "a number in the section table is too large"},
      {"net without sites in a modules image", [] { ImageBuilder b; b.requirements({"net"}); return b.build(); },
       damaged + "it connects to the internet but does not name the sites it connects to; build it again with a current compiler"},
      {"net without sites in a component image",
       [] { ImageBuilder b; b.requirements({"net"}); Section c = module("main"); c.kind = 2; b.sections = {c}; return b.build(); }, "ok"},
      {"sites without net", [] { ImageBuilder b; b.set_text(15, "aa.bb:443 tcp\n"); return b.build(); },
       damaged + "it names sites on the internet but does not say it connects to the internet; build it again with a current compiler"},
      {"net with sites", [] { ImageBuilder b; b.requirements({"net"}).set_text(15, "aa.bb:443 tcp\n"); return b.build(); }, "ok"},
  };
}

// Goes through the table in one test. EXPECT lets the loop carry on after a mismatch, so one run
// shows every row that fails, each with its label.
TEST(ImageContainer, EveryRuleGivesItsExactText) {
  for (const Case& c : cases()) {
    EXPECT_EQ(outcome(c.bytes()), c.expected) << c.what;
  }
}

// Reads one image that uses many features at once and compares the fields with what went in,
// including records with tags the reader does not know.
TEST(ImageContainer, KeepsWhatItReadsAndBorrowsTheBuffer) {
  ImageBuilder b;
  Section runtime = module("runtime", text("runtime bytes"));
  // Makes the image mix a raw program, a compressed runtime and a lazy asset, so the offsets
  // checked below have to follow stored sizes and not decoded ones.
  runtime.storage = 1;
  // Listed in the order the reader demands: the two modules by name, then the asset, whose kind 32
  // is higher than the modules' kind 1.
  b.sections = {module("program", text("program bytes")), runtime, lazy(32, "assets/logo.png")};
  // Tag 1 is the name and 9 the minimum executor. Tags 11 and 100 mean nothing to the reader; both
  // must come back as unknown records.
  b.set_text(1, "hello").set_text(9, "0.6.0").set(11, text("kept")).set(100, Bytes{1, 2});
  // The sites line is needed because of `net`: a modules image that requires it without naming a
  // site is refused. `fs` comes before `net`, as requirements must ascend too.
  b.requirements({"fs", "net"}).set_text(15, "aa.bb:443 tcp\n");
  // Kept in a variable because the image borrows these bytes; it has to live as long as `image` is
  // used.
  const Bytes file = b.build();
  auto image = tazuri_zq::read_image(file);
  // ASSERT, not EXPECT: everything after this dereferences the result.
  ASSERT_TRUE(image) << image.error().text();
  // Comparing addresses, not contents, is what shows that the file was not copied.
  EXPECT_EQ(image->bytes.data(), file.data());
  EXPECT_EQ(image->name, "hello");
  EXPECT_EQ(image->minimum_executor, "0.6.0");
  // Not set in this test; `cli` is the builder's default world.
  EXPECT_EQ(image->world, "cli");
  EXPECT_EQ(image->requirements, (std::vector<std::string>{"fs", "net"}));
  // The record ended with a line feed, but the parsed site does not carry it.
  EXPECT_EQ(image->sites, (std::vector<std::string>{"aa.bb:443 tcp"}));
  // Exactly the two unknown tags remain, in tag order, so 11 is at index 0 and 100 at index 1. The
  // record's bytes are kept as they were.
  ASSERT_EQ(image->unknown_records.size(), 2u);
  EXPECT_EQ(image->unknown_records[0].tag, 11);
  EXPECT_EQ(image->unknown_records[1].bytes, (Bytes{1, 2}));
  // The code is a variant; an image made of modules holds ModulesCode. get_if gives null for any
  // other alternative, which the next line turns into a clean stop.
  const auto* code = std::get_if<tazuri_zq::ModulesCode>(&image->code);
  ASSERT_NE(code, nullptr);
  // `program` and `runtime` are positions in the section list, not names, and `runtime` may be
  // absent, hence the assertion before it is dereferenced.
  EXPECT_EQ(image->sections[code->program].name, "program");
  ASSERT_TRUE(code->runtime);
  EXPECT_EQ(image->sections[*code->runtime].name, "runtime");
  ASSERT_EQ(image->section_offsets.size(), 3u);
  // The last section must end exactly where the file ends, which holds only if each offset was
  // advanced by the stored size of the section before it.
  EXPECT_EQ(image->section_offsets[2] + image->sections[2].stored_size, file.size());
  // The builder's default stack, which is one page.
  EXPECT_EQ(image->memory.stack_bytes, 65536u);
  // No owner record was set, so the list is empty; a record that is present but empty would have
  // been refused by check_owner_record.
  EXPECT_EQ(image->owner.size(), 0u);
  EXPECT_FALSE(image->secrets);
}

// The digest must depend on what an image holds and not on how it is stored, so compressing the
// sections leaves it unchanged.
TEST(HeaderDigest, EqualForCompressedAndRawTwins) {
  ImageBuilder raw;
  // Long runs of one byte compress very well, so the two files are sure to differ in size.
  raw.sections = {module("program", Bytes(5000, 'p')), lazy(32, "data", Bytes(3000, 'd'))};
  ImageBuilder packed = raw;
  for (Section& s : packed.sections) s.storage = 1;
  // Of `a` only the digest is read later. A check that looks into its bytes would need the built
  // file in a variable, as is done for the packed one.
  auto a = tazuri_zq::read_image(raw.build());
  const Bytes packed_file = packed.build();
  auto b = tazuri_zq::read_image(packed_file);
  ASSERT_TRUE(a && b);
  // Without this, two files that came out identical would make the equality below prove nothing.
  EXPECT_NE(raw.build().size(), packed_file.size());
  EXPECT_EQ(a->header_digest, b->header_digest);
}

// Two questions in one test: whether an unknown record changes the digest at all, and at which
// place among the known records it is hashed.
TEST(HeaderDigest, CoversUnknownRecordsAndTheirPlace) {
  ImageBuilder plain;
  ImageBuilder with20 = plain;
  // The only difference between the two images, and a record the reader does not understand. If it
  // were skipped in the hash, both digests would be equal.
  with20.set(20, text("x"));
  auto a = tazuri_zq::read_image(plain.build());
  auto b = tazuri_zq::read_image(with20.build());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->header_digest, b->header_digest);

  // Tag 11 is hashed between the rungs (10) and actor (12) records: the
  // digest equals SHA-256 of the canonical records written by hand.
  ImageBuilder ordered;
  // Uses tags 10, 11 and 12 so that the unknown one falls between two known ones. The actor line
  // has the four-piece form, with a schema of 16 hex digits.
  ordered.set_text(10, "r").set(11, text("u")).set_text(12, "peer here ping 0123456789abcdef");
  auto c = tazuri_zq::read_image(ordered.build());
  ASSERT_TRUE(c) << c.error().text();
  // Records follow in ascending tag order, without the file's opening bytes and the header length.
  // 129 is the default world and 130 the default interface version. The memory record reads as 1
  // page at first, 1 page at most, and 80 80 04 for the stack: 4 << 14 = 65536 bytes.
  Bytes canonical = record(10, text("r")) + record(11, text("u")) + record(12, text("peer here ping 0123456789abcdef")) +
                    record(129, text("cli")) + record(130, text("1")) + record(132, Bytes{0x01, 0x01, 0x80, 0x80, 0x04});
  const Section& s = ordered.sections[0];
  const Digest d = sha256(s.content);
  // The table by hand: one entry of kind 1, its name, two zero bytes for the storage way and the
  // flags, then the size twice, because a raw section is stored at its full length.
  Bytes table = leb(1) + Bytes{1} + name("program") + Bytes{0, 0} + leb(s.content.size()) + leb(s.content.size());
  // The section's content enters the header digest only through this SHA-256, which closes the
  // entry.
  table.insert(table.end(), d.begin(), d.end());
  canonical += record(133, table);
  // Comparing with a digest computed apart from the library pins the canonical form itself; a
  // change in any byte of it fails here even if images still agree among themselves.
  EXPECT_EQ(c->header_digest, sha256(canonical));
}

TEST(HeaderDigest, CanonicalNeedsAndRequirements) {
  // Needs as "@cwd\nr /a" whatever order the lines took (they must be sorted
  // in the record anyway), "dynamic" alone still counts, and one
  // requirement "net" is written 01 03 6E 65 74.
  tazuri_zq::NeedsRecord needs;
  // Given in the wrong order on purpose: `@` is 0x40 and `r` is 0x72, so needs_record_text has to
  // move `@cwd` to the front.
  needs.entries = {{tazuri_zq::NeedsKind::Read, "/a"}, {tazuri_zq::NeedsKind::Cwd, ""}};
  EXPECT_EQ(tazuri_zq::needs_record_text(needs), "@cwd\nr /a");
  // No entries, just the flag: the text is the one word without a line feed.
  EXPECT_EQ(tazuri_zq::needs_record_text(tazuri_zq::NeedsRecord{{}, true}), "dynamic");

  ImageBuilder b;
  // Tag 5 is the needs record. The site is there only because `net` demands one.
  b.requirements({"net"}).set_text(15, "aa.bb:443 tcp\n").set_text(5, "dynamic");
  auto image = tazuri_zq::read_image(b.build());
  ASSERT_TRUE(image);
  EXPECT_EQ(b.records[131], (Bytes{0x01, 0x03, 0x6e, 0x65, 0x74}));
  // The same image without the needs record, so a difference in the digests can come only from
  // `dynamic`.
  ImageBuilder without_dynamic;
  without_dynamic.requirements({"net"}).set_text(15, "aa.bb:443 tcp\n");
  EXPECT_NE(tazuri_zq::read_image(without_dynamic.build())->header_digest, image->header_digest);
}

}  // namespace
