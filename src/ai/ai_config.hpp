// The `[ai]` settings of config.toml as the settings window reads them: the
// provider record with its defaults, the section's keys, and the per-role
// provider table with the two older layouts it still honours.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::ai {

// The provider part of the settings. The keys and tokens are secrets: never
// log them.
struct ProviderSettings {
  std::string provider = "auto";
  std::string model;
  std::string ollama_endpoint;
  std::string anthropic_endpoint;
  std::string openai_endpoint;
  std::string openrouter_endpoint;
  std::string bedrock_region;
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openrouter_api_key;
  std::optional<std::string> bedrock_access_key;
  std::optional<std::string> bedrock_secret_key;
  std::optional<std::string> bedrock_session_token;

  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

// One role's own choices; a present value is trimmed and never empty.
struct RoleSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> endpoint;

  friend bool operator==(const RoleSettings&, const RoleSettings&) = default;
};

enum class AiRole { Brain = 0, Gate, Vision, Artist };
inline constexpr std::array<std::string_view, 4> ai_role_names = {"brain", "gate", "vision",
                                                                  "artist"};

struct AiConfig {
  ProviderSettings settings;
  std::array<RoleSettings, 4> roles;  // in AiRole order

  const RoleSettings& role(AiRole which) const { return roles[static_cast<std::size_t>(which)]; }
  friend bool operator==(const AiConfig&, const AiConfig&) = default;
};

// The local model server the defaults point at.
inline constexpr std::string_view default_ollama_endpoint = "http://localhost:11434";

// Provider "auto", the local model server, the providers' public endpoints,
// region "us-east-1", no keys.
ProviderSettings ai_config_default();

// Applies each known key of the `[ai]` value whose value is text, exactly as
// written. A value that is not a table changes nothing.
void ai_section_read(ProviderSettings& settings, const toml::node& ai);

// The role table from the text of config.toml: `[ai.roles.<role>]` first,
// else the companion's older `[daemon]` keys (brain, gate) and the older
// `[kroml]` section (artist). May also set `base`'s Bedrock region and
// OpenRouter key from those older sections. Text that is not TOML gives the
// default table (the gate on the local bridge, nothing else).
AiConfig ai_roles_read(ProviderSettings base, std::string_view config_text);

// The full reading every model user makes: defaults, the `[ai]` keys of
// config.toml, the environment, the role tables (with the older layouts)
// and the role environment overrides. Never fails: what cannot be read
// leaves the defaults, and the environment still applies.
AiConfig ai_config_load();

// The same reading over a given file text (empty when there is no file).
AiConfig ai_config_from_text(std::string_view config_text);

// Where the local AI bridge's socket may be, in the order to try.
std::vector<std::filesystem::path> bridge_socket_candidates();

// Whether any candidate exists (symbolic links followed). Never connects.
bool bridge_socket_present();

}  // namespace tolvane::ai
