// Host facts gathered from child programs.
#include "host.hpp"

#include "process.hpp"
#include "text.hpp"

namespace tolvane {

// Trims the program's output to a name, using the fallback when the run fails, the output is not
// UTF-8 or nothing is left after trimming.
std::string short_hostname() {
  constexpr const char* fallback = "this machine";
  auto result = run_program({"hostname", "-s"}, Capture::StandardOutput);
  if (!result || !text::is_utf8(result->out)) return fallback;
  std::string_view name = text::trim(result->out);
  if (name.empty()) return fallback;
  return std::string(name);
}

}  // namespace tolvane
