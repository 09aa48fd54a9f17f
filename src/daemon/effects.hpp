// The companion's own effects beyond one call: a terminal command on a
// thread of its own that posts its result and hands it to the main loop
// (or stops the chain at its cap), and the held proposal, the chat line
// that offers an effect as a button instead of running it.
#pragma once

#include "daemon/companion.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::daemon {

struct TerminalEffect {
  std::string label;
  ChainContext chain;
  // Runs the terminal call. An outcome that needs a click (the command
  // gate wants the user to look first) becomes a held proposal of `call`.
  std::function<ToolOutcome()> run;
  std::optional<ToolCall> call;
};

// The button's label and the explanation beside a proposed call.
using ActionText = std::function<std::string(const ToolCall&)>;

// What an effect's thread reports to.
struct EffectContext {
  std::shared_ptr<base::Channel<DaemonCommand>> commands;
  std::shared_ptr<ChatLog> log;
  std::shared_ptr<DaemonShared> shared;
  RepaintSignal repaint;
  ActionText action_label;    // default: the call's summary
  ActionText explain_action;  // default: the call's whole record
};

// The thread's body: run, post "✦ {label} — done" with the output, forward;
// or, when the outcome needs a click, post the held proposal instead.
void terminal_effect_thread(EffectContext context, TerminalEffect effect);

// Starts the thread, named "daemon-term-eff"; a thread that cannot start
// is dropped with a warning.
void start_terminal_effect(EffectContext context, TerminalEffect effect);

// The companion's line offering `call` as a button beside "Don't run",
// with `body` saying why it waits and the consent text "▸ {label}\n{why}".
ChatMessage held_proposal_line(const ToolCall& call, std::string body, const ActionText& action_label,
                               const ActionText& explain_action);

// The explanation used when none is lent: the call as its record, with the
// values of environment variables named like secrets masked.
std::string default_action_explanation(const ToolCall& call);

// Whether an environment variable's name looks like it holds a secret
// (TOKEN, KEY, SECRET, PASSWORD in any case).
bool secret_env_name(std::string_view name);

}  // namespace tolvane::daemon
