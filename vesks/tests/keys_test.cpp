// Keys natively against the fake host: the Windows and Linux forms, tabs,
// typing commands exactly as written, the copy fallback.
#include <gtest/gtest.h>

#include "fake_host.hpp"

extern "C" void windows_key(const char* mac, Str* out);

namespace {

class KeysVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
};

TEST_F(KeysVesk, TheWindowsAndLinuxFormFollowsTheRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cmd+K", "Ctrl+Shift+K"},
      {"Cmd+Shift+T", "Alt+Shift+T"},
      {"Cmd+Arrow", "Alt+Arrow"},
      {"Cmd+1\xE2\x80\xA6" "9", "Alt+1\xE2\x80\xA6" "9"},
      {"Cmd+Shift+[ or ]", "Alt+Shift+[ or ]"},
      {"Cmd+Option+Arrow", "Alt+Shift+Arrow"},
      {"Cmd+Option+Shift+Arrow", "Ctrl+Alt+Shift+Arrow"},
      {"Cmd+Shift+Up", "Ctrl+Shift+Up"},
      {"Cmd+Option+M", "Ctrl+Alt+Shift+M"},
      {"Cmd+= or -", "Ctrl+= or -"},
      {"Cmd+0", "Ctrl+0"},
      {"Cmd+,", "Ctrl+,"},
      {"Cmd++", "Ctrl++"},
  };
  Str out{};
  for (const auto& [mac, other] : cases) {
    windows_key(mac, &out);
    EXPECT_STREQ(str_c(&out), other) << mac;
  }
  str_free(&out);
}

TEST_F(KeysVesk, TabsWrapAndCommandsAreTypedAsWritten) {
  boot();
  EXPECT_TRUE(fake.drew("Windows and Linux"));
  fake.key(37);  // Left from the first tab: Git
  fake.frame();
  EXPECT_TRUE(fake.drew("git switch -c "));
  fake.key(39);  // Right from Git: tolvane
  fake.frame();
  EXPECT_TRUE(fake.drew("On a Mac"));
  fake.key(51);
  fake.frame();
  // "git switch -c " is the eighth row.
  fake.click(200, 56 + 36 + 40 * 7 + 20);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].verb, "tolvane:shell.type");
  EXPECT_EQ(fake.calls[0].args, R"({"text":"git switch -c "})");
}

TEST_F(KeysVesk, TypingRefusedAtOnceCopiesInstead) {
  boot();
  fake.key(50);  // Shell
  fake.frame();
  fake.key(35);  // End
  fake.frame();
  // "ls -la" is row 13 of 16; with the list at its end its top is:
  const float content = 40 * 16 + 44, visible = 420 - 56;
  const float y = 56 - (content - visible) + 36 + 40 * 13;
  fake.click(200, y + 20);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].args, R"({"text":"ls -la"})");
  fake.event(1, fake.calls[0].id, false, "");  // refused by the host itself
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].verb, "tolvane:clipboard.write");
  fake.event(1, fake.calls[1].id, true, "");
  fake.frame();
  EXPECT_TRUE(fake.drew("Copied."));
}

TEST_F(KeysVesk, ALongDescriptionEndsInAnEllipsis) {
  fake.width_per_size = 0.6;  // 9 units a character at 15: 35 fit in 316
  boot();
  fake.key(50);
  fake.frame();
  EXPECT_TRUE(fake.drew("Delete to the start or end of the\xE2\x80\xA6"));
  EXPECT_TRUE(fake.drew("Search what you typed before"));
}

}  // namespace
