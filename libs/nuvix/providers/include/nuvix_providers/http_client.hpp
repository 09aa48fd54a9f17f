// The HTTP client the providers share: libcurl's multi interface driven by
// one worker thread ("nuvix:http") that owns every transfer. A reply body
// reaches its consumer as events (head, chunks, end) through a bounded
// queue; a consumer that falls behind pauses its transfer instead of
// growing memory. Nothing here throws or prints.
//
// Plugging into an application's executor: keep one HttpDriver for the
// program (pass it to each provider constructor), and give streams and
// completions a waker that posts to your executor; the worker thread only
// moves bytes and calls wakers, so no task of yours runs on it unless you
// use Completion::start, whose callback does.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nuvix_ai/error.hpp"

namespace nuvix_providers {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent as a POST
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{300000};
};

struct HttpHead {
  std::uint16_t status = 0;
  // The final response's header lines, names in lower case, values with
  // surrounding blanks removed, in the order received (at most
  // max_response_headers of them).
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of header `name` (lower case), if any.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }
};

// A reply with more header lines keeps only the first ones: no service
// sends that many, and a hostile one must not grow our memory.
inline constexpr std::size_t max_response_headers = 100;
struct HttpChunk {
  std::string bytes;
};
// The end of the exchange; `error` holds the transport's text when it failed.
struct HttpEnd {
  std::optional<std::string> error;
};
using HttpEvent = std::variant<HttpHead, HttpChunk, HttpEnd>;

class HttpDriver;
struct HttpExchange;

// One request in flight. Dropping it abandons the transfer.
class HttpCall {
public:
  HttpCall(std::shared_ptr<HttpDriver> driver, std::shared_ptr<HttpExchange> exchange);
  ~HttpCall();
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  // Blocks until the next event. After HttpEnd there are no more.
  HttpEvent next();
  // Never blocks.
  std::optional<HttpEvent> try_next();

private:
  std::shared_ptr<HttpDriver> driver_;
  std::shared_ptr<HttpExchange> exchange_;
};

class HttpDriver : public std::enable_shared_from_this<HttpDriver> {
public:
  // Starts the worker thread; fails with Transport naming what could not be set up.
  static std::expected<std::shared_ptr<HttpDriver>, nuvix_ai::AiError> create();
  ~HttpDriver();
  HttpDriver(const HttpDriver&) = delete;
  HttpDriver& operator=(const HttpDriver&) = delete;

  // Starts a POST. `waker` (may be empty) runs on the worker thread after
  // each new event and must not block.
  std::unique_ptr<HttpCall> start(HttpRequest request, std::function<void()> waker);

  struct Impl;

private:
  friend class HttpCall;
  explicit HttpDriver(std::shared_ptr<Impl> impl);
  void resume(const std::shared_ptr<HttpExchange>& exchange);
  void cancel(const std::shared_ptr<HttpExchange>& exchange);

  std::shared_ptr<Impl> impl_;
};

// The connect and whole-request time-outs of one provider over a shared driver.
struct HttpClient {
  std::shared_ptr<HttpDriver> driver;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds request_timeout{300000};
};

// True when a secret may travel to `url`: https anywhere, plain http only to
// a loopback host. An unparsable URL gives false.
bool url_may_carry_secret(const std::string& url);

}  // namespace nuvix_providers
