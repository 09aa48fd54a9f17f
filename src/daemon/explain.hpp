// What a proposed button would do, written by tolvane from the tool call
// itself and never by the model: which files with how many characters,
// which command in which folder, which plug-in arguments, with warnings
// for hidden files, paths outside the working folder, unknown plug-in
// tools and arguments a tool does not document.
#pragma once

#include "daemon/tool_call.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

struct PluginRegistry;

// A plug-in tool's argument schema text by the tool's name; none when no
// plug-in offers the tool.
using ToolCatalogue = std::function<std::optional<std::string>(std::string_view tool)>;
// The catalogue of the registry's tools (an empty one without a registry).
ToolCatalogue plugin_catalogue(const PluginRegistry* registry);

// The arguments a plug-in call's account shows first, in this order.
extern const std::array<std::string_view, 55> TARGET_ARG_NAMES;

// The account of one call: lines each starting with two blanks. `folder`
// is the hot tile's working folder.
std::string explain_actions(const ToolCall& call, const ToolCatalogue& catalogue,
                            const std::optional<std::string>& folder);
// The label of the button that runs the call.
std::string action_button_label(const ToolCall& call);
// The account of a scheduled entry; `when` is written by the caller.
std::string explain_schedule(std::string_view when, std::string_view mode, const std::optional<std::string>& body,
                             const ToolCall* tool, const std::optional<std::string>& note,
                             const ToolCatalogue& catalogue, const std::optional<std::string>& folder);

// A value after a blank on the same line, or as quoted lines under it when
// it has several; cleaned for display and cut to `max_chars` with the
// number of characters cut.
std::string inline_or_quoted(std::string_view text, std::size_t max_chars);
// "  {label}:{value}".
std::string labeled_field(std::string_view label, std::string_view text, std::size_t max_chars);
// " ⚠ " with what is odd about the path (hidden, outside the working
// folder), or nothing.
std::string path_warning(std::string_view path, const std::optional<std::string>& folder);
// The argument names a plug-in tool's schema text documents, in order.
std::vector<std::string> schema_arg_names(std::string_view schema);

}  // namespace tolvane::daemon
