// The Anthropic Messages API provider: request body, beta names, the
// whole-reply decoder and the stream decoder, and the provider object.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "nuvix_ai/provider.hpp"
#include "nuvix_providers/http_client.hpp"

namespace nuvix_providers {

inline constexpr const char* anthropic_default_base_url = "https://api.anthropic.com";

class AnthropicProvider final : public nuvix_ai::AiProvider {
public:
  AnthropicProvider(nuvix_ai::ProviderConfig config, std::string base_url, std::shared_ptr<HttpClient> client);

  std::string_view name() const override { return "anthropic"; }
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

// Builds the provider; `driver` is the shared HTTP worker (a new one when
// empty). Fails with Transport when the HTTP client cannot be set up.
std::expected<std::shared_ptr<AnthropicProvider>, nuvix_ai::AiError> anthropic_provider_new(
    nuvix_ai::ProviderConfig config, std::shared_ptr<HttpDriver> driver = nullptr);

nuvix_ai::Json anthropic_request_body(const AnthropicProvider& provider, const nuvix_ai::AiRequest& request,
                                      bool stream);
std::vector<std::string> anthropic_betas(const nuvix_ai::AiRequest& request);
nuvix_ai::Json cache_control_json(nuvix_ai::CacheControl control);

// The reply of a successful Messages call, from its body text.
nuvix_ai::CompletionResult anthropic_decode_reply(const std::string& text);

}  // namespace nuvix_providers
