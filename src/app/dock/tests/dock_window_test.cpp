// The dock's activity stream in a real window under a private X server,
// driven with the real pointer: a right click on a row opens its menu and
// "show only {}" filters the stream to that agent; a click on the agent's
// name does the same; a click elsewhere on the row opens the entry's window,
// whose status dot wears the entry's colour (a failed run's danger), as the
// program's own snapshot camera photographs it. In the whole program, keys
// typed into the stream's filter field never reach the shell.
#include "app/dock/dock.hpp"
#include "app/window/look.hpp"
#include "app/window/runner.hpp"
#include "app/window/snapshot.hpp"
#include "app/window/zoom.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include "app/tests/program_window.hpp"

#include <fmt/format.h>
#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>
#include <unistd.h>

#include <imgui.h>

#include <cctype>
#include <chrono>
#include <cstdint>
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
constexpr float page_width = 1000.0f, page_height = 700.0f, stream_width = 600.0f;

using program_window::Picture;
using testkit::x_server;
using testkit::xdotool;

bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = patience) {
  return program_window::wait_until(condition, limit, 25ms);
}

bool near(program_window::Rgb got, Color want, int tolerance) {
  return program_window::near(got, {want.red, want.green, want.blue}, tolerance);
}

// What the page tells the driver each frame, and what the driver asks of it.
struct PageState {
  std::mutex mutex;
  std::optional<std::string> agent;  // the stream's agent filter
  std::string peeked;                // the title of the entry whose window is open
  float font_size = 0.0f;
  float popup_padding = 0.0f;
  float item_spacing = 0.0f;
  bool menu_open = false;
  std::uint64_t frames = 0;
  bool clear = false;      // the driver asks for no filter and no open entry
  bool give_up = false;    // the driver could not start: the page closes itself
};

// The real dock over a real App, fed one step of an agent-platform agent
// whose run failed.
class DockPage final : public Application {
public:
  DockPage(PageState& state, fs::path shot) : state_(state) {
    snapshot_ = snapshot_from_env_value(shot.string());
    apply_theme_visuals();
    app_.settings.activity_panel = true;
    app_.settings.metrics_panel = false;
    app_.settings.dock_collapsed = false;
    app_.settings.dock_width = stream_width;
    agents::ActivityEntry entry;
    entry.origin = agents::PlatformAgent{"builder", std::nullopt};
    entry.kind = agents::ActivityKind::RunFailed;
    entry.title = "the nightly build failed";
    entry.time = agents::activity_time_from(std::chrono::system_clock::now());
    entry.duration = std::chrono::seconds(95);
    entry.parts = {{"output", "error: the linker ran out of memory"}};
    app_.activity_feed->publish(std::move(entry));
  }

  void update(Frame& frame) override {
    set_ui_zoom(1.0f);
    want_text_sizes(text_sizes_for(1.0f));
    frame.begin_widgets();
    {
      std::lock_guard lock(state_.mutex);
      if (state_.clear) {
        app_.stream_filters.agent.reset();
        app_.activity.peeked.reset();
        state_.clear = false;
      }
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    dock_panel_ui(app_, frame, Rect{viewport->WorkPos.x, viewport->WorkPos.y, viewport->WorkSize.x, viewport->WorkSize.y},
                  {});
    {
      std::lock_guard lock(state_.mutex);
      state_.agent = app_.stream_filters.agent ? std::optional(app_.stream_filters.agent->name) : std::nullopt;
      state_.peeked = app_.activity.peeked ? app_.activity.peeked->title : "";
      state_.font_size = ImGui::GetFontSize();
      state_.popup_padding = ImGui::GetStyle().WindowPadding.y;
      state_.item_spacing = ImGui::GetStyle().ItemSpacing.y;
      state_.menu_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
      ++state_.frames;
      if (state_.give_up) frame.request_close();
    }
    if (snapshot_) snapshot_step(*snapshot_, frame);
    frame.request_repaint_after(std::chrono::milliseconds(100));
  }

  bool persist_toolkit_memory() const override { return false; }

private:
  PageState& state_;
  App app_;
  std::optional<SnapshotRecord> snapshot_;
};

class DockWindowTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(x_server().display().empty()) << "Xvfb did not start"; }
  testkit::TempDir dir_;
};

// The row's agent name is the lowest run of a cyan hue (an agent-platform
// agent's colour; its small text never reaches the full colour) in the
// stream's column: the "brammock" chip above it is cyan too. Answers the row's vertical middle and the name's left edge.
std::optional<std::pair<int, int>> find_row(const Picture& picture) {
  const int left = static_cast<int>(page_width - stream_width);
  int lowest = -1, first_x = picture.width;
  for (int y = 0; y < picture.height; ++y)
    for (int x = left; x < picture.width; ++x)
      if (const auto p = picture.at(x, y); p.b - p.r > 60 && p.g - p.r > 50 && p.b > 80) {
        if (y > lowest + 4) first_x = picture.width;  // a new band starts
        lowest = y;
        first_x = std::min(first_x, x);
      }
  if (lowest < 0) return std::nullopt;
  return std::pair{lowest - 4, first_x};
}

// The page runs in a child process that ends with _exit: the GL driver
// keeps allocations until exit, which the leak checker would otherwise
// report against this test.
TEST_F(DockWindowTest, RowMenuNameClickAndTheEntryWindow) {
  const fs::path shot = dir_.path() / "dock-stream.png";
  const fs::path results = dir_.path() / "results.txt";
  const ThemeHandle theme = current_theme();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DISPLAY", x_server().display().c_str(), 1);
    setenv("TOLVANE_HOME", dir_.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    PageState state;
    std::string outcome = "ok";
    std::string menu_agent, name_agent, opened;
    std::thread driver([&] {
      const std::string window = program_window::find_window("dock page", std::nullopt, patience);
      if (window.empty()) {
        std::lock_guard lock(state.mutex);
        outcome = "the page's window never appeared";
        state.give_up = true;
        return;
      }
      struct Closer {
        std::string window;
        ~Closer() { testkit::request_window_close(window); }
      } closer{window};
      auto read = [&](auto get) {
        std::lock_guard lock(state.mutex);
        return get();
      };
      auto clear = [&] {
        { std::lock_guard lock(state.mutex); state.clear = true; }
        return eventually([&] { return read([&] { return !state.clear && !state.agent && state.peeked.empty(); }); });
      };
      xdotool({"windowfocus", "--sync", window});
      std::optional<std::pair<int, int>> row;
      eventually([&] {
        row = find_row(program_window::photograph(shot, patience));
        return row.has_value();
      });
      if (!row) {
        outcome = "no row of the stream showed";
        return;
      }
      const auto [row_y, name_x] = *row;
      const int line_x = name_x + 300;

      // On a busy machine a press and its release can reach the page in
      // one frame and count as no click: each click is tried again then.
      auto click_until = [&](int x, int y, const char* button, auto condition) {
        for (int attempt = 0; attempt < 5; ++attempt) {
          xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", button});
          if (eventually([&] { return read(condition); }, 5s)) return true;
        }
        return false;
      };

      // The menu: a right click on the row, then its second entry.
      if (!click_until(line_x, row_y, "3", [&] { return state.menu_open; })) {
        outcome = "a right click on the row opened no menu";
        return;
      }
      // A menu takes a frame to measure itself before it shows: a click
      // while it is still hidden would land outside it and close it.
      const std::uint64_t opened_at = read([&] { return state.frames; });
      eventually([&] { return read([&] { return state.frames >= opened_at + 3; }); });
      const float item = read([&] { return state.font_size + state.item_spacing; });
      const float padding = read([&] { return state.popup_padding; });
      const int second = row_y + static_cast<int>(padding + item * 1.5f);
      click_until(name_x + 320, second, "1", [&] { return state.agent.has_value(); });
      menu_agent = read([&] { return state.agent.value_or(""); });
      if (!clear()) {
        outcome = "the page never cleared the filter";
        return;
      }

      // A click on the agent's name.
      click_until(name_x + 4, row_y, "1", [&] { return state.agent.has_value(); });
      name_agent = read([&] { return state.agent.value_or(""); });
      if (!clear()) {
        outcome = "the page never cleared the filter";
        return;
      }

      // A click elsewhere on the row opens the entry.
      click_until(line_x, row_y, "1", [&] { return !state.peeked.empty(); });
      opened = read([&] { return state.peeked; });
      xdotool({"mousemove", "--window", window, "5", "5"});
      // The last picture, which the test reads: the entry's window.
      program_window::photograph(shot, patience);
    });
    WindowOptions options;
    options.title = "dock page";
    options.inner_size = {page_width, page_height};
    auto result = run_native("dock page", options, [&](CreationContext&) { return std::make_unique<DockPage>(state, shot); });
    driver.join();
    if (!result) outcome = "failed: " + result.error();
    testkit::write_file(results, outcome + "\n" + menu_agent + "\n" + name_agent + "\n" + opened + "\n");
    _exit(0);
  }
  int status = 0;
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 4 * patience)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the page never closed";
  }
  std::istringstream lines(testkit::read_file(results));
  std::string outcome, menu_agent, name_agent, opened;
  std::getline(lines, outcome);
  std::getline(lines, menu_agent);
  std::getline(lines, name_agent);
  std::getline(lines, opened);
  ASSERT_EQ(outcome, "ok");
  EXPECT_EQ(menu_agent, "builder") << "the row's menu did not show only its agent";
  EXPECT_EQ(name_agent, "builder") << "a click on the agent's name did not show only that agent";
  EXPECT_EQ(opened, "the nightly build failed") << "a click on the row did not open the entry";

  // The entry's window, centred on the page, wears a danger dot for the
  // failed run (the dot was neon whatever the entry).
  std::optional<Picture> picture = program_window::read_picture(shot);
  ASSERT_TRUE(picture && !picture->rgba.empty()) << "no picture of the entry's window";
  int danger = 0;
  for (int y = static_cast<int>(page_height / 2 - 180); y < static_cast<int>(page_height / 2 + 180); ++y)
    for (int x = static_cast<int>(page_width / 2 - 260); x < static_cast<int>(page_width / 2 + 260); ++x)
      if (near(picture->at(x, y), theme->danger, 30)) ++danger;
  EXPECT_GT(danger, 6) << "the entry window's status dot is not the failed run's colour";
}

// Appends an xdotool key command that types `text` with no pause between
// keys; unlike xdotool's type, other commands may follow it.
void add_keys(std::vector<std::string>& args, std::string_view text) {
  args.insert(args.end(), {"key", "--delay", "0"});
  for (char c : text) {
    switch (c) {
      case ' ': args.emplace_back("space"); break;
      case '/': args.emplace_back("slash"); break;
      case '-': args.emplace_back("minus"); break;
      case '.': args.emplace_back("period"); break;
      case ';': args.emplace_back("semicolon"); break;
      case '_': args.emplace_back("underscore"); break;
      case '\n': args.emplace_back("Return"); break;
      default:
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << "no key name for " << c;
        args.emplace_back(1, c);
    }
  }
}

class DockProgramWindowTest : public program_window::ProgramWindowTest {
protected:
  static constexpr int dock_width = 360;

  void SetUp() override {
    ProgramWindowTest::SetUp();
    write_config(fmt::format("[app]\ncommand_bar = false\nmetrics_panel = false\nagents_panel = false\n"
                             "activity_panel = true\ndock_collapsed = false\ndock_width = {}\n",
                             dock_width));
  }

  // The filter field: the first row, from the top, on which a long stretch
  // of the field's colour lies inside the dock's column; its middle.
  std::optional<std::pair<int, int>> find_filter_field(const Picture& picture) const {
    const int left = picture.width - dock_width;
    std::optional<std::pair<int, int>> top, bottom;
    for (int y = 20; y < picture.height / 2; ++y) {
      for (const auto& run : program_window::runs_of(picture, program_window::rgb_of(theme_.bg_deep), true, y, 200))
        if (run.first >= left && run.second < picture.width) {
          if (!top) top = std::pair{y, (run.first + run.second) / 2};
          bottom = std::pair{y, (run.first + run.second) / 2};
          break;
        }
      if (top && bottom && bottom->first < y) break;
    }
    if (!top) return std::nullopt;
    return std::pair{top->second, (top->first + bottom->first) / 2};
  }
};

TEST_F(DockProgramWindowTest, KeysTypedIntoTheFilterNeverReachTheShell) {
  start();
  std::optional<std::pair<int, int>> field;
  ASSERT_TRUE(wait_until([&] {
    field = find_filter_field(photograph());
    return field.has_value();
  })) << "no filter field in the dock\n"
      << log_text();
  // A person who clicks and types at once: each click and the keys on
  // either side of it are sent by one xdotool with no pause, so that they
  // reach the program together. First a click into the field and a start of
  // a line for it (without Enter, which would let go of the field).
  const fs::path leak = home_ / "leak", also_leak = home_ / "also-leak", done = home_ / "done";
  point_at(field->first, field->second);
  std::vector<std::string> args = {"click", "1"};
  add_keys(args, "touch " + leak.string() + " ; ");
  xdotool(args);
  // Then, with the pointer over the shell, more for the field, the click
  // back into the shell and a line for the shell. Keys that wrongly reached
  // the shell would run with that line.
  point_at(100, 200);
  args.clear();
  add_keys(args, "touch " + also_leak.string() + " ; ");
  args.insert(args.end(), {"click", "1"});
  add_keys(args, "touch " + done.string() + "\n");
  xdotool(args);

  // Every key typed after the click back reaches the shell.
  ASSERT_TRUE(wait_until([&] { return fs::exists(done); })) << "the shell lost keys typed right after the click\n"
                                                             << log_text();
  EXPECT_FALSE(fs::exists(leak)) << "the keys typed into the filter reached the shell";
  EXPECT_FALSE(fs::exists(also_leak)) << "the keys typed into the filter before the click reached the shell";
}

}  // namespace
}  // namespace tolvane::app
