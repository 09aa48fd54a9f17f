// Building the agent-platform client from its settings.
#include "brammock_sdk/client.hpp"

namespace brammock_sdk {

std::expected<Client, Error> Client::from_config(ClientConfig config) {
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  if (config.base_url.empty())
    return std::unexpected(Error{Error::Reason::InvalidConfig, "base_url must not be empty"});
  return Client(std::move(config));
}

}  // namespace brammock_sdk
