// The payload of the companion's tab. It holds nothing yet; the companion
// fills it in. Tabs hold it through a pointer, so only the code that makes
// or reads the companion's tab includes this.
#pragma once

namespace tolvane {

struct DaemonState {};

}  // namespace tolvane
