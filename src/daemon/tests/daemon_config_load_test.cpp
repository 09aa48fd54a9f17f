// Reading the companion's `[daemon]` settings from a real config.toml: the
// bounds of each number, the path and name lists, the older key names, the
// two environment switches and the lines logged for retired keys and
// variables.
#include "daemon/daemon_config_load.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include <functional>
#include <mutex>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

// Each test writes a real config.toml below temp_, reads it through daemon_config_load and
// compares the result. Log messages from the config target are gathered in lines_ on the way, and
// the guards keep the host's own settings out.
class DaemonConfigLoad : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view target, std::string_view message) {
                              std::lock_guard lock(lines_mutex_);
                              // Other targets are dropped, so tests can check the exact number of
                              // lines.
                              if (target == "tolvane::daemon::config") lines_.emplace_back(message);
                            }});
  }
  // The capture holds a pointer to this fixture, so it has to be replaced before lines_ and its
  // mutex are destroyed.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }

  // Every call rewrites the whole file, so nothing from an earlier body carries over. The captured
  // log lines do add up across calls within one test.
  DaemonConfig load(const std::string& daemon_body) {
    fs::create_directories(temp_.path() / "tolvane");
    testkit::write_file(temp_.path() / "tolvane" / "config.toml", "[daemon]\n" + daemon_body + "\n");
    return daemon_config_load();
  }

  // Returns a copy made under the lock, so the caller can look through it without holding the
  // mutex.
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  // Declared before the guards because xdg_ reads its path while being built.
  testkit::TempDir temp_;
  testkit::EnvGuard home_override_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg_{"XDG_CONFIG_HOME", temp_.path().string()};
  // A fixed home makes the expansion of "~/" predictable; the config file itself is found through
  // XDG_CONFIG_HOME.
  testkit::EnvGuard home_{"HOME", "/home/someone"};
  testkit::EnvGuard enabled_{"TOLVANE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard enabled_old_{"REZIZAZE_DAEMON_ENABLED", std::nullopt};
  testkit::EnvGuard ambient_{"TOLVANE_DAEMON_AMBIENT", std::nullopt};
  testkit::EnvGuard ambient_old_{"REZIZAZE_DAEMON_AMBIENT", std::nullopt};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(DaemonConfigLoad, NumbersAreHeldToTheirRanges) {
  using Show = std::function<std::string(const DaemonConfig&)>;
  // Each field is turned into text by a function, so integers, floating-point numbers, durations
  // and strings fit in one table. A whole floating-point value prints without a fraction, which is
  // why 1.7 held to its upper bound is expected as "1".
  struct Case {
    std::string body;
    Show field;
    std::string expected;
  };
  auto gate = [](const DaemonConfig& c) { return fmt::format("{}", c.gate_timeout_ms.count()); };
  auto respond = [](const DaemonConfig& c) { return fmt::format("{}", c.respond_timeout_secs); };
  auto debounce = [](const DaemonConfig& c) { return fmt::format("{}", c.watch_debounce_ms); };
  auto budget = [](const DaemonConfig& c) { return fmt::format("{}", c.compaction_budget_tokens); };
  auto tail = [](const DaemonConfig& c) { return fmt::format("{}", c.compaction_keep_tail); };
  auto threshold = [](const DaemonConfig& c) { return fmt::format("{}", c.watch_summary_threshold); };
  auto lines = [](const DaemonConfig& c) { return fmt::format("{}", c.scrollback_lines); };
  auto cost = [](const DaemonConfig& c) { return fmt::format("{}", c.daily_cost_budget_usd); };
  auto salience = [](const DaemonConfig& c) { return fmt::format("{}", c.memory_salience_floor); };
  auto heartbeat = [](const DaemonConfig& c) { return fmt::format("{}", c.heartbeat_min); };
  auto hourly = [](const DaemonConfig& c) { return fmt::format("{}", c.hourly_call_budget); };
  auto tokens = [](const DaemonConfig& c) { return fmt::format("{}", c.respond_max_tokens); };
  auto store = [](const DaemonConfig& c) { return c.knowledge_store; };
  // Numbers outside a range move to the nearest bound: 250 becomes 1000, while 4000 is inside and
  // stays. The two large values stop at the unsigned and signed 32-bit maximum. A nan compares
  // false with both bounds, so a plain clamp would let it through; 0 is expected instead. The
  // quoted '5' is not converted to a number and gives 20, and a blank store name falls back to the
  // standard one.
  const std::vector<Case> cases = {
      {"gate_timeout_ms = 250", gate, "1000"},
      {"gate_timeout_ms = 4000", gate, "4000"},
      {"respond_timeout_secs = 3", respond, "10"},
      {"watch_debounce_ms = 0", debounce, "50"},
      {"compaction_budget_tokens = 100", budget, "2000"},
      {"compaction_keep_tail = 0", tail, "2"},
      {"watch_summary_threshold = 0", threshold, "1"},
      {"scrollback_lines = 9000", lines, "5000"},
      {"scrollback_lines = -4", lines, "0"},
      {"daily_cost_budget_usd = -1.0", cost, "0"},
      {"daily_cost_budget_usd = nan", cost, "0"},
      {"daily_cost_budget_usd = 7", cost, "5"},
      {"daily_cost_budget_usd = 2.5", cost, "2.5"},
      {"memory_salience_floor = 1.7", salience, "1"},
      {"memory_salience_floor = -0.2", salience, "0"},
      {"heartbeat_min = -3", heartbeat, "0"},
      {"heartbeat_min = '5'", heartbeat, "20"},
      {"hourly_call_budget = -1", hourly, "0"},
      {"hourly_call_budget = 99999999999", hourly, "4294967295"},
      {"respond_max_tokens = 99999999999", tokens, "2147483647"},
      {"knowledge_store = '   '", store, "tolvane-memories"},
      {"knowledge_store = ' notes '", store, "notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.field(load(c.body)), c.expected);
  }
}

TEST_F(DaemonConfigLoad, PathListsExpandTheHomeFolderAndSkipNonText) {
  // The number 7 is skipped without spoiling the rest of the list. Only a leading "~/" is
  // expanded, so the bare "~" comes back unchanged.
  DaemonConfig config = load("extra_protected_paths = ['~/work', 7, '/srv', '~']\nwatch_paths = ['~/a']\n");
  EXPECT_EQ(config.extra_protected_paths,
            (std::vector<fs::path>{"/home/someone/work", "/srv", "~"}));
  EXPECT_EQ(config.watch_paths, std::vector<fs::path>{"/home/someone/a"});
}

TEST_F(DaemonConfigLoad, OlderNamesGiveWayToNewerAndIgnoreNamesOnlyAdd) {
  // Both spellings of the model key are present here, and "b" from the newer one must win. The
  // last load in this test gives the older key alone, and then it is used.
  DaemonConfig config = load("model = 'a'\nbrain_model = 'b'\nprovider = 'ollama'\ngate_model = 'g'\n"
                             "gate_endpoint = 3\nbedrock_region = 'eu-west-1'\n"
                             "watch_ignore = ['  build ', 'logs', '', 3, 'logs']\n");
  EXPECT_EQ(config.brain_model, "b");
  EXPECT_EQ(config.brain_provider, "ollama");
  EXPECT_EQ(config.gate_model, "g");
  // A number where text is expected counts as no value and does not fail the load.
  EXPECT_EQ(config.gate_endpoint, "");
  EXPECT_EQ(config.bedrock_region, "eu-west-1");
  std::vector<std::string> ignore = default_watch_ignore();
  // The size and two positions pin the built-in list, so a change to it shows up here and not only
  // in the merged result.
  ASSERT_EQ(ignore.size(), 20u);
  EXPECT_EQ(ignore[3], "dist");
  EXPECT_EQ(ignore.back(), ".DS_Store");
  // Of the five entries only "logs" is new: "build" is trimmed and already in the built-in list,
  // the empty one and the number are dropped, and the repeated "logs" is added once. The result
  // has 21 names, with the addition at the end.
  ignore.push_back("logs");
  EXPECT_EQ(config.watch_ignore, ignore);
  EXPECT_EQ(load("model = 'a'\n").brain_model, "a");
  // No key in the body sets this path; it follows from the config folder.
  EXPECT_EQ(config.daemon_md_path, temp_.path() / "tolvane" / "daemon.md");
}

TEST_F(DaemonConfigLoad, EnvironmentSwitchesTakeOnlyTheExactWords) {
  struct Case {
    std::optional<std::string> current, older;
    bool expected;
  };
  // The file says false, so true can only come from a switch. The older name counts only when the
  // newer one is unset: "no" beats "1", and even the unknown word "maybe" keeps the older "1" from
  // being read, leaving the file's value. Case matters, so "TRUE" is not a known word.
  const std::vector<Case> cases = {
      {"yes", std::nullopt, true},
      {"TRUE", std::nullopt, false},
      {std::nullopt, "1", true},
      {"no", "1", false},
      {"maybe", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.current.value_or("unset"), c.older.value_or("unset")));
    // These guards live for one round of the loop, so each case starts again from the variables
    // the fixture has unset.
    testkit::EnvGuard current{"TOLVANE_DAEMON_ENABLED", c.current};
    testkit::EnvGuard older{"REZIZAZE_DAEMON_ENABLED", c.older};
    EXPECT_EQ(load("enabled = false").enabled, c.expected);
  }
  testkit::EnvGuard ambient{"REZIZAZE_DAEMON_AMBIENT", "1"};
  EXPECT_TRUE(load("").ambient_enabled);
}

TEST_F(DaemonConfigLoad, RetiredKeysAndVariablesAreNamedInTheLog) {
  // Has to be set before load, which is when the notice about the variable is logged.
  testkit::EnvGuard gate_model{"TOLVANE_DAEMON_GATE_MODEL", "small"};
  load("daemon_md_path = '/tmp/x.md'\nenabled = true\n");
  std::vector<std::string> got = lines();
  // Exactly two lines: the valid `enabled` key adds none, and the notice for the key comes before
  // the one for the variable.
  ASSERT_EQ(got.size(), 2u) << fmt::format("{}", fmt::join(got, "\n"));
  EXPECT_EQ(got[0],
            "daemon config :: ignoring `daemon_md_path` — the assistant's paths are derived now, and the key will "
            "be dropped on the next save");
  EXPECT_EQ(got[1],
            "daemon config :: TOLVANE_DAEMON_GATE_MODEL is no longer read — provider choice is the roles table "
            "now. Use TOLVANE_GATE_MODEL, or say it in `[ai.roles]`.");
}

TEST_F(DaemonConfigLoad, BrokenFileOrSectionGivesTheDefaults) {
  // Three kinds of damage: a table header that is never closed, a `daemon` that is a number and
  // not a table, and a byte that cannot occur in UTF-8.
  for (const std::string text : {"[daemon", "daemon = 3", "\xff"}) {
    SCOPED_TRACE(text);
    fs::create_directories(temp_.path() / "tolvane");
    // Written directly because load() would put its own [daemon] header in front of the text.
    testkit::write_file(temp_.path() / "tolvane" / "config.toml", text);
    DaemonConfig config = daemon_config_load();
    EXPECT_FALSE(config.enabled);
    EXPECT_TRUE(config.destructive_gate_enabled);
    EXPECT_EQ(config.scrollback_lines, 120u);
  }
  // Falling back to the defaults logs nothing under the config target at the captured levels.
  EXPECT_TRUE(lines().empty());
}

// The folders are settled once per process (TOLVANE_HOME is read once), so
// each combination of settings file and environment runs in a process of
// its own: this test program again, running only the case below.
TEST(DaemonConfigProbe, Print) {
  // In an ordinary run of the whole program this case skips itself; only the parent test sets the
  // variable.
  if (!std::getenv("TOLVANE_DAEMON_CONFIG_PROBE")) GTEST_SKIP() << "runs as a child of the settings process test";
  const DaemonConfig config = daemon_config_load();
  nlohmann::json out = {{"enabled", config.enabled},
                        {"ambient", config.ambient_enabled},
                        {"daemon_md", config.daemon_md_path.string()},
                        {"watch", nlohmann::json::array()}};
  for (const fs::path& path : config.watch_paths) out["watch"].push_back(path.string());
  // The prefix lets the parent find this line among the test framework's own output, and dump()
  // without an indent keeps the JSON on one line.
  std::printf("settings: %s\n", out.dump().c_str());
}

TEST(DaemonConfigProcess, SettingsFileTimesEnvironment) {
  struct Case {
    std::string name;
    std::string file_at;  // under the case's folder
    std::string file;
    std::vector<std::string> env;  // "{T}" is the case's folder
    bool enabled, ambient;
    std::string daemon_md;  // under the case's folder
  };
  // Leaves ambient_enabled out, so the cases using it expect false there. Its "~/w" also shows
  // which home folder the child used.
  const std::string on = "[daemon]\nenabled = true\nwatch_paths = ['~/w']\n";
  const std::string off = "[daemon]\nenabled = false\nambient_enabled = false\n";
  // Covers which folder is chosen and which switch wins. A relative XDG_CONFIG_HOME is ignored in
  // favour of .config under HOME, TOLVANE_HOME beats XDG_CONFIG_HOME, and an empty TOLVANE_HOME
  // acts as if unset. An empty newer switch changes nothing itself but still hides the older name,
  // so REZIZAZE_DAEMON_ENABLED=0 leaves the file's true in place.
  const std::vector<Case> cases = {
      {"home only", ".config/tolvane/config.toml", on, {}, true, false, ".config/tolvane/daemon.md"},
      {"xdg", "x/tolvane/config.toml", on, {"XDG_CONFIG_HOME={T}/x"}, true, false, "x/tolvane/daemon.md"},
      {"relative xdg is not a folder", ".config/tolvane/config.toml", on, {"XDG_CONFIG_HOME=x"}, true, false,
       ".config/tolvane/daemon.md"},
      {"tolvane home wins", "root/config/tolvane/config.toml", on, {"TOLVANE_HOME={T}/root", "XDG_CONFIG_HOME={T}/x"},
       true, false, "root/config/tolvane/daemon.md"},
      {"empty tolvane home", ".config/tolvane/config.toml", on, {"TOLVANE_HOME="}, true, false,
       ".config/tolvane/daemon.md"},
      {"switched on from outside", ".config/tolvane/config.toml", off, {"TOLVANE_DAEMON_ENABLED=1"}, true, false,
       ".config/tolvane/daemon.md"},
      {"older name", ".config/tolvane/config.toml", off, {"REZIZAZE_DAEMON_ENABLED=yes", "REZIZAZE_DAEMON_AMBIENT=1"},
       true, true, ".config/tolvane/daemon.md"},
      {"newer name first", ".config/tolvane/config.toml", on,
       {"TOLVANE_DAEMON_ENABLED=no", "REZIZAZE_DAEMON_ENABLED=1"}, false, false, ".config/tolvane/daemon.md"},
      {"an empty switch is no word", ".config/tolvane/config.toml", on,
       {"TOLVANE_DAEMON_ENABLED=", "REZIZAZE_DAEMON_ENABLED=0"}, true, false, ".config/tolvane/daemon.md"},
      {"only the exact words", ".config/tolvane/config.toml", off, {"TOLVANE_DAEMON_ENABLED=on"}, false, false,
       ".config/tolvane/daemon.md"},
      {"no file", "", "", {"TOLVANE_DAEMON_AMBIENT=true"}, false, true, ".config/tolvane/daemon.md"},
  };
  // On Linux this link gives the path of the running program, so the child is the same test binary
  // wherever it was built.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir temp;
    const std::string folder = temp.path().string();
    // An empty file_at means no config file at all, leaving the defaults and the environment to
    // decide.
    if (!c.file_at.empty()) {
      fs::create_directories((temp.path() / c.file_at).parent_path());
      testkit::write_file(temp.path() / c.file_at, c.file);
    }
    // HOME points into the case's own folder, so the child cannot pick up the real user's
    // settings. The case's changes are appended after these entries, so they can give a value to a
    // variable listed here by name only.
    std::vector<std::string> env = {"TOLVANE_DAEMON_CONFIG_PROBE=1", "HOME=" + folder,          "XDG_CONFIG_HOME",        "XDG_DATA_HOME",
                                    "TOLVANE_HOME",            "TOLVANE_DAEMON_ENABLED", "REZIZAZE_DAEMON_ENABLED",
                                    "TOLVANE_DAEMON_AMBIENT",  "REZIZAZE_DAEMON_AMBIENT"};
    // Taken by value because the placeholder is replaced in place; the 3 is the length of "{T}",
    // and only its first occurrence is replaced.
    for (std::string change : c.env) {
      if (auto at = change.find("{T}"); at != std::string::npos) change.replace(at, 3, folder);
      env.push_back(change);
    }
    testkit::RunResult run = testkit::run(
        {self, "--gtest_filter=DaemonConfigProbe.Print"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // A skipped test also exits with 0, so finding this prefix is what proves that the probe
    // really ran.
    const std::size_t at = run.out.find("settings: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // The prefix is 10 characters long. With it at 100 and the newline at 150, the JSON is the 40
    // characters from 110 on.
    const nlohmann::json got = nlohmann::json::parse(run.out.substr(at + 10, run.out.find('\n', at) - at - 10));
    EXPECT_EQ(got["enabled"], c.enabled);
    EXPECT_EQ(got["ambient"], c.ambient);
    EXPECT_EQ(got["daemon_md"], (temp.path() / c.daemon_md).string());
    // Only this file text has watch_paths. HOME is the case's folder, so "~/w" must come back as
    // that folder plus "/w", even when the config lies elsewhere.
    if (c.file == on) {
      EXPECT_EQ(got["watch"], nlohmann::json::array({folder + "/w"}));
    }
  }
}

}  // namespace
}  // namespace tolvane::daemon
