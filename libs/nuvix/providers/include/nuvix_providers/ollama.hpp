// The Ollama chat provider (a local or remote model server speaking
// newline-delimited JSON): request body, reply decoder and provider object.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "nuvix_ai/provider.hpp"
#include "nuvix_providers/http_client.hpp"

namespace nuvix_providers {

inline constexpr const char* ollama_default_base_url = "http://localhost:11434";

class OllamaProvider final : public nuvix_ai::AiProvider {
public:
  OllamaProvider(nuvix_ai::ProviderConfig config, std::string base_url, std::shared_ptr<HttpClient> client);

  std::string_view name() const override { return "ollama"; }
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

// The base URL is the configured one (default: the local server on port
// 11434) without its trailing "/" characters.
std::expected<std::shared_ptr<OllamaProvider>, nuvix_ai::AiError> ollama_provider_new(
    nuvix_ai::ProviderConfig config, std::shared_ptr<HttpDriver> driver = nullptr);

nuvix_ai::Json ollama_chat_body(const std::string& default_model, const nuvix_ai::AiRequest& request, bool stream);
nuvix_ai::CompletionResult ollama_decode_reply(const std::string& text, const std::string& fallback_model);

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

}  // namespace nuvix_providers
