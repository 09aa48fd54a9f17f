// Themes by name from a real themes folder and the built-in table, the
// current theme store with switching while readers hold older themes, and
// the start-up installation with its log lines.
#include "config/theme.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Names in table order, joined as the "not found" message joins them. The order matters, because
// whole messages are compared with it.
constexpr const char* all_builtin =
    "dravik, dravik-magenta, dravik-amber, dravik-phosphor, dravik-ice, neonwire, midnight";

// Owns its strings, because the capture callback is handed views and the lines are read long after
// it returns.
struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// A private configuration folder (XDG_CONFIG_HOME in a fresh temporary
// folder), an empty theme store and a log capture.
class Themes : public ::testing::Test {
protected:
  // Members are initialised in the order they are declared, so `temp` must stay ahead of `xdg` and
  // `themes`, which build their paths from it. Destruction runs the other way, so the folder
  // object goes last.
  testkit::TempDir temp;
  testkit::EnvGuard home_override{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard xdg{"XDG_CONFIG_HOME", (temp.path() / "xdg").string()};
  // Only a path: nothing creates the folder until a test writes into it, which lets a test see the
  // case of no themes folder.
  fs::path themes = temp.path() / "xdg" / "tolvane" / "themes";
  // Refers to one list shared by the tests in this process. Setting up the first fixture also
  // installs the capturing logger.
  std::vector<LogLine>& lines = captured_lines();

  void SetUp() override {
    reset_current_theme_for_tests();
    std::lock_guard guard(capture_lock());
    // Lines from earlier tests are still in the shared list, and several tests check its exact
    // size. The lock is the one the capture callback takes when it appends.
    lines.clear();
  }
  void TearDown() override { reset_current_theme_for_tests(); }

  // One logger for the whole process: each install keeps the previous
  // logger's state alive for loggers handed out earlier.
  static std::mutex& capture_lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<LogLine>& captured_lines() {
    static std::vector<LogLine> captured;
    static std::once_flag installed;
    // The installation runs once however many fixtures are built. The vector is static, so the
    // callback can use it without capturing it and it outlives each fixture.
    std::call_once(installed, [] {
      log::install_for_tests({.filter = "debug", .to_stderr = false,
                              .capture = [](log::Level level, std::string_view target,
                                            std::string_view message) {
                                std::lock_guard guard(capture_lock());
                                captured.push_back({level, std::string(target), std::string(message)});
                              }});
    });
    return captured;
  }

  void write_theme(const std::string& file_name, const std::string& text) {
    // Does nothing when the folder is already there, so a test may write several files.
    // `file_name` includes the suffix, since some tests need a wrong one.
    fs::create_directories(themes);
    testkit::write_file(themes / file_name, text);
  }

  // The built-in default's text under another name, with one colour changed.
  static std::string variant(std::string_view name, std::string_view neon = "#010203") {
    std::string text(builtin_theme_text("dravik"));
    // The counts are the lengths of the old texts: `name = "dravik"` is 7 + 8 = 15 characters and
    // `neon = "#4ddcdc"` is 7 + 9 = 16. If the built-in text changes so that a search finds
    // nothing, `replace` throws and the test fails at once.
    text.replace(text.find("name = \"dravik\""), 15, "name = \"" + std::string(name) + "\"");
    text.replace(text.find("neon = \"#4ddcdc\""), 16, "neon = \"" + std::string(neon) + "\"");
    return text;
  }
};

TEST_F(Themes, FreshStoreGivesTheBuiltInDefaultOnce) {
  ThemeHandle first = current_theme();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "dravik");
  // 77, 220, 220 is #4ddcdc, the neon value that variant() replaces.
  EXPECT_EQ(first->neon, Color::rgb(77, 220, 220));
  EXPECT_EQ(first->description,
            "dravik console — cyan phosphor. Retro-futuristic starship UI, JetBrains Mono, "
            "near-black ramp. Default scheme.");
  EXPECT_EQ(first->palette[0], Color::rgb(0x0a, 0x0f, 0x12));
  EXPECT_EQ(first->palette[15], Color::rgb(0xdf, 0xea, 0xeb));
  // The same address shows that the second call hands out the stored theme and does not build
  // another one.
  EXPECT_EQ(current_theme().get(), first.get());
}

TEST_F(Themes, FirstReadersOnManyThreadsShareOneDefault) {
  // Sized in advance, so each thread writes its own element and no lock is needed. SetUp emptied
  // the store, so the threads compete to create the default; the addresses are compared only after
  // the joins.
  std::vector<const Theme*> seen(8);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&seen, i] { seen[i] = current_theme().get(); });
  for (auto& t : readers) t.join();
  for (const Theme* t : seen) EXPECT_EQ(t, seen[0]);
}

TEST_F(Themes, BuiltInThemesKeepTheirTableValues) {
  struct Row {
    const char* name;
    Color neon, cursor, border_active, palette_magenta;
  };
  // In the neonwire and midnight rows the four colours differ from each other, so a mix-up between
  // these fields cannot go unseen.
  const Row rows[] = {
      {"dravik-magenta", Color::rgb(0xee, 0x6a, 0xd4), Color::rgb(0xee, 0x6a, 0xd4),
       Color::rgb(0x71, 0x38, 0x69), Color::rgb(0xee, 0x6a, 0xd4)},
      {"neonwire", Color::rgb(0x00, 0xff, 0x9c), Color::rgb(0xff, 0x2e, 0x88),
       Color::rgb(0x1f, 0x6b, 0x4f), Color::rgb(0xff, 0x00, 0xff)},
      {"midnight", Color::rgb(0xa6, 0xe3, 0xa1), Color::rgb(0xf5, 0xe0, 0xdc),
       Color::rgb(0xcb, 0xa6, 0xf7), Color::rgb(0xf5, 0xc2, 0xe7)},
  };
  for (const Row& row : rows) {
    auto theme = load_theme(row.name);
    ASSERT_TRUE(theme) << theme.error();
    EXPECT_EQ(theme->neon, row.neon) << row.name;
    EXPECT_EQ(theme->cursor, row.cursor) << row.name;
    EXPECT_EQ(theme->border_active, row.border_active) << row.name;
    // The palette follows the order black, red, green, yellow, blue, magenta, so magenta is index
    // 5.
    EXPECT_EQ(theme->palette[5], row.palette_magenta) << row.name;
  }
  // The magenta variant swaps the two accents.
  EXPECT_EQ(load_theme("dravik-magenta")->magenta, Color::rgb(0x4d, 0xdc, 0xdc));
}

TEST_F(Themes, UserFileReplacesTheBuiltInOfItsName) {
  // Loading once before the file exists shows that the later result comes from the file, and that
  // an earlier load does not fix the answer. The file's stem is what is looked up; the name inside
  // it may differ.
  EXPECT_EQ(load_theme("dravik")->neon, Color::rgb(77, 220, 220));
  write_theme("dravik.toml", variant("my own"));
  auto theme = load_theme("dravik");
  ASSERT_TRUE(theme) << theme.error();
  EXPECT_EQ(theme->name, "my own");
  EXPECT_EQ(theme->neon, Color::rgb(1, 2, 3));
}

TEST_F(Themes, UnknownNamesListWhatIsAvailable) {
  // The capital letter alone makes the name unknown, so lookup is case-sensitive.
  auto missing = load_theme("Dravik");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::string("theme 'Dravik' not found — available: ") + all_builtin);

  write_theme("zeta.toml", variant("zeta"));
  auto again = load_theme("nope");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            std::string("theme 'nope' not found — available: ") + all_builtin + ", zeta");
}

TEST_F(Themes, AvailableNamesAreBuiltInsThenSortedUserStems) {
  EXPECT_EQ(available_theme_names().size(), 7u);  // no themes folder yet
  // The files are empty, so the listing goes by file name and not by content. `notes.txt` and
  // `UPPER.TOML` lack the exact suffix, `.toml` has no stem before it, and `neonwire.toml` must
  // not list a built-in name twice. `b.c.toml` loses only its last suffix and becomes `b.c`.
  for (const char* name : {"zeta.toml", "alpha.toml", "notes.txt", ".toml", "neonwire.toml",
                           "b.c.toml", "UPPER.TOML"})
    write_theme(name, "");
  // A folder with the right suffix is listed too, although loading it fails.
  fs::create_directories(themes / "dir.toml");
  std::vector<std::string> expected{"dravik",   "dravik-magenta", "dravik-amber", "dravik-phosphor",
                                    "dravik-ice", "neonwire",     "midnight",     "alpha",
                                    "b.c",      "dir",            "zeta"};
  EXPECT_EQ(available_theme_names(), expected);
}

TEST_F(Themes, BadUserFilesFailWithoutFallingBack) {
  std::string text = variant("mine");
  // Two faults are planted, and the border's is the one reported. The counts are again the lengths
  // of the old texts, 7 + 9 = 16 and 6 + 9 = 15.
  text.replace(text.find("idle = \"#192c2e\""), 16, "idle = \"#12345\"");
  text.replace(text.find("red = \"#f87171\""), 15, "red = \"#zzzzzz\"");
  write_theme("mine.toml", text);
  auto bad_colour = load_theme("mine");
  ASSERT_FALSE(bad_colour);
  EXPECT_EQ(bad_colour.error(), "color '12345' must be #RRGGBB");

  // The byte 0xFF never occurs in UTF-8. The file takes a built-in theme's name, so a quiet return
  // to the built-in would show up here as a successful load.
  write_theme("neonwire.toml", std::string("name = \"x\xff\"\n"));
  auto not_utf8 = load_theme("neonwire");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("read " + (themes / "neonwire.toml").string() + ": "))
      << not_utf8.error();

  fs::create_directories(themes / "folder.toml");
  auto folder = load_theme("folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + (themes / "folder.toml").string() + ": Is a directory");

  // Regression: a FIFO under a theme's name once blocked the reader forever.
  ASSERT_EQ(::mkfifo((themes / "pipe.toml").c_str(), 0600), 0);
  // No process has the pipe open for writing. The load must return, and it ends with the same
  // message as an empty text.
  auto pipe = load_theme("pipe");
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error().ends_with("missing field `name`")) << pipe.error();

  if (::geteuid() != 0) {  // root reads any file
    // With mode 0 the file exists but cannot be opened, which must be a read error and not "not
    // found". The system's own wording is left open.
    write_theme("locked.toml", variant("locked"));
    ::chmod((themes / "locked.toml").c_str(), 0);
    auto locked = load_theme("locked");
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().starts_with("read ")) << locked.error();
  }
}

TEST_F(Themes, SwitchingKeepsOldHandlesAndRebuildsTheLook) {
  ThemeHandle before = current_theme();
  int visuals = 0;
  std::string seen_by_look;
  // The callback must run after the new theme is stored, and it must be able to call
  // current_theme() itself without blocking. It runs once for a successful switch.
  auto switched = switch_theme("midnight", [&] {
    ++visuals;
    seen_by_look = current_theme()->name;  // the look reads the store itself
  });
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(visuals, 1);
  EXPECT_EQ(seen_by_look, "midnight");
  EXPECT_EQ(before->name, "dravik");
  EXPECT_EQ(before->neon, Color::rgb(77, 220, 220));
  EXPECT_EQ(current_theme()->name, "midnight");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "theme :: switched to midnight");
  EXPECT_EQ(lines.back().target, "tolvane::theme");
  EXPECT_EQ(lines.back().level, log::Level::Info);

  // The log names the theme's own name, not the file's.
  write_theme("mine.toml", variant("Mine Proper"));
  // An empty callback is allowed for callers with no look to rebuild.
  ASSERT_TRUE(switch_theme("mine", {}));
  EXPECT_EQ(lines.back().message, "theme :: switched to Mine Proper");

  // A failed switch must leave no trace: the same theme object stays current, the callback is not
  // run and no line is logged.
  std::size_t logged = lines.size();
  ThemeHandle held = current_theme();
  auto failed = switch_theme("nope", [&] { ++visuals; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("theme 'nope' not found")) << failed.error();
  EXPECT_EQ(current_theme().get(), held.get());
  EXPECT_EQ(visuals, 1);
  EXPECT_EQ(lines.size(), logged);
}

TEST_F(Themes, ReadersDuringSwitchesAlwaysSeeAWholeTheme) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      ThemeHandle t = current_theme();
      // Name and colour are checked as a pair, so "midnight" with dravik's neon counts as torn.
      // Before the first switch the reader gets the default, which is one of the two accepted
      // pairs.
      bool known = (t->name == "dravik" && t->neon == Color::rgb(77, 220, 220)) ||
                   (t->name == "midnight" && t->neon == Color::rgb(0xa6, 0xe3, 0xa1));
      if (!known) ++torn;
    }
  });
  // Even steps switch to midnight and odd ones to dravik, so the theme changes on each of the 50
  // steps.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(switch_theme(i % 2 ? "dravik" : "midnight", {}));
  // Must be set before the join, or the reader's loop would not end.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(Themes, InitFallsBackToTheDefaultWithAWarning) {
  init_theme("nope");
  EXPECT_EQ(current_theme()->name, "dravik");
  // Stops here on a wrong count, since the lines are then read by index. The warning comes first
  // and wraps the load error in brackets; the usual start-up line follows for the theme really in
  // use.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, std::string("theme load failed (theme 'nope' not found — available: ") +
                                  all_builtin + "); falling back to dravik");
  EXPECT_EQ(lines[1].level, log::Level::Info);
  EXPECT_EQ(lines[1].message,
            "theme :: dravik — dravik console — cyan phosphor. Retro-futuristic starship UI, "
            "JetBrains Mono, near-black ramp. Default scheme.");
}

TEST_F(Themes, InitUsesTheUserDefaultAndSaysWhenThereIsNoDescription) {
  std::string text = variant("plain");
  // Removes the whole description line with its newline: if the key starts at 20 and the newline
  // is at 50, 50 - 20 + 1 = 31 characters go.
  text.erase(text.find("description = "), text.find('\n', text.find("description = ")) -
                                               text.find("description = ") + 1);
  write_theme("dravik.toml", text);
  init_theme("dravik");
  EXPECT_EQ(current_theme()->name, "plain");
  // One line means that no warning was logged: the user's file under the default's name is a
  // normal load.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "theme :: plain — (no description)");
}

TEST_F(Themes, InitDoesNothingOnceAThemeIsCurrent) {
  // This first read already makes the default current, so init_theme must come before any read of
  // the theme for its choice to count.
  ThemeHandle first = current_theme();
  init_theme("midnight");
  EXPECT_EQ(current_theme().get(), first.get());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tolvane
