// The per-frame pass over vesk requests against a stand-in application:
// what is answered, what is only proposed, what a yes does, and that
// nothing typed into a shell can run by itself.
#include "vesk/host_requests.hpp"

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
using namespace std::chrono_literals;

// Drives vesk_host_request one frame at a time against an application that writes down what is
// done to it. A Vesk queues calls in its view's outbox and collects the replies; a frame either
// answers a call or leaves a proposal in the view's pending slot. The tests then play the person,
// putting an Approved request in the outbox for a yes or just clearing the slot. The clock moves
// only when a test moves it, so the limits on asking can be tried at their exact edges.
struct FakeApp : VeskHostApp {
  std::vector<HostTab> open, closed;
  std::optional<size_t> focused;
  std::map<uint64_t, bool> at_prompt;
  std::vector<std::pair<uint64_t, std::string>> typed;
  std::vector<std::string> clipboard;
  std::vector<uint64_t> found;
  std::vector<std::pair<std::optional<std::filesystem::path>, std::optional<std::string>>> opened;
  int reads = 0;
  int attached = 0;
  std::vector<std::vector<LocalVeskSource>> watches;
  std::chrono::steady_clock::time_point clock{};
  uint64_t next_id = 100;

  std::vector<HostTab> open_tabs() override { return open; }
  std::vector<HostTab> closed_tabs() override { return closed; }
  std::optional<size_t> focused_index() override { return focused; }
  // A tab that isn't in the map gets false, so a shell counts as busy until a test says otherwise.
  bool shell_at_prompt(uint64_t tab) override { return at_prompt[tab]; }
  void pty_write(uint64_t tab, std::string_view bytes) override { typed.emplace_back(tab, bytes); }
  uint64_t open_shell_tab(const std::optional<std::filesystem::path>& folder,
                          const std::optional<std::string>& command) override {
    // The new tab joins the open list as a shell at its prompt would, with an id from 100 up,
    // clear of the small ids the tests give out.
    opened.emplace_back(folder, command);
    open.push_back({next_id, true, true, folder ? std::optional(folder->string()) : std::nullopt, "new", nullptr});
    return next_id++;
  }
  bool deck_find_tab(uint64_t tab) override {
    // The lookup is noted whether or not the tab exists.
    found.push_back(tab);
    return std::any_of(open.begin(), open.end(), [&](auto& t) { return t.id == tab; });
  }
  void save_session() override {}
  void set_clipboard(const std::string& text) override { clipboard.push_back(text); }
  nlohmann::json host_verb_read(HostVerb) override {
    // The running number goes into the answer, so two separate reads can't give equal text.
    ++reads;
    return {{"tiles", nlohmann::json::array()}, {"n", reads}};
  }
  bool vesks_paused() override { return false; }
  std::chrono::steady_clock::time_point now() override { return clock; }
  std::optional<std::string> home() override { return "/home/u"; }
  void attach_instance(VeskTileView& view, const ServableRequirements& servable) override {
    // Does the least a real start would show: the view runs, and what it is allowed is replaced by
    // the servable set.
    ++attached;
    view.run_state = VeskRunState::Running;
    view.allowed = servable;
  }
  void watch_folders(const std::vector<LocalVeskSource>& sources) override { watches.push_back(sources); }
  void read_again(const LocalVeskSource&) override {}
};

// The sender captures this object's address, so a Vesk must not be copied or moved once it is
// built and must outlive the frames that use its view.
struct Vesk {
  VeskTileView view;
  std::vector<HostReply> replies;
  explicit Vesk(std::vector<std::string> calls) {
    view.run_state = VeskRunState::Running;
    view.instance_running = true;
    view.shown_last_frame = true;
    view.slug = "demo";
    // Permissions go straight into the view, with no grant record behind them, so the calls passed
    // in count as both declared and granted.
    view.allowed.capabilities.insert(vesk::VeskCapability::HostCall);
    view.allowed.host_calls.insert(calls.begin(), calls.end());
    view.sender = [this](HostReply r) { replies.push_back(std::move(r)); };
  }
  // Only queues the call; nothing answers it before the next frame.
  void call(std::string name, std::string details = "", uint32_t id = 1) {
    view.outbox.push_back(tile_request::HostCall{std::move(name), std::move(details), id});
  }
  // Needs at least one reply, and one whose answer is JSON; a reply without an error gives empty
  // text.
  std::string last_error() {
    auto j = nlohmann::json::parse(replies.back().answer);
    return j.value("error", "");
  }
};

struct HostRequests : ::testing::Test {
  FakeApp app;
  VeskHostState state;
  // The list holds a name from another host and a verb that doesn't exist, so that calls to them
  // get past the grant check and reach the later refusals.
  Vesk a{{"tolvane:shell.type", "tolvane:tiles.list", "tolvane:clipboard.write", "tolvane:shell.open", "other:thing",
          "tolvane:nothing", "tolvane:tile.focus"}};
  Vesk b{{"tolvane:tiles.list"}};
  void SetUp() override {
    // The shell has to come first: tests change it as open[0] and focus it by index 0. The ids 1,
    // 2 and 3 are what replies and tile.focus use.
    app.open = {{1, true, true, "/home/u/src", "bash", nullptr}, {2, false, false, {}, "A", &a.view},
                {3, false, false, {}, "B", &b.view}};
    app.at_prompt[1] = true;
    // The folder isn't there; the test that saves a grant sets a path of its own first.
    state.grants.path = "/nonexistent/grants.json";
  }
  void frame() { vesk_host_request(app, state); }
};

TEST_F(HostRequests, OnlyGrantedCallsAreAnswered) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The first two names fail the grant check, the second because letter case counts. The next two
  // are granted but can't be served, and the last is a real verb given broken details.
  for (const auto& c : std::vector<Case>{
           {"tolvane:agents.list", "this vesk didn't ask to use that, so tolvane won't answer it"},
           {"Tolvane:tiles.list", "this vesk didn't ask to use that, so tolvane won't answer it"},
           {"other:thing", "asking other isn't available in tolvane yet"},
           {"tolvane:nothing", "tolvane doesn't have tolvane:nothing"},
           {"tolvane:shell.type", "its details aren't JSON"}}) {
    a.call(c.name, c.name == "tolvane:shell.type" ? "{" : "");
    frame();
    ASSERT_FALSE(a.replies.empty());
    EXPECT_FALSE(a.replies.back().ok);
    EXPECT_EQ(a.last_error(), c.error) << c.name;
  }
  // Without HOST_CALL granted nothing is answered, declared or not.
  a.view.allowed.capabilities = {};
  a.call("tolvane:tiles.list");
  frame();
  EXPECT_EQ(a.last_error(), "this vesk didn't ask to use that, so tolvane won't answer it");
}

TEST_F(HostRequests, ReadsAreAnsweredOncePerFrame) {
  // White space around the name is ignored, and the ids 7 and 8 show that a shared read still
  // answers its own caller.
  a.call("  tolvane:tiles.list ", "", 7);
  b.call("tolvane:tiles.list", "", 8);
  frame();
  ASSERT_EQ(a.replies.size(), 1u);
  ASSERT_EQ(b.replies.size(), 1u);
  EXPECT_TRUE(a.replies[0].ok);
  EXPECT_EQ(a.replies[0].call_id, 7u);
  EXPECT_EQ(a.replies[0].answer, b.replies[0].answer);
  // One read serves both vesks in a frame; the next frame reads again, so an answer is never older
  // than its frame.
  EXPECT_EQ(app.reads, 1);
  b.call("tolvane:tiles.list");
  frame();
  EXPECT_EQ(app.reads, 2);
}

TEST_F(HostRequests, TypingIsProposedAndNeverRunsByItself) {
  // This is a place in the open list, not a tab id; the shell there has id 1.
  app.focused = 0;
  a.call("tolvane:shell.type", R"({"text":"echo hi"})", 5);
  frame();
  EXPECT_TRUE(a.replies.empty()) << "no answer until the person decides";
  EXPECT_TRUE(app.typed.empty());
  ASSERT_TRUE(a.view.pending);
  EXPECT_EQ(a.view.pending->label, "type into bash");
  EXPECT_EQ(a.view.pending->shown, "echo hi");
  EXPECT_EQ(a.view.pending->detail, "It isn't run: you press Enter yourself, in that shell.");

  // The person says yes.
  a.view.outbox.push_back(tile_request::Approved{*a.view.pending});
  // The request above holds its own copy of the proposal, so clearing the card loses nothing.
  a.view.pending.reset();
  frame();
  ASSERT_EQ(app.typed.size(), 1u);
  // The bytes are the text alone with no line ending, so the shell waits for the person's Enter.
  EXPECT_EQ(app.typed[0], (std::pair<uint64_t, std::string>{1, "echo hi"}));
  // The id 5 went through the proposal, so the answer reaches the call that asked a frame earlier.
  EXPECT_EQ(a.replies.back(), (HostReply{true, 5, R"({"ok":true,"tile":1})"}));

  // A line break is refused before any card is made, so the person isn't asked.
  a.call("tolvane:shell.type", R"({"text":"echo hi\n"})");
  frame();
  EXPECT_EQ(a.last_error(),
            "text typed into a shell can't hold a line break or a control character; you press Enter yourself");

  // A proposal altered on its way back is checked again.
  Proposal forged{1, "type into bash", std::nullopt, std::nullopt, verb_request::ShellType{"rm -rf ~\r"}, 9};
  // The carriage return would act as Enter. The text is checked again at the yes, so the count of
  // typed texts stays at one.
  a.view.outbox.push_back(tile_request::Approved{forged});
  frame();
  EXPECT_EQ(app.typed.size(), 1u);
  EXPECT_FALSE(a.replies.back().ok);
}

TEST_F(HostRequests, BusyOrMissingShells) {
  // The prompt is checked when the vesk asks and again when the person says yes, with a different
  // message each time.
  app.at_prompt[1] = false;
  a.call("tolvane:shell.type", R"({"text":"ls"})");
  frame();
  EXPECT_EQ(a.last_error(), "that shell is running something; it can only be typed into at its prompt");

  app.at_prompt[1] = true;
  a.call("tolvane:shell.type", R"({"text":"ls"})");
  frame();
  ASSERT_TRUE(a.view.pending);
  app.at_prompt[1] = false;  // a program started before the yes
  a.view.outbox.push_back(tile_request::Approved{*a.view.pending});
  a.view.pending.reset();
  frame();
  EXPECT_EQ(a.last_error(), "that shell is running something now");
  EXPECT_TRUE(app.typed.empty());

  // Takes away the only shell; the two vesk tiles that remain can't be typed into.
  app.open.erase(app.open.begin());
  a.call("tolvane:shell.type", R"({"text":"ls"})");
  frame();
  EXPECT_EQ(a.last_error(), "there's no shell open to type into");
  // Opening a shell doesn't need one to exist, and with no shell left to take a folder from it
  // falls back to home.
  a.call("tolvane:shell.open", R"({"command":"make"})");
  frame();
  ASSERT_TRUE(a.view.pending);
  EXPECT_EQ(a.view.pending->label, "open a new shell in your home folder");
  EXPECT_EQ(a.view.pending->shown, "make");
  a.view.outbox.push_back(tile_request::Approved{*a.view.pending});
  a.view.pending.reset();
  frame();
  ASSERT_EQ(app.opened.size(), 1u);
  EXPECT_EQ(app.opened[0].second, "make");
  EXPECT_TRUE(a.replies.back().ok);
}

// The card shows what will be typed, and the folder a shell opens in,
// exactly: runs of white space kept, a long folder's end (which names it)
// kept, and controls a shell reported in its folder written out.
TEST_F(HostRequests, CardsShowTheExactTextAndAFoldersTail) {
  // The path comes to 7 + 40 * 5 + 13 = 220 characters, and to 214 once "~" stands for the 7 of
  // /home/u.
  std::string deep = "/home/u";
  for (int i = 0; i < 40; ++i) deep += "/deep";
  deep += "/project-name";
  const std::string deep_shown = "~" + deep.substr(7);
  ASSERT_GT(deep_shown.size(), 160u);
  struct Case {
    std::string verb, details;
    std::string shell_folder;  // the last shell's, for a shell.open without one
    std::string label;
    std::optional<std::string> shown;
  };
  // The label keeps at most 160 characters of a folder: for the deep one an ellipsis and the last
  // 159, which drops 55 from the front. In the last row the escape byte and U+202E, which turns
  // the direction of the text after it, are spelled out, so they can't change how the card looks.
  const std::vector<Case> cases{
      {"tolvane:shell.type", R"({"text":"echo  hi"})", "", "type into bash", "echo  hi"},
      {"tolvane:shell.type", R"({"text":"  ls -l  "})", "", "type into bash", "  ls -l  "},
      {"tolvane:shell.type", R"({"text":" "})", "", "type into bash", " "},
      {"tolvane:shell.open", R"({"cwd":"/srv/a  b"})", "", "open a new shell in /srv/a  b", std::nullopt},
      {"tolvane:shell.open", R"({"cwd":")" + deep + R"("})", "",
       "open a new shell in \u2026" + deep_shown.substr(deep_shown.size() - 159), std::nullopt},
      {"tolvane:shell.open", R"({"command":"make  all"})", "/home/u/src", "open a new shell in ~/src", "make  all"},
      {"tolvane:shell.open", "", "/home/u/x\x1b[2J\xe2\x80\xaey", "open a new shell in ~/x\\x1b[2J\\u{202e}y",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // This folder matters to the rows that open a shell without naming one; the others carry their
    // own or don't use it.
    app.open[0].cwd = c.shell_folder;
    app.clock += 61s;  // apart enough that no ask limit refuses one
    a.call(c.verb, c.details);
    frame();
    ASSERT_TRUE(a.view.pending) << c.details << ": " << (a.replies.empty() ? "" : a.replies.back().answer);
    EXPECT_EQ(a.view.pending->label, c.label) << c.details;
    EXPECT_EQ(a.view.pending->shown, c.shown) << c.details;
    // Clears the card with no answer and no time of refusal, so the next row isn't turned away as
    // still waiting or just refused.
    a.view.pending.reset();
  }
}

TEST_F(HostRequests, ClipboardCardShowsFirstLineAndLength) {
  a.call("tolvane:clipboard.write", R"({"text":"line one\r\nsecret two"})");
  frame();
  ASSERT_TRUE(a.view.pending);
  // The count is taken after CR LF becomes LF: 8 + 1 + 10 = 19. The second line isn't shown, but
  // its length is counted.
  EXPECT_EQ(a.view.pending->shown, "line one (19 characters)");
  a.view.outbox.push_back(tile_request::Approved{*a.view.pending});
  a.view.pending.reset();
  frame();
  // The whole text is copied, not the shortened form on the card.
  EXPECT_EQ(app.clipboard, std::vector<std::string>{"line one\nsecret two"});
}

TEST_F(HostRequests, QuestionLimits) {
  // Tile 3 is the other vesk, whose title B appears in the label.
  auto ask = [&] {
    a.call("tolvane:tile.focus", R"({"id":3})");
    frame();
  };
  ask();
  ASSERT_TRUE(a.view.pending);
  EXPECT_EQ(a.view.pending->label, "move the keyboard to B");
  ask();
  EXPECT_EQ(a.last_error(), "this vesk is already waiting on an answer; ask again after it");

  // The person says no; 4 s later still too soon, at 5 s fine.
  a.view.pending.reset();
  // Sets by hand the time that a no would leave behind; clearing the card doesn't set it.
  a.view.last_no = app.clock;
  app.clock += 4s;
  ask();
  EXPECT_EQ(a.last_error(), "the person just said no; ask again in a moment");
  // Exactly 5 s after the no, which is already enough.
  app.clock += 1s;
  a.replies.clear();
  ask();
  EXPECT_TRUE(a.replies.empty());
  // Six accepted asks a minute; the seventh is refused.
  for (int i = 0; i < 4; ++i) {
    a.view.pending.reset();
    ask();
    EXPECT_TRUE(a.replies.empty()) << i;
  }
  a.view.pending.reset();
  // Six asks were accepted by now: the first, the one after the no, and four in the loop. The two
  // refused in between didn't count, or the loop would have stopped sooner.
  ask();
  EXPECT_EQ(a.last_error(), "this vesk is asking to do things too often; ask again in a minute");
  // The first ask is now 65 s old and the other five are 60 s old, so there is room again.
  app.clock += 60s;
  a.replies.clear();
  ask();
  EXPECT_TRUE(a.replies.empty());

  a.view.pending.reset();
  // Neither limit applies here, so the refusal comes from the tile being off screen.
  a.view.shown_last_frame = false;
  ask();
  EXPECT_EQ(a.last_error(), "this vesk isn't on screen, so it can't ask for that now");
}

TEST_F(HostRequests, AGrantStartsWaitingTilesAndFoldersAreWatched) {
  testkit::TempDir dir;
  state.grants.path = dir / "grants.json";
  Vesk waiting{{}};
  // Replaces the running state that the constructor set.
  waiting.view.run_state = VeskRunState::WaitingForGrant;
  auto build = std::make_shared<vesk::PreparedVesk>();
  // The same folder is used for the build, for the tile's source and for the review below, so the
  // grant fits the build that waits for it.
  build->origin.value = vesk::BundleOrigin::Folder{"/home/u/dev/demo"};
  build->manifest.slug = "demo";
  build->manifest.title = "Demo";
  build->manifest.capabilities = {"CANVAS"};
  waiting.view.waiting_build = build;
  waiting.view.source = LocalVeskSource{"/home/u/dev/demo", std::nullopt};
  app.open.push_back({4, false, false, {}, "Demo", &waiting.view});
  frame();
  ASSERT_EQ(app.watches.size(), 1u);
  // The other two tiles have no local source, so just this one's folder is listed.
  EXPECT_EQ(app.watches[0].size(), 1u);
  frame();
  EXPECT_EQ(app.watches.size(), 1u) << "an unchanged list is not sent again";

  auto decision = review_vesk_grant({}, VeskOrigin{VeskOrigin::Folder{"/home/u/dev/demo"}}, build->manifest,
                                    state.vesks_folder, "/home/u");
  // The card belongs to the decision, which must stay alive while this reference is used. With no
  // earlier records to match, the review has to ask; any other outcome would make std::get throw.
  auto& card = *std::get<ReviewDecision::Review>(decision.value).card;
  waiting.view.outbox.push_back(tile_request::Grant{card.grant});
  frame();
  // One frame is enough to record the yes, save it and start the tile that was waiting.
  EXPECT_EQ(app.attached, 1);
  EXPECT_EQ(state.grants.records.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "grants.json"));
}

}  // namespace
}  // namespace tolvane
