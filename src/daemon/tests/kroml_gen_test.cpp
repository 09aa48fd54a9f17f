// The artist's models: listing a local model server started by the test on
// 127.0.0.1 (asked once per endpoint per run, failures not cached, no
// password in the log), the labels and drawing models of role settings,
// the eye router's choice and the library backend's one-entry listing.
#include "daemon/kroml_gen.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "testkit/script_server.hpp"
#include "testkit/testkit.hpp"

namespace tolvane::daemon {
namespace {

using kromet::ModelInfo;

const nlohmann::json two_models = nlohmann::json::parse(R"([
  {"name": "wrenlo:35b", "details": {"format": "gguf", "parameter_size": "35B"}},
  {"name": "pixie:7b", "details": {"format": "gguf", "parameter_size": "7.6B"}, "capabilities": ["completion"]}
])");

class LocalModels : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::filesystem::path replies = dir / "replies.json";
  std::optional<testkit::ScriptServer> server;
  std::vector<std::string> warnings;

  void SetUp() override {
    answer(200);
    server.emplace(testkit::source_file("src/daemon/tests/servers/ollama_tags_server.py"), "requests.jsonl",
                   std::vector<std::string>{replies.string()});
    ASSERT_GT(server->port(), 0) << "no python3 to serve models";
    log::install_for_tests({.filter = "warn", .style = "never", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view target, std::string_view message) {
                              if (target == "tolvane::daemon::kroml_gen") warnings.emplace_back(message);
                            }});
  }
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  void answer(int status) {
    testkit::write_file(replies,
                        nlohmann::json{{"status", status}, {"models", two_models}, {"capabilities", {"vision"}}}.dump());
  }
  // The paths of the model listings the server was asked for.
  std::vector<std::string> listings() const {
    std::vector<std::string> out;
    for (const std::string& line : server->log_lines()) {
      const auto request = nlohmann::json::parse(line);
      if (request.at("method") == "GET") out.push_back(request.at("path"));
    }
    return out;
  }
};

TEST_F(LocalModels, AskedOncePerEndpointInARun) {
  ModelListCache cache;
  const auto first = list_local_models(cache, server->base());
  ASSERT_TRUE(first);
  const std::vector<ModelInfo> want{{"wrenlo:35b", "gguf", "35B", {"vision"}},
                                    {"pixie:7b", "gguf", "7.6B", {"completion", "vision"}}};
  EXPECT_EQ(*first, want);
  EXPECT_EQ(list_local_models(cache, server->base()), want);
  EXPECT_EQ(listings(), std::vector<std::string>{"/api/tags"});

  // Written with trailing slashes it is another entry, but the same server
  // address.
  EXPECT_EQ(list_local_models(cache, server->base() + "//"), want);
  EXPECT_EQ(listings(), (std::vector<std::string>{"/api/tags", "/api/tags"}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(LocalModels, AFailedListingIsAskedAgain) {
  answer(503);
  ModelListCache cache;
  const std::string endpoint = "http://artist:hunter2@127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(list_local_models(cache, endpoint), std::nullopt);
  EXPECT_TRUE(cache.empty());
  ASSERT_EQ(warnings.size(), 1u);
  const std::string shown = "http://127.0.0.1:" + std::to_string(server->port());
  EXPECT_TRUE(warnings[0].starts_with("kroml :: could not list models at " + shown + ": ")) << warnings[0];
  EXPECT_NE(warnings[0].find("server is busy"), std::string::npos) << warnings[0];

  answer(200);
  const auto second = list_local_models(cache, endpoint);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(listings().size(), 2u);

  // Nothing listening: also none, with the reason, and no password shown.
  server->stop();
  ModelListCache fresh;
  EXPECT_EQ(list_local_models(fresh, endpoint), std::nullopt);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("kroml :: could not list models at " + shown + ": ")) << warnings[1];
  for (const std::string& warning : warnings) EXPECT_EQ(warning.find("hunter2"), std::string::npos) << warning;
}

TEST(DrawingRole, ModelsAndLabels) {
  struct Case {
    std::string provider, model, endpoint;
    std::string drawing_model, label;
  };
  const std::vector<Case> cases{
      {"Ollama", "", "http://192.168.1.5:11434", "wrenlo:35b", "Ollama / wrenlo:35b @ http://192.168.1.5:11434"},
      {"ollama", "  pixie:7b \t", "http://u:secret@host:11434", "pixie:7b", "ollama / pixie:7b @ http://host:11434"},
      {"mystery", "", "", "", "mystery / ?"},
      {"anthropic", "   ", "", "claude-fable-5-1", "anthropic / claude-fable-5-1"},
      {"OpenAI", "", "", "gpt-4o", "OpenAI / gpt-4o"},
      {"bedrock", "", "", "us.anthropic.claude-sonnet-5", "bedrock / us.anthropic.claude-sonnet-5"},
      {"openrouter", "", "", "anthropic/claude-fable-5.1", "openrouter / anthropic/claude-fable-5.1"},
      {"zintap", "", "", "", "zintap / ?"},
      {"morvale", "", "", "", "morvale / ?"},
  };
  for (const Case& c : cases) {
    ai::ProviderSettings role;
    role.provider = c.provider;
    role.model = c.model;
    role.ollama_endpoint = c.endpoint;
    EXPECT_EQ(drawing_role_model(role), c.drawing_model) << c.provider;
    EXPECT_EQ(drawing_role_label(role), c.label) << c.provider;
  }
}

// A forge backend that answers every chat with its own name.
class NamedBackend final : public kromet::ChatBackend {
 public:
  explicit NamedBackend(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  kromet::ForgeTask<kromet::ForgeChatReply> chat(const kromet::ForgeChatRequest&) const override {
    return kromet::ForgeTask<kromet::ForgeChatReply>([name = name_] {
      kromet::ForgeChatReply reply;
      reply.message.content = name;
      return kromet::ForgeResult<kromet::ForgeChatReply>(std::move(reply));
    });
  }
  kromet::ForgeTask<std::vector<ModelInfo>> list_models() const override {
    return kromet::ForgeTask<std::vector<ModelInfo>>(
        [name = name_] { return kromet::ForgeResult<std::vector<ModelInfo>>(std::vector<ModelInfo>{{name, "", "", {}}}); });
  }
  kromet::ForgeTask<std::string> version() const override {
    return kromet::ForgeTask<std::string>([name = name_] { return kromet::ForgeResult<std::string>(name + " 1.0"); });
  }

 private:
  std::string name_;
};

std::string answered_by(const kromet::ChatBackend& backend, const std::string& model) {
  kromet::ForgeChatRequest request;
  request.model = model;
  auto reply = backend.chat(request).run();
  return reply ? reply->message.content : "failed";
}

TEST(EyeRouter, SendsTheEyesRequestsToTheEye) {
  const EyeRouter router("llava:13b", std::make_unique<NamedBackend>("artist"), std::make_unique<NamedBackend>("eye"));
  EXPECT_EQ(answered_by(router, "llava:13b"), "eye");
  EXPECT_EQ(answered_by(router, "wrenlo:35b"), "artist");
  EXPECT_EQ(answered_by(router, "LLAVA:13b"), "artist");  // byte for byte
  EXPECT_EQ(answered_by(router, "llava:13b "), "artist");
  EXPECT_EQ(router.name(), "artist");
  EXPECT_EQ(router.version().run(), "artist 1.0");
  EXPECT_EQ(router.list_models().run()->at(0).name, "artist");

  // An eye that is also the drawing model sees every request.
  const EyeRouter same("wrenlo:35b", std::make_unique<NamedBackend>("artist"), std::make_unique<NamedBackend>("eye"));
  EXPECT_EQ(answered_by(same, "wrenlo:35b"), "eye");
}

// A library provider that only reports its capabilities; it is never asked
// for a completion here.
class CapableProvider final : public nuvix_ai::AiProvider {
 public:
  explicit CapableProvider(std::vector<std::uint8_t> codes) : codes_(std::move(codes)) {}
  std::string_view name() const override { return "capable"; }
  std::span<const std::uint8_t> capabilities() const override { return codes_; }
  std::unique_ptr<nuvix_ai::Completion> complete(nuvix_ai::AiRequest) const override { return nullptr; }
  std::unique_ptr<nuvix_ai::EventStream> stream(nuvix_ai::AiRequest) const override { return nullptr; }

 private:
  std::vector<std::uint8_t> codes_;
};

TEST(ApiBackend, ListsItsOneModelAndSeesWhenItCan) {
  struct Case {
    ai::ProviderKind kind;
    std::string model;
    std::vector<std::uint8_t> codes;
    std::vector<std::string> capabilities;
  };
  const std::vector<Case> cases{
      {ai::ProviderKind::OpenAI, "gpt-4o", {}, {"completion", "vision"}},
      {ai::ProviderKind::OpenAI, "gpt-3.5-turbo", {}, {"completion"}},
      {ai::ProviderKind::OpenAI, "gpt-3.5-turbo", {1, 2}, {"completion", "vision"}},
      {ai::ProviderKind::Anthropic, "claude-fable-5-1", {}, {"completion", "vision"}},
      {ai::ProviderKind::OpenRouter, "some/unknown-model", {1}, {"completion"}},
  };
  for (const Case& c : cases) {
    const ApiBackend backend(c.model, std::make_shared<CapableProvider>(c.codes), "api-artist", c.kind, {});
    const auto listed = backend.list_models().run();
    ASSERT_TRUE(listed) << c.model;
    EXPECT_EQ(*listed, (std::vector<ModelInfo>{{c.model, "", "api", c.capabilities}})) << c.model;
    EXPECT_EQ(backend.version().run(), "configured");
    EXPECT_EQ(backend.name(), "api-artist");
  }
}

TEST(ApiBackend, ChatGoesThroughTheGivenConversion) {
  auto provider = std::make_shared<CapableProvider>(std::vector<std::uint8_t>{});
  const nuvix_ai::AiProvider* seen = nullptr;
  std::string seen_model, seen_request_model;
  const ApiBackend backend("gpt-4o", provider, "api-eye", ai::ProviderKind::OpenAI,
                           [&](const nuvix_ai::AiProvider& p, std::string_view model,
                               const kromet::ForgeChatRequest& request) -> kromet::ForgeResult<kromet::ForgeChatReply> {
                             seen = &p;
                             seen_model = model;
                             seen_request_model = request.model;
                             return std::unexpected(kromet::ForgeError{kromet::Rejected{"api-eye", "quota"}});
                           });
  kromet::ForgeChatRequest request;
  request.model = "eye-model";
  const auto task = backend.chat(request);
  EXPECT_EQ(seen, nullptr);  // nothing runs before the forge runs the task
  const auto reply = task.run();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (kromet::ForgeError{kromet::Rejected{"api-eye", "quota"}}));
  EXPECT_EQ(seen, provider.get());
  EXPECT_EQ(seen_model, "gpt-4o");
  EXPECT_EQ(seen_request_model, "eye-model");
}

}  // namespace
}  // namespace tolvane::daemon
