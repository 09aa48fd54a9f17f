// The Ollama provider object: its calls over the shared HTTP client. It
// sends no credentials.
#include "nuvix_providers/ollama.hpp"

#include "call.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;

namespace {

// Builds Ollama chat calls and hands them to the shared completion and stream helpers. The factory
// makes the HTTP client and tidies the base URL. After that, complete and stream both go through
// prepare, differing there only in the stream flag, and each pairs its call with the matching
// decoder of the wire code.
constexpr std::uint8_t ollama_capabilities[] = {0, 1, 5};

CallSpec prepare(const OllamaProvider& p, const std::shared_ptr<HttpClient>& client, const AiRequest& r, bool stream) {
  CallSpec spec;
  spec.provider = "ollama";
  spec.client = client;
  spec.request = json_post(*client, p.base_url() + "/api/chat", ollama_chat_body(p.config().model, r, stream));
  return spec;
}

}  // namespace

OllamaProvider::OllamaProvider(ProviderConfig config, std::string base_url, std::shared_ptr<HttpClient> client)
    : config_(std::move(config)), base_url_(std::move(base_url)), client_(std::move(client)) {}

std::span<const std::uint8_t> OllamaProvider::capabilities() const { return ollama_capabilities; }

std::unique_ptr<Completion> OllamaProvider::complete(AiRequest request) const {
  // Taken before request is moved into the lambda below; it names the model when the reply does
  // not.
  std::string fallback = request.model.value_or(config_.model);
  // The lambda keeps its own copy of the provider, so it does not point back to this object.
  return make_completion([self = *this, request = std::move(request)]() -> PreparedCall { return prepare(self, self.client_, request, false); },
                         [fallback](const std::string& text) { return ollama_decode_reply(text, fallback); });
}

std::unique_ptr<EventStream> OllamaProvider::stream(AiRequest request) const {
  return make_stream(prepare(*this, client_, request, true), ollama_stream_decoder(config_.model));
}

std::expected<std::shared_ptr<OllamaProvider>, AiError> ollama_provider_new(ProviderConfig config,
                                                                            std::shared_ptr<HttpDriver> driver) {
  auto client = make_client(config, std::move(driver));
  if (!client) return std::unexpected(std::move(client.error()));
  // Trailing slashes are dropped because prepare appends "/api/chat". The URL has to be read
  // before config is moved away below.
  std::string base = config.base_url.value_or(ollama_default_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_shared<OllamaProvider>(std::move(config), std::move(base), std::move(*client));
}

}  // namespace nuvix_providers
