// session.json: the reader's strictness as a table of documents, the
// writer's exact output against a golden file, the round trip, the window
// sanitizing rule, and the load and save steps on real files.
#include "state/session.hpp"

#include "base/log.hpp"
#include "state/session_file.hpp"

#include <base/atomic_file.hpp>
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <regex>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Without TOLVANE_TEST_SOURCE_DIR the path is relative, so the tests must then run from the folder
// that holds src.
fs::path golden_path() {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  return fs::path(root ? root : ".") / "src" / "state" / "tests" / "data" / "session_golden.json";
}

// A state that uses every record, every tab kind and both origin variants.
SessionState full_state() {
  SessionState state;
  TabSnapshot shell;
  shell.cwd = "/home/ana/src";
  // The quotes, the tab and the final backslash each need an escape in JSON. A backslash written
  // as it stands at the end would swallow the closing quote.
  shell.last_command = "make -j8 \"all\"\ttests\\";
  shell.key = "tab-1";
  shell.resume = ResumeSnapshot{"claude", "5f0c", "refactor"};
  state.tabs.push_back(shell);

  TabSnapshot daemon;
  daemon.kind = TabSnapshotKind::Daemon;
  daemon.user_title = "companion ✦";
  daemon.key = "tab-2";
  state.tabs.push_back(daemon);

  TabSnapshot machine;
  machine.kind = TabSnapshotKind::LocalMachine;
  machine.machine_name = "box";
  machine.key = "tab-3";
  state.tabs.push_back(machine);

  TabSnapshot vesk;
  vesk.kind = TabSnapshotKind::Vesk;
  vesk.vesk_folder = "/v/notes";
  vesk.vesk_module = "/v/notes/app.wasm";
  vesk.vesk_slug = "notes";
  vesk.vesk_room = "room-7";
  vesk.key = "tab-4";
  state.tabs.push_back(vesk);

  TabSnapshot viewer;
  viewer.kind = TabSnapshotKind::Viewer;
  viewer.viewer_path = "/tmp/readme.md";
  viewer.key = "tab-5";
  state.tabs.push_back(viewer);

  TabSnapshot agent;
  agent.kind = TabSnapshotKind::Agent;
  agent.agent_id = "0b8e0f2e-52f4-4f59-9d3c-1f1d2a3b4c5d";
  agent.agent_name = "scout";
  agent.agent_tag = "ops";
  agent.agent_session = "s-1";
  agent.key = "tab-6";
  state.tabs.push_back(agent);

  DeckSnapshot deck;
  // The numbers are indices into state.tabs, and the deck below places each of the six tabs
  // exactly once: 0, 1 and 2 in rows, 3 in a column, 4 and 5 minimized. A tab added above needs a
  // place here and in the golden file.
  deck.rows.push_back(DeckRowSnapshot{0.6f, {DeckCellSnapshot{0, 1.0f}, DeckCellSnapshot{1, 0.8f}}});
  deck.rows.push_back(DeckRowSnapshot{0.4f, {DeckCellSnapshot{2, 2.5f}}});
  deck.columns.push_back(DeckColumnSnapshot{3, ColumnSide::Right, 0.3f});
  // The order is row, index, weight, row_weight, alone, the same order the reader's array form
  // follows.
  deck.minimized.push_back(MinimizedSnapshot{4, Origin{OriginCell{1, 0, 1.0f, 0.4f, true}}});
  deck.minimized.push_back(MinimizedSnapshot{5, Origin{OriginColumn{ColumnSide::Left, 0, 0.25f}}});
  deck.body_weight = 0.7f;
  state.deck = deck;
  state.active = 1;
  state.window = WindowSnapshot{{1280.5f, 800.0f}, std::array{-12.0f, 40.25f}, true, false, 1.5f};
  // A fixed text instead of the clock, since the golden comparison is byte for byte.
  state.saved_at = "2026-03-01T09:15:42.125+01:00";
  return state;
}

// Needs a fresh buffer for each call, because write_session_state appends instead of replacing.
std::string written(const SessionState& state) {
  std::string out;
  write_session_state(state, out);
  return out;
}

TEST(SessionWriter, MatchesTheGoldenFileAndReadsBackEqual) {
  std::string golden = testkit::read_file(golden_path());
  ASSERT_FALSE(golden.empty());
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();  // the writer adds no line break
  EXPECT_EQ(written(full_state()), golden);

  // Reads the file's text and not the writer's output, so a mistake shared by writer and reader
  // cannot hide. Writing the result once more below also catches a field that the equality
  // operator might not compare.
  auto read = read_session_state(golden);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, full_state());
  EXPECT_EQ(written(*read), golden);
}

TEST(SessionWriter, EmptyStateAndOmissions) {
  // An absent deck is written as null, while an absent active tab, window and save time leave no
  // key behind.
  EXPECT_EQ(written(SessionState{}), "{\n  \"version\": 1,\n  \"tabs\": [],\n  \"deck\": null\n}");

  SessionState state;
  state.deck = DeckSnapshot{};
  // Both false flags, the missing position and the missing scale are left out. In the deck only
  // rows stays, even when empty, and whole floats keep their ".0".
  state.window = WindowSnapshot{{800.0f, 600.0f}, std::nullopt, false, false, std::nullopt};
  EXPECT_EQ(written(state),
            "{\n  \"version\": 1,\n  \"tabs\": [],\n  \"deck\": {\n    \"rows\": []\n  },\n"
            "  \"window\": {\n    \"size\": [\n      800.0,\n      600.0\n    ]\n  }\n}");

  std::string text = "prefix:";
  write_session_state(SessionState{}, text);
  EXPECT_TRUE(text.starts_with("prefix:{\n")) << "appends to the buffer";
}

TEST(SessionWriter, FloatsAreShortestThirtyTwoBitForms) {
  struct Case {
    float value;
    const char* text;
  };
  // A float widened to double before printing would show digits that were never meant: 1280.4f
  // would come out as 1280.4000244140625. An exponent form gets no ".0", and values JSON cannot
  // express become null even though the optional holds something.
  const Case cases[] = {{1.0f, "1.0"},        {0.0f, "0.0"},      {0.8f, "0.8"},
                        {0.1f, "0.1"},        {1280.4f, "1280.4"}, {-3.5f, "-3.5"},
                        {16384.0f, "16384.0"}, {1.0e-7f, "1e-07"}, {NAN, "null"},
                        {INFINITY, "null"}};
  for (const Case& c : cases) {
    SessionState state;
    state.deck = DeckSnapshot{};
    state.deck->body_weight = c.value;
    std::string out = written(state);
    // The key in front and the line break behind pin the whole number, so "0.8" does not match a
    // longer "0.80000001". This works because body_weight is the last key of such a deck; a key
    // written after it would put a comma there.
    EXPECT_NE(out.find(std::string("\"body_weight\": ") + c.text + "\n"), std::string::npos)
        << c.text << "\n" << out;
  }
}

TEST(SessionWriter, SavedStatesAlwaysReadBack) {
  SessionState state = full_state();
  // 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 opens a two-byte sequence that the end of the
  // string cuts off. Each of the three becomes its own U+FFFD, the bytes EF BF BD expected below.
  state.tabs[0].cwd = std::string("/home/\xff\xfe") + "ok\xc3";
  // Control characters are valid UTF-8, so they must survive unchanged and not be replaced like
  // the broken bytes above.
  state.tabs[1].user_title = std::string("ctl\x01\x1f");
  // The writer turns non-finite numbers into null, which does not bring the value back on reading.
  // Sanitizing has to settle them first: the row's weight becomes 1.0, and the optional values are
  // dropped.
  state.deck->rows[0].weight = NAN;
  state.deck->rows[0].cells[1].weight = INFINITY;
  state.deck->columns[0].weight = -INFINITY;
  std::get<OriginCell>(state.deck->minimized[0].origin.place).row_weight = NAN;
  state.deck->body_weight = NAN;
  state.window->pixels_per_point = NAN;
  // One bad coordinate costs the whole position; the good 0.0 is not kept alone.
  state.window->pos = std::array{NAN, 0.0f};

  SessionState clean = sanitized_for_saving(state);
  std::string text = written(clean);
  auto read = read_session_state(text);
  ASSERT_TRUE(read) << read.error() << "\n" << text;
  // Compared with the sanitized copy, because state still holds NaN, which is unequal even to
  // itself.
  EXPECT_EQ(*read, clean);
  EXPECT_EQ(read->tabs[0].cwd, "/home/\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD");
  EXPECT_EQ(read->tabs[1].user_title, "ctl\x01\x1f");
  EXPECT_EQ(read->deck->rows[0].weight, 1.0f);
  EXPECT_FALSE(read->deck->body_weight);
  EXPECT_FALSE(read->window->pixels_per_point);
  EXPECT_FALSE(read->window->pos);

  // A window without a usable size is not written at all.
  state.window->size = {0.0f, 0.0f};
  EXPECT_FALSE(sanitized_for_saving(state).window);
}

// The error is searched for anywhere in the message, so a row can pin just the part that matters
// to it and leave out the position.
struct ReadCase {
  const char* what;
  const char* text;
  const char* error;  // null: reads; else a part of the error text
};

// Unknown keys are skipped at every level, but a known key given twice is refused. Integers are
// accepted where a float is wanted, never the reverse: 1.0 fails for a tab index. The version must
// fit 32 bits, so 4294967295 reads and 4294967296 does not. A missing field is reported at the
// opening brace of its record, which is column 44 for the cell without a weight.
TEST(SessionReader, StrictnessTable) {
  // Null stands for "absent" only in optional fields; a flag that merely has a default refuses it.
  // A record may also be an array of its fields in order. A tab in that form needs at least kind
  // and cwd, may stop early after them, and a window with a sixth element is too long.
  const ReadCase cases[] = {
      {"empty object", "{}", nullptr},
      {"white space around", " \t\r\n{} \n", nullptr},
      {"text after the document", "{} x", "line 1"},
      {"second document", "{}{}", ""},
      {"duplicate top-level key", "{\"tabs\": [], \"tabs\": []}", "duplicate"},
      {"duplicate key in a tab", "{\"tabs\": [{\"cwd\": \"a\", \"cwd\": \"b\"}]}", "duplicate"},
      {"unknown keys anywhere", "{\"x\": {\"y\": [1]}, \"tabs\": [{\"z\": 1}], \"deck\": {\"q\": null}}",
       nullptr},
      {"kind null", "{\"tabs\": [{\"kind\": null}]}", "invalid type: null, expected enum TabSnapshotKind"},
      {"kind as an object", "{\"tabs\": [{\"kind\": {\"viewer\": null}}]}", nullptr},
      {"kind as an object with a value", "{\"tabs\": [{\"kind\": {\"viewer\": 1}}]}", "invalid type"},
      {"kind a number", "{\"tabs\": [{\"kind\": 3}]}", "invalid type: integer `3`"},
      {"cell without weight", "{\"deck\": {\"rows\": [{\"weight\": 1, \"cells\": [{\"tab\": 0}]}]}}",
       "missing field `weight` at line 1, column 44"},
      {"unknown column side",
       "{\"deck\": {\"columns\": [{\"tab\": 0, \"side\": \"middle\", \"weight\": 1}]}}",
       "unknown variant `middle`, expected `left` or `right`"},
      {"unknown origin kind",
       "{\"deck\": {\"minimized\": [{\"tab\": 0, \"origin\": {\"kind\": \"tray\"}}]}}",
       "unknown variant `tray`, expected `cell` or `column`"},
      {"origin without kind", "{\"deck\": {\"minimized\": [{\"tab\": 0, \"origin\": {\"index\": 1}}]}}",
       "missing field `kind`"},
      {"origin missing a field",
       "{\"deck\": {\"minimized\": [{\"tab\": 0, \"origin\": {\"kind\": \"column\", \"side\": \"left\", "
       "\"index\": 0}}]}}",
       "missing field `weight`"},
      {"negative tab index", "{\"deck\": {\"columns\": [{\"tab\": -1, \"side\": \"left\", \"weight\": 1}]}}",
       "invalid type: integer `-1`, expected u64"},
      {"fractional tab index", "{\"active\": 1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"whole float for an integer", "{\"active\": 1.0}", "invalid type: floating point `1.0`"},
      {"version beyond 32 bits", "{\"version\": 4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"largest version", "{\"version\": 4294967295}", nullptr},
      {"boolean as a number", "{\"window\": {\"size\": [1, 1], \"maximized\": 1}}",
       "invalid type: integer `1`, expected a boolean"},
      {"null for a defaulted flag", "{\"window\": {\"size\": [1, 1], \"maximized\": null}}",
       "invalid type: null"},
      {"null for an optional field", "{\"window\": {\"size\": [1, 1], \"pos\": null}, \"active\": null}",
       nullptr},
      {"window without size", "{\"window\": {}}", "missing field `size`"},
      {"size of three", "{\"window\": {\"size\": [1, 2, 3]}}", "invalid length 3"},
      {"float from an integer and an exponent", "{\"window\": {\"size\": [800, 6e2]}}", nullptr},
      {"tabs null", "{\"tabs\": null}", "invalid type: null, expected a sequence"},
      {"resume without session id", "{\"tabs\": [{\"resume\": {\"agent\": \"claude\"}}]}",
       "missing field `session_id`"},
      {"record as an array", "{\"tabs\": [[\"viewer\", \"/\", null, null]]}", nullptr},
      {"array form needs cwd", "{\"tabs\": [[\"viewer\"]]}",
       "invalid length 1, expected struct TabSnapshot with 16 elements"},
      {"array form too long", "{\"window\": [[1, 1], null, false, false, 1, 7]}",
       "invalid length 6"},
      {"byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"not JSON", "{\"tabs\": [}", ""},
      {"top level not an object", "[]", nullptr},  // an array of no fields: every default
      {"top level a string", "\"x\"", "expected struct SessionState"},
  };
  for (const ReadCase& c : cases) {
    auto read = read_session_state(c.text);
    if (!c.error) {
      EXPECT_TRUE(read) << c.what << ": " << (read ? "" : read.error());
    } else {
      // Stops the test here, because a document that was wrongly accepted has no error text to
      // search. The other branch can go on to the next row.
      ASSERT_FALSE(read) << c.what;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
    }
  }
}

TEST(SessionReader, ErrorsNameTheLineAndColumnOfTheValue) {
  auto read = read_session_state("{\n  \"tabs\": [\n    {\"kind\": \"shell\"},\n    {\"cwd\": 5}\n  ]\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: integer `5`, expected a string at line 4, column 13");

  // An origin's array form starts with its kind, so "x" stands in the place of row_weight. The
  // position is that of the element itself, not of the origin that holds it.
  read = read_session_state("{\"deck\": {\"minimized\": [{\"tab\": 0, \"origin\": [\"cell\", 1, 2, 3, \"x\"]}]}}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: string \"x\", expected f32 at line 1, column 64");
}

TEST(SessionReader, ValuesOfTheEdgeCases) {
  auto empty = read_session_state("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SessionState{});
  EXPECT_EQ(empty->version, 1u);

  // A version other than 1 is read and kept, not refused. An unknown tab kind becomes Retired and
  // leaves the rest of the file readable, unlike an unknown column side, which fails the document.
  // A null cwd equals a missing one.
  auto tabs = read_session_state(
      "{\"version\": 7, \"tabs\": [{}, {\"kind\": \"hologram\"}, {\"cwd\": null}, "
      "{\"kind\": \"agent\", \"agent_id\": \"x\"}], \"deck\": null, \"active\": 3}");
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(tabs->version, 7u);
  ASSERT_EQ(tabs->tabs.size(), 4u);
  EXPECT_EQ(tabs->tabs[0].kind, TabSnapshotKind::Shell);
  EXPECT_EQ(tabs->tabs[1].kind, TabSnapshotKind::Retired);
  EXPECT_EQ(tabs->tabs[2], TabSnapshot{});
  EXPECT_EQ(tabs->tabs[3].kind, TabSnapshotKind::Agent);
  EXPECT_EQ(tabs->tabs[3].agent_id, "x");
  EXPECT_FALSE(tabs->deck);
  EXPECT_EQ(tabs->active, 3u);

  // The kind decides which fields an origin has, yet it may come after them. The reader must
  // therefore give the same result for either order and cannot rely on seeing the kind first.
  const char* first = "{\"deck\": {\"minimized\": [{\"tab\": 2, \"origin\": {\"kind\": \"cell\", \"row\": 1, "
                      "\"index\": 0, \"weight\": 0.5, \"row_weight\": 2, \"alone\": true}}]}}";
  const char* last = "{\"deck\": {\"minimized\": [{\"tab\": 2, \"origin\": {\"row\": 1, \"index\": 0, "
                     "\"weight\": 0.5, \"row_weight\": 2, \"alone\": true, \"kind\": \"cell\"}}]}}";
  auto a = read_session_state(first);
  auto b = read_session_state(last);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->deck->minimized[0].origin, (Origin{OriginCell{1, 0, 0.5f, 2.0f, true}}));

  // The key is the tenth element, after kind, cwd and seven nulls. The remaining six of the
  // sixteen fields are missing and take their defaults.
  auto array_form = read_session_state("{\"tabs\": [[\"viewer\", \"/\", null, null, null, null, null, "
                                       "null, null, \"k\"]]}");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->tabs[0].kind, TabSnapshotKind::Viewer);
  EXPECT_EQ(array_form->tabs[0].cwd, "/");
  EXPECT_EQ(array_form->tabs[0].key, "k");
}

TEST(SessionReader, NestingLimit) {
  // The outer object counts as one level, so depth 127 is that object with 126 arrays inside. The
  // key is an unknown one, which shows that the limit also holds for values the reader only skips.
  auto nested = [](int depth) {
    return "{\"x\": " + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(read_session_state(nested(127)));
  EXPECT_FALSE(read_session_state(nested(128)));
}

TEST(SessionWindow, SanitizingRule) {
  // The two types list their fields in different orders: the snapshot has size, position, two
  // flags and scale, the geometry has position, scale, size and the flags.
  struct Case {
    WindowSnapshot in;
    std::optional<WindowGeometry> out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A side that is not finite or is too small, such as 0.5, drops the whole window, while 1 by 1
  // still counts and is raised to 400 by 240. Large sides are cut to 16384. A bad position or
  // scale is dropped alone and the size stays. Scales of 0.25 and 16 are both still accepted, 0.2
  // and 16.5 are not.
  const Case cases[] = {
      {{{0, 0}}, std::nullopt},
      {{{0.5f, 900}}, std::nullopt},
      {{{nan, 900}}, std::nullopt},
      {{{INFINITY, 900}}, std::nullopt},
      {{{100, 100}}, WindowGeometry{std::nullopt, std::nullopt, {400, 240}}},
      {{{20000, 20000}}, WindowGeometry{std::nullopt, std::nullopt, {16384, 16384}}},
      {{{1, 1}}, WindowGeometry{std::nullopt, std::nullopt, {400, 240}}},
      {{{800, 600}, std::array{2000000.0f, 0.0f}}, WindowGeometry{std::nullopt, std::nullopt, {800, 600}}},
      {{{800, 600}, std::array{-999999.0f, 5.0f}},
       WindowGeometry{std::array{-999999.0f, 5.0f}, std::nullopt, {800, 600}}},
      {{{800, 600}, std::array{0.0f, nan}}, WindowGeometry{std::nullopt, std::nullopt, {800, 600}}},
      {{{800, 600}, std::nullopt, true, true, 0.2f},
       WindowGeometry{std::nullopt, std::nullopt, {800, 600}, true, true}},
      {{{800, 600}, std::nullopt, false, false, 16.0f}, WindowGeometry{std::nullopt, 16.0f, {800, 600}}},
      {{{800, 600}, std::nullopt, false, false, 0.25f}, WindowGeometry{std::nullopt, 0.25f, {800, 600}}},
      {{{800, 600}, std::nullopt, false, false, 16.5f}, WindowGeometry{std::nullopt, std::nullopt, {800, 600}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_window(c.in), c.out) << c.in.size[0] << "x" << c.in.size[1];
  }
}

// A private configuration folder and a log capture, for the file steps.
class SessionFile : public ::testing::Test {
protected:
  // Must stay the first member: the variable and the paths below are built from it, and members
  // are initialized in the order of their declaration.
  testkit::TempDir temp;
  // The tests expect session.json below XDG_CONFIG_HOME, so a TOLVANE_HOME from the caller's
  // environment must have no say here.
  testkit::EnvGuard home_override{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg{"XDG_CONFIG_HOME", (temp.path() / "xdg").string()};
  fs::path dir = temp.path() / "xdg" / "tolvane";
  fs::path file = dir / "session.json";
  std::vector<std::string>& lines = captured_lines();

  // The captured lines belong to the process and not to the fixture. Without this, a test that
  // expects exactly one line would also count those of earlier tests.
  void SetUp() override { lines.clear(); }

  // One logger for the whole process: each install keeps the previous
  // logger's state alive for loggers handed out earlier.
  static std::vector<std::string>& captured_lines() {
    // Static, because the logger outlives each fixture and goes on writing here; a vector inside
    // the fixture would leave it with a dangling reference.
    static std::vector<std::string> captured;
    static std::once_flag installed;
    std::call_once(installed, [] {
      log::install_for_tests({.filter = "debug", .to_stderr = false,
                              .capture = [](log::Level, std::string_view target, std::string_view message) {
                                // Other parts may log at debug level too, and their lines would
                                // upset the counts and the checks of the last line.
                                if (target == "tolvane::session") captured.emplace_back(message);
                              }});
    });
    return captured;
  }

  // The text goes to disk as it is, past the session writer, so a test can plant content that a
  // save would not produce. The fixture does not create the folder itself.
  void write(const std::string& text) {
    fs::create_directories(dir);
    testkit::write_file(file, text);
  }
};

TEST_F(SessionFile, SaveWritesAPrivateFileThatLoadsBack) {
  ::umask(022);
  EXPECT_FALSE(load_session_state());  // no file: silent
  EXPECT_TRUE(lines.empty());

  SessionState state = full_state();
  ASSERT_TRUE(save_session_state(state));
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Under the umask of 022 set above, a file created with the usual 0666 would end up as 0644. The
  // 0600 must therefore come from the save itself.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_FALSE(base::is_atomic_temporary_name(entry.path().filename().string())) << entry.path();
  EXPECT_EQ(lines.back(), "session: saved 6 tab(s) to " + file.string());

  auto loaded = load_session_state();
  ASSERT_TRUE(loaded);
  // A save writes the sanitized state, so that is what comes back and not necessarily the state
  // that was handed in.
  EXPECT_EQ(*loaded, sanitized_for_saving(state));
  EXPECT_EQ(lines.back(), "session: restored 6 tab(s) from " + file.string());

  auto window = load_saved_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size, (std::array{1280.5f, 800.0f}));
  EXPECT_TRUE(window->maximized);
  EXPECT_EQ(window->pixels_per_point, 1.5f);
}

TEST_F(SessionFile, DamagedFilesAreRefusedAndKept) {
  write("{\"tabs\": [], \"tabs\": []}");
  EXPECT_FALSE(load_session_state());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("session: parse " + file.string() + " failed: duplicate"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" — starting fresh")) << lines[0];
  // Refusing a file must neither delete nor rewrite it, so its content can still be recovered by
  // hand.
  EXPECT_EQ(testkit::read_file(file), "{\"tabs\": [], \"tabs\": []}");
  EXPECT_FALSE(load_saved_window());

  lines.clear();
  // The byte 0xff is not UTF-8. The message says "read" and not "parse", so the encoding is
  // checked before the JSON is looked at.
  write("{\"saved_at\": \"\xff\"}");
  EXPECT_FALSE(load_session_state());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("session: read " + file.string() + " failed: ")) << lines[0];
}

TEST_F(SessionFile, AFifoInPlaceOfTheFileDoesNotHangStartUp) {
  fs::create_directories(dir);
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a plain blocking open in either load would never return.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(load_saved_window());
  EXPECT_FALSE(load_session_state());
  // One line for two calls: load_saved_window fails silently and only load_session_state reports.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("session: parse ")) << lines[0];
}

TEST_F(SessionFile, SavedWindowGeometry) {
  write("{\"window\": {\"size\": [1280.4, 799.5], \"maximized\": true}}");
  auto window = load_saved_window();
  ASSERT_TRUE(window);
  // The text must become the nearest 32-bit float, since 1280.4 has no exact binary form and the
  // comparison is exact.
  EXPECT_EQ(window->size, (std::array{1280.4f, 799.5f}));
  EXPECT_TRUE(window->maximized);
  EXPECT_FALSE(window->pos);

  // The size reads without an error but fails the window rule, which gives the same empty result
  // as a file without a window.
  write("{\"window\": {\"size\": [0, 0]}}");
  EXPECT_FALSE(load_saved_window());
  write("{\"tabs\": []}");
  EXPECT_FALSE(load_saved_window());
  EXPECT_TRUE(lines.empty());  // never logs
}

TEST_F(SessionFile, AFailedSaveKeepsWhatWasThereAndNoTemporary) {
  // The rename cannot put a file over a folder that holds something.
  fs::create_directories(file / "blocker");
  EXPECT_FALSE(save_session_state(full_state()));
  EXPECT_TRUE(fs::is_directory(file / "blocker"));
  // The temporary sits in the same folder as its target and has a dot in front of the name. A
  // rename replaces a file in one step only within one file system.
  EXPECT_TRUE(lines.back().starts_with("session: rename " + dir.string() + "/.session.json.")) << lines.back();
  EXPECT_NE(lines.back().find(" → " + file.string() + " failed: "), std::string::npos) << lines.back();
  // The failure comes after the temporary was written, so the save has to remove it on this path
  // as well.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_FALSE(base::is_atomic_temporary_name(entry.path().filename().string())) << entry.path();
}

TEST(SessionTime, TimestampIsRfc3339WithANumericOffset) {
  testkit::EnvGuard tz{"TZ", "UTC"};
  ::tzset();
  std::string now = session_timestamp_now();
  // The fraction is missing or has 3, 6 or 9 digits, and UTC is written as +00:00, not as Z.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << now;
  // POSIX counts the offset in TZ westwards, so its sign is the reverse of the timestamp's: -05:30
  // here means five and a half hours east. The half hour also checks the minutes of the offset.
  // The +03 further down gives -03:00 in the same way.
  testkit::EnvGuard east{"TZ", "<XYZ>-05:30"};
  ::tzset();
  EXPECT_TRUE(session_timestamp_now().ends_with("+05:30")) << session_timestamp_now();
  testkit::EnvGuard west{"TZ", "<ABC>+03"};
  ::tzset();
  EXPECT_TRUE(session_timestamp_now().ends_with("-03:00")) << session_timestamp_now();
}

}  // namespace
}  // namespace tolvane
