// The companion tab's decisions before drawing: the face row's sizes at
// the width thresholds, the activity word following the face only on a
// change, the flash after a persona change, the header's name, and the
// face view: which glyph face and frame shows, and the status line.
#include "daemon/daemon_view.hpp"

#include "daemon/actions.hpp"

#include <gtest/gtest.h>

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;

// From a width of 520 the row is side by side with a fixed face of 150. Below that the face takes
// the row's width held between 120 and 240: 180 stays 180, 100 rises to 120 and 400 drops to 240.
// The cases at 519.9 and 520 pin the threshold itself.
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

// Drives daemon_view_sync with made-up snapshots and times. The view and the fixture hold the same
// handle, so what the view writes to the shared state can be read back through activity(). Times
// are offsets from `t0_`, so no test has to sleep.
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
  // Reads the word from the shared state, not from the snapshot a test passed in, so it shows what
  // the sync really wrote.
  std::string activity() { return status_snapshot(*handle_->shared).activity; }

  std::shared_ptr<DaemonHandle> handle_ = std::make_shared<DaemonHandle>();
  DaemonState view_;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

TEST_F(ViewSync, TheFaceSetsTheActivityOnceUntilItChangesAgain) {
  // The return value tells whether a flash is showing, which is separate from the activity.
  // Revision 0 gives none here.
  EXPECT_FALSE(daemon_view_sync(view_, snapshot(1, 0), t0_));
  EXPECT_EQ(activity(), "thinking");
  daemon_view_sync(view_, snapshot(2, 0), t0_);
  EXPECT_EQ(activity(), "watching");
  // Something else changes the activity: the view leaves it alone.
  daemon_set_activity(*handle_, "compiling");
  daemon_view_sync(view_, snapshot(2, 0), t0_);
  EXPECT_EQ(activity(), "compiling");
  // A new face value takes the word back, even from an activity that was set elsewhere.
  daemon_view_sync(view_, snapshot(3, 0), t0_);
  EXPECT_EQ(activity(), "explaining");
}

// The flash runs from the sync that first sees the new revision and ends at exactly 900 ms: 899 ms
// still flashes, 900 ms does not. Later calls with the same revision flash only because `flash_at`
// remembers the start.
TEST_F(ViewSync, APersonaChangeFlashesFor900MsButRevisionZeroDoesNot) {
  EXPECT_TRUE(daemon_view_sync(view_, snapshot(0, 4), t0_));
  EXPECT_EQ(view_.revision_seen, 4u);
  EXPECT_TRUE(daemon_view_sync(view_, snapshot(0, 4), t0_ + 899ms));
  EXPECT_TRUE(daemon_view_sync(view_, snapshot(0, 4), t0_ - 5ms));  // a clock that went back
  EXPECT_FALSE(daemon_view_sync(view_, snapshot(0, 4), t0_ + 900ms));
  // The call that finds the flash over also clears its start time.
  EXPECT_FALSE(view_.flash_at);

  daemon_set_activity(*handle_, "compiling");
  // Going from revision 4 to 0 is a change and is remembered, but zero starts no flash. The face
  // is still 0, so only the revision can have caused the activity to be written again.
  EXPECT_FALSE(daemon_view_sync(view_, snapshot(0, 0), t0_ + 2s));
  EXPECT_EQ(view_.revision_seen, 0u);
  EXPECT_EQ(activity(), "idle");  // the revision change still sets the word
}

// Accented and Greek capitals are lowered too, unlike in companion_name_lower below, where the
// capital É is kept.
TEST(LowerName, LowerCasesBeyondAscii) {
  EXPECT_EQ(lower_name("Daemon"), "daemon");
  EXPECT_EQ(lower_name("ÉLAN Ωmega"), "élan ωmega");
  EXPECT_EQ(lower_name(""), "");
}

// A scene word is checked before it is stored: an unknown one neither fills an empty slot nor
// replaces or ends the scene already in it.
TEST(Scene, OnlyAKnownSceneTakesTheSlotUntilItsDeadline) {
  DaemonHandle handle;
  handle.slots = std::make_shared<DaemonSlots>();
  daemon_show_scene(handle, "dancing", 4s);
  EXPECT_FALSE(handle.slots->pose);
  // Taken before the call, so the deadline can be checked as a lower bound; the exact moment the
  // call used isn't known here.
  const auto before = std::chrono::steady_clock::now();
  daemon_show_scene(handle, "celebrating", 4s);
  ASSERT_TRUE(handle.slots->pose);
  EXPECT_EQ(handle.slots->pose->first, "celebrating");
  EXPECT_GE(handle.slots->pose->second, before + 4s);
  // An unknown one later leaves the shown scene alone.
  daemon_show_scene(handle, "dancing", 1s);
  EXPECT_EQ(handle.slots->pose->first, "celebrating");
}

// `in_view` goes up on arrival and down on leaving, and a posted line counts as unread only while
// it is zero. Leaving does not bring back old marks; the count starts again with the next line.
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


// Only the ASCII letters are lowered, so "ÉLan" becomes "Élan" with its first letter untouched.
TEST(FaceTitle, CompanionNameLowerKeepsOtherLetters) {
  DaemonShared shared;
  shared.persona_name = "ÉLan DAEMON";
  EXPECT_EQ(companion_name_lower(shared), "Élan daemon");
}

TEST(FaceTitle, NameUpperCasedAndTheStatusLabel) {
  EXPECT_EQ(face_title("Daemon", 0), "DAEMON // STANDBY");
  EXPECT_EQ(face_title("élan", 1), "ÉLAN // PROCESSING");
  EXPECT_EQ(face_title("d", 2), "D // ONLINE");
  EXPECT_EQ(face_title("d", 3), "D // TRANSMIT");
  // A face number outside the known ones falls back to the label of face 0.
  EXPECT_EQ(face_title("d", 9), "D // STANDBY");
}

// Frames are left empty because the picker needs just their number. The list of durations may be
// shorter than `frames`; a frame past its end lasts the default 50 ms.
GlyphFace timed_face(std::vector<std::uint32_t> durations, std::size_t frames, bool looping) {
  GlyphFace face;
  face.frames.resize(frames);
  face.durations = std::move(durations);
  face.default_duration = 50;
  face.looping = looping;
  return face;
}

// A looping face takes the elapsed time modulo the length of one round: 450 ms in a round of 401
// ms is 49 ms, so frame 0 shows with 51 ms left. The wait is never under 8 ms, so 5 ms left
// becomes 8 but 9 stays 9. Negative elapsed time counts as zero.
TEST(GlyphFramePick, FrameAndNextChangeByElapsedTime) {
  struct Case {
    std::vector<std::uint32_t> durations;
    std::size_t frames;
    bool looping;
    std::chrono::milliseconds elapsed;
    // Empty for a face without frames, where there is nothing to show.
    std::optional<std::size_t> frame;
    // Empty when the picture will not change again by itself, so no repaint has to be planned.
    std::optional<std::chrono::milliseconds> repaint;
  } cases[] = {
      // 100 + 1 + 300: the zero counts as 1 ms.
      {{100, 0, 300}, 3, true, 450ms, 0, 51ms},
      {{100, 0, 300}, 3, true, 100ms, 1, 8ms},
      {{100, 0, 300}, 3, true, 101ms, 2, 300ms},
      {{100, 300}, 2, true, 95ms, 0, 8ms},   // 5 ms left
      {{100, 300}, 2, true, 91ms, 0, 9ms},   // 9 ms left
      {{100}, 3, true, 120ms, 1, 30ms},      // frames past the list take the default
      {{100, 300}, 2, false, 390ms, 1, 10ms},
      {{100, 300}, 2, false, 5000ms, 1, std::nullopt},  // a finished one-shot stays
      {{100}, 1, true, 40ms, 0, std::nullopt},          // one looping frame never changes
      {{100, 300}, 2, true, -5ms, 0, 100ms},
      {{}, 0, true, 10ms, std::nullopt, std::nullopt},
  };
  // In the case with one listed duration and three frames the times are 100, 50 and 50 ms, so 120
  // ms falls 20 ms into frame 1 and leaves 30.
  for (const Case& c : cases) {
    const GlyphFramePick pick = glyph_frame_pick(timed_face(c.durations, c.frames, c.looping), c.elapsed);
    EXPECT_EQ(pick.frame, c.frame) << c.elapsed.count();
    EXPECT_EQ(pick.repaint_after, c.repaint) << c.elapsed.count();
  }
}

TEST(FaceView, AnotherFaceRestartsAtItsFirstFrameTheSameFaceKeepsGoing) {
  DaemonState view;
  const auto start = std::chrono::steady_clock::now();
  const GlyphFace& idle = glyph_face_for_state("idle");
  const GlyphFace& typing = glyph_face_for_state("typing");
  // An old clock on purpose: if the step did not restart it for a new face, 10 s would already
  // have passed at the first call.
  view.face_clock = start - 10s;
  EXPECT_EQ(face_view_step(view, idle, start).frame, 0u);  // a new face: the clock restarts
  EXPECT_EQ(face_view_step(view, idle, start + 4300ms).frame, 1u);
  // The switch to another face happens in mid-run, and its time counts from this call. That is why
  // frame 1 is expected 250 ms after it and not after `start`.
  EXPECT_EQ(face_view_step(view, typing, start + 4400ms).frame, 0u);
  EXPECT_EQ(face_view_step(view, typing, start + 4400ms + 250ms).frame, 1u);
}

// The scene slot is asked first, then the activity, whose word is mapped to a face: "reading"
// shows the face named "typing". An activity without a face of its own ends at "idle".
TEST(FaceView, ASceneShowsUntilItsDeadlineThenTheActivityDecides) {
  DaemonHandle handle;
  handle.shared = std::make_shared<DaemonShared>();
  handle.slots = std::make_shared<DaemonSlots>();
  handle.shared->activity = "reading";
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(face_view_glyph(handle, now).name, "typing");
  handle.slots->pose = std::pair{std::string("celebrating"), now + 2s};
  EXPECT_EQ(face_view_glyph(handle, now).name, "celebrating");
  EXPECT_TRUE(handle.slots->pose);
  // The deadline itself is already too late: at exactly now + 2s the scene no longer shows, and
  // this same call empties the slot.
  EXPECT_EQ(face_view_glyph(handle, now + 2s).name, "typing");
  EXPECT_FALSE(handle.slots->pose);  // the expired scene is gone
  // A scene word without a face is passed over and stays.
  handle.slots->pose = std::pair{std::string("dancing"), now + 2s};
  handle.shared->activity = "nonsense";
  EXPECT_EQ(face_view_glyph(handle, now).name, "idle");
  EXPECT_TRUE(handle.slots->pose);
}

// Builds a chat line with one Affirm action for each label and a last action whose kind is left at
// its default. The status line must list the former and leave out "Don't run".
ChatMessage proposal(std::chrono::system_clock::time_point at, std::vector<std::string> labels) {
  ChatMessage line = new_chat_message(ChatSpeaker::Daemon, "I'd do this");
  // The line's time is in nanoseconds, while the system clock's own unit differs between
  // platforms, so it is converted explicitly.
  line.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
  for (const std::string& label : labels) {
    auto action = std::make_shared<ChatAction>();
    action->kind = ActionKind::Affirm;
    action->call = ToolCall{Now{}};
    action->label = label;
    line.actions.push_back(action);
  }
  auto decline = std::make_shared<ChatAction>();
  decline->label = "Don't run";
  line.actions.push_back(decline);
  return line;
}

// The order of precedence is an unresolved proposal under 90 s old, then the word for face 1 or 2,
// then an idle phrase. A fixed clock keeps both the proposal's age and the phrase the same on
// every run.
TEST(StatusLine, ARecentProposalThenThinkingListeningOrAnIdlePhrase) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
  StatusSnapshot snapshot;
  // Face 1 alone would give "thinking…", so the first check shows that the proposal wins over it.
  snapshot.face_state = 1;
  snapshot.chat.push_back(proposal(now - 89s, {"write notes.txt", "Run ping"}));
  StatusLine line = daemon_status_line(snapshot, now);
  EXPECT_EQ(line.text, "→ write notes.txt · Run ping");
  EXPECT_EQ(line.glyph, "◆");
  EXPECT_EQ(line.tone, StatusTone::Amber);

  snapshot.chat.back().at -= 1s;  // 90 s old
  line = daemon_status_line(snapshot, now);
  EXPECT_EQ(line.text, "thinking…");
  EXPECT_EQ(line.glyph, "◌");

  // Brings the age back to 80 s, so the resolved flag is the only thing left that can hide the
  // proposal.
  snapshot.chat.back().at += 10s;
  snapshot.chat.back().resolved = true;
  EXPECT_EQ(daemon_status_line(snapshot, now).text, "thinking…");
  snapshot.face_state = 2;
  line = daemon_status_line(snapshot, now);
  EXPECT_EQ(line.text, "listening");
  EXPECT_EQ(line.tone, StatusTone::Cyan);

  // (0 + 5 + 1,000,000,000 / 18) mod 30 = 0; one more line moves it on.
  snapshot.chat.assign(5, new_chat_message(ChatSpeaker::User, "hi"));
  snapshot.face_state = 0;
  line = daemon_status_line(snapshot, now);
  EXPECT_EQ(line.text, "gills humming, idle threads warm");
  EXPECT_EQ(line.glyph, "◦");
  EXPECT_EQ(line.tone, StatusTone::Muted);
  EXPECT_EQ(line.repaint_after, 18s);
  snapshot.chat.push_back(new_chat_message(ChatSpeaker::User, "hi"));
  snapshot.face_state = 3;
  line = daemon_status_line(snapshot, now);
  EXPECT_EQ(line.text, "watching the buffer, not the clock");
  EXPECT_EQ(line.tone, StatusTone::Bright);
}

TEST(BudgetRow, TheSwitchWordAndTheDaysFigures) {
  BudgetTally tally;
  tally.spent_usd = 0.125;
  tally.calls = 3;
  const BudgetRow on = budget_row(true, tally, 2.0);
  EXPECT_EQ(on.ambient, "ambient on");
  // 0.125 is exact in binary, so it lies halfway between two cents and is rounded to the even one,
  // 0.12 and not 0.13.
  EXPECT_EQ(on.figures, "$0.12 of $2.00 today · 3 calls");
  tally.calls = 1;
  EXPECT_EQ(budget_row(false, tally, 2.0).ambient, "on request only");
  // One call takes the singular word, and the switch changes nothing in the figures.
  EXPECT_EQ(budget_row(false, tally, 2.0).figures, "$0.12 of $2.00 today · 1 call");
}

// A variant has to be named exactly base, underscore, suffix, and must match the base in both
// width and height. Neither "other_look" nor "face_look2" therefore counts as the look of "face".
TEST(SpriteVariants, VariantsOfTheBaseSpritesOwnSize) {
  const std::vector<SpriteSize> sprites{{"face", 16, 16},      {"face_blink", 16, 15}, {"face_joy", 16, 16},
                                        {"face_talk", 16, 16}, {"other_look", 16, 16}, {"face_look2", 16, 16}};
  const SpriteVariants variants = sprite_variants(sprites, "face");
  EXPECT_EQ(variants.base, "face");
  EXPECT_FALSE(variants.blink);  // one row short
  EXPECT_TRUE(variants.talk);
  EXPECT_FALSE(variants.look);
  EXPECT_TRUE(variants.joy);
  const SpriteVariants missing = sprite_variants(sprites, "nobody");
  // An unknown base is returned as it was asked for, just without variants.
  EXPECT_EQ(missing.base, "nobody");
  EXPECT_FALSE(missing.blink || missing.talk || missing.look || missing.joy);
}

}  // namespace
}  // namespace tolvane::daemon

namespace tolvane::daemon {
namespace {

TEST(MoodRow, StrongFeelingsComeBeforeTemperament) {
  // Starts from default traits and changes only those a case names, so each expected phrase comes
  // from these values alone.
  auto with = [](auto change) {
    PersonalityVector traits;
    change(traits);
    return std::string(mood_phrase(traits));
  };
  // Frustration and urgency together have their own phrase, which wins over a higher playful
  // value. Either one alone gives another phrase, as the next two cases show.
  EXPECT_EQ(with([](PersonalityVector& t) { t.frustration = 0.7f, t.urgency = 0.7f, t.playful = 0.9f; }),
            "frayed, ready to flag");
  EXPECT_EQ(with([](PersonalityVector& t) { t.frustration = 0.8f; }), "irritated, keeping it short");
  EXPECT_EQ(with([](PersonalityVector& t) { t.urgency = 0.75f; }), "keyed up, moving fast");
  EXPECT_EQ(with([](PersonalityVector& t) { t.curious = 0.5f; }), "steady");
  EXPECT_EQ(mood_row("steady", false), "feels: steady");
  // The flag adds a mark in front of the phrase and leaves the phrase itself alone.
  EXPECT_EQ(mood_row("steady", true), "feels: ✦ steady");
}

}  // namespace
}  // namespace tolvane::daemon
