/*
 * Checks that changed modifier flags and held keys come out as ordered press (0) and release (1)
 * transitions, and that releasing everything empties the state.
 */
#include "vesk/key_state.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(KeyState, ModifierChangesBecomeTransitionsInFixedOrder) {
  KeyState keys;
  std::vector<KeyTransition> out;
  key_modifiers_update(keys, KeyFlags{.ctrl = true, .shift = true}, out);
  EXPECT_EQ(out, (std::vector<KeyTransition>{{0, 16}, {0, 17}}));
  out.clear();
  // Shift is down before and after, so it yields nothing; ctrl goes up while alt and meta go down.
  key_modifiers_update(keys, KeyFlags{.alt = true, .shift = true, .meta = true}, out);
  EXPECT_EQ(out, (std::vector<KeyTransition>{{1, 17}, {0, 18}, {0, 91}}));
}

TEST(KeyState, CommandIsStoredButNeverAKey) {
  KeyState keys;
  std::vector<KeyTransition> out;
  key_modifiers_update(keys, KeyFlags{.command = true}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(keys.command);
  EXPECT_TRUE(key_release_all(keys).empty());
  EXPECT_FALSE(keys.command);
}

TEST(KeyState, ReleaseAllLetsGoOfModifiersThenKeysOnce) {
  KeyState keys;
  std::vector<KeyTransition> out;
  key_modifiers_update(keys, KeyFlags{.ctrl = true}, out);
  // Filled out of order on purpose: the releases still come out as 40, then 65.
  keys.held = {65, 40};
  EXPECT_EQ(key_release_all(keys), (std::vector<KeyTransition>{{1, 17}, {1, 40}, {1, 65}}));
  EXPECT_TRUE(keys.held.empty());
  EXPECT_TRUE(key_release_all(keys).empty());
}

}  // namespace
}  // namespace tolvane
