// The bodies of the storage, request, message, clock and randomness
// imports, each in the bridge's shape: the host state and the arguments
// as 64-bit floats; the bridge has already tested the row's capability.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace vesk {

struct HostState;
using ImportAnswer = std::expected<double, std::string>;

// Storage (key-value; the file rows answer -1 and do nothing).
ImportAnswer kv_set_body(HostState& host, std::span<const double> args);
ImportAnswer kv_del_body(HostState& host, std::span<const double> args);
ImportAnswer kv_get_body(HostState& host, std::span<const double> args);
ImportAnswer kv_keys_body(HostState& host, std::span<const double> args);

// Requests to the host and messages for it.
ImportAnswer host_call_body(HostState& host, std::span<const double> args);
ImportAnswer ai_body(HostState& host, std::span<const double> args);
ImportAnswer text_prompt_body(HostState& host, std::span<const double> args);
ImportAnswer realtime_subscribe_body(HostState& host, std::span<const double> args);
ImportAnswer realtime_publish_body(HostState& host, std::span<const double> args);
ImportAnswer notify_body(HostState& host, std::span<const double> args);
ImportAnswer open_url_body(HostState& host, std::span<const double> args);
ImportAnswer set_embed_body(HostState& host, std::span<const double> args);

// The topics of every subscription held, in subscription order, to the
// realtime link (when the store has one).
void send_subscriptions(HostState& host);

}  // namespace vesk
