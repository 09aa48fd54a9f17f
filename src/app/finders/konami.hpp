// The konami sequence (Up Up Down Down Left Right Left Right B A): typed
// anywhere, it unlocks the pixel look, turns it on and saves both; the
// companion, when it runs, celebrates and tells the user how to toggle it.
#pragma once

#include "app/app.hpp"
#include "input/input.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app {

// The code of a key the sequence is made of: 0 Up, 1 Down, 2 Left,
// 3 Right, 4 A, 5 B; none for any other key.
std::optional<std::uint8_t> konami_code(Key key);

// Appends one code, keeping the last ten; true when the history then is
// the whole sequence, which clears it.
bool konami_feed(std::vector<std::uint8_t>& history, std::uint8_t code);

// The companion's chat line after a completion, with this platform's chord
// names: the re-armed line when pixel mode was already unlocked.
std::string konami_chat_line(bool was_unlocked);

// The frame's step, after the shortcuts took their chords: feeds every
// pressed code of the input (repeats too, modifiers not looked at); each
// completion sets both pixel settings and saves them (a failed save is
// dropped) and, while the companion runs, makes its face celebrate for
// four seconds and posts the chat line in its chat. Answers the chat lines
// of the completions.
std::vector<std::string> konami_step(App& app, const FrameInput& input);

}  // namespace tolvane::app
