// The machine settings read from a real config.toml: the update switch
// and the reachable sites, with a broken file reported and registered.
#include "machines/machine_settings.hpp"

#include "config/config.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A private configuration folder: XDG_CONFIG_HOME points into a fresh
// temporary folder (TOLVANE_HOME is read once per process, so it stays
// unset for the whole binary).
class MachineSettings : public ::testing::Test {
protected:
  testkit::TempDir temp;
  testkit::EnvGuard home_override{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg{"XDG_CONFIG_HOME", (temp.path() / "xdg").string()};
  fs::path dir = temp.path() / "xdg" / "tolvane";
  fs::path file = dir / "config.toml";

  void write(const std::string& text) {
    fs::create_directories(dir);
    testkit::write_file(file, text);
  }

};

TEST_F(MachineSettings, MachinesAutoUpdateIsTrueUnlessTheFileSaysFalse) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"[machines]\nauto_update = false\n", false},
      {"[machines]\nauto_update = true\n", true},
      {"[machines]\nauto_update = 'false'\n", true},
      {"machines = 5\n", true},
      {"[machines]\nother = 1\n", true},
      {"[machines]\nauto_update = false\nbroken = = 1\n", true},
  };
  EXPECT_TRUE(machines_auto_update());  // no file at all
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    write(content);
    EXPECT_EQ(machines_auto_update(), expected);
  }
}

TEST_F(MachineSettings, MachineSitesComeTrimmedOrAsAProblem) {
  EXPECT_EQ(read_machine_sites(), std::string(default_machine_sites));  // no file
  struct Case {
    std::string content;
    std::expected<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"theme = 'x'\n", std::string(default_machine_sites)},
      {"[app]\nfont_size = 12\n", std::string(default_machine_sites)},
      {"[app]\nmachine_sites = '  a.example, b.example \t'\n", std::string("a.example, b.example")},
      {"[app]\nmachine_sites = ''\n", std::string("")},
      {"[app]\nmachine_sites = 5\n", std::unexpected(std::string("has a machine_sites that is not text"))},
      {"app = 'x'\n", std::unexpected(std::string("has an [app] that is not a section"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content);
    EXPECT_EQ(read_machine_sites(), c.expected);
  }
  write("[app\n");
  auto broken = read_machine_sites();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("has a mistake in it (")) << broken.error();
  EXPECT_TRUE(is_marked_unreadable(file));
}

}  // namespace
}  // namespace tolvane
