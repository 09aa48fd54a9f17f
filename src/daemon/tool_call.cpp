// Tool calls read from JSON values and written back as compact JSON.
#include "daemon/tool_call.hpp"

#include "base/json.hpp"
#include "records/wire.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

namespace tolvane::daemon {

// The call sits behind a pointer because ScheduleAt and ScheduleEvery, themselves kinds of
// ToolCall, hold an optional NestedToolCall; a type cannot contain itself by value. Copying clones
// the whole chain of nested calls, so two copies share nothing.
NestedToolCall::NestedToolCall(ToolCall call) : call_(std::make_unique<ToolCall>(std::move(call))) {}
// The source must hold a call, since its pointer is followed without a check.
NestedToolCall::NestedToolCall(const NestedToolCall& other) : call_(std::make_unique<ToolCall>(*other.call_)) {}
// The copy is finished before the old call is released. If copying throws, this object keeps what
// it had, and assigning from a call nested inside the current one works too. The self check only
// saves a needless copy.
NestedToolCall& NestedToolCall::operator=(const NestedToolCall& other) {
  if (this != &other) call_ = std::make_unique<ToolCall>(*other.call_);
  return *this;
}
// Defaulted here and not in the class, because unique_ptr needs the complete ToolCall to delete
// it, and ToolCall in turn is built from types that hold a NestedToolCall.
NestedToolCall::~NestedToolCall() = default;
// Compares the calls by value and not the pointers, so a copy equals its source; calls nested
// further down are compared the same way.
bool operator==(const NestedToolCall& a, const NestedToolCall& b) { return *a.call_ == *b.call_; }

namespace {

using records::Field;
using records::Json;
using records::Presence;
using records::Problem;
using records::Read;
using records::Reader;
using records::Step;

// The position of a word is the kind's number everywhere: the index of its type in the ToolCall
// variant, its case in read_fields and the number accepted as a tag. For example, shell is 10 in
// all three. Insert or move a kind in all of them together. One word too many does not compile,
// but one too few leaves an empty word at the end without a complaint.
constexpr std::array<std::string_view, tool_call_kind_count> kind_words = {
    "read_file",     "write_file",     "delete_file",      "append_daemon_md", "save_memory",     "search_memory",
    "adjust_traits", "update_user_model", "reflect",       "browse_web",       "shell",           "run_in_tab",
    "terminal",      "set_activity",   "now",              "schedule_at",      "test_destructive", "schedule_every",
    "cancel_schedule", "list_schedule", "open_tab",        "plugin",
};

// Built once, on first use, and then shared by reference. It lists the words in table order, so an
// error message follows the table without further edits.
const std::string& accepted_kinds() {
  static const std::string text = [] {
    std::string out = "one of ";
    for (std::size_t i = 0; i < kind_words.size(); ++i)
      out += fmt::format("{}`{}`", i == 0 ? "" : ", ", kind_words[i]);
    return out;
  }();
  return text;
}

// Where a call's own reading goes on: the fields of its kind, read into
// the record by number.
template <typename R>
using Into = std::function<std::expected<void, Problem>(Reader&, std::size_t field, const Json&, R&)>;

using Depth = std::size_t;
// Declared ahead because the reading is recursive: read_call leads to read_fields, that to
// into_nested, and that back here. The depth counts calls from the outside in, starting at 1.
Read<ToolCall> read_call(Reader& r, const Json& value, Depth depth);

// The kind's fields, read from an object or from the elements that follow
// the tag in an array.
template <typename R>
Read<ToolCall> read_kind(Reader& r, const Json& fields_node, std::string_view name, std::span<const Field> fields,
                         const Into<R>& into) {
  // Value-initialized, so a member for which no field is read keeps the value its type starts
  // with.
  R out{};
  // The callback receives the position of a field in the table passed in, not its name. Reordering
  // a table without changing the numbers in its callback would put values into the wrong members.
  auto done = records::read_record(r, fields_node, name, fields,
                                   [&](std::size_t i, const Json& v) { return into(r, i, v, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  // The record's type alone selects the variant's alternative here. The kind number is not stored,
  // so the template argument in read_fields decides what the call becomes.
  return ToolCall(std::move(out));
}

// The member's own type selects the read_value instance, so changing the type of a member in a
// record also changes which JSON values it accepts.
template <typename T>
std::expected<void, Problem> into_value(Reader& r, const Json& v, T& slot) {
  return records::store(records::read_value<T>(r, v), slot);
}

// A list of `FileWrite` objects (or arrays of the two texts).
std::expected<void, Problem> into_files(Reader& r, const Json& v, std::optional<std::vector<FileWrite>>& slot) {
  static constexpr Field file_fields[] = {{"path", Presence::Required}, {"contents", Presence::Required}};
  // Only an array passes; a null that gets this far is a type error like any other value.
  if (!v.is_array()) return std::unexpected(r.invalid_type(v, "a sequence"));
  // Sized in advance, so each element is filled in place by its index.
  std::vector<FileWrite> files(v.size());
  for (std::size_t n = 0; n < v.size(); ++n) {
    FileWrite& file = files[n];
    // Each element is read inside its own step, which tells the reader the position it is working
    // at.
    auto done = r.inside(Step::element(n), [&] {
      return records::read_record(r, v[n], "struct FileWrite", file_fields, [&](std::size_t i, const Json& text) {
        return into_value(r, text, i == 0 ? file.path : file.contents);
      });
    });
    // The first bad element ends the reading, and the slot stays as it was because it is assigned
    // only after the loop.
    if (!done) return done;
  }
  // An empty array still fills the slot. An empty list therefore differs from no list, and
  // write_fields keeps them apart as an empty array and null.
  slot = std::move(files);
  return {};
}

// Extra environment variables: an object of texts, kept ordered by name; a
// name given twice keeps its last value.
std::expected<void, Problem> into_env(Reader& r, const Json& v, std::optional<std::map<std::string, std::string>>& slot) {
  if (!v.is_object()) return std::unexpected(r.invalid_type(v, "a map"));
  std::map<std::string, std::string> env;
  for (const auto& [name, text] : v.items()) {
    // Each text is read inside a step with the variable's name, so the reader knows which member
    // it is at.
    auto value = r.inside(Step::member(name), [&] { return r.text(text); });
    if (!value) return std::unexpected(std::move(value.error()));
    env[name] = std::move(*value);
  }
  // Set only once all values are read. As with the file list, an empty object gives an empty map
  // and not an absent one.
  slot = std::move(env);
  return {};
}

// A JSON value as a call's arguments hold it: a key given twice keeps its
// last value in the place of its first, as a plain object would.
Json free_value(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    // Arrays are rebuilt too, because objects with repeated keys may sit inside them at any level.
    for (const Json& item : v) out.push_back(free_value(item));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  // An object with a = 1, b = 2, a = 3 becomes a = 3, b = 2: the third step finds the existing key
  // and overwrites its value without moving it.
  for (const auto& [key, item] : v.items()) out[key] = free_value(item);
  return out;
}

// The depth passed in is that of the enclosing call, so one is added here and nowhere else. The
// check against the limit is left to read_call.
std::expected<void, Problem> into_nested(Reader& r, const Json& v, Depth depth, std::optional<NestedToolCall>& slot) {
  auto call = read_call(r, v, depth + 1);
  if (!call) return std::unexpected(std::move(call.error()));
  slot.emplace(std::move(*call));
  return {};
}

// Short forms for the tables below. Opt and OptIn differ only in the array form: browse_web
// without a purpose needs an explicit null as its last element, while a write_file array may stop
// before its files.
constexpr Presence Req = Presence::Required;
constexpr Presence Opt = Presence::Optional;           // may be left off an array too
constexpr Presence OptIn = Presence::RequiredInArray;  // none when null, but an array holds it
// Used for tags, k, focus and args. Their members are not written through the null helpers, unlike
// the optional ones.
constexpr Presence Def = Presence::Defaulted;

// The kind comes from read_kind_tag and is below tool_call_kind_count. The last kind, plugin, is
// the default branch, so a new kind without its own case would be read as a Plugin. The depth
// matters only to the two scheduling kinds, which can hold another call.
Read<ToolCall> read_fields(Reader& r, std::size_t kind, const Json& node, Depth depth) {
  switch (kind) {
    case 0: {
      // Neither field is required, so a call that names no file at all is still read; whoever runs
      // the call has to deal with both being empty.
      static constexpr Field f[] = {{"path", Opt}, {"paths", Opt}};
      return read_kind<ReadFile>(r, node, "struct variant ToolCall::ReadFile", f,
                                 [](Reader& r, std::size_t i, const Json& v, ReadFile& o) {
                                   return i == 0 ? into_value(r, v, o.path) : into_value(r, v, o.paths);
                                 });
    }
    case 1: {
      static constexpr Field f[] = {{"path", Opt}, {"contents", Opt}, {"files", Opt}};
      return read_kind<WriteFile>(r, node, "struct variant ToolCall::WriteFile", f,
                                  [](Reader& r, std::size_t i, const Json& v, WriteFile& o) {
                                    if (i == 0) return into_value(r, v, o.path);
                                    if (i == 1) return into_value(r, v, o.contents);
                                    // Records in a list need their own reader, while path and
                                    // contents are plain texts.
                                    return into_files(r, v, o.files);
                                  });
    }
    case 2: {
      // The same fields as ReadFile, but the distinct record type keeps a deletion from becoming a
      // read. On the way out both share one branch of write_fields.
      static constexpr Field f[] = {{"path", Opt}, {"paths", Opt}};
      return read_kind<DeleteFile>(r, node, "struct variant ToolCall::DeleteFile", f,
                                   [](Reader& r, std::size_t i, const Json& v, DeleteFile& o) {
                                     return i == 0 ? into_value(r, v, o.path) : into_value(r, v, o.paths);
                                   });
    }
    case 3: {
      static constexpr Field f[] = {{"line", Req}};
      // With a single field the position is always 0, so the callback leaves it unnamed.
      return read_kind<AppendDaemonMd>(r, node, "struct variant ToolCall::AppendDaemonMd", f,
                                       [](Reader& r, std::size_t, const Json& v, AppendDaemonMd& o) {
                                         return into_value(r, v, o.line);
                                       });
    }
    case 4: {
      static constexpr Field f[] = {{"memory_kind", Req}, {"body", Req}, {"tags", Def}};
      return read_kind<SaveMemory>(r, node, "struct variant ToolCall::SaveMemory", f,
                                   [](Reader& r, std::size_t i, const Json& v, SaveMemory& o) {
                                     if (i == 0) return into_value(r, v, o.memory_kind);
                                     if (i == 1) return into_value(r, v, o.body);
                                     // What counts as a list of tags is decided by
                                     // json_string_list_lenient and not by the member's type, as
                                     // it is for the two fields before.
                                     return records::store(records::json_string_list_lenient(r, v), o.tags);
                                   });
    }
    case 5: {
      static constexpr Field f[] = {{"query", Req}, {"k", Def}};
      return read_kind<SearchMemory>(r, node, "struct variant ToolCall::SearchMemory", f,
                                     [](Reader& r, std::size_t i, const Json& v, SearchMemory& o) {
                                       return i == 0 ? into_value(r, v, o.query) : into_value(r, v, o.k);
                                     });
    }
    case 6: {
      static constexpr Field f[] = {{"delta", Req}};
      return read_kind<AdjustTraits>(r, node, "struct variant ToolCall::AdjustTraits", f,
                                     [](Reader& r, std::size_t, const Json& v, AdjustTraits& o) {
                                       // The delta has its own reader; its counterpart on the way
                                       // out is personality_delta_json, and a change of format has
                                       // to touch both.
                                       return records::store(read_personality_delta(r, v), o.delta);
                                     });
    }
    case 7: {
      static constexpr Field f[] = {{"delta", Req}};
      return read_kind<UpdateUserModel>(r, node, "struct variant ToolCall::UpdateUserModel", f,
                                        [](Reader& r, std::size_t, const Json& v, UpdateUserModel& o) {
                                          return records::store(read_user_model_delta(r, v), o.delta);
                                        });
    }
    // No fields, so there is no position to hand on and the empty std::function is not called. A
    // field added here needs a real callback too, since calling an empty one throws.
    case 8: return read_kind<Reflect>(r, node, "struct variant ToolCall::Reflect", {}, {});
    case 9: {
      static constexpr Field f[] = {{"url", Req}, {"purpose", OptIn}};
      return read_kind<BrowseWeb>(r, node, "struct variant ToolCall::BrowseWeb", f,
                                  [](Reader& r, std::size_t i, const Json& v, BrowseWeb& o) {
                                    return i == 0 ? into_value(r, v, o.url) : into_value(r, v, o.purpose);
                                  });
    }
    case 10: {
      // Shell, RunInTab and TestDestructive take the same two fields and are told apart only by
      // the record type given to read_kind.
      static constexpr Field f[] = {{"command", Req}, {"purpose", OptIn}};
      return read_kind<Shell>(r, node, "struct variant ToolCall::Shell", f,
                              [](Reader& r, std::size_t i, const Json& v, Shell& o) {
                                return i == 0 ? into_value(r, v, o.command) : into_value(r, v, o.purpose);
                              });
    }
    case 11: {
      static constexpr Field f[] = {{"command", Req}, {"purpose", OptIn}};
      return read_kind<RunInTab>(r, node, "struct variant ToolCall::RunInTab", f,
                                 [](Reader& r, std::size_t i, const Json& v, RunInTab& o) {
                                   return i == 0 ? into_value(r, v, o.command) : into_value(r, v, o.purpose);
                                 });
    }
    case 12: {
      // The eight positions here are the case numbers in the callback below; purpose is position 7
      // and falls to the default.
      static constexpr Field f[] = {{"command", Req}, {"stdin", OptIn},      {"timeout_secs", OptIn},
                                    {"cwd", OptIn},   {"env", OptIn},        {"strip_ansi", OptIn},
                                    {"shell", OptIn}, {"purpose", OptIn}};
      return read_kind<Terminal>(r, node, "struct variant ToolCall::Terminal", f,
                                 [](Reader& r, std::size_t i, const Json& v, Terminal& o) -> std::expected<void, Problem> {
                                   switch (i) {
                                     case 0: return into_value(r, v, o.command);
                                     // The JSON name is stdin, but the member is stdin_text,
                                     // because stdin is a macro in the C library's stdio header.
                                     case 1: return into_value(r, v, o.stdin_text);
                                     case 2: return into_value(r, v, o.timeout_secs);
                                     case 3: return into_value(r, v, o.cwd);
                                     // The environment is an object of texts and goes through
                                     // into_env, which settles repeated names.
                                     case 4: return into_env(r, v, o.env);
                                     case 5: return into_value(r, v, o.strip_ansi);
                                     case 6: return into_value(r, v, o.shell);
                                     default: return into_value(r, v, o.purpose);
                                   }
                                 });
    }
    case 13: {
      static constexpr Field f[] = {{"activity", Req}, {"flavor", OptIn}};
      return read_kind<SetActivity>(r, node, "struct variant ToolCall::SetActivity", f,
                                    [](Reader& r, std::size_t i, const Json& v, SetActivity& o) {
                                      return i == 0 ? into_value(r, v, o.activity) : into_value(r, v, o.flavor);
                                    });
    }
    case 14: return read_kind<Now>(r, node, "struct variant ToolCall::Now", {}, {});
    case 15: {
      // Body and tool are both optional whatever the mode says; which of them a mode needs is not
      // decided here.
      static constexpr Field f[] = {{"at", Req}, {"mode", Req}, {"body", OptIn}, {"tool", OptIn}, {"note", OptIn}};
      return read_kind<ScheduleAt>(r, node, "struct variant ToolCall::ScheduleAt", f,
                                   [depth](Reader& r, std::size_t i, const Json& v, ScheduleAt& o)
                                       -> std::expected<void, Problem> {
                                     switch (i) {
                                       case 0: return into_value(r, v, o.at);
                                       case 1: return into_value(r, v, o.mode);
                                       case 2: return into_value(r, v, o.body);
                                       // The depth captured is that of this call. A schedule that
                                       // holds a schedule that holds a shell call is read at
                                       // depths 1, 2 and 3.
                                       case 3: return into_nested(r, v, depth, o.tool);
                                       default: return into_value(r, v, o.note);
                                     }
                                   });
    }
    case 16: {
      static constexpr Field f[] = {{"command", Req}, {"purpose", OptIn}};
      return read_kind<TestDestructive>(r, node, "struct variant ToolCall::TestDestructive", f,
                                        [](Reader& r, std::size_t i, const Json& v, TestDestructive& o) {
                                          return i == 0 ? into_value(r, v, o.command) : into_value(r, v, o.purpose);
                                        });
    }
    case 17: {
      // As with ScheduleAt, the order of this table fixes the case numbers below, with note at
      // position 7 as the default.
      static constexpr Field f[] = {{"interval_secs", Req}, {"mode", Req},    {"body", OptIn},
                                    {"tool", OptIn},        {"until", OptIn}, {"max_runs", OptIn},
                                    {"first_after_secs", OptIn}, {"note", OptIn}};
      return read_kind<ScheduleEvery>(r, node, "struct variant ToolCall::ScheduleEvery", f,
                                      [depth](Reader& r, std::size_t i, const Json& v, ScheduleEvery& o)
                                          -> std::expected<void, Problem> {
                                        switch (i) {
                                          case 0: return into_value(r, v, o.interval_secs);
                                          case 1: return into_value(r, v, o.mode);
                                          case 2: return into_value(r, v, o.body);
                                          case 3: return into_nested(r, v, depth, o.tool);
                                          case 4: return into_value(r, v, o.until);
                                          case 5: return into_value(r, v, o.max_runs);
                                          case 6: return into_value(r, v, o.first_after_secs);
                                          default: return into_value(r, v, o.note);
                                        }
                                      });
    }
    case 18: {
      static constexpr Field f[] = {{"id", Req}};
      return read_kind<CancelSchedule>(r, node, "struct variant ToolCall::CancelSchedule", f,
                                       [](Reader& r, std::size_t, const Json& v, CancelSchedule& o) {
                                         return into_value(r, v, o.id);
                                       });
    }
    case 19: return read_kind<ListSchedule>(r, node, "struct variant ToolCall::ListSchedule", {}, {});
    case 20: {
      // Here purpose is Opt and not OptIn as in the other kinds, so an array for this call need
      // not hold a null in its place.
      static constexpr Field f[] = {{"path", Opt}, {"title", Opt}, {"contents", Opt}, {"focus", Def}, {"purpose", Opt}};
      return read_kind<OpenTab>(r, node, "struct variant ToolCall::OpenTab", f,
                                [](Reader& r, std::size_t i, const Json& v, OpenTab& o) -> std::expected<void, Problem> {
                                  switch (i) {
                                    case 0: return into_value(r, v, o.path);
                                    case 1: return into_value(r, v, o.title);
                                    case 2: return into_value(r, v, o.contents);
                                    case 3: return into_value(r, v, o.focus);
                                    default: return into_value(r, v, o.purpose);
                                  }
                                });
    }
    default: {
      static constexpr Field f[] = {{"tool", Req}, {"args", Def}};
      return read_kind<Plugin>(r, node, "struct variant ToolCall::Plugin", f,
                               [](Reader& r, std::size_t i, const Json& v, Plugin& o) -> std::expected<void, Problem> {
                                 if (i == 0) return into_value(r, v, o.tool);
                                 // Arguments can be any JSON value, so this step cannot fail; only
                                 // repeated keys are settled.
                                 o.args = free_value(v);
                                 // The empty braces are the reason the callback spells out its
                                 // return type: nothing could be deduced from them.
                                 return {};
                               });
    }
  }
}

// The kind a tag value names: one of the words, exactly, or its number.
Read<std::size_t> read_kind_tag(Reader& r, const Json& tag) {
  // The word is compared as it stands, so a different case or a blank around it is an unknown
  // kind, and the problem then lists the accepted words.
  if (tag.is_string()) {
    const std::string& word = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kind_words.size(); ++i)
      if (kind_words[i] == word) return i;
    return std::unexpected(r.problem(records::unknown_variant(word, accepted_kinds())));
  }
  // The value is compared as 64 bits before it is narrowed. With 22 kinds, 21 is plugin and 22
  // falls through to the range message below.
  if (tag.is_number_unsigned() && tag.get<std::uint64_t>() < tool_call_kind_count)
    return static_cast<std::size_t>(tag.get<std::uint64_t>());
  // Catches the remaining numbers, including negative ones and fractions, which are not unsigned
  // integers.
  if (tag.is_number())
    return std::unexpected(r.problem(fmt::format("invalid value: {}, expected variant index 0 <= i < {}",
                                                 records::describe(tag), tool_call_kind_count)));
  return std::unexpected(r.invalid_type(tag, "variant identifier"));
}

Read<ToolCall> read_call(Reader& r, const Json& value, Depth depth) {
  // Checked before anything of the call is read, so the recursion through nested calls is bounded.
  // The outermost call counts as 1, which makes the limit the length of the longest accepted
  // chain, the outer call included.
  if (depth > tool_call_nesting_limit)
    return std::unexpected(r.problem(fmt::format("tool calls nested deeper than {}", tool_call_nesting_limit)));
  if (value.is_object()) {
    const Json* tag = nullptr;
    // The whole object is walked instead of looking up the key, because Json can hold the same key
    // twice and a lookup would not show the second one. The tag may therefore stand anywhere among
    // the fields.
    for (const auto& [key, member] : value.items()) {
      if (key != "kind") continue;
      if (tag) return std::unexpected(r.problem(records::duplicate_field("kind")));
      // Points into value, which is not changed while the call is being read.
      tag = &member;
    }
    if (!tag) return std::unexpected(r.problem(records::missing_field("kind")));
    auto kind = r.inside(Step::member("kind"), [&] { return read_kind_tag(r, *tag); });
    if (!kind) return std::unexpected(std::move(kind.error()));
    // `kind` is no field of any kind, so the fields' reading passes it by.
    return read_fields(r, *kind, value, depth);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(r.problem(records::invalid_length(0, "a tag and the kind's fields")));
    // In the array form the first element is the tag, again a word or a number.
    auto kind = r.inside(Step::element(0), [&] { return read_kind_tag(r, value[0]); });
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The tag is taken off so that positions match the field tables. An array of shell, ls and
    // null leaves ls and null, which become command 0 and an absent purpose 1.
    Json fields = Json::array();
    for (std::size_t i = 1; i < value.size(); ++i) fields.push_back(value[i]);
    return read_fields(r, *kind, fields, depth);
  }
  // A bare word is not a call, not even for a kind without fields; it takes an object or an array.
  return std::unexpected(r.invalid_type(value, "internally tagged enum ToolCall"));
}

// ---------------------------------------------------------------- writing

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <typename T>
Json list_or_null(const std::optional<std::vector<T>>& list) {
  // Only an absent list gives null; an empty one gives an empty array.
  if (!list) return nullptr;
  Json out = Json::array();
  for (const T& item : *list) out.push_back(item);
  return out;
}

// Works for any type a Json can be built from, which is why strip_ansi goes through it as well as
// the numbers.
template <typename T>
Json number_or_null(const std::optional<T>& number) {
  return number ? Json(*number) : Json(nullptr);
}

// Goes back through tool_call_json, so the inner call is a complete object with a kind of its own.
Json nested_or_null(const std::optional<NestedToolCall>& call) {
  return call ? tool_call_json(**call) : Json(nullptr);
}

// Adds the fields of the call to an object that already holds its kind. The keys are set in the
// same order as in the tables of read_fields, and their names must match those tables for a
// written call to be read again.
void write_fields(Json& out, const ToolCall& call) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // The branch is chosen at compile time by the record's type. A type that matches none
        // still compiles and writes no fields, so a new kind with fields needs a branch here, or
        // they are lost without an error.
        if constexpr (std::is_same_v<T, ReadFile> || std::is_same_v<T, DeleteFile>) {
          out["path"] = text_or_null(c.path);
          out["paths"] = list_or_null(c.paths);
        } else if constexpr (std::is_same_v<T, WriteFile>) {
          out["path"] = text_or_null(c.path);
          out["contents"] = text_or_null(c.contents);
          // Keeps an absent list apart from an empty one, the reverse of into_files.
          if (!c.files) {
            out["files"] = nullptr;
          } else {
            Json files = Json::array();
            for (const FileWrite& file : *c.files) {
              Json entry = Json::object();
              entry["path"] = file.path;
              entry["contents"] = file.contents;
              files.push_back(std::move(entry));
            }
            out["files"] = std::move(files);
          }
        } else if constexpr (std::is_same_v<T, AppendDaemonMd>) {
          out["line"] = c.line;
        } else if constexpr (std::is_same_v<T, SaveMemory>) {
          out["memory_kind"] = c.memory_kind;
          out["body"] = c.body;
          out["tags"] = c.tags;
        } else if constexpr (std::is_same_v<T, SearchMemory>) {
          out["query"] = c.query;
          out["k"] = c.k;
        } else if constexpr (std::is_same_v<T, AdjustTraits>) {
          // Must stay in step with read_personality_delta, which reads this value back.
          out["delta"] = personality_delta_json(c.delta);
        } else if constexpr (std::is_same_v<T, UpdateUserModel>) {
          out["delta"] = user_model_delta_json(c.delta);
        } else if constexpr (std::is_same_v<T, BrowseWeb>) {
          out["url"] = c.url;
          out["purpose"] = text_or_null(c.purpose);
        } else if constexpr (std::is_same_v<T, Shell> || std::is_same_v<T, RunInTab> ||
                             std::is_same_v<T, TestDestructive>) {
          out["command"] = c.command;
          out["purpose"] = text_or_null(c.purpose);
        } else if constexpr (std::is_same_v<T, Terminal>) {
          out["command"] = c.command;
          // The key is the one read_fields expects, not the name of the member.
          out["stdin"] = text_or_null(c.stdin_text);
          out["timeout_secs"] = number_or_null(c.timeout_secs);
          out["cwd"] = text_or_null(c.cwd);
          // No map is null, while an empty map is an empty object, as into_env reads them.
          if (!c.env) {
            out["env"] = nullptr;
          } else {
            Json env = Json::object();  // a map keeps its names in order
            for (const auto& [name, text] : *c.env) env[name] = text;
            out["env"] = std::move(env);
          }
          out["strip_ansi"] = number_or_null(c.strip_ansi);
          out["shell"] = text_or_null(c.shell);
          out["purpose"] = text_or_null(c.purpose);
        } else if constexpr (std::is_same_v<T, SetActivity>) {
          out["activity"] = c.activity;
          out["flavor"] = text_or_null(c.flavor);
        } else if constexpr (std::is_same_v<T, ScheduleAt>) {
          out["at"] = c.at;
          out["mode"] = c.mode;
          out["body"] = text_or_null(c.body);
          // A nested call is written in place as an object; without one the key holds null.
          out["tool"] = nested_or_null(c.tool);
          out["note"] = text_or_null(c.note);
        } else if constexpr (std::is_same_v<T, ScheduleEvery>) {
          out["interval_secs"] = c.interval_secs;
          out["mode"] = c.mode;
          out["body"] = text_or_null(c.body);
          out["tool"] = nested_or_null(c.tool);
          out["until"] = text_or_null(c.until);
          out["max_runs"] = number_or_null(c.max_runs);
          out["first_after_secs"] = number_or_null(c.first_after_secs);
          out["note"] = text_or_null(c.note);
        } else if constexpr (std::is_same_v<T, CancelSchedule>) {
          out["id"] = c.id;
        } else if constexpr (std::is_same_v<T, OpenTab>) {
          out["path"] = text_or_null(c.path);
          out["title"] = text_or_null(c.title);
          out["contents"] = text_or_null(c.contents);
          out["focus"] = c.focus;
          out["purpose"] = text_or_null(c.purpose);
        } else if constexpr (std::is_same_v<T, Plugin>) {
          out["tool"] = c.tool;
          // Written as held: the value was already rid of repeated keys when it was read.
          out["args"] = c.args;
        }
        // Reflect, Now and ListSchedule have no fields.
      },
      static_cast<const ToolCallVariant&>(call));
}

}  // namespace

// The view points into the constant table, so it stays valid after the call is gone.
std::string_view tool_call_kind(const ToolCall& call) { return kind_words[call.index()]; }

// For callers that already have a reader at work on a larger value. The call counts as the
// outermost one, whatever surrounds it.
Read<ToolCall> read_tool_call(Reader& r, const Json& value) { return read_call(r, value, 1); }

// Uses a reader of its own, so value is taken as the root. Of a problem only its message is
// returned.
std::expected<ToolCall, std::string> tool_call_deserialize(const Json& value) {
  Reader r;
  auto call = read_tool_call(r, value);
  if (!call) return std::unexpected(std::move(call.error().message));
  return std::move(*call);
}

// An ordinary nlohmann::json object holds each key once and sorts its keys by name, so a repeated
// kind cannot be noticed here and plugin arguments arrive in sorted order.
std::expected<ToolCall, std::string> tool_call_from_content(const nlohmann::json& value) {
  return tool_call_deserialize(Json(value));
}

Json tool_call_json(const ToolCall& call) {
  Json out = Json::object();
  // Set before the fields, so the kind is the first key of the object. Always the word, even if
  // the call was read with a number as its tag.
  out["kind"] = kind_words[call.index()];
  write_fields(out, call);
  return out;
}

// Goes through tool_call_json, so the text is in the object form even for a call that was read
// from an array.
std::string tool_call_serialize(const ToolCall& call) { return json::write(tool_call_json(call), json::Layout::Compact); }

}  // namespace tolvane::daemon
