// Vesk tiles in the real window under a private X server, checked as a new
// user would: a folder named with --vesk shows the review card, which
// ignores a quick click and runs the vesk on a later one; the canvas takes
// clicks; a yes is remembered across a restart; an action the vesk
// proposes waits for the person's yes and types into the shell without
// pressing Enter; a rebuilt module swaps in place. The vesk is the
// "tapper" test guest: a blue canvas with one yellow square per press.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <iostream>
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

constexpr Rgb canvas_blue{0, 0, 255};
constexpr Rgb square_yellow{255, 255, 0};
constexpr Rgb build1_green{0, 255, 0};
constexpr Rgb build2_red{255, 0, 0};

class VeskWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
#if !defined(TAPPER_WASM_DIR)
    GTEST_SKIP() << "no clang to build the test vesk";
#else
    ProgramWindowTest::SetUp();
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
    vesk_ = dir_.path() / "tapper";
    fs::create_directories(vesk_);
    fs::copy_file(TAPPER_MANIFEST, vesk_ / "vesk.json");
    install_build(1);
#endif
  }

  void install_build(int build) {
#if defined(TAPPER_WASM_DIR)
    // Written beside and renamed in, as a compiler's output lands.
    fs::copy_file(fs::path(TAPPER_WASM_DIR) / ("tapper" + std::to_string(build) + ".wasm"), vesk_ / "tapper.wasm.new",
                  fs::copy_options::overwrite_existing);
    fs::rename(vesk_ / "tapper.wasm.new", vesk_ / "tapper.wasm");
#else
    (void)build;
#endif
  }

  void start_with_vesk() {
    start({{"TOLVANE_LOG", "info,tolvane::vesk::view=debug"}}, {"--vesk", vesk_.string()});
  }

  std::optional<Box> canvas(const Picture& picture) const {
    return program_window::bounds_of(picture, whole(picture), [](Rgb c) { return c == canvas_blue; });
  }

  int yellow_squares_pixels(const Picture& picture) const {
    return program_window::pixels_in(picture, whole(picture), square_yellow);
  }

  // The card's "allow" button.
  void click_allow(const Box& card) { ASSERT_TRUE(click_card_answer(card)) << "no answer row on the card"; }

  // Waits for the card, clicks "allow" at once (too soon), then after the
  // card has armed; the canvas then shows. The quick click is checked only
  // when it surely came within 600 ms of the card's first frame: the last
  // picture without the card was asked for less than 500 ms before it.
  void allow_the_card() {
    using Clock = std::chrono::steady_clock;
    std::optional<Box> found;
    Clock::time_point last_without = Clock::now();
    ASSERT_TRUE(wait_until([&] {
      const auto asked = Clock::now();
      found = card(photograph());
      const bool shown = found && found->x1 - found->x0 > 150 && found->y1 - found->y0 > 100;
      if (!shown) last_without = asked;
      return shown;
    })) << log_text();
    keep("vesk-review-card.png");
    click_allow(*found);
    if (Clock::now() - last_without < 500ms) {
      Picture after_quick = photograph();
      EXPECT_FALSE(canvas(after_quick)) << "a click within 600 ms of the card showing ran the vesk";
      EXPECT_TRUE(card(after_quick));
      ++quick_clicks_checked_;
    }
    std::this_thread::sleep_for(700ms);
    // Unless the first click came late enough to allow it: a second one
    // would land on the running canvas.
    if (!canvas(photograph())) click_allow(*found);
    ASSERT_TRUE(wait_until([&] { return canvas(photograph()).has_value(); })) << log_text();
  }

  // The last photograph, kept under $TOLVANE_TEST_PICTURES when it is set.
  void keep(const std::string& name) const {
    if (const char* folder = std::getenv("TOLVANE_TEST_PICTURES"))
      fs::copy_file(shot_, fs::path(folder) / name, fs::copy_options::overwrite_existing);
  }

  // The tapper as the store keeps one installed from the hub's public
  // catalog: its folder in the data folder's installed vesks, with the
  // install record the store lists it by.
  fs::path install_from_the_catalog() {
    const fs::path folder = tolvane_home_ / "data" / "tolvane" / "vesks" / "installed" / "public-tapper";
    fs::create_directories(folder);
    fs::copy_file(vesk_ / "vesk.json", folder / "vesk.json");
    fs::copy_file(vesk_ / "tapper.wasm", folder / "tapper.wasm");
    testkit::write_file(folder / "install.json", R"({
  "scope": "public",
  "repository": "home/tapper",
  "reference": "v1",
  "manifestDigest": "",
  "configDigest": "",
  "wasmDigest": "",
  "slug": "tapper",
  "title": "Tapper",
  "installedAt": "2026-01-01T00:00:00Z"
})");
    return folder;
  }

  // Opens the store and presses "remove" on its last row, the installed
  // tapper, then "remove" again where it asks to be sure.
  void remove_through_the_store() {
    key("alt+shift+s");
    std::optional<Box> store;
    ASSERT_TRUE(wait_until([&] {
      store = card(photograph());
      return store && store->x1 - store->x0 > 400 && store->y1 - store->y0 > 300;
    })) << log_text();
    // The included vesks come first: the wheel takes the list to its end.
    move_pointer((store->x0 + store->x1) / 2, (store->y0 + store->y1) / 2);
    for (int i = 0; i < 40; ++i) testkit::xdotool({"click", "5"});
    // Settled: two pictures in a row alike.
    std::string earlier;
    ASSERT_TRUE(wait_until([&] {
      const std::string now = program_window::box_pixels(photograph(), *store);
      const bool still = now == earlier;
      earlier = now;
      return still;
    }));
    keep("vesk-store-end.png");

    // The first press turns the row's buttons into "keep" and "remove",
    // and removes nothing yet; the second, on "remove" where it stays,
    // removes. Under the pointer a button lights up and shows its hint, so
    // the pointer waits off them while the buttons are looked for, and
    // the change is looked for left of "remove".
    move_pointer(store->x0 + 20, store->y0 + 20);
    const std::optional<Box> found = last_rows_last_button(*store);
    ASSERT_TRUE(found) << "no buttons on the store's last row";
    const Box remove = *found;
    const Box left_of_remove{store->x0 + 8, remove.y0, remove.x0 - 4, remove.y1};
    const std::string open_label = program_window::box_pixels(photograph(), left_of_remove);
    click_at((remove.x0 + remove.x1) / 2, (remove.y0 + remove.y1) / 2);
    ASSERT_TRUE(wait_until([&] { return program_window::box_pixels(photograph(), left_of_remove) != open_label; }))
        << log_text();
    keep("vesk-store-remove-asks.png");
    EXPECT_TRUE(fs::exists(tolvane_home_ / "data" / "tolvane" / "vesks" / "installed" / "public-tapper"))
        << "one press removed it";
    EXPECT_FALSE(logged("closed :: holding tab")) << "one press closed its tile";
    click_at((remove.x0 + remove.x1) / 2, (remove.y0 + remove.y1) / 2);
  }

  // The store's buttons are text in the accent colour. Its lowest line of
  // them is the footer's "close"; the one above it holds the last row's
  // buttons, the rightmost of which is returned (its label's bounds).
  std::optional<Box> last_rows_last_button(const Box& store) const {
    const Picture picture = photograph();
    // Thin glyphs never reach the full colour: a pixel is of an accent
    // label when it lies on the way from the store's fill to the accent,
    // at least about half way.
    const Rgb accent = rgb_of(theme_.neon), fill = rgb_of(theme_.bg_modal);
    const std::array<double, 3> toward{double(accent.r - fill.r), double(accent.g - fill.g), double(accent.b - fill.b)};
    const double length = toward[0] * toward[0] + toward[1] * toward[1] + toward[2] * toward[2];
    auto is_accent = [&](int x, int y) {
      const Rgb c = picture.at(x, y);
      const std::array<double, 3> d{double(c.r - fill.r), double(c.g - fill.g), double(c.b - fill.b)};
      const double t = (d[0] * toward[0] + d[1] * toward[1] + d[2] * toward[2]) / length;
      double off = 0;
      for (int i = 0; i < 3; ++i) off += (d[i] - t * toward[i]) * (d[i] - t * toward[i]);
      return t > 0.45 && off < 24.0 * 24.0;
    };
    // Inside the border, left of the scroll bar.
    const Box inside{store.x0 + 8, store.y0 + 8, store.x1 - 30, store.y1 - 8};
    auto accent_in_row = [&](int y) {
      for (int x = inside.x0; x < inside.x1; ++x)
        if (is_accent(x, y)) return true;
      return false;
    };
    std::vector<std::pair<int, int>> lines;  // [top, bottom], from the bottom up
    for (int y = inside.y1 - 1; y >= inside.y0 && lines.size() < 2; --y) {
      if (!accent_in_row(y)) continue;
      int top = y;
      // A line's glyphs may leave a row or two between them empty.
      for (int gap = 0; top - 1 >= inside.y0 && gap < 3; --top) gap = accent_in_row(top - 1) ? 0 : gap + 1;
      while (!accent_in_row(top)) ++top;
      lines.emplace_back(top, y);
      y = top;
    }
    if (lines.size() < 2) return std::nullopt;
    const auto [top, bottom] = lines[1];
    std::vector<int> columns;
    for (int x = inside.x0; x < inside.x1; ++x)
      for (int y = top; y <= bottom; ++y)
        if (is_accent(x, y)) {
          columns.push_back(x);
          break;
        }
    // The rightmost word: columns with no gap as wide as a space between.
    size_t first = columns.size() - 1;
    while (first > 0 && columns[first] - columns[first - 1] < 8) --first;
    return Box{columns[first], top, columns.back() + 1, bottom + 1};
  }

  int quick_clicks_checked_ = 0;
  fs::path vesk_;
};

TEST_F(VeskWindowTest, ReviewCardArmsThenTheVeskRunsTakesClicksAndIsRememberedAcrossARestart) {
  start_with_vesk();
  ASSERT_FALSE(HasFatalFailure());
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());
  if (quick_clicks_checked_ == 0) std::cout << "note: pictures came too slowly to check a click within 600 ms\n";

  Picture running = photograph();
  Box blue = *canvas(running);
  EXPECT_EQ(yellow_squares_pixels(running), 0);
  click_at((blue.x0 + blue.x1) / 2, (blue.y0 + blue.y1) / 2);
  EXPECT_TRUE(wait_until([&] { return yellow_squares_pixels(photograph()) > 0; })) << log_text();
  EXPECT_TRUE(logged("count 1"));

  // The tile comes back with the session, and the yes is kept: after a
  // restart the vesk runs without a card.
  ASSERT_TRUE(quit_through_the_dialog().has_value());
  start({{"TOLVANE_LOG", "info,tolvane::vesk::view=debug"}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return canvas(photograph()).has_value(); })) << log_text();
  EXPECT_FALSE(card(photograph()));
}

TEST_F(VeskWindowTest, ARebuiltModuleSwapsInPlace) {
  start_with_vesk();
  ASSERT_FALSE(HasFatalFailure());
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return program_window::pixels_in(photograph(), whole(photograph()), build1_green) > 0; }));
  Box blue = *canvas(photograph());
  click_at((blue.x0 + blue.x1) / 2, (blue.y0 + blue.y1) / 2);
  ASSERT_TRUE(wait_until([&] { return yellow_squares_pixels(photograph()) > 0; })) << log_text();

  install_build(2);
  EXPECT_TRUE(wait_until([&] {
    Picture picture = photograph();
    return program_window::pixels_in(picture, whole(picture), build2_red) > 0 && canvas(picture).has_value();
  })) << log_text();
  EXPECT_TRUE(logged("vesks :: tapper swapped to sha256:")) << log_text();
  // The count came along.
  EXPECT_GT(yellow_squares_pixels(photograph()), 0);
}

TEST_F(VeskWindowTest, ABuildThatAsksForMoreWaitsForReviewWhileTheOldOneRuns) {
  start_with_vesk();
  ASSERT_FALSE(HasFatalFailure());
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());
  const Box blue = *canvas(photograph());

  // The manifest now also asks to put text on the clipboard.
  std::string manifest = testkit::read_file(vesk_ / "vesk.json");
  const std::string asked = R"("hostCalls": ["tolvane:shell.type"])";
  manifest.replace(manifest.find(asked), asked.size(), R"("hostCalls": ["tolvane:shell.type", "tolvane:clipboard.write"])");
  testkit::write_file(vesk_ / "vesk.new", manifest);
  fs::rename(vesk_ / "vesk.new", vesk_ / "vesk.json");

  // The bar above the canvas; the old build keeps running under it.
  const Rgb bar_fill = rgb_of(theme_.bg_panel);
  std::optional<Box> bar;
  ASSERT_TRUE(wait_until([&] {
    Picture picture = photograph();
    bar = program_window::bounds_of(picture, Box{blue.x0, 45, blue.x1, blue.y0}, [&](Rgb c) { return c == bar_fill; });
    return bar && bar->y1 - bar->y0 >= 20 && canvas(picture).has_value();
  })) << log_text();
  {
    const std::string text = log_text();
    EXPECT_EQ(text.find("vesks :: starting tapper"), text.rfind("vesks :: starting tapper"))
        << "the old build was stopped before the person decided";
  }

  // "review" shows the card; allowing it restarts with the new build.
  click_at(bar->x1 - 84 + 40, bar->y0 + 13);
  std::optional<Box> review;
  ASSERT_TRUE(wait_until([&] {
    review = card(photograph());
    return review && review->x1 - review->x0 > 150 && review->y1 - review->y0 > 100;
  })) << log_text();
  std::this_thread::sleep_for(700ms);
  click_allow(*review);
  EXPECT_TRUE(wait_until([&] {
    const std::string text = log_text();
    return text.find("vesks :: starting tapper") != text.rfind("vesks :: starting tapper");
  })) << log_text();
  EXPECT_TRUE(wait_until([&] { return canvas(photograph()).has_value() && !card(photograph()); }));
}

TEST_F(VeskWindowTest, AProposedTypingWaitsForYesAndNeverPressesEnter) {
  start_with_vesk();
  ASSERT_FALSE(HasFatalFailure());
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());
  Picture running = photograph();
  Box blue = *canvas(running);
  click_at((blue.x0 + blue.x1) / 2, (blue.y0 + blue.y1) / 2);  // the keyboard to the vesk

  // A verb it never declared, and text with a line feed: refused at once,
  // with no card.
  key("u");
  EXPECT_TRUE(wait_until([&] { return logged("answer 0: this vesk didn't declare tolvane:tiles.list"); }))
      << log_text();
  key("n");
  EXPECT_TRUE(wait_until([&] { return logged("answer 0: {\"error\":"); })) << log_text();

  // "echo hi": the card, then allow; the text waits at the shell's prompt.
  key("t");
  const Rgb amber = rgb_of(theme_.amber);
  std::optional<Box> card_box;
  ASSERT_TRUE(wait_until([&] {
    Picture picture = photograph();
    card_box = program_window::bounds_of(picture, whole(picture), [&](Rgb c) { return c == amber; });
    return card_box.has_value() && card_box->x1 - card_box->x0 > 100;
  })) << log_text();
  std::this_thread::sleep_for(700ms);
  click_at(card_box->x1 - 10 - 70 - 8 - 35, card_box->y1 - 8 - 11);  // "allow"
  ASSERT_TRUE(wait_until([&] { return logged("answer 1: {\"ok\":true"); })) << log_text();

  // The shell now has the keyboard with "echo hi" on its line, not run:
  // finishing the line sends it into a file, which holds "hi".
  const fs::path out = dir_.path() / "typed.txt";
  type_line(" > " + out.string());
  EXPECT_TRUE(wait_until([&] { return fs::exists(out) && testkit::read_file(out) == "hi\n"; })) << log_text();
}

TEST_F(VeskWindowTest, AFreshHomeGetsTheIncludedVesksOnceAndTheChordOpensTheStore) {
  start({{"TOLVANE_LOG", "info,tolvane::app::vesks=debug"}});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_until([&] { return logged("vesks :: put 34 file(s) of the included vesks on disk"); })) << log_text();
  // The folders are scanned again once they are on disk.
  EXPECT_TRUE(wait_until([&] { return logged("vesks :: 17 vesk(s) in"); })) << log_text();

  // The store: a raised window at the top centre; Escape closes it.
  key("alt+shift+s");
  std::optional<Box> store;
  EXPECT_TRUE(wait_until([&] {
    store = card(photograph());
    return store && store->x1 - store->x0 > 400 && store->y1 - store->y0 > 150;
  })) << log_text();
  keep("vesk-store.png");
  key("Escape");
  EXPECT_TRUE(wait_until([&] {
    auto shown = card(photograph());
    return !shown || shown->x1 - shown->x0 < 400;
  }));

  ASSERT_TRUE(quit_through_the_dialog().has_value());
  start({{"TOLVANE_LOG", "info,tolvane::app::vesks=debug"}});
  ASSERT_FALSE(HasFatalFailure());
  // A scan at start and one after the installer's check, which wrote nothing.
  EXPECT_TRUE(wait_until([&] {
    const std::string text = log_text();
    return text.find("vesks :: 17 vesk(s) in") != text.rfind("vesks :: 17 vesk(s) in");
  })) << log_text();
  EXPECT_FALSE(logged("of the included vesks on disk")) << log_text();
}

TEST_F(VeskWindowTest, ThePaletteOpensThePickerWhoseKeysOpenAVesk) {
  // A vesk of the person's own, in the vesks folder of the configuration,
  // titled to come first among the included ones.
  const fs::path own = config_.parent_path() / "vesks" / "tapper";
  fs::create_directories(own);
  std::string manifest = testkit::read_file(vesk_ / "vesk.json");
  const std::string title = R"("title": "Tapper")";
  manifest.replace(manifest.find(title), title.size(), R"("title": "0 Tapper")");
  testkit::write_file(own / "vesk.json", manifest);
  fs::copy_file(vesk_ / "tapper.wasm", own / "tapper.wasm");
  start({{"TOLVANE_LOG", "info,tolvane::app::vesks=debug"}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return logged("vesks :: 18 vesk(s) in"); })) << log_text();

  auto open_picker = [&] {
    key("ctrl+shift+k");
    std::this_thread::sleep_for(300ms);
    testkit::xdotool({"type", "--delay", "20", "vesks"});
    key("Return");
  };
  auto picker_shown = [&] {
    auto shown = card(photograph());
    return shown && shown->x1 - shown->x0 > 500 && shown->y1 - shown->y0 > 300;
  };
  open_picker();
  ASSERT_TRUE(wait_until(picker_shown)) << log_text();
  key("Escape");
  EXPECT_TRUE(wait_until([&] { return !picker_shown(); }));
  EXPECT_FALSE(logged("vesks :: opened"));

  // Up wraps to the last row, Down back to the first, Enter opens it.
  open_picker();
  ASSERT_TRUE(wait_until(picker_shown)) << log_text();
  keep("vesk-picker.png");
  key("Up");
  std::this_thread::sleep_for(150ms);
  key("Down");
  std::this_thread::sleep_for(150ms);
  key("Return");
  const std::string opened = "vesks :: opened " + fs::canonical(own).string() + " (tab id=";
  EXPECT_TRUE(wait_until([&] { return logged(opened); })) << log_text();
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());

  // Chosen again, the vesk's tile comes forward: no second tile.
  key("ctrl+shift+Tab");
  open_picker();
  ASSERT_TRUE(wait_until(picker_shown)) << log_text();
  key("Return");
  EXPECT_TRUE(wait_until([&] { return !picker_shown(); }));
  std::this_thread::sleep_for(300ms);
  const std::string text = log_text();
  EXPECT_EQ(text.find(opened), text.rfind(opened)) << text;
}

// Removing an installed vesk in the store (two presses) closes its tile,
// which then can't be reopened either, and deletes its folder.
TEST_F(VeskWindowTest, RemovingAnInstalledVeskClosesItsTileForGoodAndDeletesItsFolder) {
  const fs::path installed = install_from_the_catalog();
  start({{"TOLVANE_LOG", "info,tolvane::app::vesks=debug"}}, {"--vesk", installed.string()});
  ASSERT_FALSE(HasFatalFailure());
  allow_the_card();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(canvas(photograph()));
  // Signed out, the store's hub sections hold one note each; known before
  // the store opens, its rows don't move while they are pressed.
  ASSERT_TRUE(wait_until([&] { return logged("hub :: signed out"); })) << log_text();
  remove_through_the_store();
  ASSERT_FALSE(HasFatalFailure());
  // The tile closes, and then the folder goes.
  EXPECT_TRUE(wait_until([&] { return logged("closed :: holding tab 2"); })) << log_text();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(installed); })) << log_text();
  EXPECT_FALSE(logged("wasn't removed")) << log_text();
  // Behind the store the tiles are dimmed: closed, it shows no canvas.
  key("Escape");
  EXPECT_TRUE(wait_until([&] {
    const Picture picture = photograph();
    const auto shown = card(picture);
    return (!shown || shown->x1 - shown->x0 < 400) && !canvas(picture);
  })) << log_text();
  keep("vesk-store-removed.png");

  // Closing held the tile for reopening, as every closed tile is; the
  // removal dropped it from there too, so reopening brings nothing back.
  key("alt+shift+t");
  photograph();
  photograph();
  EXPECT_FALSE(logged("closed :: reopened tab")) << log_text();
  EXPECT_FALSE(canvas(photograph()));
}

}  // namespace
}  // namespace tolvane
