/*
 * Checks which host strings count as this computer, and which pairs of scheme and host may carry a
 * secret.
 */
#include "base/loopback.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Loopback, OwnAddressesAndLookAlikes) {
  for (std::string_view host : {"127.0.0.1", "127.0.0.1:8080", "localhost:1", "[::1]:9", "[::1]", "LOCALHOST"})
    EXPECT_TRUE(base::is_loopback_host(host)) << host;
  // Hosts that merely begin like a loopback one must fail, as must an empty or incomplete address.
  for (std::string_view host :
       {"127.0.0.1.evil.com", "127.evil.example", "10.0.0.1", "localhost.evil", "[::2]", "", "127.0.0"})
    EXPECT_FALSE(base::is_loopback_host(host)) << host;
}

TEST(Loopback, ASecretTravelsOverHttpsOrToThisComputer) {
  struct Case {
    std::string_view scheme, host;
    bool may;
  };
  // Schemes match in either case, and a loopback host doesn't make ftp or an empty scheme
  // acceptable.
  const Case cases[] = {
      {"https", "api.example", true},  {"HTTPS", "api.example", true},  {"http", "127.0.0.1:9", true},
      {"HTTP", "LOCALHOST", true},     {"http", "api.example", false},  {"http", "127.evil.example", false},
      {"ftp", "127.0.0.1", false},     {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::secret_may_travel(c.scheme, c.host), c.may) << c.scheme << "://" << c.host;
}

}  // namespace
