// Included vesks in the real window under a private X server, as a new
// user meets them: each opened from the store (Alt+Shift+S) and allowed on
// its review card, photographed, used, photographed again, and the ones
// that keep data showing it again after a restart. Outcomes are read from
// what the room's store keeps on disk and from the pictures' pixels; the
// canvas is 720 by 420 of its own units, scaled into the tile.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"

#include <fmt/format.h>
#include <testkit/testkit.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;
using program_window::rgb_of;

constexpr Rgb vesk_bg{0x0b, 0x0d, 0x12}, vesk_panel{0x14, 0x18, 0x21}, accent{0x34, 0xd3, 0x99};
constexpr float canvas_w = 720, canvas_h = 420;

// Text colours as anti-aliased strokes show them: the bright text, and the
// muted grey-blue of hints and labels.
bool bright(Rgb c) { return c.r > 150 && c.g > 150 && c.b > 150; }
bool muted(Rgb c) { return c.r > 70 && c.r < 150 && c.b > c.r && std::abs(c.g - c.r) < 20; }

class BuiltinVesksBWindowTest : public program_window::ProgramWindowTest {
 protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  }

  Box whole(const Picture& picture) const { return {0, 0, picture.width, picture.height}; }

  std::optional<Box> modal(const Picture& picture) const {
    const Rgb fill = rgb_of(theme_.bg_modal);
    return program_window::bounds_of(picture, whole(picture), [&](Rgb c) { return c == fill; });
  }

  // The store's "open" labels that show whole, top to bottom, each with
  // the pixels of its row's title line beside it.
  // The program with its included vesks on disk.
  void start_program() {
    start(env_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_until([&] { return logged("vesks :: 17 vesk(s) in"); })) << log_text();
  }

  // Opens the included vesk `slug` from the store and allows it (the
  // fixture's), then finds its canvas: the one place in exactly the vesks'
  // background colour, 720 by 420 of its units.
  void open_from_store(std::string_view slug) {
    move_pointer(100, 300);  // on no button of the store
    open_included_vesk(slug);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(find_canvas()) << log_text();
  }

  bool find_canvas() {
    return wait_until([&] {
      const Picture picture = photograph();
      auto found = program_window::bounds_of(picture, whole(picture), [](Rgb c) { return c == vesk_bg; });
      if (!found || found->x1 - found->x0 < 200) return false;
      const float w = static_cast<float>(found->x1 - found->x0), h = static_cast<float>(found->y1 - found->y0);
      if (std::abs(w / h - canvas_w / canvas_h) > 0.05f) return false;
      canvas_ = *found;
      scale_ = w / canvas_w;
      return true;
    });
  }

  // A point of the canvas, in its units, as a window point.
  std::array<int, 2> at(float x, float y) const {
    return {static_cast<int>(static_cast<float>(canvas_.x0) + x * scale_),
            static_cast<int>(static_cast<float>(canvas_.y0) + y * scale_)};
  }
  void click_canvas(float x, float y) {
    const auto p = at(x, y);
    click_at(p[0], p[1]);
  }
  // A box of the canvas, in its units, as a box of the pictures.
  Box canvas_box(float x0, float y0, float x1, float y1) const {
    const auto a = at(x0, y0), b = at(x1, y1);
    return {a[0], a[1], b[0], b[1]};
  }

  // The green (primary) button inside a box of the canvas, clicked in its
  // middle.
  void click_green(float x0, float y0, float x1, float y1) {
    std::optional<Box> button;
    ASSERT_TRUE(wait_until([&] {
      button = program_window::bounds_of(photograph(), canvas_box(x0, y0, x1, y1),
                                         [](Rgb c) { return program_window::near(c, accent, 6); });
      return button && button->x1 - button->x0 > 10;
    })) << "no green button there";
    click_at((button->x0 + button->x1) / 2, (button->y0 + button->y1) / 2);
  }
  void click_header_button() { click_green(360, 0, canvas_w, 56); }

  // The program's prompt for the vesk's question: a card in the modal
  // colour over the tile; `words` typed into it and Enter.
  bool prompt_shown() {
    const Picture picture = photograph();
    return program_window::pixels_in(picture, Box{canvas_.x0, 0, canvas_.x1, picture.height}, rgb_of(theme_.bg_modal)) >
           2000;
  }
  void answer_prompt(const std::string& words, bool replace = false) {
    ASSERT_TRUE(wait_until([&] { return prompt_shown(); })) << log_text();
    std::this_thread::sleep_for(300ms);
    if (replace) key("ctrl+a");
    type_line(words);
    ASSERT_TRUE(wait_until([&] { return !prompt_shown(); })) << "the prompt stayed";
  }

  bool wait_stored(const std::string& text) {
    return wait_until([&] { return vesk_state_text().find(text) != std::string::npos; });
  }

  // Pixels of the box for which `wanted` holds.
  static int count_in(const Picture& picture, Box box, const std::function<bool(Rgb)>& wanted) {
    int n = 0;
    for (int y = std::max(box.y0, 0); y < std::min(box.y1, picture.height); ++y)
      for (int x = std::max(box.x0, 0); x < std::min(box.x1, picture.width); ++x) n += wanted(picture.at(x, y));
    return n;
  }

  // The canvas's pixels (or those of a band of it, `top` to `bottom` in
  // its units) with the pointer away from it, nothing hovered.
  std::string canvas_pixels(float top = 0, float bottom = canvas_h) {
    move_pointer(canvas_.x0 - 40, canvas_.y0 + 10);
    const Picture picture = photograph();
    return program_window::box_pixels(picture, canvas_box(0, top, canvas_w, bottom));
  }

  // After a restart the tile comes back by itself, no card asked again,
  // and draws what it drew before.
  void restart_shows(const std::string& before, const std::string& name) {
    restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(wait_until([&] { return canvas_pixels() == before; })) << "the vesk drew something else after a restart";
    keep(name);
  }

  // A vesk's own dialog panel over the middle of its canvas (its left
  // part, 205 in from the left and 100 down, clear of what it holds).
  bool shows_panel() {
    move_pointer(canvas_.x0 - 40, canvas_.y0 + 10);
    return photograph().at(at(205, 100)[0], at(205, 100)[1]) == vesk_panel;
  }

  // An empty state's two lines in the middle of the canvas: the first in
  // the bright text colour (218 to 242 down), the hint under it muted (246
  // to 264); their widths in canvas units tell which state it is.
  struct EmptyState {
    float first = 0, hint = 0;
  };
  EmptyState empty_state() {
    const Picture picture = photograph();
    auto a = program_window::bounds_of(picture, canvas_box(0, 218, canvas_w, 242), bright);
    auto b = program_window::bounds_of(picture, canvas_box(0, 246, canvas_w, 264), muted);
    return {a ? static_cast<float>(a->x1 - a->x0) / scale_ : 0, b ? static_cast<float>(b->x1 - b->x0) / scale_ : 0};
  }

  Picture read_picture_of_shot() const { return program_window::read_picture(shot_); }

  // The same program again, its tiles restored from the session.
  void restart() {
    ASSERT_TRUE(quit_through_the_dialog().has_value()) << log_text();
    start(env_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(find_canvas()) << log_text();
  }

  void keep(const std::string& name) const {
    if (const char* folder = std::getenv("TOLVANE_TEST_PICTURES"))
      fs::copy_file(shot_, fs::path(folder) / name, fs::copy_options::overwrite_existing);
  }

  program_window::Env env_{{"TOLVANE_LOG", "info,tolvane::app::vesks=debug"}, {"TZ", "UTC"}};
  Box canvas_;
  float scale_ = 1;
};

// No agent runs here: after the first answer to its question, "No agents
// running." with its hint, not "Looking for agents…" (no hint) nor the
// longer line of a refused question.
TEST_F(BuiltinVesksBWindowTest, AgentsShowsItsEmptyState) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("agents");
  ASSERT_FALSE(HasFatalFailure());
  EmptyState seen;
  EXPECT_TRUE(wait_until([&] {
    seen = empty_state();
    return seen.first > 60 && seen.first < 200 && seen.hint > 150;
  })) << seen.first << " " << seen.hint;
  keep("agents-empty.png");
}

// Activity with the activity stream on (the panel's setting) and nothing
// done yet: "Nothing yet." with its hint, not the longer "The activity
// stream is off."
TEST_F(BuiltinVesksBWindowTest, ActivityShowsItsEmptyState) {
  write_config("[app]\ncommand_bar = false\nmetrics_panel = false\n");
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("activity");
  ASSERT_FALSE(HasFatalFailure());
  EmptyState seen;
  EXPECT_TRUE(wait_until([&] {
    seen = empty_state();
    return seen.first > 40 && seen.first < 150 && seen.hint > 150;
  })) << seen.first << " " << seen.hint;
  keep("activity-empty.png");
}

// Habits: a habit named through the program's prompt, today ticked; the
// day is kept in the room's store and the tick stays after a restart.
TEST_F(BuiltinVesksBWindowTest, HabitsTicksTodayAndKeepsItAcrossARestart) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("habits");
  ASSERT_FALSE(HasFatalFailure());
  photograph();
  keep("habits-empty.png");
  click_header_button();
  answer_prompt("Walk");
  ASSERT_TRUE(wait_stored("Walk")) << vesk_state_text();

  using namespace std::chrono;
  const auto today = floor<days>(system_clock::now());
  const int weekday = static_cast<int>((today.time_since_epoch().count() % 7 + 10) % 7);  // Monday 0
  const year_month_day ymd{today};
  const std::string day = fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  // The first habit's row starts 100 down; its week's boxes from 282, 42 apart.
  const float cx = 282 + 21 + 42 * static_cast<float>(weekday), cy = 120;
  click_canvas(cx, cy);
  EXPECT_TRUE(wait_stored(day)) << vesk_state_text();
  const auto ticked = [&] {
    move_pointer(at(40, 30)[0], at(40, 30)[1]);
    const Picture picture = photograph();
    return count_in(picture, canvas_box(cx - 14, cy - 12, cx + 14, cy + 12),
                    [](Rgb c) { return program_window::near(c, accent, 8); }) > 20 * scale_ * scale_;
  };
  EXPECT_TRUE(wait_until(ticked));
  keep("habits-ticked.png");

  restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until(ticked)) << "the tick did not come back after a restart";
  keep("habits-restarted.png");
}

// Countdown: a date named through the prompt, its day picked in the next
// month on the calendar; kept as that day and shown again after a restart.
TEST_F(BuiltinVesksBWindowTest, CountdownPicksADateAndKeepsItAcrossARestart) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("countdown");
  ASSERT_FALSE(HasFatalFailure());
  const std::string empty = canvas_pixels();
  keep("countdown-empty.png");
  click_header_button();
  answer_prompt("Launch");

  // The calendar: a 320 by 360 panel in the middle, its month arrows 48
  // down, its days in 40 by 32 cells from (220, 138), Monday first.
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  const year_month next = year_month{today.year(), today.month()} + months{1};
  const sys_days first{next / 1};
  const int first_column = static_cast<int>((first.time_since_epoch().count() % 7 + 10) % 7);
  const std::string wanted = fmt::format("{:04}-{:02}-15", static_cast<int>(next.year()), static_cast<unsigned>(next.month()));
  // Its panel drawn, then the next month's: a day's place is taken from
  // the month on show.
  ASSERT_TRUE(wait_until([&] { return shows_panel(); }));
  const std::string month = canvas_pixels(30, 138);
  click_canvas(200 + 320 - 54 + 20, 30 + 48 + 16);  // the next month
  ASSERT_TRUE(wait_until([&] { return canvas_pixels(30, 138) != month; }));
  const int cell = first_column + 14;
  click_canvas(220 + 40 * static_cast<float>(cell % 7) + 20, 138 + 32 * static_cast<float>(cell / 7) + 16);
  EXPECT_TRUE(wait_stored(wanted)) << vesk_state_text();
  EXPECT_TRUE(wait_stored("Launch")) << vesk_state_text();
  std::string held;
  EXPECT_TRUE(wait_until([&] {
    held = canvas_pixels();
    return held != empty;
  }));
  keep("countdown-picked.png");
  restart_shows(held, "countdown-restarted.png");
}

// The rows of a box where `wanted` pixels start a new band (a band being
// rows that hold some, after rows that hold none): lines of text, drawn
// lines.
int bands_in(const Picture& picture, Box box, const std::function<bool(Rgb)>& wanted) {
  int bands = 0;
  bool in = false;
  for (int y = box.y0; y < box.y1; ++y) {
    const bool any = program_window::bounds_of(picture, Box{box.x0, y, box.x1, y + 1}, wanted).has_value();
    if (any && !in) ++bands;
    in = any;
  }
  return bands;
}

// Tracker: a series named with its unit, a value for yesterday and one for
// today; the chart draws its line with the value axis's labels beside it
// and the days under it, and draws the same after a restart.
TEST_F(BuiltinVesksBWindowTest, TrackerDrawsASeriesWithItsAxesAndKeepsIt) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("tracker");
  ASSERT_FALSE(HasFatalFailure());
  keep("tracker-empty.png");
  click_header_button();  // "+ Track something"
  answer_prompt("Weight, kg");
  ASSERT_TRUE(wait_stored("Weight")) << vesk_state_text();

  using namespace std::chrono;
  const year_month_day yesterday{floor<days>(system_clock::now()) - days{1}};
  const std::string day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(yesterday.year()),
                                      static_cast<unsigned>(yesterday.month()), static_cast<unsigned>(yesterday.day()));
  click_header_button();  // "+ Add value"
  answer_prompt(day + " 71");
  ASSERT_TRUE(wait_stored(day)) << vesk_state_text();
  click_header_button();
  answer_prompt("72.5");
  ASSERT_TRUE(wait_stored("72.5")) << vesk_state_text();

  // The line in the series' green over the plot, which starts 170 down;
  // the value axis's labels in the margin left of it, the days under it.
  const auto chart = [&](const Picture& picture) {
    const int line = count_in(picture, canvas_box(60, 160, canvas_w, 400),
                              [](Rgb c) { return program_window::near(c, accent, 10); });
    const int values = bands_in(picture, canvas_box(0, 160, 60, 400), muted);
    const int under = bands_in(picture, canvas_box(60, 360, canvas_w, 420), muted);
    return line > 30 && values >= 3 && under >= 1;
  };
  std::string held;
  EXPECT_TRUE(wait_until([&] {
    held = canvas_pixels();
    return chart(read_picture_of_shot());
  }));
  keep("tracker-chart.png");
  restart_shows(held, "tracker-restarted.png");
}

// Split: two people, a dinner Ann paid for both; the balances show the
// settle-up line (Bo pays Ann), and the same after a restart.
TEST_F(BuiltinVesksBWindowTest, SplitSettlesUpACostBetweenTwoPeople) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("split");
  ASSERT_FALSE(HasFatalFailure());
  keep("split-empty.png");
  click_header_button();  // "+ Add person"
  answer_prompt("Ann");
  ASSERT_TRUE(wait_stored("Ann")) << vesk_state_text();

  // The next person from the "+" after Ann's pill (66 to 94 down, in her
  // colour, faint), 6 to its right and 36 wide.
  const Rgb pill{18, 45, 40};
  std::optional<Box> ann;
  ASSERT_TRUE(wait_until([&] {
    const Picture picture = photograph();
    ann = program_window::bounds_of(picture, canvas_box(0, 70, 360, 74),
                                    [&](Rgb c) { return program_window::near(c, pill, 6); });
    return ann.has_value();
  }));
  click_canvas(static_cast<float>(ann->x1 - canvas_.x0) / scale_ + 6 + 18, 80);
  answer_prompt("Bo");
  ASSERT_TRUE(wait_stored("Bo")) << vesk_state_text();

  click_header_button();  // "+ Add cost"
  answer_prompt("Dinner 30");
  // The cost's editor: a 480 by 256 panel in the middle; Ann's chip under
  // "Who paid?", then the green "Add cost" at its foot.
  ASSERT_TRUE(wait_until([&] { return shows_panel(); }));
  click_canvas(140 + 52, 162 + 16);
  click_green(120, 82 + 256 - 60, 600, 82 + 256);
  EXPECT_TRUE(wait_stored("Dinner")) << vesk_state_text();
  EXPECT_TRUE(wait_stored(R"(\"a\":3000)")) << vesk_state_text();

  click_canvas(183, 28);  // "Balances"
  // "To settle up" in the right half: one line, its chevron at the right
  // end, no "All settled up." tick.
  const auto settle_line = [&](const Picture& picture) {
    const int chevron = count_in(picture, canvas_box(690, 148, 708, 172), muted);
    const int words = count_in(picture, canvas_box(370, 146, 560, 174), bright);
    const int tick = count_in(picture, canvas_box(370, 146, 400, 174),
                              [](Rgb c) { return program_window::near(c, accent, 30); });
    return chevron > 2 && words > 10 && tick == 0;
  };
  std::string held;
  EXPECT_TRUE(wait_until([&] {
    held = canvas_pixels();
    return settle_line(read_picture_of_shot());
  }));
  keep("split-settle.png");

  // A new start opens on the costs; its balances are as they were.
  restart();
  ASSERT_FALSE(HasFatalFailure());
  click_canvas(183, 28);
  EXPECT_TRUE(wait_until([&] { return canvas_pixels() == held; })) << "the balances differ after a restart";
  keep("split-restarted.png");
}

// Regex: a new room's starter samples; a pattern of digits typed over the
// starter one and a sample line with two numbers, highlighted as matches
// with a green result line; then "(a*)*b" on a line of 30 a's, stopped by
// the vesk's own budget with its amber "Stopped: this pattern takes too
// long on this line" rather than the vesk being stopped. The pattern is
// kept and shown again after a restart.
TEST_F(BuiltinVesksBWindowTest, RegexMatchesSampleLinesAndStopsARunawayPattern) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("regex");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_stored("example.org")) << vesk_state_text();
  photograph();
  keep("regex-starters.png");

  click_canvas(200, 86);  // the pattern box
  answer_prompt("[0-9]+", true);
  ASSERT_TRUE(wait_stored("[0-9]+")) << vesk_state_text();
  click_header_button();  // "+ Sample"
  answer_prompt("order 42 and 7");
  ASSERT_TRUE(wait_stored("order 42 and 7")) << vesk_state_text();
  // A match's faint green span, and result lines in the lighter green.
  const Rgb span{20, 57, 48};
  const auto matched = [&] {
    move_pointer(canvas_.x0 - 40, canvas_.y0 + 10);
    const Picture picture = photograph();
    const Box list = canvas_box(0, 146, canvas_w, canvas_h);
    return count_in(picture, list, [&](Rgb c) { return program_window::near(c, span, 4); }) > 40 &&
           count_in(picture, list, [](Rgb c) { return c.g > 150 && c.g > c.r + 60 && c.b > c.r + 30; }) > 10;
  };
  EXPECT_TRUE(wait_until(matched));
  keep("regex-matches.png");

  click_canvas(200, 86);
  answer_prompt("(a*)*b", true);
  ASSERT_TRUE(wait_stored("(a*)*b")) << vesk_state_text();
  click_header_button();
  answer_prompt(std::string(30, 'a'));
  ASSERT_TRUE(wait_stored(std::string(30, 'a'))) << vesk_state_text();
  const auto amber = [](Rgb c) { return c.r > 170 && c.g > 110 && c.g < 215 && c.b < 100 && c.r > c.g + 20; };
  EXPECT_TRUE(wait_until([&] {
    move_pointer(canvas_.x0 - 40, canvas_.y0 + 10);
    return count_in(photograph(), canvas_box(0, 146, canvas_w, canvas_h), amber) > 10;
  })) << log_text();
  keep("regex-stopped.png");
  // The vesk itself kept running: it was not stopped for its time.
  EXPECT_FALSE(logged(" stopped: ")) << log_text();

  const std::string pattern_band = canvas_pixels(56, 144);
  restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return canvas_pixels(56, 144) == pattern_band; })) << "the pattern differs after a restart";
  keep("regex-restarted.png");
}

// Dev tools: JSON laid out with its "Valid JSON" line in green, Base64
// decoded to text, a JWT read with its amber "Read, not checked" line;
// none of what was pasted is kept on disk or written to the log.
TEST_F(BuiltinVesksBWindowTest, DevToolsFormatsJsonAndDecodesBase64AndAToken) {
  start_program();
  ASSERT_FALSE(HasFatalFailure());
  open_from_store("devtools");
  ASSERT_FALSE(HasFatalFailure());
  photograph();
  keep("devtools-empty.png");

  // The status line 204 to 222 down; the output lines from 226.
  const auto green = [](Rgb c) { return c.g > 150 && c.g > c.r + 60 && c.b > c.r + 30; };
  const auto amber = [](Rgb c) { return c.r > 170 && c.g > 110 && c.g < 215 && c.b < 100 && c.r > c.g + 20; };
  const auto shows = [&](const std::function<bool(Rgb)>& status, int lines, float widest = canvas_w) {
    return wait_until([&] {
      move_pointer(canvas_.x0 - 40, canvas_.y0 + 10);
      const Picture picture = photograph();
      const auto first = program_window::bounds_of(picture, canvas_box(0, 228, canvas_w, 250), bright);
      return count_in(picture, canvas_box(0, 202, canvas_w, 224), status) > 10 &&
             bands_in(picture, canvas_box(0, 228, canvas_w, canvas_h), bright) >= lines &&
             (widest >= canvas_w || (first && static_cast<float>(first->x1 - first->x0) / scale_ < widest));
    });
  };

  click_canvas(360, 126);  // the input box, on the JSON tab
  answer_prompt(R"({"name":"ana","tags":[1,2]})");
  EXPECT_TRUE(shows(green, 6)) << "no laid-out JSON";
  keep("devtools-json.png");

  // The tabs from 12, 64 down: JSON, Base64, URL, JWT; Base64's second
  // button, 160 down, decodes.
  click_canvas(109, 77);
  click_canvas(360, 126);
  answer_prompt("aGVsbG8gd29ybGQ=");
  click_canvas(124, 176);
  // "hello world", not the 24 characters encoding the input gives.
  EXPECT_TRUE(shows(green, 1, 110)) << "no decoded text";
  keep("devtools-base64.png");

  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  click_canvas(227, 77);
  click_canvas(360, 126);
  answer_prompt(token);
  EXPECT_TRUE(shows(amber, 6)) << "no token read";
  keep("devtools-jwt.png");

  for (const std::string& pasted : {std::string("ana"), std::string("aGVsbG8"), token.substr(0, 20)}) {
    EXPECT_EQ(vesk_state_text().find(pasted), std::string::npos) << pasted;
    EXPECT_EQ(log_text().find(pasted), std::string::npos) << pasted;
  }
}

}  // namespace
}  // namespace tolvane
