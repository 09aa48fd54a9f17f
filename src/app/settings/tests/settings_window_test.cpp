// The settings window in the real program under a private X server: Ctrl+,
// opens it over the deck, "save" writes config.toml and says so, a broken
// file is refused byte for byte, a key only the environment gives stays out
// of the file, and the first start's welcome records "just a terminal".
#include "app/tests/program_window.hpp"

#include "hub/tests/fake_hub.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;

// `to` over `from` at some strength, as smoothed text draws it: every
// channel the same share of the way.
bool blend_like(Rgb c, Rgb from_rgb, Rgb to_rgb) {
  const int from[3] = {from_rgb.r, from_rgb.g, from_rgb.b}, to[3] = {to_rgb.r, to_rgb.g, to_rgb.b},
            got[3] = {c.r, c.g, c.b};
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

// The word clusters along the middle row of a band, left to right.
std::vector<Box> clusters(const Picture& p, Box band, const std::function<bool(Rgb)>& wanted) {
  std::vector<Box> found;
  int last = -100;
  for (int x = band.x0; x < band.x1; ++x) {
    bool hit = false;
    for (int y = band.y0; y < band.y1 && !hit; ++y) hit = wanted(p.at(x, y));
    if (!hit) continue;
    if (x - last > 12) found.push_back(Box{x, band.y0, x + 1, band.y1});
    found.back().x1 = x + 1;
    last = x;
  }
  return found;
}

class SettingsModalTest : public program_window::ProgramWindowTest {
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

  bool accent_like(Rgb c) const {
    return blend_like(c, program_window::rgb_of(theme_.bg_modal), program_window::rgb_of(theme_.neon));
  }

  // The lowest band of accent-coloured pixels in the box: the bottom bar's
  // buttons, "save" first.
  std::optional<Box> lowest_accent_band(const Picture& p, Box box) const {
    // Inside the frame's stroke and its rounded corners.
    return program_window::lowest_band_of(p, Box{box.x0 + 16, box.y0 + 16, box.x1 - 16, box.y1 - 8},
                                          [&](Rgb c) { return accent_like(c); });
  }

  // Every accent word in the window, as boxes: rows of accent pixels
  // grouped into bands, each band split where 13 or more columns hold none.
  std::vector<Box> clusters_by_row(const Picture& p, Box window) const {
    Box box{window.x0 + 16, window.y0 + 16, window.x1 - 16, window.y1 - 8};
    std::vector<Box> words;
    int y = box.y0;
    while (y < box.y1) {
      auto row_has = [&](int at) {
        for (int x = box.x0; x < box.x1; ++x)
          if (accent_like(p.at(x, at))) return true;
        return false;
      };
      if (!row_has(y)) {
        ++y;
        continue;
      }
      int end = y;
      while (end < box.y1 && (row_has(end) || (end + 1 < box.y1 && row_has(end + 1)))) ++end;
      for (Box word : clusters(p, Box{box.x0, y, box.x1, end}, [&](Rgb c) { return accent_like(c); }))
        words.push_back(word);
      y = end + 1;
    }
    return words;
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

// The page row's other pages: the muted labels beside the current page's
// outlined button, left to right, as the centres to click.
std::vector<std::array<int, 2>> other_pages(const Picture& p, Box window, const Theme& theme) {
  const Rgb muted = program_window::rgb_of(theme.fg_muted), fill = program_window::rgb_of(theme.bg_modal);
  std::vector<std::array<int, 2>> centres;
  // The row lies in the band below the header's line: find its muted text.
  for (int y = window.y0 + 56; y < window.y0 + 110 && centres.empty(); ++y) {
    int start = -1, last = -1;
    for (int x = window.x0 + 16; x < window.x1 - 16; ++x) {
      if (!blend_like(p.at(x, y), fill, muted)) continue;
      if (start >= 0 && x - last > 24) {
        centres.push_back({(start + last) / 2, y});
        start = -1;
      }
      if (start < 0) start = x;
      last = x;
    }
    if (start >= 0) centres.push_back({(start + last) / 2, y});
    if (centres.size() != 3) centres.clear();
  }
  return centres;
}

TEST_F(SettingsModalTest, EveryPageShowsAndEscapeCloses) {
  write_config_without_command_bar();
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  key("ctrl+comma");
  ASSERT_TRUE(wait_until([&] { return logged("settings :: opened on the general page"); })) << log_text();
  Picture page = photograph();
  save_shot("page-general.png");
  auto centres = other_pages(page, window_box(page), theme_);
  ASSERT_EQ(centres.size(), 3u);
  const char* names[] = {"daemon", "machines", "account"};
  for (int i = 0; i < 3; ++i) {
    // Each click moves the row: read it again from the page shown.
    click_at(centres[i][0], centres[i][1] + 3);
    move_pointer(5, 5);
    page = photograph();
    save_shot(std::string("page-") + names[i] + ".png");
    if (i < 2) {
      auto again = other_pages(page, window_box(page), theme_);
      ASSERT_EQ(again.size(), 3u) << names[i];
      centres = again;
    }
  }
  EXPECT_TRUE(wait_until([&] { return logged("settings :: account page opened"); })) << log_text();
  key("Escape");
  EXPECT_TRUE(wait_until([&] { return logged("settings :: closed"); })) << log_text();
}

TEST_F(SettingsModalTest, SaveWritesTheAppKeysAndSaysSaved) {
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

// A theme chosen on the general page shows at once, and "cancel" keeps it
// for the run while config.toml keeps the old name.
TEST_F(SettingsModalTest, AChosenThemeShowsAtOnceAndStaysAfterCancel) {
  write_config("theme = \"dravik\"\n[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  key("ctrl+comma");
  ASSERT_TRUE(wait_until([&] { return logged("settings :: opened on the general page"); })) << log_text();
  Picture page = photograph();
  const Box window = window_box(page);
  // The theme row is the page's first: its combo box right of the labels.
  const int combo_x = window.x0 + 290, combo_y = window.y0 + 141;
  click_at(combo_x, combo_y);
  move_pointer(5, 5);
  photograph();
  save_shot("theme-list.png");
  click_at(combo_x, combo_y + 3 * 19);
  ASSERT_TRUE(wait_until([&] { return logged("settings :: theme → "); })) << log_text();
  const std::string log = log_text();
  const auto at = log.find("settings :: theme → ") + std::string("settings :: theme → ").size();
  const std::string chosen = log.substr(at, log.find('\n', at) - at);
  ASSERT_NE(chosen, "dravik");
  auto theme = theme_from_toml(builtin_theme_text(chosen));
  ASSERT_TRUE(theme) << chosen;
  theme_ = *theme;
  // The window's own accent is the new theme's now.
  std::optional<Box> bar;
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    bar = lowest_accent_band(page, window_box(page));
    return bar.has_value();
  })) << chosen;
  save_shot("theme-chosen.png");
  auto words = clusters(page, *bar, [&](Rgb c) { return accent_like(c); });
  ASSERT_GE(words.size(), 2u);
  click_at((words[1].x0 + words[1].x1) / 2, (bar->y0 + bar->y1) / 2);  // "cancel"
  ASSERT_TRUE(wait_until([&] { return logged("settings :: closed"); })) << log_text();
  // Still the new theme over the deck; the file keeps the old name.
  EXPECT_TRUE(wait_until([&] {
    page = photograph();
    return program_window::bounds_of(page, Box{0, 0, page.width, page.height},
                                     [&](Rgb c) { return c == program_window::rgb_of(theme_.neon); })
        .has_value();
  }));
  EXPECT_NE(testkit::read_file(config_).find("theme = \"dravik\""), std::string::npos);
}

// The text size dragged larger and saved: the terminal behind takes it
// (fewer columns and rows in the same window) and the file holds it.
TEST_F(SettingsModalTest, ASavedTextSizeResizesTheTerminals) {
  write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = shell_terminal_size();
  ASSERT_FALSE(before.empty()) << log_text();
  key("ctrl+comma");
  ASSERT_TRUE(wait_until([&] { return logged("settings :: opened on the general page"); })) << log_text();
  Picture page = photograph();
  const Box window = window_box(page);
  // The text size is the page's second row: Ctrl and a click make it a
  // field to type the size into.
  const int field_x = window.x0 + 246, field_y = window.y0 + 163;
  drag({field_x, field_y}, {field_x, field_y}, "ctrl", 1);
  photograph();
  key("ctrl+a");
  type_line("24");
  move_pointer(5, 5);
  photograph();
  save_shot("text-size.png");
  std::optional<Box> bar;
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    bar = lowest_accent_band(page, window_box(page));
    return bar.has_value();
  }));
  click_at(bar->x0 + 12, (bar->y0 + bar->y1) / 2);
  ASSERT_TRUE(wait_until([&] { return logged("settings :: ✓ saved"); })) << log_text();
  key("Escape");
  ASSERT_TRUE(wait_until([&] { return logged("settings :: closed"); })) << log_text();
  const std::string saved = testkit::read_file(config_);
  EXPECT_NE(saved.find("font_size = 24.0"), std::string::npos) << saved;
  const std::string after = shell_terminal_size();
  ASSERT_FALSE(after.empty()) << log_text();
  int rows_before = 0, cols_before = 0, rows_after = 0, cols_after = 0;
  ASSERT_EQ(std::sscanf(before.c_str(), "%d %d", &rows_before, &cols_before), 2) << before;
  ASSERT_EQ(std::sscanf(after.c_str(), "%d %d", &rows_after, &cols_after), 2) << after;
  EXPECT_LT(cols_after, cols_before);
  EXPECT_LT(rows_after, rows_before);
}

// "check" on the daemon page against a chat service on 127.0.0.1: the
// request goes out with the unsaved settings, the answer shows in the
// accent colour above the buttons, and the key shows in no log line.
TEST_F(SettingsModalTest, CheckAsksTheServiceAndShowsItsAnswer) {
  hub::testing::FakeHub service([](const hub::testing::SeenRequest& r) -> hub::testing::ScriptedReply {
    if (!r.target.ends_with("/chat/completions")) return {404, "text/plain", "no"};
    return {200, "application/json",
            R"({"id":"c1","model":"gpt-window","choices":[{"index":0,"message":{"role":"assistant","content":"OK"},)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"};
  });
  write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n[ai]\n"
               "provider = \"openai\"\nmodel = \"gpt-configured\"\nopenai_endpoint = \"" + service.url() +
               "/v1\"\nopenai_api_key = \"sk-window-canary\"\n");
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  key("ctrl+comma");
  ASSERT_TRUE(wait_until([&] { return logged("settings :: opened on the general page"); })) << log_text();
  Picture page = photograph();
  auto pages = other_pages(page, window_box(page), theme_);
  ASSERT_EQ(pages.size(), 3u);
  click_at(pages[0][0], pages[0][1] + 3);  // daemon
  move_pointer(5, 5);
  // "check": a short accent word a button's margin in from the body's
  // left edge (the radio circles stand at the edge itself).
  std::optional<Box> check;
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    const Box window = window_box(page);
    for (const Box& band : clusters_by_row(page, window)) {
      const int width = band.x1 - band.x0;
      if (band.x0 >= window.x0 + 22 && band.x0 <= window.x0 + 40 && width >= 18 && width <= 50) check = band;
      if (check) break;
    }
    return check.has_value();
  }));
  save_shot("daemon-before-check.png");
  click_at((check->x0 + check->x1) / 2, (check->y0 + check->y1) / 2);
  move_pointer(5, 5);
  ASSERT_TRUE(wait_until([&] { return logged("settings :: checking the brain — provider=openai model=gpt-configured"); }))
      << log_text();
  ASSERT_TRUE(wait_until([&] { return !service.seen().empty(); }));
  // The answer's line, in the accent, right above the buttons.
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    auto buttons = lowest_accent_band(page, window_box(page));
    if (!buttons) return false;
    const Box line{window_box(page).x0 + 16, buttons->y0 - 24, window_box(page).x1 - 16, buttons->y0 - 2};
    return program_window::bounds_of(page, line, [&](Rgb c) { return accent_like(c); }).has_value();
  }));
  save_shot("daemon-checked.png");
  EXPECT_EQ(log_text().find("sk-window-canary"), std::string::npos);
}

TEST_F(SettingsModalTest, ABrokenFileShowsTheBannerAndIsNotSaved) {
  const std::string broken = "[app]\nonboarded = true\ncommand_bar = false\nfont_size = \n";
  write_config(broken);
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  // Unreadable, the file cannot say the welcome was answered: it shows,
  // and Escape puts it off.
  ASSERT_TRUE(wait_until([&] { return logged("onboarding :: opened"); })) << log_text();
  key("Escape");
  photograph();
  const std::string before = testkit::read_file(config_);  // as the program met it
  open_and_save();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("settings :: ⨯ not saved: theme ("); })) << log_text();
  EXPECT_TRUE(logged_as_warning("settings :: ⨯ not saved: theme (")) << log_text();
  const std::string log = log_text();
  const auto line = log.find("settings :: ⨯ not saved: theme (");
  const std::string status = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(status.find("), general ("), std::string::npos) << status;
  EXPECT_NE(status.find("), the Daemon ("), std::string::npos) << status;
  EXPECT_EQ(testkit::read_file(config_), before);
  // The banner: a line of the danger colour above the bottom bar.
  const Picture page = photograph();
  save_shot("settings-broken.png");
  const Rgb danger = program_window::rgb_of(theme_.danger), fill = program_window::rgb_of(theme_.bg_modal);
  EXPECT_TRUE(program_window::bounds_of(page, window_box(page), [&](Rgb c) { return blend_like(c, fill, danger); }));
}

// The first start: the welcome over the deck; Escape on the interview
// steps back, Escape on the welcome closes it unanswered (it comes back at
// the next start); "just a terminal" records the answer and the companion
// switched off.
class WelcomeWindowTest : public SettingsModalTest {
protected:
  static Box welcome_box(const Picture& p) {
    int w = std::min(560, std::max(p.width - 24, 240)), h = std::min(480, std::max(p.height - 24, 160));
    return {(p.width - w) / 2, (p.height - h) / 2, (p.width + w) / 2, (p.height + h) / 2};
  }
  // The welcome's buttons, top to bottom, as accent bands.
  std::vector<Box> button_bands(const Picture& p) const {
    const Box box = welcome_box(p);
    return program_window::bands_of(p, Box{box.x0 + 16, box.y0 + 16, box.x1 - 16, box.y1 - 8},
                                    [&](Rgb c) { return accent_like(c); });
  }
};

TEST_F(WelcomeWindowTest, EscapeStepsBackThenClosesUnansweredAndJustATerminalIsRecorded) {
  write_config("[app]\nonboarded = false\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("onboarding :: opened (existing assistant on disk: none)"); }))
      << log_text();
  Picture page;
  std::vector<Box> bands;
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    bands = button_bands(page);
    return bands.size() == 3;  // no companion on disk: no "reconnect"
  })) << bands.size();
  save_shot("welcome.png");
  // "▸ set up my Daemon", then Escape back to the welcome.
  click_at(bands[0].x0 + 20, (bands[0].y0 + bands[0].y1) / 2);
  move_pointer(5, 5);
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    return button_bands(page).size() != 3;
  }));
  save_shot("interview.png");
  key("Escape");
  ASSERT_TRUE(wait_until([&] {
    page = photograph();
    return button_bands(page).size() == 3;
  }));
  // "▸ just a terminal": the last button.
  const Box last = button_bands(page).back();
  click_at(last.x0 + 20, (last.y0 + last.y1) / 2);
  ASSERT_TRUE(wait_until([&] { return logged("onboarding :: chose a plain terminal"); })) << log_text();
  const std::string saved = testkit::read_file(config_);
  EXPECT_NE(saved.find("onboarded = true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("[daemon]\nenabled = false"), std::string::npos) << saved;
}

TEST_F(WelcomeWindowTest, EscapeOnTheWelcomeClosesItWithoutAnAnswer) {
  write_config("[app]\nonboarded = false\ncommand_bar = false\n");
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("onboarding :: opened"); })) << log_text();
  ASSERT_TRUE(wait_until([&] { return button_bands(photograph()).size() == 3; }));
  const std::vector<Box> welcome = button_bands(photograph());
  ASSERT_EQ(welcome.size(), 3u);
  key("Escape");
  // The first button's place shows the deck again.
  ASSERT_TRUE(wait_until([&] {
    const std::vector<Box> now = button_bands(photograph());
    return now.empty() || now[0].y0 != welcome[0].y0 || now[0].x0 != welcome[0].x0;
  }));
  EXPECT_NE(testkit::read_file(config_).find("onboarded = false"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
