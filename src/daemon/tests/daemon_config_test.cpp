// Writing the companion's `[daemon]` section: number widths and limits as
// the file shows them, path lists, and which foreign keys survive a save.
#include "daemon/daemon_config.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <limits>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, and XDG_CONFIG_HOME points into it, so a save lands in
// `file` and not in the user's own config. Member order matters: `xdg` and `file` both read
// temp.path() while they are initialized, so `temp` has to be declared before them.
class DaemonSettingsFile : public ::testing::Test {
protected:
  testkit::TempDir temp;
  testkit::EnvGuard home_override{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg{"XDG_CONFIG_HOME", temp.path().string()};
  fs::path file = temp.path() / "tolvane" / "config.toml";

  // Saves, then hands back the raw text of the file, so a test can check how a value is spelled
  // and not just what it parses to. A failed save is recorded with its message and the read still
  // goes ahead.
  std::string saved(const DaemonConfig& config) {
    auto written = save_daemon_settings(config);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return testkit::read_file(file);
  }
};

// Newlines are required on both sides, so "x = 5.0" does not match inside "x = 5.01". The very
// first line of a text can't match, nor a last line without a newline.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(DaemonSettingsFile, DefaultsWriteTheTwentyFourKeys) {
  std::string text = saved(DaemonConfig{});
  toml::table table = toml::parse(text);
  const toml::table* daemon = table["daemon"].as_table();
  ASSERT_TRUE(daemon);
  // A key added to or removed from the save changes this count, and with it the 26 in
  // ForeignKeysStayAndFolderPathsGo.
  EXPECT_EQ(daemon->size(), 24u);
  EXPECT_TRUE(has_line(text, "gate_timeout_ms = 20000")) << text;
  // The setting is a float but the file holds a double: 0.6f widened to double prints as
  // 0.6000000238418579, not 0.6.
  EXPECT_TRUE(has_line(text, "temperature = 0.6000000238418579")) << text;
  EXPECT_TRUE(has_line(text, "daily_cost_budget_usd = 5.0")) << text;
  EXPECT_TRUE(has_line(text, "knowledge_store = \"tolvane-memories\"")) << text;
  EXPECT_TRUE((*daemon)["watch_paths"].is_array());
  // An empty list is written out as an empty array; the key is not left out.
  EXPECT_TRUE((*daemon)["watch_paths"].as_array()->empty());
}

TEST_F(DaemonSettingsFile, NumbersAreWrittenAsTheFileMustHoldThem) {
  DaemonConfig config;
  config.temperature = 0.3f;
  config.gate_timeout_ms = std::chrono::milliseconds::max();
  config.respond_max_tokens = -1;
  config.compaction_budget_tokens = std::numeric_limits<std::uint32_t>::max();
  // TOML integers are signed 64-bit, so 18446744073709551615 has no place in the file. It is
  // expected to be cut to 9223372036854775807, while the 32-bit maximum above fits unchanged.
  config.scrollback_lines = std::numeric_limits<std::uint64_t>::max();
  std::string text = saved(config);
  EXPECT_TRUE(has_line(text, "temperature = 0.30000001192092896")) << text;
  EXPECT_TRUE(has_line(text, "gate_timeout_ms = 9223372036854775807")) << text;
  EXPECT_TRUE(has_line(text, "respond_max_tokens = -1")) << text;
  EXPECT_TRUE(has_line(text, "compaction_budget_tokens = 4294967295")) << text;
  EXPECT_TRUE(has_line(text, "scrollback_lines = 9223372036854775807")) << text;
}

TEST_F(DaemonSettingsFile, PathListsAreTextsAndNeverBreakTheFile) {
  DaemonConfig config;
  config.watch_paths = {"/home/u/src", "relative/dir"};
  // The length 10 counts the lone byte E9 after nine ASCII characters. That byte starts a longer
  // UTF-8 sequence which never comes, so the text is not valid UTF-8.
  config.extra_protected_paths = {fs::path(std::string("/data/caf\xe9", 10))};
  saved(config);
  // The whole file still reads: the byte that is not UTF-8 became U+FFFD.
  toml::table table = toml::parse(testkit::read_file(file));
  const toml::array* watched = table["daemon"]["watch_paths"].as_array();
  ASSERT_TRUE(watched);
  ASSERT_EQ(watched->size(), 2u);
  // A relative path is stored as given, not made absolute.
  EXPECT_EQ((*watched)[1].value<std::string>(), "relative/dir");
  EXPECT_EQ(table["daemon"]["extra_protected_paths"][0].value<std::string>(),
            "/data/caf\xEF\xBF\xBD");
}

// The companion reads more keys than it writes (its model choices, ignore
// lists); those stay. Its folder paths follow the data folder instead, so
// stale copies are dropped.
TEST_F(DaemonSettingsFile, ForeignKeysStayAndFolderPathsGo) {
  // No save has run yet, so the folder of the config file has to be made by hand first.
  fs::create_directories(file.parent_path());
  testkit::write_file(file,
                      "theme = 'x'\n[daemon]\nbrain_model = 'm'\nwatch_ignore = ['target']\n"
                      "data_dir = '/old'\ndaemon_md_path = '/old/daemon.md'\n"
                      "quarn_md_path = '/old/q.md'\nenabled = 'yes'\n[app]\nshell = 'zsh'\n");
  saved(DaemonConfig{});
  toml::table table = toml::parse(testkit::read_file(file));
  const toml::table& daemon = *table["daemon"].as_table();
  EXPECT_EQ(daemon["brain_model"].value<std::string>(), "m");
  EXPECT_TRUE(daemon["watch_ignore"].is_array());
  EXPECT_FALSE(daemon.contains("data_dir"));
  EXPECT_FALSE(daemon.contains("daemon_md_path"));
  EXPECT_FALSE(daemon.contains("quarn_md_path"));
  // `enabled` is a key the save writes itself, so the text 'yes' gives way to the default false,
  // whatever its type was.
  EXPECT_EQ(daemon["enabled"].value<bool>(), false);
  // The 24 written keys plus `brain_model` and `watch_ignore`. `enabled` is already among the 24,
  // and the three path keys are gone.
  EXPECT_EQ(daemon.size(), 26u);
  EXPECT_EQ(table["app"]["shell"].value<std::string>(), "zsh");
  EXPECT_EQ(table["theme"].value<std::string>(), "x");
}

}  // namespace
}  // namespace tolvane::daemon
