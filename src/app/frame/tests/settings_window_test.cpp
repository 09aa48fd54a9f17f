// The settings file as the real program meets it at start, under a private
// X server: a file it cannot read is never written over (not even after the
// user repairs it while the program runs), a file far too large is refused
// and left alone, each with a warning that says why; and the debug log
// never spells out what is typed. Saves are triggered with the preset
// chord, which writes the `[app]` section.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <filesystem>
#include <string>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class SettingsWindowTest : public program_window::ProgramWindowTest {
protected:
  void start(const std::string& log_filter = "info") {
    ProgramWindowTest::start({{"TOLVANE_LOG", log_filter}});
    if (HasFatalFailure()) return;
    // A picture taken means a frame has run with the window focused.
    photograph();
  }
};

TEST_F(SettingsWindowTest, UnreadableFileIsNeverOverwrittenEvenAfterAHandRepair) {
  write_config("[ai]\nopenai_api_key = \"sk-unreadable-canary\"\n[app]\ncommand_bar = false\nfont_size = \n");
  start();
  ASSERT_TRUE(wait_until([&] { return logged("config :: the settings file"); })) << log_text();
  EXPECT_TRUE(logged_as_warning("has a mistake in it")) << log_text();
  // Repaired by hand while the program runs; then the program saves.
  const std::string repaired = "[app]\ncommand_bar = false\nfont_size = 20\n";
  write_config(repaired);
  key("alt+shift+l");
  EXPECT_TRUE(wait_until([&] { return logged("could not save the focus layout as the preset"); })) << log_text();
  EXPECT_TRUE(logged_as_warning("could not be read earlier and reads now")) << log_text();
  EXPECT_EQ(testkit::read_file(config_), repaired);
  // The reasons are the reader's, never what the file holds.
  EXPECT_FALSE(logged("sk-unreadable-canary")) << log_text();
}

TEST_F(SettingsWindowTest, FileOverTheCapIsRefusedAndLeftAlone) {
  std::string huge = "[app]\ncommand_bar = false\n";
  const std::string comment = "# " + std::string(1000, 'x') + "\n";
  while (huge.size() <= (4u << 20)) huge += comment;
  write_config(huge);
  start();
  ASSERT_TRUE(wait_until([&] { return logged("larger than 4 MiB"); })) << log_text();
  EXPECT_TRUE(logged_as_warning("config :: the settings file")) << log_text();
  key("alt+shift+l");
  EXPECT_TRUE(wait_until([&] { return logged("could not save the focus layout as the preset"); })) << log_text();
  EXPECT_TRUE(testkit::read_file(config_) == huge) << "the file was changed";
}

// A password typed at a hidden prompt must not be readable from the debug
// log: text is logged as its length, character keys without their name;
// Enter and modifiers stay named.
TEST_F(SettingsWindowTest, DebugLogNeverSpellsOutTypedText) {
  write_config("[app]\ncommand_bar = false\n");
  start("debug");
  fs::path done = home_ / "done";
  type_line(": QZ7;xq; touch " + done.string());
  ASSERT_TRUE(wait_until([&] { return fs::exists(done); })) << log_text();
  std::string log = log_text();
  EXPECT_EQ(log.find("QZ7"), std::string::npos);
  EXPECT_EQ(log.find("\"Q\""), std::string::npos);
  for (const char* name : {"key :: Q ", "key :: Z ", "key :: Num7 ", "key :: Semicolon "})
    EXPECT_EQ(log.find(name), std::string::npos) << name;
  EXPECT_NE(log.find("key :: Enter "), std::string::npos);
  EXPECT_NE(log.find("text :: 1 byte(s)"), std::string::npos);
  EXPECT_NE(log.find("key :: (a character key) "), std::string::npos);
}

}  // namespace
}  // namespace tolvane
