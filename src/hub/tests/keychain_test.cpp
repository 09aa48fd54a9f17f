// Tokens through a real keyring on a private session bus.
#include "hub/keychain.hpp"

#include "keyring_session.hpp"

#include <gtest/gtest.h>

namespace tolvane::hub {
namespace {

TEST(Keychain, StoreReadBlankAndDelete) {
  ASSERT_TRUE(testing::keyring().ready());
  EXPECT_EQ(keychain_read("primary:h").value(), std::nullopt);
  ASSERT_TRUE(keychain_write("primary:h", Secret(" tok ")));
  EXPECT_EQ(keychain_read("primary:h").value(), Secret(" tok "));  // as stored, untrimmed
  ASSERT_TRUE(keychain_write("primary:h", Secret("tok2")));  // replaces
  EXPECT_EQ(keychain_read("primary:h").value(), Secret("tok2"));
  ASSERT_TRUE(keychain_write("primary:h", Secret("  ")));  // blank reads as none
  EXPECT_EQ(keychain_read("primary:h").value(), std::nullopt);
  ASSERT_TRUE(keychain_delete("primary:h"));
  EXPECT_TRUE(keychain_delete("primary:h"));  // a missing entry is deleted already

  // The workspace accounts: every older form goes with the current one.
  for (const char* account : {"morvale:h/s", "morvale2:h/s"}) ASSERT_TRUE(keychain_write(account, Secret("old")));
  ASSERT_TRUE(keychain_store_morvale("h", "s", Secret("new")));
  EXPECT_EQ(keychain_read(morvale_account("h", "s")).value(), Secret("new"));
  ASSERT_TRUE(keychain_accounts("h", "s"));
  for (const char* account : {"morvale:h/s", "morvale2:h/s", "morvale3:h/s"})
    EXPECT_EQ(keychain_read(account).value(), std::nullopt) << account;
  // Accounts are per host.
  ASSERT_TRUE(keychain_write(primary_account("a:1"), Secret("x")));
  EXPECT_EQ(keychain_read(primary_account("a:2")).value(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::hub
