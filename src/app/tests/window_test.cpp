// The real program's window under a private X server: its size and title,
// pictures through the snapshot camera in two themes, the saved geometry
// restore, the session written when the window manager closes the window,
// a damaged session file, and a clean failure without a display.
#include "session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the sanitizer build starts the program several times slower.
constexpr auto patience = 20s;

fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "tolvane"; }

using testkit::spawn;
using testkit::stop;
using testkit::wait_exit;
using testkit::x_server;
using testkit::xdotool;

class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(x_server().display().empty()) << "Xvfb did not start";
    home_ = dir_.path() / "home";
    session_file_ = home_ / "config" / "tolvane" / "session.json";
    log_ = dir_.path() / "log.txt";
    shot_ = dir_.path() / "shot.png";
  }
  void TearDown() override { stop(pid_); }

  void start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv,
                 {{"DISPLAY", x_server().display()},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"TOLVANE_HOME", home_.string()},
                  {"TOLVANE_SNAPSHOT", shot_.string()},
                  {"TOLVANE_THEME", std::nullopt},
                  {"REZIZAZE_THEME", std::nullopt},
                  {"TOLVANE_LOG", "info"},
                  {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                  // The GL driver keeps allocations until exit.
                  {"ASAN_OPTIONS", "detect_leaks=0"}},
                 log_);
    ASSERT_GT(pid_, 0);
  }

  // The window's X id, once it is mapped; empty when it never shows.
  std::string wait_for_window() {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      std::string out = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid_), "--name", "^tolvane$"});
      if (!out.empty()) return out.substr(0, out.find('\n'));
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::string log_text() const { return testkit::read_file(log_); }

  // Touches the request file and waits for the picture; returns its pixels.
  std::vector<std::uint8_t> photograph(int& width, int& height) {
    fs::path request = shot_;
    request += ".request";
    fs::remove(shot_);
    testkit::write_file(request, "");
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until && (!fs::exists(shot_) || fs::exists(request)))
      std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(fs::exists(request)) << "the request file stays";
    int channels = 0;
    stbi_uc* pixels = stbi_load(shot_.c_str(), &width, &height, &channels, 4);
    if (!pixels) return {};
    std::vector<std::uint8_t> out(pixels, pixels + static_cast<size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return out;
  }

  void write_session(const std::string& text) {
    fs::create_directories(session_file_.parent_path());
    testkit::write_file(session_file_, text);
  }

  testkit::TempDir dir_;
  fs::path home_, session_file_, log_, shot_;
  pid_t pid_ = -1;
};

TEST_F(WindowTest, OpensAt1100x720TitledTolvane) {
  start();
  std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << log_text();
  EXPECT_EQ(xdotool({"getwindowname", window}), "tolvane\n");
  EXPECT_NE(xdotool({"getwindowgeometry", window}).find("Geometry: 1100x720"), std::string::npos);
  EXPECT_EQ(log_text().find("window :: restoring"), std::string::npos);  // nothing saved yet
}

TEST_F(WindowTest, SnapshotShowsTheChosenThemesBackground) {
  const struct {
    const char* theme;
    std::array<std::uint8_t, 3> panel;  // the theme's bg_bar: the tab strip above, the command bar below
  } cases[] = {{"dravik", {0x0a, 0x0f, 0x12}}, {"midnight", {0x11, 0x11, 0x1b}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    start({"--theme", c.theme});
    ASSERT_FALSE(wait_for_window().empty()) << log_text();
    int w = 0, h = 0;
    auto pixels = photograph(w, h);
    ASSERT_FALSE(pixels.empty()) << log_text();
    EXPECT_EQ(w, 1100);
    EXPECT_EQ(h, 720);
    for (auto [x, y] : {std::pair{5, 5}, std::pair{1094, 714}}) {
      const std::uint8_t* px = &pixels[(static_cast<size_t>(y) * w + x) * 4];
      EXPECT_EQ((std::array{px[0], px[1], px[2], px[3]}),
                (std::array<std::uint8_t, 4>{c.panel[0], c.panel[1], c.panel[2], 255}))
          << "at " << x << "," << y;
    }
    EXPECT_NE(log_text().find("snapshot :: saved " + shot_.string() + " (1100x720 px"), std::string::npos)
        << log_text();
    stop(pid_);
    pid_ = -1;
  }
}

TEST_F(WindowTest, RestoresTheSavedGeometryAndLogsIt) {
  write_session(R"({"version": 1, "tabs": [], "deck": null,
                    "window": {"size": [1280.4, 799.5], "maximized": true}})");
  start();
  std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << log_text();
  EXPECT_NE(log_text().find("window :: restoring 1280x800 at None, maximized"), std::string::npos)
      << log_text();
  EXPECT_NE(xdotool({"getwindowgeometry", window}).find("Geometry: 1280x800"), std::string::npos);
}

// A termination signal (a logout, a service manager) is not a question for
// the user: the program ends at once and still saves its session.
TEST_F(WindowTest, TerminationSignalEndsWithoutAskingAndSavesTheSession) {
  start();
  std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << log_text();
  kill(pid_, SIGTERM);
  auto status = wait_exit(pid_, patience);
  pid_ = -1;
  ASSERT_EQ(status, 0) << log_text();
  EXPECT_EQ(log_text().find("asking first"), std::string::npos) << log_text();
  auto saved = read_session_state(testkit::read_file(session_file_));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_TRUE(saved->window);
  EXPECT_NE(log_text().find("on_exit: persisting session"), std::string::npos) << log_text();
}

TEST_F(WindowTest, WindowManagerCloseSavesTheWindow) {
  start();
  std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << log_text();
  testkit::request_window_close(window);  // as a window manager's close button does
  // The close asks first; "quit" is the dialog's first button, in the
  // middle of the window.
  auto asked_until = std::chrono::steady_clock::now() + patience;
  while (log_text().find("asking first") == std::string::npos && std::chrono::steady_clock::now() < asked_until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(log_text().find("asking first"), std::string::npos) << log_text();
  // Pointer moves go through the XTest device, at screen places.
  std::string geometry = xdotool({"getwindowgeometry", "--shell", window});
  auto value_of = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
  };
  xdotool({"mousemove", std::to_string(value_of("X") + 380), std::to_string(value_of("Y") + 339)});
  int w = 0, h = 0;
  photograph(w, h);  // a frame has seen the pointer over the button
  xdotool({"click", "1"});
  auto status = wait_exit(pid_, patience);
  pid_ = -1;
  ASSERT_EQ(status, 0) << log_text();
  auto saved = read_session_state(testkit::read_file(session_file_));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_TRUE(saved->window);
  EXPECT_EQ(saved->window->size, (std::array{1100.0f, 720.0f}));
  EXPECT_FALSE(saved->window->maximized);
  EXPECT_TRUE(saved->saved_at);
  EXPECT_NE(log_text().find("on_exit: persisting session (1 tabs)"), std::string::npos) << log_text();
  EXPECT_EQ(fs::status(session_file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WindowTest, DamagedSessionIsRefusedAndTheWindowStillOpens) {
  write_session(R"({"version": 1, "tabs": [{"kind": "shell", "cwd": )");
  start();
  std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << log_text();
  std::string log = log_text();
  EXPECT_NE(log.find("session: "), std::string::npos) << log;
  EXPECT_NE(log.find(session_file_.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("window :: restoring"), std::string::npos);
  EXPECT_NE(xdotool({"getwindowgeometry", window}).find("Geometry: 1100x720"), std::string::npos);
}

TEST(WindowWithoutDisplay, FailsCleanly) {
  testkit::TempDir dir;
  const std::vector<std::map<std::string, std::optional<std::string>>> environments = {
      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
      {{"DISPLAY", ":31999"}, {"WAYLAND_DISPLAY", std::nullopt}},  // a display nobody serves
  };
  for (auto env : environments) {
    env["TOLVANE_HOME"] = dir.path().string();
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    pid_t pid = spawn({program_path().string()}, env, dir / "err.txt");
    ASSERT_GT(pid, 0);
    auto status = wait_exit(pid, patience);
    if (!status) stop(pid);
    EXPECT_EQ(status, 1) << env["DISPLAY"].value_or("(no DISPLAY)");
    std::string err = testkit::read_file(dir / "err.txt");
    EXPECT_NE(err.find("Error: "), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tolvane
