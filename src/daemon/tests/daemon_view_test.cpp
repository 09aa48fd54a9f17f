// The companion tab's decisions before drawing: the face row's sizes at
// the width thresholds, the activity word following the face only on a
// change, the flash after a persona change, and the header's name.
#include "daemon/daemon_view.hpp"

#include <gtest/gtest.h>

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;

TEST(FaceRow, SideBySideFrom520AndClampedBelow) {
  struct Case {
    float width;
    bool wide;
    float face;
  };
  for (const Case& c : {Case{519.9f, false, 240}, Case{519, false, 240}, Case{520, true, 150}, Case{900, true, 150},
                        Case{100, false, 120}, Case{400, false, 240}, Case{180, false, 180}, Case{0, false, 120}}) {
    const FaceRow row = face_row_layout(c.width);
    EXPECT_EQ(row.wide, c.wide) << c.width;
    EXPECT_EQ(row.face_size, c.face) << c.width;
  }
}

class ViewSync : public ::testing::Test {
protected:
  void SetUp() override {
    handle_->shared = std::make_shared<DaemonShared>();
    view_.handle = handle_;
  }
  StatusSnapshot snapshot(std::uint8_t face, std::uint64_t revision) {
    StatusSnapshot s;
    s.face_state = face;
    s.persona_revision = revision;
    return s;
  }
  std::string activity() { return status_snapshot(*handle_->shared).activity; }

  std::shared_ptr<DaemonHandle> handle_ = std::make_shared<DaemonHandle>();
  DaemonState view_;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

TEST_F(ViewSync, TheFaceSetsTheActivityOnceUntilItChangesAgain) {
  EXPECT_FALSE(daemon_view_sync(view_, snapshot(1, 0), t0_));
  EXPECT_EQ(activity(), "thinking");
  daemon_view_sync(view_, snapshot(2, 0), t0_);
  EXPECT_EQ(activity(), "watching");
  // Something else changes the activity: the view leaves it alone.
  daemon_set_activity(*handle_, "compiling");
  daemon_view_sync(view_, snapshot(2, 0), t0_);
  EXPECT_EQ(activity(), "compiling");
  daemon_view_sync(view_, snapshot(3, 0), t0_);
  EXPECT_EQ(activity(), "explaining");
}

TEST_F(ViewSync, APersonaChangeFlashesFor900MsButRevisionZeroDoesNot) {
  EXPECT_TRUE(daemon_view_sync(view_, snapshot(0, 4), t0_));
  EXPECT_EQ(view_.revision_seen, 4u);
  EXPECT_TRUE(daemon_view_sync(view_, snapshot(0, 4), t0_ + 899ms));
  EXPECT_TRUE(daemon_view_sync(view_, snapshot(0, 4), t0_ - 5ms));  // a clock that went back
  EXPECT_FALSE(daemon_view_sync(view_, snapshot(0, 4), t0_ + 900ms));
  EXPECT_FALSE(view_.flash_at);

  daemon_set_activity(*handle_, "compiling");
  EXPECT_FALSE(daemon_view_sync(view_, snapshot(0, 0), t0_ + 2s));
  EXPECT_EQ(view_.revision_seen, 0u);
  EXPECT_EQ(activity(), "idle");  // the revision change still sets the word
}

TEST(LowerName, LowerCasesBeyondAscii) {
  EXPECT_EQ(lower_name("Daemon"), "daemon");
  EXPECT_EQ(lower_name("ÉLAN Ωmega"), "élan ωmega");
  EXPECT_EQ(lower_name(""), "");
}

TEST(GlyphFaceExact, KnownStateWordsOnly) {
  struct Case {
    const char* word;
    std::optional<std::string_view> face;
  } cases[] = {
      {"celebrating", "celebrating"}, {"  Celebrating\n", "celebrating"}, {"LISTENING", "listening"},
      {"working", "typing"},          {"battling", "battling_bugs"},      {"battling_bugs", "battling_bugs"},
      {"watching", std::nullopt},     {"", std::nullopt},                  {"celebrating!", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(glyph_face_exact(c.word), c.face) << c.word;
}

TEST(Scene, OnlyAKnownSceneTakesTheSlotUntilItsDeadline) {
  DaemonHandle handle;
  handle.slots = std::make_shared<DaemonSlots>();
  daemon_show_scene(handle, "dancing", 4s);
  EXPECT_FALSE(handle.slots->pose);
  const auto before = std::chrono::steady_clock::now();
  daemon_show_scene(handle, "celebrating", 4s);
  ASSERT_TRUE(handle.slots->pose);
  EXPECT_EQ(handle.slots->pose->first, "celebrating");
  EXPECT_GE(handle.slots->pose->second, before + 4s);
  // An unknown one later leaves the shown scene alone.
  daemon_show_scene(handle, "dancing", 1s);
  EXPECT_EQ(handle.slots->pose->first, "celebrating");
}

TEST(TileFocus, ComingToTheTileClearsTheUnreadMarkAndLeavingKeepsIt) {
  DaemonHandle handle;
  handle.shared = std::make_shared<DaemonShared>();
  daemon_chat_post(handle, ChatSpeaker::Daemon, "found it");
  EXPECT_EQ(handle.shared->unread, 1);
  daemon_tile_focus(handle, true);
  EXPECT_EQ(handle.shared->in_view, 1);
  EXPECT_EQ(handle.shared->unread, 0);
  // A line while the user is on the tile is seen at once.
  daemon_chat_post(handle, ChatSpeaker::Daemon, "and this");
  EXPECT_EQ(handle.shared->unread, 0);
  daemon_tile_focus(handle, false);
  EXPECT_EQ(handle.shared->in_view, 0);
  daemon_chat_post(handle, ChatSpeaker::Daemon, "one more");
  EXPECT_EQ(handle.shared->unread, 1);
}

}  // namespace
}  // namespace tolvane::daemon
