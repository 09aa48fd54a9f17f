// The session cell drawn headless: which lines it has (title or prompt,
// the action only while busy, narration or last text), the closed tab's
// line in amber, a quiet computer's session dimmed without halo, and its
// click; and the wrapping of labels cut with "…".
#include "app/panels/agent_cells.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

namespace tolvane::app {
namespace {

using K = agents::AgentPlace::Kind;

// Tests change row and place, call frame(), then judge the cell by the vertex colours returned, by
// height and by the actions it appended. The ImGui context is shared by the whole suite, while
// gtest builds these fields afresh for each test.
class AgentCellsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    // Without a file name ImGui neither loads nor saves window settings, so no earlier run can
    // affect the layout.
    ImGui::GetIO().IniFilename = nullptr;
    apply_theme_visuals();
    refresh_fonts();
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }

  void SetUp() override {
    row.session_id = "s1";
    row.name = "fix-build";
    row.cwd = "/work/app/";
    row.status = {agents::LiveStatus::Kind::Busy, ""};
    row.status_since = now - std::chrono::seconds(30);
    place.kind = K::DeckTile;
    place.tab_id = 7;
  }

  // One frame of the cell in a 300-wide window; the vertex colours it drew.
  std::vector<ImU32> frame(float x = -1, float y = -1, bool left = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(400, 400);
    io.DeltaTime = 1.0f / 60.0f;
    // ImGui takes -FLT_MAX as no mouse at all, so by default nothing is hovered.
    io.MousePos = x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : ImVec2(x, y);
    io.MouseDown[0] = left;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 400));
    // Begin reads the padding, so it is pushed before and popped straight after. With none, the
    // cell starts in the window's corner and a click at (100, 10) lands on it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("cells", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    const float before = ImGui::GetCursorPosY();
    // Begin may already have drawn the window's background; counting from here keeps those
    // vertices out of the result.
    const int vertices = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    claude_session_cell(row, place, now, actions);
    height = ImGui::GetCursorPosY() - before;
    std::vector<ImU32> colours;
    const auto& buffer = ImGui::GetWindowDrawList()->VtxBuffer;
    for (int i = vertices; i < buffer.Size; ++i) colours.push_back(buffer[i].col);
    ImGui::End();
    // The draw list has been read by now, so the frame ends without Render and needs no graphics
    // backend.
    ImGui::EndFrame();
    return colours;
  }
  // Matches the packed colour exactly, alpha included, so a dimmed shade does not count as its
  // full colour.
  static bool has(const std::vector<ImU32>& colours, Color colour) {
    return std::find(colours.begin(), colours.end(), paint(colour)) != colours.end();
  }

  const UtcTime now{std::chrono::seconds(1'800'000'000)};
  agents::SessionRow row;
  agents::AgentPlace place;
  std::vector<agents::CellAction> actions;
  // Overwritten by each frame(), so a test copies it before drawing again.
  float height = 0.0f;
};

TEST_F(AgentCellsTest, LinesFollowWhatTheSessionHas) {
  const ThemeHandle theme = current_theme();
  frame();
  const float bare = height;
  row.last_prompt = "make the build pass";
  frame();
  const float with_prompt = height;
  EXPECT_GT(with_prompt, bare);

  // The action shows only while busy; the narration while busy, the last
  // text otherwise.
  row.action_tool = "Bash";
  row.action_summary = "make test";
  row.narration = "running the tests";
  // Both texts are set at once, so the status alone decides which is drawn. The heights must then
  // rank bare, prompt, idle, busy.
  row.last_text = "all green";
  auto busy = frame();
  EXPECT_TRUE(has(busy, theme->neon.scaled(0.85f)));
  const float busy_height = height;
  row.status = {agents::LiveStatus::Kind::Idle, ""};
  auto idle = frame();
  EXPECT_FALSE(has(idle, theme->neon.scaled(0.85f)));
  EXPECT_LT(height, busy_height);
  EXPECT_GT(height, with_prompt);
}

TEST_F(AgentCellsTest, ClosedTabsLineIsAmberAndAClickBringsItBack) {
  const ThemeHandle theme = current_theme();
  EXPECT_FALSE(has(frame(), theme->amber));
  place.closed = true;
  place.minutes_left = 1;
  EXPECT_TRUE(has(frame(), theme->amber));
  // A click takes three frames: the pointer arrives, the button goes down, then it comes up over
  // the same spot.
  frame(100, 10);
  frame(100, 10, true);
  frame(100, 10);
  // Stops the test when nothing was asked for, before actions[0] is read.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], agents::CellAction(agents::BringTabBack{7}));
}

TEST_F(AgentCellsTest, QuietComputersSessionIsDimmedWithoutHalo) {
  const ThemeHandle theme = current_theme();
  auto live = frame();
  EXPECT_TRUE(has(live, theme->fg_bright));
  EXPECT_TRUE(has(live, theme->neon.scaled(0.22f)));  // the dot's halo
  // Clears the deck tile and tab 7 from SetUp, which would otherwise still be there to go to.
  place = {};
  place.kind = K::OtherComputer;
  place.computer = "studio";
  place.quiet = true;
  auto quiet = frame();
  EXPECT_TRUE(has(quiet, theme->fg_bright.scaled(0.6f)));
  EXPECT_FALSE(has(quiet, theme->fg_bright));
  EXPECT_TRUE(has(quiet, theme->fg_ghost));
  EXPECT_FALSE(has(quiet, theme->fg_ghost.scaled(0.22f)));
  // No tile on another computer: a click asks for nothing.
  frame(100, 10);
  frame(100, 10, true);
  frame(100, 10);
  EXPECT_TRUE(actions.empty());
}

TEST_F(AgentCellsTest, WrappedRowsAreCutWithAnEllipsis) {
  ImFont* font = font_for(TextStyle::Body);
  // Room for exactly four characters. "abcdefghij" in two rows thus leaves "efghij" for the
  // second, cut to "efg…" as the ellipsis needs a place too. "cd…" is marked though it fits,
  // because a third line was dropped; a trailing newline drops nothing. At zero width a lone "a"
  // stays whole.
  const float w = text_width(font, 12.0f, "abcd");
  struct Case {
    std::string_view text;
    float width;
    std::size_t rows;
    std::vector<std::string> want;
  } cases[] = {
      {"abcd", w, 1, {"abcd"}},
      {"abcdefgh", w, 2, {"abcd", "efgh"}},
      {"abcdefghij", w, 2, {"abcd", "efg…"}},
      {"ab\ncd\nef", w, 2, {"ab", "cd…"}},
      {"ab\ncd\n", w, 2, {"ab", "cd"}},
      {"ab", 0.0f, 1, {"…"}},
      {"a", 0.0f, 1, {"a"}},
      {"", w, 2, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_rows(font, 12.0f, c.text, c.width, c.rows), c.want) << c.text;
}

}  // namespace
}  // namespace tolvane::app
