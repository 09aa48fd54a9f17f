// The hub's address and workspace from a real config.toml and the
// environment: normalising, blank values, and the environment winning.
#include "hub/hub_settings.hpp"
#include "hub/hub_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::hub {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeHubUrl, TrimsSlashesAndAddsTheScheme) {
  EXPECT_EQ(normalize_hub_url("  hub.example.org// "), "https://hub.example.org");
  EXPECT_EQ(normalize_hub_url("http://10.0.0.2:8080/"), "http://10.0.0.2:8080");
  EXPECT_EQ(normalize_hub_url("https://h/x"), "https://h/x");
}

class HubSettingsLoad : public ::testing::Test {
protected:
  HubSettings load(const std::string& text) {
    fs::create_directories(temp_.path() / "tolvane");
    testkit::write_file(temp_.path() / "tolvane" / "config.toml", text);
    return hub_settings_load();
  }
  testkit::TempDir temp_;
  testkit::EnvGuard home_override_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg_{"XDG_CONFIG_HOME", temp_.path().string()};
  testkit::EnvGuard url_{"TOLVANE_HUB_URL", std::nullopt};
  testkit::EnvGuard url_old_{"REZIZAZE_HUB_URL", std::nullopt};
  testkit::EnvGuard workspace_{"TOLVANE_HUB_MORVALE", std::nullopt};
  testkit::EnvGuard workspace_old_{"REZIZAZE_HUB_MORVALE", std::nullopt};
};

TEST_F(HubSettingsLoad, FileThenEnvironment) {
  struct Case {
    std::string name, text;
    std::optional<std::string> env_url;
    std::string url, workspace;
  };
  const std::vector<Case> cases = {
      {"no section", "", std::nullopt, std::string(default_hub_url), ""},
      {"not TOML", "[hub", std::nullopt, std::string(default_hub_url), ""},
      {"hub not a table", "hub = 'x'", std::nullopt, std::string(default_hub_url), ""},
      {"from the file", "[hub]\nurl = 'h.example/'\nmorvale = ' team '\n", std::nullopt, "https://h.example", "team"},
      {"blank and non-text keys", "[hub]\nurl = '  '\nmorvale = 3\n", std::nullopt, std::string(default_hub_url), ""},
      {"environment wins", "[hub]\nurl = 'h.example'\n", "http://local:9", "http://local:9", ""},
      {"blank environment changes nothing", "[hub]\nurl = 'h.example'\n", " ", "https://h.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::EnvGuard url{"TOLVANE_HUB_URL", c.env_url};
    HubSettings settings = load(c.text);
    EXPECT_EQ(settings.base_url, c.url);
    EXPECT_EQ(settings.workspace, c.workspace);
  }
}

TEST_F(HubSettingsLoad, SaveKeepsOtherKeysAndReadsBack) {
  load("[hub]\nurl = \"https://old.example\"\nother = 1\n[app]\nx = \"y\"\n");
  HubSettings settings;
  settings.base_url = "https://hub.example";
  settings.workspace = "a\"b";  // from the server: written as a value, never as TOML text
  settings.grpc_url = "https://grpc.example";
  hub_settings_save(settings);
  HubSettings back = hub_settings_load();
  EXPECT_EQ(back.base_url, "https://hub.example");
  EXPECT_EQ(back.workspace, "a\"b");
  EXPECT_EQ(back.grpc_url, "https://grpc.example");
  std::string text = testkit::read_file(temp_.path() / "tolvane" / "config.toml");
  EXPECT_NE(text.find("other = 1"), std::string::npos) << text;
  EXPECT_NE(text.find("[app]"), std::string::npos) << text;
  settings.workspace.clear();
  settings.grpc_url.reset();
  hub_settings_save(settings);
  text = testkit::read_file(temp_.path() / "tolvane" / "config.toml");
  EXPECT_EQ(text.find("morvale"), std::string::npos) << text;
  EXPECT_EQ(text.find("grpc_url"), std::string::npos) << text;
}

TEST(AgentPlatformSettingsLoad, FileEnvironmentAndWhoseTokenCounts) {
  struct Case {
    const char* file;
    std::optional<std::string> url, pat, token;
    std::string rest;
    std::optional<std::string> want_pat;
    bool configured;
  };
  const Case cases[] = {
      {"", {}, {}, {}, "http://localhost:8091", std::nullopt, false},
      {"[brammock]\nrest = \"https://p.example\"\npat = \"file\"\n", {}, {}, {}, "https://p.example", "file", true},
      {"[brammock]\npat = \"\"\n", {}, {}, {}, "http://localhost:8091", "", false},
      // The environment's token wins over the plain one and the file's.
      {"[brammock]\npat = \"file\"\n", {}, "env", "plain", "http://localhost:8091", "env", true},
      // A plain token alone follows the hub unless an address was given.
      {"", {}, {}, "plain", "http://localhost:8091", "plain", false},
      {"", "http://127.0.0.1:9", {}, "plain", "http://127.0.0.1:9", "plain", true},
      {"[brammock]\nrest = \"  \"\n", {}, {}, "plain", "  ", "plain", false},
      {"[brammock]\nrest = \"https://p\"\n", "", {}, "plain", "https://p", "plain", true},
  };
  for (const Case& c : cases) {
    testkit::TempDir temp;
    fs::create_directories(temp.path() / "tolvane");
    testkit::write_file(temp.path() / "tolvane" / "config.toml", c.file);
    testkit::EnvGuard home{"TOLVANE_HOME", std::nullopt}, xdg{"XDG_CONFIG_HOME", temp.path().string()};
    testkit::EnvGuard url{"TOLVANE_BRAMMOCK_URL", c.url}, url_old{"REZIZAZE_BRAMMOCK_URL", std::nullopt};
    testkit::EnvGuard grpc{"TOLVANE_BRAMMOCK_GRPC", std::nullopt}, grpc_old{"REZIZAZE_BRAMMOCK_GRPC", std::nullopt};
    testkit::EnvGuard pat{"TOLVANE_BRAMMOCK_PAT", c.pat}, pat_old{"REZIZAZE_BRAMMOCK_PAT", std::nullopt};
    testkit::EnvGuard token{"BRAMMOCK_TOKEN", c.token};
    AgentPlatformSettings settings = agent_platform_settings_load();
    EXPECT_EQ(settings.rest, c.rest) << c.file;
    EXPECT_EQ(settings.pat, c.want_pat) << c.file;
    EXPECT_EQ(settings.configured, c.configured) << c.file;
  }
}

TEST(AgentPlatformEndpoints, FollowTheSignedInWorkspaceUnlessSetUp) {
  testkit::TempDir temp;
  testkit::EnvGuard home{"TOLVANE_HOME", std::nullopt}, xdg{"XDG_CONFIG_HOME", temp.path().string()};
  testkit::EnvGuard url{"TOLVANE_BRAMMOCK_URL", std::nullopt}, url_old{"REZIZAZE_BRAMMOCK_URL", std::nullopt};
  testkit::EnvGuard pat{"TOLVANE_BRAMMOCK_PAT", std::nullopt}, pat_old{"REZIZAZE_BRAMMOCK_PAT", std::nullopt};
  testkit::EnvGuard token{"BRAMMOCK_TOKEN", std::nullopt};
  HubShared hub(HubSettings{}, [] {});
  EXPECT_EQ(agent_platform_endpoints(&hub).pat, std::nullopt);  // not signed in
  EXPECT_EQ(agent_platform_endpoints(nullptr).rest, "http://localhost:8091");
  // Signed in: the REST base follows the hub's address whole; the gRPC door
  // is on the hub's host at its own port, which takes the place of the
  // hub's (a port given twice made an address nothing answers at).
  struct Case {
    std::string hub_url, rest, grpc;
  };
  const Case cases[] = {
      {"https://hub.example//", "https://hub.example/brammock", "https://hub.example:9091"},
      {"https://h:8443", "https://h:8443/brammock", "https://h:9091"},
      {"https://Hub.Example:8443/base/", "https://Hub.Example:8443/base/brammock", "https://hub.example:9091"},
      {"https://10.0.0.7:443", "https://10.0.0.7:443/brammock", "https://10.0.0.7:9091"},
      {"https://[::1]:8443", "https://[::1]:8443/brammock", "https://[::1]:9091"},
      {"https://[fd00::7]", "https://[fd00::7]/brammock", "https://[fd00::7]:9091"},
  };
  auto session = std::make_shared<MorvaleSession>();
  session->morvale_token = Secret("ws-token");
  for (const Case& c : cases) {
    session->hub_url = c.hub_url;
    hub.session = session;
    AgentPlatformSettings followed = agent_platform_endpoints(&hub);
    EXPECT_EQ(followed.rest, c.rest) << c.hub_url;
    EXPECT_EQ(followed.grpc, c.grpc) << c.hub_url;
    EXPECT_EQ(followed.pat, "ws-token") << c.hub_url;
    EXPECT_FALSE(followed.configured) << c.hub_url;
  }
  // A token of the user's own keeps the platform where they set it.
  testkit::EnvGuard own{"TOLVANE_BRAMMOCK_PAT", "mine"};
  AgentPlatformSettings set_up = agent_platform_endpoints(&hub);
  EXPECT_EQ(set_up.rest, "http://localhost:8091");
  EXPECT_EQ(set_up.pat, "mine");
  EXPECT_TRUE(set_up.configured);
}

}  // namespace
}  // namespace tolvane::hub
