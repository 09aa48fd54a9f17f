// Which addresses count as out on the internet and which as this computer:
// the two answers a fetch of outside text connects by.
#include "base/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Answers {
  bool is_public, is_loopback;
};

Answers classify(const std::string& text) {
  if (text.find(':') == std::string::npos) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    const auto* s = reinterpret_cast<const sockaddr*>(&a);
    return {base::is_public_address(s, sizeof a), base::is_loopback_address(s, sizeof a)};
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
  const auto* s = reinterpret_cast<const sockaddr*>(&a);
  return {base::is_public_address(s, sizeof a), base::is_loopback_address(s, sizeof a)};
}

TEST(PublicAddress, Classes) {
  struct Case {
    const char* address;
    bool is_public, is_loopback;
  };
  const std::vector<Case> cases{
      {"8.8.8.8", true, false},          {"127.0.0.1", false, true},        {"127.255.0.9", false, true},
      {"::1", false, true},              {"::ffff:127.0.0.1", false, true}, {"10.0.0.1", false, false},
      {"169.254.169.254", false, false},  // cloud metadata
      {"100.100.100.200", false, false},  // a metadata service in the shared range
      {"fd00:ec2::254", false, false},    // a metadata service in unique-local IPv6
      {"fe80::a9fe:a9fe", false, false},  {"0.0.0.0", false, false},         {"::", false, false},
      {"2001:4860:4860::8888", true, false},
  };
  for (const Case& c : cases) {
    const Answers got = classify(c.address);
    EXPECT_EQ(got.is_public, c.is_public) << c.address;
    EXPECT_EQ(got.is_loopback, c.is_loopback) << c.address;
  }
  sockaddr short_one{};
  short_one.sa_family = AF_INET6;
  EXPECT_FALSE(base::is_public_address(&short_one, sizeof short_one));
}

}  // namespace
