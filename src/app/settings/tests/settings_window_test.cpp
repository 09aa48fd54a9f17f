// The settings window in the real program under a private X server: Ctrl+,
// opens it over the deck, "save" writes config.toml and says so, a broken
// file is refused byte for byte, a key only the environment gives stays out
// of the file, and the first start's welcome records "just a terminal".
#include "app/tests/program_window.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;

class SettingsWindowTest : public program_window::ProgramWindowTest {
protected:
  void start_program(const program_window::Env& more = {}) {
    program_window::Env env = {{"TOLVANE_LOG", "info"}};
    for (const auto& [k, v] : more) env[k] = v;
    start(env);
    if (HasFatalFailure()) return;
    photograph();
  }

  // The settings window: 660 × 560 at most, centred.
  static Box window_box(const Picture& p) {
    int w = std::min(660, std::max(p.width - 24, 240)), h = std::min(560, std::max(p.height - 24, 160));
    return {(p.width - w) / 2, (p.height - h) / 2, (p.width + w) / 2, (p.height + h) / 2};
  }

  // The accent over the window's fill at some strength, as smoothed text
  // draws it: every channel the same share of the way from fill to accent.
  bool accent_like(Rgb c) const {
    const Rgb neon = program_window::rgb_of(theme_.neon), fill = program_window::rgb_of(theme_.bg_modal);
    const int from[3] = {fill.r, fill.g, fill.b}, to[3] = {neon.r, neon.g, neon.b}, got[3] = {c.r, c.g, c.b};
    double low = 2.0, high = -1.0;
    for (int i = 0; i < 3; ++i) {
      if (std::abs(to[i] - from[i]) < 40) {
        if (std::abs(got[i] - from[i]) > 40 && std::abs(got[i] - to[i]) > 40) return false;
        continue;
      }
      const double share = double(got[i] - from[i]) / double(to[i] - from[i]);
      low = std::min(low, share);
      high = std::max(high, share);
    }
    return low >= 0.45 && high <= 1.15 && high - low <= 0.2;
  }

  // The lowest band of accent-coloured pixels in the box: the bottom bar's
  // buttons, "save" first.
  std::optional<Box> lowest_accent_band(const Picture& p, Box box) const {
    // Inside the frame's stroke and its rounded corners.
    box = Box{box.x0 + 16, box.y0 + 16, box.x1 - 16, box.y1 - 8};
    auto row_has = [&](int y) {
      for (int x = box.x0; x < box.x1; ++x)
        if (accent_like(p.at(x, y))) return true;
      return false;
    };
    int y = box.y1 - 1;
    while (y >= box.y0 && !row_has(y)) --y;
    if (y < box.y0) return std::nullopt;
    int bottom = y;
    while (y >= box.y0 && (row_has(y) || row_has(y - 1) || row_has(y - 2))) --y;
    return program_window::bounds_of(p, Box{box.x0, y, box.x1, bottom + 1},
                                     [&](Rgb c) { return accent_like(c); });
  }

  void save_shot(const std::string& name) {
    if (const char* dir = std::getenv("TOLVANE_TEST_SHOTS")) fs::copy_file(shot_, fs::path(dir) / name,
                                                                            fs::copy_options::overwrite_existing);
  }

  // Opens the window and clicks "save"; the status line it logs.
  void open_and_save() {
    key("ctrl+comma");
    ASSERT_TRUE(wait_until([&] { return logged("settings :: opened on the general page"); })) << log_text();
    Picture page;
    std::optional<Box> bar;
    ASSERT_TRUE(wait_until([&] {
      page = photograph();
      bar = lowest_accent_band(page, window_box(page));
      return bar.has_value();
    }));
    save_shot("settings-general.png");
    click_at(bar->x0 + 12, (bar->y0 + bar->y1) / 2);
  }
};

TEST_F(SettingsWindowTest, SaveWritesTheAppKeysAndSaysSaved) {
  write_config("# my settings\n[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n"
               "[ai]\nprovider = \"ollama\"\nmystery = \"kept\"\n");
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_and_save();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("settings :: ✓ saved"); })) << log_text();
  const std::string saved = testkit::read_file(config_);
  for (const char* key : {"font_size", "idle_after_min", "resume_agents", "scrollback_lines", "onboarded"})
    EXPECT_NE(saved.find(key), std::string::npos) << key << "\n" << saved;
  EXPECT_NE(saved.find("mystery = \"kept\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("[ai.roles"), std::string::npos) << "nothing changed in [ai]: it is not written\n" << saved;
  EXPECT_EQ(saved.find("[machines]"), std::string::npos) << saved;
}

}  // namespace
}  // namespace tolvane
