// The pieces of a chat run on the local AI bridge, shown for the tests: the
// "studio.chat" parameters, the run's start, the event filter and the
// reply built from the run's end.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nuvix_ai/provider.hpp>

#include "ai/zintap.hpp"

namespace tolvane::ai {

// A run started on the bridge; its events arrive on the connection it was
// started on.
struct ChatRun {
  std::string run_id;
  std::string model;
  std::chrono::steady_clock::time_point started;
};

Json bridge_chat_params(const std::string& model, const nuvix_ai::AiRequest& request);

// Picks the model and starts the run on an open connection (the caller
// connects, so that it can interrupt the connection from another thread).
std::expected<ChatRun, nuvix_ai::AiError> bridge_chat_request(BridgeConnection& connection,
                                                             const std::string& provider_model,
                                                             const nuvix_ai::AiRequest& request);

std::optional<Json> bridge_event_for_run(const Json& value, std::string_view run_id);

nuvix_ai::AiResponse bridge_reply_from_done(const Json& event, const std::string& model, const std::string& gathered);

}  // namespace tolvane::ai
