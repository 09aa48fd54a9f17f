// Inline markdown in a real toolkit context without a window: a click on a
// link reaches the browser opener, which refuses what is not a web address.
#include "app/kit/markdown_view.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace tolvane::app {
namespace {

std::vector<std::string>& lines() {
  static std::vector<std::string> captured;
  return captured;
}

TEST(KitMarkdown, ClickingALinkHandsItsAddressToTheOpener) {
  log::Options capture;
  capture.filter = "info";
  capture.to_stderr = false;
  capture.capture = [](log::Level, std::string_view, std::string_view message) { lines().emplace_back(message); };
  log::install_for_tests(capture);

  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

  // The link is the first thing on the line, so it starts at the row's left.
  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 200));
    ImGui::Begin("viewer", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    markdown_inline("[notes](file:///etc/passwd) and more", Color::rgb(200, 200, 200), 14.0f);
    ImGui::End();
    ImGui::EndFrame();
  };
  frame();
  io.MousePos = ImVec2(24, 27);
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  frame();
  ImGui::DestroyContext(context);

  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("not opening file:///etc/passwd"), std::string::npos) << lines()[0];
}

}  // namespace
}  // namespace tolvane::app
