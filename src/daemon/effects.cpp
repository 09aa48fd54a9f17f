// Terminal effects on their own threads, and held proposals.
#include "daemon/effects.hpp"

#include "base/log.hpp"
#include "daemon/actions.hpp"
#include "daemon/read_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace tolvane::daemon {

// Runs a terminal call away from the caller and brings its outcome back to the chat.
// start_terminal_effect moves the context and the effect into a detached thread, and
// terminal_effect_thread then takes one of two ways: it posts the output and passes it to
// chain_forward, or it posts a held proposal and stops. The proposal's text comes from the lent
// label and explanation functions or from the defaults, which mask environment values by name.
bool secret_env_name(std::string_view name) {
  std::string upper(name);
  // The unsigned char parameter matters: std::toupper is undefined for the negative values a plain
  // char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Matches anywhere in the name, so both "api_key" and "KEYBOARD_LAYOUT" count.
  for (std::string_view word : {"TOKEN", "KEY", "SECRET", "PASSWORD"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

std::string default_action_explanation(const ToolCall& call) {
  // Masking works on a copy, because the button made in held_proposal_line must keep the call with
  // its real values.
  ToolCall shown = call;
  if (auto* terminal = std::get_if<Terminal>(&shown); terminal && terminal->env)
    for (auto& [name, value] : *terminal->env)
      if (secret_env_name(name)) value = "•••";
  return "runs exactly this call:\n" + tool_call_serialize(shown);
}

ChatMessage held_proposal_line(const ToolCall& call, std::string body, const ActionText& action_label,
                               const ActionText& explain_action) {
  ChatMessage line = new_chat_message(ChatSpeaker::Daemon, std::move(body));
  // Worked out once, so the button and the consent text name the action alike.
  const std::string label = action_label ? action_label(call) : tool_call_summary(call);
  const std::string why = explain_action ? explain_action(call) : default_action_explanation(call);
  auto run = std::make_shared<ChatAction>();
  run->kind = ActionKind::Affirm;
  run->call = call;
  run->label = label;
  run->id = new_uuid_v4();
  auto decline = std::make_shared<ChatAction>();
  decline->kind = ActionKind::Dismiss;
  decline->label = "Don't run";
  decline->id = new_uuid_v4();
  line.actions = {run, decline};
  line.consent = fmt::format("▸ {}\n{}", label, why);
  return line;
}

void terminal_effect_thread(EffectContext context, TerminalEffect effect) {
  // A missing runner becomes a failed outcome and is still posted and forwarded.
  ToolOutcome outcome = effect.run ? effect.run() : ToolOutcome{"no terminal runner", false, false};
  // Without a call there is nothing to put on a button, so such an outcome is posted as an
  // ordinary result.
  if (outcome.needs_click && effect.call) {
    log::Target("tolvane::daemon").info("daemon effect :: held for a click (the command gate asks first) :: {}", effect.label);
    post_chat_line(context.log, *context.shared,
                   held_proposal_line(*effect.call,
                                      fmt::format("The command gate wants you to look at this one first — it waits "
                                                  "for your click. ({})",
                                                  outcome.text),
                                      context.action_label, context.explain_action));
    if (context.repaint) context.repaint();
    // Leaves before chain_forward: the chain gets no result from a call that is still waiting.
    return;
  }
  post_chat_line(context.log, *context.shared,
                 new_chat_message(ChatSpeaker::Tool, fmt::format("✦ {} — done\n\n{}", effect.label, outcome.text)));
  if (context.repaint) context.repaint();
  // The text is moved only here, after the chat line above has used it.
  chain_forward(context.commands, context.log, *context.shared, context.repaint, effect.chain, effect.label,
                std::move(outcome.text), outcome.ok, true, false);
}

void start_terminal_effect(EffectContext context, TerminalEffect effect) {
  try {
    // The thread owns its context and effect, so it may outlive the caller. `mutable` is what lets
    // the captured values be moved on.
    std::thread([context = std::move(context), effect = std::move(effect)]() mutable {
      // The thread's full name is "daemon-terminal-effect"; the kernel keeps 15 bytes.
      pthread_setname_np(pthread_self(), "daemon-term-eff");
      terminal_effect_thread(std::move(context), std::move(effect));
    }).detach();
  } catch (const std::system_error& error) {
    log::Target("tolvane::daemon").warn("daemon effect :: could not start a terminal effect: {}", error.what());
  }
}

}  // namespace tolvane::daemon
