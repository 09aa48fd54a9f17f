// The message field in a real toolkit context without a window: which
// Enter presses send, which start a new line, and that the field leaves
// the keys and the look of other widgets alone.
#include "app/kit/message_input.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace tolvane::app {
namespace {

// Drives message_input through whole toolkit frames by writing key and mouse state into ImGuiIO
// between them. frame draws the field and then notes its rectangle, the background colour and
// whether Enter still counts as pressed, all before the button is drawn. focus_field and
// press_enter are sequences of such frames, and tests that expect a send call focus_field first,
// because the field takes Enter only while it is active. Each test runs in a context of its own.
class MessageInputTest : public ::testing::Test {
protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
    // A new context maps no keys, and message_input skips unmapped ones, so without these two
    // lines no press would ever send.
    io.KeyMap[ImGuiKey_Enter] = enter_key;
    io.KeyMap[ImGuiKey_KeyPadEnter] = keypad_enter_key;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the font atlas, which NewFrame requires and no renderer does
    // here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  // One frame: the field in a window, then a button after it.
  MessageInputResult frame(bool enabled = true) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 400));
    ImGui::Begin("chat");
    MessageInputResult result = message_input("field", text_, "ask…", enabled);
    // The last item at this point is the field's scroll area, not the editor inside it, so the
    // height read here is the capped one.
    field_min_ = ImGui::GetItemRectMin();
    field_max_ = ImGui::GetItemRectMax();
    after_frame_bg_ = ImGui::GetStyleColorVec4(ImGuiCol_FrameBg);
    enter_seen_after_ = ImGui::IsKeyPressed(enter_key);
    ImGui::Button("send");
    ImGui::End();
    ImGui::EndFrame();
    return result;
  }

  void focus_field() {
    // This frame only finds out where the field is. The press and the release of the click then
    // get a frame each, as the toolkit compares mouse states between frames.
    frame();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(field_min_.x + 10, field_min_.y + 5);
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  MessageInputResult press_enter(bool shift = false, bool alt = false, bool ctrl = false, bool keypad = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.KeyAlt = alt;
    io.KeyCtrl = ctrl;
    int key = keypad ? keypad_enter_key : enter_key;
    io.KeysDown[key] = true;
    MessageInputResult result = frame();
    // The release frame below overwrites enter_seen_after_, so the value from the press is kept
    // and put back. That second frame also lets the next call count as a new press.
    bool seen = enter_seen_after_;
    io.KeysDown[key] = false;
    io.KeyShift = io.KeyAlt = io.KeyCtrl = false;
    frame();
    enter_seen_after_ = seen;
    return result;
  }

  static constexpr int enter_key = 40;
  static constexpr int keypad_enter_key = 88;
  ImGuiContext* context_ = nullptr;
  std::string text_;
  ImVec2 field_min_, field_max_;
  ImVec4 after_frame_bg_;
  bool enter_seen_after_ = false;
};

TEST_F(MessageInputTest, EnterSendsAndLeavesTheTextAlone) {
  text_ = "hello";
  focus_field();
  ASSERT_TRUE(frame().focused);
  for (auto [ctrl, keypad] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(testing::Message() << "ctrl " << ctrl << " keypad " << keypad);
    MessageInputResult r = press_enter(false, false, ctrl, keypad);
    EXPECT_TRUE(r.submitted);
    EXPECT_TRUE(r.focused);
    EXPECT_FALSE(enter_seen_after_) << "widgets after the field saw the press";
    EXPECT_EQ(text_, "hello");
  }
}

TEST_F(MessageInputTest, ShiftOrAltEnterStartsANewLine) {
  text_ = "hello";
  focus_field();
  EXPECT_FALSE(press_enter(true, false).submitted);
  EXPECT_FALSE(press_enter(false, true).submitted);
  // The new lines go where the click put the cursor.
  EXPECT_EQ(std::count(text_.begin(), text_.end(), '\n'), 2);
  std::erase(text_, '\n');
  EXPECT_EQ(text_, "hello");
}

TEST_F(MessageInputTest, BlankTextIsNotSentAndGetsNoNewLine) {
  // In the second round the field is still active from the first, so the new text has to replace
  // the editor's own copy.
  for (std::string blank : {"", "  \n "}) {
    text_ = blank;
    focus_field();
    EXPECT_FALSE(press_enter().submitted);
    EXPECT_EQ(text_, blank);
  }
}

TEST_F(MessageInputTest, TextClearedByTheCallerWhileFocusedIsShownCleared) {
  // Regression: the editor kept its own copy while focused and wrote the
  // sent message back over the caller's cleared text at the next key, and
  // a key typed right after sending was lost.
  text_ = "hello";
  focus_field();
  ASSERT_TRUE(press_enter().submitted);
  text_.clear();
  // The character and the cleared text meet in the same frame. The field must take over the empty
  // text before it handles the character, or the result would still contain "hello".
  ImGui::GetIO().AddInputCharacter('x');
  EXPECT_TRUE(frame().focused);
  frame();
  EXPECT_EQ(text_, "x");
}

TEST_F(MessageInputTest, EnterWithoutFocusIsLeftForOtherWidgets) {
  text_ = "hello";
  // The field is drawn but never clicked, so it is not active and the press stays in the toolkit's
  // input.
  frame();
  MessageInputResult r = press_enter();
  EXPECT_FALSE(r.submitted);
  EXPECT_FALSE(r.focused);
  EXPECT_TRUE(enter_seen_after_);
}

TEST_F(MessageInputTest, DisabledFieldNeverSendsNorChanges) {
  text_ = "hello";
  // The focus is gained while the field is enabled, so the disabled frames start with an active
  // editor and both the character and Enter do reach it.
  focus_field();
  ImGuiIO& io = ImGui::GetIO();
  io.AddInputCharacter('x');
  frame(false);
  io.KeysDown[enter_key] = true;
  EXPECT_FALSE(frame(false).submitted);
  io.KeysDown[enter_key] = false;
  frame(false);
  EXPECT_EQ(text_, "hello");
}

TEST_F(MessageInputTest, GrowsWithItsTextUpTo170PointsAndRestoresTheLook) {
  ImVec4 before = ImGui::GetStyleColorVec4(ImGuiCol_FrameBg);
  text_ = "one line";
  frame();
  float one = field_max_.y - field_min_.y;
  text_ = "a\nb\nc";
  frame();
  float three = field_max_.y - field_min_.y;
  // One line is 14 + 4 = 18 points high and three lines are 42 + 4 = 46, which is more than twice
  // 18.
  EXPECT_GT(three, one * 2);
  text_.clear();
  // The last line feed opens one more row, so 41 rows would take 578 points without the limit.
  for (int i = 0; i < 40; ++i) text_ += "line\n";
  frame();
  EXPECT_FLOAT_EQ(field_max_.y - field_min_.y, 170.0f);
  // The field pushes a fully transparent background, so a colour left on the stack would show up
  // here as an alpha of 0.
  EXPECT_EQ(after_frame_bg_.w, before.w);
  EXPECT_EQ(after_frame_bg_.x, before.x);
}

}  // namespace
}  // namespace tolvane::app
