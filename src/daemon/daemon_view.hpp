// What the companion's tab decides before it draws anything: one copy of
// the shared status per frame, the activity word kept in step with the
// face, the short flash after a persona change, and the sizes of the face
// row. None of it touches the toolkit, so it is tested on its own.
#pragma once

#include "daemon/companion.hpp"
#include "daemon/daemon_state.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

struct StatusSnapshot {
  std::vector<ChatMessage> chat;  // oldest first
  std::uint8_t face_state = 0;
  std::optional<std::string> brain_error;
  std::uint64_t persona_revision = 0;
  std::string persona_name;
  std::string brain_label;
  std::string gate_label;
  std::string activity;
  std::string activity_detail;
};

// Copies the status under the shared lock, held for the copy alone.
StatusSnapshot status_snapshot(DaemonShared& shared);

// "idle", "thinking", "watching", "explaining"; "idle" past the end.
std::string_view face_state_word(std::uint8_t state);

// The glyph face a state word names exactly (trimmed, ASCII case ignored),
// as the face's own word: "typing" also for "working", "battling_bugs"
// also for "battling"; none for a word no face has.
std::optional<std::string_view> glyph_face_exact(std::string_view word);

// How long the face flashes after the persona changed.
inline constexpr std::chrono::milliseconds persona_flash{900};

// Keeps the activity word in step with the face state and the persona
// revision, each only when it changed since this view last acted on it;
// starts the flash on a change to a revision that is not 0. Returns
// whether the flash is on at `now`.
bool daemon_view_sync(DaemonState& view, const StatusSnapshot& snapshot, std::chrono::steady_clock::time_point now);

// The face row: side by side with a 150 px face from 520 px of width on,
// else the face above the status strip at the width clamped to 120–240 px.
struct FaceRow {
  bool wide = false;
  float face_size = 0;
};
FaceRow face_row_layout(float width);

// The name as the header shows it: every letter lower-cased.
std::string lower_name(std::string_view name);

}  // namespace tolvane::daemon
