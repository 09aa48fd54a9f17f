// Host facts gathered from child programs.
#include "base/host.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include <base/utf8.hpp>
#include <base/white_space.hpp>

namespace tolvane {

// Runs the system's hostname program and trims its output; a missing result, invalid UTF-8 or
// nothing but white space gives the fallback, so the name is never empty.
std::string short_hostname() {
  constexpr const char* fallback = "this machine";
  auto result = run_program({"hostname", "-s"}, Capture::StandardOutput);
  if (!result || !::base::is_valid_utf8(result->out)) return fallback;
  std::string_view name = ::base::trim_white_space(result->out);
  if (name.empty()) return fallback;
  return std::string(name);
}

}  // namespace tolvane
