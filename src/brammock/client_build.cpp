// The agent-platform client from the hub's endpoints.
#include "brammock/client_build.hpp"

#include "base/log.hpp"

namespace tolvane::brammock {
namespace {

const log::Target logger{"tolvane::brammock"};

// Chat streams with agents run for a long time; an hour bounds a stuck one.
constexpr std::chrono::seconds request_timeout{3600};

}  // namespace

std::optional<brammock_sdk::Client> brammock_client_build(const AgentPlatformEndpoints& endpoints) {
  brammock_sdk::ClientConfig config;
  config.base_url = endpoints.rest_url;
  config.grpc_url = endpoints.grpc_url;
  if (endpoints.token && !endpoints.token->empty()) config.access_token = endpoints.token;
  config.timeout = request_timeout;
  auto client = brammock_sdk::Client::from_config(std::move(config));
  if (!client) {
    logger.warn("brammock: failed to build client: {}", client.error().display());
    return std::nullopt;
  }
  return std::move(*client);
}

}  // namespace tolvane::brammock
