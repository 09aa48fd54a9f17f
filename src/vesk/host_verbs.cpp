// Host verbs: the table, the name check and the argument rules.
#include "vesk/host_verbs.hpp"

#include <base/utf8.hpp>
#include <filesystem>
#include <vector>

#include <base/white_space.hpp>
#include <fmt/format.h>
#include <strict_json/strict_json.hpp>

#include <array>

namespace tolvane {
namespace {

// Rows stand in the order of the enum, because host_verb_row uses the enum value as an index. A
// row out of place would give a verb another verb's name, description and asks flag. The rows
// whose flag is true are the four that parse_verb_details has a case for.
constexpr std::array<HostVerbRow, host_verb_count> rows{{
    {HostVerb::TilesList, "tiles.list", false,
     "sees which tiles are open — their names and folders, and which one you're in. Never what's in them"},
    {HostVerb::AgentsList, "agents.list", false,
     "sees which agents are running and whether they're working or waiting on you. Never what you or they wrote"},
    {HostVerb::ActivityRecent, "activity.recent", false,
     "sees a line for each thing your agents did lately, like the commands they ran and the files they changed. "
     "Never your prompts or their replies"},
    {HostVerb::MetersRead, "meters.read", false,
     "reads the meters — processor, memory, disk and network — while you have them on"},
    {HostVerb::ThemeRead, "theme.read", false, "reads tolvane's colors, to match them"},
    {HostVerb::ShellOpen, "shell.open", true,
     "opens a new shell tile in a folder, each time after you say yes — anything it types there waits for you to "
     "press Enter"},
    {HostVerb::ShellType, "shell.type", true,
     "types into the shell you were last in, each time after you say yes — never pressing Enter for you"},
    {HostVerb::ClipboardWrite, "clipboard.write", true, "puts text on your clipboard, each time after you say yes"},
    {HostVerb::TileFocus, "tile.focus", true, "moves the keyboard to another tile, each time after you say yes"},
}};

constexpr std::string_view hiding_message = "that text holds characters that hide what it says";

// Covers the C0 range, DEL and the C1 range. Tab and line feed count as controls here, so a caller
// that allows them must exempt them itself.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// The Unicode embeddings and overrides, the isolates, and the three single marks. They take no
// room on screen but can make text display in another order than it is stored.
bool is_direction_mark(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// Calls f with each code point in order. The step is the length the decoder reports, so the loop
// ends only if that length is never zero, even for malformed bytes.
template <class F>
void each_char(std::string_view text, F f) {
  for (size_t at = 0; at < text.size();) {
    auto c = base::decode_utf8(text, at);
    at += c.length;
    f(c.code_point);
  }
}

// Strips only the four characters JSON treats as white space. The result points into the caller's
// text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

const HostVerbRow* host_verb_rows() { return rows.data(); }

std::optional<HostVerb> host_verb_from_name(std::string_view verb) {
  for (const auto& row : rows)
    if (row.name == verb) return row.verb;
  return std::nullopt;
}

// There is no range check: the verb must be one of the named enumerators.
const HostVerbRow& host_verb_row(HostVerb verb) { return rows[static_cast<size_t>(verb)]; }

ParsedHostCall parse_host_call(std::string_view name) {
  // Splits at the first colon, so "tolvane:tiles.list" gives the surface "tolvane" and the verb
  // "tiles.list"; a later colon stays in the verb and makes the lookup fail.
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {false, std::nullopt, "an unnamed request tolvane can't answer"};
  const std::string_view surface = name.substr(0, colon);
  const std::string_view verb = name.substr(colon + 1);
  if (surface != "tolvane")
    return {false, std::nullopt,
            "asks " + std::string(surface) + " to " + std::string(verb) + " — not available in tolvane yet"};
  auto found = host_verb_from_name(verb);
  if (!found) return {false, std::nullopt, "asks tolvane for something it doesn't have"};
  return {true, found, std::string(host_verb_row(*found).description)};
}

// Hands the text back unchanged or refuses it; nothing is stripped or repaired. Empty text passes,
// so callers deal with emptiness first.
std::expected<std::string, std::string> check_shell_text(std::string_view text) {
  bool control = false, hidden = false;
  size_t count = 0;
  each_char(text, [&](char32_t c) {
    control |= is_control(c);
    hidden |= is_direction_mark(c);
    ++count;
  });
  if (control)
    return std::unexpected(
        "text typed into a shell can't hold a line break or a control character; you press Enter yourself");
  if (hidden) return std::unexpected(std::string(hiding_message));
  // Counts code points, not bytes: 1000 two-byte letters still fit.
  if (count > 1000) return std::unexpected("that's more than 1000 characters to type");
  return std::string(text);
}

std::expected<std::string, std::string> check_clipboard_text(std::string_view text) {
  if (text.empty()) return std::unexpected("there's nothing to put on the clipboard");
  std::string out;
  out.reserve(text.size());
  // Turns both CRLF and a lone CR into one LF, so "a\r\nb\rc" becomes "a\nb\nc". Working on bytes
  // is fine, since no byte of a multi-byte UTF-8 character equals CR or LF.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  bool control = false, hidden = false;
  size_t count = 0;
  each_char(out, [&](char32_t c) {
    // The check runs on the converted text, where no CR is left, so only tab and LF need an
    // exemption.
    control |= is_control(c) && c != '\t' && c != '\n';
    hidden |= is_direction_mark(c);
    ++count;
  });
  if (control) return std::unexpected("that text holds control characters");
  if (hidden) return std::unexpected(std::string(hiding_message));
  // Measured after the line ends are converted, so a CRLF costs one character, not two.
  if (count > 16384) return std::unexpected("that's more than 16384 characters");
  return out;
}

std::expected<std::string, std::string> check_folder(std::string_view text, const std::optional<std::string>& home) {
  // The length limit applies to the text as given, before "~" is expanded.
  bool bad = base::utf8_length(text) > 4096;
  each_char(text, [&](char32_t c) { bad |= is_control(c) || is_direction_mark(c); });
  if (bad) return std::unexpected("that isn't a folder tolvane can open");
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  // Two leading slashes of either kind, as in "//server/share", name a network location. This has
  // to come before the full-path test below, which "//server/share" would pass.
  if (text.size() >= 2 && slash(text[0]) && slash(text[1]))
    return std::unexpected("that isn't a folder on this computer");
  std::string path(text);
  // Only "~" alone or "~/" is expanded. A form such as "~name" stays as it is and is refused below
  // for not starting with a slash.
  if (text == "~" || text.starts_with("~/")) {
    if (!home) return std::unexpected("there's no home folder to start from");
    path = text == "~" ? *home : (std::filesystem::path(*home) / std::string(text.substr(2))).string();
  }
  // Tested after expansion, so a home folder that isn't a full path is refused too.
  if (!path.starts_with('/')) return std::unexpected("the folder must be a full path, starting with / or ~");
  // Walks the parts between slashes and refuses one that is exactly "..": "/a/../b" fails, while
  // "/a/..b" passes. For the last part, end is the path's size, so the next start lies past it and
  // the loop stops.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(at, end - at) == "..") return std::unexpected("the folder can't climb out with ..");
    at = end + 1;
  }
  return path;
}

std::expected<VerbRequest, std::string> parse_verb_details(HostVerb verb, std::string_view details,
                                                           const std::optional<std::string>& home) {
  // A limit in bytes, tested first so that oversized input never reaches the JSON reader.
  if (details.size() > verb_details_cap) return std::unexpected("that request is too big");
  nlohmann::json object = nlohmann::json::object();
  // Blank details stand for an empty object. That suits shell.open, whose fields are both
  // optional; the other verbs then refuse for their missing field.
  if (auto trimmed = trim(details); !trimmed.empty()) {
    auto parsed = strict_json::read(trimmed);
    if (!parsed) return std::unexpected("its details aren't JSON");
    if (!parsed->is_object()) return std::unexpected("its details must be a JSON object");
    object = std::move(*parsed);
  }
  // A field set to null counts as absent. The pointer refers into object, which must stay
  // unchanged while it is used.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  };
  auto must_be_text = [](std::string_view key) { return std::unexpected(std::string(key) + " must be text"); };
  switch (verb) {
    case HostVerb::ClipboardWrite: {
      const auto* text = field("text");
      if (!text) return std::unexpected("say what to put on the clipboard, as text");
      if (!text->is_string()) return must_be_text("text");
      auto checked = check_clipboard_text(text->get<std::string>());
      if (!checked) return std::unexpected(checked.error());
      return verb_request::ClipboardWrite{std::move(*checked)};
    }
    case HostVerb::ShellType: {
      const auto* text = field("text");
      if (!text) return std::unexpected("say what to type, as text");
      if (!text->is_string()) return must_be_text("text");
      // Needed here because check_shell_text accepts empty text, while check_clipboard_text
      // refuses it itself.
      if (text->get_ref<const std::string&>().empty()) return std::unexpected("there's nothing to type");
      auto checked = check_shell_text(text->get<std::string>());
      if (!checked) return std::unexpected(checked.error());
      return verb_request::ShellType{std::move(*checked)};
    }
    case HostVerb::TileFocus: {
      const auto* id = field("id");
      // A negative number, a fraction or an id written as a string is refused, not converted.
      if (!id || !id->is_number_unsigned()) return std::unexpected("say which tile, by the id the tile list gave");
      return verb_request::TileFocus{id->get<uint64_t>()};
    }
    case HostVerb::ShellOpen: {
      verb_request::ShellOpen request;
      if (const auto* cwd = field("cwd")) {
        if (!cwd->is_string()) return must_be_text("cwd");
        // A blank folder counts as none given; otherwise the trimmed text is what gets checked and
        // kept.
        if (auto trimmed = trim(cwd->get_ref<const std::string&>()); !trimmed.empty()) {
          auto folder = check_folder(trimmed, home);
          if (!folder) return std::unexpected(folder.error());
          request.cwd = std::move(*folder);
        }
      }
      if (const auto* command = field("command")) {
        if (!command->is_string()) return must_be_text("command");
        const auto& text = command->get_ref<const std::string&>();
        // Trimming only decides whether there is a command at all. The untrimmed text is checked
        // and kept, so leading spaces survive and a trailing line break is refused.
        if (!trim(text).empty()) {
          auto checked = check_shell_text(text);
          if (!checked) return std::unexpected(checked.error());
          request.command = std::move(*checked);
        }
      }
      return request;
    }
    // The verbs that only read end here, since they have no request to build.
    default: return std::unexpected("tolvane doesn't have tolvane:" + std::string(host_verb_row(verb).name));
  }
}

std::string host_error_json(std::string_view message) {
  // The JSON library's dump throws on invalid UTF-8 by default, so the message is made valid
  // first.
  return nlohmann::json{{"error", base::utf8_lossy(message)}}.dump();
}

}  // namespace tolvane

namespace tolvane {

std::string safe_label_text(std::string_view text, size_t limit) {
  std::vector<char32_t> chars;
  bool space = false;
  // A space is only remembered here and written before the next visible character. Leading and
  // trailing white space therefore vanish and runs collapse: "  a \n b " becomes "a b".
  auto push_space = [&] { space = !chars.empty(); };
  each_char(text, [&](char32_t c) {
    if (is_direction_mark(c)) return;
    if (is_control(c) || base::is_white_space(c)) {
      push_space();
      return;
    }
    if (space) chars.push_back(U' ');
    space = false;
    chars.push_back(c);
  });
  if (chars.size() > limit) {
    // Leaves one place for the ellipsis, then drops spaces before it: "ab cd" at limit 4 is cut to
    // "ab " and ends as "ab…". Zero is handled apart because limit - 1 would wrap around.
    chars.resize(limit == 0 ? 0 : limit - 1);
    while (!chars.empty() && chars.back() == U' ') chars.pop_back();
    chars.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t c : chars) base::append_utf8(out, c);
  return out;
}

std::string exact_label_text(std::string_view text, size_t limit, LabelEnd keep) {
  // One piece per character, as shown.
  std::vector<std::string> pieces;
  each_char(text, [&](char32_t c) {
    std::string piece;
    if (is_control(c)) piece = fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    else if (is_direction_mark(c)) piece = fmt::format("\\u{{{:04x}}}", static_cast<uint32_t>(c));
    else base::append_utf8(piece, c);
    pieces.push_back(std::move(piece));
  });
  auto width = [](const std::string& piece) { return piece.front() == '\\' ? piece.size() : size_t{1}; };
  size_t total = 0;
  for (const std::string& piece : pieces) total += width(piece);
  std::string out;
  if (total <= limit) {
    for (const std::string& piece : pieces) out += piece;
    return out;
  }
  // Whole pieces only, so an escape is never cut in two.
  const size_t room = limit == 0 ? 0 : limit - 1;
  size_t used = 0, count = 0;
  const bool tail = keep == LabelEnd::Tail;
  // Takes pieces from the kept end until one doesn't fit. With "abc", an escape character and "de"
  // at limit 6, the total is 9 and the room 5: the head gives "abc…" and the tail "…de", as the
  // 4-wide escape fits neither.
  while (count < pieces.size()) {
    const std::string& piece = pieces[tail ? pieces.size() - 1 - count : count];
    if (used + width(piece) > room) break;
    used += width(piece);
    ++count;
  }
  if (tail) {
    out = "\u2026";
    // The pieces were counted from the back but are written in forward order, so the tail reads
    // normally.
    for (size_t i = pieces.size() - count; i < pieces.size(); ++i) out += pieces[i];
  } else {
    for (size_t i = 0; i < count; ++i) out += pieces[i];
    out += "\u2026";
  }
  return out;
}

std::string verb_folder_text(std::string_view folder) {
  std::vector<char32_t> chars;
  each_char(folder, [&](char32_t c) {
    if (!is_control(c) && !is_direction_mark(c)) chars.push_back(c);
  });
  std::string out;
  size_t from = 0;
  // The limit applies to what is left after removal. With 310 characters, from becomes 11, and the
  // ellipsis plus the last 299 make exactly 300. The end is kept because it names the folder
  // itself.
  if (chars.size() > 300) {
    out = "\u2026";
    from = chars.size() - 299;
  }
  for (size_t i = from; i < chars.size(); ++i) base::append_utf8(out, chars[i]);
  return out;
}

}  // namespace tolvane
