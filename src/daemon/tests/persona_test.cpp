// The companion's persona in real files: the default persona.json byte for
// byte, the reading rules, the bounds a change is applied under, a file
// that does not read kept aside rather than replaced, saves that survive
// kill -9, and dated notes added to daemon.md's reflections.
#include "daemon/persona.hpp"

#include "base/file_read.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <csignal>
#include <limits>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty text when the file cannot be read, so the polling loop in the kill test can start
// before the child's first save.
std::string file_or_empty(const fs::path& path) { return read_file_nonblocking(path).value_or(std::string()); }

// Read from the source tree, so a change to the defaults or to the JSON layout has to be made in
// the golden file as well.
std::string golden_persona() { return testkit::read_file(testkit::source_file("src/daemon/tests/golden/persona.json")); }

TEST(PersonaFile, TheDefaultPersonaIsWrittenByteForByteAndReadsBack) {
  EXPECT_EQ(persona_json(PersonaSnapshot{}), golden_persona());
  auto back = persona_read(golden_persona());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, PersonaSnapshot{});
}

TEST(PersonaFile, ReadingRules) {
  // These five traits are the required ones. Playful is written as the integer 1 to show that a
  // whole number is accepted for a float.
  const std::string five_traits = R"("helpful":0.1,"blunt":0.2,"curious":0.3,"perfectionist":0.4,"playful":1)";
  {
    // Only the required keys: the last four traits and the whole user
    // model take their defaults; integers are numbers; nothing is clamped.
    auto persona = persona_read(R"({"revision":7,"traits":{)" + five_traits +
                                R"(,"focus":0.99},"name":"Vex","version":3,"colour":"red"})");
    ASSERT_TRUE(persona) << persona.error();
    EXPECT_EQ(persona->name, "Vex");
    EXPECT_EQ(persona->version, 3u);
    EXPECT_EQ(persona->revision, 7u);
    EXPECT_EQ(persona->traits.playful, 1.0f);
    EXPECT_EQ(persona->traits.focus, 0.99f);
    EXPECT_EQ(persona->traits.confidence, 0.7f);
    EXPECT_EQ(persona->traits.frustration, 0.15f);
    EXPECT_EQ(persona->user_model, UserModel{});
  }
  {
    // The same persona as arrays, by position: name, version, traits, user model, revision. An
    // inner list may stop early once the required values are there, so [0.5] sets patience and
    // leaves energy at 0.75.
    auto persona = persona_read(R"(["A",1,[0.1,0.2,0.3,0.4,0.5],[0.5],2])");
    ASSERT_TRUE(persona) << persona.error();
    EXPECT_EQ(persona->user_model.patience, 0.5f);
    EXPECT_EQ(persona->user_model.energy, 0.75f);
  }
  // 4294967296 is 2^32, one more than a u32 can hold. In the last array row the traits fail before
  // the null user model is reached. A key given twice is refused, not settled by taking the last
  // one.
  const std::pair<std::string, std::string_view> refusals[] = {
      {R"({"name":"A","version":1,"revision":1,"traits":{"helpful":0.1,"blunt":0.2,"curious":0.3,"perfectionist":0.4}})",
       "missing field `playful`"},
      {R"({"name":"A","name":"B","version":1,"revision":1,"traits":{)" + five_traits + "}}", "duplicate field `name`"},
      {R"({"name":"A","version":1,"traits":{)" + five_traits + "}}", "missing field `revision`"},
      {R"({"name":"A","version":1,"revision":-1,"traits":{)" + five_traits + "}}", "expected u64"},
      {R"({"name":"A","version":4294967296,"revision":1,"traits":{)" + five_traits + "}}", "expected u32"},
      {R"({"name":"A","version":1,"revision":1,"traits":{)" + five_traits + R"(,"focus":"high"}})",
       "invalid type: string \"high\", expected f32"},
      {R"(["A",1])", "invalid length 2, expected struct PersonaSnapshot with 5 elements"},
      {R"(["A",1,[0.1,0.2],null,1])", "invalid length 2, expected struct PersonalityVector with 9 elements"},
      {"{", "EOF while parsing an object"},
  };
  for (const auto& [text, error] : refusals) {
    auto persona = persona_read(text);
    ASSERT_FALSE(persona) << text;
    // Only a part of the message is compared, so the reader may add details such as a position
    // around it.
    EXPECT_NE(persona.error().find(error), std::string::npos) << text << " gave " << persona.error();
  }
}

TEST(PersonaChange, EachDeltaIsBoundedAndEveryValueKeptInRange) {
  // After is the value once the change is made, applied the delta that is handed back. Applied is
  // the bounded step and not the real difference: 0.06 with -0.02 ends at 0.05, but -0.02 is
  // returned.
  struct Case {
    const char* what;
    float trait, delta, after, applied;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the first case 0.5 is cut to 0.08, the sum is 0.98, and that is held at 0.95. Range keeping
  // runs even for a zero delta, which is why 0.99 comes back to 0.95. Infinity is not cut to 0.08
  // like a large number but dropped like NaN.
  const Case cases[] = {
      {"a large rise stops at the top", 0.9f, 0.5f, 0.95f, 0.08f},
      {"a small fall stops at the bottom, applied as asked", 0.06f, -0.02f, 0.05f, -0.02f},
      {"a value read beyond the range comes back with no change", 0.99f, 0.0f, 0.95f, 0.0f},
      {"a large fall is cut to 0.08", 0.5f, -1.0f, 0.42f, -0.08f},
      {"NaN changes nothing", 0.5f, nan, 0.5f, 0.0f},
      {"infinity changes nothing", 0.5f, std::numeric_limits<float>::infinity(), 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    PersonalityVector traits;
    traits.curious = c.trait;
    PersonalityDelta delta;
    delta.curious = c.delta;
    delta.reason = "why";
    PersonalityDelta applied = apply_personality_delta(delta, traits);
    EXPECT_FLOAT_EQ(traits.curious, c.after) << c.what;
    EXPECT_FLOAT_EQ(applied.curious, c.applied) << c.what;
    EXPECT_EQ(applied.reason, "why");
    // A trait the delta does not name keeps its default.
    EXPECT_EQ(traits.helpful, 0.8f) << c.what;

    // The user model goes through the same cases, so both functions must keep the same step and
    // the same range.
    UserModel user;
    user.energy = c.trait;
    UserModelDelta user_delta;
    user_delta.energy = c.delta;
    EXPECT_FLOAT_EQ(apply_user_model_delta(user_delta, user).energy, c.applied) << c.what;
    EXPECT_FLOAT_EQ(user.energy, c.after) << c.what;
  }
}

// Each test gets its own folder and collects the log lines of level info and above, so it can
// check what the user is told and also that nothing was said.
class PersonaOnDisk : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); }});
  }
  // The capture set in SetUp() writes into this object, so it has to be replaced before the
  // fixture is destroyed.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  fs::path persona_path() const { return temp_.path() / "persona.json"; }
  fs::path daemon_md() const { return temp_.path() / "daemon.md"; }

  testkit::TempDir temp_;
  std::vector<std::string> lines;
};

TEST_F(PersonaOnDisk, AFirstStartLeavesTheDefaultPersonaAndALaterOneKeepsTheFile) {
  PersonaState first = persona_open(persona_path(), daemon_md());
  EXPECT_EQ(first.snapshot, PersonaSnapshot{});
  EXPECT_EQ(testkit::read_file(persona_path()), golden_persona());

  // Leaves out the user model and the last four traits and has helpful beyond the range; opening
  // must neither fill these in on disk nor correct them.
  const std::string mine = R"({"name":"Vex","version":1,"revision":3,"traits":{"helpful":0.99,"blunt":0.65,)"
                           R"("curious":0.7,"perfectionist":0.85,"playful":0.55}})";
  testkit::write_file(persona_path(), mine);
  PersonaState again = persona_open(persona_path(), daemon_md());
  EXPECT_EQ(again.snapshot.name, "Vex");
  EXPECT_EQ(again.revision, 3u);
  EXPECT_EQ(again.snapshot.traits.helpful, 0.99f);
  // Opening a file that reads does not write it back, so the user's own layout stays byte for
  // byte.
  EXPECT_EQ(testkit::read_file(persona_path()), mine);
  EXPECT_TRUE(lines.empty());
}

// A torn write or a hand edit gone wrong must not cost the user their
// persona: the file is moved beside itself, and the next one too.
TEST_F(PersonaOnDisk, AFileThatDoesNotReadIsKeptAsideNeverReplaced) {
  // Cut off in the middle of a number, as an interrupted write would leave it. The second text is
  // whole JSON but lacks a required trait; both must be handled the same way.
  const std::string torn = R"({"name":"Vex","version":1,"revision":41,"traits":{"helpful":0.)";
  const std::string no_playful = R"({"name":"Vex","version":1,"revision":41,"traits":{"helpful":0.1,"blunt":0.2,)"
                                 R"("curious":0.3,"perfectionist":0.4}})";
  testkit::write_file(persona_path(), torn);
  PersonaState state = persona_open(persona_path(), daemon_md());
  EXPECT_EQ(state.snapshot, PersonaSnapshot{});
  EXPECT_EQ(testkit::read_file(temp_.path() / "persona.json.unreadable"), torn);
  // Once the bad file is moved aside, its place is free and the default persona is saved there, as
  // on a first start.
  EXPECT_EQ(testkit::read_file(persona_path()), golden_persona());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept as " + (temp_.path() / "persona.json.unreadable").string()), std::string::npos)
      << lines[0];

  // The name for kept files is taken by now, so this one gets the suffix -2 and the first stays
  // untouched.
  testkit::write_file(persona_path(), no_playful);
  (void)persona_open(persona_path(), daemon_md());
  EXPECT_EQ(testkit::read_file(temp_.path() / "persona.json.unreadable"), torn);
  EXPECT_EQ(testkit::read_file(temp_.path() / "persona.json.unreadable-2"), no_playful);
  EXPECT_EQ(testkit::read_file(persona_path()), golden_persona());
}

TEST_F(PersonaOnDisk, WhenTheFileCannotBeKeptAsideNothingIsSavedOverIt) {
  testkit::write_file(persona_path(), "not json");
  testkit::write_file(temp_.path() / "persona.json.unreadable", "older");
  // Together with the plain name this takes all 1000 names that are tried, so the bad file has
  // nowhere to go.
  for (int n = 2; n <= 1000; ++n) testkit::write_file(temp_.path() / ("persona.json.unreadable-" + std::to_string(n)), "older");
  PersonaState state = persona_open(persona_path(), daemon_md());
  EXPECT_EQ(state.snapshot, PersonaSnapshot{});
  // The daemon still runs on the default persona, but this flag makes persona_save() fail without
  // writing, which keeps the unreadable original in place.
  ASSERT_TRUE(state.save_refused);
  state.revision += 1;
  EXPECT_FALSE(persona_save(state));
  EXPECT_EQ(testkit::read_file(persona_path()), "not json");
}

TEST_F(PersonaOnDisk, EachChangeRaisesTheRevisionAndIsSaved) {
  PersonaState state = persona_open(persona_path(), daemon_md());
  PersonalityDelta delta;
  delta.blunt = 0.05f;
  (void)apply_personality_delta(delta, state.snapshot.traits);
  // Applying a delta does not touch the revision. The caller raises state.revision before saving,
  // and that is the number that ends up in the file.
  state.revision += 1;
  ASSERT_TRUE(persona_save(state));
  // A change with only a reason still counts and rewrites the file.
  (void)apply_personality_delta(PersonalityDelta{.reason = "nothing to change"}, state.snapshot.traits);
  state.revision += 1;
  ASSERT_TRUE(persona_save(state));
  auto saved = persona_read(testkit::read_file(persona_path()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 2u);
  EXPECT_EQ(saved->traits.blunt, 0.7f);
  // The revision is the last key, and the file ends right after the brace with no newline.
  EXPECT_TRUE(testkit::read_file(persona_path()).ends_with("\"revision\": 2\n}"));
}

// The child saves over and over; killed at whatever moment, it leaves a
// file that reads, with a revision it had reached.
TEST_F(PersonaOnDisk, KillNineDuringSavesLeavesAWholeFile) {
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop by itself, so it cannot run into gtest's own code; only the
    // kill ends it.
    if (child == 0) {
      PersonaState state;
      state.persona_path = persona_path();
      for (std::uint64_t revision = 1;; ++revision) {
        state.revision = revision;
        // Gives values from 0.05 to 0.94, always in range and different from one save to the next,
        // so the contents really change.
        state.snapshot.traits.curious = static_cast<float>(revision % 90) / 100.0f + 0.05f;
        (void)persona_save(state);
      }
    }
    // Wait until it has saved a while, then kill it mid-work.
    std::uint64_t seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;  // a hung child, not a slow one
    // The targets rise from 20 to 100 over the rounds, so the kill lands at different points of
    // the child's work.
    while (seen < 20u * (round + 1) && std::chrono::steady_clock::now() < give_up) {
      // Read while the child is saving. A text that does not parse leaves seen as it was; the
      // strict check comes after the kill.
      if (auto saved = persona_read(file_or_empty(persona_path())); saved) seen = saved->revision;
      std::this_thread::sleep_for(1ms);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto saved = persona_read(testkit::read_file(persona_path()));
    ASSERT_TRUE(saved) << saved.error();
    // The child may have saved again between the last look and the kill, so the file may be ahead
    // of seen but not behind it.
    EXPECT_GE(saved->revision, seen);
  }
}

TEST_F(PersonaOnDisk, ReflectionsAreDatedNotesUnderTheirHeading) {
  PersonaState state;
  state.daemon_md_path = daemon_md();
  // The 59 seconds show that the stamp is cut to the minute and not rounded: 01:37:59 is written
  // as 01:37.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 1h + 37min + 59s;

  // A blank note counts as done, but it must not create the file.
  ASSERT_TRUE(append_recent_reflection(state, "   \n", now));
  EXPECT_FALSE(fs::exists(daemon_md()));

  // Ends in extra empty lines, which are reduced to a single one before the new heading.
  testkit::write_file(daemon_md(), "# daemon.md\n\nhello\n\n\n");
  ASSERT_TRUE(append_recent_reflection(state, "  quieter today\n", now));
  EXPECT_EQ(testkit::read_file(daemon_md()),
            "# daemon.md\n\nhello\n\n## Recent reflections\n- [2026-12-17T01:37Z] quieter today\n");
  // The heading is there already, so the note goes below the last one. The line break inside it is
  // kept; only the ends of a note are trimmed.
  ASSERT_TRUE(append_recent_reflection(state, "two\nlines", now + 1min));
  EXPECT_EQ(testkit::read_file(daemon_md()),
            "# daemon.md\n\nhello\n\n## Recent reflections\n- [2026-12-17T01:37Z] quieter today\n"
            "- [2026-12-17T01:38Z] two\nlines\n");
}

TEST_F(PersonaOnDisk, ADaemonMdThatIsNotTextIsLeftAloneAndALinkStaysALink) {
  PersonaState state;
  state.daemon_md_path = daemon_md();
  const auto now = std::chrono::system_clock::now();
  // The byte 0xe9 opens a longer UTF-8 sequence, and a newline cannot continue it, so the text is
  // invalid. The note is refused and the file keeps its bytes.
  testkit::write_file(daemon_md(), "caf\xe9\n");
  EXPECT_FALSE(append_recent_reflection(state, "note", now));
  EXPECT_EQ(testkit::read_file(daemon_md()), "caf\xe9\n");

  fs::remove(daemon_md());
  fs::create_directories(temp_.path() / "dotfiles");
  testkit::write_file(temp_.path() / "dotfiles" / "daemon.md", "mine\n");
  // The note must reach the file behind the link. Renaming a new file onto the link's own path
  // would replace the link with a plain file and leave the one in dotfiles without the note.
  fs::create_symlink(temp_.path() / "dotfiles" / "daemon.md", daemon_md());
  ASSERT_TRUE(append_recent_reflection(state, "note", now));
  EXPECT_TRUE(fs::is_symlink(daemon_md()));
  EXPECT_TRUE(testkit::read_file(temp_.path() / "dotfiles" / "daemon.md").starts_with("mine\n\n## Recent reflections\n- ["));
}

}  // namespace
}  // namespace tolvane::daemon
