// Browser opening through the desktop's opener on a detached thread.
#include "hub/browser.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "hub/urls.hpp"

#include <string>
#include <system_error>
#include <thread>

namespace tolvane::hub {
namespace {

const log::Target logger{"tolvane::hub"};

}  // namespace

bool is_openable_web_address(std::string_view address) {
  if (address.empty() || address.front() == '-') return false;
  auto scheme = hub_url_scheme(address);
  // hub_url_scheme trims; the opener gets the text as given, so it must
  // begin with the scheme itself.
  if (!scheme) return false;
  std::string_view lead = address.substr(0, scheme->size());
  for (size_t i = 0; i < lead.size(); ++i)
    if ((lead[i] | 0x20) != (*scheme)[i]) return false;
  return address.substr(scheme->size(), 3) == "://";
}

void open_in_browser(std::string_view address) {
  if (!is_openable_web_address(address)) {
    logger.warn("hub :: not opening {}: only http and https addresses go to the browser",
                redact_url(address));
    return;
  }
  std::string copy(address);
  try {
    std::thread([copy = std::move(copy)] {
      auto result = run_program({"xdg-open", copy}, Capture::Inherit);
      if (!result)
        logger.warn("hub :: could not open {}: {}", redact_url(copy), result.error().message);
    }).detach();
  } catch (const std::system_error& failure) {
    logger.warn("hub :: could not open {}: failed to spawn thread ({})", redact_url(address),
                failure.what());
  }
}

}  // namespace tolvane::hub
