// Facts about this computer that other subsystems show or report.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// This computer's short host name ("hostname -s"), or "this machine" when it
// cannot be had. Runs a program and waits: call it from worker threads.
std::string short_hostname();

// True for this computer's own addresses: 127.x.y.z (four numbers), [::1]
// and localhost, in any case, with or without a port. A name that merely
// starts like one ("127.evil.example") is not. Plain http may carry a secret
// only to such a host.
bool is_loopback_host(std::string_view host);

}  // namespace tolvane
