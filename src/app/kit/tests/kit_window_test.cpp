// The kit's pieces in a real window under a private X server: a page of
// them photographed with the program's snapshot camera, the message field
// driven with real key presses, and the real program's meters
// shown in the dock with their chord and photographed on this machine.
#include "app/kit/markdown_view.hpp"
#include "app/kit/message_input.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/panels/meters.hpp"
#include "app/window/look.hpp"
#include "app/window/runner.hpp"
#include "app/window/snapshot.hpp"
#include "app/window/zoom.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include "app/tests/program_window.hpp"

#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the sanitizer build and a loaded machine are slow.
constexpr auto patience = 30s;

using testkit::spawn;
using testkit::stop;
using testkit::x_server;
using testkit::xdotool;

bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = patience) {
  return program_window::wait_until(condition, limit, 25ms);
}

std::string find_window(const std::string& name, std::optional<pid_t> pid = std::nullopt) {
  return program_window::find_window(name, pid, patience);
}

using program_window::Picture;
using program_window::read_picture;

// Asks the snapshot camera for a picture and reads it back.
Picture photograph(const fs::path& shot) { return program_window::photograph(shot, patience); }

bool near(program_window::Rgb got, Color want, int tolerance = 48) {
  return program_window::near(got, {want.red, want.green, want.blue}, tolerance);
}

int count_near(const Picture& p, Color want, int x0, int y0, int x1, int y1, int tolerance = 24) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (near(p.at(x, y), want, tolerance)) ++n;
  return n;
}

// The page: fixed places so the test knows where to look.
constexpr float active_box_x = 40, active_box_y = 40, box_w = 300, box_h = 160;
constexpr float inactive_box_x = 380;
constexpr float field_y = 520;
constexpr float meters_x = 720;

struct PageState {
  std::mutex mutex;
  std::string text = "first line\nsecond line";
  std::vector<std::string> sent;
  bool focused = false;
  bool give_up = false;  // the driver could not start: the page closes itself
};

class KitPage final : public Application {
public:
  KitPage(PageState& state, fs::path shot) : state_(state) {
    snapshot_ = snapshot_from_env_value(shot.string());
    apply_theme_visuals();
    // A busy CPU over two minutes, with a pause of 30 s in the middle.
    auto& s = meters_;
    s.cpu_history.emplace();
    for (int i = 0; i <= 120; ++i) {
      if (i > 50 && i < 80) continue;
      s.cpu_history->push_back({static_cast<double>(i), 80.0f + static_cast<float>(i % 7) * 2.0f});
    }
    s.cpu_per_core = {95, 20, 80, 60, 99, 10, 40, 85};
    s.load = std::array<float, 3>{3.5f, 2.25f, 1.0f};
    s.latest_time = 120.0;
    s.memory = metrics::MemoryFigures{{{100.0, 40.0f}, {120.0, 41.0f}}, 7945689498ull, 16777216000ull, 300ull << 20, 1ull << 30};
    s.started = std::chrono::steady_clock::now() - std::chrono::seconds(120);
  }

  void update(Frame& frame) override {
    set_ui_zoom(1.0f);
    want_text_sizes(text_sizes_for(1.0f));
    frame.begin_widgets();
    ThemeHandle theme = current_theme();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(theme->bg_deep));
    ImGui::Begin("##kit", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    hud_box(painter, ImVec2(active_box_x, active_box_y), ImVec2(active_box_x + box_w, active_box_y + box_h),
            HudStyle{theme->border_idle, theme->neon, theme->fg_bright, true}, "active tile — a title long enough to be cut");
    hud_box(painter, ImVec2(inactive_box_x, active_box_y), ImVec2(inactive_box_x + box_w, active_box_y + box_h),
            HudStyle{theme->border_idle, theme->magenta, theme->fg_muted, false}, "idle");
    status_dot(painter, ImVec2(80, 260), theme->neon, true);
    status_dot(painter, ImVec2(110, 260), theme->danger, false);

    ImGui::SetCursorScreenPos(ImVec2(140, 248));
    hint_button("⌘⇧U meters", "show the meters (⌘⇧U)", 12.0f, std::pair{64.0f, 22.0f});
    ImGui::SameLine();
    hint_button("disabled", "", 12.0f, std::nullopt, false);

    ImGui::SetCursorScreenPos(ImVec2(40, 300));
    ImGui::PushItemWidth(700);
    ImGui::BeginGroup();
    markdown_inline("Plain, **bold**, *italic*, `code` and a [link](https://example.org) in one line.", theme->fg_bright,
                    14.0f);
    code_block("for tile in deck:\n    tile.draw()\n\n", 14.0f);
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(ImVec2(40, field_y));
    ImGui::BeginChild("##field_box", ImVec2(600, 180));
    {
      std::lock_guard lock(state_.mutex);
      MessageInputResult r = message_input("message", state_.text, ">>> message (Shift+Enter for newline)", true);
      state_.focused = r.focused;
      if (r.submitted) {
        state_.sent.push_back(state_.text);
        state_.text.clear();
      }
    }
    ImGui::Dummy(ImVec2(0, 8));
    std::string waiting;
    message_input("waiting", waiting, "waiting for reply…", false);
    ImGui::EndChild();

    // The meters' compact rows and panels in a pop-up's width.
    ImGui::SetCursorScreenPos(ImVec2(meters_x, 40));
    ImGui::BeginChild("##meters", ImVec2(260, 400));
    meter_bar_row("CPU", true, 40.0f, true);
    ImGui::Dummy(ImVec2(0, 4));
    meter_bar_row("GPU", false, 0.0f, false);
    ImGui::Dummy(ImVec2(0, 4));
    meter_bar_row("MEM", true, 80.0f, true);
    ImGui::Dummy(ImVec2(0, 8));
    hud_cpu_panel(meters_);
    ImGui::Dummy(ImVec2(0, 8));
    hud_memory_panel(meters_);
    ImGui::EndChild();
    ImGui::End();

    if (snapshot_) snapshot_step(*snapshot_, frame);
    frame.request_repaint_after(std::chrono::milliseconds(200));
    std::lock_guard lock(state_.mutex);
    if (state_.give_up) frame.request_close();
  }

  bool persist_toolkit_memory() const override { return false; }

private:
  PageState& state_;
  metrics::MetricsSnapshot meters_;
  std::optional<SnapshotRecord> snapshot_;
};

class KitWindowTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(x_server().display().empty()) << "Xvfb did not start"; }
  testkit::TempDir dir_;
};

// Texts of one list on one line: entries split by a unit separator, line
// feeds written as "\\n".
std::string encode(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += '\x1f';
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// The page runs in a child process that ends with _exit: the GL driver and
// the desktop bus library keep allocations until exit, which the leak
// checker would otherwise report against this test.
TEST_F(KitWindowTest, PageOfThePiecesAndTheMessageFieldUnderRealKeys) {
  fs::path shot = dir_.path() / "kit-page.png";
  fs::path results = dir_.path() / "results.txt";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DISPLAY", x_server().display().c_str(), 1);
    setenv("TOLVANE_HOME", dir_.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    PageState state;
    std::vector<std::string> sent_after_enter, sent_after_shift, sent_after_ctrl;
    std::string text_after_shift;
    std::string stuck;  // the first step that did not happen, if any
    std::thread driver([&] {
      std::string window = find_window("kit page");
      if (window.empty()) {
        // Without a window id nothing can close it from outside: the page
        // closes itself when it sees this.
        std::lock_guard lock(state.mutex);
        stuck = "the page's window never appeared";
        state.give_up = true;
        return;
      }
      // Whatever happens below, the window closes at the end.
      struct Closer {
        std::string window;
        ~Closer() { testkit::request_window_close(window); }
      } closer{window};
      // Each step waits for what it should cause; the first that does not
      // happen ends the drive, so the test names it instead of timing out.
      auto until = [&](const char* what, auto condition) {
        if (eventually([&] { std::lock_guard lock(state.mutex); return condition(); })) return true;
        stuck = what;
        return false;
      };
      photograph(shot);
      xdotool({"windowfocus", "--sync", window});
      // Click into the field. On a busy machine a press and its release can
      // reach the page in one frame and count as no click: click again then.
      const std::string field_y_text = std::to_string(static_cast<int>(field_y) + 8);
      for (int attempt = 0; attempt < 5; ++attempt) {
        xdotool({"mousemove", "--window", window, "60", field_y_text, "click", "1"});
        if (eventually([&] { std::lock_guard lock(state.mutex); return state.focused; }, 5s)) break;
      }
      if (!until("the field never took the focus", [&] { return state.focused; })) return;
      xdotool({"key", "ctrl+a", "BackSpace"});
      if (!until("select-all and backspace left text", [&] { return state.text.empty(); })) return;
      xdotool({"type", "hello"});
      if (!until("typed text never arrived", [&] { return state.text == "hello"; })) return;
      xdotool({"key", "Return"});
      if (!until("Enter sent nothing", [&] { return !state.sent.empty(); })) return;
      { std::lock_guard lock(state.mutex); sent_after_enter = state.sent; }

      xdotool({"type", "a"});
      if (!until("typed text never arrived", [&] { return state.text == "a"; })) return;
      // Shift is held across frames, as a hand holds it: a chord sent in one
      // burst can land inside a single frame on a busy machine, where the
      // toolkit sees Enter after Shift is already up again.
      xdotool({"keydown", "shift"});
      std::this_thread::sleep_for(150ms);
      xdotool({"key", "Return"});
      std::this_thread::sleep_for(150ms);
      xdotool({"keyup", "shift"});
      xdotool({"type", "b"});
      if (!until("Shift+Enter did not start a new line", [&] { return state.text == "a\nb"; })) return;
      { std::lock_guard lock(state.mutex); sent_after_shift = state.sent; text_after_shift = state.text; }
      xdotool({"keydown", "ctrl"});
      std::this_thread::sleep_for(150ms);
      xdotool({"key", "Return"});
      std::this_thread::sleep_for(150ms);
      xdotool({"keyup", "ctrl"});
      if (!until("Ctrl+Enter sent nothing", [&] { return state.sent.size() == 2; })) return;
      { std::lock_guard lock(state.mutex); sent_after_ctrl = state.sent; }
    });
    WindowOptions options;
    options.title = "kit page";
    options.inner_size = {1000.0f, 720.0f};
    auto result = run_native("kit page", options, [&](CreationContext&) { return std::make_unique<KitPage>(state, shot); });
    driver.join();
    if (result && !stuck.empty()) result = std::unexpected("stuck: " + stuck);
    testkit::write_file(results, (result ? std::string("ok") : "failed: " + result.error()) + "\n" +
                                     encode(sent_after_enter) + "\n" + encode(sent_after_shift) + "\n" +
                                     encode({text_after_shift}) + "\n" + encode(sent_after_ctrl) + "\n");
    _exit(0);
  }
  int status = 0;
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 4 * patience)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the page never closed";
  }
  std::istringstream lines(testkit::read_file(results));
  std::string outcome, after_enter, after_shift, shift_text, after_ctrl;
  std::getline(lines, outcome);
  std::getline(lines, after_enter);
  std::getline(lines, after_shift);
  std::getline(lines, shift_text);
  std::getline(lines, after_ctrl);
  ASSERT_EQ(outcome, "ok");

  std::optional<Picture> picture = read_picture(shot);
  ASSERT_TRUE(picture && !picture->rgba.empty()) << "no picture of the page";
  ThemeHandle theme = current_theme();
  // The top-right accent arm of each frame, and the active one's grip ticks.
  const HudGeometry g = hud_geometry(box_w, box_h, true);
  const int top = static_cast<int>(active_box_y);
  EXPECT_TRUE(near(picture->at(static_cast<int>(active_box_x + box_w - g.arm / 2), top), theme->neon))
      << "no accent arm on the active frame";
  EXPECT_TRUE(near(picture->at(static_cast<int>(inactive_box_x + box_w - g.arm / 2), top), theme->magenta))
      << "no accent arm on the idle frame";
  const int middle = static_cast<int>(active_box_y + box_h / 2);
  EXPECT_FALSE(near(picture->at(static_cast<int>(active_box_x + box_w - 1 - g.arm / 4), middle), theme->bg_deep, 4))
      << "no grip tick on the active frame";
  EXPECT_TRUE(near(picture->at(static_cast<int>(inactive_box_x + box_w - 1 - g.arm / 4), middle), theme->bg_deep, 4))
      << "a grip tick on the idle frame";
  // The halo dot: the dot itself, and the faint halo around it.
  EXPECT_TRUE(near(picture->at(80, 260), theme->neon));
  EXPECT_FALSE(near(picture->at(80 + 7, 260), theme->bg_deep, 2)) << "no halo";
  // The code block below the markdown line: cyan text on the panel colour.
  EXPECT_GT(count_near(*picture, theme->cyan, 40, 320, 700, 500, 70), 20);
  EXPECT_GT(count_near(*picture, theme->bg_panel, 40, 320, 700, 500, 3), 200);

  // The meters column: the memory row's bar is amber (80 %), the CPU graph
  // and per-core strip carry the danger and amber of a busy processor.
  EXPECT_GT(count_near(*picture, theme->amber, static_cast<int>(meters_x), 40, static_cast<int>(meters_x) + 10, 140, 10), 20);
  EXPECT_GT(count_near(*picture, theme->danger, static_cast<int>(meters_x), 140, static_cast<int>(meters_x) + 260, 260, 40), 40);

  EXPECT_EQ(after_enter, "hello");
  EXPECT_EQ(after_shift, "hello");
  EXPECT_EQ(shift_text, "a\\nb");
  EXPECT_EQ(after_ctrl, "hello\x1f" "a\\nb");
}

std::vector<std::string> task_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    names.push_back(testkit::read_file(task.path() / "comm"));
  return names;
}

TEST_F(KitWindowTest, DockMetersShowWithTheirChordAndShowThisMachine) {
  fs::path shot = dir_.path() / "meters-dock.png";
  fs::path log = dir_.path() / "log.txt";
  // The dock starts hidden: both its sections off.
  fs::create_directories(dir_.path() / "home" / "config" / "tolvane");
  testkit::write_file(dir_.path() / "home" / "config" / "tolvane" / "config.toml",
                      "[app]\nactivity_panel = false\nmetrics_panel = false\nonboarded = true\n");
  pid_t pid = spawn({program_window::program_path().string()},
                    program_window::program_env(dir_.path() / "home", shot, dir_.path() / "home"), log);
  ASSERT_GT(pid, 0);
  std::string window = find_window("tolvane", pid);
  ASSERT_FALSE(window.empty()) << testkit::read_file(log);
  EXPECT_TRUE(eventually([&] {
    auto names = task_names(pid);
    return std::find(names.begin(), names.end(), "metrics-sampler\n") != names.end();
  })) << "no sampler thread";

  Picture before = photograph(shot);
  ASSERT_FALSE(before.rgba.empty()) << testkit::read_file(log);
  xdotool({"windowfocus", "--sync", window});
  xdotool({"key", "alt+shift+u"});  // ⌘⇧U on this platform
  // The dock's meters run down the right; wait until their panels show
  // figures in a load colour where there was none before.
  ThemeHandle theme = current_theme();
  Picture after;
  auto new_pixels = [&](Color colour) {
    int n = 0;
    for (int y = 0; y < std::min(after.height, 300); ++y)
      for (int x = std::max(after.width - 380, 0); x < after.width; ++x)
        if (near(after.at(x, y), colour, 24) && !near(before.at(x, y), colour, 24)) ++n;
    return n;
  };
  bool shown = eventually([&] {
    after = photograph(shot);
    if (after.rgba.empty() || after.width != before.width || after.height != before.height) return false;
    return new_pixels(theme->neon) + new_pixels(theme->amber) + new_pixels(theme->danger) > 30;
  });
  EXPECT_TRUE(shown) << "the dock's meters never showed their figures";
  stop(pid);
}

}  // namespace
}  // namespace tolvane::app
