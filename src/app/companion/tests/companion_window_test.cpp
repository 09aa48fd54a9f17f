// The companion as a new user meets it in the real window: switched off in
// the settings, one chord switches it on for good, seeds its folder, opens
// its tile with the greeting; a typed line is kept in chat.jsonl and comes
// back after a restart; its threads carry their names. Switched on, its
// chip in the top bar leads to its tile, and in pixel mode its face is the
// glyph figure in a titled frame.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

class CompanionWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    // The brain points at a closed port: the companion runs, answers nothing.
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n"
                 "[daemon]\nenabled = false\n"
                 "[ai]\nprovider = \"ollama\"\nollama_url = \"http://127.0.0.1:9\"\n");
  }
  void start_and_show() {
    start({{"TOLVANE_LOG", "info"}});
    if (HasFatalFailure()) return;
    photograph();
  }
  fs::path folder() const { return tolvane_home_ / "data" / "tolvane" / "daemon"; }
  fs::path chat() const { return folder() / "chat.jsonl"; }
  bool chat_holds(const std::string& body) const {
    for (const std::string& line : lines_of(chat()))
      if (line.find(body) != std::string::npos) return true;
    return false;
  }
};

TEST_F(CompanionWindowTest, OneChordSwitchesItOnAndTheConversationOutlivesARestart) {
  start_and_show();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(fs::exists(folder()));

  key("ctrl+shift+e");
  ASSERT_TRUE(wait_until([&] { return testkit::read_file(config_).find("enabled = true") != std::string::npos; }))
      << testkit::read_file(config_);
  ASSERT_TRUE(wait_until([&] { return logged("assistant :: booted mid-session"); })) << log_text();
  EXPECT_EQ(testkit::read_file(tolvane_home_ / "config" / "tolvane" / "daemon.md"),
            testkit::read_file(testkit::source_file("src/daemon/tests/golden/daemon.md")));
  ASSERT_TRUE(wait_until([&] { return chat_holds("I'm here."); })) << log_text();
  EXPECT_TRUE(wait_until([&] { return thread_names(pid_).contains("daemon-brain"); }));

  // The tile is open with the caret in its input: a typed line is sent.
  photograph();
  type_line("remember the build flags");
  ASSERT_TRUE(wait_until([&] { return chat_holds("remember the build flags"); })) << log_text();
  const std::vector<std::string> written = lines_of(chat());
  ASSERT_EQ(written.size(), 2u);
  const auto typed = nlohmann::ordered_json::parse(written[1]);
  std::vector<std::string> keys;
  for (const auto& item : typed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "speaker", "body", "trigger", "resolved"}));
  EXPECT_EQ(typed["speaker"], "User");
  EXPECT_EQ(typed["body"], "remember the build flags");

  // Restarted, the companion comes up with the window and reads both back;
  // the greeting is not repeated.
  close_through_window_manager();
  ASSERT_TRUE(quit_through_the_dialog().has_value());
  start_and_show();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("daemon chat_log: restored 2 message(s)"); })) << log_text();
  EXPECT_FALSE(logged("skipping saved assistant tab")) << log_text();
  key("ctrl+shift+e");
  photograph();
  EXPECT_EQ(lines_of(chat()).size(), 2u);
  EXPECT_TRUE(thread_names(pid_).contains("daemon-brain"));
}

// A see-through colour laid over an opaque one, as the screen shows it.
program_window::Rgb over(Color bottom, Color top) {
  auto mix = [&](std::uint8_t b, std::uint8_t t) { return static_cast<std::uint8_t>(t + b * (255 - top.alpha) / 255); };
  return {mix(bottom.red, top.red), mix(bottom.green, top.green), mix(bottom.blue, top.blue)};
}

int pixels_near(const program_window::Picture& picture, program_window::Box box, program_window::Rgb color) {
  int n = 0;
  for (int y = std::max(box.y0, 0); y < std::min(box.y1, picture.height); ++y)
    for (int x = std::max(box.x0, 0); x < std::min(box.x1, picture.width); ++x)
      n += program_window::near(picture.at(x, y), color, 3) ? 1 : 0;
  return n;
}

// Where the top bar's status group begins: its leftmost pixel that is not
// the bar's own fill, looking leftwards from the right end until a wide
// stretch of fill parts it from the tab pills. The companion's chip is the
// group's leftmost part; its text starts there.
std::optional<int> status_group_left(const program_window::Picture& picture, program_window::Rgb bar, int band) {
  std::optional<int> left;
  int blank = 0;
  for (int x = picture.width - 1; x >= 0 && blank < 60; --x) {
    bool ink = false;
    for (int y = 2; y < band && !ink; ++y) ink = !program_window::near(picture.at(x, y), bar, 24);
    if (ink) {
      left = x;
      blank = 0;
    } else if (left) {
      ++blank;
    }
  }
  return left;
}

TEST_F(CompanionWindowTest, ItsChipInTheTopBarLeadsToItsTileWithTheCaretUnderCtrl) {
  write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n"
               "[daemon]\nenabled = true\n"
               "[ai]\nprovider = \"ollama\"\nollama_url = \"http://127.0.0.1:9\"\n");
  start_and_show();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return chat_holds("I'm here."); })) << log_text();

  // The bar is 37 points high; the chip is the status group's leftmost part.
  constexpr int band = 36;
  program_window::Picture picture = photograph();
  const std::optional<int> left = status_group_left(picture, program_window::rgb_of(theme_.bg_bar), band);
  ASSERT_TRUE(left) << "no status group in the top bar";
  const int chip_x = *left + 6, chip_y = band / 2;
  const program_window::Box chip{*left - 8, 0, *left + 40, band};
  const program_window::Rgb looking = over(theme_.bg_bar, theme_.neon.scaled(0.18f));
  // Its tile is open beside the shell, which is in front.
  EXPECT_EQ(pixels_near(picture, chip, looking), 0);

  testkit::xdotool({"keydown", "ctrl"});
  click_at(chip_x, chip_y);
  photograph();
  testkit::xdotool({"keyup", "ctrl"});
  // Its tile came to the front with the caret in its input.
  type_line("the chip brought me here");
  EXPECT_TRUE(wait_until([&] { return chat_holds("the chip brought me here"); })) << log_text();
  // On its tile, the chip is filled and outlined in neon.
  picture = photograph();
  EXPECT_GT(pixels_near(picture, chip, looking), 20)
      << "the chip does not show the user on the companion's tile";
}

TEST_F(CompanionWindowTest, InPixelModeItsFaceIsTheGlyphFigureUnderATitledFrame) {
  write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\navatar_mode = \"pixel\"\n"
               "[daemon]\nenabled = true\n"
               "[ai]\nprovider = \"ollama\"\nollama_url = \"http://127.0.0.1:9\"\n");
  start_and_show();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return chat_holds("I'm here."); })) << log_text();
  // The figure's pink head, painted cell by cell in the face's square.
  const program_window::Rgb pink{0xE4, 0xAE, 0xC8};
  program_window::Picture picture;
  std::optional<program_window::Box> head;
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    head = program_window::bounds_of(picture, program_window::whole(picture),
                                     [&](program_window::Rgb p) { return p == pink; });
    return head.has_value();
  })) << "no glyph face in the tile";
  // The pink (head and hand) spans 17 of the grid's 40 cells, from its
  // 12th column and 5th row: that gives the square's side and place.
  const int side = (head->x1 - head->x0) * 40 / 17;
  ASSERT_GE(side, 110) << "the face is smaller than the tile allows";
  // Around it the square's frame in cyan, as wide as the square, and the
  // title set into its top edge: letters standing above the line.
  const int left = head->x0 - side * 12 / 40, top = head->y0 - side * 5 / 40;
  const program_window::Box around{left - 6, top - 6, left + side + 6, top + side + 6};
  const std::optional<program_window::Box> frame = program_window::bounds_of(
      picture, around, [&](program_window::Rgb p) { return program_window::near(p, program_window::rgb_of(theme_.cyan), 50); });
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->x1 - frame->x0, side, 6);
  const std::optional<program_window::Box> title = program_window::bounds_of(
      picture, {frame->x0, frame->y0 - 4, frame->x1, frame->y0 - 1}, [&](program_window::Rgb p) {
        return !program_window::near(p, program_window::rgb_of(theme_.bg_deep), 30) &&
               !program_window::near(p, program_window::rgb_of(theme_.bg_bar), 30);
      });
  ASSERT_TRUE(title) << "the frame has no title";
  EXPECT_GT(title->x1 - title->x0, 40);
  EXPECT_FALSE(logged("avatar_mode=kroml")) << log_text();
}

}  // namespace
}  // namespace tolvane
