// The atomic writer through real folders: the file replaced whole with
// mode 0600 (a user's file with the mode it had), links replaced rather
// than written through, each failing step reported with its temporary file
// removed, writers racing on one target from real threads, and the sweep
// of temporary files a killed save left behind.
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns a fresh temporary directory for one test or one case, and deletes it with its contents at
// the end of the scope.
class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    // Entries can't be removed from a folder without write permission, which a test may have taken
    // away. The error_code forms keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that can't be opened reads as empty, which the racing test's reader relies on before the
// first write lands.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// lstat describes a link itself rather than its target, and the mask keeps the set-id and sticky
// bits as well as the permissions.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// A process id that no process holds: a child's, once it has been reaped.
pid_t dead_pid() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  // Until it is waited for, the exited child remains a zombie and its id stays taken, so the id is
  // only free after the wait.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(AtomicFile, ReplacesTheFileWholeWithOwnerOnlyMode) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file yet
    mode_t before_mode;
    mode_t umask;
    std::string text;
  };
  const Case cases[] = {
      {"new file", std::nullopt, 0, 022, "a = 1\n"},
      {"open umask still gives 0600", std::nullopt, 0, 0, "x"},
      {"narrow umask still gives 0600", std::nullopt, 0, 0377, "x"},
      {"world-readable file becomes private", "old", 0644, 022, "new text"},
      {"longer file shrinks", std::string(100000, 'o'), 0600, 022, "short"},
      {"empty text", "old", 0600, 022, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    fs::path target = folder.path() / "config.toml";
    if (c.before) {
      // The mode a stream gives a new file depends on the umask, so the case's mode is set
      // explicitly afterwards.
      put(target, *c.before);
      ::chmod(target.c_str(), c.before_mode);
    }
    // The umask belongs to the whole process. It is put back before the first ASSERT, which could
    // leave the test early and pass the changed mask on to later ones.
    mode_t saved = ::umask(c.umask);
    auto written = base::write_file_atomically(target, c.text);
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(contents(target), c.text);
    EXPECT_EQ(mode_of(target), 0600u);
    // The target being the only name left shows that no temporary file remains beside it.
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"config.toml"});
  }
}

// A user's file keeps what it was: a script written for them stays
// executable, and a new one is made as any program makes a file.
TEST(AtomicFile, UserFileKeepsItsModeAndANewOneFollowsTheUmask) {
  struct Case {
    const char* what;
    std::optional<mode_t> before_mode;  // nothing: no file yet
    mode_t umask;
    mode_t expected;
  };
  // Existing modes are not cut by the umask: 0640 stays 0640 under 077. New files start from 0666,
  // so 022 gives 0644 and 077 gives 0600.
  const Case cases[] = {
      {"executable script", 0755, 022, 0755},
      {"read-only for others", 0640, 077, 0640},
      {"new file, usual umask", std::nullopt, 022, 0644},
      {"new file, narrow umask", std::nullopt, 077, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    fs::path target = folder.path() / "run.sh";
    if (c.before_mode) {
      put(target, "old");
      ::chmod(target.c_str(), *c.before_mode);
    }
    mode_t saved = ::umask(c.umask);
    auto written = base::write_user_file_atomically(target, "echo hi\n");
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(contents(target), "echo hi\n");
    EXPECT_EQ(mode_of(target), c.expected);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"run.sh"});
  }
}

TEST(AtomicFile, ReplacesALinkInsteadOfWritingThroughIt) {
  Folder folder;
  fs::path elsewhere = folder.path() / "elsewhere";
  put(elsewhere, "not ours");
  fs::path target = folder.path() / "session.json";
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(base::write_file_atomically(target, "{}"));
  // The link's own name must now hold a regular file, while the file it pointed to keeps its text.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(contents(target), "{}");
  EXPECT_EQ(contents(elsewhere), "not ours");
}

TEST(AtomicFile, ReportsTheFailingStepAndLeavesNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> arrange;  // returns the target
    base::AtomicWriteFailure reason;
    std::string_view message_start;
  };
  const Case cases[] = {
      {"folder missing", [](const fs::path& f) { return f / "absent" / "config.toml"; },
       base::AtomicWriteFailure::Create, "could not create "},
      {"target is a folder with files",
       [](const fs::path& f) {
         // A file can't be renamed over a directory, so this lets the temporary file be created
         // and fails only at the last step.
         fs::create_directories(f / "config.toml" / "inside");
         return f / "config.toml";
       },
       base::AtomicWriteFailure::Rename, "could not rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    fs::path target = c.arrange(folder.path());
    // Taken after `arrange`, so the comparison at the end covers just what the failed write left
    // behind.
    auto before = names_in(folder.path());
    auto written = base::write_file_atomically(target, "text");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason, c.reason);
    EXPECT_TRUE(written.error().message.starts_with(c.message_start)) << written.error().message;
    // The message has to name the temporary file involved, even when creating it was the step that
    // failed.
    EXPECT_NE(written.error().message.find(written.error().temporary.filename().string()), std::string::npos);
    EXPECT_NE(written.error().system_error, 0);
    EXPECT_EQ(names_in(folder.path()), before);
  }
}

TEST(AtomicFile, ReadOnlyFolderFailsToCreate) {
  // Permission bits don't hold root back, so the write would succeed and the test would fail for
  // no reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  Folder folder;
  fs::path target = folder.path() / "snapshot.png";
  put(target, "old");
  // The old file itself stays writable; what is refused is adding a new name to the folder. The
  // failure is therefore expected at Create, before the target is touched.
  fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto written = base::write_file_atomically(target, "new");
  // Restored before the assertions, and after the write that needs the folder locked.
  fs::permissions(folder.path(), fs::perms::owner_all);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().reason, base::AtomicWriteFailure::Create);
  EXPECT_EQ(contents(target), "old");
}

// Every reader sees one writer's text whole, never a mix or a part.
TEST(AtomicFile, RacingWritersLeaveOneWholeVersion) {
  Folder folder;
  fs::path target = folder.path() / "cache.bin";
  constexpr int writers = 8;
  constexpr int rounds = 25;
  std::vector<std::string> texts;
  // Each text has its own letter and length, from 4096 of 'a' to 11075 of 'h', so a mixture or a
  // shortened copy equals none of them.
  for (int i = 0; i < writers; ++i) texts.push_back(std::string(4096 + i * 997, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done.load()) {
      std::string seen = contents(target);
      // Until the first rename there is no target, and that reads as empty text, not as a torn
      // write.
      if (seen.empty()) continue;
      // The first letter tells which writer's text this should be: 'c' selects texts[2], and the
      // rest must then match it exactly.
      if (seen != texts[static_cast<std::size_t>(seen.front() - 'a')]) ++torn;
    }
  });
  {
    // The threads join when this inner scope ends, so `done` is set only after the last write and
    // the reader runs alongside the whole race.
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; ++i)
      threads.emplace_back([&, i] {
        for (int r = 0; r < rounds; ++r)
          if (!base::write_file_atomically(target, texts[static_cast<std::size_t>(i)])) ++failures;
      });
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"cache.bin"});
}

TEST(AtomicFile, RecognisesOnlyItsOwnTemporaryNames) {
  struct Case {
    std::string_view name;
    bool ours;
  };
  // An accepted name is a dot, the target's name, a dot, a process id, a hyphen, a number and the
  // suffix. The second row's number is the largest 64-bit value, and target names may contain dots
  // themselves.
  const Case cases[] = {
      {".config.toml.4242-0.atomic-tmp", true},
      {".config.toml.1-18446744073709551615.atomic-tmp", true},
      {".a.b.c.7-3.atomic-tmp", true},
      {"config.toml", false},
      {".config.toml.tmp", false},
      {"config.toml.4242-0.atomic-tmp", false},  // no leading dot
      {"..4242-0.atomic-tmp", false},            // no target name
      {".config.toml.4242.atomic-tmp", false},   // no number
      {".config.toml.x-0.atomic-tmp", false},
      {".config.toml.4242-.atomic-tmp", false},
      {".config.toml.0-1.atomic-tmp", false},  // no process has id 0
      {".config.toml.4242-0.atomic-tmp~", false},
      {".atomic-tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_atomic_temporary_name(c.name), c.ours) << c.name;
}

// A save killed between creating its temporary file and the rename (kill
// -9, a power cut) left that file beside the target for good.
TEST(AtomicFile, SweepRemovesTemporariesOfKilledSavesOnly) {
  Folder folder;
  const std::string gone = std::to_string(dead_pid());
  const std::string own = std::to_string(::getpid());
  const std::string stale = ".config.toml." + gone + "-3.atomic-tmp";
  // This process is alive but has no save under way here, so a file with its id is expected to
  // count as left over too, as when a process id is reused.
  const std::string stale_own_id = ".config.toml." + own + "-0.atomic-tmp";
  // Process 1 always runs: a save in progress elsewhere keeps its file.
  const std::string live = ".config.toml.1-0.atomic-tmp";
  // Matches a stale name in every part but is a directory, so the sweep must leave it.
  const std::string folder_alike = ".themes." + gone + "-0.atomic-tmp";
  // Near misses that must survive: the last one carries a dead process id but lacks the hyphen and
  // number.
  const std::set<std::string> users = {"config.toml", ".config.toml.tmp", "notes.atomic-tmp",
                                       ".config.toml." + gone + ".atomic-tmp"};
  for (const auto& name : users) put(folder.path() / name, "user's");
  put(folder.path() / stale, "half a sa");
  put(folder.path() / stale_own_id, "half");
  put(folder.path() / live, "being written");
  fs::create_directory(folder.path() / folder_alike);

  // The two are `stale` and `stale_own_id`.
  EXPECT_EQ(base::remove_stale_atomic_temporaries(folder.path()), 2u);
  std::set<std::string> expected = users;
  expected.insert(live);
  expected.insert(folder_alike);
  EXPECT_EQ(names_in(folder.path()), expected);
  // A folder that doesn't exist counts as nothing to sweep, not as an error.
  EXPECT_EQ(base::remove_stale_atomic_temporaries(folder.path() / "absent"), 0u);
}

}  // namespace
