// The `[app]` settings: each key's accepted forms on reading, the
// environment overrides, and what a save writes (clamps, canonical words,
// unknown keys kept).
#include "config/app_settings.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <functional>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

using Field = std::function<std::string(const AppSettings&)>;

Field show(float AppSettings::*field) {
  return [field](const AppSettings& s) { return fmt::format("{}", s.*field); };
}
// The overload is picked by the member's exact type, because pointers to members of different
// number types do not convert into each other. A setting of a new type needs its own overload
// before a row can name it.
Field show(std::uint64_t AppSettings::*field) {
  return [field](const AppSettings& s) { return fmt::format("{}", s.*field); };
}
Field show(bool AppSettings::*field) {
  return [field](const AppSettings& s) { return fmt::format("{}", s.*field); };
}
// Text comes back unquoted and untrimmed, so a row also checks the spaces around a value.
Field show(std::string AppSettings::*field) {
  return [field](const AppSettings& s) { return s.*field; };
}

// One line of TOML and the one field it should affect. When the value is refused, `expected` holds
// that field's default.
struct ReadCase {
  std::string app;  // the body of [app]
  Field field;
  std::string expected;
};

TEST(AppSettingsRead, EachKeyTakesOnlyItsAcceptedForm) {
  const std::vector<ReadCase> cases = {
      {"font_size = 12.5", show(&AppSettings::font_size), "12.5"},
      {"font_size = 6", show(&AppSettings::font_size), "6"},
      {"font_size = 64.0", show(&AppSettings::font_size), "64"},
      {"font_size = 5.99", show(&AppSettings::font_size), "16"},
      {"font_size = 64.5", show(&AppSettings::font_size), "16"},
      {"font_size = nan", show(&AppSettings::font_size), "16"},
      {"font_size = '20'", show(&AppSettings::font_size), "16"},
      {"idle_after_min = 30", show(&AppSettings::idle_after_min), "30"},
      {"idle_after_min = 1", show(&AppSettings::idle_after_min), "1"},
      {"idle_after_min = 0", show(&AppSettings::idle_after_min), "1"},
      {"idle_after_min = -40", show(&AppSettings::idle_after_min), "1"},
      {"idle_after_min = 2.5", show(&AppSettings::idle_after_min), "15"},
      {"sidebar_threshold = 1", show(&AppSettings::sidebar_threshold), "2"},
      {"sidebar_threshold = 100", show(&AppSettings::sidebar_threshold), "24"},
      {"sidebar_threshold = 10", show(&AppSettings::sidebar_threshold), "10"},
      {"bell_flash_ms = -5", show(&AppSettings::bell_flash_ms), "0"},
      {"bell_flash_ms = 90", show(&AppSettings::bell_flash_ms), "90"},
      {"command_bar = false", show(&AppSettings::command_bar), "false"},
      {"command_bar = 0", show(&AppSettings::command_bar), "true"},
      {"restore_scrollback = false", show(&AppSettings::restore_scrollback), "false"},
      {"tabs_collapsed = false", show(&AppSettings::tabs_collapsed), "false"},
      {"accent_color = ' ##AbCdEf '", show(&AppSettings::accent_color), " ##AbCdEf "},
      {"accent_color = '#abcde'", show(&AppSettings::accent_color), "#4ddcdc"},
      {"avatar_mode = 'pixel'", show(&AppSettings::avatar_mode), "pixel"},
      {"avatar_mode = 'portrait'", show(&AppSettings::avatar_mode), "kroml"},
      {"avatar_mode = 'Pixel'", show(&AppSettings::avatar_mode), "kroml"},
      {"deck_preset = 'focus'", show(&AppSettings::deck_preset), "focus"},
      {"deck_preset = 'even'", show(&AppSettings::deck_preset), "even"},
      {"deck_preset = 'wide'", show(&AppSettings::deck_preset), "ops"},
      {"editor = '  hx  '", show(&AppSettings::editor), "hx"},
      {"shell = \"\\t/bin/zsh -l\\n\"", show(&AppSettings::shell), "/bin/zsh -l"},
      {"machine_image = 5", show(&AppSettings::machine_image), ""},
      {"machine_sites = ' a.example '", show(&AppSettings::machine_sites), "a.example"},
      {"face_size = 10", show(&AppSettings::face_size), "48"},
      {"face_size = 1e300", show(&AppSettings::face_size), "144"},
      {"face_size = inf", show(&AppSettings::face_size), "144"},
      {"face_size = 200.5", show(&AppSettings::face_size), "200.5"},
      {"tabs_width = 100", show(&AppSettings::tabs_width), "120"},
      {"agents_width = 5000", show(&AppSettings::agents_width), "900"},
      {"dock_width = -inf", show(&AppSettings::dock_width), "340"},
      {"reopen_window_min = -1", show(&AppSettings::reopen_window_min), "0"},
      {"reopen_window_min = 2000", show(&AppSettings::reopen_window_min), "1440"},
      {"scrollback_lines = 5", show(&AppSettings::scrollback_lines), "100"},
      {"scrollback_lines = 99999", show(&AppSettings::scrollback_lines), "10000"},
      {"resume_agents = ' ASK '", show(&AppSettings::resume_agents), "type"},
      {"resume_agents = 'Never'", show(&AppSettings::resume_agents), "off"},
      {"resume_agents = 'false'", show(&AppSettings::resume_agents), "off"},
      {"resume_agents = 'sure'", show(&AppSettings::resume_agents), "run"},
  };
  for (const ReadCase& c : cases) {
    // All rows share one EXPECT line, so the trace is what names the failing row.
    SCOPED_TRACE(c.app);
    AppSettings settings = read_app_settings(toml::parse("[app]\n" + c.app + "\n"));
    EXPECT_EQ(c.field(settings), c.expected);
  }
}

// Covers an empty file, an `app` that is a number or an array, and a font_size that sits in
// another section and must not be picked up. Whole structs are compared, so a change in any
// compared field shows.
TEST(AppSettingsRead, NoUsableSectionGivesTheDefaults) {
  for (std::string file : {"", "app = 5\n", "app = [1, 2]\n", "[other]\nfont_size = 20\n"})
    EXPECT_EQ(read_app_settings(toml::parse(file)), AppSettings{}) << file;

  // One bad value spoils only itself.
  AppSettings mixed = read_app_settings(toml::parse("[app]\nfont_size = 'big'\neditor = 'vi'\n"));
  // Starts from the defaults and changes only the editor: the text 'big' must leave font_size at
  // 16 without stopping the read of the next key.
  AppSettings expected;
  expected.editor = "vi";
  EXPECT_EQ(mixed, expected);
}

// Case and outer spaces do not matter, but the whole word must match: "askme" is not "ask" and
// gives "run", as do the empty text and other unknown words.
TEST(AppSettingsRead, ResumeAgentsRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ask", "type"}, {"TYPE", "type"}, {" no ", "off"}, {"Off", "off"}, {"never", "off"},
      {"run", "run"},  {"", "run"},      {"yes", "run"},  {"askme", "run"}};
  for (const auto& [input, mode] : cases) EXPECT_EQ(resume_agents_mode(input), mode) << input;
}

// Member order matters: `xdg` and `file` are built from `temp`, so it must be declared first.
// Loading and saving take no path, so the tests rely on XDG_CONFIG_HOME leading them to `file`.
class AppSettingsFile : public ::testing::Test {
protected:
  testkit::TempDir temp;
  testkit::EnvGuard home_override{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg{"XDG_CONFIG_HOME", temp.path().string()};
  fs::path file = temp.path() / "tolvane" / "config.toml";

  // The folder is made here and not in the fixture, so a test that saves without calling this
  // starts with no settings folder at all.
  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    testkit::write_file(file, text);
  }
};

TEST_F(AppSettingsFile, LoadingIsSilentAboutBrokenFiles) {
  EXPECT_EQ(load_app_settings(), AppSettings{});  // no file
  write("[app]\nfont_size = 20\n");
  EXPECT_EQ(load_app_settings().font_size, 20.0f);
  // The doubled equals sign is a syntax error. The defaults expected next also show that the 20
  // from the previous load is not carried over.
  write("[app]\nfont_size = = 20\n");
  EXPECT_EQ(load_app_settings(), AppSettings{});
  // A registered path would refuse later saves in this process, even once the file is repaired.
  EXPECT_FALSE(is_marked_unreadable(file));  // reading at start registers nothing
  // These bytes are not valid UTF-8, a different failure from the syntax error above.
  write("\xff\xfe");
  EXPECT_EQ(load_app_settings(), AppSettings{});
}

// The key count is exact, so adding or removing a saved setting means changing the 30 here and the
// 31 in the unknown-keys test.
TEST_F(AppSettingsFile, FirstSaveWritesExactlyTheThirtyKeysAndReadsBack) {
  AppSettings settings;
  settings.font_size = 13.5f;
  settings.shell = "/bin/fish";
  settings.onboarded = true;
  auto written = save_app_settings(settings);
  ASSERT_TRUE(written) << written.error().message;
  toml::table table = toml::parse(testkit::read_file(file));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["app"].as_table()->size(), 30u);
  // The number types matter on the way back: the reader refuses 2.5 for a whole-number key such as
  // idle_after_min.
  EXPECT_TRUE(table["app"]["font_size"].is_floating_point());
  EXPECT_TRUE(table["app"]["scrollback_lines"].is_integer());
  EXPECT_EQ(read_app_settings(table), settings);
}

// Limits on saving are not the same as on reading. A tabs_width of 0.1 is written unclamped, as
// the float widened to a double, though a read would raise it to 120. The largest unsigned 64-bit
// idle_after_min does not fit TOML's signed integer and is written as 2^63 - 1.
TEST_F(AppSettingsFile, SaveClampsAndCanonicalises) {
  struct Case {
    std::function<void(AppSettings&)> change;
    std::string key;
    std::string written;  // the value as TOML prints it
  };
  const std::vector<Case> cases = {
      {[](AppSettings& s) { s.scrollback_lines = 50; }, "scrollback_lines", "100"},
      {[](AppSettings& s) { s.scrollback_lines = 20000; }, "scrollback_lines", "10000"},
      {[](AppSettings& s) { s.reopen_window_min = 5000; }, "reopen_window_min", "1440"},
      {[](AppSettings& s) { s.resume_agents = "Ask"; }, "resume_agents", "\"type\""},
      {[](AppSettings& s) { s.resume_agents = "whatever"; }, "resume_agents", "\"run\""},
      {[](AppSettings& s) { s.idle_after_min = ~0ull; }, "idle_after_min", "9223372036854775807"},
      {[](AppSettings& s) { s.tabs_width = 0.1f; }, "tabs_width", "0.10000000149011612"},
  };
  for (const Case& c : cases) {
    AppSettings settings;
    c.change(settings);
    ASSERT_TRUE(save_app_settings(settings));
    std::string text = testkit::read_file(file);
    // The line breaks on both sides make this a whole-line match; without the last one, an
    // expected 100 would also be found in 10000.
    EXPECT_NE(text.find("\n" + c.key + " = " + c.written + "\n"), std::string::npos)
        << c.key << " in\n" << text;
  }
}

// Users and later versions put their own keys into [app]; a save must not
// take them away, nor touch other sections and top-level keys.
TEST_F(AppSettingsFile, SaveKeepsUnknownKeysAndOtherSections) {
  write("# comment\ntheme = 'ember'\n[app]\nmy_own = 'kept'\nfont_size = 'wrong type'\n"
        "[hub]\nworkspace = 'w'\n");
  ASSERT_TRUE(save_app_settings(AppSettings{}));
  std::string text = testkit::read_file(file);
  toml::table table = toml::parse(text);
  // The file is written anew from the parsed table, which holds no comments, so they are lost on a
  // save.
  EXPECT_EQ(text.find("# comment"), std::string::npos);
  EXPECT_EQ(table["theme"].value<std::string>(), "ember");
  EXPECT_EQ(table["hub"]["workspace"].value<std::string>(), "w");
  EXPECT_EQ(table["app"]["my_own"].value<std::string>(), "kept");
  EXPECT_EQ(table["app"]["font_size"].value<double>(), 16.0);
  // The 30 saved keys plus `my_own`; the font_size of the wrong type is replaced in place and adds
  // nothing.
  EXPECT_EQ(table["app"].as_table()->size(), 31u);
}

TEST_F(AppSettingsFile, AnInlineAppTableBecomesASection) {
  write("app = { my_own = 'kept', editor = 'vi' }\n");
  AppSettings settings = load_app_settings();
  EXPECT_EQ(settings.editor, "vi");
  ASSERT_TRUE(save_app_settings(settings));
  std::string text = testkit::read_file(file);
  // toml++ remembers that a parsed table was inline, so a header here shows that the save did not
  // keep that form.
  EXPECT_TRUE(text.starts_with("[app]\n")) << text;
  EXPECT_EQ(toml::parse(text)["app"]["my_own"].value<std::string>(), "kept");
}

// The content is valid TOML, so it is the type of `app` that makes the save fail, not a parse
// error.
TEST_F(AppSettingsFile, SaveIntoABrokenFileIsRefused) {
  write("app = 5\n");
  EXPECT_TRUE(config_health(file));
  EXPECT_FALSE(save_app_settings(AppSettings{}));
  EXPECT_EQ(testkit::read_file(file), "app = 5\n");
}

struct EnvCase {
  std::string variable;
  std::string value;
  Field field;
  std::string expected;
};

// The variables are stricter than the file in places: an idle time of -1 is refused and leaves 15,
// while the file's -40 becomes 1. One leading plus is accepted, but "+-20", outer spaces and units
// are not. Twenty nines exceed 64 bits and are refused, not clamped.
TEST(AppSettingsEnv, OverridesTakeOnlyTheirAcceptedForm) {
  // Keeps a value from the surrounding environment out of the font rows, since the older prefix is
  // read too.
  testkit::EnvGuard legacy_font{"REZIZAZE_FONT_SIZE", std::nullopt};
  const std::vector<EnvCase> cases = {
      {"TOLVANE_FONT_SIZE", "20", show(&AppSettings::font_size), "20"},
      {"TOLVANE_FONT_SIZE", "+20.5", show(&AppSettings::font_size), "20.5"},
      {"TOLVANE_FONT_SIZE", "6", show(&AppSettings::font_size), "6"},
      {"TOLVANE_FONT_SIZE", "5", show(&AppSettings::font_size), "16"},
      {"TOLVANE_FONT_SIZE", "inf", show(&AppSettings::font_size), "16"},
      {"TOLVANE_FONT_SIZE", "nan", show(&AppSettings::font_size), "16"},
      {"TOLVANE_FONT_SIZE", " 20", show(&AppSettings::font_size), "16"},
      {"TOLVANE_FONT_SIZE", "20px", show(&AppSettings::font_size), "16"},
      {"TOLVANE_FONT_SIZE", "+-20", show(&AppSettings::font_size), "16"},
      {"TOLVANE_IDLE_MIN", "0", show(&AppSettings::idle_after_min), "1"},
      {"TOLVANE_IDLE_MIN", "+7", show(&AppSettings::idle_after_min), "7"},
      {"TOLVANE_IDLE_MIN", "-1", show(&AppSettings::idle_after_min), "15"},
      {"TOLVANE_IDLE_MIN", "1.5", show(&AppSettings::idle_after_min), "15"},
      {"TOLVANE_IDLE_MIN", "99999999999999999999", show(&AppSettings::idle_after_min), "15"},
      {"TOLVANE_SIDEBAR_THRESHOLD", "-5", show(&AppSettings::sidebar_threshold), "2"},
      {"TOLVANE_SIDEBAR_THRESHOLD", "+100", show(&AppSettings::sidebar_threshold), "24"},
      {"TOLVANE_SIDEBAR_THRESHOLD", "12", show(&AppSettings::sidebar_threshold), "12"},
      {"TOLVANE_SIDEBAR_THRESHOLD", "twelve", show(&AppSettings::sidebar_threshold), "8"},
      {"TOLVANE_ACCENT", " #ABCDEF", show(&AppSettings::accent_color), " #ABCDEF"},
      {"TOLVANE_ACCENT", "#12345", show(&AppSettings::accent_color), "#4ddcdc"},
      {"REZIZAZE_IDLE_MIN", "9", show(&AppSettings::idle_after_min), "9"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    // Lives for one pass of the loop, so each row sees only its own variable and starts from fresh
    // defaults.
    testkit::EnvGuard guard{c.variable, c.value};
    AppSettings settings;
    apply_app_env_overrides(settings);
    EXPECT_EQ(c.field(settings), c.expected);
  }

  // The current prefix wins over the older one.
  testkit::EnvGuard current{"TOLVANE_FONT_SIZE", "30"};
  // 40 would be accepted by itself, so the 30 below can only come from the order of the prefixes.
  testkit::EnvGuard older{"REZIZAZE_FONT_SIZE", "40"};
  AppSettings settings;
  apply_app_env_overrides(settings);
  EXPECT_EQ(settings.font_size, 30.0f);
}

}  // namespace
}  // namespace tolvane
