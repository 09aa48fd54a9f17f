// What the AI settings and the hosted-models provider need of the hub side:
// two process-wide flags kept by the hub's door worker, the signed-in
// session, the door's address and the hub's default hosted model. The hub
// client installs the readers; until it does there is no session and no
// hosted model.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nuvix_ai/records.hpp>

namespace tolvane::ai {

// The signed-in session as a model call needs it.
struct HubSession {
  std::string host;
  std::string morvale_id;
  nuvix_ai::Secret token;
};

struct HubLink {
  // The current session; none when there is no hub client or no sign-in.
  std::function<std::optional<HubSession>()> session;
  // The gRPC endpoint of the hub's public door for a host; none when no
  // usable endpoint results.
  std::function<std::optional<std::string>(std::string_view host)> door_url;
  // The hub's default hosted model (the entry marked default, else the
  // first); none when the list is empty.
  std::function<std::optional<std::string>()> current_person_model;
};

// One entry of the hub's hosted-model list, as the model pickers show it.
struct HostedModel {
  std::string model_id;  // what a picker stores
  std::string name;
  struct Price {
    double in_per_million = 0;   // the hub's credits per million input tokens
    double out_per_million = 0;  // and output tokens
  };
  std::optional<Price> price;  // none: the workspace pays with its own key
  bool vision = false;
};

// "name · 0.25 / 1.50 Cz per 1M tokens · sees pictures"; without a price
// "name · your Morvale's own key".
std::string hosted_model_label(const HostedModel& entry);

// Replaces the readers; any member left empty reads as "none".
void set_hub_link(HubLink link);
HubLink hub_link();

// True while the hub's door is up and lists at least one hosted model.
// Written by the hub's door worker, read anywhere without a lock.
std::atomic<bool>& hosted_models_available();

// True while the hub's public gRPC door answers. Same rules.
std::atomic<bool>& hub_door_open();

}  // namespace tolvane::ai
