// The https addresses of pictures: what a vesk may name, how a redirect's
// location resolves, and the host and path rules beneath both.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vesk/images.hpp"

namespace vesk {
namespace {

TEST(ImageAddress, HostNames) {
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"a-1.b2.io", true},
      {"cdn.images.example.org", true},
      {"localhost", false},           // one label
      {"example.c0m", false},         // the last label holds a digit
      {"example.c", false},           // the last label is one letter
      {"-a.example.com", false},      // a label begins with "-"
      {"a-.example.com", false},      // or ends with it
      {"a..example.com", false},      // an empty label
      {"Example.com", false},         // upper case is the caller's to lower
      {"192.168.1.10", false},        // a numeric address
      {"", false},
      {std::string(250, 'a') + ".com", false},  // 254 bytes
      {std::string(249, 'a') + ".com", true},   // 253 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(valid_image_host(c.host), c.valid) << c.host;
}

TEST(ImageAddress, PathNormalisation) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", "/"},
      {"a/b.png", "/a/b.png"},
      {"/a%20b.png", "/a%20b.png"},
      {"/a%2", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a b.png", std::nullopt},
      {"/caf\xC3\xA9.png", "/caf%C3%A9.png"},
      {"/p?x=1&y=2", "/p?x=1&y=2"},
      {"/a\"b", std::nullopt},
      {"/a#b", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a{b}", std::nullopt},
      {"/a\x7F", std::nullopt},
      {"/!$&'()*+,-.:;=@_~", "/!$&'()*+,-.:;=@_~"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_url_path(c.in), c.out) << c.in;
}

TEST(ImageAddress, ParsedAddresses) {
  struct Case {
    std::string text;
    std::optional<HttpsUrl> url;
  } cases[] = {
      {"https://CDN.Example.com:443/a%20b.png#top", HttpsUrl{"cdn.example.com", "/a%20b.png"}},
      {"https://example.com", HttpsUrl{"example.com", "/"}},
      {"https://example.com?x=1", HttpsUrl{"example.com", "/?x=1"}},
      {"https://example.com:/p", HttpsUrl{"example.com", "/p"}},
      {"https://example.com/caf\xC3\xA9", HttpsUrl{"example.com", "/caf%C3%A9"}},
      {"https://example.com/a b", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://example.com:8443/", std::nullopt},
      {"https://localhost/", std::nullopt},
      {"https://10.0.0.1/", std::nullopt},
      {"https://ex%61mple.com/", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"HTTPS://example.com/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_https_url(c.text), c.url) << c.text;
}

TEST(ImageAddress, RedirectLocations) {
  const HttpsUrl current{"img.example.com", "/d/e/f.png?v=2"};
  struct Case {
    std::string location;
    std::optional<HttpsUrl> url;
  } cases[] = {
      {"../b.png", HttpsUrl{"img.example.com", "/d/e/../b.png"}},
      {"?v=3", HttpsUrl{"img.example.com", "/d/e/f.png?v=3"}},
      {"", HttpsUrl{"img.example.com", "/d/e/f.png?v=2"}},
      {"  /x.png#frag ", HttpsUrl{"img.example.com", "/x.png"}},
      {"//other.example.net/y.png", HttpsUrl{"other.example.net", "/y.png"}},
      {"https://Other.example.net/z", HttpsUrl{"other.example.net", "/z"}},
      {"http://img.example.com/a.png", std::nullopt},
      {"ftp://img.example.com/a.png", std::nullopt},
      {"HTTPS://img.example.com/a.png", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"a:b/c", std::nullopt},
      {"a/b:c", HttpsUrl{"img.example.com", "/d/e/a/b:c"}},
      {"sp ace.png", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_image_location(current, c.location), c.url) << c.location;
  // A current path without any "/" past the first takes the location alone.
  EXPECT_EQ(resolve_image_location(HttpsUrl{"a.example.com", "/"}, "b.png"), (HttpsUrl{"a.example.com", "/b.png"}));
}

}  // namespace
}  // namespace vesk
