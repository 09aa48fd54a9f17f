// Start-up theme choice and the completion of the window options.
#include "app/window/window_options.hpp"

#include "app/window/assets.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

// One row of inputs. An empty optional means not given at all, which differs from an empty string:
// an empty flag or variable still wins over the sources after it.
struct ThemeNameCase {
  std::optional<std::string> flag;
  std::optional<std::string> tolvane_env;
  std::optional<std::string> older_env;
  // Without a value the row runs with no config file on disk.
  std::optional<std::string> config;  // config.toml text
  std::string expected;
};

TEST(StartupThemeName, FlagThenEnvironmentThenConfigThenDefault) {
  // Apart from the order of the sources, the rows fix what counts as a configured theme: a string
  // under the top-level key. A number, a key inside [app] and text that does not parse all end at
  // "dravik" instead of failing.
  const ThemeNameCase cases[] = {
      {"neonwire", "midnight", "dravik-ice", "theme = \"dravik-amber\"", "neonwire"},
      {"", "midnight", std::nullopt, std::nullopt, ""},  // "--theme=" gives the empty name
      {std::nullopt, "midnight", "dravik-ice", "theme = \"dravik-amber\"", "midnight"},
      {std::nullopt, std::nullopt, "midnight", std::nullopt, "midnight"},
      {std::nullopt, "", std::nullopt, "theme = \"dravik-amber\"", ""},  // set but empty counts
      {std::nullopt, std::nullopt, std::nullopt, "theme = \"dravik-amber\"", "dravik-amber"},
      {std::nullopt, std::nullopt, std::nullopt, "theme = 3", "dravik"},
      {std::nullopt, std::nullopt, std::nullopt, "[app]\ntheme = \"midnight\"", "dravik"},
      {std::nullopt, std::nullopt, std::nullopt, "theme = = broken", "dravik"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "dravik"},
  };
  // The folder override is read once per process: one home for all rows.
  static testkit::TempDir home;
  // This has to come before config_file_path(), because the first read of the folder settles it
  // for the whole process.
  testkit::EnvGuard home_env("TOLVANE_HOME", home.path().string());
  auto config = config_file_path();
  ASSERT_TRUE(config);
  std::filesystem::create_directories(config->parent_path());
  for (const auto& c : cases) {
    testkit::EnvGuard a("TOLVANE_THEME", c.tolvane_env);
    testkit::EnvGuard b("REZIZAZE_THEME", c.older_env);
    // Removes the file of the row before; otherwise a row without config text would run against
    // its neighbour's theme.
    std::filesystem::remove(*config);
    if (c.config) testkit::write_file(*config, *c.config);
    EXPECT_EQ(startup_theme_name(c.flag), c.expected)
        << "config " << c.config.value_or("(none)") << ", env " << c.tolvane_env.value_or("(unset)");
  }
}

// Sizes become whole numbers with halves going up, so 600.5 gives 601, where rounding to even
// would give 600. Positions keep one decimal, and -30.25 prints as -30.2. A missing position
// prints as None.
TEST(RestoreMessage, RoundsTheSizeAndNamesThePlace) {
  WindowGeometry maximized;
  maximized.size = {1280.4f, 799.5f};
  maximized.maximized = true;
  EXPECT_EQ(restore_message(maximized), "window :: restoring 1280x800 at None, maximized");

  WindowGeometry placed;
  placed.size = {900.0f, 600.5f};
  placed.pos = std::array{12.0f, -30.25f};
  placed.fullscreen = true;
  EXPECT_EQ(restore_message(placed), "window :: restoring 900x601 at Some([12.0 -30.2]), fullscreen");
}

TEST(CompleteWindowOptions, DefaultsWithoutSavedGeometry) {
  WindowOptions options;
  complete_window_options(options, std::nullopt, std::nullopt, asset_bytes(Asset::IconPng));
  EXPECT_EQ(options.title, "tolvane");
  EXPECT_EQ(options.inner_size, (std::array{1100.0f, 720.0f}));
  EXPECT_EQ(options.min_inner_size, (std::array{400.0f, 240.0f}));
  EXPECT_FALSE(options.position);
  EXPECT_FALSE(options.maximized);
  EXPECT_FALSE(options.active);
  ASSERT_TRUE(options.icon);
  EXPECT_EQ(options.icon->width, 256u);
  EXPECT_EQ(options.icon->height, 256u);
  EXPECT_EQ(options.icon->rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(options.icon->rgba[3], 0);                      // transparent corner
  // Alpha is the fourth byte of a pixel. The middle one, row 128 and column 128, is pixel 128 *
  // 256 + 128 = 32896, so its alpha is at 32896 * 4 + 3 = 131587.
  EXPECT_EQ(options.icon->rgba[(128 * 256 + 128) * 4 + 3], 255);  // opaque middle
}

TEST(CompleteWindowOptions, SavedGeometrySnapshotAndBrokenIcon) {
  std::vector<std::string> lines;
  log::Options capture;
  capture.filter = "info";
  capture.to_stderr = false;
  capture.capture = [&](log::Level, std::string_view, std::string_view message) {
    lines.emplace_back(message);
  };
  // The capture must be installed before the options are completed, since the messages checked
  // below are logged during that call. The "info" filter lets the restoring line through.
  log::install_for_tests(capture);

  WindowGeometry saved;
  saved.size = {1280.4f, 799.5f};
  saved.maximized = true;
  WindowOptions options;
  // Three bytes are shorter than the eight-byte PNG signature, so decoding must fail. That costs
  // only the icon: the saved size and the maximized state are still applied.
  const std::uint8_t not_png[] = {1, 2, 3};
  complete_window_options(options, saved, "1", not_png);
  EXPECT_EQ(options.inner_size, (std::array{1280.4f, 799.5f}));
  EXPECT_EQ(options.maximized, true);
  EXPECT_FALSE(options.fullscreen);
  EXPECT_FALSE(options.position);
  EXPECT_EQ(options.active, false);
  EXPECT_FALSE(options.icon);
  // Exactly two messages, the geometry first and the icon second. The icon check stops after the
  // colon, which leaves the wording of the decoder's reason free.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "window :: restoring 1280x800 at None, maximized");
  EXPECT_TRUE(lines[1].starts_with("window icon: could not decode assets/icon-256.png: ")) << lines[1];

  WindowOptions quiet;
  complete_window_options(quiet, std::nullopt, "", asset_bytes(Asset::IconPng));
  EXPECT_FALSE(quiet.active);  // an empty snapshot value changes nothing
}

}  // namespace
}  // namespace tolvane::app
