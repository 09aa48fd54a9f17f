// The `[ai]` reader and the role table: which keys are taken, how the role
// tables replace the defaults, the companion's and the artist's older
// layouts, and the move of the old local model to the bridge when its
// socket is there.
#include "ai/ai_config.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

namespace tolvane::ai {
namespace {

namespace fs = std::filesystem;

// Gives configuration text straight to the section reader and the role reader, and compares the
// results by field or as provider|model|endpoint lines. The fixture points the socket search at a
// temporary folder, so the test itself decides whether the bridge seems present. That matters
// because ai_roles_read gives different roles for the same text depending on the socket. The
// fixture's tests start from ai_config_default, which gives the gate role a provider and the other
// roles none.
std::string show(const RoleSettings& role) {
  auto part = [](const std::optional<std::string>& value) { return value ? *value : std::string("-"); };
  return fmt::format("{}|{}|{}", part(role.provider), part(role.model), part(role.endpoint));
}

TEST(AiSectionRead, TakesTextKeysAsWrittenAndSkipsOthers) {
  // The capitalised Provider comes after the lower-case one, so a reader that ignored case would
  // replace the empty value. The numeric ollama_endpoint has the wrong type and must leave the
  // default standing.
  auto table = toml::parse(R"(
provider = ""
model = "  m  "
ollama_endpoint = 11434
openai_api_key = ""
bedrock_secret_key = "s"
Provider = "case matters"
unknown = "x"
)");
  ProviderSettings settings = ai_config_default();
  ai_section_read(settings, table);
  EXPECT_EQ(settings.provider, "");
  // The blanks stay here, whereas the role reader trims its values.
  EXPECT_EQ(settings.model, "  m  ");
  EXPECT_EQ(settings.ollama_endpoint, default_ollama_endpoint);
  EXPECT_EQ(settings.openai_api_key, "") << "an empty key is present";
  EXPECT_EQ(settings.bedrock_secret_key, "s");
  EXPECT_FALSE(settings.anthropic_api_key);

  ProviderSettings untouched = ai_config_default();
  // A value that is no table at all is accepted and changes nothing.
  ai_section_read(untouched, toml::value<std::int64_t>(3));
  EXPECT_EQ(untouched, ai_config_default());
}

class AiRolesReadTest : public ::testing::Test {
protected:
  // The bridge's second candidate lives under XDG_CONFIG_HOME.
  void bridge_socket(bool present) {
    fs::path socket = temp_.path() / "zintap" / "zintap.sock";
    if (present) {
      fs::create_directories(socket.parent_path());
      // A plain file is enough, because the presence check passes without anything listening at
      // the path.
      testkit::write_file(socket, "");
    } else {
      // Removing a path that does not exist is no error, so this also works before the folder was
      // ever made.
      fs::remove(socket);
    }
  }

  // Must stay the first member: config_home_ reads its path while being initialised, and members
  // are destroyed in reverse, so the guards go before the folder.
  testkit::TempDir temp_;
  testkit::EnvGuard runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  testkit::EnvGuard config_home_{"XDG_CONFIG_HOME", temp_.path().string()};
};

TEST_F(AiRolesReadTest, RoleTableFromEachLayout) {
  struct Case {
    std::string name;
    std::string text;
    std::string brain, gate, vision, artist;
  };
  const std::vector<Case> cases = {
      {"no file", "", "-|-|-", "zintap|-|-", "-|-|-", "-|-|-"},
      {"not TOML", "[ai", "-|-|-", "zintap|-|-", "-|-|-", "-|-|-"},
      {"an empty gate table drops the gate's default", "[ai.roles.gate]\n", "-|-|-", "-|-|-", "-|-|-",
       "-|-|-"},
      {"role values trimmed, blanks and non-text dropped",
       "[ai.roles.brain]\nprovider = ' anthropic '\nmodel = '  '\nendpoint = 3\n", "anthropic|-|-",
       "zintap|-|-", "-|-|-", "-|-|-"},
      {"a role that is not a table is set and empty", "[ai.roles]\ngate = 'openai'\n", "-|-|-", "-|-|-",
       "-|-|-", "-|-|-"},
      {"older companion keys",
       "[daemon]\nprovider = 'x'\nbrain_model = ' big '\ngate_model = 'small'\ngate_endpoint = 'http://g'\n",
       "-|big|-", "zintap|small|http://g", "-|-|-", "-|-|-"},
      {"new layout wins over the older keys",
       "[ai.roles.brain]\nprovider = 'openai'\n[daemon]\nbrain_provider = 'anthropic'\n", "openai|-|-",
       "zintap|-|-", "-|-|-", "-|-|-"},
      {"older artist section", "[kroml]\nprovider = 'openrouter'\nmodel = ' '\n", "-|-|-", "zintap|-|-",
       "-|-|-", "openrouter|-|-"},
      {"daemon not a table", "daemon = 'on'\n", "-|-|-", "zintap|-|-", "-|-|-", "-|-|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AiConfig config = ai_roles_read(ai_config_default(), c.text);
    EXPECT_EQ(show(config.role(AiRole::Brain)), c.brain);
    EXPECT_EQ(show(config.role(AiRole::Gate)), c.gate);
    EXPECT_EQ(show(config.role(AiRole::Vision)), c.vision);
    EXPECT_EQ(show(config.role(AiRole::Artist)), c.artist);
  }
}

TEST_F(AiRolesReadTest, OlderSectionsFillTheRegionAndTheOpenRouterKeyOnlyWhenEmpty) {
  const std::string text =
      "[daemon]\nbedrock_region = ' eu-west-1 '\n[kroml]\nopenrouter_api_key = ' kr '\n";
  AiConfig filled = ai_roles_read(ai_config_default(), text);
  // Both older values are trimmed on the way in.
  EXPECT_EQ(filled.settings.bedrock_region, "eu-west-1");
  EXPECT_EQ(filled.settings.openrouter_api_key, "kr");

  ProviderSettings base = ai_config_default();
  base.openrouter_api_key = "own";
  EXPECT_EQ(ai_roles_read(base, text).settings.openrouter_api_key, "own");
  // An empty key counts as missing here and is filled, although ai_section_read stores it as
  // present.
  base.openrouter_api_key = "";
  EXPECT_EQ(ai_roles_read(base, text).settings.openrouter_api_key, "kr");

  // An artist set by the new layout skips the older section entirely.
  AiConfig skipped = ai_roles_read(ai_config_default(), "[ai.roles.artist]\nprovider = 'a'\n" + text);
  // The text still holds the key under kroml, so its absence shows that the section was not used
  // even for settings outside the role.
  EXPECT_FALSE(skipped.settings.openrouter_api_key);
}

TEST_F(AiRolesReadTest, TheOldLocalModelMovesToTheBridgeOnlyWhenItsSocketExists) {
  // Brain differs in letter case and trailing slashes, gate comes from the older keys with blanks
  // and no address, and vision names another host. The first two must count as the old local
  // model, the third must not.
  const std::string text =
      "[ai.roles.brain]\nprovider = 'Ollama'\nmodel = 'wrenlo:35b'\nendpoint = 'http://localhost:11434//'\n"
      "[ai.roles.vision]\nprovider = 'ollama'\nmodel = 'wrenlo:35b'\nendpoint = 'http://elsewhere:11434'\n"
      "[daemon]\ngate_provider = 'ollama'\ngate_model = ' wrenlo:35b '\n";
  bridge_socket(false);
  EXPECT_FALSE(bridge_socket_present());
  AiConfig without = ai_roles_read(ai_config_default(), text);
  // Without the socket the values stay as written, capital letter and slashes included.
  EXPECT_EQ(show(without.role(AiRole::Brain)), "Ollama|wrenlo:35b|http://localhost:11434//");
  EXPECT_EQ(show(without.role(AiRole::Gate)), "ollama|wrenlo:35b|-");

  bridge_socket(true);
  EXPECT_TRUE(bridge_socket_present());
  // The same text is read again because the socket is looked for during the reading; the earlier
  // result does not change.
  AiConfig with = ai_roles_read(ai_config_default(), text);
  // The whole role is replaced: the model and address of the old server are dropped with its name.
  EXPECT_EQ(show(with.role(AiRole::Brain)), "zintap|-|-");
  EXPECT_EQ(show(with.role(AiRole::Gate)), "zintap|-|-");
  EXPECT_EQ(show(with.role(AiRole::Vision)), "ollama|wrenlo:35b|http://elsewhere:11434")
      << "another server keeps its own model";
}

TEST_F(AiRolesReadTest, SocketCandidatesFollowTheRuntimeAndConfigFolders) {
  {
    // A runtime folder of blanks counts as unset and gives no candidate. The block ends this guard
    // before the next one on the same variable begins.
    testkit::EnvGuard runtime{"XDG_RUNTIME_DIR", "  "};
    EXPECT_EQ(bridge_socket_candidates(), std::vector<fs::path>{temp_.path() / "zintap" / "zintap.sock"});
  }
  testkit::EnvGuard runtime{"XDG_RUNTIME_DIR", "/run/user/7"};
  // A relative folder is passed over in favour of .config under HOME.
  testkit::EnvGuard relative{"XDG_CONFIG_HOME", "relative"};
  testkit::EnvGuard home{"HOME", "/home/someone"};
  // The order is part of the check: the runtime folder comes first, with the socket directly in
  // it, and then the configuration folder with a zintap subfolder.
  EXPECT_EQ(bridge_socket_candidates(),
            (std::vector<fs::path>{"/run/user/7/zintap.sock", "/home/someone/.config/zintap/zintap.sock"}));
}

}  // namespace
}  // namespace tolvane::ai
