// The browse_web tool: the HTML steps as tables of small pages, then real
// fetches from a server the test starts on 127.0.0.1 (plain and https):
// the header, failed statuses, redirects and their limit, the body cap at
// its boundary, and every address on this computer, the local network or a
// cloud metadata service refused, also when a redirect leads there.
#include "daemon/web_fetch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "testkit/script_server.hpp"

namespace tolvane::daemon {
namespace {

// Each row is decoded and compared as a whole. A reference that cannot be decoded has to come back
// exactly as typed: unknown or differently cased names, surrogates such as D800, numbers past
// 10FFFF and numbers too large for 32 bits such as 4294967296. A number may carry a plus sign, so
// the one with +67 gives C.
TEST(WebFetchHtml, CharacterReferences) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  // The length limit in numbers: the name #0000065 has eight characters, so its semicolon is the
  // ninth and it decodes to A; #000000065 has ten characters and stays as it is.
  const std::vector<Case> cases{
      {"a &lt;b&gt; &amp; &quot;c&quot;", "a <b> & \"c\""},
      {"&apos;&#39;&rsquo;&lsquo;&rdquo;&ldquo;", "''''\"\""},
      {"x&nbsp;y&#160;z", "x y z"},
      {"&#xA0;", "\u00a0"},  // only the decimal spelling is in the table
      {"&mdash;&ndash;&hellip;", "\u2014\u2013\u2026"},
      {"&#8212; &#x41;&#X42; &#+67; &#x+44;", "\u2014 AB C D"},
      {"&unknown; &AMP; &Lt;", "&unknown; &AMP; &Lt;"},
      {"&#xD800; &#55296; &#x110000; &#4294967296;", "&#xD800; &#55296; &#x110000; &#4294967296;"},
      {"&#x; &#; &#12a; &", "&#x; &#; &#12a; &"},
      // ";" beyond the ninth character after "&": no reference
      {"&abcdefghi; &#000000065;", "&abcdefghi; &#000000065;"},
      {"&#0000065;", "A"},  // a name of eight characters
      {"&&amp;", "&&"},
      {"café 日本 &amp; ü", "café 日本 & ü"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_html_entities(c.text), c.decoded) << c.text;
}

// An element is removed from its opening tag through its closing tag, whatever the letter case of
// either. Without a closing tag, or when the opening tag itself never ends, the rest of the text
// goes with it.
TEST(WebFetchHtml, RemovingAnElement) {
  struct Case {
    const char* text;
    const char* name;
    const char* left;
  };
  const std::vector<Case> cases{
      {"a<script>x</script>b<SCRIPT type=t>y</Script>c", "script", "abc"},
      {"text<script>never closed", "script", "text"},
      {"text<script never ends", "script", "text"},
      {"a<svgz>inner</svg>b", "svg", "ab"},  // a longer name that begins with it counts
      {"no element here", "style", "no element here"},
      {"<style>a</style><style>b</style>end", "style", "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(remove_html_element(c.text, c.name), c.left) << c.text;
}

// The results depend on the order of the steps: a script is dropped together with the tag inside
// its string, and references are decoded after tags are stripped, so an escaped tag survives as
// visible text.
TEST(WebFetchHtml, PageText) {
  struct Case {
    const char* what;
    const char* html;
    // Empty when the page has no title and also when the title is never closed; in that case its
    // words still appear in the text.
    std::optional<std::string> title;
    const char* text;
  };
  // Runs of line ends shrink to one blank line at most, so three br tags, a div and a p leave the
  // same gap as two paragraphs. A less-than sign opens a tag even before a blank, which is why the
  // stray one swallows the rest of its page. A closed title shows up twice, as the title and as
  // the first line of the text.
  const std::vector<Case> cases{
      {"paragraphs", "<p>one</p><p>two</p>", std::nullopt, "one\n\ntwo"},
      {"many line-ending tags in a row", "a<br><br><br><div><p>b", std::nullopt, "a\n\nb"},
      {"a script before text", "<script>var x = '<p>';</script>only this", std::nullopt, "only this"},
      {"an unclosed script", "kept<script>gone<p>gone too", std::nullopt, "kept"},
      {"a stray less-than", "1 < 2 and more", std::nullopt, "1"},
      {"inline tags stay on the line", "<b>bold</b> and <a href='x'>link</a>", std::nullopt, "bold and link"},
      {"closing tags with blanks", "a< / LI >b</ TR>c", std::nullopt, "a\nb\nc"},
      {"white space collapsed per line", "  a \t b  \r\n\n\n  c  ", std::nullopt, "a b\n\nc"},
      {"title decoded and collapsed", "<TITLE lang=en>Tom &amp;   Jerry\n</title>x", "Tom & Jerry", "Tom & Jerry\nx"},
      {"a title without its end", "<title>open", std::nullopt, "open"},
      {"non-ASCII letters", "<p>Ça va? Ελληνικά</p>", std::nullopt, "Ça va? Ελληνικά"},
      {"references decoded after tags", "&lt;p&gt; is text", std::nullopt, "<p> is text"},
  };
  for (const Case& c : cases) {
    const HtmlPageText page = html_page_text(c.html);
    EXPECT_EQ(page.title, c.title) << c.what;
    EXPECT_EQ(page.text, c.text) << c.what;
  }
}

// GoogleTest builds a new fixture for each test, so each has its own server and request log and
// can count requests from zero.
class WebFetch : public ::testing::Test {
 protected:
  testkit::ScriptServer server{testkit::source_file("src/daemon/tests/servers/web_server.py")};
  WebFetchOptions loopback{.allow_loopback = true, .ca_file = std::nullopt};

  // ASSERT macros need a function that returns void, so this check cannot sit in a constructor.
  // When it fails, GoogleTest skips the test body.
  void SetUp() override { ASSERT_GT(server.port(), 0) << "no python3 to serve pages"; }
  std::string at(std::string_view path) const { return server.base() + std::string(path); }
  // Request paths in the order the server logged them, one JSON object per line. A line without a
  // path makes at throw, which fails the test.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const std::string& line : server.log_lines()) out.push_back(nlohmann::json::parse(line).at("path"));
    return out;
  }
};

TEST_F(WebFetch, APageBecomesTextUnderItsHeader) {
  const std::string url = at("/page");
  // The blanks and the line end around the address must not reach the server, and on success the
  // header shows the trimmed address. Failure messages differ: they repeat the address as it was
  // given.
  const ToolOutcome got = browse_web_fetch("  " + url + "\n", "release notes", loopback);
  EXPECT_TRUE(got.ok);
  EXPECT_FALSE(got.needs_click);
  // The byte count is that of the body as received, not of the text below the dashes. The title
  // line appears because the page has a title; without one the dashes follow the content type
  // directly.
  EXPECT_EQ(got.text, "browse " + url + " — release notes\n"
                      "content-type: text/html; charset=utf-8, 339 bytes\n"
                      "title: Release & notes for v2\n"
                      "---\n"
                      "Release & notes for\nv2\nHome\n\nVersion 2\n\nFirst paragraph.\n\nSecond <one>\n\ncafé\n\n日本\n\na b — c");
  // The request went out trimmed, with the tool's own headers in order.
  const auto request = nlohmann::json::parse(server.log_lines().at(0));
  EXPECT_EQ(request.at("path"), "/page");
  // Only the three headers the tool sets are collected, so others that an HTTP client adds, such
  // as host, do not disturb the check of their order.
  std::vector<std::string> names;
  for (const auto& header : request.at("headers")) {
    const std::string name = header.at(0);
    if (name == "user-agent" || name == "accept" || name == "accept-language") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"user-agent", "accept", "accept-language"}));
  // A header that was not sent reads as an empty text from this map, so it fails its comparison
  // instead of throwing.
  std::map<std::string, std::string> values;
  for (const auto& header : request.at("headers")) values[header.at(0)] = header.at(1);
  EXPECT_EQ(values["user-agent"], "tolvane-daemon/0.1");
  EXPECT_EQ(values["accept"], "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.5");
  EXPECT_EQ(values["accept-language"], "en-US,en;q=0.9");
}

TEST_F(WebFetch, OutcomesByPath) {
  struct Case {
    std::string path;
    bool ok;
    std::string text;  // "{url}" stands for the address fetched
  };
  // The declared type does not settle everything: /doctype-text is sent as text/plain yet comes
  // back as a page with a title, while /plain keeps its b tags. In /latin1 the fourth byte is not
  // valid UTF-8 and becomes U+FFFD. After redirects the header names the last address, here
  // /redirect/0. A failed status shows the body without the line of dashes.
  const std::vector<Case> cases{
      {"/doctype-text", true, "browse {url}\ncontent-type: text/plain, 58 bytes\ntitle: Sniffed\n---\nSniffed\none\n\ntwo"},
      {"/plain", true, "browse {url}\ncontent-type: text/plain; charset=utf-8, 17 bytes\n---\njust <b>text</b>\n"},
      {"/no-type", true, "browse {url}\ncontent-type: application/octet-stream, 7 bytes\n---\nuntyped"},
      {"/bad-type", true, "browse {url}\ncontent-type: application/octet-stream, 5 bytes\n---\ntyped"},
      {"/latin1", true, "browse {url}\ncontent-type: text/plain; charset=utf-8, 4 bytes\n---\ncaf\uFFFD"},
      {"/status/404", false, "browse {url}: HTTP 404\nno such page\n"},
      {"/status/500", false, "browse {url}: HTTP 500\nno such page\n"},
      {"/redirect/10", true, "browse {base}/redirect/0\ncontent-type: text/plain, 7 bytes\n---\narrived"},
      {"/redirect/11", false, "browse {url}: too many redirects (more than 10)"},
  };
  for (const Case& c : cases) {
    const std::string url = at(c.path);
    std::string want = c.text;
    // Only the first occurrence of each mark is replaced, so a row can use a mark once. The first
    // pair spells out its type because the element type of the list is deduced from it.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{url}", url}, {"{base}", server.base()}})
      if (auto p = want.find(mark); p != std::string::npos) want.replace(p, mark.size(), value);
    const ToolOutcome got = browse_web_fetch(url, std::nullopt, loopback);
    EXPECT_EQ(got.ok, c.ok) << c.path;
    EXPECT_EQ(got.text, want) << c.path;
  }
  // Ten redirects are followed; the eleventh is not asked for.
  size_t redirects = 0;
  for (const std::string& path : paths()) redirects += path.starts_with("/redirect/");
  // Two chains of eleven requests: /redirect/10 down to /redirect/0, and /redirect/11 down to
  // /redirect/1, where the next step would be one redirect too many.
  EXPECT_EQ(redirects, 11u + 11u);
}

TEST_F(WebFetch, MessagesShowTheAddressAsGiven) {
  const std::string url = " " + at("/status/404") + " ";
  EXPECT_EQ(browse_web_fetch(url, std::nullopt, loopback).text, "browse " + url + ": HTTP 404\nno such page\n");
  // The scheme check is exact about case, so HTTP in capitals is refused like ftp. The 7 cuts off
  // the seven characters of the plain scheme prefix before the capital one is put in its place.
  for (const std::string& refused : {std::string("ftp://example.com/x"), "HTTP://" + at("/page").substr(7), std::string("")}) {
    const ToolOutcome got = browse_web_fetch(refused, std::nullopt, loopback);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "browse " + refused + ": only http/https URLs are allowed");
  }
  // Of all the fetches above only the first reached the server; the refused ones failed before a
  // request was made.
  EXPECT_EQ(paths(), std::vector<std::string>{"/status/404"});
}

// The cap itself is already too much: 67108863 bytes pass and 67108864 are refused. The literal in
// the expected text also pins the value of the constant.
TEST_F(WebFetch, TheBodyCapAtItsBoundary) {
  const std::string under = at("/bytes/" + std::to_string(BROWSE_BODY_CAP - 1));
  const ToolOutcome fits = browse_web_fetch(under, std::nullopt, loopback);
  // The text is about 64 MB long, so a failure prints just its first 200 characters.
  EXPECT_TRUE(fits.ok) << fits.text.substr(0, 200);
  EXPECT_NE(fits.text.find("content-type: application/octet-stream, 67108863 bytes\n---\naaa"), std::string::npos);
  const std::string at_cap = at("/bytes/" + std::to_string(BROWSE_BODY_CAP));
  const ToolOutcome over = browse_web_fetch(at_cap, std::nullopt, loopback);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.text, "browse " + at_cap +
                           ": response exceeded 64 MB safety ceiling — widen `BROWSE_BODY_CAP` in daemon/toolbelt "
                           "if you trust this endpoint, or hit it with a more specific request.");
}

// This cap is inclusive, unlike the one for good pages: a body of exactly browse_error_body_cap
// bytes is shown in full. One byte more and the whole body is left out, not cut, so only the
// status line remains.
TEST_F(WebFetch, TheBodyOfAFailedStatusIsShownUpToItsCap) {
  const std::string fits = at("/error-bytes/" + std::to_string(browse_error_body_cap));
  const ToolOutcome shown = browse_web_fetch(fits, std::nullopt, loopback);
  EXPECT_FALSE(shown.ok);
  EXPECT_EQ(shown.text.size(), ("browse " + fits + ": HTTP 500\n").size() + browse_error_body_cap);
  const std::string over = at("/error-bytes/" + std::to_string(browse_error_body_cap + 1));
  EXPECT_EQ(browse_web_fetch(over, std::nullopt, loopback).text, "browse " + over + ": HTTP 500\n");
}

// What arrived before the break is not passed off as a page. Only the start of the message is
// compared, which leaves the wording of the cause open.
TEST_F(WebFetch, ABodyThatBreaksOffIsAReadError) {
  const ToolOutcome got = browse_web_fetch(at("/cut"), std::nullopt, loopback);
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(got.text.starts_with("browse " + at("/cut") + ": read body: ")) << got.text;
}

TEST_F(WebFetch, LocalAddressesAreRefusedAtEveryHop) {
  const WebFetchOptions by_default;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string what;
    // A reference and not a copy, because the request count at the end of the loop compares its
    // address with that of loopback to tell the two groups of rows apart.
    const WebFetchOptions& options;
    std::string url;
    std::string refused;  // the address named in the refusal
  };
  // The redirect rows use the loopback options so that the first hop is served. They show that
  // allowing loopback opens neither private, link-local nor unique-local addresses.
  const std::vector<Case> cases{
      {"this computer by number", by_default, at("/page"), "127.0.0.1"},
      {"this computer by name", by_default, "http://localhost:" + port + "/page", ""},
      {"this computer in IPv4-mapped IPv6", by_default, "http://[::ffff:127.0.0.1]:" + port + "/page", "::ffff:127.0.0.1"},
      {"a private network", by_default, "http://10.0.0.1/", "10.0.0.1"},
      {"a cloud metadata service", by_default, "http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"a shared (carrier) network", by_default, "http://100.64.0.1/", "100.64.0.1"},
      {"the unspecified address", by_default, "http://0.0.0.0:" + port + "/page", "0.0.0.0"},
      {"a redirect to the metadata service", loopback, at("/to?http://169.254.169.254/latest/meta-data/"), "169.254.169.254"},
      {"a redirect to a private network", loopback, at("/to?http://192.168.1.1/admin"), "192.168.1.1"},
      {"a redirect to a unique-local IPv6", loopback, at("/to?http://[fd00::1]/"), "fd00::1"},
      {"a redirect to link-local IPv6", loopback, at("/to?http://[fe80::1]/"), "fe80::1"},
  };
  for (const Case& c : cases) {
    // The log grows over all rows, so each row is judged by the difference: one request for a
    // redirecting row, none for an address refused at once.
    const size_t before = server.log_lines().size();
    const ToolOutcome got = browse_web_fetch(c.url, std::nullopt, c.options);
    EXPECT_FALSE(got.ok) << c.what;
    const std::string want_start = "browse " + c.url + ": ";
    EXPECT_TRUE(got.text.starts_with(want_start)) << c.what << ": " << got.text;
    // localhost may resolve to ::1 or 127.0.0.1 first: either is refused.
    if (!c.refused.empty())
      EXPECT_EQ(got.text, want_start + c.refused + " is this computer or a local network address; not fetched")
          << c.what;
    else
      EXPECT_TRUE(got.text.ends_with(" is this computer or a local network address; not fetched")) << got.text;
    // Nothing but the redirecting hop itself reached the server.
    EXPECT_EQ(server.log_lines().size() - before, &c.options == &loopback ? 1u : 0u) << c.what;
  }
}

// The message names both ends, the address asked for and the target of the redirect.
TEST_F(WebFetch, RedirectsToOtherSchemesAreRefused) {
  const ToolOutcome got = browse_web_fetch(at("/to?ftp://example.com/file"), std::nullopt, loopback);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "browse " + at("/to?ftp://example.com/file") +
                          ": redirect to ftp://example.com/file refused: only http/https URLs are allowed");
}

// Needs an https and a plain server side by side, so it does without the fixture.
TEST(WebFetchHttps, NeverFromHttpsDownToPlainHttp) {
  // Declared before the servers so that it is destroyed after them; the https server is given
  // certificate files made under this directory.
  testkit::TempDir dir;
  auto certificates = testkit::make_test_certificates(dir.path());
  if (!certificates) GTEST_SKIP() << certificates.error();
  testkit::ScriptServer https(testkit::source_file("src/daemon/tests/servers/web_server.py"), "requests.jsonl",
                              {certificates->certificate.string(), certificates->key.string()});
  testkit::ScriptServer plain(testkit::source_file("src/daemon/tests/servers/web_server.py"));
  ASSERT_GT(https.port(), 0) << "no python3 to serve pages";
  ASSERT_GT(plain.port(), 0);
  const WebFetchOptions options{.allow_loopback = true, .ca_file = certificates->authority.string()};
  const std::string base = "https://localhost:" + std::to_string(https.port());

  // The permitted case first: a redirect from https to https is followed, so the refusal below is
  // due to the change of scheme.
  const ToolOutcome direct = browse_web_fetch(base + "/redirect/1", std::nullopt, options);
  EXPECT_TRUE(direct.ok) << direct.text;
  EXPECT_TRUE(direct.text.starts_with("browse " + base + "/redirect/0\n")) << direct.text;

  const std::string target = plain.base() + "/plain";
  const ToolOutcome down = browse_web_fetch(base + "/to?" + target, std::nullopt, options);
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(down.text, "browse " + base + "/to?" + target + ": redirect from https to plain http refused: " + target);
  // The plain server saw no request at all, so the refusal comes before the target is contacted.
  EXPECT_TRUE(plain.log_lines().empty());

  // Without the test authority the server is not trusted at all.
  const ToolOutcome untrusted = browse_web_fetch(base + "/plain", std::nullopt, {.allow_loopback = true, .ca_file = {}});
  EXPECT_FALSE(untrusted.ok);
}

}  // namespace
}  // namespace tolvane::daemon
