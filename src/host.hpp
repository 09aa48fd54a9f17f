// Facts about this computer that other subsystems show or report.
#pragma once

#include <string>

namespace tolvane {

// This computer's short host name ("hostname -s"), or "this machine" when it
// cannot be had. Runs a program and waits: call it from worker threads.
std::string short_hostname();

}  // namespace tolvane
