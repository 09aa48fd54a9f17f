// The agent platform's client: where it is, the tokens it sends, and the
// one way every REST call goes out (the bearer token, one refresh after a
// 401, the answer judged). Copies share one state, so a refreshed token
// is seen by every copy. Tokens never appear in an error's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brammock_sdk {

struct ClientConfig {
  std::string base_url;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> grpc_url;
  std::chrono::seconds timeout{30};  // one HTTP request, whole
};

struct Error {
  enum class Reason {
    Http,            // a status outside 2xx other than 401 and 403
    Authentication,  // 401 or 403
    Network,         // the request could not be formed, sent or read
    Serialization,   // a 2xx body that is not the expected JSON
    InvalidConfig,
    TimedOut,        // the caller's deadline passed first
  };
  Reason reason = Reason::Network;
  std::string message;
  std::uint16_t status = 0;  // Http

  // "HTTP error 404: …", "Authentication error: …", "Network error: …",
  // "Serialization error: …", "Invalid configuration: …"; a time-out reads
  // "timed out".
  std::string display() const;
};

enum class Method { Get, Post, Delete };

// When a call must be over; none leaves each request to the client's own
// time-out.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A 2xx answer's body.
struct Answer {
  long status = 0;
  std::string body;
};

class Client {
public:
  // Fails with "base_url must not be empty"; trailing "/" are removed from
  // the base address.
  [[nodiscard]] static std::expected<Client, Error> from_config(ClientConfig config);

  const std::string& base_url() const;
  const std::optional<std::string>& grpc_url() const { return grpc_url_; }
  std::chrono::seconds timeout() const;

  // A copy of the current access token.
  std::optional<std::string> access_token() const;

  // Spends the refresh token at "/api/auth/refresh" and keeps the new pair.
  // False, with a warning logged, when there is none or the exchange fails.
  bool refresh(Deadline deadline = std::nullopt) const;

  // The request sequence: base URL + path, the JSON body with its content
  // type, "authorization: Bearer …" when a token is held; after a 401 one
  // refresh and, when it worked, the same request once more, whose answer
  // stands whatever its status. A 2xx answer comes back; any other status
  // is the Authentication (401, 403) or Http error with the body's text.
  std::expected<Answer, Error> send(Method method, std::string_view path,
                                    const std::optional<std::string>& json_body, Deadline deadline = std::nullopt) const;

private:
  struct State;
  explicit Client(std::shared_ptr<State> state, std::optional<std::string> grpc_url)
      : state_(std::move(state)), grpc_url_(std::move(grpc_url)) {}
  std::shared_ptr<State> state_;
  std::optional<std::string> grpc_url_;
};

}  // namespace brammock_sdk
