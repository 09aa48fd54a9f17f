// The dock's rules without a window: its width, the fold grip's release,
// the entry card's where line, header line and status dot, a row's hover
// card and its entry as a page, the saved settings (and a save that fails),
// the stream's pause through the dock's actions and the producers' flags.
#include "app/dock/dock.hpp"

#include "base/log.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cmath>
#include <ctime>
#include <limits>

namespace tolvane::app {
namespace {

// A NaN compares false with everything, itself included, so a plain minimum or maximum may let it
// through. The width and fold tests feed it in as a setting, a live width and a window size to pin
// that it ends as the narrow width or as no change.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// It overrides nothing, so the calls that the dock's actions make on the frame run the base
// class's own bodies. The fixture holds one by value, so a pure virtual function added to Frame
// would stop this file from compiling until it is defined here.
class FrameStub : public Frame {};

// The program keeps its folders for the whole process, as it reads
// TOLVANE_HOME once: every test of this binary shares one home.
const std::filesystem::path& test_home() {
  // The directory has to be built before the guard below, which reads its path. Statics of a
  // function are destroyed in reverse order, so the guard goes first and the directory after it.
  static testkit::TempDir dir;
  static testkit::EnvGuard env{"TOLVANE_HOME", dir.path().string()};
  return dir.path();
}


// The expected widths fit a floor of 50, a ceiling of 900 and 260 points left free for the rest of
// the window: 1000 - 260 = 740 for a setting of 900, while 300 - 260 = 40 falls under the floor
// and gives 50. A live width from the grip wins over the folded state, hence 230 with collapsed
// set. A NaN in any of the three numbers gives 50.
TEST(DockWidth, FollowsTheSettingTheGripAndTheWindow) {
  const struct {
    bool collapsed;
    float setting;
    std::optional<float> live;
    float free;
    float want;
  } cases[] = {
      {false, 340, std::nullopt, 1200, 340}, {true, 400, std::nullopt, 1200, 50},
      {false, 400, std::nullopt, 300, 50},   {false, 900, std::nullopt, 1000, 740},
      {false, 2000, std::nullopt, 5000, 900}, {false, 10, std::nullopt, 1200, 50},
      {true, 400, 230.0f, 1200, 230},        {false, 400, nan, 1200, 50},
      {false, nan, std::nullopt, 1200, 50},  {false, 340, std::nullopt, nan, 50},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(dock_width(c.collapsed, c.setting, c.live, c.free), c.want) << c.setting << " in " << c.free;
  // The limit itself belongs to the open dock: 110.0 is not below it, 109.9 is. The fold test
  // below splits at the same two values, so the limit and the grip's release have to move
  // together.
  EXPECT_FALSE(dock_width(false, 110.0f, std::nullopt, 1200) < dock_rail_below);
  EXPECT_TRUE(dock_width(false, 109.9f, std::nullopt, 1200) < dock_rail_below);
}

// Letting go under 110 folds an open dock and leaves a folded one as it is. From 110 on it resizes
// an open dock or unfolds a folded one, with the width held between 120 and 900: 110 gives 120 and
// 1000 gives 900. A move from 340 to 340.3 is too small to count, one to 340.5 counts. Without a
// live width, or with NaN, nothing happens.
TEST(DockFold, ReleaseOfTheGrip) {
  using K = FoldOutcome::Kind;
  const struct {
    std::optional<float> live;
    bool collapsed;
    float setting;
    K kind;
    float width;
  } cases[] = {
      {109.9f, false, 340, K::Fold, 0},  {109.9f, true, 340, K::None, 0},  {110.0f, false, 340, K::Resize, 120},
      {110.0f, true, 340, K::Unfold, 120}, {340.3f, false, 340, K::None, 0}, {340.5f, false, 340, K::Resize, 340.5f},
      {1000.0f, true, 340, K::Unfold, 900}, {std::nullopt, false, 340, K::None, 0}, {nan, false, 340, K::None, 0},
  };
  for (const auto& c : cases) {
    FoldOutcome out = fold_release(c.live, c.collapsed, c.setting);
    // The live width may be empty, so the failure message prints -1 in its place.
    EXPECT_EQ(out.kind, c.kind) << c.live.value_or(-1) << (c.collapsed ? " folded" : "");
    // None and Fold carry no width of interest; the 0 in their rows is a filler and is not
    // compared.
    if (c.kind != K::None && c.kind != K::Fold) {
      EXPECT_FLOAT_EQ(out.width, c.width);
    }
  }
}

// The number 77 ties the three inputs together: it is in the entry's origin, in the session list
// and the key of the tab index. No session means the agent has ended; a session without an index
// entry means it is in another window. Tile numbers count from zero while the shown shortcut
// counts from one, so 2 reads Alt+3. A minimized tile is named as such, with no shortcut, and a
// place with no flag set falls back to "in a tile".
TEST(DockEntryCard, WhereLine) {
  agents::ActivityEntry local;
  local.origin = agents::LocalAgent{"claude", "s-1", 77};
  const std::vector<agents::LocalAgentSession> live{{"s-1", 77}};
  const struct {
    std::vector<agents::LocalAgentSession> sessions;
    AgentTabIndex index;
    std::string want;
  } cases[] = {
      {{}, {}, "no longer running"},
      {live, {}, "in another window"},
      {live, {{77, AgentTabPlace{.has_tile = true, .tile_number = 2}}}, "in tile Alt+3"},
      {live, {{77, AgentTabPlace{.closed = true, .minutes_left = 4}}}, "in a closed tab · 4 min left to bring it back"},
      {live, {{77, AgentTabPlace{.has_tile = true, .minimized = true}}}, "in a minimized tile"},
      {live, {{77, AgentTabPlace{}}}, "in a tile"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_where_line(local, c.sessions, c.index), c.want);

  // A remote agent's line comes from the entry alone, its host and folder, so an empty session
  // list and index do not make it read as ended.
  agents::ActivityEntry remote;
  remote.origin = agents::RemoteAgent{"claude", "laptop"};
  remote.folder = "/srv/work";
  EXPECT_EQ(entry_where_line(remote, {}, {}), "on laptop · /srv/work");
}

TEST(DockStream, FiltersBySourceAndAgent) {
  // The order of this list matters: an origin's position is both the number entry_source must
  // return and its slot in filters.shown, from local at 0 to remote at 3.
  StreamFilters filters;
  const std::vector<agents::AgentOrigin> origins{agents::LocalAgent{"a", "s", 1}, agents::PlatformAgent{"b", {}},
                                                 agents::MachineAgent{"c", "box"}, agents::RemoteAgent{"d", "pc"}};
  // Each turn puts back what it changed, the source switch and the agent filter, so the next
  // origin starts with everything shown. Without that, the first check of the next turn could fail
  // for the wrong reason.
  for (std::size_t i = 0; i < origins.size(); ++i) {
    EXPECT_EQ(entry_source(origins[i]), i);
    agents::ActivityEntry entry;
    entry.origin = origins[i];
    EXPECT_TRUE(stream_shows(filters, entry));
    filters.shown[i] = false;
    EXPECT_FALSE(stream_shows(filters, entry));
    filters.shown[i] = true;
    // The filter holds the key of the platform agent at index 1, so of the four entries only that
    // one may pass, though all sources are on.
    filters.agent = StreamFilters::Agent{agents::agent_key(origins[1]), "b"};
    EXPECT_EQ(stream_shows(filters, entry), i == 1);
    filters.agent.reset();
  }
  // A platform agent that runs on a machine counts as that machine's.
  agents::ActivityEntry on_machine;
  on_machine.origin = agents::PlatformAgent{"b", "box"};
  EXPECT_EQ(entry_source(on_machine.origin), 2u);
  // Switching off the platform source must not hide this entry, as it counts under source 2. The
  // next assignment turns source 1 back on and source 2 off, which must hide it.
  filters.shown[1] = false;
  EXPECT_TRUE(stream_shows(filters, on_machine));
  filters.shown = {true, true, false, true};
  EXPECT_FALSE(stream_shows(filters, on_machine));
  // All sources are on again, so that in the checks below the agent filter alone decides.
  filters.shown = {true, true, true, true};
  // Two sessions of the same name are two agents.
  agents::ActivityEntry first, second;
  first.origin = agents::LocalAgent{"claude", "s1", 1};
  second.origin = agents::LocalAgent{"claude", "s2", 2};
  filters.agent = StreamFilters::Agent{agents::agent_key(first.origin), "claude"};
  EXPECT_TRUE(stream_shows(filters, first));
  EXPECT_FALSE(stream_shows(filters, second));
}

TEST(DockStream, FilterTextFindsTheLineTheAgentTheHelperTheKeyOrThePlace) {
  agents::ActivityEntry local;
  // The words are spread so that a search text hits one field: "explore" is only in the helper's
  // title, "use/t9" only in the key, "make" only in the line. A row that passes therefore shows
  // that its own field is searched. The capitals here and in "MAKE" below check that case is
  // ignored on both sides.
  local.origin = agents::LocalAgent{"Claude", "s1", 1, "/work/app", "Explore the notes"};
  local.title = "ran make check";
  local.key = "cc/s1/use/t9";
  agents::ActivityEntry remote;
  remote.origin = agents::RemoteAgent{"builder", "Studio"};
  remote.title = "finished its turn";
  const struct {
    const char* text;
    bool local, remote;
  } cases[] = {
      {"", true, true},
      {"   \t", true, true},          // blanks filter nothing
      {"MAKE", true, false},          // the line, any case
      {"  make check ", true, false}, // trimmed
      {"claude", true, false},        // the agent's name
      {"explore", true, false},       // the helper's title
      {"use/t9", true, false},        // the key
      {"studio", false, true},        // where the agent runs
      {"builder", false, true},
      {"nowhere", false, false},
  };
  for (const auto& c : cases) {
    // A fresh set of filters for each row leaves the text as the only thing that can hide an
    // entry.
    StreamFilters filters;
    filters.text = c.text;
    EXPECT_EQ(stream_shows(filters, local), c.local) << '"' << c.text << '"';
    EXPECT_EQ(stream_shows(filters, remote), c.remote) << '"' << c.text << '"';
  }
  // "show everything" brings back every source, every agent and no text.
  StreamFilters filters;
  // The sources are all off and the text matches neither entry, so either would hide both on its
  // own. The two checks after the clearing pass only if no filter is left behind.
  filters.shown = {false, false, false, false};
  filters.agent = StreamFilters::Agent{"cc/s2", "other"};
  filters.text = "nowhere";
  EXPECT_FALSE(stream_shows(filters, local));
  clear_stream_filters(filters);
  EXPECT_TRUE(stream_shows(filters, local));
  EXPECT_TRUE(stream_shows(filters, remote));
}

// The banner gives the exact number held back, while the badge shortens it from 1000 on: 1234
// reads 1.2k. With nothing held, both leave the number out.
TEST(DockStream, PausedBannerBadgeAndRailDots) {
  const struct {
    std::size_t held;
    const char* banner;
    const char* badge;
  } held[] = {
      {0, "paused · resume", "‖"},
      {1, "paused · 1 new · resume", "‖1"},
      {5, "paused · 5 new · resume", "‖5"},
      {999, "paused · 999 new · resume", "‖999"},
      {1000, "paused · 1000 new · resume", "‖1.0k"},
      {1234, "paused · 1234 new · resume", "‖1.2k"},
  };
  for (const auto& c : held) {
    EXPECT_EQ(paused_banner_text(c.held), c.banner);
    EXPECT_EQ(paused_badge_text(c.held), c.badge);
  }
  // The count is the smallest of 14, the visible entries and the whole 16-point steps in the
  // height. For 100 points that is 100 / 16 = 6.25, so 6; 15.9 points hold none. A negative height
  // must give 0 too, as the result is unsigned and could otherwise come out as a huge number.
  const struct {
    float height;
    std::size_t visible, dots;
  } rails[] = {
      {20 * 16.0f, 30, 14},  // room for 20: the 14 newest
      {100.0f, 30, 6},       // one dot per whole 16 points
      {1000.0f, 3, 3},
      {15.9f, 3, 0},
      {-4.0f, 3, 0},
  };
  for (const auto& c : rails) EXPECT_EQ(rail_dot_count(c.height, c.visible), c.dots) << c.height << " " << c.visible;
}

// The first argument is the frame of the last mark, the second the current frame. A mark made in
// frame 10 holds the keys in 10 and 11 and has run out by 12, so it needs no explicit clearing.
TEST(DockStream, TheFilterKeepsTheKeysInItsFrameAndTheNext) {
  EXPECT_FALSE(filter_holds_keys(std::nullopt, 10));
  EXPECT_TRUE(filter_holds_keys(10, 10));
  EXPECT_TRUE(filter_holds_keys(10, 11));
  EXPECT_FALSE(filter_holds_keys(10, 12));  // a mark left when the dock stopped drawing
}

// Runs of blanks, tabs and line breaks become one space and the ends are trimmed before the text
// is cut. The limit counts characters, not bytes, and includes the ellipsis: 39 characters and "…"
// make 40, and five "é" cut to 3 leave two and the ellipsis. Counting bytes would go wrong here,
// as "é" takes two in UTF-8.
TEST(DockStream, AgentChipNamesAreOneLineOfAtMostFortyCharacters) {
  const std::string name = "  a very\nlong\tagent   name that goes on and on and on é é é é ";
  EXPECT_EQ(collapse_ws_clip(name, 40), "a very long agent name that goes on and…");
  EXPECT_EQ(collapse_ws_clip("é\n\n é", 40), "é é");
  EXPECT_EQ(collapse_ws_clip("ééééé", 3), "éé…");
}

// Near midnight the local date decides: a step of 23:59 yesterday, seen at
// 00:01, carries its month and day; in a zone where both fall on one day
// it does not.
TEST(DockStream, RowTimeShowsTheDateOfAnotherLocalDay) {
  using namespace std::chrono;
  // Midnight in UTC, with one moment a minute before it and one a minute after. In EST5, five
  // hours behind UTC, they are 18:59 and 19:01 of the same March 4, so the date is left out.
  const sys_days day = year{2026} / March / 5;
  const system_clock::time_point at = day - minutes(1), now = day + minutes(1);
  {
    testkit::EnvGuard tz("TZ", "UTC");
    // The C library keeps the zone it last read, so tzset has to follow the change of TZ; the
    // block ends the guard's life before the next zone is set.
    tzset();
    EXPECT_EQ(row_time(at, now), "Mar 4 23:59");
    EXPECT_EQ(row_time(now - minutes(1), now), "00:00");
  }
  {
    testkit::EnvGuard tz("TZ", "EST5");
    tzset();
    EXPECT_EQ(row_time(at, now), "18:59");
  }
  // By now both guards have gone out of scope, so the library reads TZ afresh instead of staying
  // on EST5.
  tzset();
}

// An age shows one unit, the largest that fits, rounded down: 49 hours are 2d. A time in the
// future, as a clock that is off could give, reads 0s rather than a negative age.
TEST(DockEntryCard, HeaderLineAndAges) {
  EXPECT_EQ(short_age(std::chrono::seconds(59)), "59s");
  EXPECT_EQ(short_age(std::chrono::seconds(60)), "1m");
  EXPECT_EQ(short_age(std::chrono::hours(5)), "5h");
  EXPECT_EQ(short_age(std::chrono::hours(49)), "2d");
  EXPECT_EQ(short_age(-std::chrono::seconds(5)), "0s");
  // The header prints the local time of day, so the zone is pinned to make 01:02:03 hold on any
  // computer.
  testkit::EnvGuard tz{"TZ", "UTC"};
  tzset();
  agents::ActivityEntry entry;
  entry.origin = agents::RemoteAgent{"claude", "laptop"};
  // The time is a day count and the seconds within that day: 3600 + 120 + 3 = 3723, which is
  // 01:02:03. The time point below is the same moment counted from the clock's epoch, so the ages
  // in the checks are exact.
  entry.time = agents::ActivityTime{20000, 3600 + 2 * 60 + 3, 0};
  const auto at = std::chrono::system_clock::time_point(std::chrono::days(20000) + std::chrono::seconds(3723));
  EXPECT_EQ(entry_header_text(entry, "on laptop", at + std::chrono::minutes(2)), "claude · on laptop · 01:02:03 (2m ago)");
  // An empty where line drops its separator as well, leaving no doubled dot.
  EXPECT_EQ(entry_header_text(entry, "", at), "claude · 01:02:03 (0s ago)");
}

// Under a second the time is in milliseconds, under a minute in seconds with one decimal, then in
// two whole units. The form is chosen before rounding, so 59,950 ms reads 60.0s and not 1m 0s. The
// longer forms cut off instead: 3,599,999 ms is 59m 59s, and two hours, two minutes and two
// seconds lose the seconds. A negative time gives 0ms.
TEST(DockEntryCard, ElapsedTimes) {
  using namespace std::chrono;
  const struct {
    nanoseconds elapsed;
    std::string want;
  } cases[] = {
      {milliseconds(999), "999ms"},
      {milliseconds(1000), "1.0s"},
      {milliseconds(2449), "2.4s"},
      {milliseconds(59'950), "60.0s"},
      {milliseconds(60'000), "1m 0s"},
      {milliseconds(3'599'999), "59m 59s"},
      {milliseconds(3'600'000), "1h 0m"},
      {hours(2) + minutes(2) + seconds(2), "2h 2m"},
      {-seconds(3), "0ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.elapsed), c.want) << c.elapsed.count();
}

// The header line names the helper and says whether the step still runs or
// how long it took; a step with neither says nothing of its length.
TEST(DockEntryCard, HeaderLineNamesTheHelperAndTheLength) {
  testkit::EnvGuard tz{"TZ", "UTC"};
  tzset();
  agents::ActivityEntry entry;
  entry.origin = agents::LocalAgent{"claude", "s-1", 7};
  entry.time = agents::ActivityTime{20000, 3723, 0};
  const auto at = std::chrono::system_clock::time_point(std::chrono::days(20000) + std::chrono::seconds(3723));
  const auto now = at + std::chrono::seconds(5);
  EXPECT_EQ(entry_header_text(entry, "", now), "claude · 01:02:03 (5s ago)");
  entry.helper = "explore";
  entry.expects_result = true;  // a tool call whose output has not come yet
  EXPECT_EQ(entry_header_text(entry, "in tile Alt+1", now),
            "claude · helper: explore · in tile Alt+1 · 01:02:03 (5s ago) · still running");
  // Filling the result is what ends the step: expects_result stays true, yet "still running" must
  // disappear from the next header and the duration take its place.
  EXPECT_TRUE(entry.result.fill({"done", false, {}}));
  entry.duration = std::chrono::milliseconds(1500);
  EXPECT_EQ(entry_header_text(entry, "", now), "claude · helper: explore · 01:02:03 (5s ago) · took 1.5s");
}

// The source picks the colour, and a platform agent on a machine takes the machine's amber, as in
// the stream's filter. A failed run overrides that with the danger colour and is the one row with
// a halo. The theme's five colours all differ, so a wrong pick cannot pass. Dimming multiplies
// each channel by 0.4: 10, 200, 20, 255 become 4, 80, 8, 102.
TEST(DockEntryCard, StatusDotColours) {
  Theme theme;
  theme.neon = Color{10, 200, 20, 255};
  theme.cyan = Color{0, 180, 220, 255};
  theme.amber = Color{230, 160, 0, 255};
  theme.magenta = Color{200, 0, 200, 255};
  theme.danger = Color{240, 30, 30, 255};
  const struct {
    agents::AgentOrigin origin;
    agents::ActivityKind kind;
    bool running;
    Color colour;
    bool halo;
  } cases[] = {
      {agents::LocalAgent{"a", "s", 1}, agents::ActivityKind::ToolCall, false, theme.neon, false},
      {agents::PlatformAgent{"b", {}}, agents::ActivityKind::RunStarted, false, theme.cyan, false},
      {agents::PlatformAgent{"b", "box"}, agents::ActivityKind::RunStarted, false, theme.amber, false},
      {agents::MachineAgent{"c", "box"}, agents::ActivityKind::Note, false, theme.amber, false},
      {agents::RemoteAgent{"d", "pc"}, agents::ActivityKind::Said, false, theme.magenta, false},
      // A step still running is its colour dimmed, alpha too.
      {agents::LocalAgent{"a", "s", 1}, agents::ActivityKind::ToolCall, true, Color{4, 80, 8, 102}, false},
      {agents::PlatformAgent{"b", {}}, agents::ActivityKind::RunFailed, false, theme.danger, true},
  };
  for (const auto& c : cases) {
    agents::ActivityEntry entry;
    entry.origin = c.origin;
    entry.kind = c.kind;
    // No result is ever filled in here, so expecting one is enough to make the step count as
    // running.
    entry.expects_result = c.running;
    const StatusLook look = agent_status_color(entry, theme);
    EXPECT_EQ(look.colour, c.colour) << agents::agent_name(c.origin) << " " << c.running;
    EXPECT_EQ(look.halo, c.halo);
  }
}

TEST(DockStream, RowHoverCard) {
  agents::ActivityEntry entry;
  entry.origin = agents::LocalAgent{"claude", "s-1", 77};
  // The entry's time is left at its default, so now is derived from its start; the age is then 3m
  // whatever that default is.
  const auto now = entry_start(entry) + std::chrono::minutes(3);
  const AgentTabIndex in_tile{{77, AgentTabPlace{.has_tile = true, .tile_number = 1}}};
  EXPECT_EQ(entry_tile(entry, in_tile), 1u);
  // A minimized tile counts as no tile here, although has_tile is set, so the hover line offers no
  // Alt shortcut for it.
  EXPECT_EQ(entry_tile(entry, {{77, AgentTabPlace{.has_tile = true, .minimized = true}}}), std::nullopt);
  EXPECT_EQ(row_hover_line(entry, entry_tile(entry, in_tile), now), "claude · in tile Alt+2 · 3m ago");
  EXPECT_EQ(row_hover_line(entry, std::nullopt, now), "claude · 3m ago");
  entry.helper = "explore";
  EXPECT_EQ(row_hover_line(entry, std::nullopt, now), "claude · \na helper: explore · 3m ago");
  // Where the agent runs wins over a tile, which only a local agent has.
  entry.origin = agents::MachineAgent{"builder", "box"};
  entry.helper.reset();
  EXPECT_EQ(row_hover_line(entry, entry_tile(entry, in_tile), now), "builder · on the machine box · 3m ago");
  EXPECT_EQ(row_hover_hint(true), "click to show only this agent");
  EXPECT_EQ(row_hover_hint(false), "click for the whole of it · right-click for more");
}

// "open as a tab" shows the entry as a page: a text holding a fence of its
// own stays verbatim instead of ending the block early.
TEST(DockStream, EntryPageKeepsTextsVerbatim) {
  agents::ActivityEntry entry;
  entry.origin = agents::LocalAgent{"claude", "s-1", 7};
  entry.title = "ran the tests";
  entry.helper = "explore";
  entry.facts = {{"exit", "0"}};
  entry.text = "# not a heading\n```\nstill text";
  entry.parts = {{"output", "ok"}};
  // The fence around a text is longer than the backticks inside it: three inside call for four
  // outside, while the other blocks keep three. The heading-like first line stays plain text for
  // the same reason. The header block names the agent and the helper but gives no time, so the
  // page needs no pinned zone.
  EXPECT_EQ(entry_page_text(entry),
            "# ran the tests\n\n"
            "```\nclaude · helper: explore\n```\n\n"
            "```\nexit: 0\n```\n\n"
            "````\n# not a heading\n```\nstill text\n````\n\n"
            "## output\n\n```\nok\n```\n\n");
  // A tool's output that came after the step is part of the page.
  entry.expects_result = true;
  // The flag in the result decides the heading: true puts the text under "error", after the parts
  // the entry already had. ASSERT stops the test here, as the page check makes no sense without
  // the result.
  ASSERT_TRUE(entry.result.fill({"1 failed", true, {}}));
  EXPECT_TRUE(entry_page_text(entry).ends_with("## output\n\n```\nok\n```\n\n## error\n\n```\n1 failed\n```\n\n"));
}

// Each test gets a new app, frame and list of log lines, but the home directory is shared by the
// whole binary. SetUp therefore has to clear the settings file, while the fresh fixture takes care
// of the rest.
class DockSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(config_path().parent_path());
    // Settings saved by an earlier test would otherwise still be there, and a search for a saved
    // line could succeed on old text.
    std::filesystem::remove(config_path());
    // The capture holds a pointer to this fixture, so it must not outlive it; TearDown replaces it
    // before the members are destroyed.
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) {
                              // Lines from "paths" are left out so that tests can count the rest:
                              // one expects none at all, another exactly one.
                              if (!line.starts_with("paths ::")) lines.emplace_back(line);
                            }});
  }
  void TearDown() override { log::install_for_tests({.filter = "info"}); }
  static std::filesystem::path config_path() { return test_home() / "config" / "tolvane" / "config.toml"; }
  std::string config() { return testkit::read_file(config_path()); }

  std::vector<std::string> lines;
  App app;
  FrameStub frame;
};

// The grip's outcome and the actions arrive in one call and must all land. The dock ends folded
// with 420 still stored as its width, so folding does not wipe the size to unfold to. The empty
// log shows that no save gave a warning.
TEST_F(DockSettings, OutputsApplyInOrderAndSave) {
  std::vector<DockAction> actions{SetMeters{false}, SetActivity{true}, SetFold{true}};
  apply_dock_outputs(app, frame, FoldOutcome{FoldOutcome::Kind::Resize, 420.0f}, actions, {});
  EXPECT_FLOAT_EQ(app.settings.dock_width, 420.0f);
  EXPECT_TRUE(app.settings.dock_collapsed);
  EXPECT_FALSE(app.settings.metrics_panel);
  const std::string saved = config();
  EXPECT_NE(saved.find("dock_width = 420"), std::string::npos) << saved;
  EXPECT_NE(saved.find("dock_collapsed = true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("metrics_panel = false"), std::string::npos) << saved;
  EXPECT_TRUE(lines.empty());
}

// Entries go from the feed into app.activity through the drain. The one published during the pause
// must not join the list even though the drain runs. Resuming brings it in by itself: the test
// does not drain again before it counts two.
TEST_F(DockSettings, PauseThenResumeThroughTheDock) {
  app.activity_feed->publish(agents::ActivityEntry{.title = "one"});
  agents::activity_drain(*app.activity_feed, app.activity);
  apply_dock_outputs(app, frame, {}, {SetPaused{true}}, {});
  app.activity_feed->publish(agents::ActivityEntry{.title = "two"});
  agents::activity_drain(*app.activity_feed, app.activity);
  EXPECT_EQ(app.activity.entries.size(), 1u);
  apply_dock_outputs(app, frame, {}, {SetPaused{false}}, {});
  EXPECT_FALSE(app.activity.paused);
  EXPECT_EQ(app.activity.entries.size(), 2u);
}

TEST_F(DockSettings, MarkdownEntriesOpenInAViewerTab) {
  apply_dock_outputs(app, frame, {}, {EntryAction{OpenMarkdown{"notes", "# hi"}}}, {});
  // The size is asserted, not just expected, because the next lines read the first tab and would
  // go out of bounds on an empty list.
  ASSERT_EQ(app.tabs.size(), 1u);
  EXPECT_EQ(app.tabs[0].title, "notes");
  EXPECT_TRUE(app.tabs[0].holds<ViewerState>());
  EXPECT_EQ(app.active, 0u);
}

TEST_F(DockSettings, TogglingTheStreamWakesItsWatchers) {
  // The panel starts switched off so that the toggle turns it on, the direction that has to wake
  // the watchers.
  app.settings.activity_panel = false;
  sync_producers(app);
  // This uses up signals left on the first watcher by earlier calls, so that the take after the
  // toggle can only succeed on a signal the toggle gave.
  while (app.activity_feed->first_watcher.try_take()) {}
  toggle_activity_panel(app);
  EXPECT_TRUE(app.activity_feed->wanted.load());
  EXPECT_TRUE(app.activity_feed->first_watcher.try_take());
  EXPECT_TRUE(app.activity_feed->second_watcher.try_take());
  EXPECT_NE(config().find("activity_panel = true"), std::string::npos);
  toggle_metrics_panel(app);
  EXPECT_NE(config().find("metrics_panel = false"), std::string::npos);
}

// Last: a file found unreadable is never written again in this process.
TEST_F(DockSettings, AFailedSaveWarnsAndKeepsTheValue) {
  // A settings file that cannot be read is never written over.
  testkit::write_file(config_path(), "[app\nbroken");
  // The opening bracket of the table is never closed, so the file is not valid TOML. The new width
  // still applies to the running app; only the save is given up, with one warning, and the file
  // keeps its exact text.
  apply_dock_outputs(app, frame, FoldOutcome{FoldOutcome::Kind::Resize, 500.0f}, {}, {});
  EXPECT_FLOAT_EQ(app.settings.dock_width, 500.0f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("dock :: could not save the dock width setting: ")) << lines[0];
  EXPECT_EQ(config(), "[app\nbroken");
}

}  // namespace
}  // namespace tolvane::app
