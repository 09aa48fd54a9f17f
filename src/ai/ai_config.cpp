// Reading the `[ai]` settings and the role table. Every reader here is
// silent and forgiving: a value of the wrong type is skipped, text that is
// not TOML leaves the defaults.
#include "ai/ai_config.hpp"

#include "paths.hpp"
#include "text.hpp"
#include "toml_read.hpp"

#include <cstdlib>
#include <system_error>

namespace tolvane::ai {
namespace {

namespace fs = std::filesystem;

struct TextKey {
  std::string_view key;
  std::string ProviderSettings::*field;
};

struct SecretKey {
  std::string_view key;
  std::optional<std::string> ProviderSettings::*field;
};

constexpr TextKey text_keys[] = {
    {"provider", &ProviderSettings::provider},
    {"model", &ProviderSettings::model},
    {"ollama_endpoint", &ProviderSettings::ollama_endpoint},
    {"anthropic_endpoint", &ProviderSettings::anthropic_endpoint},
    {"openai_endpoint", &ProviderSettings::openai_endpoint},
    {"openrouter_endpoint", &ProviderSettings::openrouter_endpoint},
    {"bedrock_region", &ProviderSettings::bedrock_region},
};

constexpr SecretKey secret_keys[] = {
    {"anthropic_api_key", &ProviderSettings::anthropic_api_key},
    {"openai_api_key", &ProviderSettings::openai_api_key},
    {"openrouter_api_key", &ProviderSettings::openrouter_api_key},
    {"bedrock_access_key", &ProviderSettings::bedrock_access_key},
    {"bedrock_secret_key", &ProviderSettings::bedrock_secret_key},
    {"bedrock_session_token", &ProviderSettings::bedrock_session_token},
};

// A text value of `table`, trimmed; none when absent, not text or blank.
std::optional<std::string> trimmed_text(const toml::table* table, std::string_view key) {
  if (!table) return std::nullopt;
  const auto* value = table->get_as<std::string>(key);
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim(value->get());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// A role still naming the model that the local server used to run by
// default moves to the local bridge, when the bridge is there to take it.
void legacy_role_to_bridge(RoleSettings& role) {
  if (!role.provider || role.provider->size() != 6 || text::ascii_lower(*role.provider) != "ollama")
    return;
  if (!role.model || text::trim(*role.model) != "wrenlo:35b") return;
  if (role.endpoint &&
      without_trailing_slashes(text::trim(*role.endpoint)) != default_ollama_endpoint)
    return;
  if (!bridge_socket_present()) return;
  role = RoleSettings{.provider = "zintap", .model = std::nullopt, .endpoint = std::nullopt};
}

RoleSettings role_from(const toml::node& value) {
  RoleSettings role;
  const toml::table* table = value.as_table();
  role.provider = trimmed_text(table, "provider");
  role.model = trimmed_text(table, "model");
  role.endpoint = trimmed_text(table, "endpoint");
  return role;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

ProviderSettings ai_config_default() {
  ProviderSettings settings;
  settings.provider = "auto";
  settings.ollama_endpoint = std::string(default_ollama_endpoint);
  settings.anthropic_endpoint = "https://api.anthropic.com";
  settings.openai_endpoint = "https://api.openai.com";
  settings.openrouter_endpoint = "https://openrouter.ai/api";
  settings.bedrock_region = "us-east-1";
  return settings;
}

void ai_section_read(ProviderSettings& settings, const toml::node& ai) {
  const toml::table* table = ai.as_table();
  if (!table) return;
  for (const auto& [key, field] : text_keys)
    if (const auto* value = table->get_as<std::string>(key)) settings.*field = value->get();
  for (const auto& [key, field] : secret_keys)
    if (const auto* value = table->get_as<std::string>(key)) settings.*field = value->get();
}

AiConfig ai_roles_read(ProviderSettings base, std::string_view config_text) {
  AiConfig config;
  config.roles[static_cast<std::size_t>(AiRole::Gate)].provider = "zintap";
  auto parsed = toml_read::parse(config_text);
  if (!parsed) {
    config.settings = std::move(base);
    return config;
  }
  const toml::table& file = *parsed;

  std::array<bool, 4> set{};
  if (const toml::table* ai = file.get_as<toml::table>("ai"))
    if (const toml::table* roles = ai->get_as<toml::table>("roles"))
      for (std::size_t i = 0; i < ai_role_names.size(); ++i)
        if (const toml::node* value = roles->get(ai_role_names[i])) {
          RoleSettings role = role_from(*value);
          legacy_role_to_bridge(role);
          config.roles[i] = std::move(role);
          set[i] = true;
        }

  const toml::table* daemon = file.get_as<toml::table>("daemon");
  const toml::table* kroml = file.get_as<toml::table>("kroml");

  if (!set[static_cast<std::size_t>(AiRole::Brain)] && daemon) {
    auto provider = trimmed_text(daemon, "brain_provider");
    auto model = trimmed_text(daemon, "brain_model");
    if (provider || model)
      config.roles[static_cast<std::size_t>(AiRole::Brain)] =
          RoleSettings{.provider = provider, .model = model, .endpoint = std::nullopt};
  }
  if (auto region = trimmed_text(daemon, "bedrock_region")) base.bedrock_region = *region;

  if (!set[static_cast<std::size_t>(AiRole::Gate)] && daemon) {
    auto provider = trimmed_text(daemon, "gate_provider");
    auto model = trimmed_text(daemon, "gate_model");
    auto endpoint = trimmed_text(daemon, "gate_endpoint");
    if (provider || model || endpoint) {
      RoleSettings gate{.provider = provider ? provider : std::optional<std::string>("zintap"),
                        .model = model,
                        .endpoint = endpoint};
      legacy_role_to_bridge(gate);
      config.roles[static_cast<std::size_t>(AiRole::Gate)] = std::move(gate);
    }
  }

  if (!set[static_cast<std::size_t>(AiRole::Artist)] && kroml) {
    auto provider = trimmed_text(kroml, "provider");
    auto model = trimmed_text(kroml, "model");
    if (provider || model)
      config.roles[static_cast<std::size_t>(AiRole::Artist)] =
          RoleSettings{.provider = provider, .model = model, .endpoint = std::nullopt};
    if (!base.openrouter_api_key || base.openrouter_api_key->empty())
      if (auto key = trimmed_text(kroml, "openrouter_api_key")) base.openrouter_api_key = *key;
  }

  config.settings = std::move(base);
  return config;
}

std::vector<fs::path> bridge_socket_candidates() {
  std::vector<fs::path> candidates;
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !text::trim(*runtime).empty())
    candidates.push_back(fs::path(*runtime) / "zintap.sock");
  std::optional<fs::path> config_home;
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/'))
    config_home = fs::path(*xdg);
  else if (auto home = home_dir())
    config_home = *home / ".config";
  if (config_home) candidates.push_back(*config_home / "zintap" / "zintap.sock");
  return candidates;
}

bool bridge_socket_present() {
  for (const auto& candidate : bridge_socket_candidates()) {
    std::error_code error;
    if (fs::exists(candidate, error)) return true;
  }
  return false;
}

}  // namespace tolvane::ai
