// One run.json read strictly for identity and shape, leniently for budgets.
#include <tazuri_kernel/agent_runs.hpp>

#include <algorithm>
#include <charconv>

#include <tazuri_kernel/json.hpp>
#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace {

// Builds an agent run's record from JSON text, stopping at the first field that is wrong and
// returning a sentence that says why. Identity and shape come first: schema, an id equal to the
// folder's name, state, role, name and tools must all pass before the rest is read. Step, token
// and minute budgets are treated more gently and are pulled into range instead of refused. The
// small parsers for state, role, name and id also stand alone, so other code can apply the same
// rules.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

constexpr std::string_view tool_names[] = {"shell", "list_dir", "read_file", "edit_file", "write_file"};

}  // namespace

// Matches exactly, with no trimming or case folding: "Running" gives nullopt, where run_as_parse
// would take " Owner ".
std::optional<RunState> run_state_parse(std::string_view word) {
  if (word == "running") return RunState::Running;
  if (word == "completed") return RunState::Completed;
  if (word == "stopped") return RunState::Stopped;
  if (word == "failed") return RunState::Failed;
  return std::nullopt;
}

std::optional<RunAs> run_as_parse(std::string_view word) {
  const std::string w = ascii_lower(::base::trim_white_space(word));
  if (w == "owner") return RunAs::Owner;
  if (w == "agent") return RunAs::Agent;
  return std::nullopt;
}

// Returns the normal form, trimmed and in lower case, and that is the form to keep: " Build-Bot "
// becomes "build-bot". The first character must be a letter or digit, so "-x" fails, and bytes
// outside ASCII fail too. The limit of 32 applies after trimming.
std::expected<std::string, std::string> agent_name_check(std::string_view name) {
  const std::string n = ascii_lower(::base::trim_white_space(name));
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (n.empty() || n.size() > 32 || !alnum(n.front()) ||
      !std::ranges::all_of(n, [&](char c) { return alnum(c) || c == '-' || c == '_'; })) {
    return std::unexpected(std::string("its name is not an agent's name"));
  }
  return n;
}

// An "r" and twelve lower-case hex digits, as in "r0123456789ab"; upper-case hex is refused.
bool is_run_id(std::string_view text) {
  return text.size() == 13 && text.front() == 'r' &&
         std::ranges::all_of(text.substr(1), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<AgentRunRecord, std::string> agent_run_from_json(std::string_view text, std::string_view folder) {
  auto doc = json_parse_document(text);
  if (!doc) return std::unexpected("not JSON (" + doc.error() + ")");
  const JsonValue* schema = json_field(*doc, "schema");
  // Tested before the other fields, so a record of another schema is turned away with this message
  // and not with one about some field it lacks.
  if (schema == nullptr || schema->kind != JsonValue::Kind::Number || schema->number != 1.0) {
    return std::unexpected(std::string("not a record this system writes"));
  }
  const JsonValue& o = *doc;
  AgentRunRecord r;
// Evaluates `expr` once, then either returns its error from the enclosing function or moves its
// value into `target`. It therefore works only where the function returns an expected with a
// string error. The do/while makes each use a single statement.
#define TOLVANE_TAKE(target, expr) \
  do {                            \
    auto taken = (expr);          \
    if (!taken) return std::unexpected(taken.error()); \
    target = std::move(*taken);   \
  } while (false)
  std::string id;
  TOLVANE_TAKE(id, json_field_text(o, "id", 13));
  // The folder name comes from the caller, so a record copied into another run's folder is refused
  // even when its own id is well formed.
  if (id != folder || !is_run_id(id)) return std::unexpected(std::string("its id is not the directory it is in"));
  r.id = id;
  std::string state;
  TOLVANE_TAKE(state, json_field_text(o, "state", 16));
  const auto parsed_state = run_state_parse(state);
  if (!parsed_state) return std::unexpected(std::string("its state is not one a run has"));
  r.state = *parsed_state;
  std::string as;
  TOLVANE_TAKE(as, json_field_text(o, "as", 8));
  const auto parsed_as = run_as_parse(as);
  if (!parsed_as) return std::unexpected(std::string("its `as` is not owner or agent"));
  r.as = *parsed_as;
  std::string name;
  TOLVANE_TAKE(name, json_field_text(o, "name", 32));
  // The checked form is stored, not the text as written, so r.name is in lower case.
  TOLVANE_TAKE(r.name, agent_name_check(name));
  if (const JsonValue* tools = json_field(o, "tools")) {
    if (tools->kind != JsonValue::Kind::List) return std::unexpected(std::string("`tools` is not a list"));
    // At most six entries are looked at; later ones are neither checked nor kept. Repeated names
    // are kept as they come, and one unknown name among the six refuses the whole record.
    for (std::size_t i = 0; i < tools->list.size() && i < 6; ++i) {
      const JsonValue& t = tools->list[i];
      if (t.kind != JsonValue::Kind::Text || std::ranges::find(tool_names, t.text) == std::end(tool_names)) {
        return std::unexpected(std::string("it names a tool there is no such thing as"));
      }
      r.tools.push_back(t.text);
    }
  }
  TOLVANE_TAKE(r.cwd, json_field_text(o, "cwd", 1024));
  TOLVANE_TAKE(r.home, json_field_text(o, "home", 1024));
  if (!r.cwd.starts_with('/') || !r.home.starts_with('/')) return std::unexpected(std::string("its directories are not absolute paths"));
  if (const JsonValue* native = json_field(o, "native")) {
    if (native->kind != JsonValue::Kind::Bool) return std::unexpected(std::string("`native` is not true or false"));
    r.native = native->boolean;
  }
  TOLVANE_TAKE(r.reason, json_field_text(o, "reason", 4096));
  TOLVANE_TAKE(r.model, json_field_text(o, "model", 512));
  std::uint64_t count = 0;
  TOLVANE_TAKE(count, json_field_count(o, "context_len"));
  // Checked before the cast, which would otherwise wrap: 4294967296 would turn into 0.
  if (count > UINT32_MAX) return std::unexpected(std::string("`context_len` is out of range"));
  r.context_len = static_cast<std::uint32_t>(count);
  TOLVANE_TAKE(r.origin, json_field_text(o, "origin", 32));
  TOLVANE_TAKE(r.started_by, json_field_text(o, "started_by", 128));
  TOLVANE_TAKE(r.correlation, json_field_text(o, "correlation", 256));
  TOLVANE_TAKE(r.goal, json_field_text(o, "goal", 65536));
  TOLVANE_TAKE(r.system, json_field_text(o, "system", 65536));
  // Zero becomes 1 here, so a budget that is present lets at least one unit through.
  const auto clamp = [](std::uint64_t v, std::uint64_t high) { return std::clamp<std::uint64_t>(v, 1, high); };
  TOLVANE_TAKE(count, json_field_count(o, "max_steps"));
  // A missing budget becomes 1, the smallest one, and not the largest. With the field present, 500
  // becomes 200 and 0 becomes 1.
  r.max_steps = static_cast<std::uint32_t>(json_field(o, "max_steps") ? clamp(count, 200) : 1);
  TOLVANE_TAKE(count, json_field_count(o, "max_tokens"));
  r.max_tokens = json_field(o, "max_tokens") ? clamp(count, 100000000) : 1;
  TOLVANE_TAKE(count, json_field_count(o, "max_minutes"));
  r.max_minutes = static_cast<std::uint32_t>(json_field(o, "max_minutes") ? clamp(count, 1440) : 1);
  TOLVANE_TAKE(count, json_field_count(o, "steps"));
  if (count > UINT32_MAX) return std::unexpected(std::string("`steps` is out of range"));
  r.steps = static_cast<std::uint32_t>(count);
  TOLVANE_TAKE(r.tokens_in, json_field_count(o, "tokens_in"));
  TOLVANE_TAKE(r.tokens_out, json_field_count(o, "tokens_out"));
  TOLVANE_TAKE(r.started_at, json_field_time(o, "started_at"));
  TOLVANE_TAKE(r.ended_at, json_field_time(o, "ended_at"));
  const JsonValue* order = json_field(o, "order");
  // `order` is expected as text holding digits; a JSON number or a missing field leaves `digits`
  // empty and is refused below. The view points into `doc`, which lives until the function
  // returns.
  std::string_view digits = order != nullptr && order->kind == JsonValue::Kind::Text ? std::string_view(order->text) : std::string_view();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.order);
  // The end test refuses trailing characters: "+12" gives 12, "12x" is an error.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string("`order` is not a count"));
  }
  TOLVANE_TAKE(r.answer, json_field_text(o, "answer", 65536));
  TOLVANE_TAKE(count, json_field_count(o, "next_seq"));
  // The next seq is at least 1, whether the field is missing or holds 0.
  r.next_seq = json_field(o, "next_seq") ? std::max<std::uint64_t>(count, 1) : 1;
  TOLVANE_TAKE(count, json_field_count(o, "resumes"));
  // Too large a count is held at UINT32_MAX here, where `steps` and `window_steps` refuse the
  // record.
  r.resumes = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
  TOLVANE_TAKE(count, json_field_count(o, "window_steps"));
  if (count > UINT32_MAX) return std::unexpected(std::string("`window_steps` is out of range"));
  r.window_steps = static_cast<std::uint32_t>(count);
  TOLVANE_TAKE(r.window_tokens, json_field_count(o, "window_tokens"));
  TOLVANE_TAKE(r.window_at, json_field_time(o, "window_at"));
  TOLVANE_TAKE(r.window_ms, json_field_count(o, "window_ms"));
#undef TOLVANE_TAKE
  return r;
}

}  // namespace tazuri_kernel
