// The canary: with known keys in the settings, none of the failing paths
// (refused plain http, unreachable services, refusals, labels, the logs
// written meanwhile) shows a key.
#include <mutex>

#include <gtest/gtest.h>

#include "ai/ai_roles.hpp"
#include "ai/model_handle.hpp"
#include "base/log.hpp"

namespace tolvane::ai {
namespace {

constexpr const char* canary = "sk-canary-7f3a9c";

TEST(Secrets, NoKeyInAnyErrorLabelOrLogLine) {
  std::vector<std::string> texts;
  std::mutex mutex;
  log::Options options;
  options.to_stderr = false;
  options.filter = "trace";
  options.capture = [&](log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex);
    texts.push_back(std::string(target) + " " + std::string(message));
  };
  log::install_for_tests(options);

  AiConfig config;
  config.settings = ai_config_default();
  config.settings.anthropic_api_key = canary;
  config.settings.openai_api_key = canary;
  config.settings.openrouter_api_key = canary;
  config.settings.bedrock_access_key = canary;
  config.settings.bedrock_secret_key = canary;
  config.settings.bedrock_session_token = canary;
  config.settings.ollama_endpoint = std::string("http://user:") + canary + "@127.0.0.1:9";
  struct Target {
    const char* provider;
    std::string endpoint;
  } targets[] = {
      {"anthropic", "http://models.example.invalid"},  // plain http away from this computer: refused
      {"openai", "http://127.0.0.1:9"},                 // nothing listens there
      {"openrouter", "http://models.example.invalid/api"},
      {"ollama", ""},
      {"bedrock", ""},
  };
  for (const auto& t : targets) {
    config.settings.provider = t.provider;
    config.settings.anthropic_endpoint = t.endpoint;
    config.settings.openai_endpoint = t.endpoint;
    config.settings.openrouter_endpoint = t.endpoint;
    texts.push_back(role_model_label(config, AiRole::Brain));
    auto handle = role_provider(config, AiRole::Brain);
    if (!handle) {
      texts.push_back(ai_call_error_display(handle.error()));
      continue;
    }
    // Bedrock's service is not on this computer: its handle is only built.
    if (std::string_view(t.provider) != "bedrock") {
      auto reply = (**handle)->complete({}, std::chrono::seconds(10));
      if (!reply) texts.push_back(ai_call_error_display(reply.error()));
    }
    texts.push_back((**handle)->label());
  }
  log::install_for_tests({});
  ASSERT_GE(texts.size(), 10u);
  for (const auto& t : texts) EXPECT_EQ(t.find(canary), std::string::npos) << t;
}

}  // namespace
}  // namespace tolvane::ai
