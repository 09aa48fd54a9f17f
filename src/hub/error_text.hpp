// The sentences users read when a service request fails: the shared ones,
// which name what was being fetched, and the labelled ones of the calendar,
// the knowledge search, the chat threads and the page-writing path.
#pragma once

#include "hub/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::hub {

// A one-line preview: control characters out, words joined by single
// spaces, at most `limit` characters with "…" when it was longer.
std::string one_line_clip(std::string_view text, std::size_t limit);

// Which credential a service connection sends, for the refusal sentence.
enum class Credential { PluginPat, ServicePat, MorvalePat };

// A hub service's connection as the per-call requests read it.
struct ServiceConnection {
  std::string base_url;
  std::chrono::nanoseconds timeout{std::chrono::seconds(25)};
  std::optional<Secret> token;
  Credential credential = Credential::MorvalePat;
};

// The agent platform's sentence for a failed request about `label`;
// `changes` when the request changes something.
std::string agent_platform_error_text(const ServiceConnection& connection, const HubError& error,
                                      std::string_view label, bool changes);
// 404 names the label; a time-out warns that the change may have happened.
std::string service_error_text(const HubError& error, std::string_view label);
// The same, with the message of a JSON error body when there is one.
std::string service_error_detail(const HubError& error, std::optional<std::string_view> label);

std::string agenda_error_text(HubError error);
std::string knowledge_search_error_text(const ServiceConnection& connection, HubError error);
std::string chat_threads_error_text(HubError error);
std::string parent_page_error_text(std::string_view id, HubError error);
std::string page_write_error_text(std::string_view space, std::optional<std::string_view> parent, HubError error);

}  // namespace tolvane::hub
