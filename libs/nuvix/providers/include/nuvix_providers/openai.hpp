// The OpenAI-compatible chat-completions provider (also serves other
// services that copy the API): request body, reply and usage decoders, and
// the provider object.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "nuvix_ai/provider.hpp"
#include "nuvix_providers/http_client.hpp"

namespace nuvix_providers {

// Declares a chat provider that keeps its configuration, base URL and HTTP client from
// construction on. Its calls are const, take the request by value and return an object the caller
// owns. openai_provider_new yields either a shared provider or an AiError, so the result has to be
// tested before it is dereferenced.
inline constexpr const char* openai_default_base_url = "https://api.openai.com";

class OpenAiProvider final : public nuvix_ai::AiProvider {
public:
  OpenAiProvider(nuvix_ai::ProviderConfig config, std::string base_url, std::shared_ptr<HttpClient> client);

  // The view points at a string literal, so it stays valid after the provider is gone.
  std::string_view name() const override { return "openai"; }
  std::span<const std::uint8_t> capabilities() const override;
  std::unique_ptr<nuvix_ai::Completion> complete(nuvix_ai::AiRequest request) const override;
  std::unique_ptr<nuvix_ai::EventStream> stream(nuvix_ai::AiRequest request) const override;

  const nuvix_ai::ProviderConfig& config() const { return config_; }
  const std::string& base_url() const { return base_url_; }

private:
  nuvix_ai::ProviderConfig config_;
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
};

std::expected<std::shared_ptr<OpenAiProvider>, nuvix_ai::AiError> openai_provider_new(
    nuvix_ai::ProviderConfig config, std::shared_ptr<HttpDriver> driver = nullptr);

nuvix_ai::Json openai_request_body(const OpenAiProvider& provider, const nuvix_ai::AiRequest& request, bool stream);
nuvix_ai::AiUsage openai_usage(const nuvix_ai::Json& usage);
// Takes a whole reply body; streamed bytes go through openai_stream_decoder instead.
nuvix_ai::CompletionResult openai_decode_reply(const std::string& text);

}  // namespace nuvix_providers
