// The Anthropic provider object: its calls over the shared HTTP client.
#include "nuvix_providers/anthropic.hpp"

#include "call.hpp"
#include "json_read.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;

namespace {

// Turns an AiRequest into a POST to /v1/messages and pairs it with the decoder for the reply. Both
// calls go through prepare, which gives a filled CallSpec or an authentication error as a value.
constexpr std::uint8_t anthropic_capabilities[] = {0, 1, 2, 3, 4, 5};

const char* const no_key_text = "Anthropic provider requires an API key credential";

// Missing options, options that are not an object, or no string under that member all fall back to
// the fixed version.
std::string api_version(const AiRequest& r) {
  if (r.options && r.options->is_object())
    if (auto v = json_read::string_member(*r.options, "anthropicVersion")) return *v;
  return "2023-06-01";
}

PreparedCall prepare(const AnthropicProvider& p, const std::shared_ptr<HttpClient>& client, const AiRequest& r,
                     bool stream) {
  const auto* key = std::get_if<ApiKey>(&p.config().credentials);
  // Credentials of another kind end here, before a body is built.
  if (key == nullptr) return std::unexpected(AiError::authentication("anthropic", no_key_text));
  CallSpec spec;
  spec.provider = "anthropic";
  spec.client = client;
  // Set because the x-api-key header below holds the revealed key.
  spec.carries_secret = true;
  spec.request = json_post(*client, p.base_url() + "/v1/messages", anthropic_request_body(p, r, stream));
  spec.request.headers.push_back("x-api-key: " + key->key.reveal());
  spec.request.headers.push_back("anthropic-version: " + api_version(r));
  std::string betas;
  // The comma goes before each name but the first: "a" and "b" give "a,b", and no names leave the
  // string empty, so no header is added.
  for (const std::string& b : anthropic_betas(r)) betas += (betas.empty() ? "" : ",") + b;
  if (!betas.empty()) spec.request.headers.push_back("anthropic-beta: " + betas);
  return spec;
}

}  // namespace

AnthropicProvider::AnthropicProvider(ProviderConfig config, std::string base_url, std::shared_ptr<HttpClient> client)
    : config_(std::move(config)), base_url_(std::move(base_url)), client_(std::move(client)) {}

std::span<const std::uint8_t> AnthropicProvider::capabilities() const { return anthropic_capabilities; }

// The call keeps its own copy of the provider, so it may outlive it.
std::unique_ptr<Completion> AnthropicProvider::complete(AiRequest request) const {
  // prepare waits until the lambda is invoked, so a missing key is found then, not here.
  return make_completion([self = *this, request = std::move(request)] { return prepare(self, self.client_, request, false); },
                         anthropic_decode_reply);
}

std::unique_ptr<EventStream> AnthropicProvider::stream(AiRequest request) const {
  // Unlike complete, this runs prepare at once, so nothing needs to capture the provider.
  return make_stream(prepare(*this, client_, request, true), anthropic_stream_decoder());
}

std::expected<std::shared_ptr<AnthropicProvider>, AiError> anthropic_provider_new(ProviderConfig config,
                                                                                  std::shared_ptr<HttpDriver> driver) {
  auto client = make_client(config, std::move(driver));
  if (!client) return std::unexpected(std::move(client.error()));
  // Copied out before the next statement moves `config`, which would otherwise leave base_url
  // moved from.
  std::string base = config.base_url.value_or(anthropic_default_base_url);
  return std::make_shared<AnthropicProvider>(std::move(config), std::move(base), std::move(*client));
}

}  // namespace nuvix_providers
