// The texts of the system files, the host-side services, the /net tree
// over a fake fabric link and the fabric request guard.
#include <gtest/gtest.h>

#include <tazuri_zq/constants.hpp>

#include <tazuri_kernel/fabric_guard.hpp>
#include <tazuri_kernel/services.hpp>
#include <tazuri_kernel/vfs.hpp>

#include "vfs_test_util.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::bytes;
using kernel_test::Disk;
using kernel_test::text_of;

// Covers what the kernel tells programs about grants, grid, owner and egress, and how it talks to
// other machines through /net. The first tests feed hand-made facts to functions that render text
// and compare whole files byte by byte. The later ones put a scripted link where the fabric would
// be, so a test decides each answer and can then inspect the requests that were sent. The request
// guard sits in front of that link and either answers by itself, refuses, or passes a cleaned
// request on.
TEST(Caps, SignedAndUnsignedLists) {
  GrantFacts facts = unsigned_grant_facts();
  EXPECT_EQ(caps_text(facts),
            "# every rung: this computer has not received a signed list yet\ndisk\nmail\nfabric\nedge\ninfer\nexec\napp\npublish\negress\ngpu\n");
  facts.is_signed = true;
  facts.generation = 7;
  // The rungs are given out of order and come out in the fixed order of the unsigned list. A limit
  // of 0 is left unwritten, so disk has no suffix and exec shows 60 calls and 2 at once.
  facts.rungs = {{"exec", {60, 0, 0, 2, 0}}, {"infer", {0, 0, 200000, 0, 0}}, {"disk", {}}};
  EXPECT_EQ(caps_text(facts), "# what this machine may do, signed by " + std::string(tazuri_zq::hub_public_name) +
                                  " (generation 7)\ndisk\ninfer 200000 tokens/day\nexec 60 calls/min 2 at once\n"
                                  "# not allowed: mail fabric edge app publish egress gpu\n");
  // For repeated names the first entry counts: disk gets 1 call per minute and lab 5 units. The
  // second number reads as ms/min for gpu but units/min for lab. The names owner and lab follow
  // the common rungs and are not listed as refused when absent.
  facts.rungs = {{"lab", {0, 5, 0, 0, 0}}, {"owner", {}}, {"disk", {1, 0, 0, 0, 0}}, {"disk", {2, 0, 0, 0, 0}}, {"lab", {}},
                 {"gpu", {0, 1500, 0, 0, 0}}, {"mail", {0, 0, 100, 0, 0}}};
  EXPECT_EQ(caps_text(facts), "# what this machine may do, signed by " + std::string(tazuri_zq::hub_public_name) +
                                  " (generation 7)\ndisk 1 calls/min\nmail 100 messages/day\ngpu 1500 ms/min\nowner\nlab 5 units/min\n"
                                  "# not allowed: fabric edge infer exec app publish egress\n");
  facts.rungs.clear();
  // A signed list without rungs refuses all ten common ones, unlike the unsigned list, which shows
  // them as allowed.
  EXPECT_TRUE(caps_text(facts).ends_with("\n# not allowed: disk mail fabric edge infer exec app publish egress gpu\n"));
}

TEST(GridAndPersona, Texts) {
  GrantFacts facts = unsigned_grant_facts();
  EXPECT_EQ(grid_text(facts), "public public library=yes\n");
  EXPECT_EQ(persona_text(facts), std::nullopt);
  // An empty access word is shown as closed. Below, an empty grid name falls back to the id, while
  // a name of one space counts as a name and becomes an underscore.
  facts.grid = {"g1", "lab-west", "", false};
  EXPECT_EQ(grid_text(facts), "lab-west closed library=no\n");
  facts.grid = {"g1", "", "open", true};
  EXPECT_EQ(grid_text(facts), "g1 open library=yes\n");
  facts.grid = {"g1", " ", "open", true};
  EXPECT_EQ(grid_text(facts), "_ open library=yes\n");
  // Fields are split by spaces, so blanks inside a value become underscores and the control
  // character is dropped.
  facts.grid = {"g1", "my lab\x07", "a\tb", true};
  EXPECT_EQ(grid_text(facts), "my_lab a_b library=yes\n");

  facts.is_signed = true;
  // Both the name and the kind are lowercased before they are judged.
  facts.owner = {"Ann@Lab", "Person"};
  EXPECT_EQ(persona_text(facts), "ann@lab person\n");
  // The name needs exactly one @ with text on both sides and no space; otherwise no persona text
  // is made at all.
  for (const char* bad : {"ann", "@lab", "ann@", "a@b@c", "a b@c"}) {
    facts.owner = {bad, "person"};
    EXPECT_EQ(persona_text(facts), std::nullopt) << bad;
  }
  facts.owner = {"ann@lab", "robot"};
  EXPECT_EQ(persona_text(facts), std::nullopt);
  // 157 + 4 = 161 bytes: the shape is right, so length is what refuses it.
  EXPECT_FALSE(persona_name_ok(std::string(157, 'a') + "@bcd"));

  facts.grid = {"g1", "lab", "", false};
  const std::string hub(tazuri_zq::hub_public_name);
  // The name comes from between the backquotes of the hub's message. When they are empty, as in
  // the next check, the machine name passed in is used instead.
  EXPECT_EQ(not_on_grid_wording(facts, "m", "mail_unknown_target: no `bob` on " + hub), "bob is not on your grid (lab)");
  EXPECT_EQ(not_on_grid_wording(facts, "m", "fabric_unknown_target: no `` on " + hub), "m is not on your grid (lab)");
  // Only the unknown-target codes are reworded; other refusals keep their own text, and so does
  // any message when the grid has no id.
  EXPECT_EQ(not_on_grid_wording(facts, "m", "mail_refused: no `bob` on " + hub), std::nullopt);
  facts.grid.id = "";
  EXPECT_EQ(not_on_grid_wording(facts, "m", "mail_unknown_target: no `bob` on " + hub), std::nullopt);
}

TEST(EgressAndOwner, Files) {
  // Blanks and stray commas inside values are removed and empty list items skipped, because spaces
  // and commas separate the file's own columns and items.
  EXPECT_EQ(render_egress_file({{"api .zz", 443, {"fetch", " stream,"}, {"1.2.3.4", ""}}}), "api.zz 443 fetch,stream 1.2.3.4\n");
  // Empty lists still keep their column separators, hence the two spaces at the end.
  EXPECT_EQ(render_egress_file({{"x", 1, {}, {}}}), "x 1  \n");
  // Repeated permissions are written once, in first-seen order. In the checks below, the last flag
  // gives agents+change even without the one before it, and a second row for the same name is
  // ignored.
  EXPECT_EQ(owner_file_text({{"mail", {"mail.read", "mail.send", "mail.read"}, true, false}}), "mail mail.read,mail.send agents\n");
  EXPECT_EQ(owner_file_text({{"mail", {"mail.read"}, false, true}}), "mail mail.read agents+change\n");
  EXPECT_EQ(owner_file_text({{"mail", {"mail.read"}, false, false}, {"mail", {"mail.send"}, true, false}}), "mail mail.read\n");
  // The first three rows fail on the name: capitals, a leading hyphen, 33 characters. The last has
  // a good name but no usable permission, each being foreign, incomplete or too long, so the whole
  // row disappears.
  EXPECT_EQ(owner_file_text({{"Mail", {"Mail.read"}, false, false},
                             {"-x", {"-x.a"}, false, false},
                             {std::string(33, 'a'), {std::string(33, 'a') + ".r"}, false, false},
                             {"mail", {"cal.read", "mail", "mail.", "mail." + std::string(92, 'a')}, false, false}}),
            "");
  NoEgress egress;
  EXPECT_EQ(egress.connection_call("fetch").error(), "egress_refused: this computer lends no internet access");
  UnsignedGrant grant;
  // Usage has one entry for each rung of the current grant, so the two lists can be read side by
  // side.
  EXPECT_EQ(grant.usage().size(), grant.current().rungs.size());
  EXPECT_EQ(grant.generation(), 0u);
}

// Hands out queued answers first in, first out, and records each request before answering, so
// failed requests are visible too. With the queue empty it reports the machine as unreachable,
// which shows up a request the test did not plan for.
class FakeLink : public FabricLink {
public:
  std::expected<FabricResponse, std::string> fetch(const FabricRequest& request) override {
    seen.push_back(request);
    if (answers.empty()) return std::unexpected(std::string("fabric_unreachable: gone"));
    // Copied out before the erase, which destroys the queued element.
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::vector<std::expected<FabricResponse, std::string>> answers;
  std::vector<FabricRequest> seen;
};

FabricResponse answer(std::uint16_t status, std::string_view body = "") { return FabricResponse{status, {}, bytes(body)}; }

TEST(NetTree, LookupsListingsWritesAndDeletes) {
  Disk disk;
  auto link = std::make_shared<FakeLink>();
  disk.v().fabric = link;
  // Listing lines hold name and kind, then optionally size and time, split by tabs. The size may
  // carry a plus, and a line without a tab does not spoil the others.
  link->answers = {answer(200, "b.txt\tf\nd1\td\t+12\t7\nnotab\r\n")};
  auto b = vfs_lookup(disk.v(), "/", "/net/m/a/b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(link->seen.back().method, "GET");
  EXPECT_EQ(link->seen.back().path, "/_ls/a");
  // No answer is queued here, so d1 has to come from what the previous listing left behind.
  auto d1 = vfs_node_by_id(disk.v(), *vfs_lookup(disk.v(), "/", "/net/m/a/d1"));
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->kind, NodeKind::Folder);
  EXPECT_EQ(d1->size, 12u);
  EXPECT_EQ(d1->mtime, 7u);

  // The folder's listing is refused with 403, so the lookup falls back to a HEAD request for the
  // file itself.
  link->answers = {answer(403), answer(200)};
  auto c = vfs_lookup(disk.v(), "/", "/net/m/x/c.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(link->seen.back().method, "HEAD");
  // The same path on two machines must give two nodes, or their contents would be mixed up.
  EXPECT_NE(*vfs_lookup(disk.v(), "/", "/net/other/a/d1"), *vfs_lookup(disk.v(), "/", "/net/m/a/d1"));

  link->answers = {answer(201)};
  auto put = vfs_write_file(disk.v(), "/", "/net/m/new.txt", bytes("abc"), 1);
  ASSERT_TRUE(put);
  EXPECT_EQ(vfs_node_by_id(disk.v(), *put)->size, 3u);
  // 202 does not count as stored, although it is in the 200 range. The trimmed body becomes the
  // reason shown.
  link->answers = {answer(202, "  later \n")};
  EXPECT_EQ(vfs_write_file(disk.v(), "/", "/net/m/new.txt", bytes("abc"), 1).error(),
            (FsError{FsErrorKind::Message, "m answered 202: later"}));
  link->answers = {answer(409)};
  // 409 on a folder delete means that it is not empty. The doubled slash is reduced to one, both
  // in the error and in the path sent.
  EXPECT_EQ(vfs_remove_dir(disk.v(), "/", "/net/m/docs//", 1).error(), (FsError{FsErrorKind::NotEmpty, "/net/m/docs/"}));
  EXPECT_EQ(link->seen.back().path, "/docs/");
  EXPECT_EQ(vfs_list_folder(disk.v(), "/", "/")->at(1).name, "net") << "a fabric link shows /net in the root";

  // The read uses two answers: the folder listing that finds the file, then the content request
  // that fails. The refusal code stays in the message here, but the unreachable code is cut off in
  // the next case.
  link->answers = {answer(200, "b.txt\tf\n"), std::unexpected(std::string("egress_refused: no"))};
  EXPECT_EQ(vfs_read_file(disk.v(), "/", "/net/m/a/b.txt").error(), (FsError{FsErrorKind::Message, "m: egress_refused: no"}));
  link->answers = {answer(200, "b.txt\tf\n"), std::unexpected(std::string("fabric_unreachable: gone away"))};
  EXPECT_EQ(vfs_read_file(disk.v(), "/", "/net/m/a/b.txt").error(), (FsError{FsErrorKind::Message, "m: gone away"}));
}

TEST(FabricGuard, RefusesRewritesAndStrips) {
  const std::string hub(tazuri_zq::hub_host_name);
  FakeLink link;
  link.answers = {answer(200), answer(200), answer(200), answer(200)};
  // With the first argument true, the guard answers 403 itself and the link sees nothing. The same
  // request with false goes through to the link.
  auto ask = fabric_request_guard(true, link, {hub, "GET", "/caps/ask/", {}, {}});
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->status, 403);
  EXPECT_EQ(text_of(ask->body), "{\"reason\":\"only this machine's owner can ask for more\"}");
  EXPECT_EQ(ask->body.size(), 55u);
  EXPECT_TRUE(link.seen.empty());
  EXPECT_TRUE(fabric_request_guard(false, link, {hub, "GET", "/caps/ask/", {}, {}}));
  EXPECT_EQ(link.seen.size(), 1u);

  // Host and path are brought to one form first: blanks, scheme, trailing dot and slash go, case
  // is folded, %61 is decoded to a, and the query is ignored.
  EXPECT_TRUE(is_hub_ask_request(" https://" + hub + "./ ", "/CAPS/%61sk?x=1"));
  // The host is read once for both hub tests: a port does not hide the hub.
  EXPECT_TRUE(is_hub_ask_request(hub + ":443", "/caps/ask"));
  EXPECT_TRUE(is_hub_ask_request("HTTPS://" + hub, "/caps/ask"));
  // The guard knows the hub by the host of the application's default hub
  // address.
  EXPECT_TRUE(is_hub_ask_request("https://hub.tolvane.dev/", "/caps/ask"));

  // Dot segments are resolved and %5F is decoded to an underscore before the comparison, so
  // different spellings of one path get one verdict.
  for (const char* path : {"/_actor", "/x/../_actor/inbox", "/%5Factor"}) EXPECT_TRUE(is_actor_message(path, {})) << path;
  // The segment must match whole; a longer name with the same beginning is an ordinary path.
  EXPECT_FALSE(is_actor_message("/_actors", {}));
  // The trace header alone marks the message, whatever its path.
  EXPECT_TRUE(is_actor_message("/x", {{"X-Quarn-Trace", "1"}}));
  // Actor messages are refused even with the first argument false, and as an error instead of a
  // response.
  auto actor = fabric_request_guard(false, link, {"m", "GET", "/_actor", {}, {}});
  ASSERT_FALSE(actor);
  EXPECT_TRUE(actor.error().starts_with("fabric_refused: "));

  ASSERT_TRUE(fabric_request_guard(false, link, {"m", "GET", "/x", {{"a", "1"}, {"X-Pindral-Sealed", "s"}, {"b", "2"}}, {}}));
  // The sealed header is taken out before the request is forwarded, and the remaining headers keep
  // their order.
  EXPECT_EQ(link.seen.back().headers, (FabricHeaders{{"a", "1"}, {"b", "2"}}));

  // Each spelling must reduce to /kb. %256bb needs two rounds of decoding, first to %6bb and then
  // to kb; the backslash counts as a slash, and U+212A, the Kelvin sign, lowercases to k.
  for (const char* path : {"/kb", "/KB/", "/%6bb", "/%256bb", "/x/../kb", "\\kb", "/\u212Ab"}) {
    auto route = library_route(true, hub, path);
    ASSERT_TRUE(std::holds_alternative<FabricResponse>(route)) << path;
    EXPECT_EQ(text_of(std::get<FabricResponse>(route).body),
              "{\"code\":\"library_refused\",\"reason\":\"Knowledge stores are read from the owner's own sessions on this machine.\"}");
  }
  // Any public parameter the caller wrote is dropped, in any case and with or without encoded
  // brackets. Then public=1 is put first, the other parameters follow and the fragment goes.
  EXPECT_EQ(std::get<LibraryRewritten>(library_route(true, hub, "/library/a?b=2&public=0&Public%5B%5D=1#f")).path,
            "/library/a?public=1&b=2");
  EXPECT_EQ(std::get<LibraryRewritten>(library_route(true, hub + ":443", "/library")).path, "/library?public=1");
  EXPECT_TRUE(std::holds_alternative<LibraryRewritten>(library_route(true, hub, "/lib/../library")));
  // With the first argument false, nothing is refused or rewritten, not even /kb.
  EXPECT_TRUE(std::holds_alternative<LibraryUnhandled>(library_route(false, hub, "/kb")));
  EXPECT_EQ(json_quote("a\"\\\t\x1f\x7f"), "\"a\\\"\\\\\\t\\u001f\\u007f\"");
}

}  // namespace
