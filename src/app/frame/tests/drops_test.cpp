// Dropped files: the editor's choice, where each kind of path goes (real
// files and folders), and whole drops opening real tabs in order, with a
// real shell running `cat` as the editor.
#include "app/frame/drops.hpp"

#include "base/log.hpp"
#include "shell/shell.hpp"
#include "shell/shell_session.hpp"
#include "shell/tests/shell_tab_support.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using shell_tab_support::pump_until_shows;

// The first choice that isn't blank wins, and whitespace counts as blank. In the fourth case the
// empty setting and the " " editor are passed over, and " code -w " is trimmed only at its ends,
// so the editor's own argument survives as "code -w".
TEST(DropEditor, SettingThenEditorThenVisualThenJoe) {
  const struct {
    std::string_view setting;
    // nullopt is a variable that isn't set at all, as opposed to one set to blanks; both fall
    // through to the next choice.
    std::optional<std::string_view> editor, visual;
    std::string want;
  } cases[] = {
      {"  ", std::nullopt, "nano", "nano"},
      {"", std::nullopt, std::nullopt, "joe"},
      {" hx ", "vim", "nano", "hx"},
      {"", " ", " code -w ", "code -w"},
      {"", "vim", "nano", "vim"},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_command(c.setting, c.editor, c.visual), c.want);
}

TEST(DropPlan, EachKindOfPathGoesItsWay) {
  testkit::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "folder");
  fs::create_directory(d / "caf\xe9");  // not UTF-8: the raw name still names it
  // "missing" is not created here, and its Skip row below depends on that.
  for (std::string name : {"notes.MD", "pic.png", "README", ".bashrc", "it's a file.txt", "line\nbreak.txt",
                           "tab\there", "del\x7f", "x.mkd"})
    testkit::write_file(d / name, "text\n");
  using K = DropPlan::Kind;
  // An expected command is the whole line for the shell, ending in the newline that runs it. The
  // path sits in single quotes, so an apostrophe has to close the quote, add an escaped one and
  // reopen: it's becomes it'\''s. Names with control characters (newline, tab, 0x7f) are refused
  // and get no command. The extension matches in any case, and .bashrc counts as a file without a
  // viewer's extension.
  const struct {
    std::string name;
    K kind;
    std::optional<std::string> command;
  } cases[] = {
      {"folder", K::Shell, std::nullopt},
      {"caf\xe9", K::Shell, std::nullopt},
      {"notes.MD", K::Viewer, std::nullopt},
      {"x.mkd", K::Viewer, std::nullopt},
      {"pic.png", K::Viewer, std::nullopt},
      {"README", K::Editor, "joe '" + (d / "README").string() + "'\n"},
      {".bashrc", K::Editor, "joe '" + (d / ".bashrc").string() + "'\n"},
      {"it's a file.txt", K::Editor, "joe '" + d.string() + "/it'\\''s a file.txt'\n"},
      {"line\nbreak.txt", K::Refused, std::nullopt},
      {"tab\there", K::Refused, std::nullopt},
      {"del\x7f", K::Refused, std::nullopt},
      {"missing", K::Skip, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = (d / c.name).string();
    DropPlan plan = plan_drop(path, "joe");
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    EXPECT_EQ(plan.command, c.command) << c.name;
    // A dropped folder becomes the shell's own folder, while a file's plan carries the folder that
    // holds it. For Refused and Skip the folder is left unchecked.
    if (c.kind == K::Shell) {
      EXPECT_EQ(plan.folder, path) << c.name;
    }
    if (c.kind == K::Viewer || c.kind == K::Editor) {
      EXPECT_EQ(plan.folder, d.string()) << c.name;
    }
  }
}

class FrameStub : public Frame {};

class Drops : public ::testing::Test {
 protected:
  void SetUp() override {
    set_shell_override("");
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) {
                              lines.emplace_back(line);
                            }});
  }
  // The capture installed in SetUp holds this fixture's pointer, so it is replaced before the
  // members go away; the shells in app are destroyed after this.
  void TearDown() override { log::install_for_tests({.filter = "info"}); }
  // Only queues the event; nothing opens until drops_step runs on the frame.
  void drop(const fs::path& path) { frame.input.events.push_back(DropEvent{DropEvent::Kind::File, path.string()}); }

  // Declared before home_env_, whose initializer reads its path, and so also removed after the
  // tabs in app are gone.
  testkit::TempDir home_;
  testkit::EnvGuard home_env_{"TOLVANE_HOME", (home_.path() / "home").string()};
  testkit::EnvGuard shell_{"SHELL", "/bin/sh"};
  // cat prints the file and exits, which leaves the body on the terminal for the tests to find.
  testkit::EnvGuard editor_{"EDITOR", "cat"};
  std::vector<std::string> lines;
  App app;
  FrameStub frame;
};

TEST_F(Drops, OneDropOpensATabPerFileInOrder) {
  const fs::path d = home_.path();
  fs::create_directory(d / "work dir");
  testkit::write_file(d / "notes.MD", "# Notes\n");
  testkit::write_file(d / "README", "readme-body-7731\n");
  testkit::write_file(d / "it's here", "quoted-body-5512\n");
  testkit::write_file(d / "evil\nname", "never\n");
  drop(d / "work dir");
  drop(d / "notes.MD");
  drop(d / "README");
  drop(d / "evil\nname");
  drop(d / "it's here");
  frame.input.events.push_back(DropEvent{DropEvent::Kind::Text, "just text"});
  drops_step(app, frame);

  // Six events make four tabs: the name with a newline is refused and the text drop opens none.
  ASSERT_EQ(app.tabs.size(), 4u);
  EXPECT_TRUE(app.tabs[0].shell());
  EXPECT_TRUE(app.tabs[1].holds<ViewerState>());
  EXPECT_EQ(app.tabs[1].title, "notes.MD");
  EXPECT_EQ(app.tabs[1].cwd, d.string());
  EXPECT_TRUE(app.tabs[2].shell());
  EXPECT_TRUE(app.tabs[3].shell());
  // The last tab opened ends up in front.
  EXPECT_EQ(app.active, 3u);
  // The editor (cat here) got each path as one argument.
  EXPECT_TRUE(pump_until_shows(app.tabs[2], "readme-body-7731"));
  // This name holds a space and an apostrophe, so its body shows only if the quoting brought the
  // path through the shell whole.
  EXPECT_TRUE(pump_until_shows(app.tabs[3], "quoted-body-5512"));
  // The folder's shell works there.
  pty_write(app.tabs[0].shell()->link, "pwd\n");
  EXPECT_TRUE(pump_until_shows(app.tabs[0], (d / "work dir").string()));

  std::vector<std::string> drop_lines;
  for (const auto& line : lines)
    if (line.starts_with("drop :: ")) drop_lines.push_back(line);
  // Five dropped paths and one refusal. The refusal at index 4 directly follows its own path's
  // line at index 3, ahead of the next drop.
  ASSERT_EQ(drop_lines.size(), 6u);
  EXPECT_EQ(drop_lines[0], "drop :: \"" + (d / "work dir").string() + "\"");
  // The newline is logged as a backslash and an n, so a file name can't split a log entry in two.
  EXPECT_EQ(drop_lines[3], "drop :: \"" + d.string() + "/evil\\nname\"");
  EXPECT_TRUE(drop_lines[4].starts_with("drop :: not opening ")) << drop_lines[4];
}

TEST_F(Drops, AViewerThatCannotReadLogsAndOpensNothing) {
  const fs::path bad = home_.path() / "latin1.md";
  // The byte 0xe9 opens a multi-byte sequence in UTF-8 and nothing follows it, so the text is
  // invalid, while the .md extension still sends the file to the viewer.
  testkit::write_file(bad, "caf\xe9");
  drop(bad);
  drops_step(app, frame);
  EXPECT_TRUE(app.tabs.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "drop :: viewer failed: read " + bad.string() + ": stream did not contain valid UTF-8"),
            lines.end());
}

}  // namespace
}  // namespace tolvane::app
