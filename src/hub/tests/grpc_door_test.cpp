// The hub's gRPC door: the address derived from the hub's base address,
// the explicit setting, and which access token is used.
#include "hub/grpc_door.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(GrpcAddressFromHubUrl, DerivedFromHostsOfTwoOrMoreLabels) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://hub.example.com", "https://hub-grpc.example.com"},
      {"https://hub.example.com/", "https://hub-grpc.example.com"},
      {"https://hub.example.com/app/path?x=1", "https://hub-grpc.example.com"},
      {"  https://hub.example.com#top  ", "https://hub-grpc.example.com"},
      {"https://example.com", "https://example-grpc.com"},
      {"https://hub.example.com.", "https://hub-grpc.example.com"},  // trailing dots go
      {"https://hub.example.com:8443", std::nullopt},                // a port
      {"https://user@hub.example.com", std::nullopt},                // a user part
      {"https://localhost", std::nullopt},                           // one label
      {"https://localhost/", std::nullopt},
      {"https://.example.com", std::nullopt},                        // empty first label
      {"https://10.0.0.7", std::nullopt},                            // dotted IPv4
      {"https://10.0.0.7/", std::nullopt},
      {"http://hub.example.com", std::nullopt},                      // another scheme
      {"HTTPS://hub.example.com", std::nullopt},
      {"hub.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://...", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT_EQ lets the loop go on after a failing row, so the address is printed to tell the rows
  // apart.
  for (const auto& [url, address] : cases) EXPECT_EQ(grpc_address_from_hub_url(url), address) << url;
}

// The values are captured by copy, so the readers outlive this call; `stored_reads` is kept as a
// bare pointer, and its counter must live as long as the resolver does.
HubDoorReaders readers(std::optional<std::string> session, std::optional<std::string> stored, std::string url,
                       std::optional<std::string> grpc_url, int* stored_reads = nullptr) {
  return HubDoorReaders{
      [session] { return session; },
      [stored, stored_reads] {
        // Counting through a pointer works from the lambda's const call operator, and the count
        // stays visible to the test however often the function object is copied.
        if (stored_reads) ++*stored_reads;
        return stored;
      },
      [url, grpc_url] { return std::pair{url, grpc_url}; },
  };
}

TEST(GrpcDoorResolver, TokenComesFromTheSessionThenTheStoredSignIn) {
  using Result = std::optional<std::pair<std::string, std::string>>;
  int stored_reads = 0;
  // Both tokens are present here, so the result shows which one wins and the counter shows that
  // the loser was not even read.
  EXPECT_EQ(grpc_door_resolver(readers("live", "saved", "https://hub.example.com", std::nullopt, &stored_reads))(),
            (Result{{"https://hub-grpc.example.com", "live"}}));
  EXPECT_EQ(stored_reads, 0) << "the stored sign-in is read only without a session";
  EXPECT_EQ(grpc_door_resolver(readers(std::nullopt, "saved", "https://hub.example.com", std::nullopt))(),
            (Result{{"https://hub-grpc.example.com", "saved"}}));
  // No token, or an empty one, gives nothing whatever the addresses.
  EXPECT_EQ(grpc_door_resolver(readers(std::nullopt, std::nullopt, "https://hub.example.com", "https://g"))(),
            std::nullopt);
  // An empty session token still counts as a session: the resolver gives none and does not fall
  // back to "saved".
  EXPECT_EQ(grpc_door_resolver(readers("", "saved", "https://hub.example.com", "https://g"))(), std::nullopt);
}

// The leading space in " grpc.internal:9000" must survive, which shows that the explicit setting
// is neither trimmed nor given a scheme.
TEST(GrpcDoorResolver, ExplicitAddressIsUsedAsItIs) {
  using Result = std::optional<std::pair<std::string, std::string>>;
  // Even where the hub's address would give none.
  EXPECT_EQ(grpc_door_resolver(readers("t", std::nullopt, "http://10.0.0.7:80", " grpc.internal:9000"))(),
            (Result{{" grpc.internal:9000", "t"}}));
  // A token alone is not enough: "localhost" has one label, so no address can be derived.
  EXPECT_EQ(grpc_door_resolver(readers("t", std::nullopt, "https://localhost", std::nullopt))(), std::nullopt);
}

TEST(GrpcDoorResolver, EvaluatedAfreshOnEveryCall) {
  std::optional<std::string> token;
  std::string url = "https://hub.example.com";
  // These readers capture by reference, unlike those of `readers`, so assignments made after the
  // resolver is built reach it; `token` and `url` must outlive it.
  GrpcDoorResolver resolve = grpc_door_resolver(HubDoorReaders{
      [&] { return token; }, [] { return std::optional<std::string>(); },
      [&] { return std::pair{url, std::optional<std::string>()}; }});
  EXPECT_EQ(resolve(), std::nullopt);
  token = "fresh";
  url = "https://eu.hub.example.org/";
  ASSERT_TRUE(resolve().has_value());
  // Only the first label changes: "eu.hub.example.org" becomes "eu-grpc.hub.example.org".
  EXPECT_EQ(resolve()->first, "https://eu-grpc.hub.example.org");
}

}  // namespace
}  // namespace tolvane
