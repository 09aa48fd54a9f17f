/*
 * Feeds hand-filled structs to the functions that build the reading verbs' JSON and checks what
 * comes out, with no window, app or clock involved. Some tests look up single fields; others
 * compare the whole dump(), which works because nlohmann::json keeps object keys in alphabetical
 * order by default, so renaming a key can also move it in the expected text. The inputs are mostly
 * chosen to sit just past a cap or on a rounding or length boundary, so changing a limit in the
 * implementation means changing the numbers here too.
 */
#include "vesk/verb_answers.hpp"
#include "vesk/host_verbs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane {
namespace {

TEST(VerbAnswers, TilesListKeepsSixtyFourAndOnlyShellFolders) {
  std::vector<TileSummary> tiles;
  // Ids run one ahead of the index, so the last row kept out of 70, at index 63, must carry id 64.
  for (uint64_t i = 0; i < 70; ++i) tiles.push_back({.title = "t", .cwd = "~/x", .kind = "shell", .id = i + 1});
  tiles[3].hot = true;
  // This tile still has its cwd set, so the key missing from its row shows that the kind decides,
  // not an absent value.
  tiles[1].kind = "machine";
  tiles[2].minimized = true;
  const nlohmann::json answer = verb_tiles_list(tiles);
  ASSERT_EQ(answer["tiles"].size(), 64u);
  EXPECT_EQ(answer["tiles"][63]["id"], 64);
  EXPECT_EQ(answer["tiles"][3]["hot"], true);
  EXPECT_EQ(answer["tiles"][0]["hot"], false);
  EXPECT_EQ(answer["tiles"][2]["minimized"], true);
  EXPECT_FALSE(answer["tiles"][1].contains("cwd"));  // a console's folder stays in the app
  EXPECT_EQ(answer["tiles"][0]["cwd"], "~/x");
}

TEST(VerbAnswers, FolderTextDropsHidingCharactersAndCutsFromTheFront) {
  // 400 characters in all, against a limit of 300: the result is one ellipsis plus the last 299,
  // so the leading slash goes.
  const std::string long_folder = "/" + std::string(399, 'a');
  std::string cut = verb_folder_text(long_folder);
  EXPECT_EQ(cut, "\u2026" + std::string(299, 'a'));
  EXPECT_EQ(verb_folder_text("/home/x/a\nb\u202Ec\u0085d"), "/home/x/abcd");
  // Exactly 300 characters with the slash, the longest text that comes back unchanged.
  const std::string exactly = "/" + std::string(299, 'b');
  EXPECT_EQ(verb_folder_text(exactly), exactly);
  // Characters, not bytes, are counted: a folder of 301 two-byte letters.
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "\u00e9";
  std::string expected = "\u2026";
  // 301 letters lose their first two and gain the ellipsis, which makes 300 characters again,
  // though about 600 bytes.
  for (int i = 0; i < 299; ++i) expected += "\u00e9";
  EXPECT_EQ(verb_folder_text(wide), expected);
}

TEST(VerbAnswers, AgentSessionRows) {
  using State = AgentSessionInfo::State;
  struct Case {
    AgentSessionInfo session;
    std::string state, doing;
  };
  // The first row is both asking and Working, and asking must win. The last shows that a status
  // line's break becomes a space, unlike in folder text, and that such a row has nothing in doing.
  const Case cases[] = {
      {{.asking = true, .state = State::Working}, "asking you", "waiting for your answer"},
      {{.state = State::Working, .active_helpers = 3}, "working", "thinking, with 3 helpers"},
      {{.state = State::Working, .tool = "Bash", .active_helpers = 1}, "working", "using Bash, with a helper"},
      {{.state = State::Working, .tool = "Read"}, "working", "using Read"},
      {{.state = State::Waiting}, "waiting on you", "finished its turn"},
      {{.state = State::Other, .status = "compacting\nnow"}, "compacting now", ""},
  };
  for (const Case& c : cases) {
    const AgentListRow row = agent_session_row(c.session, "here");
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.doing, c.doing);
    EXPECT_EQ(row.kind, "claude code");
  }
}

TEST(VerbAnswers, AgentsListCountsAllWorkingButListsSixtyFour) {
  AgentsPicture agents;
  agents.ready = true;
  agents.waiting = 2;
  // Eighty sessions overflow the 64-row cap while still being counted; only the first has a tile,
  // so the second row shows the key being left out.
  for (int i = 0; i < 80; ++i)
    agents.local.push_back({.title = "s", .state = AgentSessionInfo::State::Working, .tile = i == 0 ? 7u : std::optional<uint64_t>{}});
  // Turn 0 is reported as "on turn 1", since turns below 1 are raised to 1.
  agents.platform = std::vector<PlatformAgentInfo>{{.name = "p", .status = "working", .turn = 0}};
  agents.machines = {{.name = "box", .hidden = true, .sessions = {{.state = AgentSessionInfo::State::Working}}},
                     {.name = "lab", .sessions = {{.state = AgentSessionInfo::State::Working}}}};
  const nlohmann::json answer = verb_agents_list(agents);
  EXPECT_EQ(answer["agents"].size(), 64u);
  EXPECT_EQ(answer["working"], 82);  // 80 local, the platform agent, the shown machine's session
  // Copied from the picture's own figure; none of the sessions above is in the Waiting state.
  EXPECT_EQ(answer["waiting"], 2);
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["agents"][0]["tile"], 7);
  EXPECT_FALSE(answer["agents"][1].contains("tile"));

  // Without the local sessions the remaining rows fit under the cap and show the order: platform
  // agents first, then the machines' sessions.
  agents.local.clear();
  const nlohmann::json short_list = verb_agents_list(agents);
  ASSERT_EQ(short_list["agents"].size(), 2u);
  EXPECT_EQ(short_list["agents"][0]["doing"], "on turn 1");
  EXPECT_EQ(short_list["agents"][0]["kind"], "brammock");
  EXPECT_EQ(short_list["agents"][1]["where"], "on lab");
}

TEST(VerbAnswers, ActivityNewestFirstAndPromptsNeverLeave) {
  EXPECT_EQ(verb_activity_recent(std::nullopt).dump(),
            R"({"entries":[],"message":"the activity stream is off","on":false})");
  std::vector<ActivityItem> items;
  // Items are stored oldest first, at seconds 0 to 44, so the last one must come out as entry 0
  // and only 30 of the 45 are kept.
  for (int i = 0; i < 45; ++i) items.push_back({.agent = "a", .what = "secret prompt", .at = {.unix_seconds = i}, .kind = 0});
  items.back().kind = 2;
  items.back().what = "ran make";
  const nlohmann::json answer = verb_activity_recent(items);
  ASSERT_EQ(answer["entries"].size(), 30u);
  EXPECT_EQ(answer["entries"][0]["what"], "ran make");
  EXPECT_EQ(answer["entries"][0]["at"], "1970-01-01T00:00:44+00:00");
  // Kind 0 gives the fixed label, so the text in what never reaches the answer.
  EXPECT_EQ(answer["entries"][1]["what"], "your prompt");
  EXPECT_EQ(answer["entries"][1]["where"], "here");
}

TEST(VerbAnswers, TimesKeepTheirOffset) {
  struct Case {
    OffsetTime at;
    std::string text;
  };
  // The offset moves the printed clock and is also written after it: second 0 at -05:30 falls on
  // the evening before. Fractions take three, six or nine digits, whichever is the shortest that
  // loses nothing.
  const Case cases[] = {
      {{.unix_seconds = 1'800'000'000, .offset_seconds = 3600}, "2027-01-15T09:00:00+01:00"},
      {{.unix_seconds = 0, .nanos = 250'000'000, .offset_seconds = -(5 * 3600 + 30 * 60)}, "1969-12-31T18:30:00.250-05:30"},
      {{.unix_seconds = 0, .nanos = 1'000}, "1970-01-01T00:00:00.000001+00:00"},
      {{.unix_seconds = 0, .nanos = 7}, "1970-01-01T00:00:00.000000007+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_with_offset(c.at), c.text);
}

TEST(VerbAnswers, MetersOffUnsampledAndRounded) {
  EXPECT_EQ(verb_meters_read(std::nullopt).dump(), R"({"message":"the meters are off","on":false})");
  EXPECT_EQ(verb_meters_read(MetersPicture{}).dump(), R"({"message":"no reading yet","on":true})");
  MetersPicture meters{.sampled = true, .cpu_percent = 12.0};
  // 50.04 times ten rounds to 500, giving 50.0. The disk's 1.25 becomes 12.5, and std::round takes
  // halves away from zero, giving 1.3.
  meters.memory = MetersPicture::Memory{.used = 5, .total = 10, .percent = 50.04};
  meters.gpu = std::string("can't be read on this computer");
  meters.disk = MetersPicture::Pair{.first = 1.25, .second = std::nullopt};
  // The NaN must turn into null in its own place, so the other two loads keep their positions.
  meters.load = std::array<double, 3>{0.5, std::numeric_limits<double>::quiet_NaN(), 2.0};
  EXPECT_EQ(verb_meters_read(meters).dump(),
            R"({"cpu_percent":12.0,"disk_bytes_per_second":{"read":1.3,"write":null},)"
            R"("gpu":"can't be read on this computer","load":[0.5,null,2.0],)"
            R"("memory":{"percent":50.0,"total_bytes":10,"used_bytes":5},"on":true})");
  // Assigning a number replaces the text held before, so the answer switches from the gpu key to
  // gpu_percent.
  meters.gpu = 33.33;
  // A CPU value that isn't finite drops the key altogether, while the nested readings turn into
  // null.
  meters.cpu_percent = std::numeric_limits<double>::infinity();
  const nlohmann::json answer = verb_meters_read(meters);
  EXPECT_EQ(answer["gpu_percent"], 33.3);
  EXPECT_FALSE(answer.contains("cpu_percent"));
  EXPECT_FALSE(answer.contains("gpu"));
}

TEST(VerbAnswers, ThemeColoursAsLowercaseHex) {
  ThemeColours theme;
  theme.name = "dravik";
  // The fourth component, 0x10, has no place in the six-digit result.
  theme.background = Color{0xAB, 0x01, 0xFF, 0x10};
  theme.ansi[15] = Color::rgb(1, 2, 3);
  const nlohmann::json answer = verb_theme_read(theme);
  EXPECT_EQ(answer["background"], "#ab01ff");
  EXPECT_EQ(answer["terminal"]["ansi"].size(), 16u);
  EXPECT_EQ(answer["terminal"]["ansi"][15], "#010203");
  EXPECT_FALSE(answer.contains("purple"));
}

}  // namespace
}  // namespace tolvane
