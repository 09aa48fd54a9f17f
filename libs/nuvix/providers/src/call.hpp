// The machinery every HTTP provider's calls share: status mapping, error
// bodies with a cap, the whole-reply call and the stream over a body
// decoder. A provider supplies the request and the decoder of its format.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nuvix_ai/provider.hpp"
#include "nuvix_providers/http_client.hpp"
#include "nuvix_providers/stream_decoders.hpp"

namespace nuvix_providers {

// An error reply's body is kept up to this size: enough for any message a
// service writes, and a bound against a server that streams forever.
inline constexpr std::size_t max_error_body_bytes = 64 * 1024;
// A whole reply larger than this is refused instead of being held in memory.
inline constexpr std::size_t max_reply_body_bytes = 32 * 1024 * 1024;

struct CallSpec {
  std::string provider;  // "anthropic", "openai", "ollama": the prefix of error texts
  HttpRequest request;
  std::shared_ptr<HttpClient> client;
  bool carries_secret = false;  // refused over plain http to a host that is not loopback
  // Turns a reply outside 200..299 (head and the capped body) into the
  // error; unset, the shared status rule applies.
  std::function<nuvix_ai::AiError(const HttpHead& head, std::string body)> error_reply;
};

using PreparedCall = std::expected<CallSpec, nuvix_ai::AiError>;
using ReplyDecoder = std::function<nuvix_ai::CompletionResult(const std::string& text)>;

// `prepare` runs when the call is first driven: a failure there is the result.
std::unique_ptr<nuvix_ai::Completion> make_completion(std::function<PreparedCall()> prepare, ReplyDecoder decode);

// The error of a reply outside 200..299 under `spec`'s rule.
nuvix_ai::AiError status_error(const CallSpec& spec, const HttpHead& head, std::string body);

// A stream that fails at once with `spec`'s error, or sends the request on
// the first poll and decodes the body.
std::unique_ptr<nuvix_ai::EventStream> make_stream(PreparedCall spec, std::unique_ptr<BodyDecoder> decoder);

}  // namespace nuvix_providers

namespace nuvix_providers {

// The HTTP client of one provider: its time-outs over `driver`, or over a
// new driver when none is given. Fails with Transport and the driver's text.
std::expected<std::shared_ptr<HttpClient>, nuvix_ai::AiError> make_client(const nuvix_ai::ProviderConfig& config,
                                                                          std::shared_ptr<HttpDriver> driver);

HttpRequest json_post(const HttpClient& client, std::string url, const nuvix_ai::Json& body);

}  // namespace nuvix_providers
