// A vesk tile's keyboard picture.
#include "vesk/key_state.hpp"

namespace tolvane {

// Turns changes of the modifier flags into separate key events. Stored and new flags are compared
// before the new ones are stored, so passing the same flags twice adds nothing; `command` is
// stored but yields no transition.
void key_modifiers_update(KeyState& keys, const KeyFlags& flags, std::vector<KeyTransition>& out) {
  const struct {
    bool was, now;
    std::uint32_t code;
  } modifiers[] = {
      {keys.shift, flags.shift, key_code_shift},
      {keys.ctrl, flags.ctrl, key_code_ctrl},
      {keys.alt, flags.alt, key_code_alt},
      {keys.meta, flags.meta, key_code_meta},
  };
  for (const auto& m : modifiers)
    if (m.was != m.now) out.push_back({m.now ? 0u : 1u, m.code});
  keys.alt = flags.alt;
  keys.ctrl = flags.ctrl;
  keys.shift = flags.shift;
  keys.meta = flags.meta;
  keys.command = flags.command;
}

std::vector<KeyTransition> key_release_all(KeyState& keys) {
  std::vector<KeyTransition> out;
  // Default flags are all false, so just the modifiers now down yield an up.
  key_modifiers_update(keys, KeyFlags{}, out);
  for (std::uint32_t code : keys.held) out.push_back({1, code});
  keys.held.clear();
  return out;
}

}  // namespace tolvane
