// The file tools on real files under a temporary home: which paths run at
// once and which wait for a click (judged where they really lead), the
// exact texts, batches that go on after a failure, the record of loaded
// files with its clipping and caps, and writes that a kill -9 leaves whole.
#include "daemon/file_tools.hpp"

#include "base/paths.hpp"
#include "daemon/loaded_files.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home of its own with the program's folders in it, a checkout with a
// .git folder, and the tab working in the checkout.
class FileTools : public ::testing::Test {
protected:
  FileTools()
      : root_(fs::canonical(temp_.path())),
        home_guard_("HOME", (root_ / "home").string()),
        config_guard_("XDG_CONFIG_HOME", (root_ / "home/.config").string()),
        data_guard_("XDG_DATA_HOME", (root_ / "home/.local/share").string()),
        override_guard_("TOLVANE_HOME", std::nullopt) {
    fs::create_directories(checkout() / ".git/hooks");
    fs::create_directories(home() / ".ssh");
    fs::create_directories(*config_dir());
    fs::create_directories(daemon_dir());
  }

  fs::path home() const { return root_ / "home"; }
  fs::path checkout() const { return root_ / "home/work/repo"; }

  ToolContext context(bool clicked) const {
    ToolContext context;
    context.cwd = checkout().string();
    context.checkout = checkout().string();
    context.by_operator = clicked;
    context.loaded_files = loaded_;
    return context;
  }

  testkit::TempDir temp_;
  fs::path root_;
  testkit::EnvGuard home_guard_, config_guard_, data_guard_, override_guard_;
  std::shared_ptr<LoadedFiles> loaded_ = std::make_shared<LoadedFiles>();
};

std::string contents_or(const fs::path& path, std::string missing) {
  return fs::exists(path) ? testkit::read_file(path) : missing;
}

TEST(ToolPaths, MergesPathAndPathsWithoutEmptiesOrRepeats) {
  EXPECT_EQ(tool_paths("a", std::vector<std::string>{"", "b", "a", "b", "c"}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tool_paths("", std::vector<std::string>{"x"}), std::vector<std::string>{"x"});
  EXPECT_TRUE(tool_paths(std::nullopt, std::nullopt).empty());
}

TEST_F(FileTools, ExpandsOnlyALeadingTildeSlash) {
  EXPECT_EQ(expand_home("~/notes/a.txt"), home() / "notes/a.txt");
  for (const char* unchanged : {"~", "~user/x", "/abs/~/x", "rel/~/x", "x~/"})
    EXPECT_EQ(expand_home(unchanged), unchanged);
}

// Each row runs unclicked, then clicked, on a fresh home: a held call does
// nothing and says why; a clicked one runs. Links and ".." are judged where
// they lead, not where they seem to point.
TEST_F(FileTools, ClickedAndUnclickedCallsRunOrWaitWithTheirTexts) {
  enum class Tool { Read, Write, Delete };
  struct Row {
    const char* what;
    Tool tool;
    std::string path;
    std::string held;  // empty: runs unclicked too
    std::string ran;
    fs::path touched;  // the file the call reads, writes or removes
  };
  const std::string bashrc = (home() / ".bashrc").string();
  const std::string repo = checkout().string();
  const std::string config_toml = (*config_dir() / "config.toml").string();
  const std::string persona = (daemon_dir() / "persona.json").string();
  const std::string key = (home() / ".ssh/id_ed25519").string();
  const std::string outside = (home() / "work/x").string();
  const Row rows[] = {
      {"a file in the checkout", Tool::Write, "notes.txt", "", "wrote notes.txt (4 bytes)\n✓ notes.txt (4 bytes)",
       checkout() / "notes.txt"},
      {"\"..\" folded before the checkout is judged", Tool::Write, "a/../../x",
       "write_file: needs your click — " + outside + " is outside the hot tile's checkout " + repo,
       "wrote a/../../x (4 bytes)\n✓ a/../../x (4 bytes)", home() / "work/x"},
      {"a link in the checkout to ~/.bashrc", Tool::Write, "rc-link",
       "write_file: needs your click — " + bashrc + " is a dotfile", "wrote rc-link (4 bytes)\n✓ rc-link (4 bytes)",
       home() / ".bashrc"},
      {"a git hook", Tool::Write, ".git/hooks/pre-commit",
       "write_file: needs your click — " + repo + "/.git/hooks/pre-commit is under a .git folder",
       "wrote .git/hooks/pre-commit (4 bytes)\n✓ .git/hooks/pre-commit (4 bytes)",
       checkout() / ".git/hooks/pre-commit"},
      {"the program's config.toml", Tool::Write, "~/.config/tolvane/config.toml",
       "write_file: needs your click — " + config_toml + " is in the configuration folder",
       "wrote ~/.config/tolvane/config.toml (4 bytes)\n✓ ~/.config/tolvane/config.toml (4 bytes)", config_toml},
      {"the companion's own files", Tool::Write, persona,
       "write_file: needs your click — " + persona + " is in the companion's folder",
       fmt::format("wrote {0} (4 bytes)\n✓ {0} (4 bytes)", persona), persona},
      {"a dot folder in the checkout", Tool::Write, "src/../.github/ci.yml",
       "write_file: needs your click — " + repo + "/.github/ci.yml is in a dot folder",
       "wrote src/../.github/ci.yml (4 bytes)\n✓ src/../.github/ci.yml (4 bytes)", checkout() / ".github/ci.yml"},
      {"a file in the checkout", Tool::Read, "notes.txt", "",
       "read notes.txt (4 bytes)\n\n── notes.txt (4 bytes) ──\nold\n", checkout() / "notes.txt"},
      {"\"..\" folded through a folder that does not exist", Tool::Read, "a/../../x", "",
       "read a/../../x (4 bytes)\n\n── a/../../x (4 bytes) ──\nold\n", home() / "work/x"},
      {"a link to ~/.bashrc", Tool::Read, "rc-link", "", "read rc-link (4 bytes)\n\n── rc-link (4 bytes) ──\nold\n",
       home() / ".bashrc"},
      {"a git hook", Tool::Read, ".git/hooks/pre-commit", "",
       "read .git/hooks/pre-commit (4 bytes)\n\n── .git/hooks/pre-commit (4 bytes) ──\nold\n",
       checkout() / ".git/hooks/pre-commit"},
      {"the program's config.toml", Tool::Read, "~/.config/tolvane/config.toml",
       "read_file: needs your click — " + config_toml + " is the program's config.toml, which may hold keys",
       "read ~/.config/tolvane/config.toml (4 bytes)\n\n── ~/.config/tolvane/config.toml (4 bytes) ──\nold\n",
       config_toml},
      {"a link in the checkout to a key", Tool::Read, "key-link",
       "read_file: needs your click — " + key + " is under ~/.ssh, where secrets are kept",
       "read key-link (4 bytes)\n\n── key-link (4 bytes) ──\nold\n", key},
      {"a file in the checkout", Tool::Delete, "notes.txt",
       "delete_file: needs your click — deleting notes.txt cannot be undone", "deleted notes.txt\ndeleted notes.txt",
       checkout() / "notes.txt"},
      {"a link to ~/.bashrc removes the link only", Tool::Delete, "rc-link",
       "delete_file: needs your click — deleting rc-link cannot be undone", "deleted rc-link\ndeleted rc-link",
       checkout() / "rc-link"},
  };
  for (const Row& row : rows) {
    for (bool clicked : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({}, {})", row.what, row.path, clicked ? "clicked" : "unclicked"));
      std::error_code ec;
      for (const fs::path& file :
           {checkout() / "notes.txt", home() / "work/x", home() / ".bashrc", checkout() / ".git/hooks/pre-commit",
            fs::path(config_toml), fs::path(persona), fs::path(key), checkout() / ".github/ci.yml"}) {
        fs::create_directories(file.parent_path());
        testkit::write_file(file, "old\n");
      }
      fs::remove(checkout() / "rc-link", ec);
      fs::remove(checkout() / "key-link", ec);
      fs::create_symlink("../../.bashrc", checkout() / "rc-link");
      fs::create_symlink(key, checkout() / "key-link");

      ToolOutcome outcome;
      switch (row.tool) {
        case Tool::Read: outcome = read_file(ReadFile{row.path, std::nullopt}, context(clicked)); break;
        case Tool::Write: outcome = write_file(WriteFile{row.path, "new\n", std::nullopt}, context(clicked)); break;
        case Tool::Delete: outcome = delete_file(DeleteFile{row.path, std::nullopt}, context(clicked)); break;
      }
      const bool runs = clicked || row.held.empty();
      EXPECT_EQ(outcome.text, runs ? row.ran : row.held);
      EXPECT_EQ(outcome.ok, runs);
      EXPECT_EQ(outcome.needs_click, !runs);

      const bool link = fs::is_symlink(row.touched);
      const std::string now = link ? "link" : contents_or(row.touched, "gone");
      std::string expected = "old\n";
      if (runs && row.tool == Tool::Write) expected = "new\n";
      if (runs && row.tool == Tool::Delete) expected = "gone";
      if (!runs && row.tool == Tool::Delete && row.touched.filename() == "rc-link") expected = "link";
      EXPECT_EQ(now, expected);
      // The user's link stays a link to the file it led to.
      EXPECT_TRUE(fs::is_symlink(checkout() / "rc-link") || (row.tool == Tool::Delete && runs));
      EXPECT_EQ(testkit::read_file(home() / ".bashrc"),
                runs && row.tool == Tool::Write && row.path == "rc-link" ? "new\n" : "old\n");
      // A held read records nothing; a read that ran records the real path.
      std::lock_guard lock(loaded_->mutex);
      if (row.tool == Tool::Read && runs) {
        ASSERT_TRUE(loaded_->files.contains(row.touched));
        EXPECT_EQ(loaded_->files.at(row.touched).content, "old\n");
      } else {
        EXPECT_FALSE(loaded_->files.contains(row.touched));
      }
      loaded_->files.clear();
    }
  }
}

TEST_F(FileTools, WithoutACheckoutEveryWriteWaits) {
  ToolContext unclicked = context(false);
  unclicked.checkout.reset();
  const ToolOutcome outcome = write_file(WriteFile{"notes.txt", "x", std::nullopt}, unclicked);
  EXPECT_EQ(outcome.text, "write_file: needs your click — " + (checkout() / "notes.txt").string() +
                              " is outside the hot tile's checkout (none is known)");
  EXPECT_TRUE(outcome.needs_click);
  EXPECT_FALSE(fs::exists(checkout() / "notes.txt"));
}

// One entry that must wait holds the whole batch: nothing of it is written.
TEST_F(FileTools, ABatchWithOneHeldEntryWritesNothing) {
  const ToolOutcome outcome =
      write_file(WriteFile{std::nullopt, std::nullopt,
                           std::vector<FileWrite>{{"a.txt", "a"}, {"~/.profile", "b"}, {"~/.ssh/config", "c"}}},
                 context(false));
  EXPECT_EQ(outcome.text, "write_file: needs your click — " + (home() / ".profile").string() + " is a dotfile; " +
                              (home() / ".ssh/config").string() + " is in a dot folder");
  EXPECT_FALSE(fs::exists(checkout() / "a.txt"));
  EXPECT_FALSE(fs::exists(home() / ".profile"));
}

TEST_F(FileTools, MissingArgumentsAreRefusedBeforeAnyClick) {
  struct Row {
    ToolOutcome outcome;
    std::string text;
  };
  const Row rows[] = {
      {read_file(ReadFile{"", std::vector<std::string>{""}}, context(false)), "read_file: no path(s) provided"},
      {delete_file(DeleteFile{std::nullopt, std::nullopt}, context(true)), "delete_file: no path(s) provided"},
      {write_file(WriteFile{std::nullopt, "x", std::vector<FileWrite>{{"", "y"}}}, context(true)),
       "write_file: no path/contents provided"},
      {write_file(WriteFile{"a.txt", std::nullopt, std::vector<FileWrite>{{"b.txt", "y"}}}, context(true)),
       "write_file: `path` set without `contents` (path=a.txt) — supply both, or use the `files` array"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.outcome.text, row.text);
    EXPECT_FALSE(row.outcome.ok);
    EXPECT_FALSE(row.outcome.needs_click);
  }
  EXPECT_FALSE(fs::exists(checkout() / "b.txt"));
}

TEST_F(FileTools, BatchesGoOnAfterAFailure) {
  testkit::write_file(checkout() / "one.txt", "1\n");
  testkit::write_file(checkout() / "two.txt", "22\n");
  testkit::write_file(checkout() / "blocker", "a file, not a folder\n");
  testkit::write_file(checkout() / "bytes.bin", std::string("\xff\xfe", 2));
  fs::create_directories(checkout() / "full/inner");

  const ToolOutcome read = read_file(
      ReadFile{"one.txt", std::vector<std::string>{"missing.txt", "full", "bytes.bin", "two.txt"}}, context(false));
  EXPECT_EQ(read.text,
            "read 5 files (5 bytes total)\n\n── one.txt (2 bytes) ──\n1\n\n\n── missing.txt ──\nERROR: No such file or "
            "directory\n\n── full ──\nERROR: Is a directory\n\n── bytes.bin ──\nERROR: not UTF-8 text\n\n── two.txt (3 "
            "bytes) ──\n22\n");
  EXPECT_FALSE(read.ok);

  const ToolOutcome written = write_file(
      WriteFile{"new/deep/a.txt", "aaa",
                std::vector<FileWrite>{{"blocker/b.txt", "b"}, {"full", "c"}, {"", "skipped"}, {"d.txt", ""}}},
      context(false));
  EXPECT_EQ(written.text,
            "wrote 4 files (3 bytes total)\n✓ new/deep/a.txt (3 bytes)\n✗ blocker/b.txt : Not a "
            "directory\n✗ full : Is a directory\n✓ d.txt (0 bytes)");
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(testkit::read_file(checkout() / "new/deep/a.txt"), "aaa");
  EXPECT_EQ(testkit::read_file(checkout() / "d.txt"), "");

  const ToolOutcome deleted = delete_file(
      DeleteFile{std::nullopt, std::vector<std::string>{"one.txt", "missing.txt", "full", "new/deep/a.txt"}},
      context(true));
  EXPECT_EQ(deleted.text,
            "deleted 2/4 entries\ndeleted one.txt\n✗ missing.txt : No such file or directory\n✗ full : "
            "Directory not empty\ndeleted new/deep/a.txt");
  EXPECT_FALSE(deleted.ok);
  EXPECT_FALSE(fs::exists(checkout() / "one.txt"));
  EXPECT_FALSE(fs::exists(checkout() / "new/deep/a.txt"));
  EXPECT_TRUE(fs::exists(checkout() / "full/inner"));
}

// The answer holds the whole text; the record keeps its head, cut at a
// character's start, and the notice.
TEST_F(FileTools, AReadIsAnsweredWholeAndRecordedClipped) {
  std::string text(loaded_file_clip_bytes - 1, 'a');
  text += "é";  // its second byte would be the 16,385th
  text += std::string(5000, 'b');
  testkit::write_file(checkout() / "long.txt", text);

  const ToolOutcome outcome = read_file(ReadFile{"long.txt", std::nullopt}, context(false));
  ASSERT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.text.ends_with(text));

  std::lock_guard lock(loaded_->mutex);
  const LoadedFile& file = loaded_->files.at(checkout() / "long.txt");
  EXPECT_EQ(file.path, (checkout() / "long.txt").string());
  EXPECT_EQ(file.content, std::string(loaded_file_clip_bytes - 1, 'a') + std::string(loaded_file_clip_notice));
  EXPECT_EQ(file.bytes, file.content.size());
  EXPECT_EQ(file.modified, fs::last_write_time(checkout() / "long.txt"));
}

TEST(LoadedFilesRecord, KeepsTheNewestWithinTheCaps) {
  const auto start = std::chrono::system_clock::now();
  const std::string big(loaded_file_clip_bytes + 1, 'x');
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> files;  // path and size, read in this order
    std::vector<int> ticks;                                  // loaded_at of each, in seconds after start
    std::vector<std::string> kept;
  };
  std::vector<std::pair<std::string, std::size_t>> many;
  std::vector<int> many_ticks;
  std::vector<std::string> many_kept;
  for (int i = 0; i < 33; ++i) {
    many.emplace_back(fmt::format("/f/{:02}", i), 10);
    many_ticks.push_back(i);
    if (i > 0) many_kept.push_back(fmt::format("/f/{:02}", i));
  }
  const Row rows[] = {
      {"33 files: the first read goes", many, many_ticks, many_kept},
      {"four clipped files pass the byte cap: the oldest goes",
       {{"/d", big.size()}, {"/c", big.size()}, {"/b", big.size()}, {"/a", big.size()}},
       {0, 1, 2, 3},
       {"/a", "/b", "/c"}},
      {"of equal times the first in path order goes",
       {{"/z", big.size()}, {"/y", big.size()}, {"/m", big.size()}, {"/b", big.size()}},
       {5, 5, 5, 5},
       {"/m", "/y", "/z"}},
      {"reading a file again replaces its entry and its time",
       {{"/a", big.size()}, {"/b", big.size()}, {"/c", big.size()}, {"/a", big.size()}, {"/d", big.size()}},
       {0, 1, 2, 3, 4},
       {"/a", "/c", "/d"}},
      {"paths ordered component by component",
       {{"/a/b", 1}, {"/a-b", 1}, {"/a.b/c", 1}},
       {0, 1, 2},
       {"/a/b", "/a-b", "/a.b/c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LoadedFiles loaded;
    for (std::size_t i = 0; i < row.files.size(); ++i)
      loaded_files_record(loaded, row.files[i].first, std::string_view(big).substr(0, row.files[i].second),
                          std::nullopt, start + std::chrono::seconds(row.ticks[i]));
    std::vector<std::string> kept;
    std::size_t total = 0;
    for (const auto& [path, file] : loaded.files) {
      kept.push_back(path.string());
      total += file.bytes;
    }
    EXPECT_EQ(kept, row.kept);
    EXPECT_LE(total, loaded_files_most_bytes);
  }
}

TEST_F(FileTools, ChangedFilesDropOutAndTheRestRenderInPathOrder) {
  testkit::write_file(checkout() / "b.txt", "bee");
  testkit::write_file(checkout() / "a.txt", "ay\n");
  testkit::write_file(checkout() / "gone.txt", "soon gone\n");
  testkit::write_file(checkout() / "empty.txt", "");
  ASSERT_TRUE(read_file(ReadFile{std::nullopt, std::vector<std::string>{"b.txt", "a.txt", "gone.txt", "empty.txt"}},
                        context(false))
                  .ok);
  loaded_files_record(*loaded_, "/no/time/kept", "kept without a time", std::nullopt, std::chrono::system_clock::now());

  fs::remove(checkout() / "gone.txt");
  // A new time, also within the file system's own granularity.
  fs::last_write_time(checkout() / "b.txt", fs::last_write_time(checkout() / "b.txt") + 1ns);
  loaded_files_drop_stale(*loaded_);

  const std::string repo = checkout().string();
  EXPECT_EQ(loaded_files_text(*loaded_), "\n=== /no/time/kept ===\nkept without a time\n\n=== " + repo +
                                             "/a.txt ===\nay\n\n=== " + repo + "/empty.txt ===\n\n");
}

// A writer killed at any moment leaves the old contents or the new ones,
// never a mix or a cut.
TEST_F(FileTools, KillNineDuringWritesLeavesAWholeFile) {
  const fs::path target = checkout() / "data.txt";
  constexpr std::size_t fill = 256 * 1024;
  auto whole = [&](int round) { return fmt::format("round {}\n", round) + std::string(fill, char('a' + round % 26)); };
  auto round_of = [&](const std::string& text) {
    int round = -1;
    if (std::sscanf(text.c_str(), "round %d\n", &round) != 1 || text != whole(round)) return -1;
    return round;
  };
  testkit::write_file(target, whole(0));
  for (int kill_round = 0; kill_round < 4; ++kill_round) {
    const int start = round_of(testkit::read_file(target));
    ASSERT_GE(start, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int round = start + 1;; ++round)
        (void)write_file(WriteFile{"data.txt", whole(round), std::nullopt}, context(false));
    }
    int seen = start;
    bool partial = false;
    const auto give_up = std::chrono::steady_clock::now() + 60s;  // a hung child, not a slow one
    while (seen < start + 10 && !partial && std::chrono::steady_clock::now() < give_up) {
      const int round = round_of(contents_or(target, ""));
      partial = round < 0;
      seen = std::max(seen, round);
      std::this_thread::sleep_for(1ms);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(partial) << "a reader saw a partial file";
    EXPECT_GE(round_of(testkit::read_file(target)), seen);
  }
}

}  // namespace
}  // namespace tolvane::daemon
