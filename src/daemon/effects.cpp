// Terminal effects on their own threads.
#include "daemon/effects.hpp"

#include "base/log.hpp"
#include "daemon/read_report.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <system_error>
#include <thread>

namespace tolvane::daemon {

void terminal_effect_thread(EffectContext context, TerminalEffect effect) {
  auto [output, ok] = effect.run ? effect.run() : std::pair<std::string, bool>{"no terminal runner", false};
  post_chat_line(context.log, *context.shared,
                 new_chat_message(ChatSpeaker::Tool, fmt::format("✦ {} — done\n\n{}", effect.label, output)));
  if (context.repaint) context.repaint();
  daemon_post_reply(context.commands, context.log, *context.shared, context.repaint, effect.chain, effect.label,
                    std::move(output), ok, false, false);
}

void start_terminal_effect(EffectContext context, TerminalEffect effect) {
  try {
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
