// What a vesk tile believes about the keyboard. The window reports
// modifiers only as flags on each key event and stops sending anything to
// a tile that loses the keyboard; a vesk sees separate key-down and key-up
// events, so modifier changes become their own events and every key still
// held is let go when the tile stops receiving keys.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace tolvane {

// The modifier flags of one keyboard event: `meta` is the Command key,
// `command` the platform's command flag (it has no key of its own).
struct KeyFlags {
  bool alt = false, ctrl = false, shift = false, meta = false, command = false;
  friend bool operator==(const KeyFlags&, const KeyFlags&) = default;
};

struct KeyState {
  std::set<std::uint32_t> held;  // went down here and not up yet
  bool alt = false, ctrl = false, shift = false, meta = false, command = false;
};

// One key event for the vesk: state 0 went down, 1 went up.
struct KeyTransition {
  std::uint32_t state = 0;
  std::uint32_t code = 0;
  friend bool operator==(const KeyTransition&, const KeyTransition&) = default;
};

inline constexpr std::uint32_t key_code_shift = 16, key_code_ctrl = 17, key_code_alt = 18, key_code_meta = 91;

// Appends the transitions that take the stored modifiers to `flags`
// (shift, ctrl, alt, meta, in that order), then stores all five flags.
void key_modifiers_update(KeyState& keys, const KeyFlags& flags, std::vector<KeyTransition>& out);

// Lets go of everything: modifiers first, then the held keys in ascending
// order; the state is left empty.
std::vector<KeyTransition> key_release_all(KeyState& keys);

}  // namespace tolvane
