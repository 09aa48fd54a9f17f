// The accounts of proposed tool calls, one per kind, every value capped.
#include "daemon/explain.hpp"

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "daemon/actions.hpp"
#include "daemon/file_tools.hpp"
#include "daemon/plugins.hpp"
#include "daemon/reply_lines.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tolvane::daemon {

// plugin_account walks this list before it sorts the remaining arguments by name, so the order
// here is the order on screen. The count is part of the type: a new name needs it raised here and
// in the header. Too many names do not compile, while too few would leave empty ones at the end.
const std::array<std::string_view, 55> TARGET_ARG_NAMES{
    "repo",         "branch",      "base",           "target",       "ref",        "sha",
    "path",         "file",        "vibe",           "chain",        "merge",      "strategy",
    "state",        "action",      "conversation",   "reply_to",     "message",    "person",
    "page",         "parent",      "space",          "agent",        "session",    "new_session",
    "assignment",   "question",    "run",            "enclave_id",   "parent_post_id", "project",
    "key",          "to",          "event",          "calendar",     "status",     "number",
    "id",           "slug",        "visibility",     "enabled",      "fix_mode",   "launch",
    "again",        "push",        "fixes",          "vibes",        "attendees",  "optional_attendees",
    "start",        "end",         "mentions",       "allow_command", "remove",    "reopen",
    "closes",
};

namespace {

std::string clip(std::string_view text, std::size_t n) { return one_line_clip(text, n); }

// What an `env` value shows when its name says it is a credential: the
// account is kept in chat.jsonl and shown on screen, neither of which may
// hold a secret in the clear.
constexpr std::string_view hidden_value = "(hidden)";

// Looks for the words anywhere in the name and in any case, so `api_token` is hidden, and so is a
// name like `KEYBOARD` that merely contains one of them.
bool names_a_secret(std::string_view name) {
  std::string upper(name);
  // The unsigned char parameter matters: std::toupper is undefined for the negative values a plain
  // char can have with non-ASCII bytes.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (std::string_view word : {"TOKEN", "KEY", "SECRET", "PASSWORD"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

// Splits at both kinds of slash and keeps empty parts, so "/a//b" gives "", "a", "", "b", and an
// empty path gives one empty part. The parts are views into `path` and must not outlive it.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final part as a
  // slash would.
  for (std::size_t at = 0; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/' || path[at] == '\\') {
      parts.push_back(path.substr(start, at - start));
      start = at + 1;
    }
  }
  return parts;
}

// Replaces a leading "~" only when it stands alone or before a slash; "~name" stays as written, as
// does the whole path when no home folder is known. Taking the rest from position 1 keeps the
// slash: "~/x" becomes the home folder followed by "/x".
std::string home_expanded(std::string_view path) {
  if (path == "~" || path.starts_with("~/"))
    if (const auto home = home_dir()) return home->string() + std::string(path.substr(1));
  return std::string(path);
}

// Whether `path` lies under `folder`, component by component (empty and
// "." components aside); nothing is looked up on disk.
bool lies_under(std::string_view path, std::string_view folder) {
  auto significant = [](std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::string_view part : path_components(text))
      if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
  };
  const std::vector<std::string_view> inner = significant(path), outer = significant(folder);
  // An empty folder would count as the start of every path, so it is ruled out here. The size test
  // also keeps std::equal from reading past the end of `inner`.
  if (outer.empty() || inner.size() < outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

// Gathers the single path and the `files` list into one sequence, the single one first, then
// writes one entry for each. The pairs are views into `call`, which outlives them. No blank
// follows the last colon because inline_or_quoted starts its result with a blank or a line break.
std::string files_account(const WriteFile& call, const std::optional<std::string>& folder) {
  std::vector<std::pair<std::string_view, std::string_view>> files;
  if (call.path) files.emplace_back(*call.path, call.contents ? std::string_view(*call.contents) : std::string_view());
  if (call.files)
    for (const FileWrite& file : *call.files) files.emplace_back(file.path, file.contents);
  if (files.empty()) return "  (no file given — it will fail)";
  constexpr std::size_t shown = 10;
  std::string out;
  for (std::size_t n = 0; n < files.size() && n < shown; ++n) {
    const auto& [path, contents] = files[n];
    if (n) out += "\n";
    out += fmt::format("  writes {} ({} chars){}:{}", clip(path, 200), base::utf8_length(contents),
                       path_warning(path, folder), inline_or_quoted(contents, 300));
  }
  // The heading counts what was left out: 12 files give ten entries and "… and 2 more files".
  if (files.size() > shown) out += fmt::format("\n  … and {} more files", files.size() - shown);
  return out;
}

// Takes its list from tool_paths, as delete_file does, so the account names the same paths in the
// same order as the deletion, with empty ones and repeats gone. With 23 paths it lists 20 and adds
// "… and 3 more".
std::string delete_account(const DeleteFile& call, const std::optional<std::string>& folder) {
  const std::vector<std::string> paths = tool_paths(call.path, call.paths);
  constexpr std::size_t shown = 20;
  std::string out = "  deletes, with no trash to restore from:";
  for (std::size_t n = 0; n < paths.size() && n < shown; ++n)
    out += fmt::format("\n  - {}{}", clip(paths[n], 200), path_warning(paths[n], folder));
  if (paths.size() > shown) out += fmt::format("\n  … and {} more", paths.size() - shown);
  return out;
}

// The call's own folder wins over the one handed in by the caller; the home directory is named
// only when neither is given.
std::string where_it_runs(const std::optional<std::string>& own, const std::optional<std::string>& folder) {
  if (own) return clip(*own, 160);
  if (folder) return clip(*folder, 160);
  return "your home directory";
}

// Puts the folder and the command first, then stdin and the environment when they are not empty,
// and always ends with the shell and the timeout.
std::string terminal_account(const Terminal& call, const std::optional<std::string>& folder) {
  std::string out = fmt::format("  runs in {}:{}", where_it_runs(call.cwd, folder), inline_or_quoted(call.command, 2000));
  if (call.stdin_text && !call.stdin_text->empty()) out += "\n" + labeled_field("stdin", *call.stdin_text, 300);
  if (call.env && !call.env->empty()) {
    std::string entries;
    for (const auto& [name, value] : *call.env) {  // a map: in name order
      if (!entries.empty()) entries += ' ';
      // The value is swapped for the placeholder before the entries are joined, so the secret
      // never enters the text that is cut and shown; the name stays visible. API_KEY=abc and
      // LANG=C give "API_KEY=(hidden) LANG=C".
      entries += fmt::format("{}={}", name, names_a_secret(name) ? hidden_value : std::string_view(value));
    }
    out += "\n" + labeled_field("env", entries, 300);
  }
  // The defaults `sh` and 60 are written out here, not read from the call, so this line holds only
  // as long as the code that runs the command uses the same ones.
  out += fmt::format("\n  shell: {} · timeout {}s", call.shell ? clip(*call.shell, 20) : std::string("sh"),
                     call.timeout_secs.value_or(60));
  return out;
}

// Lists the arguments in three groups: documented ones named in TARGET_ARG_NAMES, then the others
// by name, then those the schema does not document, under a warning. If the schema names `repo`
// and `zeta`, the arguments alpha, repo and zeta come out as repo, zeta, and then alpha below the
// warning.
std::string plugin_account(const Plugin& call, const ToolCatalogue& catalogue) {
  std::vector<std::string> lines;
  // The catalogue may be an empty std::function, and calling one throws, so it is tested first;
  // without it the tool counts as unknown.
  const std::optional<std::string> schema = catalogue ? catalogue(call.tool) : std::nullopt;
  std::set<std::string, std::less<>> documented;
  if (!schema)
    lines.push_back(fmt::format("  ⚠ `{}` is not a tool any plugin offers — running it will fail", clip(call.tool, 80)));
  else
    for (std::string& name : schema_arg_names(*schema)) documented.insert(std::move(name));
  // An unknown tool has no documented names to compare with, so `undocumented` then answers false
  // for every argument, and the one warning about the tool stands for them all.
  const bool known = schema.has_value();
  auto undocumented = [&](std::string_view name) { return known && !documented.contains(name); };

  const records::Json& args = call.args;
  // A missing argument object and an empty one read the same to the user, so both get the same
  // line.
  if (args.is_null() || (args.is_object() && args.empty())) {
    lines.emplace_back("  (no arguments)");
  } else if (args.is_object()) {
    std::set<std::string, std::less<>> shown;
    for (std::string_view name : TARGET_ARG_NAMES) {
      const auto found = args.find(std::string(name));
      // An undocumented name is passed over without being put in `shown`, which lets the pass over
      // all members below find it again and place it under the warning.
      if (found == args.end() || undocumented(name)) continue;
      lines.push_back(labeled_field(name, json_value_text(*found), 200));
      shown.emplace(name);
    }
    // Collects pointers to the values instead of copies; they stay good because `args` is not
    // changed here. The sort makes the order independent of how the JSON type stores its members.
    std::vector<std::pair<std::string, const records::Json*>> members;
    for (auto it = args.begin(); it != args.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, const records::Json*>> odd;
    for (const auto& member : members) {
      if (shown.contains(member.first)) continue;
      if (undocumented(member.first)) odd.push_back(member);
      else lines.push_back(labeled_field(member.first, json_value_text(*member.second), 300));
    }
    if (!odd.empty()) {
      lines.push_back(fmt::format("  ⚠ {} not in `{}`'s documented arguments:",
                                  odd.size() == 1 ? std::string("1 argument") : fmt::format("{} arguments", odd.size()),
                                  clip(call.tool, 80)));
      constexpr std::size_t shown_odd = 6;
      // The extra two blanks set these arguments under their warning. Eight of them give six lines
      // and "… and 2 more", while the warning itself names the full eight.
      for (std::size_t n = 0; n < odd.size() && n < shown_odd; ++n)
        lines.push_back("  " + labeled_field(odd[n].first, json_value_text(*odd[n].second), 120));
      if (odd.size() > shown_odd) lines.push_back(fmt::format("    … and {} more", odd.size() - shown_odd));
    }
  } else {
    // Arguments that are no object, such as a list or a bare string, have no names to sort or
    // check, so they are shown whole as compact JSON.
    lines.push_back(labeled_field("args", json::write(args, json::Layout::Compact), 300));
  }
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) out += (n ? "\n" : "") + lines[n];
  return out;
}

}  // namespace

// The returned function keeps the bare pointer, so the registry must outlive it. Without a
// registry it finds nothing for any name, and plugin_account then warns that the tool is unknown.
ToolCatalogue plugin_catalogue(const PluginRegistry* registry) {
  if (!registry) return [](std::string_view) { return std::optional<std::string>(); };
  return [registry](std::string_view tool) -> std::optional<std::string> {
    const auto found = registry->index.find(tool);
    if (found == registry->index.end()) return std::nullopt;
    // The index maps a tool's name to its position in `tools`, so the two must be kept in step.
    return registry->tools[found->second].first.args_schema;
  };
}

// Cleans first, cuts second and chooses the layout last, so the cap counts characters of the
// cleaned text. A text whose first line break lies beyond the cut therefore stays on one line.
// With a cap of 5, "abcdefgh" becomes " abcde… (+3 chars)"; the note about the cut comes on top of
// the cap.
std::string inline_or_quoted(std::string_view text, std::size_t max_chars) {
  std::string value = clean_text(text);
  const std::size_t length = base::utf8_length(value);
  if (length > max_chars)
    value = fmt::format("{}… (+{} chars)", base::utf8_prefix(value, max_chars), length - max_chars);
  if (value.find('\n') == std::string::npos) return " " + value;
  std::string out;
  std::size_t start = 0;
  // The test includes the end position so that a closing line break still gives its empty last
  // line: "a\n" is quoted as two lines. The step past the end then stops the loop.
  while (start <= value.size()) {
    std::size_t end = value.find('\n', start);
    if (end == std::string::npos) end = value.size();
    std::string_view line(value.data() + start, end - start);
    // Takes off the carriage return of a CRLF line ending, which is not part of the line's words.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "\n    │ ";
    out += line;
    start = end + 1;
  }
  return out;
}

// The label is clipped too, because for a plug-in call it is an argument name out of the call and
// can have any length. The value brings its own leading blank or line break, hence none after the
// colon.
std::string labeled_field(std::string_view label, std::string_view text, std::size_t max_chars) {
  return fmt::format("  {}:{}", clip(label, 60), inline_or_quoted(text, max_chars));
}

// Judges the spelling alone and asks nothing of the disk, so links are not followed here; the file
// tools resolve those before they apply their own rules.
std::string path_warning(std::string_view path, const std::optional<std::string>& folder) {
  bool hidden = false;
  for (std::string_view part : path_components(path))
    if (part.starts_with('.') && part != "." && part != "..") hidden = true;
  // Two dots anywhere in the text are enough, so "a/../b" is marked although it comes back to
  // where it began. The check prefers a warning too many.
  bool outside = path.find("..") != std::string_view::npos;
  // A relative path without two dots counts as inside the folder. Only paths from the root, from
  // "~" or from a drive such as "C:\" need comparing with it.
  const bool absolute = path.starts_with('/') || path.starts_with('~') ||
                        (path.size() >= 3 && path[1] == ':' && path[2] == '\\');
  // Both sides are expanded so that "~/p/a.txt" is found inside "/home/u/p" when the home folder
  // is "/home/u". With no folder known, every absolute path counts as outside.
  if (!outside && absolute) outside = !folder || !lies_under(home_expanded(path), home_expanded(*folder));
  if (!hidden && !outside) return "";
  std::string out = " ⚠ ";
  if (hidden) out += "a hidden file or folder";
  if (hidden && outside) out += ", ";
  if (outside) out += "outside the working directory";
  return out;
}

// Reads the schema as plain text, not with a parser: a word counts as an argument name by the
// character before it and the one after it. "{repo, branch?, number}" gives repo, branch and
// number, since they are followed by ",", "?" and "}".
std::vector<std::string> schema_arg_names(std::string_view schema) {
  auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  auto start_char = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < schema.size()) {
    // Keeps a scan from starting in the middle of a word, and leaves out words right after "#" or
    // ".", so "user.name," yields nothing.
    const bool after_name = at > 0 && (name_char(schema[at - 1]) || schema[at - 1] == '#' || schema[at - 1] == '.');
    if (!start_char(schema[at]) || after_name) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < schema.size() && name_char(schema[end])) ++end;
    // A word that ends the text gets a null character here, matches none of the endings below and
    // is not taken.
    const char next = end < schema.size() ? schema[end] : '\0';
    const bool follows = next == ',' || next == ':' || next == '?' || next == '}' ||
                         (next == ' ' && end + 1 < schema.size() && (schema[end + 1] == '(' || schema[end + 1] == '|'));
    std::string name(schema.substr(at, end - at));
    // A repeated name is kept once, at its first place.
    if (follows && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    at = end;
  }
  return names;
}

// The tool name is cut to 56 before "Run " goes in front, which leaves room for both within the 64
// of the whole label. Other calls are labelled by their summary.
std::string action_button_label(const ToolCall& call) {
  if (const auto* plugin = std::get_if<Plugin>(&call)) return clip("Run " + clip(plugin->tool, 56), 64);
  return clip(tool_call_summary(call), 64);
}

// Chooses the wording by mode, compared without regard to case. A tool entry is explained by
// explain_actions, which in turn calls this method for schedule calls. An unknown mode is shown by
// its own name, cut to 20.
std::string explain_schedule(std::string_view when, std::string_view mode, const std::optional<std::string>& body,
                             const ToolCall* tool, const std::optional<std::string>& note,
                             const ToolCatalogue& catalogue, const std::optional<std::string>& folder) {
  const std::string kind = text::ascii_lower(clip(mode, 20));
  const std::string_view said = body ? std::string_view(*body) : std::string_view();
  std::string out;
  if (kind == "reminder") {
    out = fmt::format("  schedules a reminder {}:{}", when, inline_or_quoted(said, 500));
  } else if (kind == "prompt") {
    out = fmt::format("  schedules a note to itself {} — it comes back as its own note, not as you:{}", when,
                      inline_or_quoted(said, 500));
  } else if (kind == "tool" && tool) {
    // A schedule inside a schedule is named, not followed.
    const bool nested = std::holds_alternative<ScheduleAt>(*tool) || std::holds_alternative<ScheduleEvery>(*tool);
    // Using the summary for a nested schedule ends the mutual calls with explain_actions after one
    // level, however deep the call is built.
    const std::string inner =
        nested ? "  " + clip(tool_call_summary(*tool), 200) : explain_actions(*tool, catalogue, folder);
    out = fmt::format("  schedules `{}` to run on its own {}:\n{}", action_button_label(*tool), when, inner);
  } else if (kind == "tool") {
    out = fmt::format("  schedules a tool {} (none given — it will fail)", when);
  } else {
    out = fmt::format("  schedules a `{}` entry {}", kind, when);
  }
  // A note of nothing but white space is left out, so no empty "note:" line appears.
  if (note && !base::trim_white_space(*note).empty()) out += "\n" + labeled_field("note", *note, 200);
  return out;
}

std::string explain_actions(const ToolCall& call, const ToolCatalogue& catalogue,
                            const std::optional<std::string>& folder) {
  // The branches are picked at compile time by the exact type of the call. A new kind of call
  // still compiles and falls to the last branch, where it shows only its one-line summary, so one
  // whose details matter to the user needs a branch of its own.
  return std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, WriteFile>) return files_account(c, folder);
        else if constexpr (std::is_same_v<T, DeleteFile>) return delete_account(c, folder);
        else if constexpr (std::is_same_v<T, AppendDaemonMd>)
          return "  adds a line to daemon.md, which every later turn reads:" + inline_or_quoted(c.line, 500);
        else if constexpr (std::is_same_v<T, SaveMemory>) {
          std::string tags;
          // The tags are joined first and clipped as a whole, so many short tags share the one
          // limit of 120.
          for (const std::string& tag : c.tags) tags += (tags.empty() ? "" : ", ") + tag;
          return fmt::format("  saves a {} memory{}, recalled in later turns:{}", clip(c.memory_kind, 30),
                             c.tags.empty() ? std::string() : fmt::format(" [{}]", clip(tags, 120)),
                             inline_or_quoted(c.body, 500));
        } else if constexpr (std::is_same_v<T, UpdateUserModel>)
          return "  changes its view of you:" +
                 inline_or_quoted(json::write(user_model_delta_json(c.delta), json::Layout::Compact), 300);
        else if constexpr (std::is_same_v<T, BrowseWeb>) return "  fetches" + inline_or_quoted(c.url, 500);
        else if constexpr (std::is_same_v<T, Shell>)
          return fmt::format("  runs in {}:{}", where_it_runs(std::nullopt, folder), inline_or_quoted(c.command, 2000));
        else if constexpr (std::is_same_v<T, RunInTab>)
          return "  types into the hot tile's prompt — nothing runs until you press Enter:" +
                 inline_or_quoted(c.command, 2000);
        else if constexpr (std::is_same_v<T, Terminal>) return terminal_account(c, folder);
        else if constexpr (std::is_same_v<T, ScheduleAt>)
          return explain_schedule(fmt::format("at {}", clip(c.at, 60)), c.mode, c.body, c.tool ? &**c.tool : nullptr,
                                  c.note, catalogue, folder);
        else if constexpr (std::is_same_v<T, ScheduleEvery>) {
          // Builds the phrase piece by piece: an interval of 300 with a limit of 3 runs and no end
          // reads "every 300s, at most 3 times".
          std::string when = fmt::format("every {}s", c.interval_secs);
          if (c.until) when += fmt::format(" until {}", clip(*c.until, 60));
          if (c.max_runs) when += fmt::format(", at most {} times", *c.max_runs);
          return explain_schedule(when, c.mode, c.body, c.tool ? &**c.tool : nullptr, c.note, catalogue, folder);
        } else if constexpr (std::is_same_v<T, CancelSchedule>)
          return "  cancels schedule entry " + clip(c.id, 60);
        else if constexpr (std::is_same_v<T, Plugin>) return plugin_account(c, catalogue);
        else return "  " + clip(tool_call_summary(call), 200);
      },
      static_cast<const ToolCallVariant&>(call));
}

}  // namespace tolvane::daemon
