// Built-in vesks in the real window under a private X server, used as a
// new user would: To-do opened and allowed on its card, "milk" added
// through the program's text prompt, ticked, and "Clear done" pressed, the
// room's store on disk following each step and kept across a restart;
// Snippets typing a starter into the shell without running it.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;
using program_window::rgb_of;
using program_window::whole;

// The "+ Add" button's green, and the canvas's size in its own units.
constexpr Rgb accent{0x34, 0xd3, 0x99};
constexpr float canvas_w = 720, canvas_h = 420;

class BuiltinVeskWindowTest : public program_window::ProgramWindowTest {
 protected:
  void SetUp() override {
#if !defined(BUILTIN_VESK_MODULES)
    GTEST_SKIP() << "the built-in vesks were not built";
#else
    ProgramWindowTest::SetUp();
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
#endif
  }

  // A built vesk in a folder of its own, as --vesk names one.
  void use(const std::string& slug) {
#if defined(BUILTIN_VESK_MODULES)
    vesk_ = dir_.path() / slug;
    fs::create_directories(vesk_);
    fs::copy_file(fs::path(BUILTIN_VESK_SOURCES) / slug / "vesk.json", vesk_ / "vesk.json");
    fs::copy_file(fs::path(BUILTIN_VESK_MODULES) / (slug + ".wasm"), vesk_ / (slug + ".wasm"));
#else
    (void)slug;
#endif
  }

  void allow_the_card() {
    std::optional<Box> found;
    ASSERT_TRUE(wait_until([&] {
      found = card(photograph());
      return found && found->x1 - found->x0 > 150 && found->y1 - found->y0 > 100;
    })) << log_text();
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(click_card_answer(*found)) << "no answer row on the card";
  }

  // The canvas from its header's green button (`width` units wide, its
  // right edge at `right`, 12 from the top): its origin and scale.
  bool find_canvas(float width = 76, float right = canvas_w - 16) {
    return wait_until([&] {
      Picture picture = photograph();
      auto button = program_window::bounds_of(picture, whole(picture),
                                              [](Rgb c) { return program_window::near(c, accent, 6); });
      if (!button || button->x1 - button->x0 < 30) return false;
      scale_ = static_cast<float>(button->x1 - button->x0) / width;
      x0_ = static_cast<float>(button->x0) - scale_ * (right - width);
      y0_ = static_cast<float>(button->y0) - scale_ * 12;
      return true;
    });
  }

  void click_canvas(float x, float y) {
    click_at(static_cast<int>(x0_ + x * scale_), static_cast<int>(y0_ + y * scale_));
  }

  // The room's stored entries, as the program keeps them on disk (the
  // vesks' state folder holds one file per store).
  std::string stored() const { return vesk_state_text(); }

  // "+ Add", the words typed into the program's prompt and Enter; the
  // Enter answers the prompt and goes no further (the list would take an
  // Enter as "add another" and ask again).
  void add(const std::string& words) {
    click_canvas(canvas_w - 54, 28);
    ASSERT_TRUE(wait_until([&] { return prompt_shown(); })) << log_text();
    type_line(words);
    ASSERT_TRUE(wait_until([&] { return stored().find(words) != std::string::npos; })) << log_text();
    std::this_thread::sleep_for(2000ms);  // past the 1.7 s a second prompt would wait
    EXPECT_FALSE(prompt_shown()) << "the Enter that answered the prompt reached the vesk too";
  }

  // The prompt card under the canvas's middle, in the program's panel colour.
  bool prompt_shown() {
    Picture picture = photograph();
    const Rgb panel = rgb_of(theme_.bg_modal);
    const int cx = static_cast<int>(x0_ + canvas_w / 2 * scale_);
    return program_window::pixels_in(picture, Box{cx - 100, static_cast<int>(y0_), cx + 100, picture.height}, panel) > 2000;
  }

  fs::path vesk_;
  float scale_ = 1, x0_ = 0, y0_ = 0;
};

TEST_F(BuiltinVeskWindowTest, ToDoAddTickAndClearDoneAndKeepItAcrossARestart) {
  use("todo");
  start({{"TOLVANE_LOG", "info,tolvane::vesk::view=debug"}}, {"--vesk", vesk_.string()});
  ASSERT_FALSE(HasFatalFailure());
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(find_canvas()) << log_text();
  const Picture empty = photograph();

  click_canvas(canvas_w - 54, 28);  // "+ Add": the program asks for the words
  std::this_thread::sleep_for(500ms);

  type_line("milk");
  EXPECT_TRUE(wait_until([&] { return stored().find("milk") != std::string::npos; })) << log_text();
  const Picture added = photograph();
  EXPECT_NE(program_window::box_pixels(added, whole(added)), program_window::box_pixels(empty, whole(empty)));

  click_canvas(26, 56 + 20);  // the first row's ring
  EXPECT_TRUE(wait_until([&] { return stored().find(R"(\"d\":1)") != std::string::npos; })) << stored();

  // A second item stays open, so something is left after the clear.
  add("bread");
  click_canvas(canvas_w - 66, canvas_h - 20);  // "Clear done"
  EXPECT_TRUE(wait_until([&] { return stored().find(R"({\"x\":1)") != std::string::npos; })) << stored();

  // After a restart the list holds what it held.
  ASSERT_TRUE(quit_through_the_dialog().has_value());
  start({{"TOLVANE_LOG", "info,tolvane::vesk::view=debug"}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(find_canvas()) << log_text();
  EXPECT_NE(stored().find("bread"), std::string::npos);
}

// Snippets: a new room's starters; pressing "Status" proposes typing
// "git status", and after the person's yes the text waits at the shell's
// prompt, not run: finishing the line runs both commands as one.
TEST_F(BuiltinVeskWindowTest, SnippetsTypesAStarterIntoTheShellWithoutRunningIt) {
  use("snippets");
  start({{"TOLVANE_LOG", "info,tolvane::vesk::view=debug"}}, {"--vesk", vesk_.string()});
  ASSERT_FALSE(HasFatalFailure());
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());
  // "+ Add" ends at w - 148 and is as wide as its label needs.
  ASSERT_TRUE(wait_until([&] {
    Picture picture = photograph();
    auto button = program_window::bounds_of(picture, whole(picture),
                                            [](Rgb c) { return program_window::near(c, accent, 6); });
    return button.has_value();
  })) << log_text();
  Picture picture = photograph();
  auto button = *program_window::bounds_of(picture, whole(picture), [](Rgb c) { return program_window::near(c, accent, 6); });
  // The canvas is as wide as the tile's image: its scale from the button's
  // height (32 units) and its origin from the button's top and right edge.
  scale_ = static_cast<float>(button.y1 - button.y0) / 32.0f;
  x0_ = static_cast<float>(button.x1) - scale_ * (canvas_w - 148);
  y0_ = static_cast<float>(button.y0) - scale_ * 12;

  click_canvas(200, 56 + 26);  // the first starter, "Status"
  const Rgb amber = rgb_of(theme_.amber);
  std::optional<Box> card_box;
  ASSERT_TRUE(wait_until([&] {
    Picture shot = photograph();
    card_box = program_window::bounds_of(shot, whole(shot), [&](Rgb c) { return c == amber; });
    return card_box.has_value() && card_box->x1 - card_box->x0 > 100;
  })) << log_text();
  std::this_thread::sleep_for(700ms);
  click_at(card_box->x1 - 10 - 70 - 8 - 35, card_box->y1 - 8 - 11);  // "allow"
  std::this_thread::sleep_for(1000ms);
  const fs::path out = dir_.path() / "typed.txt";
  type_line("; echo typed > " + out.string());
  EXPECT_TRUE(wait_until([&] { return fs::exists(out) && testkit::read_file(out) == "typed\n"; })) << log_text();
}

}  // namespace
}  // namespace tolvane
