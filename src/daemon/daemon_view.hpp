// What the companion's tab decides before it draws anything: one copy of
// the shared status per frame, the activity word kept in step with the
// face, the short flash after a persona change, and the sizes of the face
// row. None of it touches the toolkit, so it is tested on its own.
#pragma once

#include "daemon/persona.hpp"

#include "daemon/companion.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/glyph_faces.hpp"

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
// The companion's name as the tab keeps it, ASCII letters lower-cased,
// copied under the shared lock.
std::string companion_name_lower(DaemonShared& shared);
// The name as the face's frame shows it: every letter upper-cased.
std::string upper_name(std::string_view name);

// The face panel's frame title for a status byte: "STANDBY", "PROCESSING",
// "ONLINE", "TRANSMIT"; "STANDBY" past the end.
std::string_view face_status_label(std::uint8_t state);
// "{NAME} // {LABEL}".
std::string face_title(std::string_view name, std::uint8_t state);

// Which frame of a glyph face shows `elapsed` after it was first shown,
// and when the next frame change is due (at least 8 ms away; none for a
// face that will not change again). No frame for a face without frames.
struct GlyphFramePick {
  std::optional<std::size_t> frame;
  std::optional<std::chrono::milliseconds> repaint_after;
};
GlyphFramePick glyph_frame_pick(const GlyphFace& face, std::chrono::milliseconds elapsed);

// The glyph face the panel shows now: a scene shown until its deadline
// (cleared once it has passed) when a face has its exact word, else the
// face the activity word chooses. Each shared record is locked only to
// read it.
const GlyphFace& face_view_glyph(DaemonHandle& handle, std::chrono::steady_clock::time_point now);
// Makes `face` the view's current face (restarting its clock when it is
// another face than before) and picks its frame at `now`.
GlyphFramePick face_view_step(DaemonState& view, const GlyphFace& face, std::chrono::steady_clock::time_point now);

// The status line under the face: a recent proposal, thinking, listening
// or an idle phrase, with its glyph and colour.
enum class StatusTone { Amber, Cyan, Bright, Muted };
struct StatusLine {
  std::string text;
  std::string_view glyph;
  StatusTone tone = StatusTone::Muted;
  std::optional<std::chrono::seconds> repaint_after;  // the idle phrase moves on
};
StatusLine daemon_status_line(const StatusSnapshot& snapshot, std::chrono::system_clock::time_point now);
// One of the 30 idle phrases, by index modulo 30.
std::string_view idle_phrase(std::uint64_t index);

// Which blink, talk, look and joy variants of a base sprite an avatar
// document has: a sprite named "{base}_{suffix}" of the base's own size.
struct SpriteSize {
  std::string_view name;
  std::uint32_t width = 0, height = 0;
};
struct SpriteVariants {
  std::string base;
  bool blink = false, talk = false, look = false, joy = false;
};
SpriteVariants sprite_variants(const std::vector<SpriteSize>& sprites, std::string_view base);

// The mood row under the status line: "feels: " and a phrase chosen from
// the persona's traits ("frayed, ready to flag" when frustration and
// urgency are both at least 0.7), "feels: ✦ " while the face flashes
// after a change.
std::string_view mood_phrase(const PersonalityVector& traits);
std::string mood_row(std::string_view phrase, bool changed);

// The ambient-and-budget row: the switch's word, its hover text and the
// day's figures.
struct BudgetRow {
  std::string_view ambient;
  std::string_view ambient_hint;
  std::string figures;
};
BudgetRow budget_row(bool ambient_enabled, const BudgetTally& tally, double daily_cost_budget_usd);

}  // namespace tolvane::daemon
