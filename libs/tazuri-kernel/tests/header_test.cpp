// The kernel's reading of image headers over images from the test writer,
// and its four line-record checks, with the exact sentences.
#include <tazuri_kernel/header.hpp>

#include <functional>

#include <gtest/gtest.h>

#include "image_writer.hpp"

namespace {

using namespace zq_test;
using namespace tazuri_kernel;

// The header reader puts this in front of a damage sentence, while the line-record checks return
// the sentence bare. So "its owner record is longer than 32768 bytes" comes alone from the check
// and with this prefix through the header.
const std::string damaged = "the program image is damaged: ";

// Folds success and failure into one string, so a row can expect "ok" or an exact error sentence
// in the same column.
std::string outcome(const Bytes& bytes) {
  auto header = kernel_read_header(bytes);
  return header ? "ok" : header.error();
}

// Tags must rise strictly, so 1 after 1 and 0 after 1 are refused while 0 in first place passes.
// An unknown low tag such as 0 or 20 is stepped over, but unknown 0x80 and 0x86 count as required
// fields and stop the read. The net requirement and the sites record must come together when the
// image has a program module; an image with only a component may ask for net without sites.
TEST(KernelHeader, Table) {
  struct Row {
    // Printed when the row fails, because the two sentences alone may not tell which image was
    // read.
    const char* what;
    // A function rather than ready bytes, so an image is built when its row runs and can take
    // several statements to shape.
    std::function<Bytes()> bytes;
    std::string expected;
  };
  // The header length is written seven bits to a byte, low bits first, with the high bit meaning
  // more follows. In 80 80 80 80 10 the fifth byte adds 0x10 << 28, which is 2^32 and too large
  // for 32 bits. A fifth byte of 0 adds nothing, and 80 00 spells zero in two bytes, so neither is
  // the shortest form. The 65536 row fills the header exactly to the limit: the 4 it subtracts is
  // the filler record's tag byte plus its three-byte length.
  const std::vector<Row> rows = {
      {"seven bytes", [] { Bytes m = magic(); m.pop_back(); return m; }, "this file is not a tazuri program image"},
      {"the magic alone", [] { return magic(); }, damaged + "its header ends early"},
      {"header length 65537", [] { return magic() + leb(65537); },
       "the program image's header is 65537 bytes; at most 65536 are allowed"},
      {"header length 65536 with only the header present",
       [] { ImageBuilder b; b.set(20, Bytes(65536 - b.header().size() - 4, 'x')); return wrap(b.header()); }, "ok"},
      {"header length 0", [] { return wrap({}); }, damaged + "it has no world"},
      {"header length 80 00", [] { return magic() + Bytes{0x80, 0x00}; }, damaged + "a number in its header is not in its shortest form"},
      {"header length 80 80 80 80 10", [] { return magic() + Bytes{0x80, 0x80, 0x80, 0x80, 0x10}; },
       damaged + "a number in its header is too large"},
      {"80 80 80 80 80 ending the file", [] { return magic() + Bytes{0x80, 0x80, 0x80, 0x80, 0x80}; },
       damaged + "its header ends early"},
      {"80 80 80 80 80 and one more byte", [] { return magic() + Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}; },
       damaged + "a number in its header is too large"},
      {"fifth byte 0", [] { return magic() + Bytes{0x80, 0x80, 0x80, 0x80, 0x00}; },
       damaged + "a number in its header is not in its shortest form"},
      {"header past the bytes", [] { return magic() + leb(5) + Bytes{1}; }, damaged + "its header ends early"},
      {"tags 1, 1", [] { return wrap(record(1, text("a")) + record(1, text("b"))); },
       damaged + "its record 0x01 is out of order or repeated"},
      {"interface version and memory stepped over unread",
       [] { ImageBuilder b; b.set(130, Bytes{0xff}).set(132, Bytes{0xff, 0xff}); return b.build(); }, "ok"},
      {"tag 0x80", [] { ImageBuilder b; b.set(0x80, {}); return b.build(); },
       "the program image was made for a newer system: it has a required field this machine does not understand (0x80)"},
      {"tag 0x86", [] { ImageBuilder b; b.set(0x86, {}); return b.build(); },
       "the program image was made for a newer system: it has a required field this machine does not understand (0x86)"},
      {"tag 0 first", [] { ImageBuilder b; b.set(0, text("x")); return b.build(); }, "ok"},
      {"tag 0 after another", [] { return wrap(record(1, text("a")) + record(0, {})); },
       damaged + "its record 0x00 is out of order or repeated"},
      {"name not UTF-8", [] { ImageBuilder b; b.set(1, Bytes{0xff}); return b.build(); }, damaged + "its record 0x01 is not text"},
      {"world not UTF-8", [] { ImageBuilder b; b.set(129, Bytes{0xff}); return b.build(); }, damaged + "its record 0x81 is not text"},
      {"actor not UTF-8", [] { ImageBuilder b; b.set(12, Bytes{0xff}); return b.build(); }, damaged + "its actor record is not text"},
      {"secrets not UTF-8", [] { ImageBuilder b; b.set(13, Bytes{0xff}); return b.build(); }, damaged + "its record 0x0d is not text"},
      {"owner of 32769 bytes not UTF-8", [] { ImageBuilder b; b.set(14, Bytes(32769, 0xff)); return b.build(); },
       damaged + "its owner record is longer than 32768 bytes"},
      {"actor of 16385 bytes", [] { ImageBuilder b; b.set(12, Bytes(16385, 'a')); return b.build(); },
       damaged + "its actor record is longer than 16384 bytes"},
      {"secrets of 4162 bytes", [] { ImageBuilder b; b.set(13, Bytes(4162, 0xff)); return b.build(); },
       damaged + "its secrets record is longer than 4161 bytes"},
      {"sites of 16897 bytes", [] { ImageBuilder b; b.set(15, Bytes(16897, 0xff)); return b.build(); },
       damaged + "its sites record is longer than 16896 bytes"},
      {"no world", [] { ImageBuilder b; b.drop(129); return b.build(); }, damaged + "it has no world"},
      {"requirements count 0", [] { ImageBuilder b; b.set(131, leb(0)); return b.build(); },
       damaged + "its requirements record is empty or too long"},
      {"requirements count 257", [] { ImageBuilder b; b.set(131, leb(257)); return b.build(); },
       damaged + "its requirements record is empty or too long"},
      {"empty requirement", [] { ImageBuilder b; b.set(131, leb(1) + leb(0)); return b.build(); },
       damaged + "one of its requirements is not a plain token"},
      {"65-byte requirement", [] { ImageBuilder b; b.requirements({std::string(65, 'a')}); return b.build(); },
       damaged + "one of its requirements is longer than 64 bytes"},
      {"requirements a, a", [] { ImageBuilder b; b.requirements({"a", "a"}); return b.build(); },
       damaged + "its requirements are out of order or repeated"},
      {"requirements a, ab", [] { ImageBuilder b; b.requirements({"a", "ab"}); return b.build(); }, "ok"},
      {"requirement cut short", [] { ImageBuilder b; b.set(131, leb(1) + leb(5) + text("ab")); return b.build(); },
       damaged + "its header ends early"},
      {"requirements extra bytes", [] { ImageBuilder b; b.set(131, leb(1) + name("a") + Bytes{0}); return b.build(); },
       damaged + "its requirements record has extra bytes"},
      {"net without sites with a program module", [] { ImageBuilder b; b.requirements({"net"}); return b.build(); },
       damaged + "it connects to the internet but does not name the sites it connects to; build it again with a current compiler"},
      {"net without sites with only a component",
       [] { ImageBuilder b; b.requirements({"net"}); Section c = module("main"); c.kind = 2; b.sections = {c}; return b.build(); }, "ok"},
      {"sites without net", [] { ImageBuilder b; b.set_text(15, "aa.bb:443 tcp\n"); return b.build(); },
       damaged + "it names sites on the internet but does not say it connects to the internet; build it again with a current compiler"},
      {"sites line not in written form", [] { ImageBuilder b; b.requirements({"net"}).set_text(15, "AA.bb:443 tcp\n"); return b.build(); },
       damaged + "its sites record names something that is not a site written as api.example.com:443 tcp"},
  };
  // Some rows break two rules at once and so fix the order of the checks. The owner, secrets and
  // sites records filled with 0xff are too long and also not UTF-8, and the length must be what is
  // reported.
  for (const Row& r : rows) EXPECT_EQ(outcome(r.bytes()), r.expected) << r.what;
}

// Shows which fields the reader passes on without judging them: a world, a minimum executor
// version and a long needs text that look wrong still come back as written.
TEST(KernelHeader, KeepsWhatTheKernelReadsAndIgnoresTheSections) {
  ImageBuilder b;
  // Version and summary end in bytes that are not UTF-8: 0xff can never appear, and 0xc3 is a lead
  // byte with nothing after it. Unlike the name, which is refused for this, they are kept with a
  // replacement character.
  b.set(2, Bytes{'1', 0xff}).set(4, Bytes{0xc3}).set_text(5, std::string(9000, 'n')).set_text(129, "NOT A WORLD");
  // The calls are not in tag order, yet the header is accepted, so the builder has to write its
  // records in rising order itself.
  b.set_text(9, "not a version").set_text(1, "tool").set_text(13, "*\napi-key");
  // The net requirement is needed here because the sites record is set; without it the reader
  // would refuse the header.
  b.requirements({"fs", "net"}).set_text(15, "aa.bb:443 tcp\n").set_text(14, "mail mail.read /p.S/M");
  b.set_text(12, "expose prompt ping 0123456789abcdef");
  const Bytes header_only = wrap(b.header());  // no section bytes at all
  auto header = kernel_read_header(header_only);
  // The later lines read through the result, so a refusal has to end the test here and print its
  // sentence.
  ASSERT_TRUE(header) << header.error();
  // The good byte '1' stays and the bad byte after it becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(header->version, "1\xEF\xBF\xBD");
  EXPECT_EQ(header->summary, "\xEF\xBF\xBD");
  EXPECT_EQ(header->needs->size(), 9000u);
  EXPECT_EQ(header->world, "NOT A WORLD");
  EXPECT_EQ(header->minimum_executor, "not a version");
  EXPECT_EQ(header->name, "tool");
  EXPECT_EQ(header->secrets, (std::vector<std::string>{"*", "api-key"}));
  EXPECT_EQ(header->sites, (std::vector<Site>{{"aa.bb", 443, SiteKind::Tcp}}));
  EXPECT_EQ(header->owner.size(), 1u);
  EXPECT_EQ(header->actor->size(), 1u);
  // True although no section bytes follow, since the answer comes from the section table inside
  // the header.
  EXPECT_TRUE(header->has_program_module);
}

// The scan gives a plain yes or no: a table it cannot read to the end counts as having no program
// module rather than as an error.
TEST(KernelHeader, ScansOnlyTheFirst256SectionsForAProgramModule) {
  // One table entry: a kind byte, a name with its length, two more bytes, two numbers and 32
  // bytes. The scan must step over all of it to reach the next entry.
  auto entry = [](std::uint8_t kind, std::string_view n) { return Bytes{kind} + name(n) + Bytes{0, 0} + leb(1) + leb(1) + Bytes(32, 0); };
  Bytes table = leb(300);
  // Fills the first 256 places with entries that do not match, so the real program module lands in
  // place 257. A scan that went one entry further would return true.
  for (int i = 0; i < 256; ++i) table += entry(32, "a" + std::to_string(i));
  table += entry(1, "program");
  EXPECT_FALSE(kernel_scan_sections(table));
  // The name alone is not enough; an entry of kind 2 called "program" does not count.
  EXPECT_FALSE(kernel_scan_sections(leb(1) + entry(2, "program")));
  EXPECT_TRUE(kernel_scan_sections(leb(2) + entry(32, "x") + entry(1, "program")));
  // The rest of the entry is not read once the name matches.
  EXPECT_TRUE(kernel_scan_sections(leb(1) + Bytes{1} + name("program")));
  // The first entry's number is eleven bytes that all say more follows, so it never ends. The scan
  // gives up there and does not look for the second entry.
  EXPECT_FALSE(kernel_scan_sections(leb(2) + Bytes{32} + name("x") + Bytes{0, 0} + Bytes(11, 0x80)));
  // With no bytes there is not even a count to read, and the answer is still false.
  EXPECT_FALSE(kernel_scan_sections({}));
}

// A line is an app, a scope starting with that app's name and a dot, and a full method name, split
// at single spaces. The record must not end in a line feed, because that leaves an empty last
// line. An app may list a method once only, so a.x and a.y for the same /p.S/M are refused
// although the two lines differ and are in order.
TEST(KernelLineChecks, Owner) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a a.x /p.S/M\n", "its owner record has an empty line"},
      {"a  a.x /p.S/M", "its owner record has a line that is not an app, a scope and a method"},
      {"a a.x /p.S/M\na a.y /p.S/M", "its owner record lists one of an app's methods twice"},
      {"a a.x /p.S/M\nb b.x /p.S/M", "ok"},
      {"mail mail /p.S/M", "its owner record names a scope that is not one of its app's"},
      {"mail mail. /p.S/M", "its owner record names a scope that is not one of its app's"},
      {"mail mail.read.all /p.S/M", "ok"},
      {"mail mail." + std::string(92, 'x') + " /p.S/M", "its owner record names a scope that is not one of its app's"},
      {"Mail Mail.x /p.S/M", "its owner record names something that is not an app's name"},
      {"mail mail.x /p..S/M", "its owner record names something that is not a full method name"},
      {"b b.x /p.S/M\na a.x /p.S/M", "its owner record is out of order or lists something twice"},
      {"", "its owner record is empty"},
      {std::string(32769, 'a'), "its owner record is longer than 32768 bytes"},
  };
  for (const auto& [text, expected] : rows) {
    auto r = kernel_check_owner_record(text);
    EXPECT_EQ(r ? "ok" : r.error(), expected) << text;
  }
  // Numbers from 1000 to 1255 all have four digits, so the lines sort as text in the order they
  // are made.
  std::string many;
  for (int i = 0; i < 256; ++i) many += "a a.x /p.S/M" + std::to_string(1000 + i) + "\n";
  // The extra line is number 257 and is also out of order, since M0 sorts before M1255. The count
  // is reported, so it is checked before the order.
  EXPECT_EQ(kernel_check_owner_record(many + "a a.x /p.S/M0").error(), "its owner record has more than 256 lines");
}

// The two records end differently: a line feed after the last secret is an empty line, while the
// sites record must have one after its last site.
TEST(KernelLineChecks, SecretsAndSites) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"*", "ok"}, {"a\n", "its secrets record has an empty line"}, {std::string(65, 'a'), "its secrets record names something that is not a secret name"},
      {"-x", "its secrets record names something that is not a secret name"}, {"0.a_b\nx-", "ok"},
      {"b\na", "its secrets record is out of order or lists something twice"}, {"", "its secrets record is empty"},
  };
  for (const auto& [text, expected] : secrets) {
    auto r = kernel_check_secrets_record(text);
    EXPECT_EQ(r ? "ok" : r.error(), expected) << text;
  }
  // The star does not count towards the 64 names, so this record of 65 lines passes. It also sorts
  // before the letters, which keeps the lines in order.
  std::string names = "*";
  for (int i = 0; i < 64; ++i) names += "\ns" + std::to_string(100 + i);
  EXPECT_TRUE(kernel_check_secrets_record(names));
  // s999 sorts after s163, so the only thing wrong is that it is the 65th name.
  EXPECT_EQ(kernel_check_secrets_record(names + "\ns999").error(), "its secrets record names more than 64 secrets");

  const std::string not_a_site = "its sites record names something that is not a site written as api.example.com:443 tcp";
  const std::vector<std::pair<std::string, std::string>> sites = {
      {"aa.bb:443 tcp", "its sites record does not end with a line feed"}, {"\n", "its sites record has an empty line"},
      {"Aa.bb:443 tcp\n", not_a_site}, {"aa.bb:443 TCP\n", not_a_site}, {"aa.bb:443  tcp\n", not_a_site},
      {"aa.bb:443 tcp \n", not_a_site}, {"aa.bb:443 tcp\naa.bb:443 tcp\n", "its sites record is out of order or lists a site twice"},
      {"aa.bb:443 tcp\naa.bb:443 udp\n", "ok"}, {"", "its sites record is empty"},
  };
  // The same host and port may appear once for tcp and once for udp; only the same site with the
  // same kind is a repeat.
  for (const auto& [text, expected] : sites) {
    auto r = kernel_check_sites_record(text);
    EXPECT_EQ(r ? "ok" : r.error(), expected) << text;
  }
  std::string lines;
  for (int i = 0; i < 64; ++i) lines += "s" + std::to_string(100 + i) + ".zz:443 tcp\n";
  EXPECT_EQ(kernel_check_sites_record(lines)->size(), 64u);
  // s999 keeps the order, leaving the count as the only fault.
  EXPECT_EQ(kernel_check_sites_record(lines + "s999.zz:1 tcp\n").error(), "its sites record names more than 64 sites");
  // This 65th line is out of order as well, and here the order is reported, the reverse of what
  // the owner record does.
  EXPECT_EQ(kernel_check_sites_record(lines + "a.zz:1 tcp\n").error(), "its sites record is out of order or lists a site twice");
}

// The number of words picks the form of a peer line. "peer there ping" plus a schema has four
// words and fits no form, while "peer call box-1 ping" plus a schema has the five words of a
// remote peer, so only its way of reaching the peer is blamed. The 201-byte line is reported for
// its length before anything tries to read it.
TEST(KernelLineChecks, Actor) {
  const std::string s = "0123456789abcdef";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"expose prompt ping " + s, "ok"},
      {"peer here ping " + s, "ok"},
      {"peer live box-1 ping " + s, "ok"},
      {"peer there ping " + s, "its actor record has a line it cannot read"},
      {"peer call box-1 ping " + s, "its actor record reaches a peer some way other than live or post"},
      {"peer post -box ping " + s, "its actor record names a machine by something that is not a machine's label"},
      {"expose web ping " + s, "its actor record exposes a name to something other than prompt, kin or fabric"},
      {"expose prompt Ping " + s, "its actor record names something that is not an actor's name"},
      {"expose prompt ping 0123456789ABCDEF", "its actor record has a schema that is not 16 lowercase hex digits"},
      {"expose prompt ping 0123456789abcde", "its actor record has a schema that is not 16 lowercase hex digits"},
      {"peer here ping " + s + "\n", "its actor record has an empty line"},
      {"peer here z " + s + "\n" + std::string(201, 'a'), "its actor record has a line longer than 200 bytes"},
      {"", "its actor record is empty"},
  };
  for (const auto& [text, expected] : rows) {
    auto r = kernel_check_actor_record(text);
    EXPECT_EQ(r ? "ok" : r.error(), expected) << text;
  }
  std::string many;
  for (int i = 0; i < 256; ++i) many += "peer here a" + std::to_string(100 + i) + " " + s + "\n";
  // There are 256 good lines, and the last line feed leaves an empty piece that makes 257. The
  // count is reported rather than the empty line, so it is checked first.
  EXPECT_EQ(kernel_check_actor_record(many).error(), "its actor record has more than 256 lines");
}

}  // namespace
