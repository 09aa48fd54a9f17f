// The client's settings checks.
#include "brammock_sdk/client.hpp"

#include <gtest/gtest.h>

namespace {

// Both trailing slashes must go, since paths bring their own leading one. The gRPC address and the
// token come back unchanged.
TEST(BrammockClient, StripsTrailingSlashesAndKeepsEndpoints) {
  auto client = brammock_sdk::Client::from_config(
      {.base_url = "https://agents.example//", .access_token = "t", .grpc_url = "grpc.example:443"});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->base_url(), "https://agents.example");
  EXPECT_EQ(client->grpc_url(), "grpc.example:443");
  EXPECT_EQ(client->access_token(), "t");
}

// Bases made of slashes alone are empty once stripped, so they fail like "".
TEST(BrammockClient, RefusesAnEmptyBase) {
  for (const char* base : {"", "/", "///"}) {
    auto client = brammock_sdk::Client::from_config({.base_url = base});
    ASSERT_FALSE(client.has_value()) << base;
    EXPECT_EQ(client.error().message, "base_url must not be empty");
  }
}

}  // namespace
