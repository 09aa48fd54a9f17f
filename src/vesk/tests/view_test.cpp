// A vesk tile's view without the window: the instance's events against a
// recording link, attaching newer builds, the title and released input.
#include "vesk/view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands in for a running instance: commands are logged and events come from a list the test
// fills. Both lists are held by shared_ptr because the view owns the link and may destroy it,
// while the fixture goes on reading them.
class RecordingLink final : public VeskLink {
 public:
  void send(vesk::VeskCommand command) override { sent->push_back(std::move(command)); }
  // The exchange leaves the list empty, so an event is delivered by one pump only.
  std::vector<vesk::VeskEvent> drain() override { return std::exchange(*queued, {}); }
  std::shared_ptr<std::vector<vesk::VeskCommand>> sent = std::make_shared<std::vector<vesk::VeskCommand>>();
  std::shared_ptr<std::vector<vesk::VeskEvent>> queued = std::make_shared<std::vector<vesk::VeskEvent>>();
};

// Builds share a slug and title; tests that attach several pass their own digest to tell them
// apart.
VeskBuild make_build(int64_t width, int64_t height, std::string digest = "sha256:0000000000000000000000000000000000000000000000000000000000000001") {
  auto build = std::make_shared<vesk::PreparedVesk>();
  build->manifest.slug = "notes";
  build->manifest.title = "Notes";
  build->manifest.canvas = vesk::CanvasSpec{width, height, std::nullopt};
  build->digest = std::move(digest);
  build->origin.value = vesk::BundleOrigin::Folder{"/v/notes"};
  return build;
}

// The calls name the verbs that may be asked for; the rate limit test grants HostCall together
// with the verb's name.
ServableRequirements grants(std::initializer_list<vesk::VeskCapability> caps, std::set<std::string> calls = {}) {
  return {vesk::CapabilitySet(caps), std::move(calls)};
}

// Holds one view whose clock and launcher are replaced, so time moves only when a test changes
// now_ and a launch yields a recording link. The usual order is run(), then queue(), then
// view_pump_events(), then a look at the view or at sent_of().
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = view_new({"/v/notes", std::nullopt}, std::nullopt, "tile-1");
    view_.now = [this] { return now_; };
    // Starts the refill clock at the fake time too, so the first pump sees no time gone by and
    // adds nothing to the allowance.
    view_.tokens_refilled_at = now_;
    // Each launch points sent_ and queued_ at the new link's lists, so after a restart sent_of()
    // no longer sees what the earlier link was sent.
    view_.launcher = [this](vesk::StartRequest) -> std::unique_ptr<VeskLink> {
      auto link = std::make_unique<RecordingLink>();
      sent_ = link->sent;
      queued_ = link->queued;
      ++launches_;
      return link;
    };
    view_.state_root = "/tmp/does-not-matter";
  }

  // Attaching only records the build and its grants; the link exists after view_launch, which is
  // why both calls are needed.
  void run(const ServableRequirements& granted, VeskBuild build = make_build(640, 360)) {
    view_attach_instance(view_, std::move(build), StartResult{StartResult::Granted{granted}});
    view_launch(view_);
    ASSERT_TRUE(view_.link);
  }

  // Needs a launched view: queued_ is null until the launcher has run.
  void queue(vesk::VeskEvent event) { queued_->push_back(std::move(event)); }

  // Copies the commands of one type out of the log in the order sent. The log isn't cleared, so
  // counts add up over a test, and later checks must allow for earlier commands.
  template <class T>
  std::vector<T> sent_of() {
    std::vector<T> out;
    for (auto& c : *sent_)
      if (auto* x = std::get_if<T>(&c)) out.push_back(*x);
    return out;
  }

  static std::string payload_text(const vesk::command::HostCallAnswer& a) {
    return std::string(a.payload.begin(), a.payload.end());
  }

  VeskView view_;
  // Starts from the real clock but then stands still; tests step it by hand instead of sleeping.
  Clock::time_point now_ = Clock::now();
  std::shared_ptr<std::vector<vesk::VeskCommand>> sent_;
  std::shared_ptr<std::vector<vesk::VeskEvent>> queued_;
  int launches_ = 0;
};

// Fills all four bytes of a pixel with the same value, alpha included. The cast widens the product
// before the multiplication, so large sizes don't wrap at 32 bits.
vesk::event::Frame frame(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t value = 7) {
  return {std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, value), x, y, w, h};
}

TEST_F(ViewTest, FramesAreCheckedAgainstTheCanvasAndRegionsLandInPlace) {
  run(grants({vesk::VeskCapability::Canvas}));
  struct Case {
    const char* what;
    vesk::event::Frame frame;
    bool kept;
  };
  // Malformed frames never reach the picture.
  std::vector<Case> malformed{{"empty", frame(0, 0, 0, 0), false},
                              {"8193 wide", frame(0, 0, 8193, 1), false},
                              {"short buffer", {std::vector<uint8_t>(10), 0, 0, 2, 2}, false}};
  // A 2 by 2 frame needs 16 bytes and the last case has 10. No picture exists yet, so a kept frame
  // would show up at once.
  for (auto& c : malformed) {
    queue(c.frame);
    view_pump_events(view_, true);
    EXPECT_FALSE(view_.picture) << c.what;
  }

  // A first region away from the origin starts a black canvas of the
  // manifest's size; one that doesn't fit it is dropped.
  queue(frame(10, 10, 700, 20));
  // 10 + 700 reaches column 710 on a canvas 640 wide.
  view_pump_events(view_, true);
  EXPECT_FALSE(view_.picture);
  // Covers columns and rows 10 to 29, so pixel (29, 29) is the last one written and (30, 30) stays
  // black.
  queue(frame(10, 10, 20, 20, 200));
  view_pump_events(view_, true);
  ASSERT_TRUE(view_.picture);
  EXPECT_EQ(view_.picture->width, 640u);
  EXPECT_EQ(view_.picture->height, 360u);
  // Looks the picture up on each call, so it stays right if a pump replaces the picture. The row
  // length of 640 matches the manifest's canvas.
  auto pixel = [&](uint32_t x, uint32_t y) { return &view_.picture->rgba[(static_cast<size_t>(y) * 640 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[0], 0);
  // The fill is opaque black, not zeroed memory: alpha is 255.
  EXPECT_EQ(pixel(0, 0)[3], 255);
  EXPECT_EQ(pixel(10, 10)[0], 200);
  EXPECT_EQ(pixel(29, 29)[0], 200);
  EXPECT_EQ(pixel(30, 30)[0], 0);

  // A region outside the picture is dropped; the picture stays.
  const uint64_t version = view_.picture->version;
  // 630 + 20 and 350 + 20 run past 640 and 360. The unchanged version tells that nothing was
  // written.
  queue(frame(630, 350, 20, 20));
  view_pump_events(view_, true);
  EXPECT_EQ(view_.picture->version, version);
  // Nor can a whole picture grow past the manifest's canvas.
  queue(frame(0, 0, 641, 360));
  view_pump_events(view_, true);
  EXPECT_EQ(view_.picture->width, 640u);
  // A region inside it updates it.
  queue(frame(620, 340, 20, 20, 9));
  // 620 + 20 and 340 + 20 meet the edges exactly, which is still inside; the last pixel, (639,
  // 359), proves it.
  view_pump_events(view_, true);
  EXPECT_GT(view_.picture->version, version);
  EXPECT_EQ(pixel(639, 359)[0], 9);
}

TEST_F(ViewTest, HostCallsNeedTheGrantAndAreRateLimited) {
  run(grants({vesk::VeskCapability::Canvas}));
  queue(vesk::event::HostCallRequest{1, "tolvane:tiles.list", "{}"});
  view_pump_events(view_, true);
  auto refused = sent_of<vesk::command::HostCallAnswer>();
  ASSERT_EQ(refused.size(), 1u);
  // A call without the grant is answered with an error rather than dropped, so the vesk isn't left
  // waiting, and nothing enters the outbox.
  EXPECT_FALSE(refused[0].ok);
  EXPECT_EQ(payload_text(refused[0]), R"({"error":"this vesk wasn't allowed to ask tolvane anything"})");
  EXPECT_TRUE(view_.host.outbox.empty());
}

TEST_F(ViewTest, SixtyFiveCallsInOneFrameQueueSixtyFourThenRefill) {
  run(grants({vesk::VeskCapability::HostCall}, {"tolvane:tiles.list"}));
  // The clock stands still during the pump, so nothing refills: 64 calls use up the allowance and
  // the 65th is refused on the spot.
  for (uint32_t id = 1; id <= 65; ++id) queue(vesk::event::HostCallRequest{id, "tolvane:tiles.list", "{}"});
  view_pump_events(view_, true);
  EXPECT_EQ(view_.host.outbox.size(), 64u);
  auto answers = sent_of<vesk::command::HostCallAnswer>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 65u);
  EXPECT_EQ(payload_text(answers[0]), R"({"error":"this vesk is asking tolvane too often; ask again in a moment"})");

  now_ += 1s;
  // Emptied so that the next count holds only the calls of the second round.
  view_.host.outbox.clear();
  // 61 calls one second after the allowance ran out: 60 pass, so a second gives back 60, not the
  // full 64.
  for (uint32_t id = 100; id < 161; ++id) queue(vesk::event::HostCallRequest{id, "tolvane:tiles.list", "{}"});
  view_pump_events(view_, true);
  EXPECT_EQ(view_.host.outbox.size(), 60u);
}

TEST_F(ViewTest, NoticesAreRateLimitedAndTheTitleFallsBack) {
  run(grants({vesk::VeskCapability::Canvas}));
  EXPECT_EQ(vesk_tile_title(view_), "Notes");
  queue(vesk::event::Notify{"saved"});
  view_pump_events(view_, true);
  EXPECT_EQ(vesk_tile_title(view_), "Notes · saved");
  // Nine seconds is past the time a notice shows but still within the wait between two notices, so
  // one step checks both.
  now_ += 9s;
  queue(vesk::event::Notify{"again"});
  view_pump_events(view_, true);
  EXPECT_EQ(vesk_tile_title(view_), "Notes") << "the first notice shows for 6 s, the second was dropped";

  queue(vesk::event::SetEmbed{"My notes"});
  view_pump_events(view_, true);
  EXPECT_EQ(vesk_tile_title(view_), "My notes");
  // Only control characters: the vesk's own title goes.
  queue(vesk::event::SetEmbed{"\x01\x02"});
  // Once the control characters are removed nothing is left, and an empty title falls back to the
  // manifest's.
  view_pump_events(view_, true);
  EXPECT_EQ(vesk_tile_title(view_), "Notes");
}

TEST_F(ViewTest, PromptsAreRefusedWhileAnotherWaitsOrRightAfterANo) {
  run(grants({vesk::VeskCapability::InputKeyboard}));
  // Both requests arrive in one pump: the first takes the only prompt slot, and the second is
  // answered at once with no text.
  queue(vesk::event::PromptRequest{1, "name?", "x"});
  queue(vesk::event::PromptRequest{2, "again?", ""});
  view_pump_events(view_, true);
  ASSERT_TRUE(view_.prompt);
  EXPECT_EQ(view_.prompt->id, 1u);
  auto answers = sent_of<vesk::command::PromptAnswer>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 2u);
  EXPECT_FALSE(answers[0].answer);

  // Puts the view in the state that follows a person's no, without going through the window.
  view_.prompt.reset();
  view_.last_no_at = now_;
  now_ += 1s;
  queue(vesk::event::PromptRequest{3, "now?", ""});
  view_pump_events(view_, true);
  EXPECT_FALSE(view_.prompt);

  // Stopping drops the pending prompt without an answer.
  now_ += 2s;
  // Three seconds after the no a prompt is taken again, while one second after it was too soon.
  queue(vesk::event::PromptRequest{4, "later?", ""});
  view_pump_events(view_, true);
  ASSERT_TRUE(view_.prompt);
  // Compared as before and after, because the log already holds the refusals from earlier in the
  // test.
  const size_t before = sent_of<vesk::command::PromptAnswer>().size();
  queue(vesk::event::Status{{vesk::RunStatus::Kind::Failed, "trap"}});
  view_pump_events(view_, true);
  EXPECT_FALSE(view_.prompt);
  EXPECT_EQ(sent_of<vesk::command::PromptAnswer>().size(), before);
}

TEST_F(ViewTest, NewerBuildsSwapInPlaceWaitForReviewOrKeepTheOldRunning) {
  const auto same = grants({vesk::VeskCapability::Canvas});
  run(same);
  // Same grants: swapped in place, the old build until the instance says so.
  auto second = make_build(640, 360, "sha256:0000000000000000000000000000000000000000000000000000000000000002");
  // With equal grants the running instance is sent a Swap. The new build waits in pending_swap,
  // and view_.build changes only when Swapped comes back without an error.
  view_attach_instance(view_, second, StartResult{StartResult::Granted{same}});
  EXPECT_EQ(sent_of<vesk::command::Swap>().size(), 1u);
  EXPECT_EQ(view_.pending_swap, second);
  queue(vesk::event::Swapped{std::nullopt});
  view_pump_events(view_, true);
  EXPECT_EQ(view_.build, second);
  // Still one launch: the swap kept the same instance.
  EXPECT_EQ(launches_, 1);

  // Asking for more: the old one runs until the person decides.
  auto third = make_build(640, 360, "sha256:0000000000000000000000000000000000000000000000000000000000000003");
  auto card = std::make_shared<ReviewCard>();
  view_attach_instance(view_, third, StartResult{StartResult::NeedsReview{card}});
  ASSERT_TRUE(view_.pending_review);
  EXPECT_EQ(view_.build, second);
  EXPECT_TRUE(view_.link);

  // A build that won't run leaves the old one with the reason.
  view_attach_instance(view_, third, StartResult{StartResult::WontRun{"no"}});
  EXPECT_EQ(view_.swap_error, "no");
  EXPECT_EQ(view_.build, second);

  // Other grants: the instance is restarted with the new build.
  view_attach_instance(view_, third, StartResult{StartResult::Granted{grants({vesk::VeskCapability::InputPointer})}});
  EXPECT_FALSE(view_.link);
  // Unlike a swap, the new build takes over at once and the link is dropped, so it takes another
  // view_launch to get an instance.
  EXPECT_EQ(view_.build, third);
  view_launch(view_);
  EXPECT_EQ(launches_, 2);
}

TEST_F(ViewTest, ReleasingInputSendsModifiersFirstThenKeysInOrder) {
  run(grants({vesk::VeskCapability::InputKeyboard}));
  view_.key_state.shift = true;
  // Given out of order on purpose: the releases must come as Shift (16) first, then the held codes
  // ascending, 40 before 65.
  view_.key_state.held = {65, 40};
  view_.held_button = 0;
  view_release_input(view_);
  auto keys = sent_of<vesk::command::Key>();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].code, 16);
  EXPECT_EQ(keys[1].code, 40);
  EXPECT_EQ(keys[2].code, 65);
  for (auto& k : keys) EXPECT_EQ(k.modifiers, 1) << "a release";
  EXPECT_EQ(sent_of<vesk::command::Pointer>().size(), 1u);
  EXPECT_TRUE(view_.key_state.held.empty());
  EXPECT_FALSE(view_.held_button);
}

TEST_F(ViewTest, AHiddenTileIsNotLaunched) {
  // run() can't be used here, since it expects a link straight after launching.
  view_.hidden = true;
  view_attach_instance(view_, make_build(640, 360), StartResult{StartResult::Granted{grants({})}});
  view_launch(view_);
  EXPECT_FALSE(view_.link);
  view_.hidden = false;
  view_launch(view_);
  ASSERT_TRUE(view_.link);
  view_send_visibility(view_);
  // The repeated call must send nothing, as neither visibility nor focus changed since the first.
  view_send_visibility(view_);
  EXPECT_EQ(sent_of<vesk::command::SetVisible>().size(), 1u);
  EXPECT_EQ(sent_of<vesk::command::SetFocused>().size(), 1u);
}

TEST_F(ViewTest, TheReviewCardArmsAfter600MillisecondsAndAgainWhenItChanges) {
  ReviewCard card;
  card.title = "Notes";
  card.grant.digest = "sha256:1";
  // The first call with a card notes the time it was shown; later calls measure from there.
  EXPECT_FALSE(review_card_arming(view_, card).armed);  // first shown now
  now_ += 300ms;
  auto early = review_card_arming(view_, card);
  EXPECT_FALSE(early.armed) << "a click 300 ms after the card showed";
  // 600 ms less the 300 already gone.
  EXPECT_EQ(early.wait, 300ms);
  now_ += 400ms;
  EXPECT_TRUE(review_card_arming(view_, card).armed) << "700 ms after";

  // A rebuilt folder asks for a new host: the wait starts again.
  card.image_hosts.push_back("pics.example.com");
  EXPECT_FALSE(review_card_arming(view_, card).armed);
  now_ += 599ms;
  // 599 ms after the change is too early and 600 is enough, so the limit itself counts as armed.
  EXPECT_FALSE(review_card_arming(view_, card).armed);
  now_ += 1ms;
  EXPECT_TRUE(review_card_arming(view_, card).armed);
  // A clock that went backwards never arms it early.
  now_ -= 5s;
  // The clock now reads 4.4 s before the card was shown, so the time gone is negative.
  EXPECT_FALSE(review_card_arming(view_, card).armed);
}

TEST(ViewHelpers, TileHashIsFnv1aOverUtf16Units) {
  // With no units to mix in, the result is the FNV offset basis itself.
  EXPECT_EQ(tile_hash(""), 2166136261u);
  // "a": one unit 0x61.
  EXPECT_EQ(tile_hash("a"), (2166136261u ^ 0x61u) * 16777619u);
  // U+1F600 as the pair D83D DE00.
  uint32_t h = 2166136261u;
  // Two rounds, one for each surrogate, not four for the UTF-8 bytes. Each xors first and then
  // multiplies, wrapping at 32 bits.
  for (uint16_t unit : {0xD83D, 0xDE00}) h = (h ^ unit) * 16777619u;
  EXPECT_EQ(tile_hash("\xF0\x9F\x98\x80"), h);
}

}  // namespace
}  // namespace tolvane
