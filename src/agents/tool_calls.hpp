// A coding agent's tool call in plain words: the one-line summary, the
// step line with its verb, and the detail sections a step opens into.
// Inputs are JSON values as the reader gives them; nothing here fails, a
// missing or mistyped field only leaves its part out.
#pragma once

#include "agents/activity_text.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::agents {

// The trimmed string field `key` of an object, when not blank.
std::optional<std::string> json_str_trimmed(const nlohmann::json& value, std::string_view key);

// One line of at most 80 characters: the most telling detail of a call.
std::string tool_use_summary(std::string_view name, const nlohmann::json& input);

// The step line: the tool's verb before the detail ("read main.rs").
std::string tool_verb_line(std::string_view name, std::string_view detail);

// "{tool} · {server}" for "mcp__{server}__{tool}" with both parts present.
std::optional<std::string> mcp_tool_label(std::string_view name);

// The host part of a URL, brackets kept for an address in brackets.
std::optional<std::string> url_hostname(std::string_view url);

// The detail sections of a call of the coding agent's own tools.
std::vector<StepSection> claude_tool_sections(std::string_view name, const nlohmann::json& input);

// The value as indented JSON, cut at 32,768 bytes with "\n…more not shown".
std::string json_pretty_capped(const nlohmann::json& value);

// "[x] done", "[…] going", "[ ] to do" lines for at most 200 items.
std::string todo_checklist(const nlohmann::json& items);

}  // namespace tolvane::agents
