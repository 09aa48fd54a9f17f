// The OpenAI-compatible provider object: its calls over the shared HTTP client.
#include "nuvix_providers/openai.hpp"

#include "call.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;

namespace {

// Builds chat-completions calls for servers that speak the OpenAI protocol. The factory creates
// the HTTP client and settles the base URL, and complete and stream both go through prepare, which
// checks the credentials, builds the body and adds the key. A refusal there is a returned error
// that moves on with the call into the shared helpers.
constexpr std::uint8_t openai_capabilities[] = {0, 1, 2, 5, 6};

PreparedCall prepare(const OpenAiProvider& p, const std::shared_ptr<HttpClient>& client, const AiRequest& r,
                     bool stream) {
  const auto& creds = p.config().credentials;
  // Other credential kinds are refused before a body is built. NoCredentials is allowed, and the
  // request then has no Authorization header.
  if (!std::holds_alternative<ApiKey>(creds) && !std::holds_alternative<NoCredentials>(creds))
    return std::unexpected(AiError::authentication("openai", "OpenAI provider requires ApiKey or None credentials"));
  CallSpec spec;
  spec.provider = "openai";
  spec.client = client;
  spec.request = json_post(*client, p.base_url() + "/v1/chat/completions", openai_request_body(p, r, stream));
  if (const auto* key = std::get_if<ApiKey>(&creds)) {
    // Set together with the header that holds the key, so the flag and the header must stay in
    // step.
    spec.carries_secret = true;
    spec.request.headers.push_back("Authorization: Bearer " + key->key.reveal());
  }
  return spec;
}

}  // namespace

OpenAiProvider::OpenAiProvider(ProviderConfig config, std::string base_url, std::shared_ptr<HttpClient> client)
    : config_(std::move(config)), base_url_(std::move(base_url)), client_(std::move(client)) {}

std::span<const std::uint8_t> OpenAiProvider::capabilities() const { return openai_capabilities; }

std::unique_ptr<Completion> OpenAiProvider::complete(AiRequest request) const {
  // Owns copies of the provider and the request, so it does not refer back to this object.
  return make_completion([self = *this, request = std::move(request)] { return prepare(self, self.client_, request, false); },
                         openai_decode_reply);
}

std::unique_ptr<EventStream> OpenAiProvider::stream(AiRequest request) const {
  // The request is prepared right here, during the call, while complete hands over a lambda that
  // does it.
  return make_stream(prepare(*this, client_, request, true), openai_stream_decoder());
}

std::expected<std::shared_ptr<OpenAiProvider>, AiError> openai_provider_new(ProviderConfig config,
                                                                            std::shared_ptr<HttpDriver> driver) {
  auto client = make_client(config, std::move(driver));
  if (!client) return std::unexpected(std::move(client.error()));
  // Read before config is moved into the provider below.
  std::string base = config.base_url.value_or(openai_default_base_url);
  return std::make_shared<OpenAiProvider>(std::move(config), std::move(base), std::move(*client));
}

}  // namespace nuvix_providers
