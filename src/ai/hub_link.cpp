// The hub readers and flags. The readers sit behind a mutex because the hub
// client may install them while a model call reads them on a worker thread.
#include "ai/hub_link.hpp"

#include <fmt/format.h>

#include <mutex>

namespace tolvane::ai {
namespace {

std::mutex link_mutex;
HubLink& link_slot() {
  static HubLink link;
  return link;
}

}  // namespace

std::string hosted_model_label(const HostedModel& entry) {
  const std::string price = entry.price ? fmt::format(" \u00b7 {:.2f} / {:.2f} Cz per 1M tokens", entry.price->in_per_million,
                                                      entry.price->out_per_million)
                                        : std::string(" \u00b7 your Morvale's own key");
  return fmt::format("{}{}{}", entry.name, price, entry.vision ? " \u00b7 sees pictures" : "");
}

void set_hub_link(HubLink link) {
  std::lock_guard lock(link_mutex);
  link_slot() = std::move(link);
}

HubLink hub_link() {
  std::lock_guard lock(link_mutex);
  return link_slot();
}

std::atomic<bool>& hosted_models_available() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& hub_door_open() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace tolvane::ai
