// The schedule's records read from and written to schedule.jsonl lines:
// entries, their kinds and recurrences, and the log's add, cancel and
// fired lines.
#include "daemon/schedule.hpp"

#include "base/json.hpp"

#include <fmt/format.h>

#include <array>

namespace tolvane::daemon {
namespace {

using records::Field;
using records::Json;
using records::Presence;
using records::Problem;
using records::Read;
using records::Reader;
using records::Step;

// The JSON type is checked before the text, so a number or null gives an invalid-type problem,
// while a string that does not parse gives an invalid-value problem that describes what was found.
// The get_ref on the next step relies on that check, since it asks for a string.
Read<UtcTime> read_time(Reader& r, const Json& v) {
  if (!v.is_string()) return std::unexpected(r.invalid_type(v, "an RFC 3339 date-time"));
  auto time = parse_rfc3339(v.get_ref<const std::string&>());
  if (!time) return std::unexpected(r.problem(fmt::format("invalid value: {}, expected an RFC 3339 date-time",
                                                          records::describe(v))));
  return *time;
}

// The schedule's records come as objects only; the array form is the tool
// call's and the persona's.
std::expected<void, Problem> read_object(Reader& r, const Json& value, std::string_view name,
                                         std::span<const Field> fields, const records::FieldReader& read_field) {
  if (!value.is_object()) return std::unexpected(r.invalid_type(value, name));
  return records::read_record(r, value, name, fields, read_field);
}

// The tag member of an object: there exactly once.
Read<const Json*> tag_member(Reader& r, const Json& value, std::string_view tag) {
  // The loop runs over the whole object instead of stopping at the first match, so a second tag
  // further on is still seen. It is refused even when both carry the same word.
  const Json* found = nullptr;
  for (const auto& [key, member] : value.items()) {
    if (key != tag) continue;
    if (found) return std::unexpected(r.problem(records::duplicate_field(tag)));
    // Points into `value` and copies nothing, so the result holds only as long as the caller's
    // Json does. Both callers read it before they return.
    found = &member;
  }
  if (!found) return std::unexpected(r.problem(records::missing_field(tag)));
  return found;
}

// Turns a tag into its position in `words`, which the callers then branch on. Words match exactly,
// case included. With `by_number` an unsigned position is taken too: for the three kind words 2
// reads as "tool" and 3 is refused.
Read<std::size_t> variant_of(Reader& r, const Json& tag, std::span<const std::string_view> words, bool by_number) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", words[i]);
  if (tag.is_string()) {
    const std::string& word = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return i;
    return std::unexpected(r.problem(records::unknown_variant(word, expected)));
  }
  // The full 64-bit number is compared before the cast, so only a position inside `words` is ever
  // returned.
  if (by_number && tag.is_number_unsigned() && tag.get<std::uint64_t>() < words.size())
    return static_cast<std::size_t>(tag.get<std::uint64_t>());
  // Takes the numbers that are no position: negative, fractional or too large. Without `by_number`
  // a number falls through to the invalid-type refusal below.
  if (by_number && tag.is_number())
    return std::unexpected(r.problem(
        fmt::format("invalid value: {}, expected variant index 0 <= i < {}", records::describe(tag), words.size())));
  return std::unexpected(r.invalid_type(tag, "variant identifier"));
}

// In the order of LogEntry's variant: log_entry_line picks the word by value.index(), and
// log_entry_deserialize branches on the position found here. Reordering one side alone would write
// or read one op as another.
constexpr std::array<std::string_view, 3> op_words = {"add", "cancel", "fired"};
// Paired in the same way with ScheduleKind's variant, through kind_json and
// schedule_kind_deserialize. Since a kind may also be given as a number, moving a word changes
// what a numeric tag reads as.
constexpr std::array<std::string_view, 3> kind_words = {"reminder", "prompt", "tool"};

// ---------------------------------------------------------------- writing

Json time_json(const UtcTime& at) { return rfc3339_utc(at); }

// Puts the tag beside the variant's own fields in one flat object, the shape
// schedule_kind_deserialize reads. A reminder of "tea" becomes {"kind":"reminder","body":"tea"}.
Json kind_json(const ScheduleKind& kind) {
  Json out = Json::object();
  out["kind"] = kind_words[kind.value.index()];
  if (const auto* reminder = std::get_if<ScheduleKind::Reminder>(&kind.value)) out["body"] = reminder->body;
  else if (const auto* prompt = std::get_if<ScheduleKind::Prompt>(&kind.value)) out["body"] = prompt->body;
  else {
    // std::get throws for any other alternative. It holds here because the two tests above leave
    // only Tool; a further alternative would need its own branch before this one.
    const auto& tool = std::get<ScheduleKind::Tool>(kind.value);
    out["tool"] = tool_call_json(tool.tool);
    out["label"] = tool.label;
  }
  return out;
}

// The member names must stay equal to those in schedule_entry_deserialize's field table. A name
// unknown there is skipped, so a renamed optional member would be lost on reading and a renamed
// required one would have the line refused.
Json entry_json(const ScheduleEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id.text();
  out["at"] = time_json(entry.at);
  out["created_at"] = time_json(entry.created_at);
  out["note"] = entry.note ? Json(*entry.note) : Json(nullptr);
  out["kind"] = kind_json(entry.kind);
  if (!entry.recurrence) {
    out["recurrence"] = nullptr;
  } else {
    Json recurrence = Json::object();
    recurrence["interval_secs"] = entry.recurrence->interval_secs;
    recurrence["until"] = entry.recurrence->until ? time_json(*entry.recurrence->until) : Json(nullptr);
    recurrence["runs_remaining"] =
        entry.recurrence->runs_remaining ? Json(*entry.recurrence->runs_remaining) : Json(nullptr);
    out["recurrence"] = std::move(recurrence);
  }
  out["by_operator"] = entry.by_operator;
  return out;
}

}  // namespace

// The index handed to the lambda is the member's position in `fields`, so the tests must follow
// the table's order; the last return is for position 2, runs_remaining. An interval of 0 is not
// refused here, as next_fire_time counts it as one second.
Read<Recurrence> recurrence_deserialize(Reader& r, const Json& value) {
  static constexpr Field fields[] = {
      {"interval_secs", Presence::Required}, {"until", Presence::Optional}, {"runs_remaining", Presence::Optional}};
  Recurrence out;
  auto done = read_object(r, value, "struct Recurrence", fields, [&](std::size_t i, const Json& v) {
    if (i == 0) return records::store(records::read_value<std::uint64_t>(r, v), out.interval_secs);
    if (i == 1) return records::store(read_time(r, v), out.until);
    return records::store(records::read_value<std::uint32_t>(r, v), out.runs_remaining);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Goes over the object twice: once to find the tag wherever it stands, then to read the fields of
// the variant it names. In the second pass "kind" is not in the field table and is skipped like
// any other extra member.
Read<ScheduleKind> schedule_kind_deserialize(Reader& r, const Json& value) {
  if (!value.is_object()) return std::unexpected(r.invalid_type(value, "internally tagged enum ScheduleKind"));
  auto tag = tag_member(r, value, "kind");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The step places a problem with the word at the "kind" member. A missing or doubled tag, found
  // above, is reported for the object itself.
  auto which = r.inside(Step::member("kind"), [&] { return variant_of(r, **tag, kind_words, true); });
  if (!which) return std::unexpected(std::move(which.error()));
  // Positions 0 and 1, reminder and prompt, have the same single field. They differ only in the
  // name used in refusals and in the alternative built.
  if (*which < 2) {
    static constexpr Field fields[] = {{"body", Presence::Required}};
    std::string body;
    auto done = read_object(r, value, *which == 0 ? "struct variant ScheduleKind::Reminder"
                                                  : "struct variant ScheduleKind::Prompt",
                            fields, [&](std::size_t, const Json& v) { return records::store(r.text(v), body); });
    if (!done) return std::unexpected(std::move(done.error()));
    if (*which == 0) return ScheduleKind{ScheduleKind::Reminder{std::move(body)}};
    return ScheduleKind{ScheduleKind::Prompt{std::move(body)}};
  }
  static constexpr Field fields[] = {{"tool", Presence::Required}, {"label", Presence::Required}};
  // Empty until the member is read. `tool` is Required, so read_object fails when it is missing,
  // and the dereference after the error check always finds a value.
  std::optional<ToolCall> tool;
  std::string label;
  auto done = read_object(r, value, "struct variant ScheduleKind::Tool", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            if (i == 1) return records::store(r.text(v), label);
                            return records::store(read_tool_call(r, v), tool);
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return ScheduleKind{ScheduleKind::Tool{std::move(*tool), std::move(label)}};
}

// The case numbers below are positions in `fields`, so a field inserted in the table shifts every
// case after it. `by_operator` may be left out of a line: the entry then keeps the struct's false
// and counts as the companion's own.
Read<ScheduleEntry> schedule_entry_deserialize(Reader& r, const Json& value) {
  static constexpr Field fields[] = {
      {"id", Presence::Required},         {"at", Presence::Required},         {"created_at", Presence::Required},
      {"note", Presence::Optional},       {"kind", Presence::Required},       {"recurrence", Presence::Optional},
      {"by_operator", Presence::Defaulted},
  };
  ScheduleEntry out;
  auto done = read_object(r, value, "struct ScheduleEntry", fields,
                          [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                            switch (i) {
                              case 0: return records::store(records::read_value<Uuid>(r, v), out.id);
                              case 1: return records::store(read_time(r, v), out.at);
                              case 2: return records::store(read_time(r, v), out.created_at);
                              case 3: return records::store(r.text(v), out.note);
                              case 4: return records::store(schedule_kind_deserialize(r, v), out.kind);
                              case 5: return records::store(recurrence_deserialize(r, v), out.recurrence);
                              default: return records::store(r.boolean(v), out.by_operator);
                            }
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The op decides which fields are read: an add needs `entry`, the other two need `id` and `at`. An
// `id` standing beside an add's `entry` is not in that table and is skipped; the one that counts
// is inside the entry.
Read<LogEntry> log_entry_deserialize(Reader& r, const Json& value) {
  if (!value.is_object()) return std::unexpected(r.invalid_type(value, "internally tagged enum LogEntry"));
  auto tag = tag_member(r, value, "op");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Unlike a kind, an op must be its word: the number 0 is refused here, where a kind of 0 reads
  // as a reminder.
  auto which = r.inside(Step::member("op"), [&] { return variant_of(r, **tag, op_words, false); });
  if (!which) return std::unexpected(std::move(which.error()));
  if (*which == 0) {
    static constexpr Field fields[] = {{"entry", Presence::Required}};
    std::optional<ScheduleEntry> entry;
    auto done = read_object(r, value, "struct variant LogEntry::Add", fields, [&](std::size_t, const Json& v) {
      return records::store(schedule_entry_deserialize(r, v), entry);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    // `entry` is Required, so it is set once read_object has succeeded.
    return LogEntry{LogEntry::Add{std::move(*entry)}};
  }
  static constexpr Field fields[] = {{"id", Presence::Required}, {"at", Presence::Required}};
  Uuid id;
  UtcTime at;
  auto done = read_object(r, value, *which == 1 ? "struct variant LogEntry::Cancel" : "struct variant LogEntry::Fired",
                          fields, [&](std::size_t i, const Json& v) {
                            if (i == 0) return records::store(records::read_value<Uuid>(r, v), id);
                            return records::store(read_time(r, v), at);
                          });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*which == 1) return LogEntry{LogEntry::Cancel{id, at}};
  return LogEntry{LogEntry::Fired{id, at}};
}

std::expected<LogEntry, std::string> log_entry_from_str(std::string_view line) {
  return records::wire_read_with(line, log_entry_deserialize);
}

std::string log_entry_line(const LogEntry& entry) {
  Json out = Json::object();
  out["op"] = op_words[entry.value.index()];
  std::visit(
      [&](const auto& line) {
        // Chosen at compile time because Add has no `id` or `at` of its own; with a plain if both
        // branches would have to compile for every alternative.
        if constexpr (std::is_same_v<std::decay_t<decltype(line)>, LogEntry::Add>) {
          out["entry"] = entry_json(line.entry);
        } else {
          out["id"] = line.id.text();
          out["at"] = time_json(line.at);
        }
      },
      entry.value);
  // Compact layout keeps the record on one line, which the log's format rests on. A line feed
  // inside a body or note does not break it, since JSON strings hold it escaped.
  return json::write(out, json::Layout::Compact);
}

}  // namespace tolvane::daemon
