// The frame's order of work as the application runs it: the interface
// scale, the close request, the session saved when it changed at most every
// two seconds, saved tabs written back untouched, the keep-alive repaint,
// and the save at exit.
#include "app/app.hpp"

#include "app/window/zoom.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A frame whose widget phase is a real toolkit frame without a window.
class TestFrame : public Frame {
public:
  // The caller supplies the time, so tests can step over the save spacing without waiting. Inner
  // and outer rectangles are equal and start at 0, 0.
  TestFrame(Clock::time_point at, float width, float height) {
    now = at;
    viewport.focused = true;
    viewport.minimized = false;
    viewport.maximized = false;
    viewport.fullscreen = false;
    viewport.inner_rect = Rect{0, 0, width, height};
    viewport.outer_rect = Rect{0, 0, width, height};
  }
  ~TestFrame() override {
    // Dear ImGui needs every NewFrame closed before the next one, which is why the tests put
    // successive frames in their own blocks. A frame whose widgets never began has nothing to
    // close.
    if (begun) ImGui::EndFrame();
  }
  void begin_widgets() override {
    ImGuiIO& io = ImGui::GetIO();
    // The toolkit's surface stays 800 × 600 whatever the viewport says; the sizes the tests check
    // come from the viewport.
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    begun = true;
  }
  bool begun = false;
};

class AppTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Static, so the directory outlives the suite's tests; home_ only points at it.
    static testkit::TempDir home;
    home_ = &home;
    setenv("TOLVANE_HOME", home.path().c_str(), 1);
    // A value inherited from the caller's environment must not reach the tests.
    unsetenv("TOLVANE_SNAPSHOT");
    ImGui::CreateContext();
    // Keeps Dear ImGui from writing its own settings file into the working directory.
    ImGui::GetIO().IniFilename = nullptr;
    log::Options capture;
    capture.filter = "info";
    capture.to_stderr = false;
    capture.capture = [](log::Level, std::string_view, std::string_view message) {
      lines().emplace_back(message);
    };
    log::install_for_tests(capture);
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }
  // A function-local static, because the log callback has no fixture to write to and googletest
  // builds a new one for each test.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
  }
  void SetUp() override {
    // The captured lines and the home directory are shared by the suite, so each test begins by
    // clearing the lines and removing the session file. Removing a file that does not exist is no
    // error.
    lines().clear();
    file_ = home_->path() / "config" / "tolvane" / "session.json";
    fs::remove(file_);
  }

  App make_app() {
    CreationContext context;
    return app_new(context);
  }
  SessionState saved() {
    auto state = read_session_state(testkit::read_file(file_));
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // file that cannot be read fails the test and yields an empty state.
    EXPECT_TRUE(state.has_value()) << state.error();
    return state.value_or(SessionState{});
  }

  static testkit::TempDir* home_;
  fs::path file_;
};
testkit::TempDir* AppTest::home_ = nullptr;

TEST_F(AppTest, SessionIsSavedWhenItChangesAtMostEveryTwoSeconds) {
  App app = make_app();
  // All frame times are offsets from this one point, so the spacing is exact however slowly the
  // test runs.
  auto t0 = Clock::now();
  {
    TestFrame first(t0, 1100, 720);
    app_update(app, first);
    EXPECT_EQ(first.repaint_after(), std::chrono::duration_cast<Clock::duration>(60s));  // keep-alive
  }
  // ASSERT stops here when nothing was written, before saved() tries to read the file.
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(saved().window->size, (std::array{1100.0f, 720.0f}));

  // A resize half a second later waits for the spacing, with a repaint
  // asked for at the moment the save becomes due.
  {
    TestFrame resized(t0 + 500ms, 900, 600);
    app_update(app, resized);
    ASSERT_TRUE(resized.repaint_after());
    // The first frame saved at t0, so the next save is due at t0 + 2 s, 1.5 s from here. This
    // earlier wish must win over the 60 s keep-alive asked for later in the same frame.
    EXPECT_EQ(*resized.repaint_after(), std::chrono::duration_cast<Clock::duration>(1500ms));
  }
  EXPECT_EQ(saved().window->size, (std::array{1100.0f, 720.0f}));
  {
    // Exactly at the deadline, which already counts as due.
    TestFrame due(t0 + 2s, 900, 600);
    app_update(app, due);
  }
  EXPECT_EQ(saved().window->size, (std::array{900.0f, 600.0f}));

  // Nothing changed: no save, however long it has been.
  fs::remove(file_);
  {
    // Far beyond the two seconds, so only the unchanged fingerprint holds the save back; the
    // removed file would reappear if one happened.
    TestFrame idle(t0 + 30s, 900, 600);
    app_update(app, idle);
  }
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AppTest, SavedTabsAndDeckAreWrittenBackUntouched) {
  fs::create_directories(file_.parent_path());
  // Written before make_app, because the application reads the session while it is created. The
  // deck's cell names its tab by position in the list, here 0.
  testkit::write_file(file_, R"({"version": 1,
    "tabs": [{"kind": "shell", "cwd": "/tmp", "user_title": "build", "last_command": null}],
    "deck": {"rows": [{"weight": 1.0, "cells": [{"tab": 0, "weight": 1.0}]}]},
    "active": 0,
    "window": {"size": [1000.0, 700.0], "pos": [5.0, 6.0]}})");
  App app = make_app();
  ASSERT_TRUE(app.saved_window);
  EXPECT_EQ(app.saved_window->size, (std::array{1000.0f, 700.0f}));
  {
    TestFrame frame(Clock::now(), 1000, 700);
    app_update(app, frame);
  }
  app_on_exit(app);
  SessionState state = saved();
  // Checked with ASSERT, as the next line indexes the first tab.
  ASSERT_EQ(state.tabs.size(), 1u);
  EXPECT_EQ(state.tabs[0].user_title, "build");
  ASSERT_TRUE(state.deck);
  EXPECT_EQ(state.deck->rows.size(), 1u);
  EXPECT_EQ(state.active, 0u);
  // The count of one also shows that no extra shell was opened beside the restored tab.
  EXPECT_NE(std::find(lines().begin(), lines().end(), "on_exit: persisting session (1 tabs)"), lines().end());
}

TEST_F(AppTest, CloseRequestAsksFirstUnlessQuitWasChosen) {
  App app = make_app();
  {
    TestFrame frame(Clock::now(), 1100, 720);
    frame.viewport.close_requested = true;
    frame.input.events.push_back(CloseRequestEvent{});
    app_update(app, frame);
    EXPECT_TRUE(app.quit_modal_open);
    EXPECT_FALSE(app.quit_intent);
    EXPECT_TRUE(frame.close_cancelled());
    EXPECT_EQ(std::count(lines().begin(), lines().end(), "close_requested from OS — popping confirmation modal"), 1);
  }
  {
    // Asked again while the dialog is open: the window closes.
    TestFrame frame(Clock::now(), 1100, 720);
    frame.viewport.close_requested = true;
    app_update(app, frame);
    // The dialog left open by the first frame is the only thing that changed, and it is enough to
    // let the close through.
    EXPECT_FALSE(frame.close_cancelled());
    // Still one line: the second request did not ask again.
    EXPECT_EQ(std::count(lines().begin(), lines().end(), "close_requested from OS — popping confirmation modal"), 1);
  }
  // The dialog is closed again, so that only the chosen quit can explain why the close goes
  // through.
  app.quit_modal_open = false;
  app.quit_intent = true;
  TestFrame frame(Clock::now(), 1100, 720);
  frame.viewport.close_requested = true;
  app_update(app, frame);
  EXPECT_FALSE(frame.close_cancelled());
}

TEST_F(AppTest, InterfaceScaleFollowsTheTextSize) {
  App app = make_app();
  app.font_size = 24.0f;
  {
    TestFrame frame(Clock::now(), 1100, 720);
    app_update(app, frame);
  }
  EXPECT_FLOAT_EQ(ui_zoom(), 1.5f);
  // A size that is not a number must give the plain scale of 1 and not spread into the layout.
  app.font_size = std::nanf("");
  {
    TestFrame frame(Clock::now(), 1100, 720);
    app_update(app, frame);
  }
  EXPECT_FLOAT_EQ(ui_zoom(), 1.0f);
}

}  // namespace
}  // namespace tolvane::app
