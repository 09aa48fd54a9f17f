// The payload of the companion's tab: what one open view of the
// conversation keeps between frames, and the share of the companion it
// draws. Tabs hold it through a pointer, so only the code that makes or
// reads the companion's tab includes this.
#pragma once

#include "daemon/companion.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvane {

namespace daemon {
struct GlyphFace;
}

struct DaemonState {
  std::shared_ptr<daemon::DaemonHandle> handle;  // none once the companion was switched off
  std::string input;                              // the input row's text
  std::optional<std::string> pending_text;        // a sent text waiting to go to the companion
  bool focus_input = false;                       // the caret goes to the input on the next frame
  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> flash_at;
  std::uint64_t clicks = 0;
  std::uint64_t revision_seen = 0;
  std::uint8_t face_state_seen = 0;
  bool avatar_tried = false;
  // The face view: the avatar mode the window's settings name, the glyph
  // face shown last and when it started (its frames count from there).
  std::string avatar_mode = "kroml";
  const daemon::GlyphFace* current_face = nullptr;
  std::chrono::steady_clock::time_point face_clock = std::chrono::steady_clock::now();
  bool clicked = false;
  // The mood phrase last read from the persona; kept when the persona is
  // busy being saved, so the frame never waits for it.
  std::string mood = "steady";
};

}  // namespace tolvane
