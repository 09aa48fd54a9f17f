// The real program's window under a private X server: its size and title,
// pictures through the snapshot camera in two themes, the saved geometry
// restore, the session written when the window manager closes the window,
// a damaged session file, and a clean failure without a display.
#include "state/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include "app/tests/program_window.hpp"

#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_window::Picture;
using testkit::spawn;
using testkit::stop;
using testkit::wait_exit;
using testkit::xdotool;

// Generous: the sanitizer build starts the program several times slower.
constexpr auto patience = 20s;

class WindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    patience_ = patience;
  }

  // Starts the program with these arguments; the tests wait for its window.
  void start(const std::vector<std::string>& args = {}) { spawn_program({}, args); }

  // A picture of the window; the program takes the request file away.
  Picture photograph() {
    Picture picture = ProgramWindowTest::photograph();
    fs::path request = shot_;
    request += ".request";
    EXPECT_FALSE(fs::exists(request)) << "the request file stays";
    return picture;
  }

  void write_session(const std::string& text) {
    fs::create_directories(session_file_.parent_path());
    testkit::write_file(session_file_, text);
  }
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
                                        // (left of the dock, which runs down the right-hand side)
  } cases[] = {{"dravik", {0x0a, 0x0f, 0x12}}, {"midnight", {0x11, 0x11, 0x1b}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    start({"--theme", c.theme});
    ASSERT_FALSE(wait_for_window().empty()) << log_text();
    Picture picture = photograph();
    ASSERT_FALSE(picture.rgba.empty()) << log_text();
    EXPECT_EQ(picture.width, 1100);
    EXPECT_EQ(picture.height, 720);
    for (auto [x, y] : {std::pair{5, 5}, std::pair{5, 714}}) {
      const std::uint8_t* px = &picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4];
      EXPECT_EQ((std::array{px[0], px[1], px[2], px[3]}),
                (std::array<std::uint8_t, 4>{c.panel[0], c.panel[1], c.panel[2], 255}))
          << "at " << x << "," << y;
    }
    // The line follows the save, which flushes the picture and its folder
    // after the picture is in place: it may trail the file a little.
    const std::string saved_line = "snapshot :: saved " + shot_.string() + " (1100x720 px";
    EXPECT_TRUE(wait_until([&] { return logged(saved_line); })) << log_text();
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
  EXPECT_EQ(log_text().find("popping confirmation modal"), std::string::npos) << log_text();
  auto saved = read_session_state(testkit::read_file(session_file_));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_TRUE(saved->window);
  EXPECT_NE(log_text().find("on_exit: persisting session"), std::string::npos) << log_text();
}

TEST_F(WindowTest, WindowManagerCloseSavesTheWindow) {
  start();
  ASSERT_FALSE(wait_for_window().empty()) << log_text();
  // The close asks first; "quit" is the dialog's first button, in the
  // middle of the window.
  ASSERT_EQ(quit_through_the_dialog(), 0) << log_text();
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
    pid_t pid = spawn({program_window::program_path().string()}, env, dir / "err.txt");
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
