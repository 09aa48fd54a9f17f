// The text records of an image header: owner, sites, secrets, needs and
// actor, with the exact sentences of each refusal, and the small name,
// world and version checks.
#include <tazuri_zq/image.hpp>

#include <gtest/gtest.h>

#include "image_writer.hpp"

namespace {

using namespace tazuri_zq;

// Every refusal of a record opens with this prefix, so the tables below spell out only the part
// that differs.
const std::string damaged = "zq_bad_header: the program image is damaged: ";

// Folds a check's result into one string, so a table can hold passes and refusals in the same
// column. It is a template because the checks return different value types: a list of strings for
// secrets, a struct with entries and a flag for needs.
template <class Check>
std::string outcome(Check check, std::string_view text) {
  auto r = check(text);
  return r ? "ok" : r.error().text();
}

// Joins n numbered lines with line feeds and puts none after the last, since a trailing one would
// count as an empty line. Zero padding keeps byte order equal to number order: `s002` sorts before
// `s010`, while `s2` would not sort before `s10`. No number may have more digits than width,
// because the subtraction is unsigned and would wrap.
std::string lines(const std::string& prefix, int n, int width = 3) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += '\n';
    std::string number = std::to_string(i);
    text += prefix + std::string(width - number.size(), '0') + number;
  }
  return text;
}

struct Row {
  std::string text;
  std::string expected;  // "ok" or the full error text
};

// Lines are separated, not ended, by line feeds. The scope limit is met from both sides: `mail.`
// plus 91 letters is 96 bytes and passes, 97 is refused. The refusal quotes only 40 characters,
// hence `mail.` and 35 letters. One method may appear under two apps, but not under two scopes of
// the same app.
TEST(OwnerRecord, Table) {
  const std::vector<Row> rows = {
      {"mail mail.read /p.S/M", "ok"},
      {"mail mail.read /p.S/M\n", damaged + "its owner record has an empty line"},
      {"", damaged + "its owner record is empty"},
      {"mail  mail.read /p.S/M", damaged + "its owner record's line `mail  mail.read /p.S/M` is not `APP SCOPE METHOD`"},
      {"mail mail.read /p.S/M ", damaged + "its owner record's line `mail mail.read /p.S/M ` is not `APP SCOPE METHOD`"},
      {"a a.x /p.S/M\na a.y /p.S/M", damaged + "its owner record lists `/p.S/M` twice"},
      {"a a.x /p.S/M\nb b.x /p.S/M", "ok"},
      {"mail mail /p.S/M", damaged + "its owner record names `mail`, which is not one of mail's scopes"},
      {"mail mail. /p.S/M", damaged + "its owner record names `mail.`, which is not one of mail's scopes"},
      {"mail mail.read.all /p.S/M", "ok"},
      {"mail mail." + std::string(91, 'x') + " /p.S/M", "ok"},
      {"mail mail." + std::string(92, 'x') + " /p.S/M",
       damaged + "its owner record names `mail." + std::string(35, 'x') + "`, which is not one of mail's scopes"},
      {"Mail Mail.x /p.S/M", damaged + "its owner record names `Mail`, which is not an app's name"},
      {"mail mail.x p.S/M", damaged + "its owner record names `p.S/M`, which is not a full method name"},
      {"b b.x /p.S/M\na a.x /p.S/M", damaged + "its owner record is out of order or lists something twice"},
      {"a a.x /p.S/M\na a.x /p.S/M", damaged + "its owner record is out of order or lists something twice"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(check_owner_record, r.text), r.expected) << r.text;

  // A 257th line is refused for the count even when it is also out of order.
  std::string many;
  // Counting from 1000 gives every number four digits, so these 256 lines are in order. The added
  // `/p.S/M0` sorts before `/p.S/M1000`, which makes it the line that is both one too many and out
  // of place.
  for (int i = 0; i < 256; ++i) many += "a a.x /p.S/M" + std::to_string(1000 + i) + "\n";
  EXPECT_EQ(outcome(check_owner_record, many + "a a.x /p.S/M0"), damaged + "its owner record has more than 256 lines");
  // The text is also no `APP SCOPE METHOD` line, so this shows that the length is checked before
  // any line is.
  EXPECT_EQ(outcome(check_owner_record, std::string(32769, 'a')), damaged + "its owner record is longer than 32768 bytes");
}

TEST(MethodNames, Table) {
  for (std::string_view good : {"/p.S/M", "/S/M", "/_x.Y1/Z_9"}) EXPECT_TRUE(valid_method_name(good)) << good;
  for (std::string_view bad : {"/p..S/M", "//M", "/p.S/", "/p.S/M/x", "p.S/M", "/1p.S/M", ""}) {
    EXPECT_FALSE(valid_method_name(bad)) << bad;
  }
  // The limit covers the whole name, slashes included: `/S/` and 197 letters make 200 bytes, and
  // one more is refused.
  EXPECT_TRUE(valid_method_name("/S/" + std::string(197, 'M')));
  EXPECT_FALSE(valid_method_name("/S/" + std::string(198, 'M')));
}

// Unlike the other records here, this one must end in a line feed, so a lone line feed is one
// empty line and not an empty record.
TEST(SitesRecord, Table) {
  // Starts with the backtick that closes the quoted site, so it can follow the bad text directly.
  const std::string not_a_site = "`, which is not a site written as api.example.com:443 tcp";
  const std::vector<Row> rows = {
      {"aa.bb:443 tcp\n", "ok"},
      {"mx.aa.bb:25 udp\n", "ok"},
      {"aa.bb:443 tcp", damaged + "its sites record does not end with a line feed"},
      {"\n", damaged + "its sites record has an empty line"},
      {"", damaged + "its sites record is empty"},
      {"b.cc:1 tcp\naa.bb:1 tcp\n", damaged + "its sites record is out of order or lists a site twice"},
      {"aa.bb:1 tcp\naa.bb:1 tcp\n", damaged + "its sites record is out of order or lists a site twice"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(check_sites_record, r.text), r.expected) << r.text;
  // Each entry lacks its line feed, which the loop adds, so that the site itself is what gets
  // refused. Port 25 is refused over tcp though the table above takes it over udp, and a port may
  // not have a leading zero or go past 65535.
  for (std::string bad : {"AA.bb:443 tcp", "localhost:80 tcp", "db.internal:5432 tcp", "10.0.0.1:443 tcp",
                          "host.0x1f:443 tcp", "example:443 tcp", "mx.aa.bb:25 tcp", "aa.bb:0443 tcp", "aa.bb:65536 udp",
                          "aa.bb:443  tcp", "aa.bb:443 TCP", "printer.local:631 tcp", "x.fabric:1 udp", "a.0x:1 udp"}) {
    EXPECT_EQ(outcome(check_sites_record, bad + "\n"), damaged + "its sites record names `" + bad + not_a_site) << bad;
  }
  EXPECT_TRUE(valid_image_site("api.example.com:443 tcp"));
  // The last label is refused when it reads as a hex number, as in `host.0x1f` or a bare `0x`.
  // Here `g` is no hex digit, so the label is an ordinary name.
  EXPECT_TRUE(valid_image_site("a.0xg1:1 tcp"));

  // 64 sites pass; a 65th is refused by count, or as out of order when it is both.
  std::string sites;
  // `s100` to `s163` are in byte order. `s999` sorts after them, so only the count is wrong, while
  // `a.zz` sorts before them and breaks both rules. Order wins here, the reverse of the owner
  // record, where the count does.
  for (int i = 0; i < 64; ++i) sites += "s" + std::to_string(100 + i) + ".zz:443 tcp\n";
  EXPECT_EQ(outcome(check_sites_record, sites), "ok");
  EXPECT_EQ(outcome(check_sites_record, sites + "s999.zz:443 tcp\n"), damaged + "its sites record names more than 64 sites");
  EXPECT_EQ(outcome(check_sites_record, sites + "a.zz:443 tcp\n"), damaged + "its sites record is out of order or lists a site twice");
}

// The star must come first because `*` sorts before letters and digits in byte order. That is why
// `a` followed by `*` is refused for its order.
TEST(SecretsRecord, Table) {
  const std::vector<Row> rows = {
      {"*", "ok"},
      {"a\n*", damaged + "its secrets record is out of order or lists something twice"},
      {"a\n", damaged + "its secrets record has an empty line"},
      {std::string(65, 'a'), damaged + "its secrets record names `" + std::string(40, 'a') + "`, which is not a secret name"},
      {"-x", damaged + "its secrets record names `-x`, which is not a secret name"},
      {"0.a_b\nx-", "ok"},
      {"", damaged + "its secrets record is empty"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(check_secrets_record, r.text), r.expected) << r.text;
  // The star does not use up one of the 64 places: it passes together with 64 names, while 65
  // names without it are refused.
  EXPECT_EQ(outcome(check_secrets_record, "*\n" + lines("s", 64)), "ok");
  EXPECT_EQ(outcome(check_secrets_record, lines("s", 65)), damaged + "its secrets record names more than 64 secrets");
  // The star comes back as a plain entry of the list, so a caller has to look for it there.
  auto star = check_secrets_record("*");
  ASSERT_TRUE(star);
  EXPECT_EQ(*star, std::vector<std::string>{"*"});
}

TEST(SecretsRecord, CapComesBeforeTheTextCheckInAnImage) {
  zq_test::ImageBuilder at_cap;
  // 4161 bytes is the length of a star, 64 names of 64 bytes and the 64 line feeds between them (1
  // + 4096 + 64). A record of exactly that size still reaches the name check.
  at_cap.set(13, zq_test::Bytes(4161, 'a'));
  EXPECT_EQ(read_image(at_cap.build()).error().text(),
            damaged + "its secrets record names `" + std::string(40, 'a') + "`, which is not a secret name");
  zq_test::ImageBuilder over;
  // The byte 0xff never occurs in valid UTF-8, so this record is wrong both as text and in length.
  // The length must be the fault reported.
  over.set(13, zq_test::Bytes(4162, 0xff));
  EXPECT_EQ(read_image(over.build()).error().text(), damaged + "its secrets record is longer than 4161 bytes");
}

TEST(Excerpts, FortyCharactersWithoutControls) {
  EXPECT_EQ(message_excerpt(std::string(100, 'x')), std::string(40, 'x'));
  EXPECT_EQ(message_excerpt("a\tb"), "ab");
  // Forty characters are counted before the controls are left out.
  EXPECT_EQ(message_excerpt(std::string(39, 'x') + "\t" + "yz"), std::string(39, 'x'));
  EXPECT_EQ(message_excerpt("\xc3\xa9\xc2\x85x"), "\xc3\xa9x");  // U+0085 is a control
  // The first forty characters are all controls, so nothing is left; the excerpt does not read on
  // to make up for what it dropped.
  EXPECT_EQ(message_excerpt(std::string(41, '\x01')), "");
}

TEST(WorldAndVersion, Table) {
  // A version is exactly three numbers without leading zeros, though a plain 0 is fine. The first
  // number passes with nine digits and is refused with ten.
  for (std::string_view good : {"0.0.0", "999999999.0.1", "0.6.0", "12.0.3", "10.0.123"}) EXPECT_TRUE(valid_version_text(good)) << good;
  for (std::string_view bad : {"1000000000.0.0", "0.6", "0.06.1", "1.2.3.4", "1.2.x", "1..2", ""}) EXPECT_FALSE(valid_version_text(bad)) << bad;
  EXPECT_TRUE(valid_world_name("cli"));
  EXPECT_TRUE(valid_world_name("a-1"));
  EXPECT_TRUE(valid_world_name(std::string(64, 'a')));
  for (std::string bad : {std::string("-a"), std::string("a-"), std::string("A"), std::string(""), std::string(65, 'a')}) {
    EXPECT_FALSE(valid_world_name(bad)) << bad;
  }
}

// An empty line has no error of its own here. In `@argv` plus a line feed the empty piece comes
// second and sorts before `@argv`, so order is blamed; in front it is in order and is refused as
// unreadable. The path is all that follows the first space, so `r /a b` is one path and the path
// in `rw  /x` starts with a space.
TEST(NeedsRecord, Table) {
  const std::vector<Row> rows = {
      {"@argv\n", damaged + "its needs record is out of order or lists something twice"},
      {"\n@argv", damaged + "its needs record has a line it cannot read: ``"},
      {"@cwd\n@argv", damaged + "its needs record is out of order or lists something twice"},
      {"dynamic\ndynamic", damaged + "its needs record is out of order or lists something twice"},
      {"dynamic", "ok"},
      {"r /data\nrw ~/notes", "ok"},
      {"r data", damaged + "its needs record names a path that does not start at `/` or `~`"},
      {"r ~user/x", damaged + "its needs record names a path that does not start at `/` or `~`"},
      {"r", damaged + "its needs record has a line it cannot read: `r`"},
      {"w /x", damaged + "its needs record has a line it cannot read: `w /x`"},
      {"R /x", damaged + "its needs record has a line it cannot read: `R /x`"},
      {"rw  /x", damaged + "its needs record names a path that does not start at `/` or `~`"},
      {"r /a b", "ok"},
      {"r /a/../b", damaged + "its needs record names a path with `..` in it; a path is spelled out whole"},
      {"r /a/./b", "ok"},
      {"r //a", "ok"},
      {"r ~", "ok"},
      {"r /a\x7f", damaged + "its needs record names a path with a control character in it"},
      {"r /a\xc2\x9f", damaged + "its needs record names a path with a control character in it"},
      {"", damaged + "its needs record is empty"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(check_needs_record, r.text), r.expected) << r.text;

  // Builds a record already in byte order: `@` sorts before `d`, and `d` before `r`. The separator
  // is left out while the text is empty, so no empty first line appears.
  auto paths = [](int n, bool markers, bool dynamic) {
    std::string text = markers ? "@argv\n@cwd\n@tmp" : "";
    if (dynamic) text += std::string(text.empty() ? "" : "\n") + "dynamic";
    for (int i = 0; i < n; ++i) text += std::string(text.empty() ? "" : "\n") + "r /p" + std::to_string(100 + i);
    return text;
  };
  // 64 paths alone would fit the limit; the three markers bring the entries to 67, which shows
  // that markers count.
  EXPECT_EQ(outcome(check_needs_record, paths(64, true, false)), damaged + "its needs record names more than 64 entries");
  // These are 65 lines but 64 entries, because `dynamic` sets a flag and is not stored or counted.
  // So index 3, right after the three markers, is already the first path.
  auto full = check_needs_record(paths(61, true, true));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 64u);
  EXPECT_TRUE(full->dynamic);
  EXPECT_EQ(full->entries[3], (NeedsEntry{NeedsKind::Read, "/p100"}));
  auto spaced = check_needs_record("r /a b");
  EXPECT_EQ(spaced->entries[0].path, "/a b");
}

// `here` takes no machine, while `live` and `post` are followed by one. A machine's label may not
// end in a hyphen, but an actor's name may, as `ping-` shows.
TEST(ActorRecord, Table) {
  const std::string schema = "0123456789abcdef";
  const std::vector<Row> rows = {
      {"expose prompt ping " + schema, "ok"},
      {"expose web ping " + schema, damaged + "its actor record exposes a name to `web`; only `prompt`, `kin` and `fabric` can be"},
      {"expose prompt Ping " + schema, damaged + "its actor record names `Ping`, which is not an actor's name"},
      {"expose prompt ping 0123456789ABCDEF", damaged + "its actor record has `0123456789ABCDEF` where a schema of 16 lowercase hex digits goes"},
      {"expose prompt ping 0123456789abcde", damaged + "its actor record has `0123456789abcde` where a schema of 16 lowercase hex digits goes"},
      {"expose prompt ping", damaged + "its actor record has a line it cannot read: `expose prompt ping`"},
      {"peer here ping " + schema, "ok"},
      {"peer live box-1 ping " + schema, "ok"},
      {"peer there ping " + schema, damaged + "its actor record has a line it cannot read: `peer there ping 0123456789abcdef`"},
      {"peer call box-1 ping " + schema, damaged + "its actor record reaches a peer by `call`; only `live` and `post` reach another machine"},
      {"peer post -box ping " + schema, damaged + "its actor record names the machine `-box`, which is not a machine's label"},
      {"peer post box- ping " + schema, damaged + "its actor record names the machine `box-`, which is not a machine's label"},
      {"expose kin ping- " + schema, "ok"},
      {"expose kin ping " + schema + "\n", damaged + "its actor record has an empty line"},
      {"", damaged + "its actor record is empty"},
      {"peer here b " + schema + "\npeer here a " + schema, damaged + "its actor record is out of order or lists something twice"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(check_actor_record, r.text), r.expected) << r.text;

  // Length beats order, and a 257th piece is refused for the count even when empty.
  EXPECT_EQ(outcome(check_actor_record, "peer here z " + schema + "\n" + std::string(201, 'a')),
            damaged + "its actor record has a line longer than 200 bytes");
  std::string many;
  // Every line ends in a line feed, so after 256 lines an empty 257th piece remains. With fewer
  // lines such a piece would be reported as an empty line.
  for (int i = 0; i < 256; ++i) many += "peer here a" + std::to_string(100 + i) + " " + schema + "\n";
  EXPECT_EQ(outcome(check_actor_record, many), damaged + "its actor record has more than 256 lines");
}

// The text is in byte order and has no final line feed, as the check demands, so writing the
// entries back must give the same bytes. The entries keep the order of the lines: index 0 is the
// `fabric` line and index 4 the `post` line.
TEST(ActorRecord, WritesBackExactlyWhatItRead) {
  const std::string text =
      "expose fabric ping 0123456789abcdef\nexpose kin a 0000000000000000\npeer here b 1111111111111111\n"
      "peer live box-1 c 2222222222222222\npeer post box-2 d 3333333333333333";
  auto entries = check_actor_record(text);
  ASSERT_TRUE(entries);
  EXPECT_EQ(actor_record_text(*entries), text);
  EXPECT_EQ((*entries)[4].kind, ActorKind::Peer);
  EXPECT_TRUE((*entries)[4].post);
  EXPECT_EQ((*entries)[0].target, ActorExposure::Fabric);
}

}  // namespace
