// Built-in vesks opened from the store in the real window under a private
// X server and used as a new user would, each photographed after it is
// allowed and again after use: Notes, Board, Whiteboard, Links, Keys,
// Projects and Timer. What they stored is read from the program's store
// files, what they typed from the shell, and what they kept after a
// restart from the pictures of the tiles that come back.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;
using program_window::rgb_of;

// The vesks' own background, and their canvas in its own units.
constexpr Rgb vesk_bg{0x0b, 0x0d, 0x12};
constexpr float canvas_w = 720, canvas_h = 420;

class BuiltinVesksAWindowTest : public program_window::ProgramWindowTest {
 protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  }

  static Box whole(const Picture& picture) { return {0, 0, picture.width, picture.height}; }

  // Opens `slug` from the store, allows it, and finds its canvas in the tile.
  void open(const std::string& slug) {
    open_included_vesk(slug);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(find_canvas()) << slug << " draws no canvas\n" << log_text();
  }

  // The canvas: the tile's picture scaled to fit, found by the vesk's
  // background, which the program's own colours never are.
  bool find_canvas() {
    return wait_until([&] {
      const Picture picture = photograph();
      auto box = program_window::bounds_of(picture, whole(picture), [](Rgb c) { return c == vesk_bg; });
      if (!box || box->x1 - box->x0 < 200) return false;
      canvas_ = *box;
      scale_ = static_cast<float>(box->x1 - box->x0) / canvas_w;
      return true;
    });
  }

  std::array<int, 2> at(float x, float y) const {
    return {canvas_.x0 + static_cast<int>(x * scale_), canvas_.y0 + static_cast<int>(y * scale_)};
  }
  void click_canvas(float x, float y) const {
    const auto p = at(x, y);
    click_at(p[0], p[1]);
  }
  // A box of the canvas, in its units.
  Box canvas_box(float x0, float y0, float x1, float y1) const {
    const auto a = at(x0, y0), b = at(x1, y1);
    return {a[0], a[1], b[0], b[1]};
  }
  std::string canvas_pixels(const Picture& picture) const { return program_window::box_pixels(picture, canvas_); }

  // The program's text prompt, in its panel colour over the canvas.
  bool prompt_shown() const {
    const Picture picture = photograph();
    return program_window::pixels_in(picture, canvas_, rgb_of(theme_.bg_modal)) > 2000;
  }
  // Presses the canvas at (x, y) until the prompt that press brings shows,
  // answers it with `words` and waits for it to go.
  void answer_prompt(float x, float y, const std::string& words) {
    ASSERT_TRUE(wait_until([&] {
      click_canvas(x, y);
      return wait_until_for(3s, [&] { return prompt_shown(); });
    })) << "no prompt\n" << log_text();
    type_line(words);
    ASSERT_TRUE(wait_until([&] { return !prompt_shown(); })) << "the prompt stayed";
  }
  bool wait_until_for(std::chrono::steady_clock::duration limit, const std::function<bool()>& condition) const {
    return program_window::wait_until(condition, limit);
  }

  // The width of the toast's pill over the canvas's foot, in canvas
  // units (0 while none shows): what it says shows in how long it is.
  float toast_width() const {
    const Rgb chip{0x1c, 0x22, 0x30};
    const Picture picture = photograph();
    auto pill = program_window::bounds_of(picture, canvas_box(0, canvas_h - 60, canvas_w, canvas_h),
                                          [&](Rgb c) { return c == chip; });
    return pill ? static_cast<float>(pill->x1 - pill->x0) / scale_ : 0.0f;
  }

  // The card of an action the vesk proposes, framed in amber; "allow" once
  // it has stood still long enough to take it (its buttons sit along its
  // foot, "allow" left of "no").
  void allow_the_proposal() {
    const Rgb amber = rgb_of(theme_.amber);
    std::optional<Box> card;
    ASSERT_TRUE(wait_until([&] {
      const Picture picture = photograph();
      card = program_window::bounds_of(picture, whole(picture), [&](Rgb c) { return c == amber; });
      return card && card->x1 - card->x0 > 100;
    })) << "no proposal card\n" << log_text();
    std::this_thread::sleep_for(700ms);
    click_at(card->x1 - 10 - 70 - 8 - 35, card->y1 - 8 - 11);
    EXPECT_TRUE(wait_until([&] {
      const Picture picture = photograph();
      return !program_window::bounds_of(picture, whole(picture), [&](Rgb c) { return c == amber; });
    })) << "the proposal card stayed";
  }

  // The canvas once it stays the same from one picture to the next (a
  // flash faded), with the pointer over the shell's tile.
  std::string settled_canvas() {
    move_pointer(40, 300);
    std::string last = canvas_pixels(photograph()), now;
    wait_until([&] {
      std::this_thread::sleep_for(700ms);
      now = canvas_pixels(photograph());
      return std::exchange(last, now) == now;
    });
    return now;
  }

  // Quits and starts again: the session brings the tile back, allowed, and
  // it shows what it showed before, drawn from what it stored.
  void expect_the_same_after_a_restart() {
    const std::string before = settled_canvas();
    const Box box = canvas_;
    ASSERT_TRUE(quit_through_the_dialog().has_value());
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(find_canvas()) << log_text();
    EXPECT_EQ(canvas_.x1 - canvas_.x0, box.x1 - box.x0);
    EXPECT_TRUE(wait_until([&] { return canvas_pixels(photograph()) == before; })) << "it shows something else";
  }

  bool state_has(const std::string& text) const { return vesk_state_text().find(text) != std::string::npos; }
  bool wait_for_state(const std::string& text) {
    return wait_until([&] { return state_has(text); });
  }

  Box canvas_;
  float scale_ = 1;
};

TEST_F(BuiltinVesksAWindowTest, NotesKeepsANoteWrittenAcrossARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open("notes");
  ASSERT_FALSE(HasFatalFailure());
  const Picture empty = photograph();
  const float add_w = 76;  // "+ Add", ending 148 from the right
  answer_prompt(canvas_w - 148 - add_w / 2, 28, "buy stamps");
  ASSERT_TRUE(wait_for_state("buy stamps")) << vesk_state_text();
  EXPECT_TRUE(wait_until([&] { return canvas_pixels(photograph()) != canvas_pixels(empty); })) << "the note never shows";
  expect_the_same_after_a_restart();
}

TEST_F(BuiltinVesksAWindowTest, LinksKeepsAnHttpsLinkAcrossARestartAndRefusesAnHttpOne) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open("links");
  ASSERT_FALSE(HasFatalFailure());
  const Picture empty = photograph();
  const float add_w = 76;
  answer_prompt(canvas_w - 148 - add_w / 2, 28, "Docs https://example.org/docs");
  ASSERT_TRUE(wait_for_state("https://example.org/docs")) << vesk_state_text();
  EXPECT_TRUE(wait_until([&] { return canvas_pixels(photograph()) != canvas_pixels(empty); }));

  // The prompt asks again only after its pause.
  std::this_thread::sleep_for(1800ms);
  answer_prompt(canvas_w - 148 - add_w / 2, 28, "http://example.org/plain");
  // Refused: the toast's long sentence ("Only https links can be kept
  // here. That one is http.") over the list's foot, and nothing is kept.
  float width = 0;
  EXPECT_TRUE(wait_until([&] { return (width = toast_width()) > 0; })) << "no toast";
  EXPECT_GT(width, 320) << "a shorter toast than the refusal's";
  EXPECT_FALSE(state_has("example.org/plain")) << vesk_state_text();
  ASSERT_TRUE(wait_until([&] { return toast_width() == 0; })) << "the toast stays";
  expect_the_same_after_a_restart();
}

TEST_F(BuiltinVesksAWindowTest, BoardKeepsACardDraggedToAnotherColumnAcrossARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open("board");
  ASSERT_FALSE(HasFatalFailure());
  const Picture empty = photograph();
  // "+ Add" ends 16 from the right; a new card goes to "To do".
  answer_prompt(canvas_w - 16 - 38, 28, "ship it");
  ASSERT_TRUE(wait_for_state(R"(\"t\":\"ship it\",\"s\":0)")) << vesk_state_text();
  EXPECT_TRUE(wait_until([&] { return canvas_pixels(photograph()) != canvas_pixels(empty); }));
  const Picture added = photograph();

  // Columns 221 wide from x 16, 12 apart; the first card's 40 units from y 104.
  drag(at(126, 124), at(359, 160), "", 6);
  EXPECT_TRUE(wait_for_state(R"(\"s\":1)")) << vesk_state_text();
  EXPECT_NE(canvas_pixels(photograph()), canvas_pixels(added));
  expect_the_same_after_a_restart();
}

TEST_F(BuiltinVesksAWindowTest, WhiteboardKeepsAStrokeAcrossARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open("whiteboard");
  ASSERT_FALSE(HasFatalFailure());
  // The board above the 48-unit toolbar; the pen is the tool to start with.
  const Picture empty = photograph();
  drag(at(200, 120), at(520, 300), "", 8);
  ASSERT_TRUE(wait_for_state(R"(\"k\":\"pen\")")) << vesk_state_text();
  // The stroke's ink on its way, left of the empty board's words.
  const auto ink = [](Rgb c) { return c.r + c.g + c.b > 300; };
  const Box path = canvas_box(222, 126, 256, 150);
  EXPECT_FALSE(program_window::bounds_of(empty, path, ink).has_value());
  EXPECT_TRUE(wait_until([&] { return program_window::bounds_of(photograph(), path, ink).has_value(); }));
  // After a restart the stroke is drawn again from what was stored (as a
  // finished stroke is, not pixel for pixel as it was while drawn).
  ASSERT_TRUE(quit_through_the_dialog().has_value());
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(find_canvas()) << log_text();
  EXPECT_TRUE(wait_until([&] { return program_window::bounds_of(photograph(), path, ink).has_value(); }));
}

// Keys: a command row of the Git tab, pressed, proposes typing it; after
// the yes the text waits at the shell's prompt, not run (finishing the line
// runs both commands as one), and the toast says so.
TEST_F(BuiltinVesksAWindowTest, KeysTypesACommandIntoTheShellWithoutRunningIt) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open("keys");
  ASSERT_FALSE(HasFatalFailure());
  const Picture first = photograph();
  key("3");  // the Git tab
  ASSERT_TRUE(wait_until([&] { return canvas_pixels(photograph()) != canvas_pixels(first); })) << "no Git tab";
  click_canvas(canvas_w - 48, 56 + 36 + 20);  // "Type" on its first row, "git status"
  allow_the_proposal();
  ASSERT_FALSE(HasFatalFailure());
  // "Typed into your shell. Press Enter to run it.": the long toast, not
  // "Not typed." nor "That can't be done here.".
  float width = 0;
  EXPECT_TRUE(wait_until([&] { return (width = toast_width()) > 0; })) << "no toast";
  EXPECT_GT(width, 260);
  const fs::path out = dir_.path() / "typed.txt";
  type_line("; echo typed > " + out.string());
  EXPECT_TRUE(wait_until([&] { return fs::exists(out) && testkit::read_file(out) == "typed\n"; })) << log_text();
}

// Projects: the folder a shell moved to is listed; "Open a new shell here"
// from its menu proposes a shell there, and after the yes one starts there.
TEST_F(BuiltinVesksAWindowTest, ProjectsListsAShellsFolderAndOpensANewShellThere) {
  const fs::path folder = dir_.path() / "site";
  fs::create_directories(folder);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The plain shell reports its folder as a shell set up for it does
  // after each command (OSC 7), then leaves it unreported, so only a new
  // shell's `pwd` names it.
  type_line("cd " + folder.string() + " && printf '\\033]7;file://localhost%s\\007' \"$PWD\" && cd /");
  open("projects");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_for_state(folder.string())) << vesk_state_text() << log_text();
  // The row's menu (its "…" 52 from the right), then the menu's first entry
  // in the dialog in the middle: five entries, 36 apart from 48 down.
  // The vesk lays out where a press lands as it draws, so the menu is
  // pressed once it shows.
  const Rgb panel{0x14, 0x18, 0x21};
  const Box middle = canvas_box(200, 120, 520, 300);
  ASSERT_TRUE(wait_until([&] {
    click_canvas(canvas_w - 52 + 18, 56 + 8 + 18);
    return wait_until_for(5s, [&] { return program_window::pixels_in(photograph(), middle, panel) > 2000; });
  })) << "no menu";
  click_canvas(canvas_w / 2, (canvas_h - 280) / 2 + 48 + 18);
  allow_the_proposal();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path out = dir_.path() / "where.txt";
  type_line("pwd > " + out.string());
  EXPECT_TRUE(wait_until([&] { return fs::exists(out) && testkit::read_file(out) == folder.string() + "\n"; }))
      << testkit::read_file(out) << log_text();
}

TEST_F(BuiltinVesksAWindowTest, TimerStartsOneMinuteAndCountsOnAcrossARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  open("timer");
  ASSERT_FALSE(HasFatalFailure());
  // At 720 by 420: the ring on the left, the panel from x 376 with four
  // minute chips and "Custom" (from 620, 84 wide) at y 139, "Start" at y 191.
  answer_prompt(662, 157, "1");
  ASSERT_TRUE(wait_for_state(R"(\"l\":60000)")) << vesk_state_text();
  click_canvas(540, 211);
  ASSERT_TRUE(wait_for_state(R"(\"e\":)")) << vesk_state_text();
  // Counting: the ring's digits change from one picture to the next.
  const Box ring = canvas_box(40, 120, 330, 360);
  const Picture first = photograph();
  EXPECT_TRUE(wait_until([&] {
    return program_window::box_pixels(photograph(), ring) != program_window::box_pixels(first, ring);
  }));

  // After a restart it is still counting down.
  ASSERT_TRUE(quit_through_the_dialog().has_value());
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(find_canvas()) << log_text();
  const Picture again = photograph();
  EXPECT_TRUE(wait_until([&] {
    return program_window::box_pixels(photograph(), ring) != program_window::box_pixels(again, ring);
  })) << "the timer stands still after the restart";
}

}  // namespace
}  // namespace tolvane
