// Sites as people type them, with the code and sentence of every refusal;
// the machine's own name test; and the canonical site and scope lists.
#include <tazuri_kernel/header.hpp>
#include <tazuri_kernel/sites.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tazuri_kernel;

// Checks the reading of network sites at three levels: text typed by a person, the strict form the
// machine stores, and whole lists. The helper here flattens a parse into one string, either the
// canonical site or the error code with its sentence, so one table can pin both. Typed text is
// forgiven its case, blanks and one trailing dot, whereas stored lines must already be exact. The
// list tests then check that sorting, merging and dropping give one canonical order.
std::string outcome(std::string_view text) {
  auto site = parse_site(text);
  if (!site) return std::string(site.error().code) + ": " + site.error().message;
  return site_text(*site);
}

TEST(ParseSite, Table) {
  // The refusal sentences quote this site as their model, so the expected texts are built from it.
  const std::string example = "api.example.com:443 tcp";
  // Where a text breaks several rules, its row fixes which one is reported: `bad_name:x` names the
  // port, so the port is judged before the name. The last label decides whether a name is an
  // address: 0x1F is a hex number, but 0xg1 is not and passes. Port 25 is refused for tcp only.
  // Blanks split the text into words, so a tab before the colon leaves a name without a port.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  svc.lake.zz:443   TCP ", "svc.lake.zz:443 tcp"},
      {"Svc.Lake.ZZ.:443 udp", "svc.lake.zz:443 udp"},
      {"svc.lake.zz\t:443", "no_port: say which port `svc.lake.zz` is reached on, like svc.lake.zz:443"},
      {"svc.lake.zz..:443 udp", "name: `svc.lake.zz..` is not a site's name; a name is letters, digits and hyphens, with dots between them"},
      {":443 tcp", "no_name: a site needs a name before its port, like " + example},
      {".:443 tcp", "no_name: a site needs a name before its port, like " + example},
      {"svc.lake.zz tcp", "no_port: say which port `svc.lake.zz` is reached on, like svc.lake.zz:443"},
      {"svc.lake.zz:0443 tcp", "port: `0443` is not a port; a port is a number from 1 to 65535, with no 0 in front"},
      {"svc.lake.zz:+443 tcp", "port: `+443` is not a port; a port is a number from 1 to 65535, with no 0 in front"},
      {"svc.lake.zz:65536 tcp", "port: `65536` is not a port; a port is a number from 1 to 65535, with no 0 in front"},
      {"svc.lake.zz:0 tcp", "port: `0` is not a port; a port is a number from 1 to 65535, with no 0 in front"},
      {"svc.lake.zz:x tcp", "port: `x` is not a port; a port is a number from 1 to 65535, with no 0 in front"},
      {"bad_name:x tcp", "port: `x` is not a port; a port is a number from 1 to 65535, with no 0 in front"},
      {"bad_name.zz:1 tcp", "name: `bad_name.zz` is not a site's name; a name is letters, digits and hyphens, with dots between them"},
      {"-a.zz:1 tcp", "name: `-a.zz` is not a site's name; a name is letters, digits and hyphens, with dots between them"},
      {"10.0.0.1:53 udp", "address: `10.0.0.1` is an address, not a name; a program names the sites it reaches, like " + example},
      {"svc.0x1F:53 udp", "address: `svc.0x1f` is an address, not a name; a program names the sites it reaches, like " + example},
      {"svc.0xg1:53 udp", "svc.0xg1:53 udp"},
      {"printer.local:631 tcp", "reserved: `printer.local` is kept for private networks and tests, and no machine reaches it"},
      {"nas.home.arpa:443 tcp", "reserved: `nas.home.arpa` is kept for private networks and tests, and no machine reaches it"},
      {"a.fabric:1 udp", "reserved: `a.fabric` is kept for private networks and tests, and no machine reaches it"},
      {"localhost:8080 tcp", "single_label: `localhost` is not a full name; a site's name has a dot in it, like api.example.com"},
      {"example.zz:443 tcp", "example.zz:443 tcp"},
      {"mail.lake.zz:25 tcp",
       "mail_port: no program can make tcp connections on port 25, which is how mail servers hand mail to each other; use your "
       "mail provider's port 587 or 465"},
      {"mail.lake.zz:25 udp", "mail.lake.zz:25 udp"},
      {"https://svc.lake.zz:443 tcp",
       "url: `https://svc.lake.zz:443` is a web address; a site is a name, a port and tcp or udp, like " + example},
      {"*.lake.zz:443 tcp", "wildcard: `*.lake.zz:443` has a wildcard; name each site in full"},
      {"[::1]:443 tcp", "address: `[::1]:443` is an address, not a name; a program names the sites it reaches, like " + example},
      {"a:b:c tcp", "address: `a:b:c` is an address, not a name; a program names the sites it reaches, like " + example},
      {"svc.lake.zz:443 tcp extra",
       "shape: `svc.lake.zz:443 tcp extra` is not one site; write each like " + example + ", one to an entry"},
      {"svc.lake.zz:443", "no_kind: say whether `svc.lake.zz:443` is reached over tcp or udp, like svc.lake.zz:443 tcp"},
      {"Svc.lake.zz:443", "no_kind: say whether `Svc.lake.zz:443` is reached over tcp or udp, like svc.lake.zz:443 tcp"},
      {"svc.lake.zz:443 sctp", "kind: `sctp` is not tcp or udp"},
      {"   \t ", "empty: a site is empty; write one like " + example},
      {"svc.lake.zz:443\ntcp", "control: a site is one line of plain characters"},
      {"svc.lake.zz:443 tcp\x7f", "control: a site is one line of plain characters"},
      {"sv\xc3\xa9.zz:443 tcp", "not_ascii: a site is written in plain ASCII; write a name in another script in its ASCII form, the one that begins xn--"},
      {"a." + std::string(64, 'b') + ".zz:1 tcp", "too_long: `a." + std::string(64, 'b') + ".zz` has a part longer than 63 characters"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(outcome(text), expected) << text;

  const std::string site301(301, 'a');
  // Long input is quoted only in part: 79 characters and an ellipsis, which is the three UTF-8
  // bytes at the end.
  EXPECT_EQ(outcome(site301), "too_long: `" + std::string(79, 'a') + "\xE2\x80\xA6` is longer than a site can be");
  std::string name254;
  // Labels of 62 characters stay under the limit of 63 for a part, so only the total length can
  // refuse this name.
  for (int i = 0; i < 4; ++i) name254 += std::string(62, 'a') + ".";
  name254 += "zz";  // 4 * 63 + 2 = 254 bytes
  ASSERT_EQ(name254.size(), 254u);
  EXPECT_EQ(parse_site(name254 + ":1 tcp").error().code, "too_long");
  EXPECT_NE(parse_site(name254 + ":1 tcp").error().message.find(" is longer than a site's name can be"), std::string::npos);
  // One character less gives 253 bytes, the longest name accepted; the port and kind do not count
  // towards it.
  EXPECT_TRUE(parse_site(name254.substr(1) + ":1 tcp"));
  // The example every sentence shows is itself a site.
  EXPECT_TRUE(parse_site(example));
}

TEST(ValidHostName, Table) {
  // This test judges only the written form. Names such as nas.home.arpa and a.0x1f pass here,
  // although parse_site refuses them as reserved or as an address.
  for (std::string_view good : {"svc.lake.zz", "a.0x1f", "nas.home.arpa", "a-b.c1"}) EXPECT_TRUE(valid_host_name(good)) << good;
  // Nothing is repaired: a capital or a trailing dot, which parse_site would tidy away, is a
  // refusal here. A last label of plain digits and a name without a dot fail too.
  for (std::string_view bad : {"Svc.lake.zz", "svc.lake.zz.", "localhost", "a.123", "", "a..b", "-a.b", "a_b.c"}) {
    EXPECT_FALSE(valid_host_name(bad)) << bad;
  }
}

TEST(HostNameLower, FindsTheExactSite) {
  const std::vector<Site> sites = {{"svc.lake.zz", 443, SiteKind::Tcp}};
  // The host is lowercased and loses its trailing dot before the search. Port and kind must then
  // match exactly, as the next two checks show, and an empty list matches nothing.
  EXPECT_TRUE(host_name_lower(sites, "SVC.Lake.zz.", 443, SiteKind::Tcp));
  EXPECT_FALSE(host_name_lower(sites, "SVC.Lake.zz.", 444, SiteKind::Tcp));
  EXPECT_FALSE(host_name_lower(sites, "svc.lake.zz", 443, SiteKind::Udp));
  EXPECT_FALSE(host_name_lower({}, "svc.lake.zz", 443, SiteKind::Tcp));
}

TEST(TwoSiteChecks, AgreeOnWhatAnImageMayList) {
  // The image reader's line check and the kernel's reading (parse_site and
  // the written form) are written differently; one table keeps them from
  // drifting apart.
  for (std::string line : {"aa.bb:443 tcp", "mx.aa.bb:25 udp", "AA.bb:443 tcp", "localhost:80 tcp", "db.internal:5432 tcp",
                           "10.0.0.1:443 tcp", "host.0x1f:443 tcp", "example:443 tcp", "mx.aa.bb:25 tcp", "aa.bb:0443 tcp",
                           "aa.bb:65536 udp", "aa.bb:443  tcp", "aa.bb:443 TCP", "aa.bb:443 tcp ", "a.0xg:1 udp", "a.0x:1 udp",
                           "a-.bb:1 tcp", "aa.bb.:1 tcp", "example.com:1 tcp", "x.example:1 tcp", "a.b:1 tcp", "a.1b:65535 udp"}) {
    const bool image = tazuri_zq::valid_image_site(line);
    // The kernel's check reads a record made of lines, so the line feed is added here; the image
    // check takes the bare line. Only the verdicts are compared, so a rule changed on one side has
    // to be changed on the other as well.
    const bool kernel = kernel_check_sites_record(line + "\n").has_value();
    EXPECT_EQ(image, kernel) << line;
  }
}

TEST(NormalizeSiteList, SortsDropsAndCaps) {
  // Port 0 and the capitalised name are dropped without an error, and the repeated entry is
  // merged. Equal names and ports are ordered tcp before udp.
  const std::vector<Site> in = {{"b.zz", 443, SiteKind::Tcp}, {"a.zz", 443, SiteKind::Udp}, {"a.zz", 443, SiteKind::Tcp},
                                {"a.zz", 443, SiteKind::Tcp}, {"c.zz", 0, SiteKind::Tcp},  {"Bad.zz", 1, SiteKind::Tcp}};
  EXPECT_EQ(normalize_site_list(in), (std::vector<Site>{{"a.zz", 443, SiteKind::Tcp}, {"a.zz", 443, SiteKind::Udp},
                                                        {"b.zz", 443, SiteKind::Tcp}}));
  std::vector<Site> many;
  // Builds 65 sites from s164 down to s100. Descending input shows that sorting comes before the
  // cap: s164 is the one lost, where cutting first would have lost s100. Adding 100 keeps the
  // numbers at three digits, so text order equals number order.
  for (int i = 64; i >= 0; --i) many.push_back({"s" + std::to_string(100 + i) + ".zz", 1, SiteKind::Tcp});
  const auto kept = normalize_site_list(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front().name, "s100.zz");
  EXPECT_EQ(kept.back().name, "s163.zz");
}

TEST(NormalizeScopeList, DropsBinNetAndNul) {
  // /bin, /net and what lies below them are dropped, also when reached through "..", but /network
  // stays because whole components are compared. A path with a NUL goes as well. The two modes of
  // /a are different entries and both remain, r before rw.
  const FsScope in = {{"/bin", ScopeMode::Rw}, {"/bin/x", ScopeMode::R}, {"/net", ScopeMode::R}, {"/network", ScopeMode::Rw},
                      {"/a", ScopeMode::Rw},   {"/a", ScopeMode::R},     {"/a/", ScopeMode::Rw}, {std::string("/z\0", 3), ScopeMode::R},
                      {"x/../net/y", ScopeMode::R}};
  EXPECT_EQ(normalize_scope_list(in), (FsScope{{"/a", ScopeMode::R}, {"/a", ScopeMode::Rw}, {"/network", ScopeMode::Rw}}));
}

}  // namespace
