// Every turn runs the same three steps: the plug-in list for the prompt,
// the request, and the model's reply read into an outcome.
#include "daemon/brain.hpp"

#include "daemon/plugins.hpp"

#include <cassert>

namespace tolvane::daemon {
namespace {

// Turns a trigger, a message or a tool result into one blocking model call and hands back what the
// reply says. The three entry points differ only in the input they wrap and meet in `turn`;
// `reflect` has its own request builder and reader. The members are not written after
// construction, so calls share them without a lock.
const ai::ModelHandle& checked(const std::shared_ptr<const ai::ModelHandle>& provider) {
  assert(provider && "a brain needs the brain role's provider; none is made while the role is off");
  return *provider;
}

}  // namespace

// Members are initialised in the order the class declares them, so label and model are read before
// the handle is moved out; declaring `provider_` first would hand `checked` a null pointer.
ProviderBrain::ProviderBrain(std::shared_ptr<const ai::ModelHandle> provider, DaemonConfig settings,
                             std::shared_ptr<const PluginRegistry> plugins)
    : label_(checked(provider).label()),
      model_(checked(provider).model()),
      settings_(std::move(settings)),
      provider_(std::move(provider)),
      plugins_(std::move(plugins)) {}

BrainTurn ProviderBrain::turn(const TurnContext& context, const TurnInput& input) const {
  const std::string plugin_tools = plugins_ ? plugin_tools_prompt(plugins_.get()) : std::string();
  return brain_reply_read(*provider_, turn_request_build(model_, settings_, context, input, plugin_tools));
}

BrainTurn ProviderBrain::on_trigger(const Trigger& trigger, const TurnContext& context) const {
  return turn(context, TurnInput{TurnInput::Trigger{trigger}});
}

BrainTurn ProviderBrain::on_message(std::string_view text, bool forced, const TurnContext& context) const {
  return turn(context, TurnInput{TurnInput::Message{std::string(text), forced}});
}

BrainTurn ProviderBrain::on_tool_result(const TurnInput::ToolResult& result, const TurnContext& context) const {
  return turn(context, TurnInput{result});
}

std::expected<ReflectOutcome, std::string> ProviderBrain::reflect(const TurnContext& context) const {
  return reflect_reply_read(*provider_, reflect_request_build(model_, settings_, context));
}

}  // namespace tolvane::daemon
