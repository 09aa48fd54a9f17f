// The payload of a vesk's tab, a plug-in's tile. It holds nothing yet; the
// vesk host fills it in. Tabs hold it through a pointer, so only the code
// that makes or reads a vesk's tile includes this.
#pragma once

namespace tolvane {

struct VeskState {};

}  // namespace tolvane
