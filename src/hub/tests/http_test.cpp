// Hub requests against a real server on 127.0.0.1: what is sent, and the
// display text of every way a reply can go wrong.
#include "hub/http.hpp"

#include "fake_hub.hpp"

#include <gtest/gtest.h>

namespace tolvane::hub {
namespace {

using testing::FakeHub;
using testing::ScriptedReply;
using testing::SeenRequest;

// The record that replies are decoded into: `a` must be present and be text, while a missing `b`
// reads as 0, so {"a":"x"} is accepted and {"a":1} is not.
struct Pair {
  std::string a;
  std::int32_t b = 0;
  static const records::Table<Pair>& table() {
    // The table is built on the first call and kept for the whole run, since callers get a
    // reference to it. Its name "struct Pair" turns up in the decode error for a null body.
    static const records::Table<Pair> t = records::Table<Pair>("struct Pair").required("a", &Pair::a).defaulted("b", &Pair::b);
    return t;
  }
};

TEST(HubHttp, SendsTheHubHeadersAndBody) {
  FakeHub hub([](const SeenRequest&) { return ScriptedReply{200, "application/json", R"({"a":"x","b":2})"}; });
  HubRequest request = hub_request(true, hub.url() + "/api/thing", Secret("tok-1"));
  json_body(request, R"({"k":1})");
  auto read = hub_fetch<Pair>(request);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->b, 2);
  auto seen = hub.seen();
  // An ASSERT, because the checks below index the first request; it also proves that one fetch
  // sends one request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/thing");
  EXPECT_EQ(seen[0].headers["user-agent"], "tolvane/0.15.1");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"k":1})");
}

// Each path of the scripted server provokes one outcome, and the fallthrough reply is the good
// one. All go through hub_fetch, so transport and status failures return before hub_decode is
// reached.
TEST(HubHttp, BadRepliesGiveTheirDisplayTexts) {
  std::string long_body(5000, 'e');
  // 5 * 1024 * 1024 is 5242880 bytes, past the 4194304 of the cap. The brackets make it
  // well-formed JSON, so the size is what gets reported.
  std::string big(5 * 1024 * 1024, ' ');
  big[0] = '[';
  big[big.size() - 1] = ']';
  FakeHub hub([&](const SeenRequest& r) -> ScriptedReply {
    // The mixed case and the charset parameter check that HTML is recognised without an exact
    // match of the content type.
    if (r.target == "/html") return {200, "Text/HTML; charset=utf-8", "<html></html>"};
    if (r.target == "/long") return {500, "text/plain", long_body};
    if (r.target == "/page") return {502, "text/html", "<!DOCTYPE html><html><head><title>Bad Gateway</title></head></html>"};
    if (r.target == "/empty") return {404, "text/plain", ""};
    if (r.target == "/big") return {200, "application/json", big};
    if (r.target == "/slow") return {200, "application/json", "{}", {}, std::chrono::milliseconds(1500)};
    if (r.target == "/bad") return {200, "application/json", R"({"a":1})"};
    if (r.target == "/blank") return {200, "application/json", "  \n"};
    if (r.target == "/cut") return {200, "application/json", "[1,", {}, {}, 100};
    return {200, "application/json", R"({"a":"x"})"};
  });
  // Folds success into the word "read", so that every outcome can be compared as one string.
  auto display = [&](std::string path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto read = hub_fetch<Pair>(hub_get(hub.url() + path, std::nullopt, timeout));
    return read ? std::string("read") : read.error().display();
  };
  EXPECT_EQ(display("/html"), "decode: " + std::string(html_reply_text));
  // The 5000-byte body lies well under the 64 KiB error cap, so the cut seen here is the one at
  // 600 characters.
  EXPECT_EQ(display("/long"), "HTTP 500: " + std::string(600, 'e') + "…");
  // For an HTML error page the explanation is the page's title, not its markup.
  EXPECT_EQ(display("/page"), "HTTP 502: Bad Gateway");
  EXPECT_EQ(display("/empty"), "HTTP 404");
  EXPECT_EQ(display("/big"), "the response was larger than the 4 MiB cap (5242880 bytes) — ask for less");
  // The 300 ms limit runs out before the 1500 ms reply. Only the first 26 characters are compared,
  // leaving the rest of the transport's wording open.
  EXPECT_EQ(display("/slow", std::chrono::milliseconds(300)).substr(0, 26), "network: timed out (Timeou");
  // Column 6 is the digit itself in {"a":1}, counting from 1.
  EXPECT_EQ(display("/bad"), "decode: invalid type: integer `1`, expected a string at line 1 column 6 :: {\"a\":1}");
  // The reader is handed "null" in place of the blank body, but the text after " :: " is the body
  // as received, two spaces and a newline.
  EXPECT_EQ(display("/blank"), "decode: invalid type: null, expected struct Pair at line 1 column 1 ::   \n");
  EXPECT_TRUE(display("/cut").starts_with("network: read body: ")) << display("/cut");
  EXPECT_EQ(display("/ok"), "read");
  // A blank body reads as null, which an optional record takes.
  auto none = hub_fetch<std::optional<Pair>>(hub_get(hub.url() + "/blank", std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(HubHttp, NetworkFailure) {
  // The port outlives the inner block while the server does not: once `gone` is destroyed, the
  // request should find nobody listening there.
  int port;
  {
    FakeHub gone([](const SeenRequest&) { return ScriptedReply{}; });
    port = std::stoi(gone.host().substr(gone.host().find(':') + 1));
  }
  auto read = hub_read_response(hub_send(hub_get("http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt)));
  ASSERT_FALSE(read);
  // The kind is checked as well because a timeout's display text also starts with "network: ".
  EXPECT_EQ(read.error().kind, HubError::Kind::Network);
  EXPECT_TRUE(read.error().display().starts_with("network: ")) << read.error().display();
}

// The two servers answer with different values of `a`, "o" and "h", so the decoded record tells
// which one served the final reply.
TEST(HubHttp, TokenNeverTravelsInClearOrToAnotherHost) {
  FakeHub other([](const SeenRequest&) { return ScriptedReply{200, "application/json", R"({"a":"o"})"}; });
  std::string other_url = "http://localhost:" + other.host().substr(other.host().find(':') + 1);
  FakeHub hub([&](const SeenRequest& r) -> ScriptedReply {
    if (r.target == "/away") return {302, "", "", {{"Location", other_url + "/there"}}};
    // A relative target stays on this server, so here the token has to survive the redirect.
    if (r.target == "/here") return {307, "", "", {{"Location", "/final"}}};
    return {200, "application/json", R"({"a":"h"})"};
  });
  auto away = hub_fetch<Pair>(hub_get(hub.url() + "/away", Secret("tok")));
  ASSERT_TRUE(away) << away.error().display();
  EXPECT_EQ(away->a, "o");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].headers.count("authorization"), 0u);
  auto here = hub_fetch<Pair>(hub_get(hub.url() + "/here", Secret("tok")));
  ASSERT_TRUE(here);
  EXPECT_EQ(hub.seen().back().target, "/final");
  EXPECT_EQ(hub.seen().back().headers["authorization"], "Bearer tok");

  // Plain http to anything but this computer, or a token that would break
  // the header, sends nothing.
  auto clear = hub_read_response(hub_send(hub_get("http://example.invalid/x", Secret("tok"))));
  ASSERT_FALSE(clear);
  // The exact text matters: a failed lookup of example.invalid would also be a network error, but
  // would not prove the refusal.
  EXPECT_EQ(clear.error().display(), "network: refusing to send a token over plain http to example.invalid");
  // Earlier steps already left requests on this server, so the count is compared before and after.
  // An error alone would not show that nothing was sent.
  std::size_t before = hub.seen().size();
  auto injected = hub_read_response(hub_send(hub_get(hub.url() + "/x", Secret("tok\r\nx-evil: 1"))));
  ASSERT_FALSE(injected);
  EXPECT_EQ(hub.seen().size(), before);
}

// Lengths are counted in characters, not bytes: "ééé" is six bytes but three characters, so a
// limit of 2 keeps two whole letters. url_encode works on bytes, turning "é" into %C3%A9.
TEST(HubHttp, TextHelpers) {
  EXPECT_EQ(ellipsize("abc", 3), "abc");
  EXPECT_EQ(ellipsize("abcd", 3), "abc…");
  EXPECT_EQ(ellipsize("ééé", 2), "éé…");
  EXPECT_EQ(ellipsize("", 0), "");
  EXPECT_EQ(url_encode("a b/é~-._"), "a%20b%2F%C3%A9~-._");
  EXPECT_EQ(read_error_body("ok\xFF"), "ok\xEF\xBF\xBD");
  // Escape and carriage return each become a space, while newline and tab stay, so a server's text
  // cannot carry terminal control sequences into the display.
  EXPECT_EQ(read_error_body("a\x1b[31mb\r\nc\td"), "a [31mb \nc\td");
  struct Case {
    HubError error;
    std::string_view text;
  };
  // A blank explanation drops the colon too. The cap is shown in the unit that fits: 65536 as 64
  // KiB, 1000 as plain bytes.
  const Case cases[] = {
      {HubError::network("x"), "network: x"},
      {HubError::http(500, "  "), "HTTP 500"},
      {HubError::decode("y"), "decode: y"},
      {HubError::timed_out("z"), "network: timed out (z)"},
      {HubError::too_large(65536, 70000), "the response was larger than the 64 KiB cap (70000 bytes) — ask for less"},
      {HubError::too_large(1000, 1001), "the response was larger than the 1000 B cap (1001 bytes) — ask for less"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(HubHttp, EventStream) {
  FakeHub hub([](const SeenRequest& r) -> ScriptedReply {
    if (r.target == "/denied") return {403, "text/plain", "no"};
    return {200, "text/event-stream", "data: one\n\ndata: two\n\n"};
  });
  std::string got;
  // The body may arrive in several pieces, so they are joined and only the whole is compared;
  // returning true keeps the stream going.
  auto open = hub_sse_request(hub.url() + "/s", Secret("t"), std::chrono::seconds(5), [&](std::string_view bytes) {
    got += bytes;
    return true;
  });
  ASSERT_TRUE(open) << open.error().display();
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(hub.seen()[0].headers["accept"], "text/event-stream");
  auto denied = hub_sse_request(hub.url() + "/denied", Secret("t"), std::chrono::seconds(5),
                                [](std::string_view) { return true; });
  ASSERT_FALSE(denied);
  // A refused stream reports its status and body like an ordinary request, not through `on_bytes`.
  EXPECT_EQ(denied.error().display(), "HTTP 403: no");
}

}  // namespace
}  // namespace tolvane::hub
