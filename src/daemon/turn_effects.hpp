// What a brain reply does besides speaking: its proposed actions become
// buttons with labels and a consent text, and its effects run at once, are
// held for the user's click, or are refused; the results of some come back
// to the brain as the next step of a chain, at most six deep.
//
// The companion changes nothing on its own while words from outside this
// computer are in view of the brain, nor when nobody asked (a trigger, a
// reflection, a schedule entry the user did not make): such effects wait
// for a click. Writes into the companion's or the configuration folder
// always wait.
#pragma once

#include "daemon/companion.hpp"
#include "daemon/effects.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {

// Why an effect waits for a click instead of running.
enum class EffectHold : std::uint8_t {
  None,
  OutsideWords,     // words from outside this computer are in view
  NobodyAsked,      // a mutating effect of a chain the user did not start
  ProtectedFolder,  // a write into the companion's or configuration folder
};

// The tool context a self-effect runs with: the loop's shared records, the
// given folder, never on the user's behalf.
ToolContext loop_tool_context(DaemonLoopContext& loop, const std::optional<std::string>& cwd);

// Whether outside words are in view of the brain: the chain says so, the
// summary was made from such words, or a chat line the brain saw holds them.
bool outside_words_in_view(DaemonLoopContext& loop, const ChainContext& chain);

// The consent rule for one effect (plug-in calls are judged where they are
// split; see `dispatch_effects`).
EffectHold effect_hold(DaemonLoopContext& loop, const ToolCall& call, const ChainContext& chain, bool outside_words);

// Runs a reply's effects in order; the plug-in reads among them go to the
// read batch as one, unless outside words are in view, when they wait too.
void dispatch_effects(DaemonLoopContext& loop, const std::vector<ToolCall>& effects, const ChainContext& chain);

// Applies one effect (run, hold, queue or refuse) with the chain of the
// turn that asked for it.
void apply_effects(DaemonLoopContext& loop, const ToolCall& call, const ChainContext& chain, bool outside_words);

// A spoken reply's buttons and the consent text that explains them.
struct Proposal {
  std::vector<std::shared_ptr<const ChatAction>> actions;
  std::string consent;
};
Proposal build_proposal(DaemonLoopContext& loop, const std::vector<ProposedAction>& actions);

// The effect context of the loop's handles, for threads that post lines.
EffectContext loop_effect_context(DaemonLoopContext& loop);

}  // namespace tolvane::daemon
