// The program manifest text, and the digests and encodings it and the build
// notes use.
#include <tazuri_kernel/digests.hpp>
#include <tazuri_kernel/manifest.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tazuri_kernel;

// Writes the high four bits of a byte first, the usual order for printed digests.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  static const char d[] = "0123456789abcdef";
  for (auto b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// The smallest manifest these tests use; each test changes a copy, so an error can come only from
// the value it changed.
ProgramManifest minimal() {
  ProgramManifest m;
  m.name = "tool";
  m.version = "1.0.0";
  m.digest = "sha256:ab";
  m.kid = "k1";
  // Neither byte is printable text, which shows that the signature reaches the manifest in base64,
  // as AP8=.
  m.signature = {0x00, 0xff};
  m.summary = "does things";
  m.size = 1234;
  return m;
}

// Optional values that are not set leave no line at all, not an empty one.
TEST(Manifest, MinimalIsEightLines) {
  EXPECT_EQ(program_manifest_text(minimal()),
            "tazuri-program 1\nname tool\nversion 1.0.0\ndigest sha256:ab\nsize 1234\nkid k1\nsignature AP8=\nsummary does things\n");
}

// The order of the lines is fixed and does not follow the order in which the fields are set here.
TEST(Manifest, EveryLineInItsPlace) {
  ProgramManifest m = minimal();
  m.world = "cli";
  m.assets = {{"a.png", "image/png", 10}, {"b", "c", 0}};
  m.mount = "/srv";
  // Written as the bare word gpu, with no value after it.
  m.gpu = true;
  // Gives two lines, the publisher's name and then the claim, whose three signature bytes follow
  // its text as AQID.
  m.publisher = ManifestPublisher{"acme", "claim text", {1, 2, 3}};
  m.actors = {"expose prompt ping 0123456789abcdef"};
  m.owner = {{"mail", "mail.read", "/p.S/M"}};
  m.summary = "has a blank and \xc2\xa0 too";
  EXPECT_EQ(program_manifest_text(m),
            "tazuri-program 1\nname tool\nversion 1.0.0\ndigest sha256:ab\nsize 1234\nkid k1\nsignature AP8=\n"
            "summary has a blank and \xc2\xa0 too\nworld cli\nasset a.png image/png 10\nasset b c 0\nmount /srv\ngpu\n"
            "publisher acme\nclaim claim text AQID\nactor expose prompt ping 0123456789abcdef\nowner mail mail.read /p.S/M\n");
}

TEST(Manifest, RefusalsNameTheFirstBadValue) {
  // Applies one change to a fresh minimal manifest and returns "ok" or the error, so each refusal
  // is tested alone.
  auto refused = [](auto change) {
    ProgramManifest m = minimal();
    change(m);
    auto text = program_manifest_text(m);
    return text ? std::string("ok") : text.error();
  };
  const std::string tail = " has a character that cannot go in a program's file on this machine";
  EXPECT_EQ(refused([](ProgramManifest& m) { m.summary = "a\tb"; }), "its summary" + tail);
  // C2 85 is U+0085, a control character even though it is not ASCII. U+00A0 on the next line lies
  // just past that range and is allowed.
  EXPECT_EQ(refused([](ProgramManifest& m) { m.name = "a\xc2\x85"; }), "its name" + tail);
  EXPECT_EQ(refused([](ProgramManifest& m) { m.name = "a\xc2\xa0"; }), "ok");
  EXPECT_EQ(refused([](ProgramManifest& m) { m.assets = {{"a", "b\n", 1}}; }), "its asset" + tail);
  EXPECT_EQ(refused([](ProgramManifest& m) { m.publisher = ManifestPublisher{"p", "c\r", {}}; }), "its claim" + tail);
  // A line feed among the signature bytes does no harm, since base64 turns it into plain letters
  // before it is written.
  EXPECT_EQ(refused([](ProgramManifest& m) { m.publisher = ManifestPublisher{"p", "c", {'\n', 0}}; }), "ok");
  EXPECT_EQ(refused([](ProgramManifest& m) { m.actors = {"x\x7f"}; }), "its actor" + tail);
  // Both values are bad, and the kid is named because it is checked before the world.
  EXPECT_EQ(refused([](ProgramManifest& m) { m.world = "w\x01"; m.kid = "k\x02"; }), "its kid" + tail);
  // The owner list is looked at only after every other value passed.
  EXPECT_EQ(refused([](ProgramManifest& m) { m.owner = {{"mail", "mail.read", "/p.S/M\n"}}; }),
            "its list of what it does in your apps" + tail);
  EXPECT_EQ(refused([](ProgramManifest& m) { m.owner = {{"mail", "mail.read", "/p.S/M\n"}}; m.actors = {"\t"}; }),
            "its actor" + tail);
}

// The lengths sit on the padding edges. 55 bytes plus one marker byte and an 8-byte length fill a
// 64-byte block exactly, 56 bytes spill into a second block, and 64 bytes need a second block of
// padding alone.
TEST(Digests, Sha256Vectors) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(std::string(55, 'a'))), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(hex(sha256(std::string(56, 'a'))), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(hex(sha256(std::string(64, 'a'))), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

// Covers each possible remainder: one byte left over gives two equals signs, two give one, and
// three give none.
TEST(Digests, Base64) {
  const std::uint8_t one[] = {'f'}, two[] = {'f', 'o'}, three[] = {'f', 'o', 'o'}, ends[] = {0x00, 0xff};
  EXPECT_EQ(base64_text(one), "Zg==");
  EXPECT_EQ(base64_text(two), "Zm8=");
  EXPECT_EQ(base64_text(three), "Zm9v");
  EXPECT_EQ(base64_text(ends), "AP8=");
  EXPECT_EQ(base64_text({}), "");
}

TEST(Digests, ProgramAddress) {
  const auto a = program_address("tazuri");
  EXPECT_EQ(a, program_address("tazuri"));
  const auto b = program_address("other");
  EXPECT_EQ(a[0], 0xfd);
  // The first eight bytes are the same for both names; only the rest depends on the name.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 8, a.end(), b.begin() + 8));
  EXPECT_EQ(a[6], 0);
  EXPECT_EQ(a[7], 0);
  const auto d = sha256("tazuri");
  // The last part is the start of the name's SHA-256. The comparison stops at the end of the
  // address, so the rest of the digest is not used.
  EXPECT_TRUE(std::equal(a.begin() + 8, a.end(), d.begin()));
}

}  // namespace
