// A role's model: the shared handle through which the application makes
// every model call of that role, built from the role's resolved settings
// over one of the seven provider kinds, and the application's error of a
// model call.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nuvix_ai/provider.hpp>

#include "ai/ai_roles.hpp"
#include "ai/role_request.hpp"

namespace tolvane::ai {

enum class AiCallErrorKind { Config, Network, Http, Parse };

struct AiCallError {
  AiCallErrorKind kind = AiCallErrorKind::Network;
  std::string message;       // Config, Network, Parse
  std::uint16_t status = 0;  // Http
  std::string body;          // Http
  bool operator==(const AiCallError&) const = default;

  static AiCallError config(std::string message) { return {AiCallErrorKind::Config, std::move(message), 0, {}}; }
  static AiCallError network(std::string message) { return {AiCallErrorKind::Network, std::move(message), 0, {}}; }
};

// "config: …", "network: …", "HTTP {}: {}", "parse: …".
std::string ai_call_error_display(const AiCallError& error);

// HTTP errors keep status and body, transport errors their bare text,
// failed authentication becomes Config; everything else is Network with
// the library's display text.
AiCallError map_ai_error(const nuvix_ai::AiError& error);

using OnText = std::function<bool(std::string_view text)>;

class ModelHandle {
public:
  ModelHandle(ProviderKind kind, std::string model, std::shared_ptr<const nuvix_ai::AiProvider> inner,
              std::optional<nuvix_ai::ProviderConfig> bedrock_config);

  ProviderKind kind() const { return kind_; }
  const std::string& model() const { return model_; }
  // "{kind} :: {model}".
  std::string label() const;
  // What a Bedrock handle creates its provider from (none for other kinds).
  const std::optional<nuvix_ai::ProviderConfig>& bedrock_config() const { return bedrock_config_; }

  // The provider that carries the calls. A Bedrock handle creates it on its
  // first use, once; a failed creation is this handle's answer for good.
  std::expected<std::shared_ptr<const nuvix_ai::AiProvider>, AiCallError> provider() const;

  std::expected<nuvix_ai::AiResponse, AiCallError> complete(nuvix_ai::AiRequest request,
                                                            std::chrono::milliseconds timeout) const;
  std::expected<void, AiCallError> stream(nuvix_ai::AiRequest request, const OnText& on_text) const;

  // A role's call: the request converted for this handle's kind, and the
  // reply read back. Fails as the calls above do; nothing is sent when the
  // provider could not be made.
  std::expected<RoleReply, AiCallError> complete(const RoleRequest& request) const;
  // The request's time-out does not apply: a stream ends when the model or
  // `on_text` ends it.
  std::expected<void, AiCallError> stream(const RoleRequest& request, const OnText& on_text) const;

  // "ping" to this handle's own model (even an empty name), at most 4
  // output tokens, temperature 0, no thinking, under 15 seconds.
  std::expected<void, AiCallError> ping() const;

private:
  enum class Creation { NotYet, Created, Failed };

  ProviderKind kind_;
  std::string model_;
  std::optional<nuvix_ai::ProviderConfig> bedrock_config_;
  // The Bedrock provider is created on first use from any calling thread;
  // the mutex orders that one creation and the reads of its outcome.
  mutable std::mutex creation_mutex_;
  mutable Creation creation_ = Creation::NotYet;
  mutable std::shared_ptr<const nuvix_ai::AiProvider> inner_;
  mutable std::string creation_error_;
};

std::expected<std::shared_ptr<ModelHandle>, AiCallError> build_ai_provider(const ProviderSettings& settings);

// None when the role is switched off.
std::expected<std::optional<std::shared_ptr<ModelHandle>>, AiCallError> role_provider(const AiConfig& config,
                                                                                       AiRole role);

std::expected<nuvix_ai::AiResponse, AiCallError> complete_with_timeout(const nuvix_ai::AiProvider& provider,
                                                                       nuvix_ai::AiRequest request,
                                                                       std::chrono::milliseconds timeout);

std::expected<void, AiCallError> stream_text(const nuvix_ai::AiProvider& provider, nuvix_ai::AiRequest request,
                                             const OnText& on_text);

// The provider objects of the two application providers (made from the
// model text alone).
std::shared_ptr<const nuvix_ai::AiProvider> bridge_provider(std::string model);
std::shared_ptr<const nuvix_ai::AiProvider> hosted_models_provider(std::string model);

}  // namespace tolvane::ai
