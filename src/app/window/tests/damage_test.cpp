// The damage between two frames' draw lists: only the triangles between
// the lists' common start and common end count, a new size or texture
// change means everything, and limiting a frame narrows its clip
// rectangles to the area.
#include "app/window/damage.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <memory>
#include <vector>

namespace tolvane::app {
namespace {

struct Box {
  float x0, y0, x1, y1;
  ImU32 color = 0xFFFFFFFF;
};

// A frame made of draw lists, each a run of filled rectangles under one
// full-window clip rectangle (or the one given).
class Frame {
public:
  explicit Frame(std::vector<std::vector<Box>> lists, ImVec4 clip = {0, 0, 800, 600}) {
    for (const auto& boxes : lists) {
      auto list = std::make_unique<ImDrawList>(&shared_);
      list->_ResetForNewFrame();
      list->PushClipRect({clip.x, clip.y}, {clip.z, clip.w});
      for (const Box& box : boxes) list->AddRectFilled({box.x0, box.y0}, {box.x1, box.y1}, box.color);
      pointers_.push_back(list.get());
      lists_.push_back(std::move(list));
    }
    data_.Valid = true;
    data_.CmdLists = pointers_.data();
    data_.CmdListsCount = static_cast<int>(pointers_.size());
    data_.DisplayPos = {0, 0};
    data_.DisplaySize = {800, 600};
    data_.FramebufferScale = {1, 1};
  }
  ImDrawData& data() { return data_; }

private:
  ImDrawListSharedData shared_;
  std::vector<std::unique_ptr<ImDrawList>> lists_;
  std::vector<ImDrawList*> pointers_;
  ImDrawData data_;
};

const Box a{10, 10, 20, 20};
const Box b{100, 100, 150, 120};
const Box c{300, 40, 310, 60};
const Box inserted{500, 500, 520, 530};

// The damage after showing `before` and then `after`.
std::optional<PixelRect> damage_between(Frame& before, Frame& after) {
  FrameDamage damage;
  EXPECT_FALSE(damage.update(before.data(), 800, 600).has_value()) << "a first frame is drawn whole";
  return damage.update(after.data(), 800, 600);
}

TEST(FrameDamageTest, CoversOnlyWhatChangedBetweenTwoFrames) {
  struct Case {
    const char* name;
    std::vector<std::vector<Box>> before, after;
    PixelRect expected;
  };
  Box b_red = b;
  b_red.color = 0xFF0000FF;
  const Case cases[] = {
      {"nothing changed", {{a, b, c}}, {{a, b, c}}, PixelRect{}},
      {"one colour changed", {{a, b, c}}, {{a, b_red, c}}, PixelRect{99, 99, 151, 121}},
      {"inserted in the middle", {{a, b, c}}, {{a, b, inserted, c}}, PixelRect{499, 499, 521, 531}},
      {"removed from the middle", {{a, inserted, b, c}}, {{a, b, c}}, PixelRect{499, 499, 521, 531}},
      {"moved", {{a, b, c}}, {{a, Box{110, 100, 160, 120}, c}}, PixelRect{99, 99, 161, 121}},
      // Everything between the first and the last change counts.
      {"two changes far apart", {{a, b, c}}, {{Box{10, 10, 20, 21}, b, Box{300, 40, 311, 60}}},
       PixelRect{9, 9, 312, 121}},
      {"a list added on top", {{a}}, {{a}, {c}}, PixelRect{299, 39, 311, 61}},
      // The same rectangles drawn in another order can show other pixels.
      {"lists swapped", {{a}, {c}}, {{c}, {a}}, PixelRect{9, 9, 311, 61}},
  };
  for (const Case& test : cases) {
    Frame before(test.before), after(test.after);
    auto area = damage_between(before, after);
    ASSERT_TRUE(area.has_value()) << test.name;
    EXPECT_EQ(*area, test.expected) << test.name << ": got " << area->x0 << "," << area->y0 << " " << area->x1
                                    << "," << area->y1;
  }
}

TEST(FrameDamageTest, ChangesOutsideTheClipRectangleAreNotDamage) {
  // Only x < 305 is visible: the part of `c` beyond it never reaches the screen.
  Frame before({{a, Box{300, 40, 400, 60}}}, {0, 0, 305, 600});
  Frame after({{a, Box{300, 40, 500, 60}}}, {0, 0, 305, 600});
  auto area = damage_between(before, after);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, (PixelRect{299, 39, 306, 61}));
}

TEST(FrameDamageTest, ANewSizeOrChangedTexturesMeanTheWholeFrame) {
  Frame frame({{a, b}});
  FrameDamage damage;
  EXPECT_FALSE(damage.update(frame.data(), 800, 600).has_value());
  EXPECT_EQ(damage.update(frame.data(), 800, 600), PixelRect{});
  EXPECT_FALSE(damage.update(frame.data(), 801, 600).has_value()) << "a new size";
  EXPECT_EQ(damage.update(frame.data(), 801, 600), PixelRect{});
  note_texture_change();
  EXPECT_FALSE(damage.update(frame.data(), 801, 600).has_value()) << "texture pixels changed";
  EXPECT_EQ(damage.update(frame.data(), 801, 600), PixelRect{});
  damage.forget();
  EXPECT_FALSE(damage.update(frame.data(), 801, 600).has_value()) << "forgotten";
}

TEST(FrameDamageTest, DrawCallbacksCannotBeCompared) {
  Frame frame({{a}});
  frame.data().CmdLists[0]->AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
  FrameDamage damage;
  EXPECT_FALSE(damage.update(frame.data(), 800, 600).has_value());
  EXPECT_FALSE(damage.update(frame.data(), 800, 600).has_value());
}

TEST(FrameDamageTest, LimitingAFrameNarrowsEveryClipRectangle) {
  Frame frame({{a, b}, {c}});
  limit_drawing(frame.data(), PixelRect{0, 0, 200, 200});
  const ImVec4 first = frame.data().CmdLists[0]->CmdBuffer[0].ClipRect;
  EXPECT_EQ(first.x, 0);
  EXPECT_EQ(first.y, 0);
  EXPECT_EQ(first.z, 200);
  EXPECT_EQ(first.w, 200);
  limit_drawing(frame.data(), PixelRect{400, 300, 500, 350});
  const ImVec4 empty = frame.data().CmdLists[1]->CmdBuffer[0].ClipRect;
  EXPECT_LE(empty.z - empty.x, 0) << "nothing of the earlier area is left to draw";
}

}  // namespace
}  // namespace tolvane::app
