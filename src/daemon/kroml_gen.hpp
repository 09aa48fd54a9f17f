// The artist's models: what a local Ollama server offers (asked once per
// avatar generation run), the label and drawing model of a role's
// settings, and the two backends the pixel-art forge draws through besides
// its own Ollama client: a model of the AI provider library, and a router
// that sends the eye's requests to the eye and everything else to the
// drawing model.
#pragma once

#include <kromet/ollama.hpp>

#include <nuvix_ai/provider.hpp>

#include "ai/ai_config.hpp"
#include "ai/ai_roles.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

// The model lists of one generation run, by endpoint exactly as the caller
// wrote it. Belongs to the run's one thread.
using ModelListCache = std::map<std::string, std::vector<kromet::ModelInfo>, std::less<>>;

// The models the Ollama server at `endpoint` offers (its "/api/tags"),
// from the cache when this run asked already. Blocks the calling thread
// (for up to 600 seconds); not to be called from a thread that runs
// asynchronous tasks. A failure is logged and gives none, and is not
// cached: the next call asks again.
std::optional<std::vector<kromet::ModelInfo>> list_local_models(ModelListCache& cache, std::string_view endpoint);

// The role's model, trimmed; when it names none, the default drawing model
// of its provider's kind; empty when there is none either.
std::string drawing_role_model(const ai::ProviderSettings& role);

// "{provider} / {model}" ("?" for no model), and " @ {endpoint}" for an
// Ollama role, the endpoint shown without any "user:password@" part.
std::string drawing_role_label(const ai::ProviderSettings& role);

// How a forge request is put to a provider of the AI library and its reply
// read back: the avatar code's, which knows both sides.
using ApiChat = std::function<kromet::ForgeResult<kromet::ForgeChatReply>(
    const nuvix_ai::AiProvider& provider, std::string_view model, const kromet::ForgeChatRequest& request)>;

// A model of the AI library (Anthropic, OpenAI, Bedrock, OpenRouter)
// presented to the forge. Listing and version never fail.
class ApiBackend final : public kromet::ChatBackend {
 public:
  ApiBackend(std::string model, std::shared_ptr<const nuvix_ai::AiProvider> provider, std::string name,
             ai::ProviderKind kind, ApiChat chat);

  std::string name() const override { return name_; }
  kromet::ForgeTask<kromet::ForgeChatReply> chat(const kromet::ForgeChatRequest& request) const override;
  // One entry: the model, "api" as its size, "completion" and, when the
  // model takes pictures, "vision".
  kromet::ForgeTask<std::vector<kromet::ModelInfo>> list_models() const override;
  // "configured".
  kromet::ForgeTask<std::string> version() const override;

 private:
  std::string model_;
  std::shared_ptr<const nuvix_ai::AiProvider> provider_;
  std::string name_;
  ai::ProviderKind kind_;
  ApiChat chat_;
};

// Draws with `primary`; a chat request for exactly `eye_model` goes to
// `eye` instead. Name, listing and version are the primary's.
class EyeRouter final : public kromet::ChatBackend {
 public:
  EyeRouter(std::string eye_model, std::unique_ptr<kromet::ChatBackend> primary,
            std::unique_ptr<kromet::ChatBackend> eye);

  std::string name() const override { return primary_->name(); }
  kromet::ForgeTask<kromet::ForgeChatReply> chat(const kromet::ForgeChatRequest& request) const override;
  kromet::ForgeTask<std::vector<kromet::ModelInfo>> list_models() const override { return primary_->list_models(); }
  kromet::ForgeTask<std::string> version() const override { return primary_->version(); }

 private:
  std::string eye_model_;
  std::unique_ptr<kromet::ChatBackend> primary_;
  std::unique_ptr<kromet::ChatBackend> eye_;
};

}  // namespace tolvane::daemon
