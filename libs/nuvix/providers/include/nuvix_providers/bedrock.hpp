// The AWS Bedrock Runtime provider: Converse for a whole reply and
// ConverseStream for a streamed one, over the shared HTTP client with our
// own request signing (SigV4), JSON codec and event-stream reader.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvix_ai/provider.hpp"
#include "nuvix_providers/http_client.hpp"
#include "nuvix_providers/stream_decoders.hpp"

namespace nuvix_providers {

// What a signed request needs: static keys, resolved now or at each call.
struct AwsKeys {
  nuvix_ai::Secret access_key;
  nuvix_ai::Secret secret_key;
  std::optional<nuvix_ai::Secret> session_token;
};

// The default credential chain: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY
// (with AWS_SESSION_TOKEN) from the environment, else the profile
// AWS_PROFILE (default "default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials). None when
// neither holds both keys.
std::optional<AwsKeys> aws_default_credentials();

// Seams of the provider: where requests go (the regional service when
// unset) and the clock the signatures are dated by.
struct BedrockOptions {
  std::optional<std::string> endpoint;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::shared_ptr<HttpDriver> driver;
};

class BedrockProvider final : public nuvix_ai::AiProvider {
public:
  BedrockProvider(nuvix_ai::ProviderConfig config, nuvix_ai::AwsCredentials credentials, std::string endpoint,
                  std::shared_ptr<HttpClient> client,
                  std::function<std::chrono::system_clock::time_point()> clock);

  std::string_view name() const override { return "bedrock"; }
  std::span<const std::uint8_t> capabilities() const override;
  std::unique_ptr<nuvix_ai::Completion> complete(nuvix_ai::AiRequest request) const override;
  std::unique_ptr<nuvix_ai::EventStream> stream(nuvix_ai::AiRequest request) const override;

  const nuvix_ai::ProviderConfig& config() const { return config_; }

  struct Impl;

private:
  nuvix_ai::ProviderConfig config_;
  nuvix_ai::AwsCredentials credentials_;
  std::string endpoint_;
  std::shared_ptr<HttpClient> client_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

// Refuses credentials other than Aws ("Bedrock provider requires
// ProviderCredentials::Aws") and the static form without both keys, with
// InvalidInput; sends nothing.
std::expected<std::shared_ptr<BedrockProvider>, nuvix_ai::AiError> bedrock_provider_new(nuvix_ai::ProviderConfig config,
                                                                                        BedrockOptions options = {});

// The Converse members of a request.
nuvix_ai::Json bedrock_system_blocks(const std::vector<nuvix_ai::AiMessage>& messages);
std::expected<nuvix_ai::Json, nuvix_ai::AiError> bedrock_messages(const std::vector<nuvix_ai::AiMessage>& messages);
nuvix_ai::Json bedrock_inference_config(const nuvix_ai::AiRequest& request, std::uint32_t default_max_tokens);
std::expected<nuvix_ai::Json, nuvix_ai::AiError> bedrock_tool_config(const std::vector<nuvix_ai::ToolDefinition>& tools);

struct ConverseRequest {
  std::string model_id;
  nuvix_ai::Json body;  // every member but the model id, which travels in the path
};
std::expected<ConverseRequest, nuvix_ai::AiError> converse_request(const nuvix_ai::ProviderConfig& config,
                                                                   const nuvix_ai::AiRequest& request);

nuvix_ai::StopReason bedrock_stop_reason(const std::optional<std::string>& reason);
nuvix_ai::AiUsage bedrock_usage(const nuvix_ai::Json& usage);

// An error reply of the service: its exception name (without namespace or
// suffix) and message, with the text that names it.
struct BedrockServiceError {
  std::string name;
  std::string message;
  std::string text;
};
BedrockServiceError bedrock_service_error(const HttpHead& head, const std::string& body);
nuvix_ai::AiError bedrock_converse_error(const BedrockServiceError& error);
nuvix_ai::AiError bedrock_stream_error(const BedrockServiceError& error);

// A Converse reply body; the reply's model is the one that was sent.
nuvix_ai::CompletionResult bedrock_decode_reply(const std::string& text, const std::string& model_id);

// The ConverseStream body reader.
std::unique_ptr<BodyDecoder> bedrock_stream_decoder(std::string model_id, std::string reply_id);

}  // namespace nuvix_providers
