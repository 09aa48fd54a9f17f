// The artist's model adapters: the cached listing of a local Ollama
// server's models, a role's drawing model and label, and the library and
// eye backends of the forge.
#include "daemon/kroml_gen.hpp"

#include <base/white_space.hpp>

#include "ai/model_facts.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace tolvane::daemon {
namespace {

// Answers which models are on offer and passes drawing requests on to the right one. Listings come
// from a caller-owned cache or a blocking request, with credentials taken out of what is logged. A
// role's settings are turned into a model name, and that into a label. The two backends give the
// forge one interface: ApiBackend wraps a provider and a conversion function, EyeRouter chooses
// between two backends by the request's model name.
const log::Target logger{"tolvane::daemon::kroml_gen"};

// A local model may take this long to load before it answers the listing.
constexpr std::chrono::milliseconds listing_time_limit{600000};
// The provider capability code for reading pictures.
constexpr std::uint8_t image_input_capability = 2;

// Every appearance of the endpoint in a text, shown without a password.
std::string without_credentials(std::string text, std::string_view endpoint) {
  const std::string shown = ai::endpoint_for_display(endpoint);
  // An empty endpoint has to leave here, since an empty search text matches at every position and
  // the loop below would not end.
  if (shown == endpoint || endpoint.empty()) return text;
  // The search resumes after the inserted text, so a replacement is never searched again.
  for (std::size_t at = text.find(endpoint); at != std::string::npos; at = text.find(endpoint, at + shown.size()))
    text.replace(at, endpoint.size(), shown);
  return text;
}

}  // namespace

std::optional<std::vector<kromet::ModelInfo>> list_local_models(ModelListCache& cache, std::string_view endpoint) {
  // The key is the endpoint as written, while the request goes to it without trailing slashes: the
  // same address with and without a final "/" is asked for twice. A cached empty list counts as an
  // answer.
  if (auto it = cache.find(endpoint); it != cache.end()) return it->second;
  std::string_view base = endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const kromet::OllamaClient client{std::string(base), kromet::OllamaLimits{.request = listing_time_limit}};
  auto listed = client.list_models().run();
  if (!listed) {
    const std::string why = without_credentials(kromet::forge_error_text(listed.error()), base);
    logger.warn("kroml :: could not list models at {}: {}", ai::endpoint_for_display(endpoint), why);
    return std::nullopt;
  }
  // The cache gets its copy first, because the return below moves the list away.
  cache.emplace(std::string(endpoint), *listed);
  return std::move(*listed);
}

std::string drawing_role_model(const ai::ProviderSettings& role) {
  const std::string_view model = ::base::trim_white_space(role.model);
  if (!model.empty()) return std::string(model);
  // Reached only when the trimmed model is empty; a provider name that doesn't parse gives the
  // empty text.
  if (const auto kind = ai::parse_provider_kind(role.provider)) return std::string(ai::default_model(*kind));
  return {};
}

std::string drawing_role_label(const ai::ProviderSettings& role) {
  const std::string model = drawing_role_model(role);
  std::string label = role.provider + " / " + (model.empty() ? std::string("?") : model);
  if (text::ascii_lower(role.provider) == "ollama") label += " @ " + ai::endpoint_for_display(role.ollama_endpoint);
  return label;
}

ApiBackend::ApiBackend(std::string model, std::shared_ptr<const nuvix_ai::AiProvider> provider, std::string name,
                       ai::ProviderKind kind, ApiChat chat)
    : model_(std::move(model)), provider_(std::move(provider)), name_(std::move(name)), kind_(kind),
      chat_(std::move(chat)) {}

kromet::ForgeTask<kromet::ForgeChatReply> ApiBackend::chat(const kromet::ForgeChatRequest& request) const {
  assert(chat_ && "an ApiBackend that chats needs the avatar code's conversion");
  // The task holds copies of the request, the model and the shared provider, so it doesn't depend
  // on this backend or the caller's request still being there when it runs. The model sent is the
  // backend's own, whatever the request names.
  return kromet::ForgeTask<kromet::ForgeChatReply>(
      [provider = provider_, model = model_, chat = chat_, request] { return chat(*provider, model, request); });
}

kromet::ForgeTask<std::vector<kromet::ModelInfo>> ApiBackend::list_models() const {
  kromet::ModelInfo entry{model_, "", "api", {"completion"}};
  const auto codes = provider_->capabilities();
  // Either source is enough for "vision": what is known of this model, or the provider's own
  // capability codes. Both are asked here, before the task runs, so provider_ must not be null.
  if (ai::model_sees_images(kind_, model_) == ai::ImageSupport::Yes ||
      std::find(codes.begin(), codes.end(), image_input_capability) != codes.end())
    entry.capabilities.push_back("vision");
  return kromet::ForgeTask<std::vector<kromet::ModelInfo>>(
      [entry = std::move(entry)] { return kromet::ForgeResult<std::vector<kromet::ModelInfo>>(std::vector<kromet::ModelInfo>{entry}); });
}

kromet::ForgeTask<std::string> ApiBackend::version() const {
  return kromet::ForgeTask<std::string>([] { return kromet::ForgeResult<std::string>{"configured"}; });
}

EyeRouter::EyeRouter(std::string eye_model, std::unique_ptr<kromet::ChatBackend> primary,
                     std::unique_ptr<kromet::ChatBackend> eye)
    : eye_model_(std::move(eye_model)), primary_(std::move(primary)), eye_(std::move(eye)) {}

kromet::ForgeTask<kromet::ForgeChatReply> EyeRouter::chat(const kromet::ForgeChatRequest& request) const {
  return request.model == eye_model_ ? eye_->chat(request) : primary_->chat(request);
}

}  // namespace tolvane::daemon
