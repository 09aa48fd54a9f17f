// Reading the hub's address and workspace from the settings file and the
// environment; the environment wins.
#include "hub/hub_settings.hpp"

#include "base/env.hpp"
#include "config/config.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <cstdlib>
#include <optional>

namespace tolvane::hub {
namespace {

// Builds the hub and agent platform settings in layers: built-in defaults first, then the tables
// of the config file, then environment variables, so a later layer replaces an earlier one. Both
// loaders start from a complete value and go on when the file, a table or a key is missing. For
// the hub's address and workspace, file and environment values pass through the same two helpers,
// so both sources are trimmed and blank-checked alike.
void apply_url(HubSettings& settings, std::string_view value) {
  if (!::base::trim_white_space(value).empty()) settings.base_url = normalize_hub_url(value);
}

void apply_workspace(HubSettings& settings, std::string_view value) {
  if (std::string_view trimmed = ::base::trim_white_space(value); !trimmed.empty()) settings.workspace = std::string(trimmed);
}

}  // namespace

std::string normalize_hub_url(std::string_view address) {
  std::string_view trimmed = ::base::trim_white_space(address);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
  return "https://" + std::string(trimmed);
}

HubSettings hub_settings_load() {
  HubSettings settings;
  settings.base_url = std::string(default_hub_url);
  if (auto path = config_file_path())
    if (auto file = config_table_peek(*path))
      if (const toml::table* hub = file->get_as<toml::table>("hub")) {
        if (const auto* url = hub->get_as<std::string>("url")) apply_url(settings, url->get());
        if (const auto* workspace = hub->get_as<std::string>("morvale"))
          apply_workspace(settings, workspace->get());
        // The text is stored as written; trimming only decides whether it counts as blank.
        if (const auto* grpc = hub->get_as<std::string>("grpc_url"))
          if (!::base::trim_white_space(grpc->get()).empty()) settings.grpc_url = grpc->get();
      }
  if (auto url = prefixed_env_var("HUB_URL")) apply_url(settings, *url);
  if (auto workspace = prefixed_env_var("HUB_MORVALE")) apply_workspace(settings, *workspace);
  return settings;
}

AgentPlatformSettings agent_platform_settings_load() {
  AgentPlatformSettings settings;
  // Tells an address the user gave from the built-in default, which settings.rest holds otherwise.
  bool rest_set = false;
  std::optional<std::string> file_pat;
  if (auto path = config_file_path())
    if (auto file = config_table_peek(*path))
      if (const toml::table* section = file->get_as<toml::table>("brammock")) {
        if (const auto* rest = section->get_as<std::string>("rest")) {
          settings.rest = rest->get();
          rest_set = !::base::trim_white_space(settings.rest).empty();
        }
        if (const auto* grpc = section->get_as<std::string>("grpc")) settings.grpc = grpc->get();
        if (const auto* pat = section->get_as<std::string>("pat")) file_pat = pat->get();
      }
  if (auto rest = prefixed_env_var("BRAMMOCK_URL"); rest && !rest->empty()) {
    settings.rest = *rest;
    rest_set = true;
  }
  if (auto grpc = prefixed_env_var("BRAMMOCK_GRPC"); grpc && !grpc->empty()) settings.grpc = *grpc;
  const std::optional<std::string> env_pat = prefixed_env_var("BRAMMOCK_PAT");
  std::optional<std::string> plain_pat;
  if (const char* value = std::getenv("BRAMMOCK_TOKEN"); value && ::base::is_valid_utf8(value)) plain_pat = value;
  auto given = [](const std::optional<std::string>& token) { return token && !token->empty(); };
  // BRAMMOCK_TOKEN alone does not count as a setup, only together with an address: with just that
  // variable set this is false, and agent_platform_endpoints may put the workspace's address and
  // token in place.
  settings.configured = given(file_pat) || given(env_pat) || (given(plain_pat) && rest_set);
  settings.pat = given(env_pat) ? env_pat : given(plain_pat) ? plain_pat : file_pat;
  return settings;
}

}  // namespace tolvane::hub
