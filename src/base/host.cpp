// Host facts gathered from child programs.
#include "base/host.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include <base/utf8.hpp>
#include <base/white_space.hpp>

namespace tolvane {

std::string short_hostname() {
  constexpr const char* fallback = "this machine";
  auto result = run_program({"hostname", "-s"}, Capture::StandardOutput);
  if (!result || !::base::is_valid_utf8(result->out)) return fallback;
  std::string_view name = ::base::trim_white_space(result->out);
  if (name.empty()) return fallback;
  return std::string(name);
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  std::string_view name = h;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    return close != std::string_view::npos && name.substr(1, close - 1) == "::1";
  }
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (name == "localhost") return true;
  if (!name.starts_with("127.")) return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace tolvane
