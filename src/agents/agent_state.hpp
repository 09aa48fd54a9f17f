// The payload of a tab that follows a coding agent. It holds nothing yet;
// the agent monitor fills it in. Tabs hold it through a pointer, so only
// the code that makes or reads an agent's tab includes this.
#pragma once

namespace tolvane {

struct AgentState {};

}  // namespace tolvane
