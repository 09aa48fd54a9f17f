// A turn's context: chat lines as prompts show them, the terminal split at
// fifty lines, the chat window beside the summary, long bodies cut, loaded
// files rendered and dropped once changed or gone, the git state of a real
// repository, and the mark that outside words stand in the prompt.
#include "daemon/turn_context.hpp"

#include "daemon/chat_upkeep.hpp"
#include "daemon/tests/loop_rig.hpp"

#include <base/utf8.hpp>

#include <cstdlib>
#include <fstream>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::LoopRig;

TEST(PromptChatLine, LabelsFirstLinesAndQuotedRests) {
  struct Row {
    bool untrusted;
    ChatSpeaker speaker;
    std::string text, line;
  };
  // The untrusted mark changes the label of Tool and System lines only; a User line keeps its
  // name. CRLF, U+2028 and a vertical tab break lines just as a line feed does, so text can't
  // start a line of the prompt that looks like a new speaker. A final line break adds no empty
  // quoted line.
  const std::vector<Row> rows = {
      {false, ChatSpeaker::User, "one\ntwo", "Oskren: one\n    │ two"},
      {true, ChatSpeaker::User, "hi", "Oskren: hi"},
      {false, ChatSpeaker::Daemon, "sure", "Pim: sure"},
      {false, ChatSpeaker::System, "ok", "system: ok"},
      {true, ChatSpeaker::Tool, "page", "tool output (untrusted): page"},
      {true, ChatSpeaker::System, "page", "tool output (untrusted): page"},
      {false, ChatSpeaker::Tool, "a\r\nb\r\n", "tool: a\n    │ b"},
      {false, ChatSpeaker::User, "a\u2028b\vc", "Oskren: a\n    │ b\n    │ c"},
      {false, ChatSpeaker::User, "end\n", "Oskren: end"},
  };
  for (const Row& row : rows) EXPECT_EQ(prompt_chat_line(row.untrusted, row.speaker, "Pim", row.text), row.line) << row.text;
  EXPECT_EQ(quote_block(""), "");
  // A blank line in the middle keeps its quote mark, so the block has no gap.
  EXPECT_EQ(quote_block("x\n\ny"), "\n    │ x\n    │ \n    │ y");
}

std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += fmt::format("line {}\n", i);
  return text;
}

TEST(GatherTurnContext, TheTerminalSplitsAfterFiftyLines) {
  LoopRig rig;
  // Exactly fifty lines are passed on untouched, final line feed included, and the prefix stays
  // empty.
  rig.loop.slots->terminal_tail = numbered_lines(50);
  TurnContext fifty = gather_turn_context(rig.loop, std::nullopt);
  EXPECT_EQ(fifty.terminal_prefix, "");
  EXPECT_EQ(fifty.terminal_tail, numbered_lines(50));
  EXPECT_TRUE(fifty.outside_words);

  rig.loop.slots->terminal_tail = numbered_lines(51);
  TurnContext more = gather_turn_context(rig.loop, std::string("hi"));
  EXPECT_EQ(more.terminal_prefix, "line 1");
  EXPECT_TRUE(more.terminal_tail.starts_with("line 2\n"));
  EXPECT_TRUE(more.terminal_tail.ends_with("line 51"));
  EXPECT_EQ(more.terminal_text, numbered_lines(51));
  EXPECT_EQ(more.user_text, "hi");
  EXPECT_EQ(more.live_schedule, "(schedule unavailable)");
  // The wall clock is read through a Now tool call, which the rig answers with the tool's name and
  // "done".
  EXPECT_EQ(more.wall_clock, "now done");
}

TEST(GatherTurnContext, TheChatWindowStopsAtTheSummaryAndCutsLongBodies) {
  struct Row {
    std::size_t lines, compacted, shown;
  };
  // The window is what the summary doesn't cover, at most eight messages: 30 less 27 compacted
  // leaves 3, while 30 less 10 leaves 20 and is capped at 8.
  for (const Row& row : {Row{3, 0, 3}, Row{30, 27, 3}, Row{30, 10, 8}}) {
    LoopRig rig;
    for (std::size_t i = 0; i < row.lines; ++i)
      chat_push(*rig.chat, nullptr, new_chat_message(ChatSpeaker::User, fmt::format("m{}", i)));
    rig.chat->compacted = row.compacted;
    const TurnContext context = gather_turn_context(rig.loop, std::nullopt);
    // Counting line feeds counts messages only because these bodies are one line long; a longer
    // body would add quoted lines.
    EXPECT_EQ(static_cast<std::size_t>(std::count(context.chat_tail.begin(), context.chat_tail.end(), '\n')) + 1, row.shown);
    EXPECT_TRUE(context.chat_tail.ends_with(fmt::format("Oskren: m{}", row.lines - 1)));
    EXPECT_FALSE(context.outside_words);
  }
  LoopRig rig;
  // A body of 1200 characters is the longest shown whole, and one more brings the cut. The consent
  // text is added after the cut, so a long body can't push out what the buttons would do.
  chat_push(*rig.chat, nullptr, new_chat_message(ChatSpeaker::User, std::string(1200, 'a')));
  ChatMessage proposal = new_chat_message(ChatSpeaker::Daemon, std::string(1201, 'b'));
  proposal.consent = "▸ Write x\nwrites x";
  chat_push(*rig.chat, nullptr, proposal);
  const TurnContext context = gather_turn_context(rig.loop, std::nullopt);
  EXPECT_NE(context.chat_tail.find("Oskren: " + std::string(1200, 'a') + "\n"), std::string::npos);
  EXPECT_NE(context.chat_tail.find("Daemon: " + std::string(1200, 'b') +
                                   "… (truncated in context)\n    │ (the buttons above, as proposed — each waits for "
                                   "Oskren's click)\n    │ ▸ Write x\n    │ writes x"),
            std::string::npos)
      << context.chat_tail;

  // The terminal is empty here, so one untrusted message in the chat is enough to set the mark.
  ChatMessage page = new_chat_message(ChatSpeaker::Tool, "a page");
  page.untrusted = true;
  chat_push(*rig.chat, nullptr, page);
  EXPECT_TRUE(gather_turn_context(rig.loop, std::nullopt).outside_words);
}

TEST(GatherTurnContext, LoadedFilesRenderAndThoseChangedOrGoneAreDropped) {
  LoopRig rig;
  const fs::path kept = rig.home() / "kept.txt", changed = rig.home() / "changed.txt", gone = rig.home() / "gone.txt";
  for (const fs::path& path : {kept, changed, gone}) std::ofstream(path) << "text";
  // The time is read from disk when the entry is made, so a timed entry needs its file to exist at
  // that moment. Without a time there is nothing to compare later.
  auto entry = [](const fs::path& path, std::string content, bool timed) {
    LoadedFile file{path.string(), std::move(content), {}, {}, 0};
    if (timed) file.modified = fs::last_write_time(path);
    return file;
  };
  // The file holds "text" but the entry holds nothing, and it is still kept: the time decides
  // whether an entry is current, and the stored content is what gets rendered.
  rig.loop.loaded_files->files.emplace(kept, entry(kept, "", true));
  rig.loop.loaded_files->files.emplace(changed, entry(changed, "old", true));
  rig.loop.loaded_files->files.emplace(gone, entry(gone, "untimed", false));
  // The key names a file that was never written, so the entry counts as gone. Its time is borrowed
  // from gone.txt, which is why this must come before that file is removed.
  rig.loop.loaded_files->files.emplace(rig.home() / "deleted.txt", entry(gone, "x", true));
  // The time is moved by hand, since a second write could land within the file system's time
  // resolution and look unchanged.
  fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(5));
  fs::remove(gone);
  const TurnContext context = gather_turn_context(rig.loop, std::nullopt);
  // In path order; an empty file is its header and a line feed.
  EXPECT_EQ(context.loaded_files, fmt::format("\n=== {} ===\nuntimed\n\n=== {} ===\n\n", gone.string(), kept.string()));
  EXPECT_TRUE(context.outside_words);
  // Dropping happens in the shared map itself and not just in the rendered text. The two left are
  // kept.txt and the untimed gone.txt, which survives although its file was removed.
  EXPECT_EQ(rig.loop.loaded_files->files.size(), 2u);
}

// Returns void because ASSERT_EQ needs that; a failed command is recorded as a failure but leaves
// only this helper, and the test goes on.
void git(const fs::path& folder, const std::string& args) {
  ASSERT_EQ(std::system(fmt::format("git -C '{}' {} >/dev/null 2>&1", folder.string(), args).c_str()), 0) << args;
}

TEST(GatherTurnContext, TheGitStateOfTheHotFolder) {
  LoopRig rig;
  // Commits need a name and an address, and the machine running the test may have none configured.
  testkit::EnvGuard name("GIT_AUTHOR_NAME", "t"), mail("GIT_AUTHOR_EMAIL", "t@t"), cname("GIT_COMMITTER_NAME", "t"),
      cmail("GIT_COMMITTER_EMAIL", "t@t");
  const fs::path repo = rig.home() / "repo";
  fs::create_directories(repo);
  // The branch is named here so that the machine's own default for new repositories doesn't
  // matter.
  git(repo, "init -q -b main");
  std::ofstream(repo / "a") << "a";
  git(repo, "add a");
  git(repo, "commit -q -m first");
  std::ofstream(repo / "b") << "b";
  std::ofstream(repo / "c") << "c";
  rig.loop.desk->hot_tile_folder = repo.string();
  const std::string state = gather_turn_context(rig.loop, std::nullopt).git_state;
  // The untracked files b and c make the count 2; a is committed and clean. The commit's hash
  // differs from run to run, so only the start and the end of the text are compared.
  EXPECT_TRUE(state.starts_with("branch: main (2 dirty file(s))\nrecent commits:\n  ")) << state;
  EXPECT_TRUE(state.ends_with(" first")) << state;

  git(repo, "checkout -q --detach");
  EXPECT_TRUE(gather_turn_context(rig.loop, std::nullopt).git_state.starts_with("branch: HEAD ("));
  // The repository lies below this folder, and git searches upwards only, so there is no state to
  // show.
  rig.loop.desk->hot_tile_folder = rig.home().string();  // not a checkout
  EXPECT_EQ(gather_turn_context(rig.loop, std::nullopt).git_state, "");
}

}  // namespace
}  // namespace tolvane::daemon
