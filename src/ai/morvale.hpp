// The hub's hosted models as a model provider ("morvale"): one
// server-streaming gRPC call, PersonModels/Chat, made as the signed-in user
// of the chosen morvale, through the hub's public door.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nuvix_ai/provider.hpp>

namespace tolvane::ai {

// The end of a hosted reply as the service reports it.
struct HostedDone {
  std::string finish_reason;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::string model;
  std::string reason_code;
  std::string reason;
};

// The reply of a finished call, or the service's refusal (HTTP 400 for
// provider "morvale"). Token counts are capped at 32 bits and their total
// saturates.
std::expected<nuvix_ai::AiResponse, nuvix_ai::AiError> hosted_reply_from_done(const HostedDone& done,
                                                                                const std::string& text,
                                                                                const std::string& chosen_model);

// True when every byte of `value` may travel in a gRPC header (printable
// ASCII, 0x20 to 0x7E): the gRPC library ends the process on anything else.
bool header_value_ok(std::string_view value);

}  // namespace tolvane::ai
