// A terminal command the companion runs on its own: one thread per effect
// that runs it, posts the result as a Tool line and hands it to the main
// loop (or stops the chain at its cap).
#pragma once

#include "daemon/companion.hpp"

#include <functional>
#include <string>
#include <utility>

namespace tolvane::daemon {

struct TerminalEffect {
  std::string label;
  ChainContext chain;
  // Runs the terminal call; the output text and whether it succeeded.
  std::function<std::pair<std::string, bool>()> run;
};

// What an effect's thread reports to.
struct EffectContext {
  std::shared_ptr<base::Channel<DaemonCommand>> commands;
  std::shared_ptr<ChatLog> log;
  std::shared_ptr<DaemonShared> shared;
  RepaintSignal repaint;
};

// The thread's body: run, post "✦ {label} — done" with the output, forward.
void terminal_effect_thread(EffectContext context, TerminalEffect effect);

// Starts the thread, named "daemon-term-eff"; a thread that cannot start
// is dropped with a warning.
void start_terminal_effect(EffectContext context, TerminalEffect effect);

}  // namespace tolvane::daemon
