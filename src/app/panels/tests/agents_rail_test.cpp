// The agents rail drawn headless on a fixture state: which sections show,
// the other computers' header colours, and a platform agent's cell asking
// for its conversation on a click (and only showing its card on a right
// click).
#include "app/panels/agents_rail.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace tolvane::app {
namespace {

agents::Uuid uuid(std::uint8_t last) {
  agents::Uuid id{};
  id[0] = 0xab;
  id[15] = last;
  return id;
}

class AgentsRail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    apply_theme_visuals();
    refresh_fonts();
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }

  // One frame of the rail in a 60-wide window at the top left, the pointer
  // at (x, y) with the given buttons down; the vertex colours it drew.
  std::vector<ImU32> frame(float x = -1, float y = -1, bool left = false, bool right = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(400, 400);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : ImVec2(x, y);
    io.MouseDown[0] = left;
    io.MouseDown[1] = right;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(60, 400));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("rail", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    const float before = ImGui::GetCursorPosY();
    const int vertices = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    agents_rail_ui(state, now, index, actions);
    advance = ImGui::GetCursorPosY() - before;
    drawn = ImGui::GetWindowDrawList()->VtxBuffer.Size - vertices;
    std::vector<ImU32> colours;
    for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer) colours.push_back(v.col);
    ImGui::End();
    ImGui::EndFrame();
    return colours;
  }
  void click(float x, float y, bool right = false) {
    frame(x, y);
    frame(x, y, !right, right);
    frame(x, y);
  }
  static bool has(const std::vector<ImU32>& colours, Color colour) {
    return std::find(colours.begin(), colours.end(), paint(colour)) != colours.end();
  }

  const UtcTime now{std::chrono::seconds(1'800'000'000)};
  float advance = 0.0f;  // how far the rail moved the cursor
  int drawn = 0;         // vertices the rail added
  agents::AgentsPanelState state;
  AgentTabIndex index;
  std::vector<agents::AgentPanelAction> actions;
};

TEST_F(AgentsRail, NothingToShowDrawsNothing) {
  for (agents::PlatformState platform : {agents::PlatformState{agents::PlatformSignedOut{}},
                                         agents::PlatformState{agents::PlatformConnecting{}},
                                         agents::PlatformState{agents::PlatformFailed{"no route"}},
                                         agents::PlatformState{agents::PlatformLoaded{}}}) {
    state.platform = platform;
    frame();
    EXPECT_EQ(advance, 0.0f);
    EXPECT_EQ(drawn, 0);
  }
}

TEST_F(AgentsRail, StaleComputersHeaderIsGhostAndAFreshOneMuted) {
  state.computers = {{"workstation-with-a-very-long-name", true, {}}};
  auto colours = frame();
  EXPECT_TRUE(has(colours, computer_header_color(true)));
  EXPECT_FALSE(has(colours, computer_header_color(false)));
  state.computers = {{"laptop", false, {}}};
  colours = frame();
  EXPECT_TRUE(has(colours, computer_header_color(false)));
  EXPECT_NE(computer_header_color(true), computer_header_color(false));
}

TEST_F(AgentsRail, APlatformCellOpensItsConversationAndItsCardChangesNothing) {
  state.platform = agents::PlatformLoaded{{{"Deploy Bot", uuid(1), uuid(11), "running"},
                                           {"Review Helper", uuid(2), uuid(12), "failed"}}};
  auto colours = frame();
  EXPECT_TRUE(has(colours, current_theme()->danger));  // the failed run's dot
  // A separator (5) and the spacing (3), then 22-unit cells 3 apart.
  click(30, 8 + 25 + 11);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], agents::AgentPanelAction(agents::OpenConversationAction{"Review Helper", uuid(2)}));
  click(30, 8 + 11, true);
  EXPECT_EQ(actions.size(), 1u);
  EXPECT_EQ(agents::uuid_text(uuid(2)), "ab000000-0000-0000-0000-000000000002");
}

TEST_F(AgentsRail, ALocalSessionsCellGoesToItsTileOrBringsItsTabBack) {
  agents::SessionRow row;
  row.session_id = "s1";
  row.name = "claude";
  row.pid = 41;
  row.status = {agents::LiveStatus::Kind::Busy, ""};
  state.local = {row};
  index[41] = AgentTabPlace{.has_tile = true, .tile_number = 0, .tab_id = 9};
  click(30, 11);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], agents::AgentPanelAction(agents::CellAction(agents::GoToTile{9})));

  index[41] = AgentTabPlace{.closed = true, .minutes_left = 3, .tab_id = 9};
  click(30, 11);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1], agents::AgentPanelAction(agents::CellAction(agents::BringTabBack{9})));

  // Run elsewhere: the cell has no tile to go to.
  index.clear();
  click(30, 11);
  EXPECT_EQ(actions.size(), 2u);
}

// Each cell's menu is its own: the second session's menu copies the second
// session's id.
TEST_F(AgentsRail, ACellsMenuActsForItsOwnSession) {
  auto session = [](std::string id, std::int32_t pid) {
    agents::SessionRow row;
    row.session_id = std::move(id);
    row.name = "claude";
    row.cwd = "/work";
    row.pid = pid;
    row.status = {agents::LiveStatus::Kind::Busy, ""};
    return row;
  };
  state.local = {session("s1", 41), session("s2", 42)};
  click(30, 11 + 25, true);
  frame(30, 11 + 25);
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  ASSERT_FALSE(g.OpenPopupStack.empty());
  const ImGuiWindow* menu = g.OpenPopupStack.back().Window;
  ASSERT_TRUE(menu);
  // No tile: "open a shell in its folder", "copy its resume command", then
  // "copy its session id".
  const float entry = g.FontSize + g.Style.ItemSpacing.y;
  const float x = menu->Pos.x + 20.0f, y = menu->Pos.y + g.Style.WindowPadding.y + entry * 2.0f + g.FontSize * 0.5f;
  click(x, y);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], agents::AgentPanelAction(agents::CellAction(agents::CopyText{"s2"})));
}

}  // namespace
}  // namespace tolvane::app
