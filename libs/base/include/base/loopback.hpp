// Whether an address is this computer's own, and so whether a secret may
// travel to it over plain http: every library that sends a token asks here.
#pragma once

#include <string_view>

namespace base {

// True for this computer's own addresses: 127.x.y.z (four numbers), [::1]
// and localhost, in any case, with or without a port. A name that merely
// starts like one ("127.evil.example", "localhost.example") is not.
bool is_loopback_host(std::string_view host);

// A token may go to `host` over https, and over plain http only when the
// host is loopback; any other scheme carries none. Scheme in any case.
bool secret_may_travel(std::string_view scheme, std::string_view host);

}  // namespace base
