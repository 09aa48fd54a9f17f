// The konami detector and its unlock.
#include "app/finders/konami.hpp"

#include "base/log.hpp"
#include "daemon/companion.hpp"
#include "input/keys.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace tolvane::app {
namespace {

// Recognises a ten-key sequence one press at a time, and on completion switches on two settings
// and saves them. konami_step drives it: konami_code turns a key into a small number and
// konami_feed adds that to the history. The history lives in App, so a sequence may spread over
// many frames.
const log::Target logger{"tolvane::app::konami"};

// Written in the numbers konami_code returns, so the two must change together.
constexpr std::array<std::uint8_t, 10> sequence{0, 0, 1, 1, 2, 3, 2, 3, 5, 4};

}  // namespace

std::optional<std::uint8_t> konami_code(Key key) {
  switch (key) {
    case Key::ArrowUp: return 0;
    case Key::ArrowDown: return 1;
    case Key::ArrowLeft: return 2;
    case Key::ArrowRight: return 3;
    case Key::A: return 4;
    case Key::B: return 5;
    default: return std::nullopt;
  }
}

bool konami_feed(std::vector<std::uint8_t>& history, std::uint8_t code) {
  history.push_back(code);
  // Dropping the oldest code lets a false start heal: after Up Up Up Down Down and so on, the
  // extra first Up falls out when the eleventh code arrives and the rest matches.
  if (history.size() > sequence.size()) history.erase(history.begin(), history.end() - sequence.size());
  if (!std::ranges::equal(history, sequence)) return false;
  history.clear();
  return true;
}

std::string konami_chat_line(bool was_unlocked) {
  return chord_label(was_unlocked ? "✦ pixel mode re-armed. press ⌘B to toggle."
                                  : "✦ konami unlocked — pixel mode online. press ⌘B to toggle the look.");
}

std::vector<std::string> konami_step(App& app, const FrameInput& input) {
  std::vector<std::string> lines;
  for (const InputEvent& event : input.events) {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (!key || !key->pressed) continue;
    auto code = konami_code(key->key);
    // Other keys are skipped before the history is touched, so Up, X, Up still counts as two Ups.
    if (!code || !konami_feed(app.konami_history, *code)) continue;
    // Read before the next line sets the flag; afterwards the chat line would always be the
    // re-armed one.
    const bool was_unlocked = app.settings.pixie_unlocked;
    app.settings.pixie_unlocked = true;
    app.settings.pixie_active = true;
    // A settings file that cannot be written keeps the unlock for this run.
    if (auto saved = save_app_settings(app.settings); !saved)
      logger.warn("konami :: could not save the unlocked pixel look: {}", saved.error().message);
    lines.push_back(konami_chat_line(was_unlocked));
    if (app.daemon) {
      daemon::daemon_show_scene(*app.daemon, "celebrating", std::chrono::seconds(4));
      daemon::daemon_chat_post(*app.daemon, daemon::ChatSpeaker::System, lines.back());
    }
  }
  return lines;
}

}  // namespace tolvane::app
