// Starting a command on the slave side of a pseudo-terminal: the child
// leads a new session whose controlling terminal is the slave, with
// default signal handling, an empty signal mask and no inherited
// descriptors besides its three standard streams.
#pragma once

#include "pty/session.hpp"

#include <expected>
#include <sys/types.h>

namespace pty {

// The child's process id, or why it could not be started (including a
// failed exec, reported back through a pipe).
[[nodiscard]] std::expected<pid_t, Error> spawn_on_slave(const char* slave_name, const Command& command);

}  // namespace pty
