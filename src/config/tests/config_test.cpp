// The settings file's read, health and write paths on real files: the
// unreadable-file register, permission bits, symbolic links, concurrent
// writers, bad input, and the small readers other parts call.
#include "config/config.hpp"

#include "base/log.hpp"

#include <base/atomic_file.hpp>
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A private configuration folder: XDG_CONFIG_HOME points into a fresh
// temporary folder (TOLVANE_HOME is read once per process, so it stays
// unset for the whole binary).
class ConfigFile : public ::testing::Test {
protected:
  testkit::TempDir temp;
  testkit::EnvGuard home_override{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg{"XDG_CONFIG_HOME", (temp.path() / "xdg").string()};
  fs::path dir = temp.path() / "xdg" / "tolvane";
  fs::path file = dir / "config.toml";

  void write(const std::string& text) {
    fs::create_directories(dir);
    testkit::write_file(file, text);
  }
  std::string read() const { return testkit::read_file(file); }
  toml::table parsed() const { return toml::parse(read()); }

  static toml::table section(std::string_view key, std::int64_t value) {
    toml::table table;
    table.insert_or_assign(key, value);
    return table;
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

std::vector<std::string> leftover_temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (base::is_atomic_temporary_name(entry.path().filename().string())) names.push_back(entry.path().filename().string());
  return names;
}

TEST_F(ConfigFile, FirstWriteCreatesTheFolderAndAPrivateFile) {
  ::umask(022);
  auto written = config_write("hub", section("port", 7));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, file);
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(read(), "[hub]\nport = 7\n");
  EXPECT_TRUE(leftover_temporaries(dir).empty());
}

TEST_F(ConfigFile, WritingASectionReplacesItWholeAndKeepsEverythingElse) {
  write("# my settings\ntheme = 'ember'\n[hub]\nold = 1\nport = 3\n[ai]\nprovider = 'x'\n");
  ASSERT_TRUE(config_write("hub", section("port", 9)));
  toml::table table = parsed();
  EXPECT_EQ(table["theme"].value<std::string>(), "ember");
  EXPECT_EQ(table["ai"]["provider"].value<std::string>(), "x");
  EXPECT_EQ(table["hub"]["port"].value<std::int64_t>(), 9);
  EXPECT_FALSE(table["hub"]["old"]);
  EXPECT_EQ(read().find("# my settings"), std::string::npos);
}

TEST_F(ConfigFile, EditChangesNestedTablesUnderTheSameRules) {
  write("[fleet.alpha]\nx = 1\n");
  auto edited = config_edit([](toml::table& table) {
    table["fleet"].as_table()->insert_or_assign("beta", toml::table{{"y", 2}});
  });
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(parsed()["fleet"]["alpha"]["x"].value<int>(), 1);
  EXPECT_EQ(parsed()["fleet"]["beta"]["y"].value<int>(), 2);

  write("[fleet\n");
  bool ran = false;
  EXPECT_FALSE(config_edit([&](toml::table&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// Regression: toml++'s literal and multi-line string forms dropped a
// leading line break and broke on quotes; every text must come back as it
// was saved.
TEST_F(ConfigFile, TextsSurviveASaveExactly) {
  const std::vector<std::string> texts = {
      "\nstarts with a line break", "ends with a quote'", "'''", "\"\"\"", "back\\slash",
      "tab\there", "cr\r\nlf", "\x01\x7f", "caf\xc3\xa9 \xf0\x9f\x98\x80", "", "# not a comment",
      "$HOME/bin:'x'", "a = b"};
  toml::table values;
  for (std::size_t i = 0; i < texts.size(); ++i)
    values.insert_or_assign("k" + std::to_string(i), texts[i]);
  values.insert_or_assign("\u00e9t\u00e9 key", "unicode key");
  values.insert_or_assign("dotted.key", "x");
  values.insert_or_assign("nan", std::nan(""));
  auto written = config_write("app", values);
  ASSERT_TRUE(written) << written.error().message;
  toml::table table = parsed();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(table["app"]["k" + std::to_string(i)].value<std::string>(), texts[i]) << i;
  EXPECT_EQ(table["app"]["\u00e9t\u00e9 key"].value<std::string>(), "unicode key");
  EXPECT_EQ(table["app"]["dotted.key"].value<std::string>(), "x");
}

// toml++ writes some quoted keys bare, which would damage the file; such a
// table is refused and the file left as it was.
TEST_F(ConfigFile, KeysThatCannotBeWrittenBackAreRefused) {
  write("theme = 'x'\n");
  for (std::string key : {"it's", "tab\tkey", "line\nbreak"}) {
    SCOPED_TRACE(key);
    toml::table values;
    values.insert_or_assign(key, 1);
    auto written = config_write("app", values);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason, ConfigErrorReason::InvalidData);
    EXPECT_EQ(read(), "theme = 'x'\n");
  }
}

// Bad files: each gets its health problem, is registered, and refuses
// every write with its bytes left exactly as they were.
TEST_F(ConfigFile, BadFilesAreRegisteredAndNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;
    std::string problem_prefix;
  };
  const std::vector<Case> cases = {
      {"syntax", "a = = 1\n", "has a mistake in it (Error while parsing"},
      {"app not a table", "theme = 'x'\napp = 5\n", "has an [app] that is not a section"},
      // Regression: toml++ asserted on this header and aborted debug builds.
      {"bad header", "a = 1\n[$x\n", "has a mistake in it (Error while parsing key"},
      // Regression: toml++ reached an "unreachable" point on these.
      {"stray letter", "\u00e9 = 1\n", "has a mistake in it (Error while parsing root table"},
      {"stray letter after a value", "a = 1 \u2d40\n", "has a mistake in it ("},
      // Regression: a key of 100000 parts overflowed the parser's stack.
      {"deep key",
       [] {
         std::string key = "k";
         for (int i = 0; i < 100000; ++i) key += ".k";
         return key + " = 1\n";
       }(),
       "has a mistake in it (a key is dotted more than 128 times at line 1)"},
      {"binary blob", std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00\x01", 12),
       "could not be read (stream did not contain valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir own;
    testkit::EnvGuard own_xdg{"XDG_CONFIG_HOME", own.path().string()};
    fs::path path = own.path() / "tolvane" / "config.toml";
    fs::create_directories(path.parent_path());
    testkit::write_file(path, c.content);

    auto problem = config_health(path);
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with(c.problem_prefix)) << *problem;
    EXPECT_TRUE(is_marked_unreadable(path));

    auto written = config_write("hub", section("port", 1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason, ConfigErrorReason::InvalidData);
    EXPECT_EQ(written.error().message,
              "tolvane's settings file " + *problem +
                  ", so nothing is saved to it until it is fixed or moved away (" +
                  path.string() + ")");
    EXPECT_EQ(testkit::read_file(path), c.content);
  }
}

TEST_F(ConfigFile, MistakeMessageIsTheFirstLineCutTo120Characters) {
  write("key = \"" + std::string(300, 'x') + "\n");
  auto problem = config_health(file);
  ASSERT_TRUE(problem);
  ASSERT_TRUE(problem->starts_with("has a mistake in it ("));
  std::string inner = problem->substr(21, problem->size() - 22);
  EXPECT_LE(inner.size(), 120u);
  EXPECT_EQ(inner.find('\n'), std::string::npos);
}

// Not a regular file: a FIFO must not block the reader, a folder is no
// file, and both keep writers away. (Tests run as root, so a file without
// read permission would still read.)
TEST_F(ConfigFile, SpecialFilesAreReportedWithoutBlocking) {
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto problem = config_health(file);
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "could not be read (not a regular file)");
  EXPECT_FALSE(config_write("hub", section("port", 1)));
  EXPECT_FALSE(config_table_peek(file));
  EXPECT_EQ(config_table_read(file).error(), *problem);
  EXPECT_TRUE(fs::is_fifo(file));

  testkit::TempDir other;
  fs::create_directories(other.path() / "config.toml");
  auto folder_problem = config_health(other.path() / "config.toml");
  ASSERT_TRUE(folder_problem);
  EXPECT_TRUE(folder_problem->starts_with("could not be read (")) << *folder_problem;
}

// The child's side of the permission test: runs without root's rights.
TEST(ConfigNoPermissionProbe, Check) {
  const char* path = std::getenv("TOLVANE_CONFIG_NO_PERMISSION_PROBE");
  if (!path) GTEST_SKIP() << "runs as a child of the config tests";
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  auto problem = config_health(path);
  std::cout << "problem=" << problem.value_or("<none>") << "\n";
  auto written = config_write("hub", toml::table{{"port", 1}});
  std::cout << "write=" << (written ? "written" : "refused") << "\n";
}

TEST_F(ConfigFile, FileWithoutReadPermissionIsReportedAndKept) {
  if (::geteuid() != 0) {
    write("theme = 'x'\n");
    ::chmod(file.c_str(), 0);
    auto problem = config_health(file);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "could not be read (Permission denied)");
    return;
  }
  // Root reads any file, so a child gives up root before it looks.
  write("theme = 'x'\n");
  ::chmod(file.c_str(), 0);
  for (fs::path p = file.parent_path(); p != temp.path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0777);  // let the child reach the file and the folder
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto child = testkit::run({self, "--gtest_filter=ConfigNoPermissionProbe.Check"},
                            {"TOLVANE_CONFIG_NO_PERMISSION_PROBE=" + file.string(),
                             "XDG_CONFIG_HOME=" + (temp.path() / "xdg").string()});
  EXPECT_NE(child.out.find("problem=could not be read (Permission denied)\n"), std::string::npos)
      << child.out << child.err;
  EXPECT_NE(child.out.find("write=refused\n"), std::string::npos) << child.out;
  EXPECT_EQ(read(), "theme = 'x'\n");
}

TEST_F(ConfigFile, RegisterLeavesOnlyWhenTheFileIsGone) {
  write("a = [\n");
  ASSERT_TRUE(config_health(file));

  // Fixed by hand while the program runs: still refused, and the fix kept.
  write("fixed = true\n");
  auto written = config_write("hub", section("port", 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "tolvane's settings file could not be read earlier and reads now, so nothing is "
            "saved to it until tolvane is started again, and what you fixed in it is kept (" +
                file.string() + ")");
  EXPECT_EQ(read(), "fixed = true\n");
  EXPECT_FALSE(config_health(file));  // healthy now, but still registered
  EXPECT_TRUE(is_marked_unreadable(file));

  // Moved away: the next write starts a fresh file and the path leaves.
  fs::remove(file);
  ASSERT_TRUE(config_write("hub", section("port", 2)));
  EXPECT_FALSE(is_marked_unreadable(file));
  EXPECT_EQ(read(), "[hub]\nport = 2\n");
}

TEST_F(ConfigFile, RegisterComparesPathsComponentByComponent) {
  fs::path doubled = temp.path().string() + "//x///config.toml";
  mark_unreadable(doubled, "m");
  EXPECT_TRUE(is_marked_unreadable(temp.path() / "x" / "config.toml"));
  EXPECT_TRUE(is_marked_unreadable(temp.path() / "x" / "." / "config.toml"));
  EXPECT_FALSE(is_marked_unreadable(temp.path() / "y" / "config.toml"));
  EXPECT_EQ(mark_unreadable(temp.path() / "z", "returned as given"), "returned as given");
}

// A restart empties the register: a fresh process writes the fixed file.
TEST(ConfigRestartProbe, Write) {
  if (!std::getenv("TOLVANE_CONFIG_PROBE")) GTEST_SKIP() << "runs as a child of the config tests";
  toml::table section;
  section.insert_or_assign("port", 5);
  auto written = config_write("hub", section);
  std::cout << (written ? "written" : "refused: " + written.error().message) << "\n";
}

TEST_F(ConfigFile, AfterARestartTheFixedFileIsWritten) {
  write("a = [\n");
  ASSERT_TRUE(config_health(file));
  write("fixed = true\n");
  ASSERT_FALSE(config_write("hub", section("port", 1)));

  auto self = fs::read_symlink("/proc/self/exe").string();
  auto child = testkit::run({self, "--gtest_filter=ConfigRestartProbe.Write"},
                            {"TOLVANE_CONFIG_PROBE=1", "XDG_CONFIG_HOME=" + (temp.path() / "xdg").string()});
  EXPECT_NE(child.out.find("written"), std::string::npos) << child.out << child.err;
  EXPECT_EQ(parsed()["fixed"].value<bool>(), true);
  EXPECT_EQ(parsed()["hub"]["port"].value<int>(), 5);
}

TEST_F(ConfigFile, SavedFileIsNeverMoreOpenThanTheOneItReplaces) {
  const std::vector<std::pair<mode_t, mode_t>> cases = {
      {0644, 0600}, {0400, 0400}, {0640, 0600}, {0600, 0600}, {0777, 0600}, {0200, 0200}};
  for (auto [before, after] : cases) {
    SCOPED_TRACE(before);
    write("theme = 'x'\n");
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    auto saved = config_file_save(file, "theme = 'y'\n");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(mode_of(file), after);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(read(), "theme = 'y'\n");
  }
}

TEST_F(ConfigFile, SymlinkedFileIsWrittenThroughToItsTarget) {
  fs::create_directories(dir);
  fs::create_directories(temp.path() / "dotfiles");
  fs::path target = temp.path() / "dotfiles" / "tolvane.toml";
  testkit::write_file(target, "theme = 'ember'\n");
  ::chmod(target.c_str(), 0600);
  fs::create_symlink("../../dotfiles/tolvane.toml", file);

  ASSERT_TRUE(config_write("hub", section("port", 4)));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), "../../dotfiles/tolvane.toml");
  EXPECT_EQ(testkit::read_file(target), "theme = \"ember\"\n\n[hub]\nport = 4\n");
  EXPECT_TRUE(leftover_temporaries(temp.path() / "dotfiles").empty());
  EXPECT_TRUE(leftover_temporaries(dir).empty());

  // A dangling link makes its target on the first write.
  fs::remove(target);
  ASSERT_TRUE(config_write("hub", section("port", 5)));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(testkit::read_file(target), "[hub]\nport = 5\n");
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFileAndNoTemporary) {
  // The rename cannot put a file over a folder that holds something.
  fs::create_directories(dir / "config.toml" / "inside");
  auto saved = config_file_save(file, "theme = 'y'\n");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().reason, ConfigErrorReason::Io);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_TRUE(leftover_temporaries(dir).empty());
}

// Each writer loads, changes and saves the whole file; without one lock
// around that, a writer saves a table that misses another's new section.
TEST_F(ConfigFile, ConcurrentWritersOfDifferentSectionsLoseNothing) {
  constexpr int writers = 12;
  constexpr int rounds = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(writers);
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        auto written = config_write("section_" + std::to_string(w), section("round", r));
        if (!written) failures[w] = written.error().message;
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  toml::table table = parsed();
  for (int w = 0; w < writers; ++w)
    EXPECT_EQ(table["section_" + std::to_string(w)]["round"].value<int>(), rounds - 1) << w;
  EXPECT_TRUE(leftover_temporaries(dir).empty());
}

TEST(ConfigReaders, TextKeys) {
  toml::table table = toml::parse("a = 1\nb = [1]\nc = 'x'\n");
  set_text_key(table, "a", "one");
  set_text_key(table, "new", "");
  set_or_remove_text_key(table, "b", std::string("list"));
  set_or_remove_text_key(table, "c", std::string(""));
  set_or_remove_text_key(table, "missing", std::nullopt);
  EXPECT_EQ(table["a"].value<std::string>(), "one");
  EXPECT_EQ(table["new"].value<std::string>(), "");
  EXPECT_EQ(table["b"].value<std::string>(), "list");
  EXPECT_FALSE(table.contains("c"));
  EXPECT_FALSE(table.contains("missing"));
}

// A secret in a file that others can read is warned about once, naming the
// file and the fix and never the value.
TEST_F(ConfigFile, SecretInAnOpenFileIsWarnedAboutOnceWithoutTheValue) {
  // The logger keeps the capture for the rest of the process (a second
  // install would leak the first one's state), so it writes to statics.
  static std::mutex mutex;
  static std::vector<std::string> captured;
  log::install_for_tests({.filter = "warn", .to_stderr = false,
                          .capture = [](log::Level, std::string_view target, std::string_view message) {
                            std::lock_guard lock(mutex);
                            if (target == "tolvane::config") captured.emplace_back(message);
                          }});
  auto lines_now = [] {
    std::lock_guard lock(mutex);
    return captured;
  };
  write("[letvin]\nbase_url = 'u'\npat = 'hunter2-token-value'\n");
  ::chmod(file.c_str(), 0600);
  EXPECT_FALSE(config_health(file));
  EXPECT_TRUE(lines_now().empty());

  write("[hub]\ntoken_hint = 'not a secret name'\n[ai]\nopenai_api_key = ''\n");
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(config_health(file));
  EXPECT_TRUE(lines_now().empty());  // an empty key and a harmless name hold no secret

  write("[letvin]\nbase_url = 'u'\npat = 'hunter2-token-value'\n");
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(config_health(file));
  EXPECT_TRUE(config_table_load(file));
  EXPECT_TRUE(config_table_read(file));
  std::vector<std::string> lines = lines_now();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(file.string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("chmod 600"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("config :: ")) << lines[0];

  // The next save closes the file to its owner.
  ASSERT_TRUE(config_write("hub", section("port", 1)));
  EXPECT_EQ(mode_of(file), 0600);
}

}  // namespace
}  // namespace tolvane
