// chat.jsonl against real files: the line format both ways, restoring the
// newest lines past bad ones, compaction at 800, a compaction that cannot
// write, appends racing a compaction, and the private fallback folder.
#include "daemon/chat_log.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;

// Every good_line() carries this same id, so the restore and compaction tests also rely on lines
// with equal ids all being kept.
const std::string id = "0b8f6e3a-2c4d-4e5f-9a1b-3c5d7e9f1a2b";

std::string good_line(int n) {
  return fmt::format(R"({{"id":"{}","at":"2026-05-04T10:00:00Z","speaker":"User","body":"line {}","trigger":null,"resolved":false}})",
                     id, n);
}

// Counts raw lines, good or bad. getline also returns a last line that has no line feed, so a cut
// line would show up in the size.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own folder and a copy of the messages logged while it runs. The mutex guards
// logged_ because the capture runs on whichever thread logs, and some tests append from several.
class ChatLogFile : public ::testing::Test {
protected:
  void SetUp() override {
    log::install_for_tests({.filter = "debug", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view message) {
                              std::lock_guard lock(lines_mutex_);
                              logged_.emplace_back(message);
                            }});
  }
  // The capture holds a pointer to this fixture, so it has to be replaced before the fixture is
  // destroyed, or a later log call would reach freed memory.
  void TearDown() override { log::install_for_tests({.filter = "off", .to_stderr = false}); }
  // Opens the same folder each time, so a second call in a test stands for a restart of the
  // daemon.
  std::shared_ptr<ChatLog> open() {
    auto log = ChatLog::open(temp_.path() / "daemon");
    EXPECT_TRUE(log);
    return *log;
  }
  fs::path chat() const { return temp_.path() / "daemon" / "chat.jsonl"; }
  std::vector<std::string> logged() {
    std::lock_guard lock(lines_mutex_);
    return logged_;
  }
  testkit::TempDir temp_;
  std::mutex lines_mutex_;
  std::vector<std::string> logged_;
};

TEST(ChatLine, WrittenInKeyOrderAndReadBack) {
  ChatMessage message;
  message.id = id;
  message.at = *parse_rfc3339("2026-05-04T10:00:00.120Z");
  message.speaker = ChatSpeaker::Daemon;
  message.body = "hi \"there\"\n";
  message.resolved = true;
  // An unset trigger is still written, as null, while consent and untrusted are left out until
  // they are set. The 120 ms print as three digits.
  EXPECT_EQ(chat_message_json(message),
            fmt::format(R"({{"id":"{}","at":"2026-05-04T10:00:00.120Z","speaker":"Daemon","body":"hi \"there\"\n","trigger":null,"resolved":true}})", id));
  message.trigger = "heartbeat";
  message.consent = "asked";
  message.untrusted = true;
  const std::string text = chat_message_json(message);
  // The optional keys come last, after resolved, so a message without them keeps the shorter form
  // checked above.
  EXPECT_TRUE(text.ends_with(R"("trigger":"heartbeat","resolved":true,"consent":"asked","untrusted":true})")) << text;
  auto back = read_chat_message(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->body, message.body);
  EXPECT_EQ(back->at, message.at);
  EXPECT_EQ(back->trigger, message.trigger);
  EXPECT_TRUE(back->untrusted);

  // The fraction prints with no digits, or with 3, 6 or 9, whichever is the fewest that loses
  // nothing: .5 comes back as .500. Offsets are folded into UTC, so 12:30 at +02:30 is 10:00 and
  // 00:10 at -01:00 is 01:10.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"2026-05-04T10:00:00Z", "2026-05-04T10:00:00Z"},
           {"2026-05-04T10:00:00.000001Z", "2026-05-04T10:00:00.000001Z"},
           {"2026-05-04T10:00:00.123456789Z", "2026-05-04T10:00:00.123456789Z"},
           {"2026-05-04T12:30:00+02:30", "2026-05-04T10:00:00Z"},
           {"2026-05-04T00:10:00.5-01:00", "2026-05-04T01:10:00.500Z"}}) {
    auto parsed = parse_rfc3339(in);
    ASSERT_TRUE(parsed) << in;
    EXPECT_EQ(rfc3339_utc(*parsed), out);
  }
  auto made = new_chat_message(ChatSpeaker::User, "x");
  EXPECT_TRUE(read_chat_message(chat_message_json(made))) << made.id;
  // Index 14 is the version digit of a UUID, 4 for a random one.
  EXPECT_EQ(made.id[14], '4');
}

TEST(ChatLine, BadLinesAreRefusedAndOptionalKeysDefault) {
  const std::string head = fmt::format(R"({{"id":"{}","at":"2026-05-04T10:00:00Z",)", id);
  // Several of these also lack trigger, but that is not why they fail: the plain line below lacks
  // it too and is accepted.
  for (const std::string& bad : std::vector<std::string>{
           head + R"("speaker":"User","body":"x","trigger":null})",                   // no resolved
           head + R"("speaker":"user","body":"x","resolved":false})",                // wrong case
           head + R"("speaker":"User","body":"x","resolved":false,"resolved":true})", // duplicate
           head + R"("speaker":"User","resolved":false})",                           // no body
           head + R"("speaker":"User","body":1,"resolved":false})",
           R"({"id":"nope","at":"2026-05-04T10:00:00Z","speaker":"User","body":"x","resolved":false})",
           fmt::format(R"({{"id":"{}","at":"yesterday","speaker":"User","body":"x","resolved":false}})", id),
           "[1]", "{"}) {
    EXPECT_FALSE(read_chat_message(bad)) << bad;
  }
  // Only id, at, speaker, body and resolved are required. A key the reader does not know, such as
  // extra, is skipped rather than refused.
  auto plain = read_chat_message(head + R"("speaker":"Tool","body":"x","resolved":false,"extra":[1]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->consent, "");
  EXPECT_FALSE(plain->untrusted);
  EXPECT_FALSE(plain->trigger);
}

TEST_F(ChatLogFile, RestoreSkipsBadLinesAndKeepsTheNewest200) {
  auto log = open();
  EXPECT_TRUE(log->restore().empty());
  EXPECT_EQ(log->line_count(), 0u);
  EXPECT_TRUE(logged().empty()) << "a missing file is not worth a line";

  std::string text;
  for (int n = 0; n < 250; ++n) {
    text += good_line(n) + "\n";
    // Adds two blank lines, which take up line numbers but are not counted as messages.
    if (n == 3) text += "   \n\n";
    if (n == 5) text += "\xff\xfe broken\n";
    // This line ends in a carriage return and line feed, and its JSON is cut short, so it is valid
    // UTF-8 but cannot be parsed.
    if (n == 7) text += "{\"half\r\n";
  }
  text += good_line(250);  // no final line feed
  testkit::write_file(chat(), text);
  auto lines = log->restore();
  ASSERT_EQ(lines.size(), 200u);
  // Messages 0 to 250 make 251 good lines; the newest 200 of them start at 51.
  EXPECT_EQ(lines.front().body, "line 51");
  EXPECT_EQ(lines.back().body, "line 250");
  // The count covers all the good lines in the file, not just the 200 handed back, and leaves out
  // the blank and bad ones.
  EXPECT_EQ(log->line_count(), 251u);
  auto seen = logged();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "daemon chat_log: read line 8: stream did not contain valid UTF-8"),
            seen.end());
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](auto& l) { return l.starts_with("daemon chat_log: skip bad line 11: "); }),
            seen.end());
}

// A run killed mid-append left its last line cut: the next message starts
// a line of its own, so a restart loses only the cut one.
TEST_F(ChatLogFile, AMessageAfterACutLineIsKept) {
  auto log = open();
  // The second line stops after 40 characters with no line feed. Text appended straight after it
  // would join the cut line and be lost with it.
  testkit::write_file(chat(), good_line(1) + "\n" + good_line(2).substr(0, 40));
  ASSERT_EQ(log->restore().size(), 1u);
  log->append(new_chat_message(ChatSpeaker::User, "after the cut"));
  // A fresh log reads the file from disk, so this checks what was really written and not what the
  // first log remembers.
  auto lines = open()->restore();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].body, "line 1");
  EXPECT_EQ(lines[1].body, "after the cut");
}

TEST_F(ChatLogFile, CompactsWhenTheCountReaches800) {
  auto log = open();
  std::string text;
  for (int n = 0; n < 798; ++n) text += good_line(n) + "\n";
  testkit::write_file(chat(), text);
  // restore() takes in the 798 lines already there, so the two appends below are the 799th and
  // 800th.
  log->restore();
  log->append(new_chat_message(ChatSpeaker::User, "799th"));
  EXPECT_EQ(file_lines(chat()).size(), 799u);
  log->append(new_chat_message(ChatSpeaker::User, "800th"));
  auto lines = file_lines(chat());
  ASSERT_EQ(lines.size(), 200u);
  // The message that sets off the compaction is written before the file is cut down, so it is
  // among the 200 kept.
  EXPECT_EQ(read_chat_message(lines.back())->body, "800th");
  EXPECT_EQ(log->line_count(), 200u);
  struct stat info{};
  ASSERT_EQ(::stat(chat().c_str(), &info), 0);
  // The file that compaction puts in place is readable by its owner only, whatever mode the
  // planted one had.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ChatLogFile, AFailedCompactionKeepsEveryLineAndIsRetried) {
  auto log = open();
  std::string text;
  for (int n = 0; n < 799; ++n) text += good_line(n) + "\n";
  testkit::write_file(chat(), text);
  log->restore();
  // Every name the file writer could pick next for its temporary file is
  // taken, so the compaction cannot begin.
  std::vector<fs::path> taken;
  // The temporary name holds the process id and a running number. A folder under each name keeps a
  // file from being created there, whichever number comes next.
  for (int n = 0; n < 256; ++n)
    taken.push_back(temp_.path() / "daemon" / fmt::format(".chat.jsonl.{}-{}.atomic-tmp", ::getpid(), n));
  for (const auto& name : taken) fs::create_directory(name);
  log->append(new_chat_message(ChatSpeaker::User, "a"));
  // The append itself succeeds and only the compaction fails, so all 800 lines stay.
  EXPECT_EQ(file_lines(chat()).size(), 800u);
  for (const auto& name : taken) fs::remove(name);
  // The count is now 801, past the limit and not equal to it, and the compaction still runs.
  // Testing for exactly 800 would never try again after one failure.
  log->append(new_chat_message(ChatSpeaker::User, "b"));
  EXPECT_EQ(file_lines(chat()).size(), 200u);
}

// The log once compacted through a fixed "chat.jsonl.tmp": a link planted
// there stopped every compaction, and the file grew without end.
TEST_F(ChatLogFile, ALinkAtTheOldTemporaryNameNeitherStopsCompactionNorIsFollowed) {
  auto log = open();
  std::string text;
  for (int n = 0; n < 799; ++n) text += good_line(n) + "\n";
  testkit::write_file(chat(), text);
  testkit::write_file(temp_.path() / "victim", "untouched");
  fs::create_symlink(temp_.path() / "victim", temp_.path() / "daemon" / "chat.jsonl.tmp");
  log->restore();
  // This is the 800th line, so the append compacts while the link is in place.
  log->append(new_chat_message(ChatSpeaker::User, "a"));
  EXPECT_EQ(file_lines(chat()).size(), 200u);
  EXPECT_EQ(testkit::read_file(temp_.path() / "victim"), "untouched");
  // Had the link itself been renamed over the log, later reads and writes would go to the victim
  // file.
  EXPECT_FALSE(fs::is_symlink(chat()));
}

// A compaction killed mid-write leaves its temporary file; the next start
// removes it, and only when the process that made it is gone.
TEST_F(ChatLogFile, OpeningRemovesTheTemporaryFilesOfADeadCompaction) {
  fs::create_directories(temp_.path() / "daemon");
  // No Linux process can have an id this high, so the maker of this file counts as dead.
  const fs::path dead = temp_.path() / "daemon" / ".chat.jsonl.999999999-0.atomic-tmp";
  // The parent is alive and is not this process, so the file must be kept because its maker still
  // runs, not merely because the id is our own.
  const fs::path ours = temp_.path() / "daemon" / fmt::format(".chat.jsonl.{}-0.atomic-tmp", ::getppid());
  testkit::write_file(dead, "half");
  testkit::write_file(ours, "half");
  // Opening alone does the clean-up; nothing is restored or appended.
  open();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(ours));
}

TEST_F(ChatLogFile, AppendsRacingCompactionsLoseNoLine) {
  auto log = open();
  constexpr int threads = 6, each = 300;
  std::vector<std::jthread> writers;
  // Each writer takes its own copy of t, as the loop changes the variable while earlier threads
  // are still running.
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int n = 0; n < each; ++n) log->append(new_chat_message(ChatSpeaker::User, fmt::format("{}:{}", t, n)));
    });
  // Joins all the writers, so the file and the count are at rest before they are compared.
  writers.clear();
  auto lines = file_lines(chat());
  EXPECT_EQ(lines.size(), log->line_count());
  // 1,800 appends with compactions at 800 leave 1,800 - 600 - 600 lines.
  EXPECT_EQ(lines.size(), 600u);
  // What is left of each writer is a run of its lines with no gap: a line
  // lost between a compaction's read and its rename would leave one.
  std::map<int, std::vector<int>> seen;
  for (const auto& line : lines) {
    auto body = read_chat_message(line)->body;
    // A body reads writer:number, so "3:17" files 17 under writer 3, in the order the lines stand
    // in the file.
    seen[std::stoi(body.substr(0, body.find(':')))].push_back(std::stoi(body.substr(body.find(':') + 1)));
  }
  // Compaction drops the oldest lines, so a writer may have lost its first numbers, or all of them
  // and be absent here, but what remains has to rise by one each time.
  for (auto& [writer, numbers] : seen)
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << writer;
}

TEST_F(ChatLogFile, PrivateFallbackInTheRuntimeFolder) {
  testkit::EnvGuard runtime("XDG_RUNTIME_DIR", temp_.path().string());
  auto log = ChatLog::open_private_fallback();
  ASSERT_TRUE(log) << log.error();
  (*log)->append(new_chat_message(ChatSpeaker::User, "hello"));
  struct stat info{};
  ASSERT_EQ(::stat((temp_.path() / "tolvane").c_str(), &info), 0);
  // The folder is closed to other users as well as the file, so they cannot list it or plant names
  // in it.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((temp_.path() / "tolvane" / "chat.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A link planted where the log goes is never written through.
  fs::remove(temp_.path() / "tolvane" / "chat.jsonl");
  testkit::write_file(temp_.path() / "victim", "");
  fs::create_symlink(temp_.path() / "victim", temp_.path() / "tolvane" / "chat.jsonl");
  (*log)->append(new_chat_message(ChatSpeaker::User, "hello"));
  // The victim was created empty, so a single byte written through the link would show here.
  EXPECT_EQ(testkit::read_file(temp_.path() / "victim"), "");

  testkit::TempDir other;
  fs::create_directories(other.path() / "elsewhere");
  // Here the folder itself is the link. Its target is a real folder, so the refusal has to come
  // from the link and not from a missing place to write.
  fs::create_symlink(other.path() / "elsewhere", other.path() / "tolvane");
  testkit::EnvGuard linked("XDG_RUNTIME_DIR", other.path().string());
  EXPECT_FALSE(ChatLog::open_private_fallback());
  // With the variable unset there is no runtime folder, and the fallback fails rather than
  // choosing another place.
  testkit::EnvGuard none("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(ChatLog::open_private_fallback());
}

}  // namespace
}  // namespace tolvane::daemon
