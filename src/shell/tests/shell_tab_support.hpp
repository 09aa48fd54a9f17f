// Shared by the tests that run real shells in tabs: the text a tab's model
// holds (history and screen), waiting for a condition, and pumping a tab the
// way the frame does until its text shows something.
#pragma once

#include "shell/shell_session.hpp"
#include "shell/tab.hpp"
#include "shell/tab_tick.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace tolvane::shell_tab_support {

// Every row of the history and the screen, one line each.
inline std::string screen_text(const Tab& tab) {
  const vt::Terminal& term = tab.shell()->terminal;
  std::string text;
  for (int row = -term.history_size(); row < term.rows(); ++row) text += term.row_text(row) + "\n";
  return text;
}

// Generous by default: a loaded machine starts shells slowly.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::steady_clock::duration deadline = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Pumps the tab as the frame does until `pred` holds on its text.
template <typename Pred>
bool pump_until(Tab& tab, Pred pred, std::chrono::steady_clock::duration deadline = std::chrono::seconds(30)) {
  return wait_for(
      [&] {
        tab_tick(tab);
        return pred(screen_text(tab));
      },
      deadline);
}

// Pumps until the tab's text holds `text`.
inline bool pump_until_shows(Tab& tab, const std::string& text) {
  return pump_until(tab, [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

}  // namespace tolvane::shell_tab_support
