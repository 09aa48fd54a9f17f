// Facts about this computer that other subsystems show or report.
#pragma once

#include <base/loopback.hpp>

#include <string>
#include <string_view>

namespace tolvane {

// This computer's short host name ("hostname -s"), or "this machine" when it
// cannot be had. Runs a program and waits: call it from worker threads.
std::string short_hostname();

// This computer's own addresses: the one test lives with the libraries.
using ::base::is_loopback_host;

}  // namespace tolvane
