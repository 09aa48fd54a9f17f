// The resume choice and the command a restored shell tab types: flags carried
// only when understood and checked, words quoted, no control characters, and
// what a real shell makes of the result.
#include "session/agent_resume.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <testkit/testkit.hpp>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Checks the path from a saved command line to the text a restored shell receives. First come the
// parts: reading the setting, building the resume command, cleaning a saved command. Then the
// whole plan is checked for each choice, and last its text is run by a real `sh`. The cases share
// this one valid session id, so an expected command is the carried flags followed by `--resume`
// and the id.
const std::string kId = "0b1c2d3e-aaaa-bbbb-cccc-000000000001";

ResumeSnapshot claude(std::string id = kId) { return {"claude", std::move(id), "the name"}; }

// Case and surrounding blanks, a line break included, do not matter. Empty and unknown words both
// fall back to Run, so only a recognised word turns resuming down or off.
TEST(ParseResumeChoice, Words) {
  const std::pair<const char*, ResumeChoice> cases[] = {
      {" Never ", ResumeChoice::Off}, {"TYPE", ResumeChoice::Type}, {"Ask", ResumeChoice::Type},
      {"run", ResumeChoice::Run},     {"yes", ResumeChoice::Run},   {"", ResumeChoice::Run},
      {"nope", ResumeChoice::Run},    {"FALSE", ResumeChoice::Off}, {"off\n", ResumeChoice::Off},
      {"no", ResumeChoice::Off},
  };
  for (const auto& [text, choice] : cases) EXPECT_EQ(parse_resume_choice(text), choice) << text;
  EXPECT_EQ(resume_choice_word(ResumeChoice::Run), "run");
  EXPECT_EQ(resume_choice_word(ResumeChoice::Type), "type");
  EXPECT_EQ(resume_choice_word(ResumeChoice::Off), "off");
}

// Flags that pick a session (`-c`, `-r` with its value, a bare `--resume`) are dropped, because
// the command ends with its own `--resume`. The rest is all or nothing: in `--verbose --print
// hello` the unknown `--print` costs the good `--verbose` too, leaving the plain resume command. A
// flag that lacks its value, or finds another flag in its place, counts as not understood.
TEST(ResumeCommand, CarriesOnlyCheckedFlags) {
  const std::string tail = " --resume " + kId;
  const struct {
    std::optional<std::string> last_command;
    std::string expected;
  } cases[] = {
      {std::nullopt, "claude" + tail},
      {"claude", "claude" + tail},
      {"claude --model opus --verbose -r old-session", "claude --model opus --verbose" + tail},
      {"claude -c --ide --resume --chrome", "claude --ide --chrome" + tail},
      {"claude --effort high --fallback-model sonnet-4.5 --permission-mode plan",
       "claude --effort high --fallback-model sonnet-4.5 --permission-mode plan" + tail},
      {"claude --model=claude-opus-4:1 --no-chrome --dangerously-skip-permissions",
       "claude --model=claude-opus-4:1 --no-chrome --dangerously-skip-permissions" + tail},
      // Brackets would glob: they reach the shell quoted.
      {"claude --model opus[1m]", "claude --model 'opus[1m]'" + tail},
      {"claude --model=opus[1m]", "claude '--model=opus[1m]'" + tail},
      // Anything not understood carries nothing.
      {"claude --model 'x; rm -rf ~'", "claude" + tail},
      {"claude --model x; rm -rf ~", "claude" + tail},
      {"claude --model=$(reboot)", "claude" + tail},
      {"claude --model `id`", "claude" + tail},
      {"claude --verbose --print hello", "claude" + tail},
      {"claude --model", "claude" + tail},
      {"claude --model --verbose", "claude" + tail},
      {"claude --model " + std::string(81, 'm'), "claude" + tail},
      {"vim notes.txt", "claude" + tail},
      {"claude-code --verbose", "claude" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resume_command(claude(), c.last_command), c.expected) << c.last_command.value_or("(none)");
}

// The id becomes a word of a shell command, so it is checked before use: 128 characters pass,
// while 129, none, a space or a semicolon give no command at all. A valid id under another agent's
// name gives none either.
TEST(ResumeCommand, OnlyForClaudeWithAValidSessionId) {
  EXPECT_EQ(resume_command(claude("has space"), "claude"), std::nullopt);
  EXPECT_EQ(resume_command(claude(std::string(129, 'a')), "claude"), std::nullopt);
  EXPECT_EQ(resume_command(claude(""), "claude"), std::nullopt);
  EXPECT_EQ(resume_command(claude("id;reboot"), "claude"), std::nullopt);
  EXPECT_TRUE(resume_command(claude(std::string(128, 'a')), "claude"));
  EXPECT_EQ(resume_command({"codex", kId, std::nullopt}, "codex"), std::nullopt);
}

TEST(PlanShellResume, RunTypeAndOff) {
  const std::optional<ResumeSnapshot> resume = claude();
  const std::string saved = "claude --model opus --verbose -r old";
  const std::string command = "claude --model opus --verbose --resume " + kId;

  auto run = plan_shell_resume(ResumeChoice::Run, resume, saved, 4);
  // The line break is the only difference between Run and Type: with it the shell executes the
  // text, without it the text waits at the prompt.
  EXPECT_EQ(run.typed, command + "\n");
  EXPECT_EQ(run.last_command, saved);
  ASSERT_TRUE(run.session);
  // The entry keeps the saved command, not the typed one, and starts as not running; a refresh
  // later has to find the live process.
  EXPECT_EQ(*run.session, (ShellAgentSession{"claude", kId, "the name", saved, false}));

  auto type = plan_shell_resume(ResumeChoice::Type, resume, saved, 4);
  EXPECT_EQ(type.typed, command);
  EXPECT_TRUE(type.session);

  auto off = plan_shell_resume(ResumeChoice::Off, resume, saved, 4);
  // With Off the old command is offered as it was saved, without a line break, and no session is
  // claimed for the tab.
  EXPECT_EQ(off.typed, saved);
  EXPECT_FALSE(off.session);

  // An id that fails the check takes the same way out as Off, even though the choice was Run.
  auto bad_id = plan_shell_resume(ResumeChoice::Run, claude("two words"), saved, 4);
  EXPECT_EQ(bad_id.typed, saved);
  EXPECT_FALSE(bad_id.session);

  auto no_resume = plan_shell_resume(ResumeChoice::Run, std::nullopt, std::string("make test"), 4);
  EXPECT_EQ(no_resume.typed, "make test");
  EXPECT_FALSE(no_resume.session);
}

// Text made up only of arrow or editing key tails is dropped whole, with or without its escape
// character, but a tail in front of real words stays: `[A ls` is kept as it is. Inside kept text a
// line break becomes a space and other control characters vanish, including the two-byte C1
// control and DEL in the last case.
TEST(RestorableLastCommand, NoControlsAndNoStrayKeyTails) {
  const struct {
    std::optional<std::string> saved;
    std::optional<std::string> kept;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[A[B", std::nullopt},
      {"\x1b[A\x1b[B", std::nullopt},
      {" [1;5C[3~ ", std::nullopt},
      {"git status", "git status"},
      {"[A ls", "[A ls"},
      // A saved line break must not run the rest when the text is typed.
      {"ls\nrm -rf ~", "ls rm -rf ~"},
      {"echo \x1b]0;title\x07" "done", "echo ]0;titledone"},
      {"a\xC2\x9B" "b\x7f", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(restorable_last_command(c.saved), c.kept) << c.saved.value_or("(none)");
}

// The typed command through a real shell, with a stand-in `claude` that
// prints the words it was given: a hostile model name never becomes a
// command, and brackets are not globbed against files in the folder.
TEST(PlanShellResume, ARealShellSeesExactlyTheCarriedWords) {
  testkit::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  testkit::write_file(bin / "claude", "#!/bin/sh\nfor word; do printf '<%s>\\n' \"$word\"; done\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  // Unquoted, `opus[1m]` is a pattern for `opus1` or `opusm`, so with this file present the shell
  // would pass `opusm` and the expected words would differ.
  testkit::write_file(dir.path() / "opusm", "a file the bracket pattern would match");
  // Two of the saved commands try to create this file; its absence after each run shows that
  // neither got executed.
  const fs::path marker = dir.path() / "pwned";

  const struct {
    std::string saved;
    std::string words;
  } cases[] = {
      {"claude --model opus[1m] -c", "<--model>\n<opus[1m]>\n<--resume>\n<" + kId + ">\n"},
      {"claude --model=opus[1m]", "<--model=opus[1m]>\n<--resume>\n<" + kId + ">\n"},
      {"claude --model x; touch " + marker.string(), "<--resume>\n<" + kId + ">\n"},
      {"claude --model $(touch " + marker.string() + ")", "<--resume>\n<" + kId + ">\n"},
  };
  const std::string path = "PATH=" + bin.string() + ":" + std::getenv("PATH");
  for (const auto& c : cases) {
    auto plan = plan_shell_resume(ResumeChoice::Type, claude(), c.saved, 1);
    // The folder is passed as `$0`, which spares it any quoting inside the script. The `cd`
    // matters: the bracket pattern could only match a file in the current folder.
    auto result = testkit::run({"sh", "-c", "cd \"$0\" && " + plan.typed, dir.path().string()}, {path});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.words) << c.saved;
    EXPECT_FALSE(fs::exists(marker)) << c.saved;
  }
}

}  // namespace
}  // namespace tolvane
