// The providers the system knows, the names a user may write for them,
// "auto", and the resolution of one model role into the settings its
// provider is built from, with the one-line label the settings show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_config.hpp"

namespace tolvane::ai {

enum class ProviderKind { Local, Hosted, Ollama, Anthropic, OpenAI, Bedrock, OpenRouter };

std::optional<ProviderKind> parse_provider_kind(std::string_view name);
std::string_view provider_kind_name(ProviderKind kind);
// Empty for Local and Hosted: the bridge and the hub choose.
std::string_view default_model(ProviderKind kind);

// "auto" (ASCII case ignored) becomes "morvale" while hosted models are
// listed, else "zintap"; any other text comes back in ASCII lower case.
std::string resolve_auto_provider(std::string_view name);

// None only for a gate switched off with provider "none".
std::optional<ProviderSettings> resolve_ai_role(const AiConfig& config, AiRole role);

std::string role_model_label(const AiConfig& config, AiRole role);

// An endpoint as it may be shown: without a "user:password@" part.
std::string endpoint_for_display(std::string_view endpoint);

}  // namespace tolvane::ai
