// The companion's brain: the object through which its threads ask the
// brain role's model for a turn (woken by a trigger, answering a message,
// or continuing after a tool result) or for a reflection. Each operation
// builds the prompt afresh from the turn's context, blocks its caller for
// the one model call and reads the reply.
#pragma once

#include "ai/model_handle.hpp"
#include "daemon/brain_envelope.hpp"
#include "daemon/brain_prompt.hpp"
#include "daemon/daemon_config.hpp"
#include "daemon/events.hpp"
#include "daemon/reflection.hpp"
#include "daemon/turn_context.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::daemon {

struct PluginRegistry;  // daemon/plugins.hpp

// A turn's result: the outcome, none when the model answered nothing but
// white space, or the error text (the call's display text, or
// "brain parse: …").
using BrainTurn = std::expected<std::optional<BrainOutcome>, std::string>;

// Held through a shared handle by the companion's threads; the operations
// keep no state between calls and may run on several threads at once.
class Brain {
public:
  virtual ~Brain() = default;
  // The label of the brain role's provider.
  virtual std::string provider_label() const = 0;
  virtual BrainTurn on_trigger(const Trigger& trigger, const TurnContext& context) const = 0;
  virtual BrainTurn on_message(std::string_view text, bool forced, const TurnContext& context) const = 0;
  virtual BrainTurn on_tool_result(const TurnInput::ToolResult& result, const TurnContext& context) const = 0;
  virtual std::expected<ReflectOutcome, std::string> reflect(const TurnContext& context) const = 0;
};

// The brain over the brain role's provider. Label and model are the
// provider's when the brain is made, and the settings a copy of that
// moment's; the plug-ins may be absent.
class ProviderBrain final : public Brain {
public:
  ProviderBrain(std::shared_ptr<const ai::ModelHandle> provider, DaemonConfig settings,
                std::shared_ptr<const PluginRegistry> plugins);

  std::string provider_label() const override { return label_; }
  BrainTurn on_trigger(const Trigger& trigger, const TurnContext& context) const override;
  BrainTurn on_message(std::string_view text, bool forced, const TurnContext& context) const override;
  BrainTurn on_tool_result(const TurnInput::ToolResult& result, const TurnContext& context) const override;
  std::expected<ReflectOutcome, std::string> reflect(const TurnContext& context) const override;

private:
  BrainTurn turn(const TurnContext& context, const TurnInput& input) const;

  std::string label_;
  std::string model_;
  DaemonConfig settings_;
  std::shared_ptr<const ai::ModelHandle> provider_;
  std::shared_ptr<const PluginRegistry> plugins_;
};

}  // namespace tolvane::daemon
