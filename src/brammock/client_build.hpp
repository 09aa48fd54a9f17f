// Building the agent-platform client from the hub's endpoints.
#pragma once

#include <brammock_sdk/client.hpp>

#include <optional>
#include <string>

namespace tolvane::brammock {

struct AgentPlatformEndpoints {
  std::string rest_url;
  std::string grpc_url;
  std::optional<std::string> token;
};

// The client, or none (with a warning) when the endpoints are unusable.
std::optional<brammock_sdk::Client> brammock_client_build(const AgentPlatformEndpoints& endpoints);

}  // namespace tolvane::brammock
