// The payload of a vesk's tab, a plug-in's tile: its view (the build, the
// grants, the running instance and the canvas). Tabs hold it through a
// pointer, so only the code that makes or reads a vesk's tile includes this.
#pragma once

#include "vesk/view.hpp"

namespace tolvane {

struct VeskState {
  VeskView view;
};

}  // namespace tolvane
