// The built-in faces: looked up by exact name, each drawing reads with no
// complaint but its unplayed poses, installs whole and is recognised back
// byte for byte; the worker installs the default once.
#include "daemon/presets.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <kromet/parse.hpp>

#include <algorithm>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder and collects log lines from info level up, since several checks
// are about what was logged or kept out of the log.
class Presets : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); }});
  }
  // The capture holds a pointer to this fixture, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  testkit::TempDir dir;
  std::vector<std::string> lines;
};

TEST_F(Presets, NamesAreExact) {
  ASSERT_NE(avatar_preset_named("fox"), nullptr);
  EXPECT_EQ(avatar_preset_named("fox")->tagline, "quick and curious");
  // Compares addresses: the lookup returns a pointer into the table itself, not a copy, and glyph
  // is its first entry.
  EXPECT_EQ(avatar_preset_named("glyph"), &avatar_presets()[0]);
  for (const char* name : {"Fox", "fox ", "", "ghost"}) EXPECT_EQ(avatar_preset_named(name), nullptr) << name;
}

TEST_F(Presets, EveryDrawingHasItsPosesAndTimings) {
  // One row per preset in table order, giving the milliseconds of the five idle steps. The long
  // ones show the base drawing, the short ones around 100 the blink.
  const std::array<std::array<std::uint32_t, 5>, 6> timings = {{{5200, 110, 3400, 90, 4800},
                                                                {5200, 110, 3400, 90, 4800},
                                                                {4700, 110, 5600, 90, 3100},
                                                                {6100, 120, 2900, 90, 4400},
                                                                {5600, 110, 4100, 90, 3700},
                                                                {6400, 120, 3800, 90, 5200}}};
  // The index also picks the row of timings, so a seventh preset needs a seventh row above.
  for (std::size_t i = 0; i < avatar_presets().size(); ++i) {
    const AvatarPreset& preset = avatar_presets()[i];
    EXPECT_TRUE(preset.text.starts_with("\nkromet 1\nsize 32x32\npalette aurora\n")) << preset.name;
    EXPECT_TRUE(preset.sprite_subject.ends_with(", pixel art")) << preset.name;
    auto read = kromet::parse_reply_document(preset.text, false);
    // The one kind of issue let through; the idle animation plays only the base and blink
    // drawings, which leaves talk, look and joy unplayed.
    for (const kromet::DocIssue& issue : read.issues)
      EXPECT_EQ(issue.kind, kromet::IssueKind::W302) << preset.name << ": " << issue.message;
    std::vector<std::string> sprites;
    for (const auto& sprite : read.document.sprites) {
      sprites.push_back(sprite.name);
      EXPECT_EQ(sprite.grid.width, 32);
      EXPECT_EQ(sprite.grid.height, 32);
    }
    const std::string base(preset.name);
    // The order is checked too, because the comparison below takes the first sprite as the base
    // drawing.
    EXPECT_EQ(sprites, (std::vector<std::string>{base, base + "_blink", base + "_talk", base + "_look", base + "_joy"}));
    // Each pose changes the base drawing.
    for (std::size_t s = 1; s < read.document.sprites.size(); ++s)
      EXPECT_NE(read.document.sprites[s].grid, read.document.sprites[0].grid) << sprites[s];
    ASSERT_EQ(read.document.anims.size(), 1u);
    const kromet::Anim& idle = read.document.anims[0];
    EXPECT_EQ(idle.name, "idle");
    EXPECT_EQ(idle.loop_mode, kromet::LoopMode::Loop);
    ASSERT_EQ(idle.entries.size(), 5u);
    for (std::size_t s = 0; s < 5; ++s) {
      // Throws if an entry is something other than a plain step, which fails the test.
      const auto& step = std::get<kromet::Step>(idle.entries[s]);
      // Even steps show the base and odd ones the blink: base, blink, base, blink, base.
      EXPECT_EQ(step.placements.at(0).sprite, s % 2 == 0 ? base : base + "_blink");
      EXPECT_EQ(step.ms, timings[i][s]) << preset.name << " step " << s;
    }
  }
}

TEST_F(Presets, InstalledFilesAreRecognisedByteForByte) {
  EXPECT_EQ(current_avatar_preset(dir.path()), std::nullopt);  // no file yet
  const AvatarPreset& owl = *avatar_preset_named("owl");
  // The first round has to create the missing folder, the second has to replace a file that is
  // already there.
  for (int twice = 0; twice < 2; ++twice) ASSERT_TRUE(install_avatar_preset(owl, dir.path() / "deep").has_value());
  const fs::path path = dir.path() / "deep" / "avatar.kroml";
  EXPECT_EQ(testkit::read_file(path), *preset_text(owl));
  // Exactly one entry, so two installs leave nothing beside the avatar file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "deep"), fs::directory_iterator()), 1);
  EXPECT_EQ(current_avatar_preset(dir.path() / "deep"), "owl");
  // All presets go into the same folder in turn, so each must fully replace the one before to be
  // recognised.
  for (const AvatarPreset& preset : avatar_presets()) {
    ASSERT_TRUE(install_avatar_preset(preset, dir.path()).has_value());
    EXPECT_EQ(current_avatar_preset(dir.path()), preset.name);
  }
  // A preset's exact text plus one newline: a single extra byte is enough for the file to count as
  // no preset.
  testkit::write_file(dir.path() / "avatar.kroml", *preset_text(avatar_presets()[5]) + "\n");
  EXPECT_EQ(current_avatar_preset(dir.path()), std::nullopt);
  EXPECT_TRUE(std::ranges::find(lines, "avatar :: installed preset `owl` at " + path.string()) != lines.end());
  // Installing must not log the unplayed-pose issues that the parser reports for these drawings.
  for (const std::string& line : lines) EXPECT_EQ(line.find("W302"), std::string::npos) << line;
  for (const std::string& line : lines) EXPECT_EQ(line.find("never used"), std::string::npos) << line;
}

TEST_F(Presets, StartInstallsTheDefaultOnlyWhenNoFileIsThere) {
  avatar_restore(dir.path());
  EXPECT_EQ(current_avatar_preset(dir.path()), "glyph");
  // Two lines for one start: the install reports itself first, then the daemon adds its hint.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "daemon :: no avatar yet — installed the `glyph` preset (⌘K → “Choose the Daemon's face…” to change it)");
  // Matches no preset, so a start that looked for a known face instead of for any file would
  // overwrite it.
  testkit::write_file(dir.path() / "avatar.kroml", "kromet 1\nmine\n");
  avatar_restore(dir.path());
  EXPECT_EQ(testkit::read_file(dir.path() / "avatar.kroml"), "kromet 1\nmine\n");
  // A folder in its place cannot be replaced: the failure is said, not thrown.
  testkit::TempDir other;
  // The folder has a child, so it is not empty and a file cannot simply be renamed over it.
  fs::create_directories(other.path() / "avatar.kroml" / "x");
  avatar_restore(other.path());
  EXPECT_TRUE(lines.back().starts_with("avatar :: could not install the default preset: ")) << lines.back();
}

}  // namespace
}  // namespace tolvane::daemon
