// The companion's tile in a real window under a private X server, with a
// held proposal in its conversation (a write the companion may not make on
// its own): the proposal shows tolvane's framed account of its buttons in
// the theme's panel, warning and text colours, follows a theme switch on
// the next frame, and its "Don't run" button, clicked with the real
// pointer, answers the line without running anything. The face above it,
// in pixel mode, is the glyph figure under a frame titled
// "DAEMON // STANDBY", and in the drawn avatar's mode, with no avatar
// loaded, an empty square. Pictures come from the program's snapshot camera.
#include "app/companion/companion_tab.hpp"
#include "app/companion/face_view.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "app/window/runner.hpp"
#include "app/window/snapshot.hpp"
#include "app/window/zoom.hpp"
#include "config/theme.hpp"
#include "daemon/actions.hpp"
#include "daemon/explain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include "app/tests/program_window.hpp"

#include <fmt/format.h>
#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>
#include <unistd.h>

#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;
using testkit::x_server;
using testkit::xdotool;

// Generous: the sanitizer build and a loaded machine are slow.
constexpr auto patience = 30s;
constexpr float page_width = 900.0f, page_height = 640.0f;
// The face row: a 150-point face at the tile's top left (its content
// starts 10 points in and 8 down, the header line above the face).
constexpr int conversation_top = 200;

bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = patience) {
  return program_window::wait_until(condition, limit, 25ms);
}

Rgb rgb(Color color) { return program_window::rgb_of(color); }

struct PageState {
  std::mutex mutex;
  std::optional<std::string> switch_to;  // a theme to switch to on the next frame
  std::string avatar_mode = "pixel";
  std::string theme_now;
  bool resolved = false;                 // the proposal's line has been answered
  std::vector<std::string> system_lines;
  float title_width = 0;                 // "DAEMON // STANDBY" in the frame's title font
  bool give_up = false;
};

// A held proposal as the companion posts one: its words, the button that
// runs the call, "Don't run", and tolvane's account of the call.
daemon::ChatMessage held_proposal(const daemon::ToolCall& call) {
  daemon::ChatMessage line = daemon::new_chat_message(
      daemon::ChatSpeaker::Daemon, "I'd do this on my own, but words from outside this computer (a plugin's "
                                   "output) are in view right now — so it waits for your click.");
  auto run = std::make_shared<daemon::ChatAction>();
  run->kind = daemon::ActionKind::Affirm;
  run->call = call;
  run->label = daemon::action_button_label(call);
  run->id = daemon::new_uuid_v4();
  auto decline = std::make_shared<daemon::ChatAction>();
  decline->kind = daemon::ActionKind::Dismiss;
  decline->label = "Don't run";
  decline->id = daemon::new_uuid_v4();
  line.actions = {run, decline};
  line.consent = fmt::format("▸ {}\n{}", run->label, daemon::explain_actions(call, {}, std::nullopt));
  return line;
}

class CompanionPage final : public Application {
public:
  CompanionPage(PageState& state, fs::path shot, daemon::ToolCall call) : state_(state) {
    snapshot_ = snapshot_from_env_value(shot.string());
    apply_theme_visuals();
    auto handle = std::make_shared<daemon::DaemonHandle>();
    handle->shared = std::make_shared<daemon::DaemonShared>();
    handle->shared->persona_name = "Daemon";
    handle->shared->brain_label = "(none)";
    handle->shared->gate_label = "(none)";
    handle->slots = std::make_shared<daemon::DaemonSlots>();
    handle->actions = std::make_shared<daemon::ActionDesk>();
    handle->commands = std::make_shared<base::Channel<daemon::DaemonCommand>>(daemon::daemon_channel_capacity);
    handle->shared->chat.push_back(daemon::new_chat_message(daemon::ChatSpeaker::User, "tidy notes.txt"));
    handle->shared->chat.push_back(held_proposal(call));
    proposal_id_ = handle->shared->chat.back().id;
    view_.handle = handle;
    view_.avatar_mode = "pixel";
  }

  void update(Frame& frame) override {
    set_ui_zoom(1.0f);
    want_text_sizes(text_sizes_for(1.0f));
    frame.begin_widgets();
    {
      std::lock_guard lock(state_.mutex);
      if (state_.switch_to) {
        if (switch_theme(*state_.switch_to, [] { apply_theme_visuals(); })) state_.theme_now = *state_.switch_to;
        state_.switch_to.reset();
      }
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    {
      std::lock_guard lock(state_.mutex);
      view_.avatar_mode = state_.avatar_mode;
    }
    daemon_tab_ui(view_, frame, 1, Rect{0, 0, page_width, page_height});
    ImGui::End();
    {
      std::lock_guard lock(state_.mutex);
      state_.title_width = text_width(mono_font(), 10.0f, "DAEMON // STANDBY");
      std::lock_guard shared(view_.handle->shared->mutex);
      state_.system_lines.clear();
      for (const daemon::ChatMessage& line : view_.handle->shared->chat) {
        if (line.id == proposal_id_) state_.resolved = line.resolved;
        if (line.speaker == daemon::ChatSpeaker::System) state_.system_lines.push_back(line.body);
      }
      if (state_.give_up) frame.request_close();
    }
    if (snapshot_) snapshot_step(*snapshot_, frame);
    frame.request_repaint_after(std::chrono::milliseconds(100));
  }

  bool persist_toolkit_memory() const override { return false; }

private:
  PageState& state_;
  DaemonState view_;
  std::string proposal_id_;
  std::optional<SnapshotRecord> snapshot_;
};

// What the driver saw, written down by the page's process for the test.
struct Seen {
  std::string outcome = "ok";
  std::string first_theme, second_theme;
  Picture before, after_switch, after_click;
  float title_width = 0;
  std::vector<std::string> system_lines;
};

// The explanation box in the conversation (the input row at the bottom
// left out).
std::optional<Box> explanation_bounds(const Picture& picture, Color panel) {
  return program_window::explanation_box(picture, {0, conversation_top, picture.width, picture.height - 100}, panel);
}

// The buttons under it, as far as the page's right margin.
std::vector<Box> button_labels(const Picture& picture, const Box& box, Color fill) {
  return program_window::button_labels(picture, box, picture.width - 10, fill);
}

class CompanionTileWindowTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(x_server().display().empty()) << "Xvfb did not start"; }
  testkit::TempDir dir_;
};

// Two built-in themes whose panel, warning and text colours all differ.
std::pair<std::string, std::string> two_themes() {
  const Theme first = *load_theme(default_theme_name);
  for (const BuiltinTheme& other : builtin_themes()) {
    const auto theme = load_theme(other.name);
    if (theme && theme->bg_panel != first.bg_panel && theme->amber != first.amber && theme->fg_bright != first.fg_bright)
      return {std::string(default_theme_name), std::string(other.name)};
  }
  return {};
}

// The page runs in a child process that ends with _exit: the GL driver
// keeps allocations until exit, which the leak checker would otherwise
// report against this test.
TEST_F(CompanionTileWindowTest, AHeldProposalShowsTolvanesAccountAcrossAThemeSwitchAndDontRunAnswersIt) {
  const auto [first_name, second_name] = two_themes();
  ASSERT_FALSE(second_name.empty()) << "no second theme with other colours";
  const Theme first = *load_theme(first_name), second = *load_theme(second_name);
  const fs::path shot = dir_.path() / "companion-tile.png";
  const fs::path target = dir_.path() / "notes.txt";
  daemon::WriteFile write;
  write.path = target.string();
  write.contents = "buy milk\ncall Ada";
  const daemon::ToolCall call{write};

  const fs::path results = dir_.path() / "results";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DISPLAY", x_server().display().c_str(), 1);
    setenv("TOLVANE_HOME", dir_.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    PageState state;
    std::string outcome = "ok";
    std::thread driver([&] {
      const std::string window = program_window::find_window("companion page", std::nullopt, patience);
      auto fail = [&](std::string why) {
        outcome = std::move(why);
        std::lock_guard lock(state.mutex);
        state.give_up = true;
      };
      if (window.empty()) return fail("the page's window never appeared");
      struct Closer {
        std::string window;
        ~Closer() { testkit::request_window_close(window); }
      } closer{window};
      auto read = [&](auto get) {
        std::lock_guard lock(state.mutex);
        return get();
      };
      xdotool({"windowfocus", "--sync", window});
      xdotool({"mousemove", "--window", window, "5", "5"});
      Picture picture;
      if (!eventually([&] { return explanation_bounds(picture = program_window::photograph(shot, patience), first.bg_panel).has_value(); }))
        return fail("no explanation box showed");
      fs::copy_file(shot, dir_.path() / "before.png");

      { std::lock_guard lock(state.mutex); state.switch_to = second_name; }
      if (!eventually([&] { return read([&] { return state.theme_now == second_name; }); }))
        return fail("the theme never switched");
      if (!eventually([&] { return explanation_bounds(picture = program_window::photograph(shot, patience), second.bg_panel).has_value(); }))
        return fail("no explanation box in the second theme");
      fs::copy_file(shot, dir_.path() / "after-switch.png");

      const std::optional<Box> box = explanation_bounds(picture, second.bg_panel);
      const std::vector<Box> labels = button_labels(picture, *box, second.bg_bar);
      if (labels.size() != 2) {
        std::string where;
        for (const Box& label : labels) where += fmt::format(" [{}..{} × {}..{}]", label.x0, label.x1, label.y0, label.y1);
        return fail(fmt::format("{} button labels under the box {}..{}, not 2:{}", labels.size(), box->y0, box->y1, where));
      }
      const Box dont = labels[1];
      // On a busy machine a press and its release can reach the page in one
      // frame and count as no click: the click is tried again then.
      for (int attempt = 0; attempt < 5 && !read([&] { return state.resolved; }); ++attempt) {
        xdotool({"mousemove", "--window", window, std::to_string((dont.x0 + dont.x1) / 2),
                 std::to_string((dont.y0 + dont.y1) / 2), "click", "1"});
        eventually([&] { return read([&] { return state.resolved; }); }, 5s);
      }
      if (!read([&] { return state.resolved; })) return fail("\"Don't run\" never answered the proposal");
      xdotool({"mousemove", "--window", window, "5", "5"});
      eventually([&] { return !explanation_bounds(program_window::photograph(shot, patience), second.bg_panel); });
      fs::copy_file(shot, dir_.path() / "after-click.png");

      // The drawn avatar's mode while no avatar is loaded: the square holds
      // nothing but its fill, under its frame.
      { std::lock_guard lock(state.mutex); state.avatar_mode = "kroml"; }
      const Rgb pink = rgb(*daemon::glyph_cell_color(U'p'));
      if (!eventually([&] {
            return !program_window::bounds_of(program_window::photograph(shot, patience), {0, 32, 166, conversation_top},
                                              [&](Rgb p) { return p == pink; });
          }))
        return fail("the glyph face stayed in kroml mode");
      fs::copy_file(shot, dir_.path() / "kroml.png");
    });
    WindowOptions options;
    options.title = "companion page";
    options.inner_size = {page_width, page_height};
    auto result = run_native("companion page", options,
                             [&](CreationContext&) { return std::make_unique<CompanionPage>(state, shot, call); });
    driver.join();
    if (!result) outcome = "failed: " + result.error();
    std::string lines;
    for (const std::string& line : state.system_lines) lines += line + "\x1f";
    testkit::write_file(results, fmt::format("{}\n{}\n{}\n", outcome, state.title_width, lines));
    _exit(0);
  }
  int status = 0;
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 4 * patience)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the page never closed";
  }
  std::istringstream lines(testkit::read_file(results));
  std::string outcome, title_width, system_lines;
  std::getline(lines, outcome);
  std::getline(lines, title_width);
  std::getline(lines, system_lines);
  ASSERT_EQ(outcome, "ok");

  // The box: framed in the warning colour, filled with the panel colour,
  // holding the heading in the warning colour and the account in the text
  // colour; after the switch in the second theme's colours, none of the first's.
  for (const auto& [picture_name, theme, old] :
       {std::tuple{"before.png", &first, &second}, std::tuple{"after-switch.png", &second, &first}}) {
    SCOPED_TRACE(picture_name);
    const Picture picture = program_window::read_picture(dir_.path() / picture_name);
    const std::optional<Box> box = explanation_bounds(picture, theme->bg_panel);
    ASSERT_TRUE(box);
    EXPECT_GT(box->x1 - box->x0, 300) << "the heading line does not fit the box";
    const Box framed{box->x0 - 2, box->y0 - 2, box->x1 + 2, box->y1 + 2};
    auto count = [&](Color color, int tolerance) {
      int n = 0;
      for (int y = framed.y0; y < framed.y1; ++y)
        for (int x = framed.x0; x < framed.x1; ++x) n += program_window::near(picture.at(x, y), rgb(color), tolerance);
      return n;
    };
    EXPECT_GT(count(theme->amber, 40), 40) << "no heading or border in the warning colour";
    EXPECT_GT(count(theme->fg_bright, 40), 40) << "no account in the text colour";
    EXPECT_EQ(program_window::pixels_in(picture, framed, rgb(old->bg_panel)), 0);
    // The border runs along the fill's top edge.
    bool border = false;
    for (int y = box->y0 - 2; y <= box->y0; ++y)
      border = border || program_window::near(picture.at((box->x0 + box->x1) / 2, y), rgb(theme->amber), 90);
    EXPECT_TRUE(border) << "no border above the box's fill";

    // The face: the glyph figure's pink head inside the square, under a
    // frame whose title is "DAEMON // STANDBY" in the lightened accent,
    // set into the frame's top edge after its corner arm.
    const Box face_area{0, 32, 166, conversation_top};  // below the header line
    const std::optional<Box> head = program_window::bounds_of(
        picture, face_area, [](Rgb p) { return p == rgb(*daemon::glyph_cell_color(U'p')); });
    ASSERT_TRUE(head);
    EXPECT_GT(head->x1 - head->x0, 40);
    const std::optional<Box> frame = program_window::bounds_of(
        picture, face_area, [&](Rgb p) { return program_window::near(p, rgb(theme->cyan), 50); });
    ASSERT_TRUE(frame);
    EXPECT_NEAR(frame->x1 - frame->x0, 150, 3);
    // The title's letters stand above the frame's top line, where nothing
    // else is drawn: the tops of its capitals span the whole title.
    const std::optional<Box> title = program_window::bounds_of(
        picture, {frame->x0, frame->y0 - 4, frame->x1, frame->y0 - 1}, [&](Rgb p) {
          return !program_window::near(p, rgb(theme->bg_deep), 30) && !program_window::near(p, rgb(theme->bg_bar), 30);
        });
    ASSERT_TRUE(title);
    EXPECT_NEAR(title->x1 - title->x0, std::stof(title_width), 4.0f)
        << "the title is not DAEMON // STANDBY: " << title->x0 << ".." << title->x1 << " in " << frame->x0 << ".."
        << frame->x1 << ", rows from " << frame->y0;
  }

  // After "Don't run": answered with its System line, the box gone, and the
  // write never made.
  const Picture after = program_window::read_picture(dir_.path() / "after-click.png");
  EXPECT_FALSE(explanation_bounds(after, second.bg_panel));
  EXPECT_NE(system_lines.find("⨯ Don't run"), std::string::npos) << system_lines;
  EXPECT_FALSE(fs::exists(target));

  // Without an avatar the square is its fill and frame alone.
  const Picture kroml = program_window::read_picture(dir_.path() / "kroml.png");
  const Box face_area{0, 32, 166, conversation_top};
  const std::optional<Box> frame = program_window::bounds_of(
      kroml, face_area, [&](Rgb p) { return program_window::near(p, rgb(second.cyan), 50); });
  ASSERT_TRUE(frame);
  const Box square{frame->x0 + 12, frame->y0 + 12, frame->x1 - 12, frame->y1 - 12};
  EXPECT_EQ(program_window::pixels_in(kroml, square, rgb(second.bg_deep)),
            (square.x1 - square.x0) * (square.y1 - square.y0));
}

}  // namespace
}  // namespace tolvane::app
