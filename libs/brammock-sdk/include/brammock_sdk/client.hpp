// The agent platform's client: where it is and how it authenticates. The
// calls themselves (REST with token refresh, the chat stream) build on it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace brammock_sdk {

struct ClientConfig {
  std::string base_url;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> grpc_url;
  std::chrono::seconds timeout{3600};
};

struct Error {
  enum class Reason { InvalidConfig };
  Reason reason;
  std::string message;
};

class Client {
public:
  // Fails with "base_url must not be empty"; trailing "/" are removed from
  // the base address.
  [[nodiscard]] static std::expected<Client, Error> from_config(ClientConfig config);

  const std::string& base_url() const { return config_.base_url; }
  const std::optional<std::string>& grpc_url() const { return config_.grpc_url; }
  const std::optional<std::string>& access_token() const { return config_.access_token; }
  std::chrono::seconds timeout() const { return config_.timeout; }

private:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  ClientConfig config_;
};

}  // namespace brammock_sdk
