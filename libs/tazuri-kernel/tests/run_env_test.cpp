// The sites and file scope a run's environment carries, and the refusals
// of a run whose allowance cannot be read.
#include <tazuri_kernel/run_env.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tazuri_kernel;

// Checks how a run's permitted sites and file scope are taken out of its environment and parsed.
// Taking removes the variable from the list and then reads it, and a value that cannot be read
// becomes one fixed sentence for the person, chosen by the kind of run. The parse tables below pin
// the detailed reasons that this sentence hides. Lambdas flatten a result or its error into one
// string, so a single table can cover both.
TEST(NetSites, TakenFromTheEnvironment) {
  EnvList none = {{"A", "1"}};
  EXPECT_EQ(take_net_sites_env(none, RunKind::Program).value(), std::vector<Site>{});
  // Two entries are refused even though they are equal, and both still leave the list.
  EnvList twice = {{"TAZURI_NET_SITES", "tcp=a.zz:1"}, {"B", "2"}, {"TAZURI_NET_SITES", "tcp=a.zz:1"}};
  EXPECT_EQ(take_net_sites_env(twice, RunKind::Program).error(),
            "the machine could not say which sites this program may reach, so it was not run");
  EXPECT_EQ(twice, (EnvList{{"B", "2"}}));
  EnvList bad_app = {{"TAZURI_NET_SITES", "tcp=Svc.zz:1"}};
  EXPECT_EQ(take_net_sites_env(bad_app, RunKind::App).error(),
            "the machine could not say which sites this app may reach, so it was not opened");
  EnvList bad_service = {{"TAZURI_NET_SITES", "x"}};
  EXPECT_EQ(take_net_sites_env(bad_service, RunKind::Service).error(),
            "the machine could not say which sites this service may reach, so it was not started");
  EnvList good = {{"TAZURI_NET_SITES", "udp=b.zz:53 tcp=a.zz:443"}};
  // The value names b.zz first, but the result comes back sorted by name.
  EXPECT_EQ(take_net_sites_env(good, RunKind::Program).value(),
            (std::vector<Site>{{"a.zz", 443, SiteKind::Tcp}, {"b.zz", 53, SiteKind::Udp}}));
  EXPECT_TRUE(good.empty());
  const EnvList plain = {{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(strip_net_sites_env(plain), plain);
  // Stripping drops the entry without parsing it, so an unreadable value is no error here.
  EXPECT_EQ(strip_net_sites_env(EnvList{{"TAZURI_NET_SITES", "x"}, {"A", "1"}}), (EnvList{{"A", "1"}}));
}

TEST(NetSites, ParseTable) {
  auto outcome = [](std::string_view v) {
    auto sites = parse_net_sites(v);
    if (!sites) return sites.error();
    std::string out;
    for (const Site& s : *sites) out += site_text(s) + ";";
    return out;
  };
  // Extra spaces between entries are skipped, and equal names are ordered by port, 53 before 443.
  EXPECT_EQ(outcome("tcp=svc.lake.zz:443  udp=svc.lake.zz:53"), "svc.lake.zz:53 udp;svc.lake.zz:443 tcp;");
  // Only a space separates entries. The tab stays inside the first one, so everything after its
  // colon is taken as the port.
  EXPECT_EQ(outcome("tcp=svc.lake.zz:443\tudp=svc.lake.zz:53"), "`443\tudp=svc.lake.zz:53` is not a port from 1 to 65535");
  EXPECT_EQ(outcome("TCP=svc.lake.zz:443"), "`TCP` is not `tcp` or `udp`");
  EXPECT_EQ(outcome("tcp=Svc.lake.zz:443"), "`Svc.lake.zz` is not a name as the machine writes one");
  EXPECT_EQ(outcome("tcp=svc.lake.zz:0443"), "`0443` is not a port from 1 to 65535");
  EXPECT_EQ(outcome("tcp=svc.lake.zz:0"), "`0` is not a port from 1 to 65535");
  // A leading plus is accepted in this list, while parse_site refuses the same port when a person
  // types it.
  EXPECT_EQ(outcome("tcp=svc.lake.zz:+443"), "svc.lake.zz:443 tcp;");
  EXPECT_EQ(outcome("tcp=svc.lake.zz"), "`svc.lake.zz` names no port");
  EXPECT_EQ(outcome("svc.lake.zz:1"), "a site has no `=`");
  EXPECT_EQ(outcome(""), "");
  // One byte over the limit. Spaces alone would otherwise parse as an empty list, so the length
  // must be checked on the raw text.
  EXPECT_EQ(outcome(std::string(16897, ' ')), "the sites are longer than 16896 bytes");
  std::string many;
  for (int i = 0; i < 64; ++i) many += "tcp=s" + std::to_string(i) + ".zz:1 ";
  EXPECT_EQ(parse_net_sites(many)->size(), 64u);
  // The 65th entry repeats the first, so the limit counts entries as written, before duplicates
  // are merged.
  EXPECT_EQ(outcome(many + "tcp=s0.zz:1"), "a run may reach at most 64 sites");
}

TEST(FsScope, ParseTable) {
  auto outcome = [](std::string_view v) {
    auto scope = parse_fs_scope(v);
    if (!scope) return scope.error();
    std::string out;
    // The mode is printed as its number, which ties the table to the enum's values: 0 for r, 1 for
    // rw, 2 for rw-nodot, 3 for rw-file, 4 for r-file and 5 for rw-one.
    for (const ScopeEntry& e : *scope) out += std::to_string(static_cast<int>(e.mode)) + ":" + e.path + ";";
    return out;
  };
  EXPECT_EQ(outcome("rw=/home/a%20b r=/"), "0:/;1:/home/a b;");
  EXPECT_EQ(outcome("rw=/home/"), "`/home/` is not a whole path");
  EXPECT_EQ(outcome("rw=home"), "`home` is not a whole path");
  EXPECT_EQ(outcome("rw=/a/../b"), "`/a/../b` is not a whole path");
  // The length 26 is given because the decoded NUL would end a plain literal: 6 bytes of quoted
  // path and 20 of sentence.
  EXPECT_EQ(outcome("rw=/a%00b"), std::string("`/a\0b` is not a whole path", 26));
  EXPECT_EQ(outcome("rw="), "`` is not a whole path");
  EXPECT_EQ(outcome("rw=/a%2"), "a scope escape is cut short");
  // A character beyond ASCII after the single digit counts as a cut escape, not as a bad hex
  // digit.
  EXPECT_EQ(outcome("rw=/a%2\xc3\xa9"), "a scope escape is cut short");
  EXPECT_EQ(outcome("rw=/a%zz"), "a scope escape is not hex");
  // The escape itself is valid hex, but the byte 0xff cannot occur in UTF-8.
  EXPECT_EQ(outcome("rw=/a%ff"), "a scope path is not text");
  EXPECT_EQ(outcome("rw=/a%C3%A9"), "1:/a\xc3\xa9;");
  EXPECT_EQ(outcome("rwx=/a"), "`rwx` is not a scope entry");
  EXPECT_EQ(outcome("/a"), "a scope entry has no `=`");
  EXPECT_EQ(outcome("r-file=/etc/x"), "4:/etc/x;");
  // Entries under /bin and /net are left out of the result without an error, while the others keep
  // their own modes.
  EXPECT_EQ(outcome("rw-nodot=/a rw-file=/b rw-one=/c rw=/bin/x r=/net"), "2:/a;3:/b;5:/c;");
  EXPECT_EQ(outcome(std::string(65537, ' ')), "the scope is longer than 65536 bytes");
}

TEST(FsScope, TakenFromTheEnvironment) {
  EnvList none;
  // No variable gives an empty optional, which callers can tell apart from a scope that was read.
  EXPECT_EQ(take_fs_scope_env(none).value(), std::optional<FsScope>());
  EnvList twice = {{"TAZURI_FS_SCOPE", "r=/"}, {"TAZURI_FS_SCOPE", "r=/"}};
  EXPECT_EQ(take_fs_scope_env(twice).error(), "the machine could not say what this program may touch, so it was not run");
  EXPECT_TRUE(twice.empty());
  EnvList one = {{"TAZURI_FS_SCOPE", "rw=/home/ann"}, {"X", "y"}};
  EXPECT_EQ(take_fs_scope_env(one).value(), std::optional<FsScope>(FsScope{{"/home/ann", ScopeMode::Rw}}));
  EXPECT_EQ(one, (EnvList{{"X", "y"}}));
}

}  // namespace
