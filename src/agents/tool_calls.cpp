// Tool-call summaries, verbs and detail sections.
#include "agents/tool_calls.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <fmt/format.h>

#include <filesystem>

#include "base/json.hpp"

namespace tolvane::agents {
namespace {

// Fields of the input object: a non-empty string, a count, a true flag.
std::optional<std::string> str_field(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  // An empty string counts as missing, so callers leave its section out. A string of blanks still
  // passes here, unlike in json_str_trimmed.
  if (it == input.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A missing, mistyped and empty field all come back as "". This suits sections that are shown
// either way, such as the two sides of an edit, where an empty side means pure insertion or
// deletion.
std::string str_or_empty(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::optional<std::uint64_t> count_field(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  // True for signed and unsigned integers alike. A number written as 3.0 is a float to the JSON
  // library and gives no count.
  if (it == input.end() || !it->is_number_integer()) return std::nullopt;
  // Read as unsigned first: a value above the signed 64-bit maximum would not survive the signed
  // read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Only a JSON true counts; the string "true" and the number 1 do not.
bool true_field(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return false;
  auto it = input.find(key);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// The last component of a path when it is a plain name, else the path.
std::string last_component(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  // "src/main.rs" gives "main.rs", but "src/" has an empty last component and "a/.." ends in "..",
  // so both come back whole rather than as a blank or meaningless name.
  if (name.empty() || name == "." || name == ".." || !::base::is_valid_utf8(name)) return path;
  return name;
}

std::optional<std::string> file_detail(const nlohmann::json& input, const char* key) {
  auto path = json_str_trimmed(input, key);
  if (!path) return std::nullopt;
  return last_component(*path);
}

// Names match exactly, case included. An empty result means the tool has no verb, and
// tool_verb_line then shows the detail alone; Bash is such a tool. The colon in "started a
// helper:" expects a detail after it.
std::string_view tool_verb(std::string_view name) {
  if (name == "Read") return "read";
  if (name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") return "edited";
  if (name == "Write") return "wrote";
  if (name == "Grep") return "searched for";
  if (name == "Glob") return "looked for";
  if (name == "Task" || name == "Agent") return "started a helper:";
  if (name == "Skill") return "used the skill";
  if (name == "WebFetch") return "fetched";
  if (name == "WebSearch") return "searched the web for";
  return {};
}

void add(std::vector<StepSection>& out, std::string title, StepSection::Body body, std::string text,
         std::string after = {}) {
  // The two sides of a Pair pass through unclipped, so a caller adding one must bound both itself,
  // as the Edit branch does.
  if (body != StepSection::Body::Pair) text = clip_bytes_note(text, step_text_bytes);
  out.push_back(StepSection{std::move(title), body, std::move(text), std::move(after)});
}

// Cuts a text at a character boundary to at most `room` bytes.
std::string_view cut_to(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text;
  // text[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back to that character's lead byte. With "aé" (3 bytes) and
  // room 2, text[2] is a continuation byte and text[1] a lead byte, so "a" is kept. The index is
  // in range because the text is longer than room here.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Appends `piece` while room is left; false once the text is full.
bool append_capped(std::string& out, std::string_view piece, std::size_t cap) {
  // The sizes are unsigned, so a text already past the cap must give 0 here instead of wrapping to
  // a huge room.
  const std::size_t room = cap > out.size() ? cap - out.size() : 0;
  const std::string_view kept = cut_to(piece, room);
  out.append(kept);
  // An exact fit still returns true; the next non-empty piece then adds nothing and returns false.
  // On false, the part of the piece that did fit stays in the text.
  return kept.size() == piece.size();
}

// Lists at most 32 questions with at most 32 options each, a blank line between questions. An
// entry that is not an object adds no words but still uses up one of the 32 places.
std::string questions_text(const nlohmann::json& questions) {
  std::string out;
  std::size_t n = 0;
  for (const auto& q : questions) {
    if (n == 32) break;
    if (n++ > 0 && !append_capped(out, "\n\n", step_text_bytes)) break;
    if (!append_capped(out, str_or_empty(q, "question"), step_text_bytes)) break;
    const auto options = q.is_object() ? q.find("options") : q.end();
    if (!q.is_object() || options == q.end() || !options->is_array()) continue;
    std::size_t m = 0;
    // Carries "no room left" out of the options loop, since a break there ends only the inner loop
    // and the next question would otherwise be tried.
    bool full = false;
    for (const auto& option : *options) {
      if (m++ == 32) break;
      const std::string label = str_or_empty(option, "label");
      const auto description = str_field(option, "description");
      const std::string line =
          description ? fmt::format("\n  · {} — {}", label, *description) : fmt::format("\n  · {}", label);
      if (!append_capped(out, line, step_text_bytes)) {
        full = true;
        break;
      }
    }
    if (full) break;
  }
  return clip_bytes_note(out, step_text_bytes);
}

// All edits share one byte budget, so a call with many changes cannot grow without bound. Each
// edit becomes a Pair section of its own, pushed directly because its sides are clipped here.
void multi_edit_sections(std::vector<StepSection>& out, const nlohmann::json& edits) {
  const std::size_t total = edits.size();
  std::size_t budget = step_text_bytes;
  std::size_t listed = 0;
  for (const auto& edit : edits) {
    // The first edit is listed however small the budget. After it, listing stops at 50 edits or
    // when fewer than 128 bytes remain, too little to show a useful change.
    if (listed == 50 || (listed > 0 && budget < 128)) break;
    // Each side may use half of what is left, and unused room passes on to later edits. From
    // 32,768 bytes, an edit of 1,000 bytes before and 3,000 after leaves 28,768, so the next edit
    // gets up to 14,384 a side.
    const std::size_t half = budget / 2;
    std::string before = clip_bytes_note(str_or_empty(edit, "old_string"), half);
    std::string after = clip_bytes_note(str_or_empty(edit, "new_string"), half);
    const std::size_t used = before.size() + after.size();
    ++listed;
    out.push_back(StepSection{fmt::format("change {} of {}", listed, total), StepSection::Body::Pair,
                              std::move(before), std::move(after)});
    // Clamped at zero because the subtraction is unsigned and would wrap if the clipped sides came
    // out larger than the budget.
    budget = budget > used ? budget - used : 0;
  }
  // With 60 edits of which 50 were listed, the note says "10 more changes not shown".
  if (listed < total)
    out.push_back(StepSection{"note", StepSection::Body::Text, fmt::format("{} more changes not shown", total - listed), {}});
}

}  // namespace

std::optional<std::string> json_str_trimmed(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  // The trimmed view points into the JSON value's own string, so the result is copied out before
  // returning.
  const std::string_view trimmed = ::base::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> url_hostname(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url = url.substr(at + 3);
  // The path, query and fragment go before the search for '@', because they may hold one too:
  // "user@host:8080/a@b" must become "user@host:8080", then "host:8080", then "host". Searching
  // first would leave "b".
  url = url.substr(0, url.find_first_of("#/?"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
  // An IPv6 address has colons of its own, so cutting at the first colon would destroy it.
  // "[::1]:8080" is cut after the bracket instead and gives "[::1]".
  if (url.starts_with('[')) {
    if (auto close = url.find(']'); close != std::string_view::npos) url = url.substr(0, close + 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  // Reached with nothing left when the address has no host, as in a file URL whose path follows
  // the scheme directly.
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<std::string> mcp_tool_label(std::string_view name) {
  if (!name.starts_with("mcp__")) return std::nullopt;
  const std::string_view rest = name.substr(5);
  // The first "__" after the prefix divides the name, so later ones stay in the tool part:
  // "mcp__a_b__c__d" gives "c__d · a_b".
  const auto split = rest.find("__");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view server = rest.substr(0, split);
  const std::string_view tool = rest.substr(split + 2);
  if (server.empty() || tool.empty()) return std::nullopt;
  return fmt::format("{} · {}", tool, server);
}

// Each branch fills the text from the fields that say most about that tool. When none is usable
// the text stays empty, and the tool's own name stands in at the end, so the summary is blank only
// for a blank name.
std::string tool_use_summary(std::string_view name, const nlohmann::json& input) {
  std::string text;
  // Stores a value when there is one and reports whether it did, so branches can chain fallbacks.
  // Moving the string out leaves the optional engaged, so has_value still answers correctly.
  auto pick = [&](std::optional<std::string> value) {
    if (value) text = std::move(*value);
    return value.has_value();
  };
  if (name == "Bash") {
    if (!pick(json_str_trimmed(input, "description"))) {
      const auto command = json_str_trimmed(input, "command");
      // The line is a view into the command string, which must stay alive until the clipped copy
      // is made.
      const std::string_view line = command ? first_nonblank_line(*command) : std::string_view{};
      if (!line.empty()) text = clip_ellipsis(::base::trim_white_space(line), 60);
    }
  } else if (name == "Read" || name == "Edit" || name == "Write") {
    pick(file_detail(input, "file_path"));
  } else if (name == "NotebookEdit") {
    if (!pick(file_detail(input, "notebook_path"))) pick(file_detail(input, "file_path"));
  } else if (name == "Grep") {
    if (auto pattern = json_str_trimmed(input, "pattern")) {
      text = fmt::format("\"{}\"", *pattern);
      if (auto path = json_str_trimmed(input, "path")) text += fmt::format(" in {}", last_component(*path));
    }
  } else if (name == "Glob") {
    pick(json_str_trimmed(input, "pattern"));
  } else if (name == "Task" || name == "Agent") {
    pick(json_str_trimmed(input, "description"));
  } else if (name == "Skill") {
    pick(json_str_trimmed(input, "skill"));
  } else if (name == "WebFetch") {
    if (auto url = json_str_trimmed(input, "url")) pick(url_hostname(*url));
  } else if (name == "WebSearch") {
    pick(json_str_trimmed(input, "query"));
  } else if (name == "SendMessage") {
    if (!pick(json_str_trimmed(input, "summary")))
      if (auto to = json_str_trimmed(input, "to")) text = fmt::format("messaging {}", *to);
  } else if (name == "AskUserQuestion") {
    text = "asking you a question";
  } else if (name == "TodoWrite" || name == "TaskCreate" || name == "TaskUpdate") {
    text = "updating its plan";
  } else if (name == "ToolSearch") {
    text = "loading tools";
  } else if (name == "Workflow") {
    text = "running a workflow";
  } else {
    pick(mcp_tool_label(name));
  }
  if (text.empty()) text = std::string(name);
  // White space is collapsed before clipping, so line breaks inside a description neither split
  // the summary nor use up its 80 characters.
  return clip_ellipsis(collapse_ws(text), 80);
}

std::string tool_verb_line(std::string_view name, std::string_view detail) {
  const std::string_view verb = tool_verb(name);
  if (!verb.empty()) {
    if (!detail.empty()) return fmt::format("{} {}", verb, detail);
    // Without a detail the colon would dangle, so "started a helper:" becomes "started a helper".
    std::string_view bare = verb;
    while (bare.ends_with(':')) bare.remove_suffix(1);
    return std::string(bare);
  }
  if (!detail.empty()) return std::string(detail);
  if (auto label = mcp_tool_label(name)) return *label;
  return std::string(name);
}

std::string json_pretty_capped(const nlohmann::json& value) {
  std::string text = json::write(value, json::Layout::Indented);
  if (text.size() <= step_text_bytes) return text;
  // This cut counts bytes and may land inside a character. The loop below walks whole UTF-8
  // sequences from the start and remembers where the last good one ended, and the text is then
  // shortened to that point.
  text.resize(step_text_bytes);
  std::size_t valid = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = ::base::utf8_sequence_length(text, at);
    // A length of 0 must end the walk: the position would not advance and the loop would never
    // finish.
    if (len == 0) break;
    at += len;
    valid = at;
  }
  text.resize(valid);
  return text + "\n…more not shown";
}

std::string todo_checklist(const nlohmann::json& items) {
  std::string out;
  std::size_t n = 0;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (n == 200) break;
    const std::string status = str_or_empty(item, "status");
    // Any other status, a missing one included, shows as still to do.
    const char* mark = status == "in_progress" ? "[…]" : status == "completed" ? "[x]" : "[ ]";
    // The line break goes before every item but the first, so the list has no trailing one.
    // Collapsing the content keeps each item on a single line.
    const std::string line = fmt::format("{}{} {}", n++ > 0 ? "\n" : "", mark, collapse_ws(str_or_empty(item, "content")));
    if (!append_capped(out, line, step_text_bytes)) break;
  }
  return out;
}

// Picks sections by tool name, then falls back to the raw arguments if nothing was recognised.
// Branches that require an object let other input drop through the chain to that fallback. Edit
// and Write always add a section, even with empty texts, so they never reach it.
std::vector<StepSection> claude_tool_sections(std::string_view name, const nlohmann::json& input) {
  using Body = StepSection::Body;
  std::vector<StepSection> out;
  const bool object = input.is_object();
  auto code = [&](const char* key, const char* title) {
    if (auto v = str_field(input, key)) add(out, title, Body::Code, *v);
  };
  auto text = [&](const char* key, const char* title) {
    if (auto v = str_field(input, key)) add(out, title, Body::Text, *v);
  };
  if (name == "Bash" && object) {
    code("command", "command");
    if (auto why = json_str_trimmed(input, "description")) add(out, "why", Body::Text, *why);
    if (true_field(input, "run_in_background")) add(out, "note", Body::Text, "it runs in the background");
  } else if (name == "Read" && object) {
    code("file_path", "file");
    const auto offset = count_field(input, "offset");
    const auto limit = count_field(input, "limit");
    if (offset && limit) add(out, "lines", Body::Text, fmt::format("{} lines from line {}", *limit, *offset));
    else if (limit) add(out, "lines", Body::Text, fmt::format("the first {}", *limit));
    else if (offset) add(out, "lines", Body::Text, fmt::format("from line {}", *offset));
  } else if (name == "Edit") {
    code("file_path", "file");
    // Both sides are clipped here because add leaves a Pair alone. Two sides of 16,384 bytes
    // together match the 32,768 allowed for a single text.
    add(out, "change", Body::Pair, clip_bytes_note(str_or_empty(input, "old_string"), 16'384),
        clip_bytes_note(str_or_empty(input, "new_string"), 16'384));
    if (true_field(input, "replace_all")) add(out, "note", Body::Text, "every place it appears");
  } else if (name == "MultiEdit") {
    code("file_path", "file");
    if (object)
      if (auto edits = input.find("edits"); edits != input.end() && edits->is_array()) multi_edit_sections(out, *edits);
  } else if (name == "Write") {
    if (object) code("file_path", "file");
    add(out, "content", Body::Code, str_or_empty(input, "content"));
  } else if (name == "Grep" && object) {
    code("pattern", "pattern");
    code("path", "in");
    // The glob and the file type share the title "files"; the type is shown only when there is no
    // glob.
    if (auto files = str_field(input, "glob")) add(out, "files", Body::Code, *files);
    else code("type", "files");
    text("output_mode", "shows");
  } else if (name == "Glob" && object) {
    code("pattern", "pattern");
    code("path", "in");
  } else if ((name == "Task" || name == "Agent") && object) {
    text("description", "helper");
    text("subagent_type", "kind");
    text("prompt", "instructions");
  } else if (name == "Skill" && object) {
    code("skill", "skill");
    text("args", "with");
  } else if (name == "WebFetch" && object) {
    code("url", "address");
    text("prompt", "looking for");
  } else if (name == "WebSearch") {
    text("query", "search");
  } else if (name == "TodoWrite") {
    if (object)
      if (auto todos = input.find("todos"); todos != input.end() && todos->is_array())
        add(out, "plan", Body::Text, todo_checklist(*todos));
  } else if (name == "NotebookEdit" && object) {
    if (auto path = str_field(input, "notebook_path")) add(out, "notebook", Body::Code, *path);
    else code("file_path", "notebook");
    text("edit_mode", "how");
    code("new_source", "new cell");
  } else if (name == "SendMessage" && object) {
    code("to", "to");
    if (auto message = str_field(input, "message")) add(out, "message", Body::Text, *message);
    else text("content", "message");
  } else if (name == "AskUserQuestion") {
    if (object)
      if (auto questions = input.find("questions"); questions != input.end() && questions->is_array())
        add(out, "questions", Body::Text, questions_text(*questions));
  } else if (name.starts_with("mcp__")) {
    const std::string_view rest = name.substr(5);
    if (auto split = rest.find("__"); split != std::string_view::npos)
      add(out, "tool", Body::Text, fmt::format("{}, from {}", rest.substr(split + 2), rest.substr(0, split)));
  }
  // For an MCP tool the "tool" section only names the call and says nothing of its input, so it
  // does not stop the arguments from being shown.
  const bool only_tool = out.size() == 1 && out.front().title == "tool" && name.starts_with("mcp__");
  // Null and {} have nothing to show. An empty array or string is not counted as empty and is
  // still printed.
  const bool empty_input = input.is_null() || (input.is_object() && input.empty());
  if ((out.empty() || only_tool) && !empty_input) add(out, "arguments", Body::Code, json_pretty_capped(input));
  // Runs last, because it has to see all the sections together, after each was bounded on its own.
  budget_section_texts(out);
  return out;
}

}  // namespace tolvane::agents
