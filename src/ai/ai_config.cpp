// Reading the `[ai]` settings and the role table. Every reader here is
// silent and forgiving: a value of the wrong type is skipped, text that is
// not TOML leaves the defaults.
#include "ai/ai_config.hpp"

#include "base/env.hpp"
#include "base/file_read.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "records/toml_read.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <cstdlib>
#include <system_error>

namespace tolvane::ai {
namespace {

namespace fs = std::filesystem;

// Pairs a key with the member it fills, so one loop can read the whole table. A new plain text
// setting needs only a row in `text_keys`.
struct TextKey {
  std::string_view key;
  std::string ProviderSettings::*field;
};

// The same pairing for the optional members; it is a separate type because a pointer to member
// carries the member's type.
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
  // A null table is allowed, so callers can pass the result of a failed lookup without testing it
  // first.
  if (!table) return std::nullopt;
  const auto* value = table->get_as<std::string>(key);
  if (!value) return std::nullopt;
  std::string_view trimmed = ::base::trim_white_space(value->get());
  // Blank text counts as absent, which keeps the rule that a present role value is never empty.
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
  // The provider is matched in any letter case, while the model name below must match exactly
  // after trimming.
  if (!role.provider || role.provider->size() != 6 || text::ascii_lower(*role.provider) != "ollama")
    return;
  if (!role.model || ::base::trim_white_space(*role.model) != "wrenlo:35b") return;
  // A role with no endpoint counts as using the default one. A role that points at another server
  // is left alone.
  if (role.endpoint &&
      without_trailing_slashes(::base::trim_white_space(*role.endpoint)) != default_ollama_endpoint)
    return;
  // Tested last because it looks at the file system; roles that fail the cheaper tests never get
  // that far.
  if (!bridge_socket_present()) return;
  // The whole role is replaced: the old model name and endpoint belong to the local server and
  // must not be carried to the bridge.
  role = RoleSettings{.provider = "zintap", .model = std::nullopt, .endpoint = std::nullopt};
}

// A value that is not a table gives a role with no choices at all, since trimmed_text accepts the
// null table.
RoleSettings role_from(const toml::node& value) {
  RoleSettings role;
  const toml::table* table = value.as_table();
  role.provider = trimmed_text(table, "provider");
  role.model = trimmed_text(table, "model");
  role.endpoint = trimmed_text(table, "endpoint");
  return role;
}

// A variable that is set but empty comes back as an empty string, not as none. One that is not
// valid UTF-8 is treated as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !::base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// `model` stays empty, which build_ai_provider takes as a request for the provider's default
// model.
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
  // An empty string is still a value and replaces the default; an absent key or one of another
  // type leaves the setting as it was.
  for (const auto& [key, field] : text_keys)
    if (const auto* value = table->get_as<std::string>(key)) settings.*field = value->get();
  for (const auto& [key, field] : secret_keys)
    if (const auto* value = table->get_as<std::string>(key)) settings.*field = value->get();
}

// Each step overwrites the one before it, so the order of the steps is the order of precedence.
// The move of the old default model comes before the environment, so it never rewrites a provider
// or model that was chosen there.
AiConfig ai_config_from_text(std::string_view config_text) {
  ProviderSettings settings = ai_config_default();
  if (auto parsed = toml_read::parse(config_text))
    if (const toml::node* ai = parsed->get("ai")) ai_section_read(settings, *ai);

  // The model the local server used to run by default now lives on the
  // bridge, when the bridge is there to take it.
  if (settings.provider.size() == 6 && text::ascii_lower(settings.provider) == "ollama" &&
      ::base::trim_white_space(settings.model) == "wrenlo:35b" &&
      without_trailing_slashes(settings.ollama_endpoint) == default_ollama_endpoint && bridge_socket_present()) {
    // Unlike the role version, this sets "auto" and not "zintap", so resolve_auto_provider may
    // still pick hosted models while they are listed.
    settings.provider = "auto";
    settings.model.clear();
  }

  if (auto v = prefixed_env_var("AI_PROVIDER")) settings.provider = *v;
  if (auto v = prefixed_env_var("SUMMARY_MODEL")) settings.model = *v;
  // Read after SUMMARY_MODEL, so AI_MODEL wins when both are set.
  if (auto v = prefixed_env_var("AI_MODEL")) settings.model = *v;
  if (auto v = prefixed_env_var("OLLAMA_URL")) settings.ollama_endpoint = *v;
  struct Plain {
    const char* name;
    std::optional<std::string> ProviderSettings::*field;
  };
  constexpr Plain plain_keys[] = {
      {"ANTHROPIC_API_KEY", &ProviderSettings::anthropic_api_key},
      {"OPENAI_API_KEY", &ProviderSettings::openai_api_key},
      {"OPENROUTER_API_KEY", &ProviderSettings::openrouter_api_key},
      {"AWS_ACCESS_KEY_ID", &ProviderSettings::bedrock_access_key},
      {"AWS_SECRET_ACCESS_KEY", &ProviderSettings::bedrock_secret_key},
      {"AWS_SESSION_TOKEN", &ProviderSettings::bedrock_session_token},
  };
  // Rows 0 to 2 are read here and the rest in the loop below; together they cover each row once.
  // An empty variable replaces a key from the file with empty text, which build_ai_provider treats
  // as no key.
  for (std::size_t i = 0; i < 3; ++i)
    if (auto v = env_text(plain_keys[i].name)) settings.*(plain_keys[i].field) = *v;
  if (auto v = env_text("AWS_REGION")) settings.bedrock_region = *v;
  for (std::size_t i = 3; i < std::size(plain_keys); ++i)
    if (auto v = env_text(plain_keys[i].name)) settings.*(plain_keys[i].field) = *v;

  // Must follow the environment step: the older `[kroml]` key only fills a gap, so a key from the
  // environment has to be in `settings` by now.
  AiConfig config = ai_roles_read(std::move(settings), config_text);

  // A blank override is ignored, so a variable set to spaces cannot wipe out a choice made in the
  // file.
  auto apply = [](std::optional<std::string>& field, std::string_view name) {
    if (auto v = prefixed_env_var(name)) {
      std::string_view trimmed = ::base::trim_white_space(*v);
      if (!trimmed.empty()) field = std::string(trimmed);
    }
  };
  // Relies on `ai_role_names` and `roles` sharing the AiRole order.
  for (std::size_t i = 0; i < ai_role_names.size(); ++i) {
    std::string upper(ai_role_names[i]);
    // Right only for the letters a to z, which is all the role names contain: "gate" becomes
    // "GATE", and GATE_PROVIDER is looked up.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    apply(config.roles[i].provider, upper + "_PROVIDER");
    apply(config.roles[i].model, upper + "_MODEL");
  }
  // Applied after the ARTIST_ overrides, so the KROML_ names win for this role when both are set.
  RoleSettings& artist = config.roles[static_cast<std::size_t>(AiRole::Artist)];
  apply(artist.provider, "KROML_PROVIDER");
  apply(artist.model, "KROML_MODEL");
  return config;
}

AiConfig ai_config_load() {
  // Stays empty when there is no config directory, or when the file cannot be read or is not valid
  // UTF-8. Empty text still goes through the full reading, so the environment applies.
  std::string text;
  if (auto dir = config_dir())
    if (auto read = read_file_nonblocking(*dir / "config.toml"); read && ::base::is_valid_utf8(*read))
      text = std::move(*read);
  return ai_config_from_text(text);
}

AiConfig ai_roles_read(ProviderSettings base, std::string_view config_text) {
  AiConfig config;
  // Set before parsing, so the early return below also hands back a gate on the bridge.
  config.roles[static_cast<std::size_t>(AiRole::Gate)].provider = "zintap";
  auto parsed = toml_read::parse(config_text);
  if (!parsed) {
    config.settings = std::move(base);
    return config;
  }
  const toml::table& file = *parsed;

  // Marks the roles that have an entry under `[ai.roles]`. An entry counts even if it holds no
  // usable value, and then the older layouts are not consulted for that role.
  std::array<bool, 4> set{};
  if (const toml::table* ai = file.get_as<toml::table>("ai"))
    if (const toml::table* roles = ai->get_as<toml::table>("roles"))
      for (std::size_t i = 0; i < ai_role_names.size(); ++i)
        if (const toml::node* value = roles->get(ai_role_names[i])) {
          RoleSettings role = role_from(*value);
          legacy_role_to_bridge(role);
          // Replaces the role as a whole, the gate's preset provider included.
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
  // Needs no test for a missing `[daemon]`, and is read whether or not the brain and gate have
  // newer entries. When present it replaces the region already in `base`.
  if (auto region = trimmed_text(daemon, "bedrock_region")) base.bedrock_region = *region;

  if (!set[static_cast<std::size_t>(AiRole::Gate)] && daemon) {
    auto provider = trimmed_text(daemon, "gate_provider");
    auto model = trimmed_text(daemon, "gate_model");
    auto endpoint = trimmed_text(daemon, "gate_endpoint");
    if (provider || model || endpoint) {
      // An older gate that names only a model or an endpoint stays on the bridge: gate_model = "x"
      // alone gives provider "zintap" with model "x".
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
    // Only fills a gap: a non-empty key from `[ai]` or the environment is kept. An empty key
    // counts as missing here.
    if (!base.openrouter_api_key || base.openrouter_api_key->empty())
      if (auto key = trimmed_text(kroml, "openrouter_api_key")) base.openrouter_api_key = *key;
  }

  config.settings = std::move(base);
  return config;
}

std::vector<fs::path> bridge_socket_candidates() {
  std::vector<fs::path> candidates;
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !::base::trim_white_space(*runtime).empty())
    candidates.push_back(fs::path(*runtime) / "zintap.sock");
  std::optional<fs::path> config_home;
  // A relative XDG_CONFIG_HOME is ignored and the home directory is used instead. With "/cfg" the
  // candidate is /cfg/zintap/zintap.sock.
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
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // absent and the next one is tried.
    if (fs::exists(candidate, error)) return true;
  }
  return false;
}

}  // namespace tolvane::ai
