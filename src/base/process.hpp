// Starting child programs. Every child gets default signal dispositions
// and an empty signal mask, whatever the program itself ignores or blocks
// (tolvane ignores SIGHUP when it cannot leave the launching terminal's
// session, and that must not leak into the user's programs).
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tolvane {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;     // standard output, when captured
};

struct ProcessError {
  std::string message;  // e.g. "No such file or directory"
};

enum class Capture { Inherit, StandardOutput };

// Runs argv[0] (searched on PATH) with the given arguments and waits for it.
// With Capture::StandardOutput the child's standard output is collected and
// its standard input is /dev/null; otherwise the streams are inherited.
[[nodiscard]] std::expected<ProcessOutput, ProcessError> run_program(
    const std::vector<std::string>& argv, Capture capture);

}  // namespace tolvane
