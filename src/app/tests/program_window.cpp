// The shared fixture of the window tests: starting the real program,
// finding, photographing and driving its window.
#include "app/tests/program_window.hpp"

#include "app/window/glyph_atlas.hpp"
#include "vesk/bundled.hpp"

#include <stb_image.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace tolvane::program_window {

namespace fs = std::filesystem;

// Runs the program built beside the test binary and works it from outside with xdotool, then
// judges it by its pictures, its log and the files its shell writes. photograph() is the hinge: it
// trades files with the running program, and the picture helpers search the result for colours,
// bands and runs. In the fixture, SetUp() fixes the paths, spawn_program() sets pid_ and
// wait_for_window() sets window_, on which the pointer methods depend. A config must be written
// before the program is spawned. Methods that see the process end set pid_ to -1, so that
// TearDown() does not stop a stale number.
fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "tolvane"; }

// Fixes what the machine would otherwise decide, such as display, theme, font size and prompt.
// nullopt means no value, which differs from an empty string. `shot` must be the path later given
// to photograph(), whose request file is named after it.
Env program_env(const fs::path& tolvane_home, const fs::path& shot, const fs::path& home, const std::string& shell) {
  return {{"DISPLAY", testkit::x_server().display()},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"TOLVANE_HOME", tolvane_home.string()},
          {"TOLVANE_SNAPSHOT", shot.string()},
          {"TOLVANE_THEME", std::nullopt},
          {"REZIZAZE_THEME", std::nullopt},
          {"TOLVANE_FONT_SIZE", std::nullopt},
          {"REZIZAZE_FONT_SIZE", std::nullopt},
          {"TOLVANE_LOG", "info"},
          {"SHELL", shell},
          {"HOME", home.string()},
          {"ENV", std::nullopt},
          {"PS1", "$ "},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
          // The GL driver keeps allocations until exit.
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// The condition runs many times, so it must bear repetition. Its own running time counts towards
// the limit but does not get cut short by it.
bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration step) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // A last look, since the condition may have come true during the final sleep. It also means that
  // a limit of zero still checks once.
  return condition();
}

// Returns the id of the first visible match, or an empty string when the limit passes or the
// process ends first.
std::string find_window(const std::string& name, std::optional<pid_t> pid, std::chrono::steady_clock::duration limit) {
  std::string found;
  wait_until(
      [&] {
        std::vector<std::string> args = {"search", "--onlyvisible"};
        if (pid) args.insert(args.end(), {"--pid", std::to_string(*pid)});
        // xdotool takes the name as a regular expression; the anchors keep out windows whose title
        // merely contains it.
        args.insert(args.end(), {"--name", "^" + name + "$"});
        std::string out = testkit::xdotool(args);
        if (!out.empty()) found = out.substr(0, out.find('\n'));
        // A process that has ended will show no window, so the wait stops there instead of using
        // up the limit. WNOHANG keeps the check from blocking while it lives.
        return !found.empty() || (pid && waitpid(*pid, nullptr, WNOHANG) == *pid);
      },
      limit);
  return found;
}

WindowGeometry window_geometry(const std::string& window) {
  const std::string text = testkit::xdotool({"getwindowgeometry", "--shell", window});
  // The output has lines such as "WIDTH=1200"; stoi stops at the line's end. A missing name gives
  // 0, so a failed xdotool call yields zeros and not an exception.
  auto value_of = [&](const std::string& name) {
    auto at = text.find(name + "=");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + name.size() + 1));
  };
  return {value_of("X"), value_of("Y"), value_of("WIDTH"), value_of("HEIGHT")};
}

// Theme colours are stored multiplied by their alpha; this undoes it and drops the alpha, to
// compare with picture pixels.
Rgb rgb_of(Color color) {
  Color straight = color.to_unmultiplied();
  return {straight.red, straight.green, straight.blue};
}

// Each channel is judged by itself and the limit is inclusive: with a tolerance of 30, a pixel off
// by 30 in all three still matches.
bool near(Rgb got, Rgb want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

Picture read_picture(const fs::path& path) {
  Picture picture;
  int channels = 0;
  // The 4 asks for RGBA whatever the file holds, so the buffer is width * height * 4 bytes;
  // `channels` receives the file's own count and is not used.
  stbi_uc* pixels = stbi_load(path.c_str(), &picture.width, &picture.height, &channels, 4);
  if (!pixels) return Picture{};
  picture.rgba.assign(pixels, pixels + static_cast<std::size_t>(picture.width) * picture.height * 4);
  stbi_image_free(pixels);
  return picture;
}

// Asks the program for a picture by creating "<shot>.request" and waits for the answer. If no
// picture comes in time, the result is an empty Picture, which callers inside wait_until() simply
// try again.
Picture photograph(const fs::path& shot, std::chrono::steady_clock::duration limit) {
  fs::path request = shot;
  request += ".request";
  // The old picture must go before the request is made, or the wait below could end on it.
  fs::remove(shot);
  testkit::write_file(request, "");
  wait_until([&] { return fs::exists(shot) && !fs::exists(request); }, limit, std::chrono::milliseconds(25));
  return read_picture(shot);
}

namespace {

// x1 and y1 are exclusive. A box wholly outside turns inside out, 5..9 in a picture 4 wide
// becoming 5..4, and the callers' loops then do nothing.
Box clipped(const Picture& picture, Box box) {
  return {std::max(box.x0, 0), std::max(box.y0, 0), std::min(box.x1, picture.width), std::min(box.y1, picture.height)};
}

}  // namespace

int pixels_in(const Picture& picture, Box box, Rgb color) {
  box = clipped(picture, box);
  int count = 0;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x)
      if (picture.at(x, y) == color) ++count;
  return count;
}

// Three bytes a pixel, row by row, for comparing two pictures of one place. The size is not in the
// string, so compare boxes of the same shape.
std::string box_pixels(const Picture& picture, Box box) {
  box = clipped(picture, box);
  std::string out;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x) {
      Rgb p = picture.at(x, y);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.b);
    }
  return out;
}

// The smallest box around the wanted pixels: hits at (4,2) and (7,5) give 4, 2, 8, 6. Separate
// patches are joined into one box; no hit gives nullopt.
std::optional<Box> bounds_of(const Picture& picture, Box area, const std::function<bool(Rgb)>& wanted) {
  area = clipped(picture, area);
  std::optional<Box> found;
  for (int y = area.y0; y < area.y1; ++y)
    for (int x = area.x0; x < area.x1; ++x) {
      if (!wanted(picture.at(x, y))) continue;
      if (!found) found = Box{x, y, x + 1, y + 1};
      found->x0 = std::min(found->x0, x);
      found->y0 = std::min(found->y0, y);
      found->x1 = std::max(found->x1, x + 1);
      found->y1 = std::max(found->y1, y + 1);
    }
  return found;
}

// Groups rows with wanted pixels, top to bottom, bridging up to two empty rows. Hits in rows 10 to
// 12 and 15 make one band, 10 to 16; had the last been row 16, three empty rows would split them.
std::vector<Box> bands_of(const Picture& picture, Box area, const std::function<bool(Rgb)>& wanted) {
  area = clipped(picture, area);
  std::vector<Box> bands;
  // Starting at the splitting distance makes the first hit open a band, so bands.back() below has
  // something to refer to.
  int gap = 3;
  for (int y = area.y0; y < area.y1; ++y) {
    int left = -1, right = -1;
    for (int x = area.x0; x < area.x1; ++x)
      if (wanted(picture.at(x, y))) {
        if (left < 0) left = x;
        right = x + 1;
      }
    if (left < 0) {
      ++gap;
      continue;
    }
    if (gap >= 3) bands.push_back(Box{left, y, right, y + 1});
    Box& band = bands.back();
    band.x0 = std::min(band.x0, left);
    band.x1 = std::max(band.x1, right);
    band.y1 = y + 1;
    gap = 0;
  }
  return bands;
}

// Climbs from the lowest wanted row, bridging two empty rows as bands_of() does, until the band
// ends or max_rows stops it.
std::optional<Box> lowest_band_of(const Picture& picture, Box area, const std::function<bool(Rgb)>& wanted,
                                  int max_rows) {
  area = clipped(picture, area);
  auto row_has = [&](int y) {
    // The climb looks up to two rows above y, which near the top lies outside the picture.
    if (y < 0) return false;
    for (int x = area.x0; x < area.x1; ++x)
      if (wanted(picture.at(x, y))) return true;
    return false;
  };
  int y = area.y1 - 1;
  while (y >= area.y0 && !row_has(y)) --y;
  if (y < area.y0) return std::nullopt;
  const int bottom = y;
  while (y >= area.y0 && bottom - y < max_rows && (row_has(y) || row_has(y - 1) || row_has(y - 2))) --y;
  // When the band ends by itself, y is the empty row above it; bounds_of() trims that row and the
  // unused sides.
  return bounds_of(picture, Box{area.x0, y, area.x1, bottom + 1}, wanted);
}

// Both ends of a run are inclusive, unlike a Box: matching pixels 3 to 9 give (3, 9) with length
// 7.
std::vector<std::pair<int, int>> runs_of(const Picture& picture, Rgb color, bool horizontal, int at, int min_length) {
  std::vector<std::pair<int, int>> runs;
  const int end = horizontal ? picture.width : picture.height;
  int start = -1;
  // Goes one step past the last pixel, where `in` is false, so that a run touching the border is
  // closed too.
  for (int i = 0; i <= end; ++i) {
    bool in = i < end && (horizontal ? picture.at(i, at) : picture.at(at, i)) == color;
    if (in && start < 0) start = i;
    if (!in && start >= 0) {
      if (i - start >= min_length) runs.emplace_back(start, i - 1);
      start = -1;
    }
  }
  return runs;
}

// Takes the tallest band of the panel's colour that is over 30 high and 100 wide, which leaves out
// small patches of the same fill. Of two equally tall ones the upper is kept.
std::optional<Box> explanation_box(const Picture& picture, Box area, Color panel) {
  const Rgb fill = rgb_of(panel);
  std::optional<Box> best;
  for (const Box& band : bands_of(picture, area, [&](Rgb p) { return p == fill; }))
    if (band.y1 - band.y0 > 30 && band.x1 - band.x0 > 100 && (!best || band.y1 - band.y0 > best->y1 - best->y0))
      best = band;
  return best;
}

// Finds the labels in the strip from 4 to 40 pixels below `box`, left to right. They share the
// height of the topmost band of ink there.
std::vector<Box> button_labels(const Picture& picture, const Box& box, int right, Color fill) {
  const Box row{box.x0, box.y1 + 4, right, std::min(box.y1 + 40, picture.height)};
  auto is_ink = [&](Rgb p) { return !near(p, rgb_of(fill), 30); };
  const std::vector<Box> bands = bands_of(picture, row, is_ink);
  if (bands.empty()) return {};
  const Box band = bands.front();
  std::vector<Box> labels;
  int gap = 1000;
  for (int x = band.x0; x < band.x1; ++x) {
    bool ink = false;
    for (int y = band.y0; y < band.y1 && !ink; ++y) ink = is_ink(picture.at(x, y));
    if (ink) {
      // Fewer than 18 empty columns count as spacing within a label. Ink in 10 to 20 and 30 to 40
      // is one label; ink next at 59, after 18 empty columns, starts another.
      if (gap >= 18 || labels.empty()) labels.push_back({x, band.y0, x + 1, band.y1});
      labels.back().x1 = x + 1;
      gap = 0;
    } else {
      ++gap;
    }
  }
  return labels;
}

// Measured with the program's own GlyphAtlas, so tests follow the font without fixed numbers. The
// casts drop fractions.
CellSize default_cell_size() {
  app::GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  return {static_cast<int>(atlas.cell_width()), static_cast<int>(atlas.cell_height())};
}

// Adds the key right under the "[app]" header, or puts a new table at the front if there is none.
// The key's text found anywhere, even in a comment, leaves the config as it is.
std::string with_app_key(std::string config, std::string_view key, std::string_view value) {
  if (config.find(key) != std::string::npos) return config;
  const std::string line = std::string(key) + " = " + std::string(value) + "\n";
  const auto app = config.find("[app]\n");
  if (app == std::string::npos)
    config.insert(0, "[app]\n" + line);
  else
    config.insert(app + 6, line);
  return config;
}

void ProgramWindowTest::SetUp() {
  ASSERT_FALSE(testkit::x_server().display().empty()) << "Xvfb did not start";
  tolvane_home_ = dir_.path() / "tolvane";
  home_ = dir_.path() / "home";
  config_ = tolvane_home_ / "config" / "tolvane" / "config.toml";
  session_file_ = tolvane_home_ / "config" / "tolvane" / "session.json";
  log_ = dir_.path() / "log.txt";
  shot_ = dir_.path() / "shot.png";
  fs::create_directories(home_);
  // The card and store helpers look for this theme's colours, so they fit a program that shows the
  // default theme.
  auto theme = theme_from_toml(builtin_theme_text(default_theme_name));
  ASSERT_TRUE(theme.has_value());
  theme_ = *theme;
}

void ProgramWindowTest::TearDown() { testkit::stop(pid_); }

void ProgramWindowTest::write_config(const std::string& text) {
  fs::create_directories(config_.parent_path());
  testkit::write_file(config_, text);
}

void ProgramWindowTest::spawn_program(const Env& env, const std::vector<std::string>& args) {
  // The agents panel is on by default and would take the left edge; tests
  // that do not ask for it measure the window without it. A file past the
  // program's size cap is left exactly as the test wrote it.
  std::string config = fs::exists(config_) ? testkit::read_file(config_) : std::string{};
  // Likewise the first-start welcome would stand over the deck: a test
  // that wants it writes `onboarded` itself.
  if (config.size() < (1u << 20)) {
    // An empty config becomes "[app]", "onboarded = true", "agents_panel = false": the second call
    // finds the header the first one added.
    std::string changed = with_app_key(with_app_key(config, "agents_panel", "false"), "onboarded", "true");
    if (changed != config) write_config(changed);
  }
  Env all = program_env(tolvane_home_, shot_, home_);
  // The test's values come last and so replace the defaults of the same name.
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> argv = {program_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = testkit::spawn(argv, all, log_);
  ASSERT_GT(pid_, 0);
}

std::string ProgramWindowTest::wait_for_window() {
  window_ = find_window("tolvane", pid_, patience_);
  return window_;
}

void ProgramWindowTest::focus_window() { testkit::xdotool({"windowfocus", "--sync", window_}); }

void ProgramWindowTest::start(const Env& env, const std::vector<std::string>& args, bool focus) {
  spawn_program(env, args);
  // A failed ASSERT in spawn_program() returns from that function alone, so the failure has to be
  // asked for here.
  if (HasFatalFailure()) return;
  ASSERT_FALSE(wait_for_window().empty()) << log_text();
  if (focus) focus_window();
}

std::string ProgramWindowTest::log_text() const { return testkit::read_file(log_); }

// Searches the log from the start of the run: a message from an earlier step also matches, so this
// cannot tell a second occurrence from the first.
bool ProgramWindowTest::logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

bool ProgramWindowTest::logged_as_warning(const std::string& text) const {
  // A line reads "<time> <level> <target>: <message>".
  std::istringstream lines(log_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    const auto level = line.find(' ');
    // The eight characters after the first space must be the level with its closing space, so the
    // word "warning" inside a message does not count.
    if (level != std::string::npos && line.compare(level + 1, 8, "warning ") == 0) return true;
  }
  return false;
}

void ProgramWindowTest::key(const std::string& chord) const { testkit::xdotool({"key", chord}); }

void ProgramWindowTest::type_line(const std::string& text, int delay_ms) const {
  testkit::xdotool({"type", "--delay", std::to_string(delay_ms), text});
  testkit::xdotool({"key", "Return"});
}

bool ProgramWindowTest::set_clipboard(const std::string& text) const {
  // xclip keeps serving the clipboard from the background until another
  // program takes it or the X server goes; its output is closed so that
  // waiting for the command does not wait for that.
  const fs::path file = dir_.path() / "clip.txt";
  testkit::write_file(file, text);
  // The path reaches sh as $0 and not as part of the script, so its characters need no quoting.
  testkit::x_tool({"sh", "-c", "xclip -selection clipboard \"$0\" >/dev/null 2>&1 </dev/null", file.string()});
  // The background xclip takes the clipboard a little later; reading it back shows when the text
  // is really there.
  return wait_until([&] { return testkit::x_tool({"xclip", "-o", "-selection", "clipboard"}).out == text; });
}

std::string ProgramWindowTest::shell_terminal_size() {
  // The shell starts in HOME; the short name keeps the typed line short.
  const fs::path answer = home_ / "size.txt";
  // An answer left by an earlier call would otherwise be read as the new one.
  fs::remove(answer);
  type_line("stty size > size.txt");
  std::string text;
  // The shell creates the file before stty writes to it, so existence is not enough: wait for
  // content. A timeout returns an empty string.
  wait_until([&] {
    text = testkit::read_file(answer);
    return !text.empty();
  });
  return text;
}

// Takes window coordinates. The window's place is asked for anew at each call, so a window that
// has moved is still hit.
void ProgramWindowTest::move_pointer(int x, int y) const {
  const WindowGeometry at = window_geometry(window_);
  testkit::xdotool({"mousemove", std::to_string(at.x + x), std::to_string(at.y + y)});
}

// The picture is thrown away; taking it makes the program draw a frame with the pointer in its new
// place.
void ProgramWindowTest::point_at(int x, int y) const {
  move_pointer(x, y);
  photograph();
}

// Hover comes before the press, through point_at(). Nothing waits for the click's effect; that is
// left to the caller.
void ProgramWindowTest::click_at(int x, int y, const std::string& button) const {
  point_at(x, y);
  testkit::xdotool({"click", button});
}

// Joins every pixel of the modal fill into one box, so two surfaces of that colour on screen would
// come out as one.
std::optional<Box> ProgramWindowTest::card(const Picture& picture) const {
  const Rgb fill = rgb_of(theme_.bg_modal);
  return bounds_of(picture, whole(picture), [&](Rgb c) { return c == fill; });
}

// Clicks the leftmost answer in the card's lowest row of text. `card` comes from an earlier
// picture, so the card must be standing still; false means no text was found.
bool ProgramWindowTest::click_card_answer(const Box& card) const {
  const Picture picture = photograph();
  const Rgb fill = rgb_of(theme_.bg_modal);
  // Four pixels in from the edge, so that the card's border is not taken for ink.
  const Box inside{card.x0 + 4, card.y0 + 4, card.x1 - 4, card.y1 - 4};
  auto ink = [&](Rgb c) {
    return std::abs(int(c.r) - int(fill.r)) + std::abs(int(c.g) - int(fill.g)) + std::abs(int(c.b) - int(fill.b)) > 40;
  };
  auto row_has = [&](int y) {
    for (int x = inside.x0; x < inside.x1; ++x)
      if (ink(picture.at(x, y))) return true;
    return false;
  };
  // From the bottom up, the first row with ink is the foot of the answers; the unbroken ink rows
  // above it give their height.
  int bottom = inside.y1 - 1;
  while (bottom > inside.y0 && !row_has(bottom)) --bottom;
  int top = bottom;
  while (top - 1 > inside.y0 && row_has(top - 1)) --top;
  auto row = bounds_of(picture, Box{inside.x0, top, inside.x1, bottom + 1}, ink);
  if (!row) return false;
  click_at(row->x0 + 12, (top + bottom) / 2);
  return true;
}

namespace {

// Whether `c` is `ink` laid over `paper` at half cover or more, as the
// strokes of small text are.
bool inked(Rgb c, Rgb ink, Rgb paper) {
  // Green alone gives the cover, and red and blue must then agree with it, so ink and paper must
  // differ in green. With ink 200 and paper 20, a green of 110 is cover 0.5 and just passes.
  const int span = int(ink.g) - int(paper.g);
  const float cover = static_cast<float>(int(c.g) - int(paper.g)) / static_cast<float>(span);
  if (cover < 0.5f) return false;
  auto expect = [&](std::uint8_t i, std::uint8_t p) { return static_cast<float>(p) + cover * static_cast<float>(int(i) - int(p)); };
  return std::abs(expect(ink.r, paper.r) - c.r) < 10 && std::abs(expect(ink.b, paper.b) - c.b) < 10;
}

// The tops of the store's "open" labels, top to bottom: the rows of
// accent ink in the store's button column, leaving out one the list's
// edge cuts short.
std::vector<int> open_button_tops(const Picture& picture, const Box& store, Rgb accent, Rgb paper) {
  const Box column{store.x1 - 260, store.y0 + 40, store.x1 - 150, store.y1 - 50};
  std::vector<std::pair<int, int>> bands;
  for (int y = column.y0; y < column.y1; ++y) {
    bool ink = false;
    for (int x = column.x0; x < column.x1 && !ink; ++x) ink = inked(picture.at(x, y), accent, paper);
    if (!ink) continue;
    if (!bands.empty() && bands.back().second == y - 1) bands.back().second = y;
    else bands.emplace_back(y, y);
  }
  // Labels share one height, so a shorter band is a cut one: of bands 9, 9 and 5 rows high the
  // last is dropped. One row of difference is allowed.
  int tallest = 0;
  for (const auto& [top, bottom] : bands) tallest = std::max(tallest, bottom - top + 1);
  std::vector<int> tops;
  for (const auto& [top, bottom] : bands)
    if (bottom - top + 1 >= tallest - 1 && top > column.y0 && bottom < column.y1 - 1) tops.push_back(top);
  return tops;
}

}  // namespace

// Opens the store, scrolls until the entry's row is in view, clicks its button and answers the
// card that follows. Rows are told apart by position alone, which relies on the store listing
// entries in the order of builtin_catalog_entries().
void ProgramWindowTest::open_included_vesk(std::string_view slug) {
  const auto entries = builtin_catalog_entries();
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == slug; });
  ASSERT_NE(entry, entries.end()) << slug << " is not included";
  const int wanted = static_cast<int>(entry - entries.begin());

  const Rgb fill = rgb_of(theme_.bg_modal), accent = rgb_of(theme_.neon);
  Box store;
  std::vector<int> tops;
  key("alt+shift+s");
  ASSERT_TRUE(wait_until([&] {
    const Picture picture = photograph();
    auto found = bounds_of(picture, Box{0, 0, picture.width, picture.height}, [&](Rgb c) { return c == fill; });
    // The size test waits for the full store and not for some smaller patch of the same colour.
    if (!found || found->x1 - found->x0 < 400 || found->y1 - found->y0 < 300) return false;
    store = *found;
    tops = open_button_tops(picture, store, accent, fill);
    return !tops.empty();
  })) << "the store shows no rows\n" << log_text();
  // The wheel over the rows' words, away from their buttons.
  move_pointer(store.x0 + 60, (store.y0 + store.y1) / 2);
  int first = 0;  // the row of tops[0]
  while (wanted >= first + static_cast<int>(tops.size())) {
    // Button 5 is one notch of the wheel downwards.
    testkit::xdotool({"click", "5"});
    std::vector<int> now;
    ASSERT_TRUE(wait_until([&] {
      now = open_button_tops(photograph(), store, accent, fill);
      return !now.empty() && now != tops;
    })) << "the store's list does not scroll to " << slug;
    // One notch moves every row by the same step, less than a row's
    // height: the step that lines most rows up again names them.
    int best_matches = 0, best_first = first;
    // Tries each step and counts the rows that line up. From tops 100, 160, 220 to 120, 180, 240,
    // a step of about 40 matches two rows and 100 just one; new row 0 is then old row 1, so
    // `first` grows by one.
    for (int step = 1; step < 200; ++step) {
      int matches = 0, first_here = first;
      for (size_t j = 0; j < now.size(); ++j)
        for (size_t k = 0; k < tops.size(); ++k)
          if (std::abs(now[j] + step - tops[k]) <= 1) {
            if (matches++ == 0) first_here = first + static_cast<int>(k) - static_cast<int>(j);
          }
      // A strict comparison keeps the smallest step on a tie, in line with a notch being less than
      // a row.
      if (matches > best_matches) best_matches = matches, best_first = first_here;
    }
    ASSERT_GT(best_matches, 0) << "the rows jumped too far to follow";
    first = best_first;
    tops = now;
  }
  const int top = tops[static_cast<size_t>(wanted - first)];
  // 205 from the right edge is the middle of the column that open_button_tops() searched.
  click_at(store.x1 - 205, top + 4);
  // The slash before the slug and the text after it keep out names that merely contain this one.
  ASSERT_TRUE(wait_until([&] { return logged("/bundled/" + std::string(slug) + " (tab id="); }))
      << "the store did not open " << slug << "\n" << log_text();

  // The review card over the new tile; it takes an answer only once it has
  // stood still a moment.
  std::optional<Box> card;
  // The card has the store's fill, so size alone cannot tell them apart; its left or right edge
  // must differ from the store's.
  ASSERT_TRUE(wait_until([&] {
    const Picture picture = photograph();
    card = bounds_of(picture, Box{0, 0, picture.width, picture.height}, [&](Rgb c) { return c == fill; });
    return card && card->x1 - card->x0 > 150 && card->y1 - card->y0 > 100 &&
           (card->x0 != store.x0 || card->x1 != store.x1);
  })) << "no review card for " << slug << "\n" << log_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(click_card_answer(*card)) << "no answer row on " << slug << "'s card";
}

// Joins the state files in whatever order the directory gives them. The error code keeps a
// directory that changes during the walk from throwing; the text read so far is returned.
std::string ProgramWindowTest::vesk_state_text() const {
  std::string all;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    const std::string path = it->path().string();
    if (path.find("/vesks/state/") != std::string::npos && it->path().extension() == ".json")
      all += testkit::read_file(it->path());
  }
  return all;
}

void ProgramWindowTest::drag(std::array<int, 2> from, std::array<int, 2> to, const std::string& modifier, int steps,
                             const std::function<void(std::array<int, 2>)>& while_held) const {
  if (!modifier.empty()) testkit::xdotool({"keydown", modifier});
  // A frame sees the modifier and the pointer over the place before the
  // press, and one sees each step before the next, so that no movement
  // shares a frame with the press or the release.
  point_at(from[0], from[1]);
  testkit::xdotool({"mousedown", "1"});
  photograph();
  for (int step = 1; step <= steps; ++step) {
    // Multiplying before dividing makes the last step land exactly on `to`: from 10 to 30 in 4
    // steps gives 15, 20, 25, 30.
    const std::array<int, 2> at = {from[0] + (to[0] - from[0]) * step / steps,
                                   from[1] + (to[1] - from[1]) * step / steps};
    point_at(at[0], at[1]);
    if (while_held) while_held(at);
  }
  testkit::xdotool({"mouseup", "1"});
  // A frame must see the release while the modifier is still down, or the drop could be taken for
  // one without it.
  photograph();
  if (!modifier.empty()) testkit::xdotool({"keyup", modifier});
}

void ProgramWindowTest::close_through_window_manager() const { testkit::request_window_close(window_); }

// Returns the exit status, or nullopt if the dialog or the exit does not come in time. In the
// latter case pid_ stays set and TearDown() stops the program.
std::optional<int> ProgramWindowTest::quit_through_the_dialog() {
  close_through_window_manager();
  if (!wait_until([&] { return logged("popping confirmation modal"); })) return std::nullopt;
  // "quit" is the first button of the dialog in the middle of the window.
  const WindowGeometry at = window_geometry(window_);
  // The dialog's width follows the window's: 420 in one 1200 wide, 276 in one 300 wide, and no
  // less than 240. At 1200 the click lands at x = 430.
  const int dialog_width = std::max(240, std::min(420, at.width - 24));
  click_at((at.width - dialog_width) / 2 + 40, at.height / 2 - 21);
  std::optional<int> status = testkit::wait_exit(pid_, patience_);
  if (status) pid_ = -1;
  return status;
}

// waitpid() reports an ended child once, so pid_ is cleared to let later calls still answer true.
// It is also true before a program was started.
bool ProgramWindowTest::ended() {
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return pid_ <= 0;
}

}  // namespace tolvane::program_window
