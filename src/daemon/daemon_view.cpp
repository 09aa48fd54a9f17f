// The companion tab's per-frame decisions.
#include "daemon/daemon_view.hpp"

#include "base/text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>

namespace tolvane::daemon {

StatusSnapshot status_snapshot(DaemonShared& shared) {
  std::lock_guard lock(shared.mutex);
  StatusSnapshot snapshot;
  snapshot.chat.assign(shared.chat.begin(), shared.chat.end());
  snapshot.face_state = shared.face_state;
  snapshot.brain_error = shared.brain_error;
  snapshot.persona_revision = shared.persona_revision_seen;
  snapshot.persona_name = shared.persona_name;
  snapshot.brain_label = shared.brain_label;
  snapshot.gate_label = shared.gate_label;
  snapshot.activity = shared.activity;
  snapshot.activity_detail = shared.activity_detail;
  return snapshot;
}

std::string_view face_state_word(std::uint8_t state) {
  static constexpr std::array<std::string_view, 4> words{"idle", "thinking", "watching", "explaining"};
  return state < words.size() ? words[state] : words[0];
}

std::optional<std::string_view> glyph_face_exact(std::string_view word) {
  const std::string lower = text::ascii_lower(base::trim_white_space(word));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> faces{{
      {"idle", "idle"},
      {"typing", "typing"},
      {"working", "typing"},
      {"thinking", "thinking"},
      {"speaking", "speaking"},
      {"listening", "listening"},
      {"celebrating", "celebrating"},
      {"battling", "battling_bugs"},
      {"battling_bugs", "battling_bugs"},
  }};
  for (const auto& [name, face] : faces)
    if (lower == name) return face;
  return std::nullopt;
}

bool daemon_view_sync(DaemonState& view, const StatusSnapshot& snapshot, std::chrono::steady_clock::time_point now) {
  if (snapshot.persona_revision != view.revision_seen) {
    view.revision_seen = snapshot.persona_revision;
    if (view.revision_seen != 0) view.flash_at = now;
    if (view.handle) daemon_set_activity(*view.handle, face_state_word(snapshot.face_state));
  }
  if (snapshot.face_state != view.face_state_seen) {
    view.face_state_seen = snapshot.face_state;
    if (view.handle) daemon_set_activity(*view.handle, face_state_word(snapshot.face_state));
  }
  if (!view.flash_at) return false;
  // A clock that reads earlier than the start still counts as inside it.
  if (now < *view.flash_at || now - *view.flash_at < persona_flash) return true;
  view.flash_at.reset();
  return false;
}

FaceRow face_row_layout(float width) {
  if (width >= 520.0f) return {true, 150.0f};
  return {false, std::clamp(width, 120.0f, 240.0f)};
}

std::string lower_name(std::string_view name) {
  // A locale of its own, so the program's locale never changes the casing.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const base::Utf8Char c = base::decode_utf8(name, at);
    at += c.length;
    const auto lowered = utf8 ? towlower_l(static_cast<wint_t>(c.code_point), utf8)
                              : static_cast<wint_t>(c.code_point < 0x80 ? std::tolower(static_cast<int>(c.code_point))
                                                                        : static_cast<int>(c.code_point));
    base::append_utf8(out, static_cast<char32_t>(lowered));
  }
  return out;
}

}  // namespace tolvane::daemon
