// Vesk picture fetches: the redirect and status rules over a scripted
// transport, which addresses may be reached at all, and the libcurl
// transport against a real https server on 127.0.0.1 with a test
// certificate authority: the size cap at the boundary, a redirect to plain
// http, and a name that resolves to this computer refused by default.
#include "vesk/picture_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <deque>

#include "testkit/script_server.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Tests picture fetching at three levels: the redirect rules over scripted answers, the address
// filter on its own, and the curl transport against a local https server. Script stands in for the
// network: its transport hands out the queued answers in order and notes what was asked. The
// transport holds a pointer to its Script, so the Script must outlive it, and it needs one queued
// answer per request. The https test reads the server's log after each fetch to see which requests
// really arrived.
struct Script {
  std::deque<std::expected<PictureResponse, std::string>> answers;
  std::vector<std::string> asked;
  PictureTransport transport() {
    return [this](const vesk::HttpsUrl& url, std::chrono::steady_clock::duration, uint64_t)
               -> std::expected<PictureResponse, std::string> {
      asked.push_back(url.host + url.path);
      auto answer = std::move(answers.front());
      answers.pop_front();
      return answer;
    };
  }
};

PictureResponse redirect(std::string location, long status = 302) { return {status, std::move(location), {}}; }
// The body's content doesn't matter to these tests, only its length, so it is filled with one
// repeated byte.
PictureResponse ok(size_t bytes = 3) { return {200, std::nullopt, std::vector<uint8_t>(bytes, 1)}; }

TEST(PictureFetch, RedirectsAndStatuses) {
  struct Case {
    const char* what;
    std::vector<std::expected<PictureResponse, std::string>> answers;
    std::optional<std::string> error;  // none: the picture arrives
  };
  // Three redirects may be followed, so the longest fetch that succeeds makes four requests; a
  // fourth redirect is an error and its target is never asked for. Statuses 300 and 304 are
  // reported as plain HTTP errors although they lie in the 3xx range, while a 302 without a
  // location gets an error of its own.
  const std::vector<Case> cases{
      {"a path on the same host", {redirect("/b.png"), ok()}, std::nullopt},
      {"three redirects then the picture", {redirect("/1"), redirect("/2", 301), redirect("/3", 308), ok()}, std::nullopt},
      {"a fourth redirect", {redirect("/1"), redirect("/2"), redirect("/3"), redirect("/4")}, "too many redirects"},
      {"plain http", {redirect("http://pics.example.com/a.png")}, "a redirect to http://pics.example.com/a.png, which isn't https"},
      {"another host", {redirect("https://evil.example.net/a.png", 301)}, "a redirect off pics.example.com to evil.example.net"},
      {"no location", {PictureResponse{302, std::nullopt, {}}}, "a redirect without a location"},
      {"not modified", {PictureResponse{304, std::nullopt, {}}}, "HTTP 304"},
      {"multiple choices", {PictureResponse{300, std::nullopt, {}}}, "HTTP 300"},
      {"the agent's failure", {std::unexpected(std::string("HTTP response code said error"))}, "HTTP response code said error"},
  };
  for (const Case& c : cases) {
    Script script;
    // The answers are copied because the transport moves them out of the queue and the case table
    // is const.
    for (const auto& a : c.answers) script.answers.push_back(a);
    auto got = fetch_vesk_picture(script.transport(), {"pics.example.com", "/a.png"}, picture_bytes_cap,
                                  std::chrono::steady_clock::now() + picture_deadline);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    }
    // An empty queue shows that the fetch went as far as the script did; stopping at an earlier
    // redirect would leave answers behind.
    EXPECT_TRUE(script.answers.empty()) << c.what << ": requests made past the answer";
  }
}

// The deadline is looked at before the first request. The script has no answers queued, so the
// transport must not be called at all.
TEST(PictureFetch, APassedDeadlineSendsNothing) {
  Script script;
  auto got = fetch_vesk_picture(script.transport(), {"pics.example.com", "/a.png"}, picture_bytes_cap,
                                std::chrono::steady_clock::now() - 1ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "timed out");
  EXPECT_TRUE(script.asked.empty());
}

// Zeroes the whole structure first, so the port and padding are zero and only the family and
// address are set.
sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}
sockaddr_in6 v6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

TEST(PictureFetch, OnlyPublicAddressesAreReached) {
  struct Case {
    const char* address;
    bool reachable;
  };
  const std::vector<Case> cases{
      {"93.184.216.34", true},  {"127.0.0.1", false},   {"10.1.2.3", false},     {"172.16.0.1", false},
      {"172.32.0.1", true},     {"192.168.1.1", false}, {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},       {"224.0.0.1", false},   {"::1", false},          {"fe80::1", false},
      {"fd00::1", false},       {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"2606:4700::1111", true},
      {"::", false},
  };
  for (const Case& c : cases) {
    bool got = false;
    // A colon marks IPv6 text. The mapped forms contain dots as well, but they have colons, so
    // they are passed as sockaddr_in6 and test the unwrapping.
    if (std::string(c.address).find(':') == std::string::npos) {
      auto a = v4(c.address);
      got = is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      auto a = v6(c.address);
      got = is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(got, c.reachable) << c.address;
  }
}

TEST(PictureFetch, OverHttpsWithATestAuthority) {
  testkit::TempDir dir;
  auto certificates = testkit::make_test_certificates(dir.path());
  // Without certificates there is no https server to talk to, so the test is skipped and not
  // failed.
  if (!certificates) GTEST_SKIP() << certificates.error();
  testkit::ScriptServer server(testkit::source_file("src/vesk/tests/servers/picture_server.py"), "requests.jsonl",
                               {certificates->certificate.string(), certificates->key.string()});
  ASSERT_GT(server.port(), 0) << "no python3 to serve pictures";
  const auto port = static_cast<uint16_t>(server.port());
  // The two sizes sit on either side of the limit: 8388608 bytes must arrive and 8388609 must be
  // refused.
  const std::string cap = std::to_string(picture_bytes_cap), over = std::to_string(picture_bytes_cap + 1);

  // Only the cases that must reach the server let loopback through.
  enum class Gate : uint8_t { Default, Loopback, LoopbackWithoutTheAuthority };
  struct Case {
    const char* what;
    Gate gate;
    std::string path;
    std::optional<size_t> bytes;       // the picture arrives with this many bytes
    std::optional<std::string> error;  // else this failure (a part of it when `error_part`)
    std::vector<std::string> requests;  // the paths the server saw
    bool error_part = false;
  };
  // The requests column matters as much as the error. The refused redirect shows one request, so
  // the plain http target was never contacted. The refused address and the untrusted certificate
  // show none, because both stop the fetch before an HTTP request is sent.
  const std::vector<Case> cases{
      {"exactly the cap", Gate::Loopback, "/bytes/" + cap, picture_bytes_cap, std::nullopt, {"/bytes/" + cap}},
      {"one byte over the cap", Gate::Loopback, "/bytes/" + over, std::nullopt, "larger than 8388608 bytes",
       {"/bytes/" + over}},
      {"a redirect on the same host", Gate::Loopback, "/to-path", 3, std::nullopt, {"/to-path", "/bytes/3"}},
      {"a redirect to plain http", Gate::Loopback, "/to-http", std::nullopt,
       "a redirect to http://localhost:" + std::to_string(port) + "/bytes/3, which isn't https", {"/to-http"}},
      {"a name that resolves to this computer", Gate::Default, "/bytes/3", std::nullopt,
       "that address is on this computer or its local network, or out of reach", {}},
      // The test authority is what lets the rest through: without it the
      // server's certificate is not trusted.
      {"no trust in the server", Gate::LoopbackWithoutTheAuthority, "/bytes/3", std::nullopt, "SSL", {}, true},
  };
  // The server's log grows over the whole test, so this remembers how many lines earlier cases
  // have already accounted for.
  size_t seen = 0;
  for (const Case& c : cases) {
    CurlPictureOptions options;
    options.port = port;
    if (c.gate != Gate::LoopbackWithoutTheAuthority) options.ca_file = certificates->authority.string();
    // Loopback stays open in the case without the authority, so that case fails on the certificate
    // and not on the address.
    options.allow_loopback = c.gate != Gate::Default;
    auto got = fetch_vesk_picture(curl_picture_transport(options), {"localhost", c.path}, picture_bytes_cap,
                                  std::chrono::steady_clock::now() + picture_deadline);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->size(), *c.bytes) << c.what;
    } else if (c.error_part) {
      ASSERT_FALSE(got) << c.what;
      // This text comes from the TLS side of the transport, so just a part of it is compared.
      EXPECT_NE(got.error().find(*c.error), std::string::npos) << c.what << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    }
    const std::vector<std::string> lines = server.log_lines();
    std::vector<std::string> paths;
    // Cuts the path out of a log line by dropping 10 characters before it and 2 after it, hence
    // the length of size - 12. For "/to-path", 8 characters long, the line has 20 characters, and
    // 20 - 12 gives 8 back.
    for (size_t i = seen; i < lines.size(); ++i) paths.push_back(lines[i].substr(10, lines[i].size() - 12));
    seen = lines.size();
    EXPECT_EQ(paths, c.requests) << c.what;
  }
}

}  // namespace
}  // namespace tolvane
